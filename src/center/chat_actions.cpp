// The desktop actions of a chat step: "open_app" (the application meant by a spoken name,
// launched and confirmed in front), "type_text" and "key" (one input on a fresh frame, with the
// client's own window out of the way), and "install" (planned, confirmed on the phone unless
// full control is on, started and followed). Each is made of desktop commands issued through
// chatCommand, so the permission checks, frame rules and owner rules of the center's own
// commands apply to them as well.
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "center/cloud.h"
#include "core/text.h"
#include "desktop/control.h"
#include "desktop/window_checks.h"
#include "workspace/tasks.h"

namespace zelt {

namespace {

using namespace std::chrono_literals;

constexpr auto kSettle = 700ms;
constexpr auto kInstallPoll = 1s;

// Names that mean the same application, each group tried as a whole (lower case).
constexpr std::array<std::array<std::string_view, 6>, 12> kAliasGroups = {{
    {"谷歌浏览器", "google chrome", "chrome"},
    {"edge", "microsoft edge", "edge浏览器", "微软浏览器"},
    {"火狐", "火狐浏览器", "mozilla firefox", "firefox"},
    {"微信", "wechat", "weixin"},
    {"qq", "腾讯qq"},
    {"visual studio code", "vscode", "vs code", "代码编辑器"},
    {"记事本", "notepad", "文本编辑器"},
    {"计算器", "calc", "calculator"},
    {"文件资源管理器", "资源管理器", "我的电脑", "此电脑", "文件管理器", "explorer"},
    {"windows 设置", "设置", "系统设置", "settings"},
    {"服务器管理器", "server manager"},
    {"控制面板", "control panel"},
}};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool uninstaller(std::string_view folded) { return contains(folded, "卸载") || contains(folded, "uninstall"); }

std::size_t characters(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

// Waits for the time or until the context has ended; false when it has.
bool realPause(const Context& context, std::chrono::milliseconds wait) {
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock<std::mutex> lock(mu);
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!context.done() && std::chrono::steady_clock::now() < until) {
    auto slice = until - std::chrono::steady_clock::now();
    // The context's deadline may be on another clock: looked at every 50 ms.
    if (context.deadline()) slice = std::min<std::chrono::steady_clock::duration>(slice, 50ms);
    wake.wait_for(lock, context.stopToken(), slice, [] { return false; });
  }
  return !context.done();
}

}  // namespace

Result<ListedApplication> chooseChatApplication(const std::vector<ListedApplication>& apps, std::string_view target) {
  std::string wanted = trimSpace(target);
  if (wanted == "浏览器" || wanted == "默认网页浏览器") wanted = "默认浏览器";
  if (wanted.empty()) return Error(std::string(kNoUniqueApp));
  const std::string folded = searchFold(wanted);

  std::vector<std::string_view> candidates;
  for (const auto& group : kAliasGroups) {
    const bool inGroup = std::any_of(group.begin(), group.end(),
                                     [&](std::string_view name) { return !name.empty() && name == folded; });
    if (!inGroup) continue;
    for (std::string_view name : group) {
      if (!name.empty()) candidates.push_back(name);
    }
    break;
  }
  if (candidates.empty()) candidates.push_back(folded);
  const bool uninstallWanted = uninstaller(folded);

  const ListedApplication* best = nullptr;
  std::size_t bestLength = 0;
  for (const ListedApplication& app : apps) {
    const std::string name = searchFold(app.name);
    if (!uninstallWanted && uninstaller(name)) continue;
    bool partial = false;
    for (std::string_view candidate : candidates) {
      if (name == candidate) return app;
      if (contains(name, candidate)) {
        partial = true;
        break;
      }
    }
    if (!partial) continue;
    const std::size_t length = characters(app.name);
    if (best == nullptr || length < bestLength) {
      best = &app;
      bestLength = length;
    }
  }
  if (best == nullptr) return Error(std::string(kNoUniqueApp));
  return *best;
}

bool CloudClient::chatPause(const Context& context, std::chrono::milliseconds wait) {
  return options_.chatWait ? options_.chatWait(context, wait) : realPause(context, wait);
}

Result<std::string> CloudClient::openApp(const Context& context, const SignIn& taken, const std::string& target) {
  Result<Json> listed = chatCommand(context, taken, Json{{"op", "apps"}});
  if (!listed) return listed.error();
  std::vector<ListedApplication> apps;
  if (const Json* list = listed->contains("apps") ? &(*listed)["apps"] : nullptr; list != nullptr && list->is_array()) {
    for (const Json& app : *list) {
      if (!app.is_object() || !app.value("id", Json()).is_string() || !app.value("name", Json()).is_string()) continue;
      apps.push_back({app["id"].get<std::string>(), app["name"].get<std::string>()});
    }
  }
  Result<ListedApplication> chosen = chooseChatApplication(apps, target);
  if (!chosen) return chosen.error();
  const std::string name = searchFold(chosen->name);
  for (std::string_view terminal : {"powershell", "terminal", "命令提示符", "终端"}) {
    if (contains(name, terminal)) return Error(std::string(kChatNoTerminal));
  }
  Result<Json> launched = chatCommand(context, taken, Json{{"op", "launch"}, {"app_id", chosen->id}});
  if (!launched) return launched.error();
  return chosen->name;
}

Result<std::string> CloudClient::typeOrPress(const Context& context, const SignIn& taken, const ChatStep& step) {
  const bool typing = step.action == "type_text";
  std::function<void()> restore = agent_.desktop ? agent_.desktop->yieldForAutomation(false) : std::function<void()>();
  struct Restore {
    std::function<void()>& action;
    ~Restore() {
      if (action) action();
    }
  } restoreOnExit{restore};

  if (!chatPause(context, kSettle)) return Error(std::string(kChatCancelledMidway));
  Result<Json> screen = chatCommand(context, taken, Json{{"op", "screen"}});
  if (!screen) return screen.error();
  // Typing into a terminal would run what is typed: the foreground window seen on this frame must
  // be one that automatic input may reach, as for the vision loop.
  const Json process = screen->value("process", Json(""));
  if (!process.is_string() || !visualWindowAllowed(process.get<std::string>())) {
    return Error(std::string(kWindowRefused));
  }
  Json input{{"type", typing ? "text" : "key"}, {"frame", screen->value("frame", Json(""))}};
  if (typing) {
    input["text"] = step.text;
  } else {
    input["key"] = step.key;
  }
  Result<Json> done = chatCommand(context, taken, Json{{"op", "input"}, {"input", std::move(input)}});
  if (!done) return done.error();
  if (typing) return "已向电脑当前窗口输入 " + std::to_string(characters(step.text)) + " 个字符";
  return "已发送按键 " + step.key;
}

Result<std::string> CloudClient::runInstall(const Context& context, const SignIn& taken, const ChatStep& step,
                                            std::string& planID, bool& needsConfirmation) {
  if (!step.confirmed) {
    Result<Json> plan = chatCommand(context, taken, Json{{"op", "install_plan"}, {"package", step.package}});
    if (!plan) return plan.error();
    const std::string id = plan->value("id", Json("")).is_string() ? (*plan)["id"].get<std::string>() : "";
    const bool preauthorized = plan->value("preauthorized", Json(false)) == Json(true);
    if (!preauthorized) {
      planID = id;
      needsConfirmation = true;
      return "准备安装 " + step.package + "，请在手机聊天中确认";
    }
    planID = id;
  } else {
    planID = step.planID;
  }
  Result<Json> started = chatCommand(context, taken, Json{{"op", "install_start"}, {"plan_id", planID}});
  if (!started) return started.error();

  for (;;) {
    if (!chatPause(context, kInstallPoll)) {
      // Asked to stop: the installer is told to stop, whatever happens to this step's context.
      chatCommand(Context(), taken, Json{{"op", "install_stop"}});
      return Error(std::string(kChatCancelledMidway));
    }
    Result<Json> status = chatCommand(context, taken, Json{{"op", "install_status"}});
    if (!status) {
      if (context.done()) {
        chatCommand(Context(), taken, Json{{"op", "install_stop"}});
        return Error(std::string(kChatCancelledMidway));
      }
      return status.error();
    }
    const Json job = status->value("install", Json());
    if (!job.is_object()) return Error(std::string(kInstallStatusCleared));
    const std::string state = job.value("state", Json("")).is_string() ? job["state"].get<std::string>() : "";
    const std::string message = job.value("message", Json("")).is_string() ? job["message"].get<std::string>() : "";
    if (state == "done") return (step.confirmed ? "" : "完全控制授权：") + message + "：" + step.package;
    if (state == "failed" || state == "cancelled") return Error(message);
  }
}

}  // namespace zelt
