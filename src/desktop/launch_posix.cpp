// Launching on systems without desktop control: the helper answers that it works on Windows only.
#include "desktop/control.h"
#include "desktop/launch.h"

namespace zelt {

Error launchWindowsApp(const std::string&, std::int64_t, SystemTime) { return Error(std::string(kOnlyWindows)); }

void allowForegroundFor(long) {}

}  // namespace zelt
