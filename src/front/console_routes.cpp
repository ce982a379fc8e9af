#include "front/console_routes.h"

#include <string>
#include <utility>

#include "core/text.h"
#include "front/agent.h"
#include "net/http_server.h"
#include "front/reply.h"
#include "zelt/build_info.h"

namespace zelt {

namespace {

using net::Request;
using net::Response;

// ---- Absent forms ----

// The console's view of the updater while there is none.
Json absentUpdateState() {
  Json state = Json::object();
  state["auto_enabled"] = true;
  state["has_update"] = false;
  state["state"] = "idle";
  state["current_version"] = trimSpace(build::kVersion);
  state["message"] = "自动更新已开启";
  return state;
}

Json absentCloudState() {
  Json state = Json::object();
  state["enabled"] = false;
  state["online"] = false;
  state["message"] = "账号连接未启用";
  return state;
}

// A route check that answers `status` with `message` (404 as the plain not-found) while the
// subsystem is absent.
template <class Present>
RouteCheck whileAbsent(Present present, int status, std::string_view message) {
  return [present, status, message](Agent& agent, const Request&, Response& w) {
    if (present(agent)) return false;
    if (status == 404) {
      net::notFound(w);
    } else {
      fail(w, status, message);
    }
    return true;
  };
}

Route withCheck(Route route, RouteCheck check) {
  route.check = std::move(check);
  return route;
}

template <class Body>
using BodyHandler = std::function<void(Agent&, const Request&, Response&, Body&)>;

void addFrontRoutes(RouteTable& routes) {
  constexpr Server console = Server::console;

  Route state = getRoute(console, "/api/local/state", Locking::agent, [](Agent& agent, const Request&, Response& w) {
    w.status = 200;
    w.headers.set("Content-Type", std::string(kJsonType));
    w.body = agent.consoleStateText();
    w.body.push_back('\n');
  });
  // Polled every second; it takes nothing but mu.
  state.fast = true;
  routes.add(std::move(state));

  routes.add(postRoute<WorkspaceBody>(console, "/api/local/workspace", Locking::agent, "WorkspaceBody",
                                      [](Agent& agent, const Request&, Response& w, WorkspaceBody& body) {
                                        if (Error e = agent.setWorkspace(body.path)) return fail(w, 400, e.message());
                                        okReply(w);
                                      }));
  routes.add(postRoute<EmptyBody>(console, "/api/local/quit", Locking::agent, "EmptyBody",
                                  [](Agent& agent, const Request&, Response& w, EmptyBody&) {
                                    agent.revoke();
                                    agent.requestQuit();
                                    okReply(w);
                                  }));
  routes.add(postRoute<EmptyBody>(console, "/api/local/open-folder", Locking::agent, "EmptyBody",
                                  [](Agent& agent, const Request&, Response& w, EmptyBody&) {
                                    if (agent.openWorkspaceFolder()) return fail(w, 500, "无法打开文件夹");
                                    okReply(w);
                                  }));
  // Any other console path under "/api/" is the plain not-found, under mu like the routes above.
  routes.add(anyRoute(console, "/api/", true, Locking::agent,
                      [](Agent&, const Request&, Response& w) { net::notFound(w); }));
}

// The subsystems' routes. Those of the desktop control run under mu; the others lock what they
// need themselves: some wait on outside services for many seconds and must not hold mu meanwhile.
void addSubsystemRoutes(RouteTable& routes) {
  constexpr Server console = Server::console;

  routes.add(withCheck(
      postRoute<PermissionsBody>(
          console, "/api/local/desktop/permissions", Locking::agent, "PermissionsBody",
          [](Agent& agent, const Request&, Response& w, PermissionsBody& body) {
            const bool signedIn = agent.cloud && agent.cloud->signedIn();
            if (body.enabled && !signedIn) return fail(w, 401, "请先登录手机号账号");
            if (agent.cloud) agent.cloud->setChatEnabled(body.enabled);
            if (Error e = agent.desktop->setPermissions(body.enabled, body.install, body.fullControl)) {
              return fail(w, 400, e.message());
            }
            okReply(w);
          }),
      whileAbsent([](Agent& a) { return a.desktop != nullptr; }, 404, {})));

  const auto artifacts = whileAbsent([](Agent& a) { return a.artifacts != nullptr; }, 404, {});
  for (const char* path : {"/api/local/artifacts", "/api/local/artifact"}) {
    routes.add(withCheck(anyRoute(console, path, false, Locking::none,
                                  [](Agent& agent, const Request& r, Response& w) { agent.artifacts->localAPI(r, w); }),
                         artifacts));
  }

  routes.add(withCheck(anyRoute(console, "/api/local/execution/", true, Locking::none,
                                [](Agent& agent, const Request& r, Response& w) { agent.execution->localAPI(r, w); }),
                       whileAbsent([](Agent& a) { return a.execution != nullptr; }, 503, "执行路由尚未初始化")));

  const auto updater = whileAbsent([](Agent& a) { return a.updater != nullptr; }, 503, "更新服务未启用");
  routes.add(withCheck(postRoute<AutoUpdateBody>(console, "/api/local/update/auto", Locking::none, "AutoUpdateBody",
                                                 [](Agent& agent, const Request&, Response& w, AutoUpdateBody& body) {
                                                   agent.updater->setAutoEnabled(body.enabled);
                                                   reply(w, agent.updater->publicState());
                                                 }),
                       updater));
  routes.add(withCheck(postRoute<UpdateCheckBody>(console, "/api/local/update/check", Locking::none,
                                                  "UpdateCheckBody",
                                                  [](Agent& agent, const Request&, Response& w, UpdateCheckBody&) {
                                                    if (Error e = agent.updater->checkNow()) {
                                                      return fail(w, 400, e.message());
                                                    }
                                                    reply(w, agent.updater->publicState());
                                                  }),
                       updater));
  routes.add(withCheck(anyRoute(console, "/api/local/update/", true, Locking::none,
                                [](Agent&, const Request&, Response& w) { net::notFound(w); }),
                       updater));

  const auto scheduler = whileAbsent([](Agent& a) { return a.scheduler != nullptr; }, 503, "定时任务服务未启用");
  routes.add(withCheck(getRoute(console, "/api/local/schedules", Locking::none,
                                [](Agent& agent, const Request&, Response& w) {
                                  reply(w, agent.scheduler->publicState());
                                }),
                       scheduler));
  routes.add(withCheck(
      postRoute<ScheduleAddBody>(console, "/api/local/schedules/add", Locking::none, "ScheduleAddBody",
                                 [](Agent& agent, const Request&, Response& w, ScheduleAddBody& body) {
                                   Result<Json> task = agent.scheduler->add(body.spec, body.prompt);
                                   if (!task) return fail(w, 400, task.error().message());
                                   reply(w, Json{{"task", std::move(*task)}, {"schedules", agent.scheduler->publicState()}});
                                 }),
      scheduler));
  const BodyHandler<IdBody> runOrDelete = [](Agent& agent, const Request& r, Response& w, IdBody& body) {
    ScheduleService& s = *agent.scheduler;
    const Error e = r.path.ends_with("/run") ? s.runNow(body.id) : s.remove(body.id);
    if (e) return fail(w, 400, e.message());
    reply(w, Json{{"ok", true}, {"schedules", s.publicState()}});
  };
  for (const char* path : {"/api/local/schedules/run", "/api/local/schedules/delete"}) {
    routes.add(withCheck(postRoute<IdBody>(console, path, Locking::none, "IdBody", runOrDelete), scheduler));
  }
  routes.add(withCheck(postRoute<IdBody>(console, "/api/local/schedules/toggle", Locking::none, "IdBody",
                                         [](Agent& agent, const Request&, Response& w, IdBody& body) {
                                           Result<Json> task = agent.scheduler->toggle(body.id);
                                           if (!task) return fail(w, 400, task.error().message());
                                           reply(w, Json{{"task", std::move(*task)},
                                                         {"schedules", agent.scheduler->publicState()}});
                                         }),
                       scheduler));
  // Note the missing "/": "/api/local/schedulesX" belongs to the scheduler as well.
  routes.add(withCheck(anyRoute(console, "/api/local/schedules", true, Locking::none,
                                [](Agent&, const Request&, Response& w) { net::notFound(w); }),
                       scheduler));
}

void addFrontMembers(Agent& agent) {
  ConsoleState& state = agent.console;
  static const std::string kAbsentCloud = encodeJson(absentCloudState());
  static const std::string kAbsentUpdate = encodeJson(absentUpdateState());
  static const std::string kVersion = trimSpace(build::kVersion);
  state.add("cloud", [&agent](std::string& out) {
    if (agent.cloud) return agent.cloud->writeState(out);
    out.append(kAbsentCloud);
  });
  state.add("commit", [](std::string& out) { appendStateText(out, build::kCommit); });
  // Desktop control has no absent form of its own (the finished client always has one).
  state.add("desktop", [&agent](std::string& out) {
    if (agent.desktop) return appendJson(out, agent.desktop->state());
    out.append("null");
  });
  state.add("execution", [&agent](std::string& out) {
    if (agent.execution) return appendJson(out, agent.execution->publicState());
    out.append("null");
  });
  state.add("fingerprint", [&agent](std::string& out) { appendStateText(out, agent.fingerprint); });
  state.add("schedules", [&agent](std::string& out) {
    if (agent.scheduler) return appendJson(out, agent.scheduler->publicState());
    out.append("null");
  });
  state.add("update", [&agent](std::string& out) {
    if (agent.updater) return appendJson(out, agent.updater->publicState());
    out.append(kAbsentUpdate);
  });
  state.add("urls", [&agent](std::string& out) {
    if (agent.urls.empty()) return out.append("null"), void();
    out.push_back('[');
    for (const auto& url : agent.urls) {
      if (out.back() != '[') out.push_back(',');
      appendStateText(out, url);
    }
    out.push_back(']');
  });
  state.add("version", [](std::string& out) { appendStateText(out, kVersion); });
  state.add("workspace", [&agent](std::string& out) { appendStateText(out, agent.workspace()); });
}

}  // namespace

void registerConsoleRoutes(Agent& agent) {
  addFrontRoutes(agent.routes);
  addSubsystemRoutes(agent.routes);
  addFrontMembers(agent);
}

}  // namespace zelt
