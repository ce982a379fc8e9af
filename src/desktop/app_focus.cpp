#include "desktop/app_focus.h"

#include <array>
#include <mutex>
#include <utility>
#include <vector>

#include "core/text.h"
#include "desktop/window_checks.h"
#include "system/paths.h"

namespace zelt {
namespace {

using namespace std::chrono_literals;

// A Windows path with "/" and "\" as separators, lexically cleaned: separators become single
// "\", "." segments go, ".." removes the segment before it (never the root or a drive).
std::string cleanWindowsPath(std::string_view path) {
  std::string prefix;
  std::size_t i = 0;
  if (path.size() >= 2 && path[1] == ':') {
    prefix.assign(path.substr(0, 2));
    i = 2;
  }
  std::size_t leading = 0;
  while (i < path.size() && (path[i] == '\\' || path[i] == '/')) {
    ++i;
    ++leading;
  }
  // A UNC or device path keeps its two leading separators.
  const bool rooted = leading > 0;
  if (rooted) prefix += (prefix.empty() && leading >= 2) ? "\\\\" : "\\";
  std::vector<std::string_view> segments;
  while (i < path.size()) {
    std::size_t end = path.find_first_of("\\/", i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(i, end - i);
    i = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!segments.empty() && segments.back() != "..") {
        segments.pop_back();
        continue;
      }
      if (rooted) continue;
    }
    segments.push_back(segment);
  }
  std::string out = prefix;
  for (std::size_t k = 0; k < segments.size(); ++k) {
    if (k > 0) out += '\\';
    out += segments[k];
  }
  return out.empty() ? std::string(".") : out;
}

std::mutex gProviderMu;
NativeWindowProvider gProvider;

WindowHandle nativeWindow() {
  NativeWindowProvider provider;
  {
    std::lock_guard lock(gProviderMu);
    provider = gProvider;
  }
  return provider ? provider() : 0;
}

// The desktop and the taskbar belong to explorer.exe but are no window to work in.
bool shellBackground(WindowSystem& windows, WindowHandle w, std::string_view executable) {
  if (!sameWindowsName(windowsFileName(executable), "explorer.exe")) return false;
  static constexpr std::array<std::string_view, 3> kShell = {"Progman", "WorkerW", "Shell_TrayWnd"};
  const std::string cls = windows.className(w);
  for (std::string_view name : kShell) {
    if (sameWindowsName(cls, name)) return true;
  }
  return false;
}

}  // namespace

int windowTitleRank(std::string_view title, std::string_view hint) {
  if (hint.empty()) return 0;
  const std::string h = foldedCase(hint);
  if (foldedCase(trimSpace(title)) == h) return 2;
  if (foldedCase(title).find(h) != std::string::npos) return 1;
  return 0;
}

bool visibleAppWindow(WindowSystem& windows, WindowHandle w, std::string_view executable) {
  // An unknown program never matches a window whose program is unknown too.
  if (w == 0 || executable.empty()) return false;
  if (!windows.visible(w) || windows.minimised(w)) return false;
  const std::optional<WindowRect> client = windows.clientRect(w);
  if (!client || client->width() <= 0 || client->height() <= 0) return false;
  if (windows.cloaked(w)) return false;
  return sameWindowsName(windows.windowExecutable(w), executable);
}

bool visibleAppWindow(WindowHandle w, std::string_view executable) {
  return visibleAppWindow(systemWindows(), w, executable);
}

bool activateAppWindow(WindowSystem& windows, std::string_view executable, std::string_view titleHint) {
  if (executable.empty()) return false;
  const WindowHandle foreground = windows.foreground();

  WindowHandle best = 0;
  int bestRank = -1;
  std::int64_t bestSize = 0;
  for (WindowHandle w : windows.topLevelWindows()) {
    if (!windows.visible(w) || windows.owner(w) != 0) continue;
    if (windows.hung(w)) continue;  // raising it would block on its thread
    if (!sameWindowsName(windows.windowExecutable(w), executable)) continue;
    const std::optional<WindowRect> rect = windows.windowRect(w);
    if (!rect) continue;
    const int rank = windowTitleRank(windows.title(w), titleHint);
    const std::int64_t size = rect->width() * rect->height();
    // Strictly better only: of equals, the one higher in the z-order (enumerated first) stays.
    if (rank > bestRank || (rank == bestRank && size > bestSize)) {
      best = w;
      bestRank = rank;
      bestSize = size;
    }
  }
  if (best == 0) return false;

  if (windows.minimised(best)) {
    windows.restore(best);
    windows.wait(40ms);
  }
  WindowHandle target = best;
  if (!windows.enabled(best)) {
    // A disabled window sits behind its modal dialog: the dialog is what takes input.
    const WindowHandle popup = windows.lastActivePopup(best);
    if (popup != 0 && windows.visible(popup)) target = popup;
  }
  if (target == foreground && visibleAppWindow(windows, target, executable)) return true;

  forceForegroundWindow(windows, target, foreground);
  const auto deadline = windows.now() + 350ms;
  while (windows.now() < deadline) {
    if (windows.foreground() == target && visibleAppWindow(windows, target, executable)) return true;
    windows.wait(15ms);
  }
  return false;
}

bool activateAppWindow(std::string_view executable, std::string_view titleHint) {
  return activateAppWindow(systemWindows(), executable, titleHint);
}

void forceForegroundWindow(WindowSystem& windows, WindowHandle target, WindowHandle foreground) {
  if (target == 0) return;
  // Placing and activating a window send its thread messages and wait: never for a hung one.
  if (windows.hung(target)) return;
  if (foreground == 0) foreground = windows.foreground();

  const std::uint32_t self = windows.currentThread();
  const std::uint32_t foregroundThread = foreground != 0 ? windows.windowThread(foreground) : 0;
  const std::uint32_t targetThread = windows.windowThread(target);

  // With this thread's input attached to the threads of the window in front and of the target,
  // the system lets it hand the foreground over.
  bool attachedForeground = false;
  bool attachedTarget = false;
  if (foregroundThread != 0 && foregroundThread != self) {
    attachedForeground = windows.attachInput(self, foregroundThread, true);
  }
  if (targetThread != 0 && targetThread != self && targetThread != foregroundThread) {
    attachedTarget = windows.attachInput(self, targetThread, true);
  }

  // Topmost and back again: raised above everything without staying on top.
  windows.setTopmost(target, true);
  windows.setTopmost(target, false);
  windows.bringToTop(target);
  windows.setForeground(target);
  windows.setActive(target);

  if (attachedTarget) windows.attachInput(self, targetThread, false);
  if (attachedForeground) windows.attachInput(self, foregroundThread, false);
}

bool isOurClientWindowProcess(std::string_view executable, std::string_view ownExecutable) {
  if (executable.empty()) return false;
  if (!ownExecutable.empty() &&
      sameWindowsName(cleanWindowsPath(executable), cleanWindowsPath(ownExecutable))) {
    return true;
  }
  return foldedCase(windowsFileName(executable)).starts_with("zelt-ai-desktop");
}

bool isOurClientWindowProcess(std::string_view executable) {
  static const std::string own = pathToUtf8(currentExecutable());
  return isOurClientWindowProcess(executable, own);
}

void setNativeWindowProvider(NativeWindowProvider provider) {
  std::lock_guard lock(gProviderMu);
  gProvider = std::move(provider);
}

std::function<void()> yieldNativeWindowForAutomation(WindowSystem& windows, bool minimise) {
  const WindowHandle native = nativeWindow();
  if (native == 0 || windows.foreground() != native) return [] {};

  WindowHandle chosen = 0;
  for (WindowHandle w : windows.topLevelWindows()) {
    if (w == native) continue;
    if (!windows.visible(w) || windows.minimised(w) || windows.owner(w) != 0 || windows.cloaked(w)) continue;
    const std::optional<WindowRect> rect = windows.windowRect(w);
    if (!rect || rect->width() < 200 || rect->height() < 150) continue;
    if (windows.hung(w)) continue;
    const std::string executable = windows.windowExecutable(w);
    // Only a window that automation may act on: never a terminal, never the client itself.
    if (!visualWindowAllowed(executable) || isOurClientWindowProcess(executable)) continue;
    if (shellBackground(windows, w, executable)) continue;
    chosen = w;
    break;
  }

  if (chosen != 0) {
    forceForegroundWindow(windows, chosen, native);
    windows.wait(180ms);
    return [] {};
  }
  if (!minimise) return [] {};
  windows.minimise(native);
  windows.wait(180ms);
  return [&windows, native] { windows.restore(native); };
}

std::function<void()> yieldNativeWindowForAutomation(bool minimise) {
  return yieldNativeWindowForAutomation(systemWindows(), minimise);
}

}  // namespace zelt
