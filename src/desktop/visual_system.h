// The desktop system that capture and input work over: exactly the calls their steps make of
// the window system, the screen and the input queue, each one call of the system (or a fixed
// group of calls that belong together, such as opening, naming and closing the input desktop).
// The procedures in visual.h decide everything else, so that they run the same on the Win32
// implementation (visual_windows.cpp) and on the scripted one of the tests, which records every
// call and pause instead of acting.
//
// All calls of one capture or one input are made from one thread: the device contexts, the input
// desktop and the clipboard belong to the thread that opened them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "desktop/control_labels.h"
#include "desktop/records.h"
#include "desktop/window_system.h"

namespace zelt {

// One synthetic input as the system's 40-byte INPUT record carries it (time and extra
// information are always 0).
struct InputEvent {
  enum class Kind : std::uint8_t { mouse, key };
  Kind kind = Kind::mouse;
  // Mouse: absolute coordinates (0..65535 across the virtual screen) and the wheel amount.
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::int32_t mouseData = 0;
  // Keyboard: virtual key and scan code (the UTF-16 unit for UNICODE events).
  std::uint16_t vk = 0;
  std::uint16_t scan = 0;
  std::uint32_t flags = 0;

  friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

// Mouse and keyboard flags of the INPUT record.
inline constexpr std::uint32_t kMouseMove = 0x0001;
inline constexpr std::uint32_t kMouseLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseRightDown = 0x0008;
inline constexpr std::uint32_t kMouseRightUp = 0x0010;
inline constexpr std::uint32_t kMouseWheel = 0x0800;
inline constexpr std::uint32_t kMouseVirtualDesk = 0x4000;
inline constexpr std::uint32_t kMouseAbsolute = 0x8000;
inline constexpr std::uint32_t kMouseAbsoluteMove = kMouseMove | kMouseVirtualDesk | kMouseAbsolute;  // 0xC001
inline constexpr std::uint32_t kKeyUp = 0x0002;
inline constexpr std::uint32_t kKeyUnicode = 0x0004;

// What the input desktop is: whether it could be opened (OpenInputDesktop with read access) and,
// if so, its name (GetUserObjectInformationW with UOI_NAME; none when that call failed). The
// handle is closed before the answer returns.
struct InputDesktopName {
  bool opened = false;
  std::optional<std::string> name;
};

// How the foreground process's integrity level compares with this process's.
enum class ForegroundIntegrity : std::uint8_t {
  noWindow,   // nothing in front
  notHigher,  // the same or lower: input reaches it
  higher,     // the system drops input to it while reporting success
  unknown,    // its process or token could not be queried
};

class VisualSystem {
public:
  virtual ~VisualSystem() = default;

  virtual InputDesktopName inputDesktop() = 0;
  // The virtual screen (GetSystemMetrics 76..79).
  virtual ScreenArea virtualScreen() = 0;
  // The foreground window's identity (see foregroundWindow in window_system.h).
  virtual ForegroundWindowInfo foregroundInfo() = 0;
  // GetForegroundWindow, IsIconic, GetWindowRect.
  virtual WindowHandle foreground() = 0;
  virtual bool minimised(WindowHandle w) = 0;
  virtual std::optional<WindowRect> windowRect(WindowHandle w) = 0;

  // Grabs the area of the screen, scaled to `size` by halftone stretching with layered windows
  // included, into a top-down buffer of 32-bit blue-green-red-x pixels (stride width × 4), and
  // hands it to `use` while it is valid. The error carries the message of the step that failed.
  virtual Error grab(const ScreenArea& area, PictureSize size, const std::function<void(const std::uint8_t*)>& use) = 0;

  // The child windows of `parent` in enumeration order, until `each` answers false.
  virtual void childWindows(WindowHandle parent, const std::function<bool(WindowHandle)>& each) = 0;
  virtual bool visible(WindowHandle w) = 0;
  virtual bool enabled(WindowHandle w) = 0;
  // Class name and caption, each read into a 128-unit buffer, as UTF-8 (a lone surrogate becomes
  // U+FFFD; embedded line breaks and NULs are kept).
  virtual std::string className(WindowHandle w) = 0;
  virtual std::string windowText(WindowHandle w) = 0;
  // The labels helper for buttons without caption (none when it gave nothing).
  virtual std::optional<ControlLabels> controlLabels(WindowHandle window, const std::vector<std::uint64_t>& buttons) = 0;

  // SendInput: the number of events the system inserted.
  virtual std::uint32_t sendInput(std::span<const InputEvent> events) = 0;
  virtual bool setCursorPos(ScreenPixel p) = 0;
  // MapVirtualKeyW with map type 0 (virtual key to scan code).
  virtual std::uint16_t mapVirtualKey(std::uint16_t vk) = 0;
  virtual ForegroundIntegrity foregroundIntegrity() = 0;

  // The clipboard: OpenClipboard without owner; EmptyClipboard; the text (UTF-16 with its NUL)
  // as CF_UNICODETEXT in moveable zeroed memory, freed again when any step fails; CloseClipboard.
  virtual bool openClipboard() = 0;
  virtual void emptyClipboard() = 0;
  virtual bool putClipboardText(std::u16string_view textWithNul) = 0;
  virtual void closeClipboard() = 0;

  virtual void sleep(std::chrono::milliseconds ms) = 0;
};

}  // namespace zelt
