#include "support/scripted_windows.h"

#include <algorithm>

namespace zelt::test {

ScriptedWindow& ScriptedWindows::add(ScriptedWindow w) {
  windows.push_back(std::move(w));
  return windows.back();
}

ScriptedWindow* ScriptedWindows::find(WindowHandle w) {
  for (ScriptedWindow& s : windows) {
    if (s.handle == w && w != 0) return s.gone ? nullptr : &s;
  }
  return nullptr;
}

std::chrono::milliseconds ScriptedWindows::waited() const {
  std::chrono::milliseconds total{0};
  for (auto w : waits) total += w;
  return total;
}

std::vector<WindowHandle> ScriptedWindows::topLevelWindows() {
  std::vector<WindowHandle> list;
  for (const ScriptedWindow& s : windows) list.push_back(s.handle);
  return list;
}

bool ScriptedWindows::visible(WindowHandle w) {
  const ScriptedWindow* s = find(w);
  return s != nullptr && s->visible;
}

bool ScriptedWindows::minimised(WindowHandle w) {
  const ScriptedWindow* s = find(w);
  return s != nullptr && s->minimised;
}

bool ScriptedWindows::enabled(WindowHandle w) {
  const ScriptedWindow* s = find(w);
  return s != nullptr && s->enabled;
}

WindowHandle ScriptedWindows::owner(WindowHandle w) {
  const ScriptedWindow* s = find(w);
  return s != nullptr ? s->owner : 0;
}

WindowHandle ScriptedWindows::lastActivePopup(WindowHandle w) {
  const ScriptedWindow* s = find(w);
  if (s == nullptr) return 0;
  return s->popup != 0 ? s->popup : s->handle;
}

std::optional<WindowRect> ScriptedWindows::windowRect(WindowHandle w) {
  const ScriptedWindow* s = find(w);
  if (s == nullptr) return std::nullopt;
  return s->rect;
}

std::optional<WindowRect> ScriptedWindows::clientRect(WindowHandle w) {
  const ScriptedWindow* s = find(w);
  if (s == nullptr) return std::nullopt;
  if (s->client) return s->client;
  return WindowRect{0, 0, s->rect.width(), s->rect.height()};
}

std::string ScriptedWindows::title(WindowHandle w) {
  const ScriptedWindow* s = find(w);
  return s != nullptr ? s->title : std::string();
}

std::string ScriptedWindows::className(WindowHandle w) {
  const ScriptedWindow* s = find(w);
  return s != nullptr ? s->className : std::string();
}

std::string ScriptedWindows::windowExecutable(WindowHandle w) {
  const ScriptedWindow* s = find(w);
  return s != nullptr ? s->executable : std::string();
}

bool ScriptedWindows::cloaked(WindowHandle w) {
  const ScriptedWindow* s = find(w);
  return s != nullptr && s->cloaked;
}

bool ScriptedWindows::hung(WindowHandle w) {
  const ScriptedWindow* s = find(w);
  return s != nullptr && s->hung;
}

void ScriptedWindows::restore(WindowHandle w) {
  calls.push_back("restore " + std::to_string(w));
  if (ScriptedWindow* s = find(w)) s->minimised = false;
}

void ScriptedWindows::minimise(WindowHandle w) {
  calls.push_back("minimise " + std::to_string(w));
  if (ScriptedWindow* s = find(w)) s->minimised = true;
  if (foregroundWindow == w) foregroundWindow = 0;
}

std::uint32_t ScriptedWindows::windowThread(WindowHandle w) {
  const ScriptedWindow* s = find(w);
  return s != nullptr ? s->thread : 0;
}

bool ScriptedWindows::attachInput(std::uint32_t from, std::uint32_t to, bool attach) {
  calls.push_back(std::string(attach ? "attach " : "detach ") + std::to_string(from) + " " + std::to_string(to));
  return !attachFails;
}

void ScriptedWindows::raise(WindowHandle w) {
  auto it = std::find_if(windows.begin(), windows.end(), [&](const ScriptedWindow& s) { return s.handle == w; });
  if (it != windows.end()) std::rotate(windows.begin(), it, it + 1);
}

void ScriptedWindows::setTopmost(WindowHandle w, bool topmost) {
  calls.push_back((topmost ? "topmost " : "notopmost ") + std::to_string(w));
  if (topmost) raise(w);
}

void ScriptedWindows::bringToTop(WindowHandle w) {
  calls.push_back("top " + std::to_string(w));
  raise(w);
}

void ScriptedWindows::setForeground(WindowHandle w) {
  calls.push_back("foreground " + std::to_string(w));
  if (refuseForeground || find(w) == nullptr) return;
  if (foregroundAfterWaits <= 0) {
    foregroundWindow = w;
  } else {
    pending_ = w;
    pendingWaits_ = foregroundAfterWaits;
  }
}

void ScriptedWindows::setActive(WindowHandle w) { calls.push_back("active " + std::to_string(w)); }

void ScriptedWindows::wait(std::chrono::milliseconds ms) {
  waits.push_back(ms);
  clock_ += ms;
  if (pending_ != 0 && --pendingWaits_ == 0) {
    foregroundWindow = pending_;
    pending_ = 0;
  }
}

}  // namespace zelt::test
