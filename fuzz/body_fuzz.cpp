// Request bodies of the local servers reach readBody from any page on the network the phone
// server listens on, and from any local program that holds the console cookie. The first input
// byte picks the method, the content type and whether the server cut the body; the rest is the
// body. Besides crashes and sanitizer reports, this target checks:
//   - every refusal is one of readBody's three fixed failures (or 405/415 for method and type);
//   - a body over 2048 bytes is never accepted;
//   - an accepted body re-encodes to JSON that reads back to the same record;
//   - the same body through the handler's POST routes (console and phone) gets 200 or a route's
//     fixed error, always as the JSON failure form, with the security headers set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "front/agent.h"
#include "front/console_routes.h"
#include "phone/area.h"
#include "front/serve.h"
#include "app/areas.h"
#include "front/reply.h"

namespace {

using zelt::Json;

[[noreturn]] void violated() { std::abort(); }

bool fixedFailure(const zelt::net::Response& w) {
  if (w.headers.get("Content-Type") != "application/json; charset=utf-8") return false;
  if (w.status == 405) return w.body == "{\"error\":\"需要 POST 请求\"}\n";
  if (w.status == 415) return w.body == "{\"error\":\"需要 JSON 请求\"}\n";
  if (w.status == 400) return w.body == "{\"error\":\"请求格式错误\"}\n";
  return false;
}

template <class T>
void checkTarget(const zelt::net::Request& request) {
  zelt::net::Response w;
  T target;
  const bool accepted = zelt::readBody(w, request, target);
  if (!accepted) {
    if (!fixedFailure(w)) violated();
    return;
  }
  if (request.body.size() > zelt::kMaxBodyBytes || request.bodyTooLarge) violated();
  if (w.status != 200 || !w.body.empty() || w.headers.has("Content-Type")) violated();
  // The record reads back from its own encoding (the routes see nothing the record cannot hold).
  const Json encoded = zelt::toJson(target);
  T back;
  if (zelt::decodeStrict(zelt::encodeJson(encoded), back, std::size_t{1} << 20)) violated();
  if (zelt::toJson(back) != encoded) violated();
}

// An agent on a scratch workspace, its front set up as if served; made once per process.
zelt::Agent& fuzzAgent() {
  static std::unique_ptr<zelt::Agent> agent = [] {
    const auto folder = std::filesystem::temp_directory_path() / "zelt-body-fuzz-workspace";
    zelt::AgentOptions options;
    options.openFolder = [](const std::filesystem::path&) { return zelt::Error(); };
    auto made = zelt::newAgent(folder, std::move(options));
    if (!made) violated();
    std::unique_ptr<zelt::Agent> a = std::move(*made);
    zelt::registerAreas(*a);
    a->localOrigin = "http://127.0.0.1:8080";
    a->phoneHosts = {"192.168.1.5:8443"};
    a->allowedNetworks = {zelt::Ipv4Prefix{{192, 168, 1, 0}, 24}};
    return a;
  }();
  return *agent;
}

void checkHandler(const zelt::net::Request& base, std::uint8_t selector) {
  static constexpr std::string_view kConsoleRoutes[] = {"/api/local/approve", "/api/local/code",
                                                        "/api/local/revoke", "/api/local/stop"};
  static constexpr std::string_view kPhoneRoutes[] = {"/api/pair", "/api/tasks/cancel"};
  static const std::set<std::string> kRouteErrors = {
      "需要 POST 请求", "需要 JSON 请求", "请求格式错误", "没有有效的配对请求", "请先断开手机连接",
      "电脑已有连接，请先在电脑端断开", "配对码已失效，请在电脑端刷新", "配对码错误",
      "有待确认的配对，请在电脑端处理", "设备名称为 1–80 字节", "未连接电脑或连接已过期，请重新配对"};
  zelt::Agent& agent = fuzzAgent();
  const bool local = (selector & 0x80) != 0;
  zelt::net::Request r = base;
  if (local) {
    r.path = std::string(kConsoleRoutes[(selector >> 4) % 4]);
    r.host = "127.0.0.1:8080";
    r.peerAddress = "127.0.0.1:5000";
    r.headers.add("Origin", agent.localOrigin);
    r.headers.add("Cookie", "zelt_pc_owner=" + agent.localKey());
  } else {
    r.path = std::string(kPhoneRoutes[(selector >> 4) % 2]);
    r.host = "192.168.1.5:8443";
    r.peerAddress = "192.168.1.20:5000";
    r.tls = true;
    r.headers.add("Origin", "https://192.168.1.5:8443");
  }
  r.target = r.path;
  zelt::net::Response w;
  (local ? zelt::localHandler(agent) : zelt::phoneHandler(agent))(r, w);
  if (w.headers.get("Cache-Control") != "no-store" || w.headers.get("X-Content-Type-Options") != "nosniff") {
    violated();
  }
  if (w.status == 200) return;
  zelt::Result<Json> failure = zelt::parseJson(w.body, 4096);
  if (!failure || !failure->is_object() || failure->size() != 1 || !failure->contains("error")) violated();
  const Json& message = (*failure)["error"];
  if (!message.is_string() || !kRouteErrors.contains(message.get<std::string>())) violated();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  static constexpr std::string_view kTypes[] = {"application/json", "application/json; charset=utf-8", "text/plain",
                                                ""};
  zelt::net::Request request;
  request.method = (selector & 0x03) == 0x03 ? "GET" : "POST";
  const std::string_view type = kTypes[(selector >> 2) & 0x03];
  if (!type.empty()) request.headers.add("Content-Type", std::string(type));
  request.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  request.bodyTooLarge = (selector & 0x70) == 0x70;

  checkTarget<zelt::EmptyBody>(request);
  checkTarget<zelt::AllowBody>(request);
  checkTarget<zelt::WorkspaceBody>(request);
  checkTarget<zelt::PermissionsBody>(request);
  checkTarget<zelt::AutoUpdateBody>(request);
  checkTarget<zelt::UpdateCheckBody>(request);
  checkTarget<zelt::ScheduleAddBody>(request);
  checkTarget<zelt::IdBody>(request);
  checkTarget<zelt::PairBody>(request);
  checkHandler(request, selector);
  return 0;
}
