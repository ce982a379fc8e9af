// Desktop control's place in the agent.
#pragma once

#include <memory>

#include "desktop/backend.h"
#include "front/agent.h"

namespace zelt {

// Attaches the desktop control, driving the given backend (this system's when none is given), to
// the agent. Before the account connection is made: it hands the control its base address.
void registerDesktop(Agent& agent, std::unique_ptr<DesktopBackend> backend = nullptr);

}  // namespace zelt
