// The request gate of both local servers: the console (loopback, plain HTTP) and the phone page
// (private networks, HTTPS). They differ only by the `local` flag. Every request goes through
// the same checks in this order: security headers; Host and peer; method; Origin on POST; the
// console key exchange; the console owner cookie; then "/licenses", the routes of the route
// table (routes.h) or the pages. See agent.h for the order in which servers and agent must be
// torn down.
#pragma once

#include <string_view>

#include "front/agent.h"
#include "net/http_server.h"
#include "net/http_types.h"

namespace zelt {

// The console owner cookie: the console key, set by the key exchange.
inline constexpr std::string_view kOwnerCookie = "zelt_pc_owner";
inline constexpr int kOwnerCookieMaxAge = 86400;

// The handler of one server; the agent must outlive every call (agent.h).
net::Handler handler(Agent& agent, bool local);
net::Handler localHandler(Agent& agent);
net::Handler phoneHandler(Agent& agent);

// The same handler for a server's I/O thread (ServerOptions::fastHandler): the same checks in the
// same order, but it answers only requests on whose way nothing waits (refusals, pages, and the
// routes marked fast while mu is free); any other request it declines before it has had an
// effect, for the handler to answer. Set it on both servers:
//   options.fastHandler = fastHandler(*agent, local);
net::FastHandler fastHandler(Agent& agent, bool local);

}  // namespace zelt
