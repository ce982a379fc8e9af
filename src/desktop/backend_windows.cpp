#include "desktop/backend.h"

#include <mutex>

#include "desktop/dpi_windows.h"

namespace zelt {

std::unique_ptr<DesktopBackend> newDesktopBackend() {
  // Once per process: every rectangle the window functions report is then in physical pixels.
  static std::once_flag once;
  std::call_once(once, makeProcessPerMonitorAware);
  // Capture, input and launching are not part of this build yet: until they are, the Windows
  // backend says desktop control is not available rather than pretend to act.
  return unsupportedDesktopBackend();
}

}  // namespace zelt
