#include "net/fd_limit.h"

namespace zelt::net {

// Windows has no per-process descriptor limit of this kind for sockets.
void raiseOpenFileLimit() noexcept {}

bool reuseListenAddress() noexcept { return false; }

}  // namespace zelt::net
