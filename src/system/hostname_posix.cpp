// The host name from gethostname.
#include <unistd.h>

#include <climits>
#include <cstring>

#include "system/hostname.h"

namespace zelt {

Result<std::string> hostName() {
  // POSIX allows up to HOST_NAME_MAX bytes without the terminating NUL; one more byte shows
  // whether the name was cut.
  char name[HOST_NAME_MAX + 2] = {};
  if (gethostname(name, sizeof name - 1) != 0) return Error("无法读取计算机名");
  return std::string(name, strnlen(name, sizeof name - 1));
}

}  // namespace zelt
