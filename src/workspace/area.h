// The workspace area in the agent: its part (the file tasks), the artifact store's console routes
// (the agent's `artifacts`), the console's stop route, and the console state members "active" and
// "tasks".
#pragma once

namespace zelt {

class Agent;

// Once, before the servers serve.
void registerWorkspace(Agent& agent);

}  // namespace zelt
