#include "workspace/area.h"

#include <memory>

#include "front/agent.h"
#include "front/console_state.h"
#include "front/reply.h"
#include "workspace/artifacts.h"
#include "workspace/tasks.h"

namespace zelt {

namespace {
// Files of each task that the console state shows.
constexpr std::size_t kStateFilesShown = 8;
}  // namespace

void registerWorkspace(Agent& agent) {
  FileTasks& tasks = agent.addPart(std::make_unique<FileTasks>());
  agent.artifacts = newArtifactService(agent);

  agent.routes.add(postRoute<EmptyBody>(Server::console, "/api/local/stop", Locking::agent, "EmptyBody",
                                        [&tasks](Agent&, const net::Request&, net::Response& w, EmptyBody&) {
                                          tasks.stopActive();
                                          okReply(w);
                                        }));

  agent.console.add("active", [&tasks](std::string& out) { out.append(tasks.active() ? "true" : "false"); });
  agent.console.add("tasks", [&tasks](std::string& out) {
    out.push_back('[');
    for (const auto& task : tasks.tasks()) {
      if (out.back() != '[') out.push_back(',');
      Json copy = toJson(*task);
      Json& files = copy["files"];
      if (files.size() > kStateFilesShown) files.erase(files.begin() + kStateFilesShown, files.end());
      appendJson(out, copy);
    }
    out.push_back(']');
  });
}

}  // namespace zelt
