#include "core/timefmt.h"

#include <chrono>
#include <cstdint>
#include <limits>

#include "core/localtime.h"

namespace zelt {
namespace {

using std::chrono::days;

using Ticks = SystemTime::duration;
static_assert(Ticks::period::num == 1 && 1'000'000'000 % Ticks::period::den == 0,
              "system clock ticks must divide a second into a whole number of nanoseconds");
constexpr long long kTicksPerSecond = Ticks::period::den;
constexpr long long kNanosPerTick = 1'000'000'000 / kTicksPerSecond;

// An instant as whole seconds since 1970 (rounded down) and the nanoseconds beyond them. Plain
// integer arithmetic: std::chrono::floor would overflow near the ends of the clock's range.
struct Split {
  long long seconds;
  long long nanos;
};

Split split(SystemTime t) {
  const long long ticks = t.time_since_epoch().count();
  long long s = ticks / kTicksPerSecond;
  long long r = ticks % kTicksPerSecond;
  if (r < 0) {
    r += kTicksPerSecond;
    --s;
  }
  return {s, r * kNanosPerTick};
}

// The inverse of split for an instant known to be in range.
SystemTime join(long long seconds, long long nanos) {
  const long long sub = nanos / kNanosPerTick;
  // Near the lower end the whole seconds alone lie outside the range: step back from the next one.
  if (seconds < 0 && sub > 0) return SystemTime(Ticks((seconds + 1) * kTicksPerSecond - (kTicksPerSecond - sub)));
  return SystemTime(Ticks(seconds * kTicksPerSecond + sub));
}

long long floorDiv(long long a, long long b) {
  long long q = a / b;
  if (a % b != 0 && (a < 0) != (b < 0)) --q;
  return q;
}

constexpr std::string_view kZeroText = "0001-01-01T00:00:00Z";

void appendDigits(std::string& out, long long value, int width) {
  char buf[24];
  int n = 0;
  for (; value > 0 || n < width; value /= 10) buf[n++] = static_cast<char>('0' + value % 10);
  while (n > 0) out.push_back(buf[--n]);
}

void appendFormat(std::string& out, SystemTime t, int offsetSeconds, bool fraction) {
  if (isZeroTime(t)) {
    out.append(kZeroText);
    return;
  }
  const Split parts = split(t);
  const long long nanos = parts.nanos;
  const long long local = parts.seconds + offsetSeconds;
  const long long dayNumber = floorDiv(local, 86400);
  const std::chrono::year_month_day ymd{std::chrono::sys_days(days(dayNumber))};
  const long long secondOfDay = local - dayNumber * 86400;

  const int year = static_cast<int>(ymd.year());
  if (year < 0) out.push_back('-');
  appendDigits(out, year < 0 ? -year : year, 4);
  out.push_back('-');
  appendDigits(out, static_cast<unsigned>(ymd.month()), 2);
  out.push_back('-');
  appendDigits(out, static_cast<unsigned>(ymd.day()), 2);
  out.push_back('T');
  appendDigits(out, secondOfDay / 3600, 2);
  out.push_back(':');
  appendDigits(out, secondOfDay / 60 % 60, 2);
  out.push_back(':');
  appendDigits(out, secondOfDay % 60, 2);
  if (fraction && nanos != 0) {
    char digits[9];
    long long rest = nanos;
    for (int i = 8; i >= 0; --i, rest /= 10) digits[i] = static_cast<char>('0' + rest % 10);
    int used = 9;
    while (digits[used - 1] == '0') --used;
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(used));
  }
  if (offsetSeconds == 0) {
    out.push_back('Z');
  } else {
    int minutes = offsetSeconds / 60;
    out.push_back(offsetSeconds < 0 ? '-' : '+');
    if (minutes < 0) minutes = -minutes;
    appendDigits(out, minutes / 60, 2);
    out.push_back(':');
    appendDigits(out, minutes % 60, 2);
  }
}

std::string format(SystemTime t, int offsetSeconds, bool fraction) {
  std::string out;
  out.reserve(40);
  appendFormat(out, t, offsetSeconds, fraction);
  return out;
}

// Reads exactly n decimal digits at text[pos].
bool digits(std::string_view text, std::size_t pos, std::size_t n, int& value) {
  if (pos + n > text.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

const Error& badTime() {
  static const Error e("时间格式错误");
  return e;
}

}  // namespace

std::string formatRFC3339(SystemTime t, int offsetSeconds) { return format(t, offsetSeconds, true); }

std::string formatRFC3339Seconds(SystemTime t, int offsetSeconds) { return format(t, offsetSeconds, false); }

int localOffsetAt(SystemTime t) {
  return localOffsetSeconds(static_cast<std::time_t>(split(t).seconds));
}

std::string formatRFC3339Local(SystemTime t) {
  return isZeroTime(t) ? std::string(kZeroText) : formatRFC3339(t, localOffsetAt(t));
}

std::string formatRFC3339SecondsLocal(SystemTime t) {
  return isZeroTime(t) ? std::string(kZeroText) : formatRFC3339Seconds(t, localOffsetAt(t));
}

void appendRFC3339SecondsLocal(std::string& out, SystemTime t) {
  appendFormat(out, t, isZeroTime(t) ? 0 : localOffsetAt(t), false);
}

Result<SystemTime> parseRFC3339(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' || !digits(text, 5, 2, month) ||
      text[7] != '-' || !digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
      !digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
      !digits(text, 17, 2, second)) {
    return badTime();
  }
  if (hour > 23 || minute > 59 || second > 59) return badTime();
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return badTime();

  std::size_t pos = 19;
  long long nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int count = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++count) {
      if (count == 9) return badTime();
      nanos = nanos * 10 + (text[pos] - '0');
    }
    if (count == 0) return badTime();
    for (int i = count; i < 9; ++i) nanos *= 10;
  }
  int offset = 0;
  if (pos + 1 == text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    // UTC
  } else if (pos + 6 == text.size() && (text[pos] == '+' || text[pos] == '-') && text[pos + 3] == ':') {
    int oh = 0, om = 0;
    if (!digits(text, pos + 1, 2, oh) || !digits(text, pos + 4, 2, om) || oh > 23 || om > 59) return badTime();
    offset = (oh * 60 + om) * 60;
    if (text[pos] == '-') offset = -offset;
  } else {
    return badTime();
  }

  const long long secs = std::chrono::sys_days(ymd).time_since_epoch().count() * 86400LL + hour * 3600LL +
                         minute * 60LL + second - offset;
  static const long long zeroSecs =
      std::chrono::sys_days(std::chrono::year(1) / 1 / 1).time_since_epoch().count() * 86400LL;
  if (secs == zeroSecs && nanos == 0) return kZeroTime;

  // The earliest instant stands for the zero time and cannot be read as an ordinary time.
  static const Split lo = split(SystemTime::min());
  static const Split hi = split(SystemTime::max());
  if (secs < lo.seconds || secs > hi.seconds) return badTime();
  if (secs == lo.seconds && nanos <= lo.nanos) return badTime();
  if (secs == hi.seconds && nanos > hi.nanos) return badTime();
  return join(secs, nanos);
}

}  // namespace zelt
