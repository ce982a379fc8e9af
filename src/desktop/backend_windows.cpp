#include "desktop/backend.h"

#include <mutex>

#include "desktop/dpi_windows.h"
#include "desktop/visual.h"

namespace zelt {

std::unique_ptr<DesktopBackend> newDesktopBackend() {
  // Once per process: every rectangle the window functions report is then in physical pixels.
  static std::once_flag once;
  std::call_once(once, makeProcessPerMonitorAware);
  return visualDesktopBackend(newWindowsVisualSystem());
}

}  // namespace zelt
