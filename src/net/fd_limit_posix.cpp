#include "net/fd_limit.h"

#include <sys/resource.h>

namespace zelt::net {

void raiseOpenFileLimit() noexcept {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  // A failure leaves the old limit; the server then refuses connections earlier, nothing worse.
  (void)setrlimit(RLIMIT_NOFILE, &limit);
}

bool reuseListenAddress() noexcept { return true; }

}  // namespace zelt::net
