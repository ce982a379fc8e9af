#include "front/serve.h"

#include <string>
#include <utility>

#include "core/text.h"
#include "core/token.h"
#include "front/pages.h"
#include "front/reply.h"
#include "net/address.h"
#include "notices.h"

namespace zelt {

namespace {

using net::Request;
using net::Response;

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

// origin == scheme + host, without building the string.
bool isOrigin(std::string_view origin, std::string_view scheme, std::string_view host) {
  return origin.size() == scheme.size() + host.size() && origin.starts_with(scheme) &&
         origin.substr(scheme.size()) == host;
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

// Writes a failure; true, for the steps of serve() below.
bool refuse(Response& w, int status, std::string_view message) {
  fail(w, status, message);
  return true;
}

// A path beginning with "/api/", through the route table; see serve() for mayWait.
bool route(Agent& agent, const Request& r, Response& w, bool local, bool mayWait) {
  const Route* found = agent.routes.find(local ? Server::console : Server::phone, r.path);
  // Only routes that take nothing but mu and never wait for anything else may be answered on a
  // server's I/O thread (the console state, polled every second).
  if (!mayWait && (found == nullptr || !found->fast)) return false;
  if (found == nullptr) {
    net::notFound(w);
    return true;
  }
  std::unique_lock<std::mutex> lock;
  if (found->locking == Locking::agent) {
    // Served whole under mu, so that codes, attempts, pairings, the session and the tasks change
    // atomically with respect to every other route.
    lock = mayWait ? agent.lock() : agent.tryLock();
    if (!lock.owns_lock()) return false;
    agent.expireStale();
  }
  if (found->check && found->check(agent, r, w)) return true;
  found->handle(agent, r, w);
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
  const std::string peer = peerHost(r.peerAddress);
  std::string phoneOrigin;
  std::string_view expectedOrigin;
  if (local) {
    if (!isOrigin(agent.localOrigin, "http://", r.host) || !isLoopbackIp(peer)) return refuse(w, 403, "仅允许本机访问");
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
  if (r.path.starts_with("/api/")) return route(agent, r, w, local, mayWait);

  // 9. Pages.
  if (r.method != "GET") return refuse(w, 405, "需要 GET 请求");
  servePage(r, w, local);
  return true;
}

}  // namespace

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

}  // namespace zelt
