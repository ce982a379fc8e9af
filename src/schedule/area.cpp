#include "schedule/area.h"

#include <utility>

#include "center/cloud.h"
#include "core/token.h"
#include "front/agent.h"
#include "workspace/tasks.h"

namespace zelt {

bool isBusyWithoutScheduler(Agent& agent, CloudClient* cloud) {
  {
    auto lock = agent.lock();
    if (FileTasks* files = agent.findPart<FileTasks>()) {
      if (files->active()) return true;
      for (const auto& task : files->tasks()) {
        if (task->state == TaskState::running) return true;
      }
    }
  }
  return cloud != nullptr && cloud->chatBusy();
}

Result<std::string> defaultTrigger(Agent& agent, CloudClient* cloud, const Context& context, const std::string& prompt) {
  if (cloud == nullptr) return Error(std::string(kScheduleNoAccount));
  const CloudClient::SignIn taken = cloud->snapshot();
  if (taken.config.token.empty()) return Error(std::string(kScheduleSignedOut));
  if (!agent.desktop || !agent.desktop->enabled()) return Error(std::string(kScheduleDesktopOff));
  agent.desktop->touch();

  const std::string conversation = token().substr(0, 32);
  const std::string request = token().substr(0, 32);
  Json body{{"request_id", request},
            {"conversation_id", conversation},
            {"messages", Json::array({Json{{"role", "user"}, {"content", prompt}}})},
            {"model", "deepseek"},
            {"desktop_id", taken.config.deviceID}};
  const CallOutcome outcome =
      cloud->call(context, "ai", taken.config.token, Json{{"path", "/api/ai/chat"}, {"body", std::move(body)}});
  if (outcome.error) {
    // The command loop signs out at its next round; a run only reports it.
    if (outcome.status == 401) return Error(std::string(kScheduleSignInExpired));
    return outcome.error;
  }
  return conversation;
}

std::unique_ptr<DesktopScheduler> newDesktopScheduler(Agent& agent, CloudClient* cloud,
                                                      const std::filesystem::path& stateDir, SchedulerOptions options) {
  if (!options.busy) options.busy = [&agent, cloud] { return isBusyWithoutScheduler(agent, cloud); };
  if (!options.trigger) {
    options.trigger = [&agent, cloud](const Context& context, const std::string& prompt) {
      return defaultTrigger(agent, cloud, context, prompt);
    };
  }
  return std::make_unique<DesktopScheduler>(stateDir, std::move(options));
}

}  // namespace zelt
