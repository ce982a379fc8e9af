#include "core/localzone.h"

#include "core/localtime.h"

namespace zelt {
namespace {

class SystemZone final : public LocalZone {
public:
  int offsetAt(std::int64_t unixSeconds) const override { return currentLocalOffsetSeconds(unixSeconds); }
};

std::int64_t floorDiv(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

const LocalZone& systemZone() {
  static const SystemZone zone;
  return zone;
}

int daysInMonth(std::int64_t year, int month) noexcept {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  if (month == 2) {
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 29 : 28;
  }
  return kDays[month - 1];
}

bool validCivil(const CivilTime& c) noexcept {
  return c.month >= 1 && c.month <= 12 && c.day >= 1 && c.day <= daysInMonth(c.year, c.month) && c.hour >= 0 &&
         c.hour <= 23 && c.minute >= 0 && c.minute <= 59 && c.second >= 0 && c.second <= 59;
}

// The proleptic Gregorian calendar counted in eras of 400 years (146097 days each), with the
// year starting in March so that the leap day is the last day of a year.
std::int64_t daysFromCivil(std::int64_t year, int month, int day) noexcept {
  const std::int64_t y = month <= 2 ? year - 1 : year;
  const std::int64_t era = floorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = month > 2 ? month - 3 : month + 9;
  const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilTime civilFromDays(std::int64_t days) noexcept {
  const std::int64_t z = days + 719468;
  const std::int64_t era = floorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  CivilTime c;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2 ? 1 : 0);
  return c;
}

CivilTime civilAt(std::int64_t unixSeconds, int offsetSeconds) noexcept {
  const std::int64_t local = unixSeconds + offsetSeconds;
  const std::int64_t days = floorDiv(local, 86400);
  const std::int64_t rest = local - days * 86400;
  CivilTime c = civilFromDays(days);
  c.hour = static_cast<int>(rest / 3600);
  c.minute = static_cast<int>(rest % 3600 / 60);
  c.second = static_cast<int>(rest % 60);
  return c;
}

CivilTime localCivil(const LocalZone& zone, std::int64_t unixSeconds) {
  return civilAt(unixSeconds, zone.offsetAt(unixSeconds));
}

std::int64_t instantOfLocal(const LocalZone& zone, const CivilTime& c) {
  const std::int64_t asUtc = daysFromCivil(c.year, c.month, c.day) * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
  // The offset in force a day before is the one before any change near the time; the instant it
  // gives shows the civil time unless a change lies between, and then the offset at that
  // instant is the one in force.
  const int before = zone.offsetAt(asUtc - 86400);
  const std::int64_t first = asUtc - before;
  const int at = zone.offsetAt(first);
  if (at == before) return first;
  const std::int64_t second = asUtc - at;
  // Inside a gap neither offset shows the time: keep the earlier offset's instant.
  return zone.offsetAt(second) == at ? second : first;
}

}  // namespace zelt
