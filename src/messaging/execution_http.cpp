// The console's execution routes under "/api/local/execution/".
#include <utility>

#include "front/reply.h"
#include "messaging/execution_router.h"
#include "net/http_server.h"

namespace zelt {

namespace {

constexpr std::string_view kPrefix = "/api/local/execution/";
constexpr std::size_t kBodyLimit = 65536;
constexpr std::string_view kNeedsJsonPost = "需要 JSON POST 请求";
constexpr std::string_view kSettingsBusy = "请等待当前任务结束或停止后再修改执行设置";
constexpr std::string_view kBodyInvalid = "配置格式错误";
constexpr std::string_view kResumeUnsaved = "无法保存恢复状态";
constexpr std::string_view kBrowserOpened = "已打开独立网页微信会话；若尚未登录，请按微信页面正常扫码登录";

struct EmptyRequest {
  static constexpr auto jsonFields = std::make_tuple();
};

// Exactly one JSON object of at most 64 KiB with no key the target does not list.
template <class T>
bool readRequest(const net::Request& request, T& target) {
  if (request.bodyTooLarge || request.body.size() > kBodyLimit) return false;
  Result<Json> value = parseJson(request.body, kBodyLimit);
  if (!value || !value->is_object()) return false;
  return !fromJson(*value, target, UnknownKeys::refuse);
}

// Releases the settings gate however the route ends.
class GateHeld {
public:
  explicit GateHeld(SettingsGate* gate) : gate_(gate) {}
  GateHeld(const GateHeld&) = delete;
  GateHeld& operator=(const GateHeld&) = delete;
  ~GateHeld() {
    if (gate_ != nullptr) gate_->endSettingsChange();
  }

private:
  SettingsGate* gate_;
};

}  // namespace

void ExecutionRouter::localAPI(const net::Request& request, net::Response& response) {
  const std::string_view path = request.path;
  const std::string_view name = path.starts_with(kPrefix) ? path.substr(kPrefix.size()) : std::string_view();
  if (name != "state" && name != "config" && name != "resume" && name != "browser") return net::notFound(response);
  if (name == "state" && request.method == "GET") return reply(response, publicState());
  if (request.method != "POST" || request.headers.get("Content-Type") != "application/json") {
    return fail(response, 400, kNeedsJsonPost);
  }
  if (name == "state") return net::notFound(response);

  // One settings change at a time, and none while a chat step runs; the gate keeps new steps
  // from starting until this request has ended.
  std::lock_guard<std::mutex> serial(routesMu_);
  if (options_.gate != nullptr) {
    if (options_.gate->beginSettingsChange()) return fail(response, 409, kSettingsBusy);
  }
  GateHeld held(options_.gate);
  if (name == "config") return localConfig(request, response);
  if (name == "resume") return localResume(request, response);
  localBrowser(request, response);
}

void ExecutionRouter::localConfig(const net::Request& request, net::Response& response) {
  ExecutionConfig config;
  if (!readRequest(request, config)) return fail(response, 400, kBodyInvalid);
  if (Error e = configure(std::move(config))) return fail(response, 400, e.message());
  reply(response, publicState());
}

void ExecutionRouter::localResume(const net::Request& request, net::Response& response) {
  EmptyRequest body;
  if (!readRequest(request, body)) return fail(response, 400, kBodyInvalid);
  if (resume()) return fail(response, 500, kResumeUnsaved);
  reply(response, publicState());
}

void ExecutionRouter::localBrowser(const net::Request& request, net::Response& response) {
  EmptyRequest body;
  if (!readRequest(request, body)) return fail(response, 400, kBodyInvalid);
  if (Error e = restartBrowser(Context())) return fail(response, 400, e.message());
  reply(response, Json{{"message", std::string(kBrowserOpened)}});
}

}  // namespace zelt
