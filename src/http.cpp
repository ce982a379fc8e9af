#include "http.h"

#include <array>
#include <cstdint>
#include <utility>

#include "certificate.h"
#include "core/text.h"
#include "core/token.h"
#include "notices.h"
#include "pairing.h"
#include "tasks.h"
#include "ui_files.h"
#include "zelt/build_info.h"

namespace zelt {

namespace {

using net::Request;
using net::Response;

constexpr std::string_view kJsonType = "application/json; charset=utf-8";
constexpr std::string_view kCsp =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; frame-ancestors 'none'; "
    "base-uri 'none'; form-action 'self'";

void setSecurityHeaders(Response& w) {
  static const net::Headers kHeaders = [] {
    net::Headers h;
    h.set("Cache-Control", "no-store");
    h.set("X-Content-Type-Options", "nosniff");
    h.set("Referrer-Policy", "no-referrer");
    h.set("Content-Security-Policy", std::string(kCsp));
    return h;
  }();
  // The server hands every request a response without fields: one copy instead of four sets.
  if (w.headers.fields().empty()) {
    w.headers = kHeaders;
    return;
  }
  for (const auto& [name, value] : kHeaders.fields()) w.headers.set(name, value);
}

void redirect(Response& w, int status, std::string location) {
  w.status = status;
  w.headers.set("Location", std::move(location));
  w.body.clear();
}

void okReply(Response& w) { reply(w, Json{{"ok", true}}); }

// 127.0.0.0/8, ::1 and 127.x mapped into IPv6.
bool isLoopback(std::string_view ip) {
  std::array<std::uint8_t, 4> v4{};
  if (parseIpv4(ip, v4)) return v4[0] == 127;
  if (ip == "::1") return true;
  constexpr std::string_view kMapped = "::ffff:";
  if (ip.size() > kMapped.size() && ip.substr(0, kMapped.size()) == kMapped) {
    return parseIpv4(ip.substr(kMapped.size()), v4) && v4[0] == 127;
  }
  return false;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// origin == scheme + host, without building the string.
bool isOrigin(std::string_view origin, std::string_view scheme, std::string_view host) {
  return origin.size() == scheme.size() + host.size() && startsWith(origin, scheme) &&
         origin.substr(scheme.size()) == host;
}

// The value of the first cookie of that name in the Cookie headers, as a view into the request.
std::optional<std::string_view> findCookie(const Request& request, std::string_view name) {
  for (const auto& [field, header] : request.headers.fields()) {
    if (!net::equalFold(field, "Cookie")) continue;
    std::string_view rest = header;
    while (!rest.empty()) {
      const auto semicolon = rest.find(';');
      std::string_view part = rest.substr(0, semicolon);
      rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      const auto eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return value;
    }
  }
  return std::nullopt;
}

// Keeps the agent from closing while this request is inside the handler.
class RequestScope {
public:
  explicit RequestScope(Agent& agent) : agent_(agent), entered_(agent.enterRequest()) {}
  ~RequestScope() {
    if (entered_) agent_.leaveRequest();
  }
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;
  explicit operator bool() const noexcept { return entered_; }

private:
  Agent& agent_;
  bool entered_;
};

// ---- Subsystem routes (without mu) ----

void updateAPI(UpdateService& updater, const Request& r, Response& w) {
  if (r.path == "/api/local/update/auto") {
    AutoUpdateBody body;
    if (!readBody(w, r, body)) return;
    updater.setAutoEnabled(body.enabled);
    reply(w, updater.publicState());
  } else if (r.path == "/api/local/update/check") {
    UpdateCheckBody body;
    if (!readBody(w, r, body)) return;
    if (Error e = updater.checkNow()) return fail(w, 400, e.message());
    reply(w, updater.publicState());
  } else {
    net::notFound(w);
  }
}

void scheduleAPI(ScheduleService& scheduler, const Request& r, Response& w) {
  if (r.path == "/api/local/schedules") {
    if (r.method != "GET") return fail(w, 405, "需要 GET 请求");
    reply(w, scheduler.publicState());
  } else if (r.path == "/api/local/schedules/add") {
    ScheduleAddBody body;
    if (!readBody(w, r, body)) return;
    Result<Json> task = scheduler.add(body.spec, body.prompt);
    if (!task) return fail(w, 400, task.error().message());
    reply(w, Json{{"task", std::move(*task)}, {"schedules", scheduler.publicState()}});
  } else if (r.path == "/api/local/schedules/run" || r.path == "/api/local/schedules/delete") {
    IdBody body;
    if (!readBody(w, r, body)) return;
    const Error e = r.path.ends_with("/run") ? scheduler.runNow(body.id) : scheduler.remove(body.id);
    if (e) return fail(w, 400, e.message());
    reply(w, Json{{"ok", true}, {"schedules", scheduler.publicState()}});
  } else if (r.path == "/api/local/schedules/toggle") {
    IdBody body;
    if (!readBody(w, r, body)) return;
    Result<Json> task = scheduler.toggle(body.id);
    if (!task) return fail(w, 400, task.error().message());
    reply(w, Json{{"task", std::move(*task)}, {"schedules", scheduler.publicState()}});
  } else {
    net::notFound(w);
  }
}

// ---- Console routes (mu held) ----

void permissionsRoute(Agent& agent, const Request& r, Response& w) {
  PermissionsBody body;
  if (!readBody(w, r, body)) return;
  const bool signedIn = agent.cloud && agent.cloud->signedIn();
  if (body.enabled && !signedIn) return fail(w, 401, "请先登录手机号账号");
  if (agent.cloud) agent.cloud->setChatEnabled(body.enabled);
  if (Error e = agent.desktop->setPermissions(body.enabled, body.install, body.fullControl)) {
    return fail(w, 400, e.message());
  }
  okReply(w);
}

// ---- Phone routes of a paired phone (mu held) ----

// The file-task routes of the paired phone; the session's token owns its tasks.
void phoneTaskAPI(Agent& agent, const PhoneSession& session, const Request& r, Response& w) {
  if (r.path == "/api/status") {
    if (r.method != "GET") return fail(w, 405, "需要 GET 请求");
    Json status = Json::object();
    status["expires"] = toJson(session.expires);
    status["name"] = session.name;
    status["tasks"] = tasksOf(agent, session.token);
    status["version"] = trimSpace(build::kVersion);
    status["workspace"] = agent.workspace();
    return reply(w, status);
  }
  if (r.path == "/api/tasks/plan") {
    CommandBody body;
    if (!readBody(w, r, body)) return;
    Result<std::shared_ptr<FileTask>> task = planForPhone(agent, body.command);
    if (!task) return fail(w, 400, task.error().message());
    return reply(w, toJson(**task));
  }
  if (r.path == "/api/tasks/start") {
    IdBody body;
    if (!readBody(w, r, body)) return;
    if (Error e = startFor(agent, findTask(agent, body.id), session.token)) return fail(w, 409, e.message());
    return okReply(w);
  }
  if (r.path == "/api/tasks/cancel") {
    IdBody body;
    if (!readBody(w, r, body)) return;
    if (Error e = cancelTask(agent, body.id, session.token)) return fail(w, 404, e.message());
    return okReply(w);
  }
  if (r.path == "/api/result") {
    if (r.method != "GET") return fail(w, 405, "需要 GET 请求");
    TaskResultFile result = readTaskResult(agent, r.query("id"), session.token, kMaxResultDownload);
    switch (result.status) {
      case TaskResultStatus::ok: break;
      case TaskResultStatus::unavailable: return fail(w, 404, "结果不可用");
      case TaskResultStatus::invalid: return fail(w, 400, "结果文件无效");
      case TaskResultStatus::missing:
      case TaskResultStatus::unreadable: return fail(w, 404, "结果文件已移动或删除");
    }
    w.status = 200;
    w.headers.set("Content-Type", "text/csv; charset=utf-8");
    w.headers.set("Content-Disposition", "attachment; filename*=utf-8''%E6%96%87%E4%BB%B6%E6%B8%85%E5%8D%95.csv");
    // A file that grew since it was looked at is cut at the limit.
    if (result.bytes.size() > kMaxResultDownload) result.bytes.resize(kMaxResultDownload);
    w.body = std::move(result.bytes);
    return;
  }
  net::notFound(w);
}

void phoneAPI(Agent& agent, const Request& r, Response& w) {
  if (r.path == "/api/pair") return pairRoute(agent, r, w);
  if (r.path == "/api/pair/status") return pairStatusRoute(agent, r, w);
  // Everything else only for the paired phone, from the address it paired from: the session
  // cookie alone would let a copied cookie work from any machine on the network.
  const auto& phone = agent.phone();
  if (!phone || !equal(cookie(r, kPhoneCookie), phone->token) || peerIP(r.peerAddress) != phone->peer) {
    return fail(w, 401, "未连接电脑或连接已过期，请重新配对");
  }
  const PhoneSession session = *phone;
  phoneTaskAPI(agent, session, r, w);
}

// ---- Static pages ----

void serveStatic(const Request& r, Response& w, bool local) {
  std::string_view name;
  if (r.path == "/") {
    if (!local) return redirect(w, 302, "/phone");
    name = "desktop.html";
  } else if (r.path == "/style.css") {
    name = "style.css";
  } else if (local) {
    if (r.path == "/desktop.js") name = "desktop.js";
    if (r.path == "/artifacts") name = "artifacts.html";
    if (r.path == "/artifacts.js") name = "artifacts.js";
  } else {
    if (r.path == "/phone") name = "phone.html";
    if (r.path == "/phone.js") name = "phone.js";
  }
  std::optional<StaticFile> file = name.empty() ? std::nullopt : embeddedFile(name);
  if (!file) return net::notFound(w);
  w.status = 200;
  w.headers.set("Content-Type", std::string(file->contentType));
  w.body.assign(file->body);
}

// Writes a failure; true, for the steps of serve() below.
bool refuse(Response& w, int status, std::string_view message) {
  fail(w, status, message);
  return true;
}

// The routes that take nothing but mu and never wait for anything else, so that a server's I/O
// thread may serve them itself when mu is free: the console state, polled every second.
bool answersWithoutWaiting(const Request& r, bool local) { return local && r.path == "/api/local/state"; }

// The console's subsystem routes. They lock what they need themselves; some of them wait on
// outside services for many seconds and must not hold mu meanwhile. False for any other path.
bool subsystemAPI(Agent& agent, const Request& r, Response& w) {
  if (r.path == "/api/local/artifacts" || r.path == "/api/local/artifact") {
    if (agent.artifacts) {
      agent.artifacts->localAPI(r, w);
    } else {
      net::notFound(w);
    }
  } else if (startsWith(r.path, "/api/local/execution/")) {
    if (!agent.execution) return refuse(w, 503, "执行路由尚未初始化");
    agent.execution->localAPI(r, w);
  } else if (startsWith(r.path, "/api/local/cloud/")) {
    if (!agent.cloud) return refuse(w, 503, "账号连接未启用");
    agent.cloud->localAPI(r, w);
  } else if (startsWith(r.path, "/api/local/update/")) {
    if (!agent.updater) return refuse(w, 503, "更新服务未启用");
    updateAPI(*agent.updater, r, w);
  } else if (startsWith(r.path, "/api/local/schedules")) {
    if (!agent.scheduler) return refuse(w, 503, "定时任务服务未启用");
    scheduleAPI(*agent.scheduler, r, w);
  } else {
    return false;
  }
  return true;
}

// Routes a path beginning with "/api/"; see serve() for mayWait.
bool routeAPI(Agent& agent, const Request& r, Response& w, bool local, bool mayWait) {
  if (!mayWait && !answersWithoutWaiting(r, local)) return false;
  if (local && subsystemAPI(agent, r, w)) return true;
  // Everything else is served whole under mu, so that codes, attempts, pairings, the session and
  // the tasks change atomically with respect to every other route.
  std::unique_lock<std::mutex> lock = mayWait ? agent.lock() : agent.tryLock();
  if (!lock.owns_lock()) return false;
  agent.expireStale();
  if (local) {
    localAPI(agent, r, w);
  } else {
    phoneAPI(agent, r, w);
  }
  return true;
}

// Every request, through the checks in their order. With mayWait false (a server's I/O thread)
// the request is answered only if nothing on its way waits; otherwise serve() returns false
// before any effect of the request (for the same request to come back with mayWait true).
// With mayWait true it always answers and returns true.
bool serve(Agent& agent, bool local, const Request& r, Response& w, bool mayWait) {
  // 1. On every reply, refusals and redirects included.
  setSecurityHeaders(w);
  RequestScope scope(agent);
  if (!scope) return refuse(w, 503, "程序正在退出");

  // 2. Host and peer. The console answers only its exact loopback origin: a page elsewhere that
  // points a name of its own at 127.0.0.1 (DNS rebinding) sends a foreign Host. The phone page
  // answers only the networks this computer sits on, only over TLS, and only under the
  // addresses the certificate was made for.
  const std::string peer = peerIP(r.peerAddress);
  std::string phoneOrigin;
  std::string_view expectedOrigin;
  if (local) {
    if (!isOrigin(agent.localOrigin, "http://", r.host) || !isLoopback(peer)) return refuse(w, 403, "仅允许本机访问");
    expectedOrigin = agent.localOrigin;
  } else {
    if (!inNetworks(agent.allowedNetworks, peer) || !r.tls || !agent.phoneHosts.contains(r.host)) {
      return refuse(w, 403, "仅允许本机局域网 HTTPS 连接");
    }
    phoneOrigin = "https://" + r.host;
    expectedOrigin = phoneOrigin;
  }

  // 3. Only what the pages use.
  if (r.method != "GET" && r.method != "POST") return refuse(w, 405, "不支持的方法");

  // 4. A cross-site form or script can send a POST with the victim's cookies, but it cannot send
  // our origin.
  if (r.method == "POST" && r.headers.get("Origin") != expectedOrigin) return refuse(w, 403, "请求来源不匹配");

  // 5. The console address carries the key once; it becomes the owner cookie and leaves the
  // address bar at once. A wrong key sets nothing.
  if (local && r.path == "/" && r.hasQuery("key")) {
    if (!equal(r.query("key"), agent.localKey())) return refuse(w, 403, "控制台凭据错误");
    setCookie(w, kOwnerCookie, agent.localKey(), false, kOwnerCookieMaxAge);
    redirect(w, 303, r.query("view") == "artifacts" ? "/artifacts" : "/");
    return true;
  }

  // 6. Every other console request needs the owner cookie of this process's key.
  if (local && !equal(findCookie(r, kOwnerCookie).value_or(std::string_view()), agent.localKey())) {
    return refuse(w, 401, "请从电脑端程序打开控制台");
  }

  // 7. Licence texts of the embedded font.
  if (local && r.method == "GET" && r.path == "/licenses") {
    w.status = 200;
    w.headers.set("Content-Type", "text/plain; charset=utf-8");
    w.body.assign(office::Notices());
    return true;
  }

  // 8. Routes.
  if (startsWith(r.path, "/api/")) return routeAPI(agent, r, w, local, mayWait);

  // 9. Pages.
  if (r.method != "GET") return refuse(w, 405, "需要 GET 请求");
  serveStatic(r, w, local);
  return true;
}

}  // namespace

// ---- Helpers ----

std::string cookie(const Request& request, std::string_view name) {
  return std::string(findCookie(request, name).value_or(std::string_view()));
}

void setCookie(Response& response, std::string_view name, std::string_view value, bool secure, int maxAge) {
  std::string line;
  line.reserve(name.size() + value.size() + 64);
  line.append(name).append("=").append(value).append("; Path=/; Max-Age=");
  line.append(std::to_string(maxAge < 0 ? 0 : maxAge));
  line.append("; HttpOnly");
  if (secure) line.append("; Secure");
  line.append("; SameSite=Strict");
  response.headers.add("Set-Cookie", std::move(line));
}

void reply(Response& response, const Json& value) {
  response.status = 200;
  response.headers.set("Content-Type", std::string(kJsonType));
  response.body = encodeReply(value);
}

void fail(Response& response, int status, std::string_view message) {
  response.status = status;
  response.headers.set("Content-Type", std::string(kJsonType));
  response.body = encodeReply(Json{{"error", std::string(message)}});
}

std::string peerIP(std::string_view remoteAddress) {
  if (!remoteAddress.empty() && remoteAddress.front() == '[') {
    const auto close = remoteAddress.find("]:");
    if (close == std::string_view::npos) return {};
    return std::string(remoteAddress.substr(1, close - 1));
  }
  const auto colon = remoteAddress.rfind(':');
  // "ip:port" has exactly one colon; a bare IPv6 address without brackets cannot be split.
  if (colon == std::string_view::npos || remoteAddress.find(':') != colon) return {};
  return std::string(remoteAddress.substr(0, colon));
}

namespace http_detail {

bool readBodyObject(Response& response, const Request& request, Json& out) {
  if (request.method != "POST") {
    fail(response, 405, "需要 POST 请求");
    return false;
  }
  if (!startsWith(request.headers.get("Content-Type"), "application/json")) {
    fail(response, 415, "需要 JSON 请求");
    return false;
  }
  if (request.bodyTooLarge || request.body.size() > kMaxBodyBytes) {
    fail(response, 400, "请求格式错误");
    return false;
  }
  Result<Json> value = parseJson(request.body, kMaxBodyBytes);
  // Every body is an object: "null" would otherwise leave the target untouched and pass.
  if (!value || !value->is_object()) {
    fail(response, 400, "请求格式错误");
    return false;
  }
  out = std::move(*value);
  return true;
}

}  // namespace http_detail

// ---- Routing ----

net::Handler handler(Agent& agent, bool local) {
  return [&agent, local](const Request& request, Response& response) {
    serve(agent, local, request, response, true);
  };
}

net::FastHandler fastHandler(Agent& agent, bool local) {
  return [&agent, local](const Request& request, Response& response) {
    return serve(agent, local, request, response, false);
  };
}

net::Handler localHandler(Agent& agent) { return handler(agent, true); }
net::Handler phoneHandler(Agent& agent) { return handler(agent, false); }

void api(Agent& agent, const Request& r, Response& w, bool local) { routeAPI(agent, r, w, local, true); }

void localAPI(Agent& agent, const Request& r, Response& w) {
  const std::string& path = r.path;
  if (path == "/api/local/state") {
    if (r.method != "GET") return fail(w, 405, "需要 GET 请求");
    w.status = 200;
    w.headers.set("Content-Type", std::string(kJsonType));
    w.body = agent.consoleStateText();
    w.body.push_back('\n');
    return;
  }
  if (path == "/api/local/desktop/permissions") {
    if (!agent.desktop) return net::notFound(w);
    return permissionsRoute(agent, r, w);
  }
  if (path == "/api/local/approve") {
    AllowBody body;
    if (!readBody(w, r, body)) return;
    if (!agent.decidePairing(body.allow)) return fail(w, 409, "没有有效的配对请求");
    return okReply(w);
  }
  if (path == "/api/local/workspace") {
    WorkspaceBody body;
    if (!readBody(w, r, body)) return;
    if (Error e = agent.setWorkspace(body.path)) return fail(w, 400, e.message());
    return okReply(w);
  }
  const bool emptyBodyRoute = path == "/api/local/code" || path == "/api/local/revoke" || path == "/api/local/stop" ||
                              path == "/api/local/quit" || path == "/api/local/open-folder";
  if (!emptyBodyRoute) return net::notFound(w);
  EmptyBody body;
  if (!readBody(w, r, body)) return;
  if (path == "/api/local/code") {
    if (agent.phone()) return fail(w, 409, "请先断开手机连接");
    agent.refreshCode();
  } else if (path == "/api/local/revoke") {
    agent.revoke();
    agent.refreshCode();
  } else if (path == "/api/local/stop") {
    agent.stopActive();
  } else if (path == "/api/local/quit") {
    agent.revoke();
    agent.requestQuit();
  } else if (path == "/api/local/open-folder") {
    if (agent.openWorkspaceFolder()) return fail(w, 500, "无法打开文件夹");
  }
  okReply(w);
}

// ---- Embedded pages ----

namespace {

std::string_view contentTypeFor(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace

std::optional<StaticFile> embeddedFile(std::string_view name) {
  std::optional<std::string_view> bytes = ui::file(name);
  if (!bytes) return std::nullopt;
  return StaticFile{*bytes, contentTypeFor(name)};
}

}  // namespace zelt
