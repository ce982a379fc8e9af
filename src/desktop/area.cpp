#include "desktop/area.h"

#include <utility>

#include "desktop/control.h"

namespace zelt {

void registerDesktop(Agent& agent, std::unique_ptr<DesktopBackend> backend) {
  if (!backend) backend = newDesktopBackend();
  DesktopControlOptions options;
  options.clock = &agent.clock();
  agent.desktop = std::make_unique<DesktopControl>(std::move(backend), options);
}

}  // namespace zelt
