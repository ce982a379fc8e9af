// Every area's registration in the agent, in the order in which they stand on each other. A new
// area adds one line here and nothing anywhere else outside its folder.
#pragma once

namespace zelt {

class Agent;

// Once per agent, before the servers serve.
void registerAreas(Agent& agent);

}  // namespace zelt
