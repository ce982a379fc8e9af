// A window system for tests: the windows are records in z-order, the foreground is a field, and
// the calls that act (restore, minimise, raise, activate, attach input) are recorded in order
// instead of acting on a screen; waits are recorded and advance a fake clock instead of sleeping.
//
// The calls still have the effects a test reads back: restoring un-minimises, bringing a window
// to the top moves it to the front of the z-order, and the foreground moves to the window asked
// for (after `foregroundAfterWaits` waits, or never when `refuseForeground` is set).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "desktop/window_system.h"

namespace zelt::test {

struct ScriptedWindow {
  WindowHandle handle = 0;
  std::string title;
  std::string className = "Window";
  std::string executable;
  WindowRect rect{0, 0, 800, 600};
  std::optional<WindowRect> client;  // the rectangle's size when not set
  bool visible = true;
  bool minimised = false;
  bool enabled = true;
  bool cloaked = false;
  bool hung = false;
  WindowHandle owner = 0;
  WindowHandle popup = 0;  // the last active popup (the window itself when 0)
  std::uint32_t thread = 0;
  // Listed by the enumeration but closed by the time it is asked about.
  bool gone = false;
};

class ScriptedWindows final : public WindowSystem {
public:
  // The windows, the top of the z-order first.
  std::vector<ScriptedWindow> windows;
  WindowHandle foregroundWindow = 0;
  std::uint32_t callingThread = 1;
  bool refuseForeground = false;
  int foregroundAfterWaits = 0;
  bool attachFails = false;

  // What was done, in order ("restore 10", "attach 1 7", "topmost 10", ...), and every wait.
  std::vector<std::string> calls;
  std::vector<std::chrono::milliseconds> waits;

  ScriptedWindow& add(ScriptedWindow w);
  ScriptedWindow* find(WindowHandle w);
  std::chrono::milliseconds waited() const;

  std::vector<WindowHandle> topLevelWindows() override;
  bool visible(WindowHandle w) override;
  bool minimised(WindowHandle w) override;
  bool enabled(WindowHandle w) override;
  WindowHandle owner(WindowHandle w) override;
  WindowHandle lastActivePopup(WindowHandle w) override;
  std::optional<WindowRect> windowRect(WindowHandle w) override;
  std::optional<WindowRect> clientRect(WindowHandle w) override;
  std::string title(WindowHandle w) override;
  std::string className(WindowHandle w) override;
  std::string windowExecutable(WindowHandle w) override;
  bool cloaked(WindowHandle w) override;
  bool hung(WindowHandle w) override;
  WindowHandle foreground() override { return foregroundWindow; }
  void restore(WindowHandle w) override;
  void minimise(WindowHandle w) override;
  std::uint32_t currentThread() override { return callingThread; }
  std::uint32_t windowThread(WindowHandle w) override;
  bool attachInput(std::uint32_t from, std::uint32_t to, bool attach) override;
  void setTopmost(WindowHandle w, bool topmost) override;
  void bringToTop(WindowHandle w) override;
  void setForeground(WindowHandle w) override;
  void setActive(WindowHandle w) override;
  std::chrono::steady_clock::time_point now() override { return clock_; }
  void wait(std::chrono::milliseconds ms) override;

private:
  void raise(WindowHandle w);
  std::chrono::steady_clock::time_point clock_{};
  WindowHandle pending_ = 0;
  int pendingWaits_ = 0;
};

}  // namespace zelt::test
