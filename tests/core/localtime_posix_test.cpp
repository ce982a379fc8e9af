// The local offset follows the TZ environment variable; only the POSIX build can set it here.
#include "core/localtime.h"

#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/localzone.h"
#include "core/timefmt.h"

namespace zelt {
namespace {

class LocalZone : public ::testing::Test {
protected:
  void SetUp() override {
    if (const char* tz = getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void use(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

private:
  std::optional<std::string> saved_;
};

constexpr std::time_t kJanuary2026 = 1767225600;  // 2026-01-01T00:00:00Z
constexpr std::time_t kJuly2026 = 1782864000;     // 2026-07-01T00:00:00Z
constexpr std::time_t k1900 = -2208988800;        // 1900-01-01T00:00:00Z

TEST_F(LocalZone, FixedAndSeasonalOffsets) {
  const struct {
    const char* tz;
    std::time_t t;
    int offset;
  } cases[] = {
      {"UTC0", kJanuary2026, 0},
      {"CST-8", kJanuary2026, 8 * 3600},
      {"CST-8", k1900, 8 * 3600},
      {"IST-5:30", kJuly2026, 5 * 3600 + 1800},
      {"XXX5:30", kJuly2026, -(5 * 3600 + 1800)},
      {"EST5EDT,M3.2.0,M11.1.0", kJanuary2026, -5 * 3600},
      {"EST5EDT,M3.2.0,M11.1.0", kJuly2026, -4 * 3600},
  };
  for (const auto& c : cases) {
    use(c.tz);
    EXPECT_EQ(localOffsetSeconds(c.t), c.offset) << c.tz << " at " << c.t;
  }
}

TEST_F(LocalZone, LocalTextCarriesTheZoneOffset) {
  use("CST-8");
  const SystemTime t = std::chrono::system_clock::from_time_t(kJanuary2026) + std::chrono::milliseconds(250);
  EXPECT_EQ(formatRFC3339Local(t), "2026-01-01T08:00:00.25+08:00");
  EXPECT_EQ(formatRFC3339SecondsLocal(t), "2026-01-01T08:00:00+08:00");
  use("XXX5:30");
  EXPECT_EQ(formatRFC3339Local(t), "2025-12-31T18:30:00.25-05:30");
  EXPECT_EQ(formatRFC3339Local(kZeroTime), "0001-01-01T00:00:00Z");
}

// The appending form is what the inventory writes row after row into one text: each time gets
// the offset in force at that instant, on both sides of a daylight saving change.
TEST_F(LocalZone, AppendedSecondsFollowTheOffsetAcrossDaylightSavingChanges) {
  use("EST5EDT,M3.2.0,M11.1.0");
  constexpr std::time_t kSpringForward = 1772953200;  // 2026-03-08T07:00:00Z, 02:00 EST becomes 03:00 EDT
  constexpr std::time_t kFallBack = 1793512800;       // 2026-11-01T06:00:00Z, 02:00 EDT becomes 01:00 EST
  const struct {
    std::time_t t;
    const char* text;
  } cases[] = {
      {kSpringForward - 1, "2026-03-08T01:59:59-05:00"},
      {kSpringForward, "2026-03-08T03:00:00-04:00"},
      {kFallBack - 1, "2026-11-01T01:59:59-04:00"},
      {kFallBack, "2026-11-01T01:00:00-05:00"},  // the same local hour again, an hour later
      {kFallBack + 3600, "2026-11-01T02:00:00-05:00"},
      {kSpringForward - 1, "2026-03-08T01:59:59-05:00"},  // back across the change in one text
  };
  std::string out = "x";
  std::string expected = "x";
  for (const auto& c : cases) {
    const SystemTime t = std::chrono::system_clock::from_time_t(c.t) + std::chrono::milliseconds(999);
    out.push_back(',');
    appendRFC3339SecondsLocal(out, t);
    expected = expected + "," + c.text;
    EXPECT_EQ(formatRFC3339SecondsLocal(t), c.text);
  }
  appendRFC3339SecondsLocal(out, kZeroTime);
  EXPECT_EQ(out, expected + "0001-01-01T00:00:00Z");
}

TEST_F(LocalZone, HistoricZoneBefore1970) {
  if (!std::filesystem::exists("/usr/share/zoneinfo/Asia/Shanghai")) GTEST_SKIP() << "no time zone data";
  use("Asia/Shanghai");
  EXPECT_EQ(localOffsetSeconds(kJanuary2026), 8 * 3600);
  // Local mean time of Shanghai before 1901: +08:05:43.
  EXPECT_EQ(localOffsetSeconds(k1900), 8 * 3600 + 5 * 60 + 43);
  // The text keeps the offset's seconds in the time of day and leaves them out of the offset.
  std::string out;
  appendRFC3339SecondsLocal(out, std::chrono::system_clock::from_time_t(k1900));
  EXPECT_EQ(out, "1900-01-01T08:05:43+08:05");
}

// The zone the user changes while the program runs is seen at the next look, without anyone
// calling tzset: the system zone reads it afresh at every call.
TEST_F(LocalZone, SystemZoneFollowsAChangedZone) {
  const zelt::LocalZone& zone = systemZone();
  const struct {
    const char* tz;
    int offset;
  } steps[] = {{"CST-8", 8 * 3600}, {"XXX5:30", -(5 * 3600 + 1800)}, {"NPT-5:45", 5 * 3600 + 2700}, {"UTC0", 0}};
  for (const auto& step : steps) {
    setenv("TZ", step.tz, 1);
    EXPECT_EQ(zone.offsetAt(kJanuary2026), step.offset) << step.tz;
    EXPECT_EQ(currentLocalOffsetSeconds(kJanuary2026), step.offset) << step.tz;
  }
  setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  EXPECT_EQ(zone.offsetAt(kJuly2026), -4 * 3600);
  // Today's 09:00 in that zone on 1 July is 13:00 UTC.
  EXPECT_EQ(instantOfLocal(zone, CivilTime{2026, 7, 1, 9, 0, 0}), kJuly2026 + 13 * 3600);
}

}  // namespace
}  // namespace zelt
