// The route table of both local servers. Each area adds its routes from its own folder (its
// registration function, called once at start-up before the servers serve); the request gate
// (serve.h) runs every access check first and only then looks the path up here.
//
// A route says which server serves it, its path (exact, or a prefix), its method and request
// body, whether it runs under the agent's lock, and whether a server's I/O thread may answer it.
// The table is filled before the servers serve and only read afterwards, without a lock.
//
// Order of a routed request: the agent's lock when the route wants it (then
// Agent::expireStale()), the route's check (an absent subsystem, a phone without its session),
// the method and body (405 "需要 GET 请求" for a GET route; readBody's refusals for a POST
// route), then the route's handler.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "front/reply.h"
#include "net/http_types.h"

namespace zelt {

class Agent;

enum class Server { console, phone };

enum class Locking {
  agent,  // served whole under the agent's mu, so that its state changes atomically
  none,   // without mu: the route locks what it needs (it may wait on an outside service)
};

using RouteHandler = std::function<void(Agent&, const net::Request&, net::Response&)>;
// Writes a refusal and returns true, or returns false to let the request through.
using RouteCheck = std::function<bool(Agent&, const net::Request&, net::Response&)>;

struct Route {
  Server server = Server::console;
  std::string path;
  bool prefix = false;      // path is the beginning of the paths it serves
  std::string_view method;  // "GET", "POST" (with a JSON body), or empty: the handler looks itself
  std::string_view body;    // the request body type of a POST route, for readers of the table
  Locking locking = Locking::agent;
  bool fast = false;        // a server's I/O thread may answer it while mu is free (agent routes only)
  RouteCheck check;         // may be empty
  RouteHandler handle;      // after the method and body checks
};

class RouteTable {
public:
  // Adds a route; a second route for the same server, path and kind is a programming error
  // (std::logic_error), as is a fast route that does not run under mu.
  void add(Route route);
  // The exact route for the path, else the one with the longest matching prefix; null if none.
  const Route* find(Server server, std::string_view path) const;
  std::vector<const Route*> all() const;

private:
  std::map<std::string, std::shared_ptr<const Route>, std::less<>> exact_[2];
  std::vector<std::shared_ptr<const Route>> prefixes_[2];  // longest first
};

// ---- Building routes ----

// A GET route (405 "需要 GET 请求" for any other method).
Route getRoute(Server server, std::string path, Locking locking, RouteHandler handle);

// A POST route whose body is read into Body first (readBody's checks and refusals).
template <class Body>
Route postRoute(Server server, std::string path, Locking locking, std::string_view bodyName,
                std::function<void(Agent&, const net::Request&, net::Response&, Body&)> handle) {
  Route route;
  route.server = server;
  route.path = std::move(path);
  route.method = "POST";
  route.body = bodyName;
  route.locking = locking;
  route.handle = [handle = std::move(handle)](Agent& agent, const net::Request& r, net::Response& w) {
    Body body;
    if (!readBody(w, r, body)) return;
    handle(agent, r, w, body);
  };
  return route;
}

// A route whose handler answers every method and sub-path itself (a subsystem's own router).
Route anyRoute(Server server, std::string path, bool prefix, Locking locking, RouteHandler handle);

}  // namespace zelt
