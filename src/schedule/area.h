// The scheduler in the client: made at start-up with the agent's busy test and the center's
// "ai" call as the way a prompt is sent.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "schedule/scheduler.h"

namespace zelt {

class Agent;
class CloudClient;

inline constexpr std::string_view kScheduleNoAccount = "账号服务未初始化";
inline constexpr std::string_view kScheduleSignedOut = "请先登录手机号账号后再执行定时任务";
inline constexpr std::string_view kScheduleDesktopOff = "电脑控制已停止，请手动恢复控制后再运行定时任务";
inline constexpr std::string_view kScheduleSignInExpired = "账号登录已失效，请重新登录";

// The agent is busy with something a prompt would disturb: a workspace file task active or
// running, a chat step running or its receipt not yet reported, an install job planned or
// running (desktop control has no install job yet: never busy for it). Takes the agent's lock
// and the account connection's one after the other; call it holding no lock.
bool isBusyWithoutScheduler(Agent& agent, CloudClient* cloud);

// Sends the prompt as a new chat conversation for this computer: the refusals of a missing
// account connection, a missing sign-in and desktop operation switched off; desktop activity is
// marked so that the command loop polls quickly; then "ai" with "/api/ai/chat". The new
// conversation's id; a 401 of the center gives "账号登录已失效，请重新登录".
Result<std::string> defaultTrigger(Agent& agent, CloudClient* cloud, const Context& context, const std::string& prompt);

// The scheduler of this agent with the two above; options give the clock, zone and tickers.
// Not yet loaded or started.
std::unique_ptr<DesktopScheduler> newDesktopScheduler(Agent& agent, CloudClient* cloud,
                                                      const std::filesystem::path& stateDir,
                                                      SchedulerOptions options = {});

}  // namespace zelt
