#include "core/localzone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "core/localtime.h"

#include "support/zones.h"

namespace zelt {
namespace {

TEST(CivilTest, DaysAndDates) {
  const struct {
    std::int64_t year;
    int month;
    int day;
    std::int64_t days;
  } cases[] = {
      {1970, 1, 1, 0},        {1969, 12, 31, -1},    {2000, 2, 29, 11016},  {2000, 3, 1, 11017},
      {2026, 10, 22, 20748},  {2028, 2, 29, 21243},  {2028, 3, 1, 21244},   {1900, 3, 1, -25508},
      {9999, 12, 31, 2932896}, {1, 1, 1, -719162},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(daysFromCivil(c.year, c.month, c.day), c.days) << c.year << "-" << c.month << "-" << c.day;
    const CivilTime back = civilFromDays(c.days);
    EXPECT_EQ(back.year, c.year);
    EXPECT_EQ(back.month, c.month);
    EXPECT_EQ(back.day, c.day);
  }
  // Every day of four centuries goes there and back, one after the other.
  std::int64_t expected = daysFromCivil(1900, 1, 1);
  for (std::int64_t year = 1900; year < 2300; ++year) {
    for (int month = 1; month <= 12; ++month) {
      for (int day = 1; day <= daysInMonth(year, month); ++day) {
        ASSERT_EQ(daysFromCivil(year, month, day), expected) << year << "-" << month << "-" << day;
        ++expected;
      }
    }
  }
}

TEST(CivilTest, ValidDatesAreCheckedNotNormalised) {
  const struct {
    CivilTime c;
    bool valid;
  } cases[] = {
      {{2026, 2, 28, 0, 0, 0}, true},   {{2026, 2, 29, 0, 0, 0}, false}, {{2028, 2, 29, 0, 0, 0}, true},
      {{2100, 2, 29, 0, 0, 0}, false},  {{2000, 2, 29, 0, 0, 0}, true},  {{2026, 2, 30, 0, 0, 0}, false},
      {{2026, 4, 31, 0, 0, 0}, false},  {{2026, 12, 31, 23, 59, 59}, true}, {{2026, 13, 1, 0, 0, 0}, false},
      {{2026, 0, 1, 0, 0, 0}, false},   {{2026, 1, 0, 0, 0, 0}, false},  {{2026, 1, 32, 0, 0, 0}, false},
      {{2026, 1, 1, 24, 0, 0}, false},  {{2026, 1, 1, 0, 60, 0}, false}, {{2026, 1, 1, -1, 0, 0}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validCivil(c.c), c.valid) << c.c.year << "-" << c.c.month << "-" << c.c.day << " " << c.c.hour << ":"
                                        << c.c.minute;
  }
}

TEST(LocalZoneTest, CivilTimesAtOffsets) {
  // 2026-12-31 23:59:59 UTC in the zones of the schedule tests.
  const std::int64_t t = test::at(0, 2026, 12, 31, 23, 59, 59);
  const struct {
    int offset;
    CivilTime local;
  } cases[] = {
      {0, {2026, 12, 31, 23, 59, 59}},
      {test::kShanghai, {2027, 1, 1, 7, 59, 59}},
      {test::kIndia, {2027, 1, 1, 5, 29, 59}},
      {test::kNepal, {2027, 1, 1, 5, 44, 59}},
      {test::kKiribati, {2027, 1, 1, 13, 59, 59}},
      {test::kBakerIsland, {2026, 12, 31, 11, 59, 59}},
  };
  for (const auto& c : cases) {
    const test::FixedZone zone(c.offset);
    const CivilTime got = localCivil(zone, t);
    EXPECT_EQ(got.year, c.local.year) << c.offset;
    EXPECT_EQ(got.month, c.local.month) << c.offset;
    EXPECT_EQ(got.day, c.local.day) << c.offset;
    EXPECT_EQ(got.hour, c.local.hour) << c.offset;
    EXPECT_EQ(got.minute, c.local.minute) << c.offset;
    EXPECT_EQ(got.second, c.local.second) << c.offset;
    EXPECT_EQ(instantOfLocal(zone, c.local), t) << c.offset;
  }
}

TEST(LocalZoneTest, InstantsAcrossOffsetChanges) {
  // Spring: +1 becomes +2 at 01:00 UTC, local 02:00 jumps to 03:00.
  const std::int64_t spring = test::at(0, 2027, 3, 28, 1, 0);
  const test::SteppedZone forward(3600, 7200, spring);
  EXPECT_EQ(instantOfLocal(forward, {2027, 3, 28, 1, 30, 0}), spring - 1800);
  EXPECT_EQ(instantOfLocal(forward, {2027, 3, 28, 3, 30, 0}), spring + 1800);
  // 02:30 does not exist: the offset before the change gives 03:30 new time.
  EXPECT_EQ(instantOfLocal(forward, {2027, 3, 28, 2, 30, 0}), spring + 1800);
  // Autumn: +2 becomes +1 at 01:00 UTC, local 03:00 goes back to 02:00; 02:30 happens twice and
  // the first is taken.
  const std::int64_t autumn = test::at(0, 2027, 10, 31, 1, 0);
  const test::SteppedZone back(7200, 3600, autumn);
  EXPECT_EQ(instantOfLocal(back, {2027, 10, 31, 2, 30, 0}), autumn - 1800);
  EXPECT_EQ(instantOfLocal(back, {2027, 10, 31, 4, 0, 0}), autumn + 2 * 3600);
  EXPECT_EQ(instantOfLocal(back, {2027, 10, 31, 0, 30, 0}), autumn - 2 * 3600 - 1800);
}

// Where the TZ variable does not override it, the system zone is the C library's local zone
// (Linux: the zone file; Windows: the zone of the system's settings).
TEST(LocalZoneTest, SystemZoneAgreesWithTheCLibrary) {
  if (std::getenv("TZ") != nullptr) GTEST_SKIP() << "TZ is set";
  for (std::int64_t t : {test::at(0, 2026, 1, 15, 12, 0), test::at(0, 2026, 7, 15, 12, 0)}) {
    const int offset = systemZone().offsetAt(t);
    EXPECT_EQ(offset, localOffsetSeconds(static_cast<std::time_t>(t))) << t;
    EXPECT_LE(std::abs(offset), 14 * 3600);
  }
}

}  // namespace
}  // namespace zelt
