#include "core/localtime.h"

#include <windows.h>
#include <time.h>

#include <cstdint>

namespace zelt {
namespace {

// localtime_s refuses instants before 1970 and after the year 3000.
constexpr std::time_t kLastSupported = 32535215999;  // 3000-12-31T23:59:59Z

}  // namespace

int localOffsetSeconds(std::time_t t) {
  if (t < 0) t = 0;
  if (t > kLastSupported) t = kLastSupported;
  struct tm local {};
  if (localtime_s(&local, &t) != 0) return 0;
  // _mkgmtime reads the broken-down local time as if it were UTC; the difference is the offset.
  const std::time_t asUtc = _mkgmtime(&local);
  if (asUtc == static_cast<std::time_t>(-1)) return 0;
  return static_cast<int>(asUtc - t);
}

int currentLocalOffsetSeconds(std::int64_t t) {
  // The C library keeps the zone it read at its first use; GetTimeZoneInformation reads the
  // system's settings as they are now, with the summer-time rules in force.
  // (SystemTimeToTzSpecificLocalTimeEx with the dynamic zone would take the rules of t's own
  // year, but Wine does not implement it.)
  if (t < 0) t = 0;
  if (t > kLastSupported) t = kLastSupported;
  TIME_ZONE_INFORMATION zone{};
  if (GetTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID) return 0;
  // FILETIME counts 100 ns steps since 1601-01-01.
  const std::uint64_t ticks = (static_cast<std::uint64_t>(t) + 11644473600ULL) * 10000000ULL;
  FILETIME utcFile{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{};
  SYSTEMTIME local{};
  if (!FileTimeToSystemTime(&utcFile, &utc)) return 0;
  if (!SystemTimeToTzSpecificLocalTime(&zone, &utc, &local)) return 0;
  FILETIME localFile{};
  if (!SystemTimeToFileTime(&local, &localFile)) return 0;
  const std::uint64_t localTicks =
      (static_cast<std::uint64_t>(localFile.dwHighDateTime) << 32) | localFile.dwLowDateTime;
  const std::int64_t difference = static_cast<std::int64_t>(localTicks) - static_cast<std::int64_t>(ticks);
  return static_cast<int>(difference / 10000000);
}

}  // namespace zelt
