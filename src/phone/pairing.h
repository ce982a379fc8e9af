// Pairing of one phone by a six-digit code and the console's approval, and the handover of the
// phone session cookie. The state lives in the agent (agent.h) and is read and changed with its
// mu held; these are the two phone routes that anybody on the allowed networks may call.
#pragma once

#include <string>

#include "front/agent.h"
#include "net/http_types.h"

namespace zelt {

// Six decimal digits with leading zeros, uniformly drawn from the cryptographic random source.
std::string newPairingCode();

// "/api/pair": POST {"code", "name"}; checks the code (every check past the first two counts as an
// attempt), makes the waiting pairing and sets the "zelt_pair_pending" cookie (mu held).
void pairRoute(Agent& agent, const net::Request& request, net::Response& response);

// "/api/pair/status": GET by the holder of the pending ticket from the pairing's own address;
// once approved, hands the session cookie over and drops the pairing (mu held).
void pairStatusRoute(Agent& agent, const net::Request& request, net::Response& response);

}  // namespace zelt
