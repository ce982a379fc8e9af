#include "core/localtime.h"

#include <time.h>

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

}  // namespace zelt
