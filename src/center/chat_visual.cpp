// A "visual" chat step: the goal in the step's words reached round by round with the center's
// vision service. Each round observes the foreground window, sends the picture with its labelled
// buttons, checks the one action that comes back against strict rules (coordinates, keys, text
// only from the user's own command, buttons still there) and carries it out on the frame it was
// chosen for; a screen that changed since is never acted on blindly, and the loop ends after 24
// rounds, 7 refusals in a row or 4 launches of the same application.
#include <array>
#include <chrono>
#include <mutex>

#include "center/cloud.h"
#include "core/text.h"
#include "desktop/app_focus.h"
#include "desktop/control.h"
#include "desktop/visual.h"

namespace zelt {

namespace {

using namespace std::chrono_literals;

constexpr int kMaxRounds = 24;
constexpr int kMaxRefusals = 6;       // in a row; the next one stops
constexpr int kMaxLaunchesOfOne = 3;  // of the same target; the next one stops
constexpr std::size_t kMaxActionMessage = 600;
constexpr auto kAfterOpen = 500ms;
constexpr auto kSettle = 700ms;

constexpr std::string_view kVisionPath = "/api/ai/desktop/vision";
constexpr std::string_view kFrameChangedResult = "not_executed_frame_changed";

constexpr std::string_view kRoundLimit = "已达到本次看图操作步数上限，请查看电脑后继续；不会自动重复操作";
constexpr std::string_view kAuthorisationChanged = "桌面授权已变化，已停止";
constexpr std::string_view kActionMalformed = "视觉动作格式无效";
constexpr std::string_view kButtonGone = "目标按钮已变化，未执行点击";
constexpr std::string_view kKeepsChanging = "画面持续变化，已停止；未重复任何输入";
constexpr std::string_view kBadScroll = "滚动动作无效";
constexpr std::string_view kVisionKeyRefused = "视觉按键不支持";
constexpr std::string_view kLaunchLoop = "软件未能切换到前台，已停止重复启动；请检查电脑窗口";
constexpr std::string_view kUnknownVisualAction = "不支持的视觉动作";

// The keys a visual "key" action may press: desktop control's list without "Alt+F4".
constexpr std::array<std::string_view, 23> kVisionKeys = {
    "Enter",     "Tab",     "Escape", "Backspace", "Delete", "Ctrl+A", "Ctrl+F",   "Alt+Tab",
    "Win+D",     "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Home", "End", "PageUp",
    "PageDown",  "Ctrl+C",  "Ctrl+V", "Ctrl+X",    "Ctrl+Z", "Ctrl+S", "F5"};

// The vision service's reply: {"action": {...}}.
struct VisionReply {
  VisualAction action;
  static constexpr auto jsonFields = std::make_tuple(jsonField("action", &VisionReply::action));
};

bool inThousandths(std::int64_t v) { return v >= 0 && v <= 1000; }

std::string textOf(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The same, moved out of the object: the picture is half a megabyte and sent once.
std::string takeText(Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? std::move(it->get_ref<std::string&>()) : std::string();
}

// Runs the actions that put the native window back, last first, on every way out.
class Restores {
public:
  Restores() = default;
  Restores(const Restores&) = delete;
  Restores& operator=(const Restores&) = delete;
  ~Restores() {
    for (auto it = actions_.rbegin(); it != actions_.rend(); ++it) {
      if (*it) (*it)();
    }
  }
  void add(std::function<void()> action) { actions_.push_back(std::move(action)); }

private:
  std::vector<std::function<void()>> actions_;
};

}  // namespace

Error checkVisualAction(const VisualAction& action) {
  if (trimSpace(action.message).empty() || action.message.size() > kMaxActionMessage) return Error(kActionMalformed);
  for (std::int64_t v : {action.x, action.y, action.toX, action.toY}) {
    if (!inThousandths(v)) return Error(kActionMalformed);
  }
  return {};
}

Result<std::optional<Json>> visualInputFor(const VisualAction& action, const std::string& command) {
  Json input = Json::object();
  const std::string& a = action.action;
  if (a == "click" || a == "double_click" || a == "drag" || a == "right_click") {
    input["type"] = a == "right_click" ? "click" : a;
    input["button"] = a == "right_click" ? "right" : "left";
    input["x"] = action.x * 10;
    input["y"] = action.y * 10;
    if (a == "drag") {
      input["to_x"] = action.toX * 10;
      input["to_y"] = action.toY * 10;
    }
  } else if (a == "scroll") {
    if (action.delta == 0 || action.delta < -3 || action.delta > 3) return Error(kBadScroll);
    input["type"] = "scroll";
    input["x"] = action.x * 10;
    input["y"] = action.y * 10;
    input["delta"] = action.delta;
  } else if (a == "type_text") {
    if (action.text.empty() || command.find(action.text) == std::string::npos ||
        action.text.find_first_of(std::string_view("\r\n\0\t", 4)) != std::string::npos) {
      return Error(kImplicitSend);
    }
    input["type"] = "text";
    input["text"] = action.text;
  } else if (a == "key") {
    if (std::find(kVisionKeys.begin(), kVisionKeys.end(), action.key) == kVisionKeys.end()) {
      return Error(kVisionKeyRefused);
    }
    input["type"] = "key";
    input["key"] = action.key;
  } else if (a == "wait" || a == "open_app" || a == "done" || a == "stop") {
    return std::optional<Json>();
  } else if (a == "send") {
    return Error(kMessageNeedsWorkflow);
  } else {
    return Error(kUnknownVisualAction);
  }
  return std::optional<Json>(std::move(input));
}

Result<std::string> CloudClient::executeVisual(const Context& context, const SignIn& taken,
                                               const ChatDispatch& dispatch) {
  const ChatStep& step = dispatch.step;
  // A message to a person goes through its checked workflow only, which this build lacks.
  if (!step.recipient.empty()) return Error(kMessageNeedsWorkflow);

  Restores restores;
  const std::string target = trimSpace(step.target);
  if (!target.empty()) {
    Result<std::string> opened = openApp(context, taken, target);
    if (!opened) return opened.error();
    if (!chatPause(context, kAfterOpen)) return Error(kChatCancelledMidway);
  } else if (agent_.desktop) {
    restores.add(agent_.desktop->yieldForAutomation(step.command.find("桌面") != std::string::npos));
  }

  std::string previous;
  int refusals = 0;
  std::string lastOpened;
  int openedCount = 0;
  for (int round = 0;; ++round) {
    if (round >= kMaxRounds) return Error(kRoundLimit);
    setChatProgress(taken.generation, "observing", "正在查看当前桌面", round + 1);
    Result<Json> seen = chatCommand(context, taken, Json{{"op", "visual_screen"}});
    if (!seen) return seen.error();
    if (isOurClientWindowProcess(textOf(*seen, "process"))) {
      // The client itself is in front: out of the way, minimised, and a second look.
      if (agent_.desktop) restores.add(agent_.desktop->yieldForAutomation(true));
      Result<Json> again = chatCommand(context, taken, Json{{"op", "visual_screen"}});
      if (again) seen = std::move(again);
    }

    setChatProgress(taken.generation, "thinking", "正在识别画面并确定下一步", round + 1);
    const Json controls = seen->value("controls", Json::array());
    Json request{{"conversation_id", dispatch.conversationID},
                 {"execution_id", dispatch.executionID},
                 {"receipt", dispatch.receipt},
                 {"index", dispatch.index},
                 {"round", round},
                 {"image", takeText(*seen, "base64")},
                 {"window", textOf(*seen, "window")},
                 {"controls", controls},
                 {"previous_result", previous}};
    VisionReply reply;
    const CallOutcome outcome =
        call(context, "ai", taken.config.token, Json{{"path", kVisionPath}, {"body", std::move(request)}}, reply);
    if (outcome.error) {
      if (outcome.status == 401) signOutIfCurrent(taken, std::string(kCloudSignInExpired));
      return outcome.error;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!current(taken) || chatStopped_) return Error(kAuthorisationChanged);
    }
    if (context.done()) return Error(kChatCancelledMidway);

    VisualAction action = std::move(reply.action);
    if (Error e = checkVisualAction(action)) return e;
    setChatProgress(taken.generation, "operating", action.message, round + 1);

    if (!action.controlID.empty()) {
      const bool clicks = action.action == "click" || action.action == "double_click" || action.action == "right_click";
      const Json* found = nullptr;
      if (controls.is_array()) {
        for (const Json& c : controls) {
          if (c.is_object() && textOf(c, "id") == action.controlID) found = &c;
        }
      }
      if (found == nullptr || !clicks || !(*found)["x"].is_number_integer() || !(*found)["y"].is_number_integer()) {
        return Error(kButtonGone);
      }
      action.x = (*found)["x"].get<std::int64_t>();
      action.y = (*found)["y"].get<std::int64_t>();
    }

    Result<std::optional<Json>> input = visualInputFor(action, step.command);
    if (!input) return input.error();
    if (action.action == "done") return action.message;
    if (action.action == "stop") return Error(action.message);
    if (action.action == "open_app") {
      if (!lastOpened.empty() && foldedCase(action.target) == foldedCase(lastOpened)) {
        ++openedCount;
      } else {
        lastOpened = action.target;
        openedCount = 1;
      }
      if (openedCount > kMaxLaunchesOfOne) return Error(kLaunchLoop);
      Result<std::string> opened = openApp(context, taken, action.target);
      if (!opened) return opened.error();
    }

    if (*input) {
      (**input)["frame"] = textOf(*seen, "frame");
      Result<Json> done = chatCommand(context, taken, Json{{"op", "visual_input"}, {"input", std::move(**input)}});
      if (!done) {
        // A screen that changed since the look, or a frame that expired while the service
        // thought: nothing was typed, and a new look is the next step.
        const std::string why = done.error().message();
        if (why != kScreenChanged && why != kFrameExpired) return done.error();
        if (++refusals > kMaxRefusals) return Error(kKeepsChanging);
        setChatProgress(taken.generation, "observing", "本轮未输入，正在重新观察变化后的窗口", round + 1);
        previous = std::string(kFrameChangedResult);
        continue;
      }
      refusals = 0;
    }
    setChatProgress(taken.generation, "observing", "操作已提交，正在核对结果", round + 1);
    if (!chatPause(context, kSettle)) return Error(kChatCancelledMidway);
    previous.clear();
  }
}

}  // namespace zelt
