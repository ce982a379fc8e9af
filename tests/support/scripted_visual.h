// A desktop system for the tests of capture and input: the screen, the foreground window and its
// child windows are records; every call is logged in order as a short line ("send[move 0,0;
// ldown]", "sleep 20", "cursor 10,20", "put clipboard 你好", ...) instead of acting or sleeping,
// and the calls that can fail fail as scripted.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop/visual_system.h"

namespace zelt::test {

struct ScriptedChild {
  WindowHandle handle = 0;
  std::string className = "Button";
  std::string text;
  std::optional<WindowRect> rect = WindowRect{0, 0, 80, 30};
  bool visible = true;
  bool enabled = true;
};

class ScriptedVisual final : public VisualSystem {
public:
  InputDesktopName desktop{true, "Default"};
  ScreenArea screen{0, 0, 1920, 1080};
  // What foregroundInfo answers: the queued answers first, one per call, then `front`.
  ForegroundWindowInfo front;
  std::deque<ForegroundWindowInfo> frontQueue;
  WindowHandle foregroundWindow = 0;
  bool windowMinimised = false;
  std::optional<WindowRect> rect;
  std::map<WindowHandle, std::vector<ScriptedChild>> children;
  std::optional<ControlLabels> labels;
  ForegroundIntegrity integrity = ForegroundIntegrity::notHigher;

  // The grab: fails with this message when set; otherwise paints each pixel (x, y of the picture)
  // as blue, green, red.
  std::string grabError;
  std::function<std::array<std::uint8_t, 3>(std::int64_t, std::int64_t)> paint;
  // The last grab's pixels, as handed to the encoder.
  std::vector<std::uint8_t> grabbed;

  // How many events each SendInput call inserts, call after call (all when the queue is empty).
  std::deque<std::uint32_t> insertCounts;
  // Called after each SendInput call with its number (1 for the first); may request a stop or
  // throw.
  std::function<void(std::size_t)> afterSend;
  std::size_t sendCalls = 0;

  int clipboardRefusals = 0;  // this many OpenClipboard calls fail first
  bool clipboardPutFails = false;
  std::u16string clipboard;   // with its NUL, as put
  bool clipboardOpen = false;

  std::vector<std::string> calls;
  std::vector<std::vector<InputEvent>> sent;

  // Only the lines of the given kinds ("send", "sleep", "cursor", "clipboard"...): each line
  // starts with its kind.
  std::vector<std::string> only(std::initializer_list<std::string_view> kinds) const;
  // The sends and pauses of an input, the lines a table compares.
  std::vector<std::string> inputLines() const { return only({"send", "sleep", "cursor", "open", "put", "empty", "close"}); }
  // Events of every send, in order.
  std::vector<InputEvent> events() const;

  InputDesktopName inputDesktop() override;
  ScreenArea virtualScreen() override;
  ForegroundWindowInfo foregroundInfo() override;
  WindowHandle foreground() override;
  bool minimised(WindowHandle w) override;
  std::optional<WindowRect> windowRect(WindowHandle w) override;
  Error grab(const ScreenArea& area, PictureSize size, const std::function<void(const std::uint8_t*)>& use) override;
  void childWindows(WindowHandle parent, const std::function<bool(WindowHandle)>& each) override;
  bool visible(WindowHandle w) override;
  bool enabled(WindowHandle w) override;
  std::string className(WindowHandle w) override;
  std::string windowText(WindowHandle w) override;
  std::optional<ControlLabels> controlLabels(WindowHandle window, const std::vector<std::uint64_t>& buttons) override;
  std::uint32_t sendInput(std::span<const InputEvent> events) override;
  bool setCursorPos(ScreenPixel p) override;
  std::uint16_t mapVirtualKey(std::uint16_t vk) override { return static_cast<std::uint16_t>(vk + 0x100); }
  ForegroundIntegrity foregroundIntegrity() override;
  bool openClipboard() override;
  void emptyClipboard() override;
  bool putClipboardText(std::u16string_view textWithNul) override;
  void closeClipboard() override;
  void sleep(std::chrono::milliseconds ms) override;

private:
  const ScriptedChild* child(WindowHandle w) const;
};

// One event as a log line shows it: "move 100,200", "ldown", "rup", "wheel 360", "key 13 down",
// "char 0061 up" (with " flags=N" for any flag beyond those).
std::string describe(const InputEvent& e);

}  // namespace zelt::test
