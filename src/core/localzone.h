// The computer's local time zone as the scheduler reads it: the offset from UTC in force at an
// instant. The system zone is read afresh at every call, so a zone changed by the user while the
// program runs is seen at the next look; tests give fixed or changing zones instead.
//
// Local civil times are turned into instants here as well ("today at 09:00" in the zone), with the
// offset in force at the result: in a zone whose offset changes (summer time) the civil time that
// falls into the gap is taken with the offset before the change.
#pragma once

#include <cstdint>

namespace zelt {

class LocalZone {
public:
  virtual ~LocalZone() = default;
  // Seconds east of UTC in force at the instant (Unix seconds): +28800 for UTC+8.
  virtual int offsetAt(std::int64_t unixSeconds) const = 0;
};

// The computer's zone, read afresh at each call (0 when the system cannot tell).
const LocalZone& systemZone();

// A civil date and time of day.
struct CivilTime {
  std::int64_t year = 1970;
  int month = 1;   // 1..12
  int day = 1;     // 1..31
  int hour = 0;    // 0..23
  int minute = 0;  // 0..59
  int second = 0;  // 0..59
};

// Days of that month (February by the Gregorian leap rule); 0 for a month outside 1..12.
int daysInMonth(std::int64_t year, int month) noexcept;
// Whether the fields name a real date and time of day (no normalising: 2 February 30 is not one).
bool validCivil(const CivilTime& c) noexcept;
// Days since 1970-01-01 of a valid proleptic Gregorian date, and back.
std::int64_t daysFromCivil(std::int64_t year, int month, int day) noexcept;
CivilTime civilFromDays(std::int64_t days) noexcept;

// The civil time read with a fixed offset (seconds east of UTC).
CivilTime civilAt(std::int64_t unixSeconds, int offsetSeconds) noexcept;
// The civil time in the zone at the instant.
CivilTime localCivil(const LocalZone& zone, std::int64_t unixSeconds);
// The instant at which the zone's clocks show the civil time (seconds of UTC, fields taken as
// they stand: callers check validCivil first).
std::int64_t instantOfLocal(const LocalZone& zone, const CivilTime& c);

}  // namespace zelt
