// The account area in the agent: the console's account routes under "/api/local/cloud/", served
// by the cloud client (503 "账号连接未启用" while the agent has none).
#pragma once

namespace zelt {

class Agent;

// Once, before the servers serve.
void registerCenter(Agent& agent);

}  // namespace zelt
