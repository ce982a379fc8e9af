#include "core/localtime.h"

#include <time.h>

namespace zelt {

int localOffsetSeconds(std::time_t t) {
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<int>(local.tm_gmtoff);
}

int currentLocalOffsetSeconds(std::int64_t t) {
  // localtime_r need not look at the zone again; tzset does (and rereads a replaced zone file).
  tzset();
  return localOffsetSeconds(static_cast<std::time_t>(t));
}

}  // namespace zelt
