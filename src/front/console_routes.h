// The front's own routes and console state members: the console state itself, the workspace
// switch, quit and the file manager, and the routes and members of the subsystems that the
// agent holds through front/subsystems.h (each with its fixed answer while it is absent).
// newAgent adds them; the areas add theirs from their own folders.
#pragma once

#include <cstddef>
#include <string>

#include "core/json.h"

namespace zelt {

class Agent;

// Request bodies of these routes.

struct WorkspaceBody {
  std::string path;
  static constexpr auto jsonFields = std::make_tuple(jsonField("path", &WorkspaceBody::path));
};

struct PermissionsBody {
  bool enabled = false;
  bool install = false;
  bool fullControl = false;
  static constexpr auto jsonFields =
      std::make_tuple(jsonField("enabled", &PermissionsBody::enabled), jsonField("install", &PermissionsBody::install),
                      jsonField("full_control", &PermissionsBody::fullControl));
};

struct AutoUpdateBody {
  bool enabled = false;
  static constexpr auto jsonFields = std::make_tuple(jsonField("enabled", &AutoUpdateBody::enabled));
};

struct UpdateCheckBody {
  bool applyNow = false;  // accepted; has no effect
  static constexpr auto jsonFields = std::make_tuple(jsonField("apply_now", &UpdateCheckBody::applyNow));
};

struct ScheduleAddBody {
  // A prompt may hold 1000 characters of any script, escaped as JSON.
  static constexpr std::size_t kBodyLimit = 16384;
  std::string spec;
  std::string prompt;
  static constexpr auto jsonFields =
      std::make_tuple(jsonField("spec", &ScheduleAddBody::spec), jsonField("prompt", &ScheduleAddBody::prompt));
};


void registerConsoleRoutes(Agent& agent);

}  // namespace zelt
