#include "core/timefmt.h"

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zelt {
namespace {

using namespace std::chrono;

// An instant from a UTC calendar date and time of day.
SystemTime utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, long long ns = 0) {
  const sys_days day = year(y) / month(mo) / d;
  return SystemTime(day) + hours(h) + minutes(mi) + seconds(s) + duration_cast<SystemTime::duration>(nanoseconds(ns));
}

struct FormatCase {
  SystemTime t;
  int offset;
  std::string full;
  std::string whole;
};

TEST(RFC3339, FormatTable) {
  const SystemTime sample = utc(2026, 10, 22, 9, 5, 3, 123400000);
  const FormatCase cases[] = {
      {sample, 0, "2026-10-22T09:05:03.1234Z", "2026-10-22T09:05:03Z"},
      {sample, 8 * 3600, "2026-10-22T17:05:03.1234+08:00", "2026-10-22T17:05:03+08:00"},
      {sample, -(5 * 3600 + 1800), "2026-10-22T03:35:03.1234-05:30", "2026-10-22T03:35:03-05:30"},
      {sample, 14 * 3600, "2026-10-22T23:05:03.1234+14:00", "2026-10-22T23:05:03+14:00"},
      {utc(2026, 12, 31, 20), 8 * 3600, "2027-01-01T04:00:00+08:00", "2027-01-01T04:00:00+08:00"},
      {utc(2026, 1, 1, 2), -(5 * 3600 + 1800), "2025-12-31T20:30:00-05:30", "2025-12-31T20:30:00-05:30"},
      {utc(2000, 2, 29, 12), 0, "2000-02-29T12:00:00Z", "2000-02-29T12:00:00Z"},
      {SystemTime(), 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {SystemTime(nanoseconds(1)), 0, "1970-01-01T00:00:00.000000001Z", "1970-01-01T00:00:00Z"},
      {SystemTime(milliseconds(100)), 0, "1970-01-01T00:00:00.1Z", "1970-01-01T00:00:00Z"},
      {SystemTime(microseconds(120)), 0, "1970-01-01T00:00:00.00012Z", "1970-01-01T00:00:00Z"},
      // Before 1970 the fraction still counts forward from the whole second below.
      {SystemTime(nanoseconds(-1)), 0, "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59Z"},
      {utc(1969, 7, 20, 20, 17, 40, 500000000), 8 * 3600, "1969-07-21T04:17:40.5+08:00", "1969-07-21T04:17:40+08:00"},
      {utc(1900, 3, 1, 0, 0, 0, 500000000), -(5 * 3600 + 1800), "1900-02-28T18:30:00.5-05:30",
       "1900-02-28T18:30:00-05:30"},
      {utc(1700, 1, 1), 0, "1700-01-01T00:00:00Z", "1700-01-01T00:00:00Z"},
      {utc(2200, 6, 30, 23, 59, 59, 999000000), 0, "2200-06-30T23:59:59.999Z", "2200-06-30T23:59:59Z"},
      {SystemTime::max(), 0, "2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16Z"},
      {SystemTime::max(), 8 * 3600, "2262-04-12T07:47:16.854775807+08:00", "2262-04-12T07:47:16+08:00"},
      {SystemTime::min() + nanoseconds(1), 0, "1677-09-21T00:12:43.145224193Z", "1677-09-21T00:12:43Z"},
      // The zero time ignores the offset.
      {kZeroTime, 0, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {kZeroTime, 8 * 3600, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.full);
    EXPECT_EQ(formatRFC3339(c.t, c.offset), c.full);
    EXPECT_EQ(formatRFC3339Seconds(c.t, c.offset), c.whole);
    if (!isZeroTime(c.t)) {
      Result<SystemTime> back = parseRFC3339(c.full);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(*back, c.t);
    }
  }
}

TEST(RFC3339, LocalFormsUseTheLocalOffset) {
  const SystemTime t = utc(2026, 10, 22, 9, 5, 3, 250000000);
  EXPECT_EQ(formatRFC3339Local(t), formatRFC3339(t, localOffsetAt(t)));
  EXPECT_EQ(formatRFC3339SecondsLocal(t), formatRFC3339Seconds(t, localOffsetAt(t)));
  Result<SystemTime> back = parseRFC3339(formatRFC3339Local(t));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
  EXPECT_EQ(formatRFC3339Local(kZeroTime), "0001-01-01T00:00:00Z");
  EXPECT_EQ(formatRFC3339SecondsLocal(kZeroTime), "0001-01-01T00:00:00Z");
}

TEST(RFC3339, ConcurrentFormattingAndParsing) {
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&failures, i] {
      for (int k = 0; k < 200; ++k) {
        const SystemTime t = utc(1900 + 3 * k % 360, 1 + static_cast<unsigned>(k % 12), 1 + static_cast<unsigned>(i),
                                 k % 24, 0, 0, k);
        Result<SystemTime> back = parseRFC3339(formatRFC3339Local(t));
        if (!back || *back != t) ++failures[static_cast<std::size_t>(i)];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

TEST(RFC3339, ParseAccepts) {
  const struct {
    std::string_view text;
    SystemTime want;
  } cases[] = {
      {"2026-10-22T09:05:03Z", utc(2026, 10, 22, 9, 5, 3)},
      {"2026-10-22t09:05:03z", utc(2026, 10, 22, 9, 5, 3)},
      {"2026-10-22T17:05:03+08:00", utc(2026, 10, 22, 9, 5, 3)},
      {"2026-10-22T03:35:03-05:30", utc(2026, 10, 22, 9, 5, 3)},
      {"2026-10-22T09:05:03-00:00", utc(2026, 10, 22, 9, 5, 3)},
      {"2026-10-22T09:05:03.5Z", utc(2026, 10, 22, 9, 5, 3, 500000000)},
      {"2026-10-22T09:05:03.000000001Z", utc(2026, 10, 22, 9, 5, 3, 1)},
      {"2026-10-22T09:05:03.120Z", utc(2026, 10, 22, 9, 5, 3, 120000000)},
      {"2024-02-29T00:00:00Z", utc(2024, 2, 29)},
      {"0001-01-01T00:00:00Z", kZeroTime},
      {"0001-01-01T08:00:00+08:00", kZeroTime},
      {"2262-04-11T23:47:16.854775807Z", SystemTime::max()},
      {"1677-09-21T00:12:43.145224193Z", SystemTime::min() + nanoseconds(1)},
  };
  for (const auto& c : cases) {
    Result<SystemTime> t = parseRFC3339(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(*t, c.want) << c.text;
  }
}

TEST(RFC3339, ParseRefuses) {
  const std::string_view cases[] = {
      "",
      "2026-10-22",
      "2026-10-22T09:05:03",             // no zone
      "2026-10-22 09:05:03Z",            // space instead of T
      "2026-10-22T09:05Z",               // no seconds
      "2026-13-01T00:00:00Z",            // month 13
      "2026-00-01T00:00:00Z",            // month 0
      "2026-02-29T00:00:00Z",            // not a leap year
      "2026-04-31T00:00:00Z",            // April has 30 days
      "2026-10-22T24:00:00Z",
      "2026-10-22T09:60:00Z",
      "2026-10-22T09:05:60Z",            // no leap seconds
      "2026-10-22T09:05:03.Z",           // empty fraction
      "2026-10-22T09:05:03.1234567891Z",  // ten fractional digits
      "2026-10-22T09:05:03+0800",
      "2026-10-22T09:05:03+08",
      "2026-10-22T09:05:03+24:00",
      "2026-10-22T09:05:03+08:60",
      "2026-10-22T09:05:03Zx",
      "2026-10-22T09:05:03Z ",
      " 2026-10-22T09:05:03Z",
      "2026-1-22T09:05:03Z",
      "+2026-10-22T09:05:03Z",
      "2026-10-22T09:05:03.5+08:00x",
      "2262-04-11T23:47:16.854775808Z",  // one nanosecond past the end of the range
      "3000-01-01T00:00:00Z",
      "1677-09-21T00:12:43.145224192Z",  // the instant that stands for the zero time
      "1600-01-01T00:00:00Z",
      "0001-01-01T00:00:00.5Z",
  };
  for (std::string_view text : cases) {
    Result<SystemTime> t = parseRFC3339(text);
    EXPECT_FALSE(t) << '"' << text << "\" read as " << (t ? formatRFC3339(*t, 0) : "");
    if (!t) {
      EXPECT_EQ(t.error().message(), "时间格式错误");
    }
  }
}

}  // namespace
}  // namespace zelt
