// The phone area in the agent: the pairing part, the phone page's routes (pairing, and for the
// paired phone its status and file tasks), the console's pairing routes (approve, new code,
// revoke), and the console state members "code", "code_expires", "pending" and "phone".
#pragma once

#include <cstddef>
#include <string>

#include "core/json.h"

namespace zelt {

class Agent;

// Request bodies of these routes.

struct PairBody {
  std::string code;
  std::string name;
  static constexpr auto jsonFields =
      std::make_tuple(jsonField("code", &PairBody::code), jsonField("name", &PairBody::name));
};

struct AllowBody {
  bool allow = false;
  static constexpr auto jsonFields = std::make_tuple(jsonField("allow", &AllowBody::allow));
};

struct CommandBody {
  std::string command;
  static constexpr auto jsonFields = std::make_tuple(jsonField("command", &CommandBody::command));
};


// The largest file-task inventory the phone downloads ("/api/result").
inline constexpr std::size_t kMaxResultDownload = 2 * 1024 * 1024;

// Once, before the servers serve, after registerWorkspace (the phone's file tasks are
// cancelled with its session).
void registerPhone(Agent& agent);

}  // namespace zelt
