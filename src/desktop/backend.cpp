#include "desktop/backend.h"

#include "desktop/control.h"

namespace zelt {
namespace {

// Nothing of the desktop can be reached: every operation says so, and the control never calls
// them because desktop operation cannot be enabled on this backend.
class UnsupportedDesktop final : public DesktopBackend {
public:
  Result<std::vector<DesktopApplication>> applications() override { return Error(std::string(kOnlyWindows)); }
  bool available() override { return false; }
  Result<ScreenCapture> capture() override { return Error(std::string(kOnlyWindows)); }
  Error input(const Context&, const ControlInput&, const ScreenArea&, SendPermit) override {
    return Error(std::string(kOnlyWindows));
  }
  Error install(const Context&, const std::string&, const InstallEnvironment&) override {
    return Error(std::string(kNoInstaller));
  }
  bool installerAvailable() override { return false; }
  Error launch(const DesktopApplication&) override { return Error(std::string(kOnlyWindows)); }
};

}  // namespace

std::unique_ptr<DesktopBackend> unsupportedDesktopBackend() { return std::make_unique<UnsupportedDesktop>(); }

}  // namespace zelt
