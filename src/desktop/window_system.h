// The window system that window focus works over: the top-level windows in z-order with what the
// choice of a window reads about them, the foreground window, and the calls that restore,
// minimise, raise and activate a window.
//
// Three implementations: the Win32 one (window_system_windows.cpp); the one of other systems
// (window_system_posix.cpp), which honestly has no windows and nothing in front, so every
// activation fails and nothing is ever yielded to; and a scripted one in the tests, whose windows
// are records and which records its calls and waits instead of acting or sleeping.
//
// Handles are the window handles of the system as unsigned numbers; 0 is "no window". A window
// may vanish at any moment (another process closes it): every query on a handle that is gone
// answers as for an invisible, ownerless window without title, class, rectangle or process.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelt {

using WindowHandle = std::uint64_t;

// A rectangle in virtual-screen pixels, edges as the system gives them (right and bottom
// excluded).
struct WindowRect {
  std::int64_t left = 0;
  std::int64_t top = 0;
  std::int64_t right = 0;
  std::int64_t bottom = 0;

  std::int64_t width() const noexcept { return right - left; }
  std::int64_t height() const noexcept { return bottom - top; }
  friend bool operator==(const WindowRect&, const WindowRect&) = default;
};

class WindowSystem {
public:
  virtual ~WindowSystem() = default;

  // The top-level windows, the top of the z-order first.
  virtual std::vector<WindowHandle> topLevelWindows() = 0;
  virtual bool visible(WindowHandle w) = 0;
  virtual bool minimised(WindowHandle w) = 0;
  virtual bool enabled(WindowHandle w) = 0;
  // The owner window, or 0.
  virtual WindowHandle owner(WindowHandle w) = 0;
  // The window's last active popup (the window itself when it has none), or 0.
  virtual WindowHandle lastActivePopup(WindowHandle w) = 0;
  // The window's rectangle on the screen and its client rectangle (left and top 0); none when it
  // cannot be read.
  virtual std::optional<WindowRect> windowRect(WindowHandle w) = 0;
  virtual std::optional<WindowRect> clientRect(WindowHandle w) = 0;
  // The title (at most 511 UTF-16 units read) and the class name, as UTF-8; a surrogate pair cut
  // by the buffer or a lone surrogate becomes U+FFFD.
  virtual std::string title(WindowHandle w) = 0;
  virtual std::string className(WindowHandle w) = 0;
  // The full executable path of the window's process, or empty when it cannot be read.
  virtual std::string windowExecutable(WindowHandle w) = 0;
  // Hidden by the window manager though "visible" (another virtual desktop, a suspended app).
  // A system that cannot tell answers false.
  virtual bool cloaked(WindowHandle w) = 0;
  // The window's thread has not taken its messages for a while. Calls that send it messages and
  // wait (placing it, showing it) would block on it.
  virtual bool hung(WindowHandle w) = 0;
  // The foreground window, or 0.
  virtual WindowHandle foreground() = 0;

  virtual void restore(WindowHandle w) = 0;
  virtual void minimise(WindowHandle w) = 0;

  // The raise-and-activate calls. Thread ids are 0 when unknown.
  virtual std::uint32_t currentThread() = 0;
  virtual std::uint32_t windowThread(WindowHandle w) = 0;
  // Attaches (or detaches) the input of thread `from` to that of `to`; true when it succeeded.
  virtual bool attachInput(std::uint32_t from, std::uint32_t to, bool attach) = 0;
  // Places the window at the top of the z-order as topmost, or takes the topmost state away.
  virtual void setTopmost(WindowHandle w, bool topmost) = 0;
  virtual void bringToTop(WindowHandle w) = 0;
  virtual void setForeground(WindowHandle w) = 0;
  virtual void setActive(WindowHandle w) = 0;

  // A monotonic clock, and a pause on it.
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void wait(std::chrono::milliseconds ms) = 0;
};

// The window system of this computer (one per process; safe to use from any thread).
WindowSystem& systemWindows();

// The foreground window's identity, as every capture records it: the focus id ("<handle in
// lower-case hexadecimal>:<process id>"), its title and its process's executable path. No
// foreground window gives three empty texts; a process that cannot be opened or read gives the
// title with an empty focus id and path.
struct ForegroundWindowInfo {
  std::string focus;
  std::string title;
  std::string process;

  friend bool operator==(const ForegroundWindowInfo&, const ForegroundWindowInfo&) = default;
};
ForegroundWindowInfo foregroundWindow();

}  // namespace zelt
