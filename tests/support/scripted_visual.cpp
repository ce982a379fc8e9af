#include "support/scripted_visual.h"

#include <cstdio>

#include "core/text.h"

namespace zelt::test {

std::string describe(const InputEvent& e) {
  char text[96];
  if (e.kind == InputEvent::Kind::key) {
    const bool up = (e.flags & kKeyUp) != 0;
    const std::uint32_t rest = e.flags & ~(kKeyUp | kKeyUnicode);
    if ((e.flags & kKeyUnicode) != 0) {
      std::snprintf(text, sizeof text, "char %04x %s", static_cast<unsigned>(e.scan), up ? "up" : "down");
    } else {
      std::snprintf(text, sizeof text, "key %u %s", static_cast<unsigned>(e.vk), up ? "up" : "down");
    }
    std::string line = text;
    if (rest != 0) line += " flags=" + std::to_string(rest);
    return line;
  }
  std::string line;
  auto add = [&](const std::string& part) { line += (line.empty() ? "" : " ") + part; };
  std::uint32_t flags = e.flags;
  if ((flags & kMouseAbsoluteMove) == kMouseAbsoluteMove) {
    add("move " + std::to_string(e.dx) + "," + std::to_string(e.dy));
    flags &= ~kMouseAbsoluteMove;
  }
  const std::pair<std::uint32_t, const char*> named[] = {{kMouseLeftDown, "ldown"},
                                                        {kMouseLeftUp, "lup"},
                                                        {kMouseRightDown, "rdown"},
                                                        {kMouseRightUp, "rup"}};
  for (const auto& [flag, name] : named) {
    if ((flags & flag) != 0) {
      add(name);
      flags &= ~flag;
    }
  }
  if ((flags & kMouseWheel) != 0) {
    add("wheel " + std::to_string(e.mouseData));
    flags &= ~kMouseWheel;
  }
  if (flags != 0) add("flags=" + std::to_string(flags));
  return line;
}

std::vector<std::string> ScriptedVisual::only(std::initializer_list<std::string_view> kinds) const {
  std::vector<std::string> lines;
  for (const std::string& line : calls) {
    for (std::string_view kind : kinds) {
      if (line.starts_with(kind)) {
        lines.push_back(line);
        break;
      }
    }
  }
  return lines;
}

std::vector<InputEvent> ScriptedVisual::events() const {
  std::vector<InputEvent> all;
  for (const auto& call : sent) all.insert(all.end(), call.begin(), call.end());
  return all;
}

InputDesktopName ScriptedVisual::inputDesktop() {
  calls.push_back("input desktop");
  return desktop;
}

ScreenArea ScriptedVisual::virtualScreen() {
  calls.push_back("virtual screen");
  return screen;
}

ForegroundWindowInfo ScriptedVisual::foregroundInfo() {
  calls.push_back("foreground info");
  if (!frontQueue.empty()) {
    ForegroundWindowInfo next = frontQueue.front();
    frontQueue.pop_front();
    return next;
  }
  return front;
}

WindowHandle ScriptedVisual::foreground() {
  calls.push_back("foreground");
  return foregroundWindow;
}

bool ScriptedVisual::minimised(WindowHandle) {
  calls.push_back("minimised");
  return windowMinimised;
}

std::optional<WindowRect> ScriptedVisual::windowRect(WindowHandle w) {
  calls.push_back("window rect");
  if (w == foregroundWindow) return rect;
  const ScriptedChild* c = child(w);
  return c != nullptr ? c->rect : std::nullopt;
}

Error ScriptedVisual::grab(const ScreenArea& area, PictureSize size, const std::function<void(const std::uint8_t*)>& use) {
  calls.push_back("grab " + std::to_string(area.x) + "," + std::to_string(area.y) + " " + std::to_string(area.width) +
                  "x" + std::to_string(area.height) + " -> " + std::to_string(size.width) + "x" +
                  std::to_string(size.height));
  if (!grabError.empty()) return Error(grabError);
  grabbed.assign(static_cast<std::size_t>(size.width * size.height * 4), 0);
  for (std::int64_t y = 0; y < size.height; ++y) {
    for (std::int64_t x = 0; x < size.width; ++x) {
      std::uint8_t* p = grabbed.data() + (y * size.width + x) * 4;
      const std::array<std::uint8_t, 3> bgr = paint ? paint(x, y) : std::array<std::uint8_t, 3>{200, 200, 200};
      p[0] = bgr[0];
      p[1] = bgr[1];
      p[2] = bgr[2];
      p[3] = 0x5a;  // the x byte is whatever the system left there
    }
  }
  use(grabbed.data());
  return {};
}

const ScriptedChild* ScriptedVisual::child(WindowHandle w) const {
  for (const auto& [parent, list] : children) {
    for (const ScriptedChild& c : list) {
      if (c.handle == w) return &c;
    }
  }
  return nullptr;
}

void ScriptedVisual::childWindows(WindowHandle parent, const std::function<bool(WindowHandle)>& each) {
  calls.push_back("children");
  const auto found = children.find(parent);
  if (found == children.end()) return;
  for (const ScriptedChild& c : found->second) {
    if (!each(c.handle)) return;
  }
}

bool ScriptedVisual::visible(WindowHandle w) {
  const ScriptedChild* c = child(w);
  return c != nullptr && c->visible;
}

bool ScriptedVisual::enabled(WindowHandle w) {
  const ScriptedChild* c = child(w);
  return c != nullptr && c->enabled;
}

std::string ScriptedVisual::className(WindowHandle w) {
  const ScriptedChild* c = child(w);
  return c != nullptr ? c->className : std::string();
}

std::string ScriptedVisual::windowText(WindowHandle w) {
  const ScriptedChild* c = child(w);
  return c != nullptr ? c->text : std::string();
}

std::optional<ControlLabels> ScriptedVisual::controlLabels(WindowHandle window, const std::vector<std::uint64_t>& buttons) {
  std::string line = "labels " + std::to_string(window);
  for (std::uint64_t b : buttons) line += " " + std::to_string(b);
  calls.push_back(line);
  return labels;
}

std::uint32_t ScriptedVisual::sendInput(std::span<const InputEvent> events) {
  std::uint32_t inserted = static_cast<std::uint32_t>(events.size());
  if (!insertCounts.empty()) {
    inserted = std::min(inserted, insertCounts.front());
    insertCounts.pop_front();
  }
  std::string line = "send[";
  for (std::size_t i = 0; i < events.size(); ++i) line += (i == 0 ? "" : "; ") + describe(events[i]);
  line += "]";
  if (inserted != events.size()) line += " -> " + std::to_string(inserted);
  calls.push_back(line);
  sent.emplace_back(events.begin(), events.begin() + inserted);
  ++sendCalls;
  if (afterSend) afterSend(sendCalls);
  return inserted;
}

bool ScriptedVisual::setCursorPos(ScreenPixel p) {
  calls.push_back("cursor " + std::to_string(p.x) + "," + std::to_string(p.y));
  return true;
}

ForegroundIntegrity ScriptedVisual::foregroundIntegrity() {
  calls.push_back("integrity");
  return integrity;
}

bool ScriptedVisual::openClipboard() {
  if (clipboardRefusals > 0) {
    --clipboardRefusals;
    calls.push_back("open clipboard refused");
    return false;
  }
  calls.push_back("open clipboard");
  clipboardOpen = true;
  return true;
}

void ScriptedVisual::emptyClipboard() {
  calls.push_back("empty clipboard");
  clipboard.clear();
}

bool ScriptedVisual::putClipboardText(std::u16string_view textWithNul) {
  if (clipboardPutFails) {
    calls.push_back("put clipboard failed");
    return false;
  }
  clipboard = textWithNul;
  std::u16string_view shown = textWithNul;
  if (!shown.empty() && shown.back() == u'\0') shown.remove_suffix(1);
  calls.push_back("put clipboard " + fromUtf16(shown));
  return true;
}

void ScriptedVisual::closeClipboard() {
  calls.push_back("close clipboard");
  clipboardOpen = false;
}

void ScriptedVisual::sleep(std::chrono::milliseconds ms) { calls.push_back("sleep " + std::to_string(ms.count())); }

}  // namespace zelt::test
