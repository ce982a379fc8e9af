#include "front/routes.h"

#include <algorithm>
#include <stdexcept>

namespace zelt {

namespace {
std::size_t slot(Server server) { return server == Server::console ? 0 : 1; }
}  // namespace

void RouteTable::add(Route route) {
  if (route.fast && route.locking != Locking::agent) throw std::logic_error("fast route without the agent's lock");
  const std::size_t s = slot(route.server);
  auto shared = std::make_shared<const Route>(std::move(route));
  if (!shared->prefix) {
    if (!exact_[s].emplace(shared->path, shared).second) throw std::logic_error("route added twice: " + shared->path);
    return;
  }
  auto& list = prefixes_[s];
  for (const auto& p : list) {
    if (p->path == shared->path) throw std::logic_error("route added twice: " + shared->path);
  }
  list.push_back(std::move(shared));
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a->path.size() > b->path.size(); });
}

const Route* RouteTable::find(Server server, std::string_view path) const {
  const std::size_t s = slot(server);
  if (auto it = exact_[s].find(path); it != exact_[s].end()) return it->second.get();
  for (const auto& p : prefixes_[s]) {
    if (path.substr(0, p->path.size()) == p->path) return p.get();
  }
  return nullptr;
}

std::vector<const Route*> RouteTable::all() const {
  std::vector<const Route*> out;
  for (std::size_t s = 0; s < 2; ++s) {
    for (const auto& [path, route] : exact_[s]) out.push_back(route.get());
    for (const auto& route : prefixes_[s]) out.push_back(route.get());
  }
  return out;
}

Route getRoute(Server server, std::string path, Locking locking, RouteHandler handle) {
  Route route;
  route.server = server;
  route.path = std::move(path);
  route.method = "GET";
  route.locking = locking;
  route.handle = [handle = std::move(handle)](Agent& agent, const net::Request& r, net::Response& w) {
    if (r.method != "GET") return fail(w, 405, "需要 GET 请求");
    handle(agent, r, w);
  };
  return route;
}

Route anyRoute(Server server, std::string path, bool prefix, Locking locking, RouteHandler handle) {
  Route route;
  route.server = server;
  route.path = std::move(path);
  route.prefix = prefix;
  route.locking = locking;
  route.handle = std::move(handle);
  return route;
}

}  // namespace zelt
