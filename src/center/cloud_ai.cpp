// The console's account routes under "/api/local/cloud/": the SMS code, sign-in, sign-out, the
// AI proxy and the stop of the computer's part of a chat.
#include <chrono>
#include <utility>

#include "center/cloud.h"
#include "core/text.h"
#include "front/reply.h"
#include "system/hostname.h"

namespace zelt {

namespace {

constexpr std::string_view kPrefix = "/api/local/cloud/";
constexpr std::size_t kTokenLength = 162;
constexpr std::size_t kDeviceIDLength = 32;
constexpr auto kStopNoticeLimit = std::chrono::seconds(10);

const std::string kVerifyFailed = "手机号验证失败，请重新获取验证码";
const std::string kRegisterInvalid = "电脑注册响应无效";
const std::string kStopped = "电脑控制已暂停；已经完成的操作不会撤销";
const std::string kDefaultDeviceName = "我的电脑";

struct PhoneBody {
  std::string phone;
  static constexpr auto jsonFields = std::make_tuple(jsonField("phone", &PhoneBody::phone));
};

struct LoginBody {
  std::string phone;
  std::string code;
  bool allow = false;
  std::optional<bool> desktop;
  static constexpr auto jsonFields =
      std::make_tuple(jsonField("phone", &LoginBody::phone), jsonField("code", &LoginBody::code),
                      jsonField("allow", &LoginBody::allow), jsonField("desktop", &LoginBody::desktop));
};

struct StopBody {
  std::string conversationID;
  std::string executionID;
  static constexpr auto jsonFields = std::make_tuple(jsonField("conversation_id", &StopBody::conversationID),
                                                     jsonField("execution_id", &StopBody::executionID));
};

struct VerifyReply {
  std::string phone;
  Json identityVerified;  // must be the JSON true, not a text or a number
  static constexpr auto jsonFields = std::make_tuple(jsonField("phone", &VerifyReply::phone),
                                                     jsonField("identity_verified", &VerifyReply::identityVerified));
};

struct RegisterReply {
  std::string token;
  std::string deviceID;
  static constexpr auto jsonFields =
      std::make_tuple(jsonField("token", &RegisterReply::token), jsonField("device_id", &RegisterReply::deviceID));
};

// What the center issued at registration goes into every Authorization header and into file
// names of the owner: printable ASCII without spaces, of the exact length.
bool issuedText(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

}  // namespace

Result<DesktopAIRequest> readAIRequest(std::string_view body, bool tooLarge) {
  const Error invalid{std::string(kAIRequestInvalid)};
  if (tooLarge || body.size() > kAIRequestLimit) return invalid;
  Result<Json> value = parseJson(body, kAIRequestLimit);
  if (!value || !value->is_object() || !value->contains("path")) return invalid;
  DesktopAIRequest request;
  if (fromJson(*value, request, UnknownKeys::refuse)) return invalid;
  return request;
}

void CloudClient::localAPI(const net::Request& request, net::Response& response) {
  const std::string_view path = request.path;
  if (path == "/api/local/cloud/ai") return localAI(request, response);
  if (path == "/api/local/cloud/stop") return localStop(request, response);
  // SMS, sign-in and sign-out never overlap.
  auto auth = authLock();
  const std::string_view name = path.substr(std::min(path.size(), kPrefix.size()));
  if (name == "sms/send") return localSms(request, response);
  if (name == "login") return localLogin(request, response);
  if (name == "logout") return localLogout(request, response);
  fail(response, 404, "接口不存在");
}

void CloudClient::localSms(const net::Request& request, net::Response& response) {
  PhoneBody body;
  if (!readBody(response, request, body)) return;
  const CallOutcome sent = call(Context(), "sms/send", "", Json{{"phone", body.phone}});
  if (sent.error) return fail(response, 400, sent.error.message());
  okReply(response);
}

void CloudClient::localLogin(const net::Request& request, net::Response& response) {
  LoginBody body;
  if (!readBody(response, request, body)) return;
  if (!body.allow) return fail(response, 400, "请确认允许同账号手机控制工作目录");
  std::uint64_t noted = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    noted = generation_;
    if (!config_.token.empty()) return fail(response, 409, "请先退出当前账号");
  }

  VerifyReply verified;
  const CallOutcome verify =
      call(Context(), "sms/verify", "", Json{{"phone", body.phone}, {"code", body.code}}, verified);
  if (verify.error || verified.identityVerified != true) return fail(response, 400, kVerifyFailed);

  std::string deviceName = kDefaultDeviceName;
  Result<std::string> host = options_.hostName ? options_.hostName() : hostName();
  if (host && !host->empty() && host->size() <= kDeviceNameLimit) deviceName = std::move(*host);

  RegisterReply registered;
  const CallOutcome made =
      call(Context(), "register", "", Json{{"platform", "windows"}, {"name", deviceName}}, registered);
  if (made.error) return fail(response, 400, made.error.message());
  if (!issuedText(registered.token, kTokenLength) || !issuedText(registered.deviceID, kDeviceIDLength)) {
    return fail(response, 502, kRegisterInvalid);
  }

  Error failed;
  {
    auto agentLock = agent_.lock();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (generation_ == noted) {
        if (agent_.desktop) agent_.desktop->revoke();
        config_ = CloudConfig{registered.token, registered.deviceID, verified.phone, base_, agent_.workspace()};
        if (Error saved = save()) {
          config_ = CloudConfig{};
          failed = std::move(saved);
        } else {
          ++generation_;
          message_ = kCloudConnecting;
        }
      } else {
        failed = Error("工作目录或授权已变化，请重新登录");
      }
    }
    if (!failed && body.desktop.value_or(true)) failed = enableDefaultControl();
  }
  if (failed) {
    // No device stays registered by an attempt that did not sign in.
    (void)call(Context(), "revoke", registered.token, Json::object());
    return fail(response, 500, failed.message());
  }
  okReply(response);
}

void CloudClient::localLogout(const net::Request& request, net::Response& response) {
  EmptyBody body;
  if (!readBody(response, request, body)) return;
  Error saved;
  {
    auto agentLock = agent_.lock();
    saved = disconnect(std::string(kSignedOutByUser));
  }
  if (saved) return fail(response, 500, "已断开，但登录状态文件清理失败；请删除本机状态文件后退出程序");
  okReply(response);
}

void CloudClient::localAI(const net::Request& request, net::Response& response) {
  if (request.method != "POST") return fail(response, 405, "需要 POST 请求");
  if (!request.headers.get("Content-Type").starts_with("application/json")) {
    return fail(response, 415, "需要 JSON 请求");
  }
  Result<DesktopAIRequest> asked = readAIRequest(request.body, request.bodyTooLarge);
  if (!asked) return fail(response, 400, asked.error().message());

  const SignIn taken = snapshot();
  if (taken.config.token.empty()) return fail(response, 401, "请先登录手机号账号");
  if (asked->path == "/api/ai/chat") {
    // A new chat message: the step still running belongs to what the user no longer wants; the
    // loop polls quickly for the answer.
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (chatCancel_) chatCancel_();
    }
    if (agent_.desktop) agent_.desktop->touch();
  }

  std::string reply;
  const CallOutcome outcome = callRaw(Context(), "ai", taken.config.token, toJson(*asked), reply);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!current(taken)) return fail(response, 401, "账号授权已变化");
  }
  if (outcome.error) {
    if (outcome.status == 401) signOutIfCurrent(taken, std::string(kCloudSignInExpired));
    const int status = outcome.status >= 400 && outcome.status <= 599 ? outcome.status : 502;
    return fail(response, status, outcome.error.message());
  }
  response.status = 200;
  response.headers.set("Content-Type", "application/json; charset=utf-8");
  response.body = std::move(reply);
}

void CloudClient::localStop(const net::Request& request, net::Response& response) {
  StopBody body;
  if (!readBody(response, request, body)) return;
  CloudConfig config;
  {
    std::lock_guard<std::mutex> lock(mu_);
    config = config_;
    chatStopped_ = true;
    if (chatCancel_) chatCancel_();
    progress_ = ChatProgress{"stopped", kStopped, 0, unixMillis(options_.clock->now())};
    if (body.executionID.empty() && chatView_ && chatView_->execution) {
      body.conversationID = chatView_->id;
      body.executionID = chatView_->execution->id;
    }
  }
  if (agent_.desktop) agent_.desktop->revoke();
  if (!config.token.empty() && !body.conversationID.empty() && !body.executionID.empty()) {
    Json cancel{{"path", "/api/ai/desktop/chat/action"},
                {"body", Json{{"action", "cancel"},
                              {"conversation_id", body.conversationID},
                              {"execution_id", body.executionID}}}};
    callInBackground("ai", config.token, std::move(cancel), kStopNoticeLimit);
  }
  okReply(response);
}

}  // namespace zelt
