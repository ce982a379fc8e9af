#include "phone/area.h"

#include <memory>
#include <string>
#include <utility>

#include "core/text.h"
#include "core/token.h"
#include "front/agent.h"
#include "net/http_server.h"
#include "front/console_state.h"
#include "front/reply.h"
#include "net/address.h"
#include "phone/pairing.h"
#include "workspace/tasks.h"
#include "zelt/build_info.h"

namespace zelt {

namespace {

using net::Request;
using net::Response;

// Everything on the phone page past pairing is only for the paired phone, from the address it
// paired from: the session cookie alone would let a copied cookie work from any machine on the
// network.
RouteCheck pairedPhone(PhonePairing& pairing) {
  return [&pairing](Agent&, const Request& r, Response& w) {
    const auto& phone = pairing.phone();
    if (!phone || !equal(cookie(r, kPhoneCookie), phone->token) || peerHost(r.peerAddress) != phone->peer) {
      fail(w, 401, "未连接电脑或连接已过期，请重新配对");
      return true;
    }
    return false;
  };
}

template <class Body>
using BodyHandler = std::function<void(Agent&, const Request&, Response&, Body&)>;

Route withCheck(Route route, RouteCheck check) {
  route.check = std::move(check);
  return route;
}

void addPhoneRoutes(RouteTable& routes, PhonePairing& pairing) {
  constexpr Server phone = Server::phone;
  routes.add(postRoute<PairBody>(phone, "/api/pair", Locking::agent, "PairBody",
                                 [&pairing](Agent&, const Request& r, Response& w, PairBody& body) {
                                   pairing.attempt(r, w, body.code, body.name);
                                 }));
  routes.add(getRoute(phone, "/api/pair/status", Locking::agent,
                      [&pairing](Agent&, const Request& r, Response& w) { pairing.status(r, w); }));

  // The paired phone's routes; its session's token owns its file tasks.
  const RouteCheck paired = pairedPhone(pairing);
  routes.add(withCheck(getRoute(phone, "/api/status", Locking::agent,
                                [&pairing](Agent& agent, const Request&, Response& w) {
                                  const PhoneSession& session = *pairing.phone();
                                  Json status = Json::object();
                                  status["expires"] = toJson(session.expires);
                                  status["name"] = session.name;
                                  status["tasks"] = tasksOf(agent, session.token);
                                  status["version"] = trimSpace(build::kVersion);
                                  status["workspace"] = agent.workspace();
                                  reply(w, status);
                                }),
                       paired));
  routes.add(withCheck(postRoute<CommandBody>(phone, "/api/tasks/plan", Locking::agent, "CommandBody",
                                              [&pairing](Agent& agent, const Request&, Response& w, CommandBody& body) {
                                                Result<std::shared_ptr<FileTask>> task =
                                                    planFor(agent, body.command, pairing.phone()->token);
                                                if (!task) return fail(w, 400, task.error().message());
                                                reply(w, toJson(**task));
                                              }),
                       paired));
  routes.add(withCheck(postRoute<IdBody>(phone, "/api/tasks/start", Locking::agent, "IdBody",
                                         [&pairing](Agent& agent, const Request&, Response& w, IdBody& body) {
                                           const std::string owner = pairing.phone()->token;
                                           if (Error e = startFor(agent, findTask(agent, body.id), owner)) {
                                             return fail(w, 409, e.message());
                                           }
                                           okReply(w);
                                         }),
                       paired));
  routes.add(withCheck(postRoute<IdBody>(phone, "/api/tasks/cancel", Locking::agent, "IdBody",
                                         [&pairing](Agent& agent, const Request&, Response& w, IdBody& body) {
                                           if (Error e = cancelTask(agent, body.id, pairing.phone()->token)) {
                                             return fail(w, 404, e.message());
                                           }
                                           okReply(w);
                                         }),
                       paired));
  routes.add(withCheck(
      getRoute(phone, "/api/result", Locking::agent,
               [&pairing](Agent& agent, const Request& r, Response& w) {
                 TaskResultFile result = readTaskResult(agent, r.query("id"), pairing.phone()->token, kMaxResultDownload);
                 switch (result.status) {
                   case TaskResultStatus::ok: break;
                   case TaskResultStatus::unavailable: return fail(w, 404, "结果不可用");
                   case TaskResultStatus::invalid: return fail(w, 400, "结果文件无效");
                   case TaskResultStatus::missing:
                   case TaskResultStatus::unreadable: return fail(w, 404, "结果文件已移动或删除");
                 }
                 w.status = 200;
                 w.headers.set("Content-Type", "text/csv; charset=utf-8");
                 w.headers.set("Content-Disposition",
                               "attachment; filename*=utf-8''%E6%96%87%E4%BB%B6%E6%B8%85%E5%8D%95.csv");
                 // A file that grew since it was looked at is cut at the limit.
                 if (result.bytes.size() > kMaxResultDownload) result.bytes.resize(kMaxResultDownload);
                 w.body = std::move(result.bytes);
               }),
      paired));
  // Any other phone path: refused without the session, not found with it.
  routes.add(withCheck(anyRoute(phone, "/api/", true, Locking::agent,
                                [](Agent&, const Request&, Response& w) { net::notFound(w); }),
                       paired));
}

void addConsoleRoutes(RouteTable& routes, PhonePairing& pairing) {
  constexpr Server console = Server::console;
  routes.add(postRoute<AllowBody>(console, "/api/local/approve", Locking::agent, "AllowBody",
                                  [&pairing](Agent&, const Request&, Response& w, AllowBody& body) {
                                    if (!pairing.decide(body.allow)) return fail(w, 409, "没有有效的配对请求");
                                    okReply(w);
                                  }));
  routes.add(postRoute<EmptyBody>(console, "/api/local/code", Locking::agent, "EmptyBody",
                                  [&pairing](Agent&, const Request&, Response& w, EmptyBody&) {
                                    if (pairing.phone()) return fail(w, 409, "请先断开手机连接");
                                    pairing.refreshCode();
                                    okReply(w);
                                  }));
  routes.add(postRoute<EmptyBody>(console, "/api/local/revoke", Locking::agent, "EmptyBody",
                                  [&pairing](Agent& agent, const Request&, Response& w, EmptyBody&) {
                                    agent.revoke();
                                    pairing.refreshCode();
                                    okReply(w);
                                  }));
}

void addMembers(ConsoleState& state, PhonePairing& pairing, const Clock& clock) {
  state.add("code", [&pairing](std::string& out) { appendStateText(out, pairing.validCode()); });
  state.add("code_expires", [&pairing](std::string& out) { appendStateTime(out, pairing.codeExpires()); });
  state.add("pending", [&pairing, &clock](std::string& out) {
    const auto& pending = pairing.pending();
    if (!pending || pending->state != PairingState::waiting || !(clock.now() < pending->expires)) {
      return out.append("null"), void();
    }
    out.push_back('{');
    appendStateKey(out, "name");
    appendStateText(out, pending->name);
    appendStateKey(out, "peer");
    appendStateText(out, pending->peer);
    out.push_back('}');
  });
  state.add("phone", [&pairing](std::string& out) {
    const auto& phone = pairing.phone();
    if (!phone) return out.append("null"), void();
    out.push_back('{');
    appendStateKey(out, "expires");
    appendStateTime(out, phone->expires);
    appendStateKey(out, "name");
    appendStateText(out, phone->name);
    appendStateKey(out, "peer");
    appendStateText(out, phone->peer);
    out.push_back('}');
  });
}

}  // namespace

void registerPhone(Agent& agent) {
  PhonePairing& pairing = agent.addPart(std::make_unique<PhonePairing>(agent.clock(), agent.findPart<FileTasks>()));
  addPhoneRoutes(agent.routes, pairing);
  addConsoleRoutes(agent.routes, pairing);
  addMembers(agent.console, pairing, agent.clock());
}

}  // namespace zelt
