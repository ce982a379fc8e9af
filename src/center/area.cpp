#include "center/area.h"

#include <utility>

#include "front/agent.h"
#include "front/reply.h"
#include "front/routes.h"

namespace zelt {

void registerCenter(Agent& agent) {
  // Without the agent's lock: sign-in and the AI proxy wait on the center for many seconds. The
  // client takes its own locks (and the agent's where it must) in their order.
  Route route = anyRoute(Server::console, "/api/local/cloud/", true, Locking::none,
                         [](Agent& a, const net::Request& r, net::Response& w) { a.cloud->localAPI(r, w); });
  route.check = [](Agent& a, const net::Request&, net::Response& w) {
    if (a.cloud) return false;
    fail(w, 503, "账号连接未启用");
    return true;
  };
  agent.routes.add(std::move(route));
}

}  // namespace zelt
