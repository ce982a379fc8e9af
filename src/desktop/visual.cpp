#include "desktop/visual.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/text.h"
#include "desktop/app_focus.h"
#include "desktop/applications.h"
#include "desktop/control.h"
#include "desktop/jpeg.h"
#include "desktop/launch.h"
#include "desktop/window_checks.h"

namespace zelt {
namespace {

using namespace std::chrono_literals;

// The JPEG limit: above it a picture is encoded again at the lowest quality.
constexpr std::size_t kJpegFallbackAbove = 512000;

constexpr std::uint16_t kVkReturn = 13;
constexpr std::uint16_t kVkControl = 17;
constexpr std::uint16_t kVkAlt = 18;

// The area of a window clipped to the virtual screen.
ScreenArea clipped(const WindowRect& r, const ScreenArea& screen) {
  const std::int64_t left = std::max(r.left, screen.x);
  const std::int64_t top = std::max(r.top, screen.y);
  const std::int64_t right = std::min(r.right, screen.x + screen.width);
  const std::int64_t bottom = std::min(r.bottom, screen.y + screen.height);
  return {left, top, right - left, bottom - top};
}

bool insideScreen(const ScreenArea& area, const ScreenArea& screen) {
  return area.x >= screen.x && area.y >= screen.y && area.x + area.width <= screen.x + screen.width &&
         area.y + area.height <= screen.y + screen.height;
}

// Sends input events and keeps what they left pressed, so that every way out of an input can
// release it: keys and buttons still down when the sender goes are released in reverse order of
// pressing, one call each, their errors ignored.
class Sender {
public:
  explicit Sender(VisualSystem& system) : system_(system) {}
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() {
    try {
      releaseAll();
    } catch (...) {
      // Nothing more can be done for keys the system would not take back.
    }
  }

  // One SendInput call; anything but the full count inserted is refused input.
  Error send(std::initializer_list<InputEvent> events) { return send(std::span<const InputEvent>(events)); }
  Error send(std::span<const InputEvent> events) {
    if (events.empty()) return {};
    const std::uint32_t inserted = system_.sendInput(events);
    const std::size_t counted = std::min<std::size_t>(inserted, events.size());
    for (std::size_t i = 0; i < counted; ++i) track(events[i]);
    if (inserted != events.size()) return Error(kInputRefused);
    return {};
  }

  void releaseAll() {
    while (!down_.empty()) {
      const InputEvent release = down_.back();
      down_.pop_back();
      system_.sendInput(std::span<const InputEvent>(&release, 1));
    }
  }

private:
  void track(const InputEvent& e) {
    if (e.kind == InputEvent::Kind::key) {
      if ((e.flags & kKeyUp) == 0) {
        down_.push_back({InputEvent::Kind::key, 0, 0, 0, e.vk, e.scan, e.flags | kKeyUp});
      } else {
        forget([&](const InputEvent& d) { return d.kind == e.kind && d.vk == e.vk && d.scan == e.scan; });
      }
      return;
    }
    for (const auto& button : kButtons) {
      // Named copies: lambdas may not capture structured bindings in every compiler this builds with.
      const std::uint32_t downFlag = button.first;
      const std::uint32_t upFlag = button.second;
      if ((e.flags & downFlag) != 0) down_.push_back({InputEvent::Kind::mouse, 0, 0, 0, 0, 0, upFlag});
      if ((e.flags & upFlag) != 0) {
        forget([&](const InputEvent& d) { return d.kind == e.kind && d.flags == upFlag; });
      }
    }
  }

  template <class Match>
  void forget(Match match) {
    const auto it = std::find_if(down_.rbegin(), down_.rend(), match);
    if (it != down_.rend()) down_.erase(std::next(it).base());
  }

  static constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 2> kButtons = {
      std::pair{kMouseLeftDown, kMouseLeftUp}, std::pair{kMouseRightDown, kMouseRightUp}};

  VisualSystem& system_;
  std::vector<InputEvent> down_;  // the release of everything down, in order of pressing
};

InputEvent absoluteMove(MouseUnits m) {
  return {InputEvent::Kind::mouse, static_cast<std::int32_t>(m.x), static_cast<std::int32_t>(m.y), 0, 0, 0,
          kMouseAbsoluteMove};
}

InputEvent mouseButton(std::uint32_t flags) { return {InputEvent::Kind::mouse, 0, 0, 0, 0, 0, flags}; }

// Presses a combination: every key but the last held in order, the last pressed and released,
// then the others released in reverse order. On an error or the context ending, whatever is down
// is released at once (a held Ctrl or Alt would change every later key).
Error keyCombo(VisualSystem& system, Sender& sender, const Context& context, std::span<const std::uint16_t> keys) {
  if (keys.empty()) return Error(kUnsupportedKey);
  auto press = [&](std::uint16_t vk) { return keyInput(system, vk, 0, 0); };
  auto release = [&](std::uint16_t vk) { return keyInput(system, vk, 0, kKeyUp); };
  auto stop = [&](Error e) {
    sender.releaseAll();
    return e;
  };
  if (keys.size() == 1) {
    if (Error e = sender.send({press(keys[0]), release(keys[0])})) return stop(std::move(e));
    return {};
  }
  for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
    if (context.done()) return stop(Error(kInputStopped));
    if (Error e = sender.send({press(keys[i])})) return stop(std::move(e));
    system.sleep(12ms);
  }
  if (context.done()) return stop(Error(kInputStopped));
  if (Error e = sender.send({press(keys.back())})) return stop(std::move(e));
  system.sleep(15ms);
  if (Error e = sender.send({release(keys.back())})) return stop(std::move(e));
  for (std::size_t i = keys.size() - 1; i-- > 0;) {
    system.sleep(12ms);
    if (Error e = sender.send({release(keys[i])})) return stop(std::move(e));
  }
  return {};
}

Error keyCombo(VisualSystem& system, Sender& sender, const Context& context, std::initializer_list<std::uint16_t> keys) {
  return keyCombo(system, sender, context, std::span<const std::uint16_t>(keys.begin(), keys.size()));
}

// Pastes through the clipboard: the text on it, Ctrl+V, and time for the application to take it.
bool paste(VisualSystem& system, Sender& sender, const Context& context, std::string_view text) {
  if (!setClipboardUnicodeText(system, text)) return false;
  system.sleep(25ms);
  if (keyCombo(system, sender, context, {kVkControl, 86})) return false;
  system.sleep(90ms);
  return true;
}

class Synthesis {
public:
  Synthesis(VisualSystem& system, const Context& context, const ControlInput& input, const ScreenArea& area,
            const ScreenArea& screen, bool wechat, SendPermit permit)
      : system_(system), context_(context), input_(input), area_(area), screen_(screen), wechat_(wechat),
        permit_(permit), sender_(system) {}

  Error run() {
    const std::string& type = input_.type;
    if (type == "click" || type == "double_click") return click(type == "double_click");
    if (type == "drag") return drag();
    if (type == "scroll") return scroll();
    if (type == "key") return key();
    if (type == "text") return text();
    return Error(kUnsupportedInput);
  }

private:
  ScreenPixel pixel(FrameUnits p) const { return toScreenPixel(p, area_); }
  InputEvent moveTo(FrameUnits p) const { return absoluteMove(toMouseUnits(pixel(p), screen_)); }
  bool right() const { return input_.button == "right"; }

  Error click(bool twice) {
    const std::uint32_t down = right() ? kMouseRightDown : kMouseLeftDown;
    const std::uint32_t up = right() ? kMouseRightUp : kMouseLeftUp;
    system_.setCursorPos(pixel(input_.point()));
    if (Error e = sender_.send({moveTo(input_.point())})) return e;
    system_.sleep(20ms);
    if (Error e = sender_.send({mouseButton(down)})) return e;
    system_.sleep(20ms);
    if (Error e = sender_.send({mouseButton(up)})) return e;
    if (twice) {
      system_.sleep(35ms);
      if (Error e = sender_.send({mouseButton(down), mouseButton(up)})) return e;
    }
    if (!twice && !right() && wechat_) completeWechatClick();
    return {};
  }

  // The application's own shortcuts after a left click: the search field takes Ctrl+F; the send
  // button takes Alt+S and Enter, but only for the message workflow's send click, which carries
  // the permit after its reservation. Every other click there stays a plain click.
  void completeWechatClick() {
    const std::int64_t x = input_.x;
    const std::int64_t y = input_.y;
    if (x < 4800 && y < 1800) {
      system_.sleep(60ms);
      (void)keyCombo(system_, sender_, context_, {kVkControl, 70});
      system_.sleep(180ms);
    } else if (x > 7000 && y > 7500 && permit_.send) {
      system_.sleep(90ms);
      (void)keyCombo(system_, sender_, context_, {kVkAlt, 83});
      system_.sleep(40ms);
      (void)keyCombo(system_, sender_, context_, {kVkReturn});
    }
  }

  Error drag() {
    const FrameUnits from = input_.point();
    const FrameUnits to = input_.endPoint();
    system_.setCursorPos(pixel(from));
    if (Error e = sender_.send({moveTo(from), mouseButton(kMouseLeftDown)})) return e;
    Error result;
    for (std::int64_t step = 1; step <= 12; ++step) {
      if (context_.done()) {
        result = Error(kInputStopped);
        break;
      }
      const FrameUnits at{from.x + (to.x - from.x) * step / 12, from.y + (to.y - from.y) * step / 12};
      if (Error e = sender_.send({moveTo(at)})) {
        result = std::move(e);
        break;
      }
      system_.sleep(15ms);
    }
    // The button comes up on every way out; its own error is ignored.
    sender_.releaseAll();
    return result;
  }

  Error scroll() {
    InputEvent wheel = mouseButton(kMouseWheel);
    wheel.mouseData = static_cast<std::int32_t>(input_.delta * 120);
    return sender_.send({moveTo(input_.point()), wheel});
  }

  Error key() {
    const std::optional<std::vector<std::uint16_t>> keys = keyCodes(input_.key);
    if (!keys) return Error(kUnsupportedKey);
    return keyCombo(system_, sender_, context_, *keys);
  }

  Error text() {
    std::string text;
    text.reserve(input_.text.size());
    for (std::size_t i = 0; i < input_.text.size(); ++i) {
      if (input_.text[i] == '\r' && i + 1 < input_.text.size() && input_.text[i + 1] == '\n') continue;
      text += input_.text[i];
    }
    if (wechat_) {
      // Each line break typed as a key would send what stands before it as a message: with the
      // application in front, text goes in through the clipboard only, whole, or not at all.
      const bool breaks = text.find_first_of("\r\n") != std::string::npos;
      if (paste(system_, sender_, context_, text)) return {};
      if (breaks) return Error(kImplicitSend);
    }
    const std::u16string units = toUtf16(text);
    for (std::size_t i = 0; i < units.size(); ++i) {
      if (i > 0) system_.sleep(8ms);
      if (context_.done()) return Error(kInputStopped);
      const char16_t unit = units[i];
      Error e = unit == u'\n'
                    ? sender_.send({keyInput(system_, kVkReturn, 0, 0), keyInput(system_, kVkReturn, 0, kKeyUp)})
                    : sender_.send({keyInput(system_, 0, unit, kKeyUnicode),
                                    keyInput(system_, 0, unit, kKeyUnicode | kKeyUp)});
      if (e) return e;
    }
    return {};
  }

  VisualSystem& system_;
  const Context& context_;
  const ControlInput& input_;
  const ScreenArea area_;
  const ScreenArea screen_;
  const bool wechat_;
  const SendPermit permit_;
  Sender sender_;
};

class VisualDesktop final : public DesktopBackend {
public:
  explicit VisualDesktop(std::unique_ptr<VisualSystem> system) : system_(std::move(system)) {}

  Result<std::vector<DesktopApplication>> applications() override {
    return listApplications(*systemApplicationFiles());
  }
  bool available() override { return true; }
  Result<ScreenCapture> capture() override { return captureWindowsArea(*system_, false); }
  bool offersCaptureVisual() const override { return true; }
  Result<ScreenCapture> captureVisual() override { return captureWindowsArea(*system_, true); }
  Error input(const Context& context, const ControlInput& input, const ScreenArea& area, SendPermit permit) override {
    return synthesizeInput(*system_, context, input, area, permit);
  }
  Error install(const Context&, const std::string&, const InstallEnvironment&) override {
    return Error(kNoInstaller);
  }
  bool installerAvailable() override { return false; }
  Error launch(const DesktopApplication& application) override { return launchIsolated(Context(), application); }
  bool offersLaunchContext() const override { return true; }
  std::function<void()> yieldNativeWindow(bool minimise) override {
    return yieldNativeWindowForAutomation(minimise);
  }
  Error launchContext(const Context& context, const DesktopApplication& application) override {
    return launchIsolated(context, application);
  }

private:
  const std::unique_ptr<VisualSystem> system_;
};

}  // namespace

Error interactiveDesktop(VisualSystem& system) {
  const InputDesktopName desktop = system.inputDesktop();
  if (!desktop.opened) return Error(kDesktopLocked);
  if (!desktop.name || !sameWindowsName(*desktop.name, "Default")) return Error(kDesktopNotDefault);
  return {};
}

Result<ScreenCapture> captureWindowsArea(VisualSystem& system, bool visual) {
  if (Error e = interactiveDesktop(system)) return e;
  ScreenCapture capture;
  capture.visual = visual;
  capture.desktop = system.virtualScreen();
  capture.area = capture.desktop;
  ForegroundWindowInfo front = system.foregroundInfo();
  bool describesDesktop = false;
  std::string seen;  // the foreground identity the picture was taken under
  if (visual) {
    for (int tries = 0; tries < 5 && front.focus.empty(); ++tries) {
      system.sleep(25ms);
      front = system.foregroundInfo();
    }
    seen = front.focus;
    const WindowHandle window = system.foreground();
    const bool minimised = window != 0 && system.minimised(window);
    const std::optional<WindowRect> rect = window != 0 ? system.windowRect(window) : std::nullopt;
    if (rect && !front.focus.empty() && !minimised && rect->width() >= 50 && rect->height() >= 50) {
      capture.area = clipped(*rect, capture.desktop);
    } else if (window == 0 || (!front.process.empty() && visualWindowAllowed(front.process))) {
      // Nothing worth a picture of its own: the whole screen, described as the desktop. A window
      // whose process is unknown or not allowed keeps its own identity, so that inputs on this
      // picture are refused rather than passed off as inputs on the desktop.
      describesDesktop = true;
      front = {std::string(kDesktopFocus), std::string(kDesktopTitle), systemExecutable("explorer.exe")};
    }
  }
  capture.focus = front.focus;
  capture.window = front.title;
  capture.process = front.process;

  const ScreenArea& area = capture.area;
  if (area.width < 1 || area.height < 1 || area.width > 65536 || area.height > 65536) return Error(kScreenUnreadable);
  const PictureSize size = pictureSizeFor(area);
  capture.width = size.width;
  capture.height = size.height;
  if (Error e = system.grab(area, size, [&](const std::uint8_t* bgrx) { capture.jpeg = encodeCapture(bgrx, size, visual); })) {
    return e;
  }
  if (capture.jpeg.empty()) return Error(kJpegFailed);

  // The desktop stand-in is checked against the window that was really in front (a minimised
  // window usually still is), and nothing in front afterwards counts as the desktop too.
  const std::string after = system.foregroundInfo().focus;
  const bool same = describesDesktop ? (after.empty() || after == seen) : after == capture.focus;
  if (!same) return Error(kForegroundChanged);

  if (visual && capture.focus != kDesktopFocus) {
    capture.controls = windowButtonControls(system, system.foreground(), area);
    if (system.foregroundInfo().focus != capture.focus) return Error(kControlsForegroundChanged);
  }
  return capture;
}

std::vector<ScreenControl> windowButtonControls(VisualSystem& system, WindowHandle window, const ScreenArea& area) {
  std::vector<ScreenControl> controls;
  std::vector<std::uint64_t> unlabelled;
  if (window == 0 || area.width < 1 || area.height < 1) return controls;
  system.childWindows(window, [&](WindowHandle child) {
    if (controls.size() >= kMaxScreenControls) return false;
    if (!system.visible(child) || !system.enabled(child)) return true;
    if (!sameWindowsName(system.className(child), "Button")) return true;
    std::string caption = system.windowText(child);
    std::erase(caption, '&');
    caption = trimSpace(caption);
    if (caption.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return true;
    const std::optional<WindowRect> r = system.windowRect(child);
    if (!r || r->left >= r->right || r->top >= r->bottom) return true;
    const std::int64_t cx = (r->left + r->right) / 2 - area.x;
    const std::int64_t cy = (r->top + r->bottom) / 2 - area.y;
    if (cx < 0 || cx >= area.width || cy < 0 || cy >= area.height) return true;
    if (caption.empty()) unlabelled.push_back(child);
    const Thousandths at = toThousandths({cx + area.x, cy + area.y}, area);
    controls.push_back({controlId(child), std::move(caption), at.x, at.y});
    return true;
  });
  if (!unlabelled.empty()) {
    const std::optional<ControlLabels> labels = system.controlLabels(window, unlabelled);
    if (labels) {
      for (ScreenControl& c : controls) {
        if (!c.label.empty()) continue;
        if (const auto found = labels->find(c.id); found != labels->end()) c.label = found->second;
      }
    }
  }
  std::erase_if(controls, [](const ScreenControl& c) { return c.label.empty(); });
  return controls;
}

std::string encodeCapture(const std::uint8_t* bgrx, PictureSize size, bool visual) {
  std::string jpeg = encodeJpegBgrx(bgrx, size, visual ? 85 : 55);
  if (jpeg.size() > kJpegFallbackAbove) jpeg = encodeJpegBgrx(bgrx, size, 25);
  return jpeg;
}

std::optional<std::vector<std::uint16_t>> keyCodes(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::uint16_t>, 14> single = {{
      {"Enter", 13},   {"Tab", 9},       {"Escape", 27},     {"Backspace", 8},  {"Delete", 46},
      {"ArrowUp", 38}, {"ArrowDown", 40}, {"ArrowLeft", 37}, {"ArrowRight", 39}, {"Home", 36},
      {"End", 35},     {"PageUp", 33},   {"PageDown", 34},   {"F5", 116},
  }};
  for (const auto& [key, vk] : single) {
    if (name == key) return std::vector<std::uint16_t>{vk};
  }
  if (name == "Win+D") return std::vector<std::uint16_t>{91, 68};
  if (name == "Alt+F4") return std::vector<std::uint16_t>{kVkAlt, 115};
  if (name == "Alt+Tab") return std::vector<std::uint16_t>{kVkAlt, 9};
  constexpr std::string_view ctrl = "Ctrl+";
  if (name.size() == ctrl.size() + 1 && name.starts_with(ctrl)) {
    const char letter = name.back();
    if (letter >= 'A' && letter <= 'Z') return std::vector<std::uint16_t>{kVkControl, static_cast<std::uint16_t>(letter)};
  }
  return std::nullopt;
}

InputEvent keyInput(VisualSystem& system, std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) {
  if (vk != 0 && scan == 0 && (flags & kKeyUnicode) == 0) scan = system.mapVirtualKey(vk);
  return {InputEvent::Kind::key, 0, 0, 0, vk, scan, flags};
}

bool setClipboardUnicodeText(VisualSystem& system, std::string_view text) {
  if (text.empty()) return false;
  std::u16string units = toUtf16(text);
  units.push_back(u'\0');
  bool opened = false;
  for (int attempt = 0; attempt < 6 && !opened; ++attempt) {
    opened = system.openClipboard();
    if (!opened) system.sleep(10ms);
  }
  if (!opened) return false;
  system.emptyClipboard();
  bool put = false;
  try {
    put = system.putClipboardText(units);
  } catch (...) {
    system.closeClipboard();
    throw;
  }
  system.closeClipboard();
  return put;
}

Error synthesizeInput(VisualSystem& system, const Context& context, const ControlInput& input, const ScreenArea& area,
                      SendPermit permit) {
  if (Error e = interactiveDesktop(system)) return e;
  const ScreenArea screen = system.virtualScreen();
  if (area.width < 1 || area.height < 1 || !insideScreen(area, screen)) return Error(kLayoutChanged);
  const bool wechat = wechatProcess(system.foregroundInfo().process);
  // The system drops input to a window of a higher integrity level and still reports it sent;
  // a process whose level cannot be read is treated the same, since nothing would show the loss.
  const ForegroundIntegrity integrity = system.foregroundIntegrity();
  if (integrity == ForegroundIntegrity::higher || integrity == ForegroundIntegrity::unknown) {
    return Error(kInputRefused);
  }
  if (context.done()) return Error(kInputStopped);
  return Synthesis(system, context, input, area, screen, wechat, permit).run();
}

std::unique_ptr<DesktopBackend> visualDesktopBackend(std::unique_ptr<VisualSystem> system) {
  return std::make_unique<VisualDesktop>(std::move(system));
}

}  // namespace zelt
