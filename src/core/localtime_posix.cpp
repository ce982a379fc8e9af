#include "core/localtime.h"

#include <time.h>

namespace zelt {

int localOffsetSeconds(std::time_t t) {
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<int>(local.tm_gmtoff);
}

}  // namespace zelt
