// Systems without the Windows desktop: there are no top-level windows and nothing is in front,
// so no window is ever chosen, raised or yielded to. The calls that would act do nothing; the
// clock and the pause are real.
#include <thread>

#include "desktop/window_system.h"

namespace zelt {
namespace {

class NoWindows final : public WindowSystem {
public:
  std::vector<WindowHandle> topLevelWindows() override { return {}; }
  bool visible(WindowHandle) override { return false; }
  bool minimised(WindowHandle) override { return false; }
  bool enabled(WindowHandle) override { return false; }
  WindowHandle owner(WindowHandle) override { return 0; }
  WindowHandle lastActivePopup(WindowHandle) override { return 0; }
  std::optional<WindowRect> windowRect(WindowHandle) override { return std::nullopt; }
  std::optional<WindowRect> clientRect(WindowHandle) override { return std::nullopt; }
  std::string title(WindowHandle) override { return {}; }
  std::string className(WindowHandle) override { return {}; }
  std::string windowExecutable(WindowHandle) override { return {}; }
  bool cloaked(WindowHandle) override { return false; }
  bool hung(WindowHandle) override { return false; }
  WindowHandle foreground() override { return 0; }
  void restore(WindowHandle) override {}
  void minimise(WindowHandle) override {}
  std::uint32_t currentThread() override { return 0; }
  std::uint32_t windowThread(WindowHandle) override { return 0; }
  bool attachInput(std::uint32_t, std::uint32_t, bool) override { return false; }
  void setTopmost(WindowHandle, bool) override {}
  void bringToTop(WindowHandle) override {}
  void setForeground(WindowHandle) override {}
  void setActive(WindowHandle) override {}
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void wait(std::chrono::milliseconds ms) override { std::this_thread::sleep_for(ms); }
};

}  // namespace

WindowSystem& systemWindows() {
  static NoWindows windows;
  return windows;
}

ForegroundWindowInfo foregroundWindow() { return {}; }

}  // namespace zelt
