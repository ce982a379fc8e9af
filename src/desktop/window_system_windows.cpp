// The window system of the Windows desktop (user32, kernel32, dwmapi).
#include "desktop/window_system_windows.h"

#include <dwmapi.h>

#include <array>
#include <cstdio>
#include <thread>

#include "core/text.h"
#include "desktop/window_system.h"

namespace zelt {
namespace {

// UTF-16 units read into a fixed buffer, as UTF-8: a lone surrogate, also one left by a pair that
// the buffer cut, becomes U+FFFD.
std::string fromUnits(const wchar_t* units, int count) {
  if (count <= 0) return {};
  return fromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(units), static_cast<std::size_t>(count)));
}

template <std::size_t N>
std::string windowText(HWND w) {
  std::array<wchar_t, N> buffer{};
  return fromUnits(buffer.data(), GetWindowTextW(w, buffer.data(), static_cast<int>(N)));
}

std::optional<WindowRect> toRect(const RECT& r) { return WindowRect{r.left, r.top, r.right, r.bottom}; }

class Win32Windows final : public WindowSystem {
public:
  std::vector<WindowHandle> topLevelWindows() override {
    std::vector<WindowHandle> list;
    // The callback runs synchronously inside EnumWindows, on this thread.
    EnumWindows(
        [](HWND w, LPARAM data) -> BOOL {
          reinterpret_cast<std::vector<WindowHandle>*>(data)->push_back(fromHwnd(w));
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&list));
    return list;
  }
  bool visible(WindowHandle w) override { return IsWindowVisible(toHwnd(w)) != FALSE; }
  bool minimised(WindowHandle w) override { return IsIconic(toHwnd(w)) != FALSE; }
  bool enabled(WindowHandle w) override { return IsWindowEnabled(toHwnd(w)) != FALSE; }
  WindowHandle owner(WindowHandle w) override { return fromHwnd(GetWindow(toHwnd(w), GW_OWNER)); }
  WindowHandle lastActivePopup(WindowHandle w) override { return fromHwnd(GetLastActivePopup(toHwnd(w))); }
  std::optional<WindowRect> windowRect(WindowHandle w) override {
    RECT r{};
    if (!GetWindowRect(toHwnd(w), &r)) return std::nullopt;
    return toRect(r);
  }
  std::optional<WindowRect> clientRect(WindowHandle w) override {
    RECT r{};
    if (!GetClientRect(toHwnd(w), &r)) return std::nullopt;
    return toRect(r);
  }
  std::string title(WindowHandle w) override { return windowText<512>(toHwnd(w)); }
  std::string className(WindowHandle w) override {
    std::array<wchar_t, 256> buffer{};
    return fromUnits(buffer.data(), GetClassNameW(toHwnd(w), buffer.data(), static_cast<int>(buffer.size())));
  }
  std::string windowExecutable(WindowHandle w) override { return zelt::windowExecutable(toHwnd(w)); }
  bool cloaked(WindowHandle w) override {
    // Wine answers E_NOTIMPL: a failure counts as not cloaked.
    DWORD value = 0;
    const HRESULT hr = DwmGetWindowAttribute(toHwnd(w), 14 /* DWMWA_CLOAKED */, &value, sizeof value);
    return SUCCEEDED(hr) && value != 0;
  }
  bool hung(WindowHandle w) override { return IsHungAppWindow(toHwnd(w)) != FALSE; }
  WindowHandle foreground() override { return fromHwnd(GetForegroundWindow()); }
  void restore(WindowHandle w) override { ShowWindow(toHwnd(w), SW_RESTORE); }
  void minimise(WindowHandle w) override { ShowWindow(toHwnd(w), SW_MINIMIZE); }
  std::uint32_t currentThread() override { return GetCurrentThreadId(); }
  std::uint32_t windowThread(WindowHandle w) override { return GetWindowThreadProcessId(toHwnd(w), nullptr); }
  bool attachInput(std::uint32_t from, std::uint32_t to, bool attach) override {
    return AttachThreadInput(from, to, attach ? TRUE : FALSE) != FALSE;
  }
  void setTopmost(WindowHandle w, bool topmost) override {
    SetWindowPos(toHwnd(w), topmost ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  }
  void bringToTop(WindowHandle w) override { BringWindowToTop(toHwnd(w)); }
  void setForeground(WindowHandle w) override { SetForegroundWindow(toHwnd(w)); }
  void setActive(WindowHandle w) override { SetActiveWindow(toHwnd(w)); }
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void wait(std::chrono::milliseconds ms) override { std::this_thread::sleep_for(ms); }
};

std::string processIdText(DWORD pid) { return std::to_string(pid); }

}  // namespace

std::string processExecutable(HANDLE process) {
  std::wstring buffer(32768, L'\0');
  DWORD size = static_cast<DWORD>(buffer.size());
  if (!QueryFullProcessImageNameW(process, 0, buffer.data(), &size)) return {};
  return fromUnits(buffer.data(), static_cast<int>(size));
}

std::string windowExecutable(HWND window) {
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  if (pid == 0) return {};
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return {};
  std::string path = processExecutable(process);
  CloseHandle(process);
  return path;
}

WindowSystem& systemWindows() {
  static Win32Windows windows;
  return windows;
}

ForegroundWindowInfo foregroundWindow() {
  HWND w = GetForegroundWindow();
  if (w == nullptr) return {};
  ForegroundWindowInfo info;
  info.title = windowText<256>(w);
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  // A window that vanished answers pid 0, which no process can be opened by.
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return info;
  std::string path = processExecutable(process);
  CloseHandle(process);
  if (path.empty()) return info;
  char handle[32];
  std::snprintf(handle, sizeof handle, "%llx", static_cast<unsigned long long>(fromHwnd(w)));
  info.focus = std::string(handle) + ":" + processIdText(pid);
  info.process = std::move(path);
  return info;
}

}  // namespace zelt
