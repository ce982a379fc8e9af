// The cloud client: the process's single connection to the account center.
//
// It keeps the sign-in in force (CloudConfig), persists it in "cloud.json" in the state
// directory, performs every center call through call(), and holds the state that the command
// loop and chat execution share. It is owned by the agent as its `cloud`.
//
// Every center call is a POST of a JSON body to base + "/api/ai/desktop/native/" + name, with a
// bearer token where the center wants one. A failed call carries the center's own "message" text
// when it sent one; otherwise one of the fixed texts below.
//
// Locks, in the only order in which they may be taken together:
//   authMu_ (sign-in, sign-out and SMS routes), the agent's lock, mu_, the desktop control's lock.
// mu_ is held only briefly and never across a center call. Background work (the sign-out revoke,
// chat steps) gets copies of the config, never references to the shared fields.
//
// The generation: an unsigned 64-bit count that every sign-in and sign-out increments. Work that
// starts from a sign-in (a poll round, a command, a chat step, each desktop command of a step)
// captures the generation together with the token (snapshot()) and, under mu_, checks both
// again (current()) before it changes shared state or acts, so that work begun under one sign-in
// can never write into a later one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "front/agent.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "messaging/execution_router.h"
#include "system/protect.h"
#include "net/http_client.h"

namespace zelt {

// ---- Fixed texts ----

inline constexpr std::string_view kCenterAddressInvalid = "中心地址必须为 HTTPS 来源";
inline constexpr std::string_view kCloudFileInvalid = "电脑登录状态文件无效";
inline constexpr std::string_view kCloudFileUnreadable = "无法读取电脑登录状态";
inline constexpr std::string_view kCenterUnreachable = "暂时无法连接中心服务";
inline constexpr std::string_view kCenterReplyInvalid = "中心响应无效";
inline constexpr std::string_view kCenterRequestFailed = "请求未完成，请稍后重试";
inline constexpr std::string_view kCloudSignInHint = "使用与手机相同的手机号登录";
inline constexpr std::string_view kCloudConnecting = "正在连接中心服务";
inline constexpr std::string_view kCloudOnline = "已连接，同账号手机可控制此电脑";
inline constexpr std::string_view kCloudSignInExpired = "登录已失效，请重新登录";
inline constexpr std::string_view kSignedOutByUser = "已退出，手机不能再控制此电脑";
inline constexpr std::string_view kAIRequestInvalid = "请求格式错误";
inline constexpr std::string_view kChatReceiptDamaged = "聊天执行回执损坏，请保留文件并检查";
inline constexpr std::string_view kChatStoppedByUser = "电脑端已停止聊天执行，请重新开启桌面控制或登录";
inline constexpr std::string_view kChatCancelledMidway = "已请求停止；请核对电脑，已经完成的操作不会撤销";
inline constexpr std::string_view kChatCrashed = "电脑执行发生异常，客户端仍在运行；请检查电脑，不会自动重复执行";
inline constexpr std::string_view kChatReceiptUnsaved = "操作可能已执行，但回执保存失败。请核对电脑，不会自动重复执行。";
// The receipt of intent, on disk while a step runs: what the center hears when the process dies
// before the step's own receipt replaced it.
inline constexpr std::string_view kChatInterrupted = "电脑端在执行中意外退出；请检查电脑，不会自动重复执行";
inline constexpr std::string_view kChatIntentUnsaved = "执行记录无法保存，未执行此步骤；请检查电脑磁盘";
inline constexpr std::string_view kChatAuthChanged = "账号授权已变化或任务已停止";
inline constexpr std::string_view kSignInChanged = "账号授权已变化";
inline constexpr std::string_view kExecutionStopped = "电脑控制已停止";
inline constexpr std::string_view kChatActionUnsupported = "不支持的聊天操作";
inline constexpr std::string_view kDesktopControlOff = "请先在电脑端开启桌面控制";
inline constexpr std::string_view kNoUniqueApp = "没有找到唯一匹配的软件，请使用开始菜单中的完整名称";
inline constexpr std::string_view kChatNoTerminal = "聊天自动执行不支持终端命令";
inline constexpr std::string_view kInstallStatusCleared = "安装状态已清除";
inline constexpr std::string_view kMessageNeedsWorkflow = "微信发送必须使用已核对的专用流程";

// ---- Limits ----

inline constexpr std::size_t kCloudFileLimit = 4096;                // "cloud.json"
inline constexpr std::size_t kCenterReplyLimit = 786432;            // 768 KiB
inline constexpr std::size_t kAIRequestLimit = 69632;         // the console's "ai" body
inline constexpr std::size_t kDeviceNameLimit = 80;           // a longer host name is not sent
inline constexpr std::size_t kChatReceiptFileLimit = 16384;   // "chat-receipt.json"
// A receipt message longer than kChatMessageLimit bytes keeps its first kChatMessageCut bytes (to
// a character boundary) and "…".
inline constexpr std::size_t kChatMessageLimit = 1900;
inline constexpr std::size_t kChatMessageCut = 1800;
inline constexpr std::size_t kCommandResultLimit = 524288;     // the "result" command's file
inline constexpr std::size_t kCenterImageReplyLimit = 12582912;     // 12 MiB, "/api/ai/desktop/image"
inline constexpr std::string_view kCenterImagePath = "/api/ai/desktop/image";
inline constexpr std::string_view kCenterCallPrefix = "/api/ai/desktop/native/";
inline constexpr std::string_view kCenterDialAddressVariable = "ZELT_CENTER_DIAL_ADDR";

// Milliseconds since the Unix epoch, the time of progress records.
inline std::int64_t unixMillis(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// An application as the desktop's "apps" command lists it.
struct ListedApplication {
  std::string id;
  std::string name;
};

// The application a chat step's spoken name means: the name trimmed ("浏览器" and "默认网页浏览器"
// mean "默认浏览器"), widened to its alias group; uninstallers left out unless the name asks for
// one; the first exact match ignoring case, else the shortest partial match (in characters; the
// earliest of equal length). "没有找到唯一匹配的软件，请使用开始菜单中的完整名称" when none.
Result<ListedApplication> chooseChatApplication(const std::vector<ListedApplication>& apps, std::string_view target);

// One action of the vision service for a "visual" step: what to do on the observed frame, with
// points in thousandths of the picture.
struct VisualAction {
  std::string action;  // "click", "double_click", "right_click", "drag", "scroll", "type_text", "key",
                       // "wait", "open_app", "done", "stop", "send"
  std::string controlID;
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t toX = 0;
  std::int64_t toY = 0;
  std::int64_t delta = 0;
  std::string text;
  std::string key;
  std::string target;
  std::string recipient;
  std::string message;  // what the assistant is doing, or its final answer

  static constexpr auto jsonFields = std::make_tuple(
      jsonField("action", &VisualAction::action), jsonField("control_id", &VisualAction::controlID, omitEmpty),
      jsonField("x", &VisualAction::x, omitEmpty), jsonField("y", &VisualAction::y, omitEmpty),
      jsonField("to_x", &VisualAction::toX, omitEmpty), jsonField("to_y", &VisualAction::toY, omitEmpty),
      jsonField("delta", &VisualAction::delta, omitEmpty), jsonField("text", &VisualAction::text, omitEmpty),
      jsonField("key", &VisualAction::key, omitEmpty), jsonField("target", &VisualAction::target, omitEmpty),
      jsonField("recipient", &VisualAction::recipient, omitEmpty), jsonField("message", &VisualAction::message));
};

// The format every vision action must have: a message of 1..600 bytes that is not blank, and
// points within 0..1000 ("视觉动作格式无效").
Error checkVisualAction(const VisualAction& action);

// The desktop input an action asks for on its frame (points × 10, the frame not yet set), none for
// the actions without one, or the refusal of a scroll, a text that is not part of the step's
// command, a key outside the vision keys, a send or an unknown action.
Result<std::optional<Json>> visualInputFor(const VisualAction& action, const std::string& command);

// A receipt's message: at most 1900 bytes; a longer one keeps its first 1800 bytes, up to the
// last whole character, followed by "…".
std::string chatReceiptMessage(std::string message);

// ---- Records ----

// The stored sign-in ("cloud.json"). An empty token means signed out. On Windows the file holds
// the token sealed for the current user (system/protect.h); in memory it is always the token.
struct CloudConfig {
  std::string token;     // device token issued at sign-in (162 characters)
  std::string deviceID;  // device id issued at sign-in (32 characters)
  std::string phone;     // the verified phone number as the center returned it
  std::string center;    // the center base address the sign-in belongs to
  std::string workspace;  // the workspace folder the sign-in belongs to

  bool empty() const {
    return token.empty() && deviceID.empty() && phone.empty() && center.empty() && workspace.empty();
  }

  static constexpr auto jsonFields = std::make_tuple(
      jsonField("token", &CloudConfig::token), jsonField("device_id", &CloudConfig::deviceID),
      jsonField("phone", &CloudConfig::phone), jsonField("center", &CloudConfig::center),
      jsonField("workspace", &CloudConfig::workspace));
};

// The body of the "ai" call and of the console's AI route.
struct DesktopAIRequest {
  std::string path;  // an AI path of the center
  Json body;         // any value; left out when absent (null)

  static constexpr auto jsonFields = std::make_tuple(jsonField("path", &DesktopAIRequest::path),
                                                     jsonField("body", &DesktopAIRequest::body, omitEmpty));
};

// A message of a chat conversation.
struct ChatMessage {
  std::string role;
  std::string content;

  static constexpr auto jsonFields =
      std::make_tuple(jsonField("role", &ChatMessage::role), jsonField("content", &ChatMessage::content));
};

// The current execution of a conversation.
struct ChatExecution {
  std::string id;
  std::string state;

  static constexpr auto jsonFields =
      std::make_tuple(jsonField("id", &ChatExecution::id), jsonField("state", &ChatExecution::state));
};

// The conversation the center last sent with a poll reply; shown by the console and the window.
struct ChatConversation {
  std::string id;
  std::string title;
  std::vector<ChatMessage> messages;
  std::string desktopID;
  std::string desktopName;
  std::string question;
  std::optional<ChatExecution> execution;

  static constexpr auto jsonFields = std::make_tuple(
      jsonField("id", &ChatConversation::id), jsonField("title", &ChatConversation::title),
      jsonField("messages", &ChatConversation::messages),
      jsonField("desktop_id", &ChatConversation::desktopID, omitEmpty),
      jsonField("desktop_name", &ChatConversation::desktopName, omitEmpty),
      jsonField("question", &ChatConversation::question, omitEmpty),
      jsonField("execution", &ChatConversation::execution, omitEmpty));
};

// The outcome of a chat step, posted back as {"chat": receipt}.
struct ChatReceipt {
  std::string conversationID;
  std::string executionID;
  std::string receipt;
  std::int64_t index = 0;
  std::string state;  // "done", "failed", "cancelled", "confirmation_required"
  std::string message;
  std::string planID;

  static constexpr auto jsonFields = std::make_tuple(
      jsonField("conversation_id", &ChatReceipt::conversationID),
      jsonField("execution_id", &ChatReceipt::executionID), jsonField("receipt", &ChatReceipt::receipt),
      jsonField("index", &ChatReceipt::index), jsonField("state", &ChatReceipt::state),
      jsonField("message", &ChatReceipt::message), jsonField("plan_id", &ChatReceipt::planID, omitEmpty));
};

// Progress of the running chat step, shown by the console.
struct ChatProgress {
  std::string phase;
  std::string message;
  std::int64_t round = 0;
  std::int64_t updated = 0;  // Unix milliseconds

  static constexpr auto jsonFields = std::make_tuple(
      jsonField("phase", &ChatProgress::phase), jsonField("message", &ChatProgress::message),
      jsonField("round", &ChatProgress::round, omitEmpty), jsonField("updated", &ChatProgress::updated));
};

// The receipt of the last chat step as stored in "chat-receipt.json" until the center has
// acknowledged it: the device it belongs to and the receipt.
struct SavedChatReceipt {
  std::string deviceID;
  ChatReceipt result;

  static constexpr auto jsonFields = std::make_tuple(jsonField("device_id", &SavedChatReceipt::deviceID),
                                                     jsonField("result", &SavedChatReceipt::result));
};

// What a chat step asks of the computer. "artifact" is kept as the center sent it until
// "create_file" reads it, so that a bad document request fails its own step, not the poll.
struct ChatStep {
  Json artifact;
  std::string action;
  std::string target;
  std::string recipient;
  std::string recipientKind;
  std::string text;
  std::string key;
  std::string command;
  std::string package;
  std::string planID;
  bool confirmed = false;
  std::string receipt;      // carried by the center
  std::string resultState;  // carried by the center
  std::string result;       // carried by the center

  static constexpr auto jsonFields = std::make_tuple(
      jsonField("artifact", &ChatStep::artifact, omitEmpty), jsonField("action", &ChatStep::action),
      jsonField("target", &ChatStep::target, omitEmpty), jsonField("recipient", &ChatStep::recipient, omitEmpty),
      jsonField("recipient_kind", &ChatStep::recipientKind, omitEmpty), jsonField("text", &ChatStep::text, omitEmpty),
      jsonField("key", &ChatStep::key, omitEmpty), jsonField("command", &ChatStep::command, omitEmpty),
      jsonField("package", &ChatStep::package, omitEmpty), jsonField("plan_id", &ChatStep::planID, omitEmpty),
      jsonField("confirmed", &ChatStep::confirmed, omitEmpty), jsonField("receipt", &ChatStep::receipt, omitEmpty),
      jsonField("result_state", &ChatStep::resultState, omitEmpty), jsonField("result", &ChatStep::result, omitEmpty));
};

// One chat step handed out by the center in a poll reply (its "step").
struct ChatDispatch {
  std::string conversationID;
  std::string executionID;
  std::string receipt;
  std::int64_t index = 0;
  ChatStep step;

  static constexpr auto jsonFields = std::make_tuple(
      jsonField("conversation_id", &ChatDispatch::conversationID),
      jsonField("execution_id", &ChatDispatch::executionID), jsonField("receipt", &ChatDispatch::receipt),
      jsonField("index", &ChatDispatch::index), jsonField("step", &ChatDispatch::step));
};

// The console's AI request body: exactly one JSON object with "path" (a text) and, optionally,
// "body", nothing else, at most 69632 bytes (tooLarge: the server cut a longer body). Error
// "请求格式错误" otherwise.
Result<DesktopAIRequest> readAIRequest(std::string_view body, bool tooLarge);

// A plain command of the center, received in a poll reply (its "request").
struct CloudCommand {
  std::string deviceID;   // the device the command is for
  std::string requestID;  // echoed in the result
  std::string action;
  std::string command;    // the file-task phrase of "plan"
  std::string id;         // task or artifact id
  Json data;              // operation data ("control", "artifact_result"), kept as sent

  static constexpr auto jsonFields = std::make_tuple(
      jsonField("device_id", &CloudCommand::deviceID), jsonField("request_id", &CloudCommand::requestID),
      jsonField("action", &CloudCommand::action), jsonField("command", &CloudCommand::command, omitEmpty),
      jsonField("id", &CloudCommand::id, omitEmpty), jsonField("data", &CloudCommand::data, omitEmpty));
};

// The outcome of a command, posted back with "result".
struct CloudResult {
  std::string requestID;
  int status = 0;  // 200 on success, 400 on failure
  Json result;     // the operation's result, or {"error": message}

  static constexpr auto jsonFields =
      std::make_tuple(jsonField("request_id", &CloudResult::requestID), jsonField("status", &CloudResult::status),
                      jsonField("result", &CloudResult::result));
};

// The body of "poll".
struct CloudPollBody {
  bool chat = true;
  bool office = true;
  bool busy = false;   // a chat step is being carried out
  std::string active;  // its receipt id, or ""

  static constexpr auto jsonFields = std::make_tuple(
      jsonField("chat", &CloudPollBody::chat), jsonField("office", &CloudPollBody::office),
      jsonField("busy", &CloudPollBody::busy), jsonField("active", &CloudPollBody::active));
};

// The reply to "poll"; every key may be missing or null.
struct CloudPollReply {
  std::optional<CloudCommand> request;
  std::optional<ChatConversation> chat;
  std::optional<ChatDispatch> step;
  std::optional<std::string> deviceName;
  bool cancel = false;  // stop the running chat step

  static constexpr auto jsonFields = std::make_tuple(
      jsonField("request", &CloudPollReply::request), jsonField("chat", &CloudPollReply::chat),
      jsonField("step", &CloudPollReply::step), jsonField("device_name", &CloudPollReply::deviceName),
      jsonField("cancel", &CloudPollReply::cancel));
};

// Counts running threads and lets another thread wait until none is left.
class WaitGroup {
public:
  void add() {
    std::lock_guard<std::mutex> lock(mu_);
    ++count_;
  }
  void done() {
    std::lock_guard<std::mutex> lock(mu_);
    if (count_ > 0 && --count_ == 0) zero_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    zero_.wait(lock, [this] { return count_ == 0; });
  }

private:
  std::mutex mu_;
  std::condition_variable zero_;
  std::size_t count_ = 0;
};

// ---- Dialling the center ----

// How connections to the center are made; the updater dials the same way.
//
// Every address is dialled with a connect limit of 6 s. The built-in default center is special:
// it is tried with a limit of 4 s, and when no connection could be made (nothing was sent), the
// host-and-port in ZELT_CENTER_DIAL_ADDR (trimmed) is dialled instead with a limit of 2 s. TLS
// above that connection still names and verifies the center's own host, so the fallback can
// route around a blocked address but can never stand in for the center. When the fallback fails
// too, the first attempt's failure is reported.
struct CenterDialer {
  std::string host;        // the built-in center's host, lower case; empty: no fallback at all
  std::uint16_t port = 443;  // and its port
  std::chrono::milliseconds connectLimit{6000};
  std::chrono::milliseconds defaultLimit{4000};
  std::chrono::milliseconds fallbackLimit{2000};
  // The fallback address; unset: the environment variable ZELT_CENTER_DIAL_ADDR, read per dial.
  std::function<std::optional<std::string>()> fallbackAddress;

  // A dialer for the built-in center address (for example "https://center.example"); an address
  // that is not a valid center address gives a dialer without fallback.
  static CenterDialer forDefaultCenter(std::string_view defaultCenter);

  // Sends the request through client with the dialling rule. The request's own time limit (or
  // the client's) covers both attempts together.
  std::optional<net::ClientReply> send(const net::HttpClient& client, net::ClientRequest request,
                                       const Context& context, net::ClientError* error = nullptr) const;
};

// The center base address: an "https" address naming a host, without user information, query or
// fragment, whose path is empty or "/"; returned without the trailing "/". Otherwise the error
// "中心地址必须为 HTTPS 来源".
Result<std::string> centerBase(std::string_view center);

// ---- The client ----

struct CloudOptions {
  // The dialling rule (start-up: CenterDialer::forDefaultCenter with the built-in address).
  CenterDialer dialer;
  // Trust settings of the HTTP client made here: the system's store, plus an extra authority in
  // tests. Its time limits are replaced by the ones below.
  net::ClientOptions transport;
  // When set, the center is called with a copy of this client's settings (with a cookie jar of
  // its own) and dialled plainly, without the rule above.
  const net::HttpClient* client = nullptr;
  std::chrono::milliseconds callTimeout{15000};   // every call but "ai"
  std::chrono::milliseconds aiTimeout{90000};     // "ai"
  std::chrono::milliseconds revokeTimeout{10000};  // the background revoke after a sign-out
  // How long close() lets background revokes still running reach the center before it stops
  // them.
  std::chrono::milliseconds revokeGraceOnClose{3000};
  // Wall-clock time of progress records, and the command loop's time of the next regular round.
  const Clock* clock = &realClock();
  // The command loop's ticker: waits for the next tick (every 250 ms), false once stop is
  // requested. Unset: the real ticker, which sleeps through the ticks that would find nothing to
  // do (see nextLoopTick) and is woken by desktop activity.
  std::function<bool(const std::stop_token&)> loopTick;
  // How long a chat step may run before it is cancelled.
  std::chrono::milliseconds chatLimit{std::chrono::minutes(30)};
  // How often a chat step's file task is looked at.
  std::chrono::milliseconds chatTaskPoll{150};
  // The waits of chat steps (the settling before typing, between looks at an install): returns
  // after the time, or early with false once the context has ended. Unset: a real wait. Tests
  // give one that records the waits and returns at once.
  std::function<bool(const Context&, std::chrono::milliseconds)> chatWait;
  // Tests: called on a chat step's thread just before its action is carried out (it may block
  // until the step's context ends, or throw).
  std::function<void(const Context&, const ChatDispatch&)> beforeChatAction;
  // Tests: called on a chat step's thread once a "create_file" step has its bytes, before the
  // checks that come before anything is written (it may stop the step or sign out).
  std::function<void(const Context&)> afterArtifactMade;
  // The computer's name sent at registration; unset: hostName() of system/hostname.h.
  std::function<Result<std::string>()> hostName;
  // Seals the token in "cloud.json"; unset: userSecretProtector().
  const SecretProtector* protector = nullptr;
  // The message router made here when the agent has none. Its settings gate is this client, and
  // an empty official API base becomes the built-in one.
  RouterOptions execution;
};

// A call's outcome: the HTTP status (0 when no reply arrived) and the failure, if any.
struct CallOutcome {
  int status = 0;
  Error error;
};

class CloudClient;

// Builds the cloud client for the agent (called without the agent's lock, before the servers
// serve): checks the center address, makes the HTTP client, loads "cloud.json" (dropping a
// sign-in made for another center or workspace), loads the pending chat receipt and grants the
// default desktop permissions. Fails with "中心地址必须为 HTTPS 来源", "电脑登录状态文件无效",
// "无法读取电脑登录状态", a file error of the state directory, or the error of a later step.
// When the command loop's real ticker wakes next. Ticks are 250 ms apart from the last one (at
// once when the loop is already late). A loop with nothing that needs every tick (no result
// waiting to be posted, no desktop activity) sleeps through the ticks before its next regular
// round and wakes at the first tick at or after it: the same rounds at the same times, without
// the wake-ups that would only find it too early.
SteadyTime nextLoopTick(SteadyTime lastTick, SteadyTime now, SteadyTime nextRound, bool everyTick);

Result<std::unique_ptr<CloudClient>> newCloudClient(Agent& agent, const std::filesystem::path& stateDir,
                                                    std::string_view center, CloudOptions options = {});

class CloudClient final : public CloudService, public SettingsGate {
public:
  CloudClient(const CloudClient&) = delete;
  CloudClient& operator=(const CloudClient&) = delete;
  // close(), then the threads it started are gone.
  ~CloudClient() override;

  // ---- CloudService (see front/subsystems.h) ----

  // {"enabled", "device_id", "online", "phone", "device_name", "message", "chat", "chat_running",
  // "progress"} under mu_.
  Json publicState() override;
  // The same, written straight to text (the console state's poll).
  void writeState(std::string& out) override;
  // The console's "/api/local/cloud/..." routes.
  void localAPI(const net::Request& request, net::Response& response) override;
  // Signs out with reason as the status text. Called with the agent's lock held: the file tasks
  // of "cloud:" + device id are cancelled and the desktop permissions revoked; the old token is
  // revoked at the center in the background (one call, its outcome ignored). Returns the error of
  // saving the now empty "cloud.json"; the client is signed out in memory either way.
  Error disconnect(const std::string& reason) override;
  bool signedIn() override;
  void setChatEnabled(bool enabled) override;
  // A chat step is being carried out or its receipt has not yet reached the center.
  bool chatBusy();

  // ---- SettingsGate (the console's execution settings) ----

  // Refused while a chat step runs; otherwise no step is taken until endSettingsChange().
  Error beginSettingsChange() override;
  void endSettingsChange() override;

  // Stops the command loop (when it was started), cancels a running chat step and waits for the
  // chat threads; lets background revokes finish within revokeGraceOnClose, then stops and joins
  // them. Later calls return at once.
  void close() override;

  // ---- Center calls (thread-safe, no lock held) ----

  // One center call with no reply body wanted: status 200 is success.
  CallOutcome call(const Context& context, std::string_view name, std::string_view token, const Json& body) const;
  // The same, keeping the body of a 200 reply unchanged in reply.
  CallOutcome callRaw(const Context& context, std::string_view name, std::string_view token, const Json& body,
                      std::string& reply) const;
  // The same, decoding the body of a 200 reply into result (keys the result does not list are
  // skipped); a body that does not decode gives status 200 with "中心响应无效".
  template <class T>
  CallOutcome call(const Context& context, std::string_view name, std::string_view token, const Json& body,
                   T& result) const {
    std::string reply;
    CallOutcome outcome = callRaw(context, name, token, body, reply);
    if (outcome.error) return outcome;
    if (decodeJson(reply, result, reply.size())) return CallOutcome{outcome.status, Error(std::string(kCenterReplyInvalid))};
    return outcome;
  }

  // ---- Sign-in and generation ----

  // A copy of the sign-in in force with its generation, taken under mu_.
  struct SignIn {
    CloudConfig config;
    std::uint64_t generation = 0;
  };
  SignIn snapshot();
  // Whether the sign-in captured in `taken` is still the one in force: same generation and same
  // token (mu_ held).
  bool current(const SignIn& taken) const;
  // mu_.
  std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mu_); }
  // authMu_: held by the console's sign-in, sign-out and SMS routes for their whole request,
  // before the agent's lock.
  std::unique_lock<std::mutex> authLock() { return std::unique_lock<std::mutex>(authMu_); }

  // Writes config_ to "cloud.json" atomically (mode 0600), the token sealed (mu_ held).
  Error save();

  // ---- The command loop ----

  // Starts the command loop on a thread of its own (once; close() stops and joins it). Every
  // 250 ms it decides whether a round is due: while a command result waits, while the desktop
  // asks for fast polling, or 2 s after the last round began. A round posts the pending chat
  // receipt first, then the waiting command result (only under the token it was made with),
  // else polls; it does nothing at all while signed out.
  void start();
  // Carries out a command of the center for the sign-in captured in `taken`, holding the agent's
  // lock throughout. None when the sign-in changed or the command names another device: such a
  // command is never answered.
  std::optional<CloudResult> execute(const CloudCommand& command, const SignIn& taken);
  // The chat part of a poll reply: the conversation shown by the console (also when the reply had
  // none), the center's cancel of the running step. Ignored when the sign-in changed.
  void acceptChat(std::optional<ChatConversation> chat, std::optional<ChatDispatch> step, bool cancel,
                  const SignIn& taken);

  // "chat-receipt.json" next to "cloud.json".
  std::filesystem::path chatPath() const { return path_.parent_path() / "chat-receipt.json"; }
  // Stores {"device_id", "result"} as "chat-receipt.json": a temporary ".chat-receipt-" file of
  // mode 0600, flushed to disk, renamed over it; removed again on failure. mu_ held.
  Error saveChatReceipt(const std::string& deviceID, const ChatReceipt& receipt);

  // ---- Chat steps ----

  // Runs executeChatStep; anything it throws becomes the "failed" receipt that says the client
  // is still running.
  ChatReceipt executeChatSafely(const Context& context, const SignIn& taken, const ChatDispatch& dispatch);
  // One step, always ending in a receipt: stopped by the user, carried out, failed or cancelled.
  ChatReceipt executeChatStep(const Context& context, const SignIn& taken, const ChatDispatch& dispatch);
  // One desktop command of a step, holding the agent's lock. Desktop control is not part of this
  // build: every permission is off.
  Result<Json> chatCommand(const Context& context, const SignIn& taken, const Json& command);
  // The step may still act: its context has not ended, the sign-in is the same and the user has
  // not stopped chat execution ("账号授权已变化或任务已停止").
  Error chatAuthorized(const Context& context, const SignIn& taken);
  // chatAuthorized, and desktop operation is on ("电脑控制已停止").
  Error executionAuthorized(const Context& context, const SignIn& taken);
  // The progress shown by the console; ignored for another sign-in or once the user stopped.
  void setChatProgress(std::uint64_t generation, std::string phase, std::string message, std::int64_t round);

  const std::string& base() const noexcept { return base_; }
  const std::filesystem::path& path() const noexcept { return path_; }
  const CenterDialer& dialer() const noexcept { return dialer_; }

private:
  friend Result<std::unique_ptr<CloudClient>> newCloudClient(Agent&, const std::filesystem::path&, std::string_view,
                                                             CloudOptions);
  CloudClient(Agent& agent, CloudOptions options);
  Error load(const std::string& workspace);
  void revokeInBackground(std::string token);
  // One center call on a background thread with its own time limit, its outcome ignored; close()
  // gives it revokeGraceOnClose to finish.
  void callInBackground(std::string name, std::string token, Json body, std::chrono::milliseconds limit);

  // The console's account routes.
  void localSms(const net::Request& request, net::Response& response);
  void localLogin(const net::Request& request, net::Response& response);
  void localLogout(const net::Request& request, net::Response& response);
  void localAI(const net::Request& request, net::Response& response);
  void localStop(const net::Request& request, net::Response& response);

  // Construction steps that belong to the parts built on this client. Each runs once at
  // construction, without mu_, and its error fails construction.
  //   loadChatReceipt: the chat receipt of this sign-in stored in "chat-receipt.json" becomes
  //     chatPending_ (chat receipts);
  //   enableDefaultControl: the desktop permissions granted by default while signed in and not
  //     stopped (command loop; also called after sign-in).
  Error loadChatReceipt();
  Error enableDefaultControl();

  // The command loop's own state, private to its thread.
  struct LoopState {
    std::optional<CloudResult> waiting;  // a command result not yet acknowledged
    std::string waitingToken;            // the token it was produced under
    SteadyTime nextRound{};              // the next regular round
  };
  void loop(std::stop_token stop);
  // The real ticker: waits until nextLoopTick or until wakeLoop; false once stop is requested.
  bool realTick(const std::stop_token& stop, const LoopState& state, SteadyTime& lastTick);
  // Desktop activity: a loop asleep until its next round looks again at once.
  void wakeLoop();
  void round(const Context& context, LoopState& state);
  // Whether the desktop asks for polling at every tick (desktop control in use).
  bool fastPoll();
  // The step thread: the step, its progress, its receipt stored and made pending.
  void runStep(Context context, std::shared_ptr<std::stop_source> stop, SignIn taken, ChatDispatch dispatch);
  // The "files" action: a workspace file task planned, started and waited for.
  Result<std::string> runFileTask(const Context& context, const SignIn& taken, const ChatStep& step);
  // The "open_app" action (also a sub-step of the vision loop): the application chosen from the
  // list by its spoken name, launched and confirmed in front; the chosen name.
  Result<std::string> openApp(const Context& context, const SignIn& taken, const std::string& target);
  // The "type_text" and "key" actions: the native window steps aside, the screen settles, one
  // input on a fresh frame.
  Result<std::string> typeOrPress(const Context& context, const SignIn& taken, const ChatStep& step);
  // The "install" action. A plan that needs the user's confirmation sets planID and
  // needsConfirmation and ends the step.
  Result<std::string> runInstall(const Context& context, const SignIn& taken, const ChatStep& step,
                                 std::string& planID, bool& needsConfirmation);
  // The "visual" action: the vision loop, round by round, until the service says done or stop, or
  // a limit ends it.
  Result<std::string> executeVisual(const Context& context, const SignIn& taken, const ChatDispatch& dispatch);
  // The "create_file" action: the spec's file (or the image model's picture for kind "image")
  // made without the agent's lock and stored as the artifact of the dispatch's receipt; the
  // receipt's text ("已生成 ...", or "作品已保存：..." when the step was delivered before).
  Result<std::string> executeArtifact(const Context& context, const SignIn& taken, const ChatDispatch& dispatch);
  // The picture of a "create_file" step of kind "image" from the center's image path: a PNG of
  // at most 8 MiB and 4096 pixels each way that decodes whole, its bytes as received.
  Result<std::string> makePicture(const Context& context, const SignIn& taken, const ChatDispatch& dispatch);
  // Waits between the commands of a step (options_.chatWait or a real wait).
  bool chatPause(const Context& context, std::chrono::milliseconds wait);
  // Signs out with the reason, holding the agent's lock, but only while the sign-in captured in
  // taken is still the one in force: a late 401 for an old token never ends a newer sign-in.
  void signOutIfCurrent(const SignIn& taken, const std::string& reason);
  // One action of the command table for the owner (agent's lock held); the error text goes to the
  // center.
  Result<Json> carryOut(const CloudCommand& command, const std::string& owner);

  Agent& agent_;
  const CloudOptions options_;
  const SecretProtector& protector_;
  CenterDialer dialer_;
  std::unique_ptr<net::HttpClient> client_;
  bool dialPlainly_ = false;  // a client was passed in
  std::string base_;
  std::filesystem::path path_;

  // Serialises sign-in, sign-out and SMS requests of the console.
  std::mutex authMu_;

  // mu_ guards every field below (the background revokes have their own lock).
  mutable std::mutex mu_;
  CloudConfig config_;
  std::uint64_t generation_ = 0;
  bool online_ = false;
  std::string message_;
  std::string deviceName_;
  std::function<void()> cancel_;     // stops the command loop; unset until it starts
  std::shared_ptr<OneShot> done_;    // fired when the command loop has ended
  std::optional<ChatConversation> chatView_;
  std::string chatActive_;           // receipt id of the running chat step
  bool chatStopped_ = false;
  // The console is changing the execution settings: no chat step is taken meanwhile.
  bool settingsChange_ = false;
  // Set by close() as it cancels the running step: no step is taken after that.
  bool closing_ = false;
  std::function<void()> chatCancel_;  // cancels the running chat step
  std::optional<ChatReceipt> chatPending_;
  WaitGroup chatWorkers_;
  ChatProgress progress_;

  // Background revokes: their own lock (a leaf).
  struct Background {
    std::jthread thread;
    std::shared_ptr<bool> finished;  // guarded by backgroundMu_
  };
  std::mutex backgroundMu_;
  std::condition_variable backgroundDone_;
  std::vector<Background> background_;
  bool backgroundClosed_ = false;

  std::once_flag closeOnce_;
  std::once_flag startOnce_;
  std::jthread loop_;  // the command loop; joined by close()
  // Wakes the real ticker early (a leaf lock: nothing else is taken while it is held).
  std::mutex wakeMu_;
  std::condition_variable_any wakeCv_;
  bool wakeRequested_ = false;
};

}  // namespace zelt
