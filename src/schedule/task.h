// A scheduled prompt as "schedules.json" and the schedule routes carry it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json.h"

namespace zelt {

inline constexpr std::string_view kKindDaily = "daily";
inline constexpr std::string_view kKindInterval = "interval";
inline constexpr std::string_view kKindOnce = "once";

inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStateDone = "done";
inline constexpr std::string_view kStateFailed = "failed";
inline constexpr std::string_view kStateInterrupted = "interrupted";

struct ScheduledTask {
  std::string id;    // 16 lower-case hexadecimal digits
  std::string spec;  // the rule's normalised summary ("每天 09:00")
  std::string kind;  // "daily", "interval" or "once"
  std::int64_t hour = 0;
  std::int64_t minute = 0;
  std::int64_t intervalSec = 0;
  std::string prompt;
  bool enabled = false;
  std::int64_t nextRunAt = 0;  // Unix seconds; 0 or less: none
  std::int64_t lastRunAt = 0;
  std::string lastState;  // "", "running", "done", "failed", "interrupted"
  std::string lastMessage;
  std::string lastConvID;
  std::int64_t runCount = 0;
  std::int64_t createdAt = 0;

  static constexpr auto jsonFields = std::make_tuple(
      jsonField("id", &ScheduledTask::id), jsonField("spec", &ScheduledTask::spec),
      jsonField("kind", &ScheduledTask::kind), jsonField("hour", &ScheduledTask::hour, omitEmpty),
      jsonField("minute", &ScheduledTask::minute, omitEmpty),
      jsonField("interval_sec", &ScheduledTask::intervalSec, omitEmpty), jsonField("prompt", &ScheduledTask::prompt),
      jsonField("enabled", &ScheduledTask::enabled), jsonField("next_run_at", &ScheduledTask::nextRunAt),
      jsonField("last_run_at", &ScheduledTask::lastRunAt, omitEmpty),
      jsonField("last_state", &ScheduledTask::lastState, omitEmpty),
      jsonField("last_message", &ScheduledTask::lastMessage, omitEmpty),
      jsonField("last_conv_id", &ScheduledTask::lastConvID, omitEmpty),
      jsonField("run_count", &ScheduledTask::runCount), jsonField("created_at", &ScheduledTask::createdAt));
};

}  // namespace zelt
