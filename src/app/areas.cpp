#include "app/areas.h"

#include "center/area.h"
#include "desktop/area.h"
#include "phone/area.h"
#include "workspace/area.h"

namespace zelt {

void registerAreas(Agent& agent) {
  registerWorkspace(agent);
  registerDesktop(agent);
  registerPhone(agent);
  registerCenter(agent);
}

}  // namespace zelt
