#include "desktop/backend.h"

namespace zelt {

// Desktop control drives Windows only; here the control shows itself unavailable.
std::unique_ptr<DesktopBackend> newDesktopBackend() { return unsupportedDesktopBackend(); }

}  // namespace zelt
