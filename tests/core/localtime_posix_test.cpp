// The local offset follows the TZ environment variable; only the POSIX build can set it here.
#include "core/localtime.h"

#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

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

TEST_F(LocalZone, HistoricZoneBefore1970) {
  if (!std::filesystem::exists("/usr/share/zoneinfo/Asia/Shanghai")) GTEST_SKIP() << "no time zone data";
  use("Asia/Shanghai");
  EXPECT_EQ(localOffsetSeconds(kJanuary2026), 8 * 3600);
  // Local mean time of Shanghai before 1901: +08:05:43.
  EXPECT_EQ(localOffsetSeconds(k1900), 8 * 3600 + 5 * 60 + 43);
}

}  // namespace
}  // namespace zelt
