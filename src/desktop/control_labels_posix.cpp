// The control-labels helper where there is no UI Automation: the request is still read and
// checked, the standard descriptors are made close-on-exec, and then the helper fails (exit 1),
// so that a caller adds no labels.
#include <fcntl.h>

#include "desktop/control_labels.h"

namespace zelt {

void binaryStandardStreams() {}

Error detachLaunchHandles() {
  for (int fd = 0; fd <= 2; ++fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags == -1) continue;  // not open
    // Programs started later do not inherit the caller's pipes.
    if (fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == -1) return Error("无法隔离软件启动通信句柄");
  }
  return Error();
}

std::optional<ControlLabels> readButtonLabels(const ControlLabelsRequest&) {
  if (detachLaunchHandles()) return std::nullopt;
  return std::nullopt;
}

}  // namespace zelt
