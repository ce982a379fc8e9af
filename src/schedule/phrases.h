// The schedule phrases: the short rules users write for a scheduled prompt ("每天 09:00",
// "每 30 分钟", "10分钟后", "18:30", "2026-10-21 15:30"), the recognition of a schedule command
// typed into the chat box, and the two lines that describe a task in the window's list.
//
// All times are Unix seconds and are read in the zone given (the computer's local time). White
// space is ASCII white space throughout (tab, line feed, vertical tab, form feed, carriage return,
// space): trimming, splitting into words and the patterns alike, so an ideographic space U+3000 is
// an ordinary character here. Lower-casing touches ASCII letters only. Every refusal carries its
// fixed message, shown to the user unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/localzone.h"
#include "schedule/task.h"

namespace zelt {

// A parsed rule.
struct ScheduleRule {
  std::string kind;             // "daily", "interval" or "once"
  std::string summary;          // the normalised text stored as the task's "spec"
  int hour = 0;                 // daily: the time; once: the run's hour and minute
  int minute = 0;
  std::int64_t intervalSec = 0;  // interval only
  std::int64_t firstRunAt = 0;   // Unix seconds
};

// Reads a rule at the instant now. Refusals: the messages of the grammar, and
// "倒计时时间过长，请填写具体日期时间" for a countdown whose run would fall after 9999-12-31.
Result<ScheduleRule> parseScheduleSpec(std::string_view text, std::int64_t now, const LocalZone& zone);

// A schedule command typed into the chat box: the rule as the user typed its words (joined by
// single spaces, so that parseScheduleSpec reads it again) and the prompt.
struct InlineScheduleCommand {
  std::string spec;
  std::string prompt;
};

// The command in the text, or none when the text is not one.
std::optional<InlineScheduleCommand> parseInlineScheduleCommand(std::string_view text, std::int64_t now,
                                                                const LocalZone& zone);

// The two lines of a task in the schedule list.
struct ScheduleSummary {
  std::string first;   // "● [启用] 每天 09:00 · 发日报"
  std::string second;  // "下次：09:00（1小时0分后） · 已执行 0 次 · 状态：等待触发"
};

ScheduleSummary formatScheduleSummary(std::int64_t now, const ScheduledTask& task, const LocalZone& zone);

// The next time the zone's clocks show hour:minute:00: today's, when that is after now, else
// that instant 24 hours later.
std::int64_t nextLocalTime(std::int64_t now, int hour, int minute, const LocalZone& zone);

// ASCII white space (tab, LF, VT, FF, CR, space).
bool isAsciiSpace(char c) noexcept;
// The text without leading and trailing ASCII white space.
std::string_view trimAscii(std::string_view text) noexcept;

// The largest countdown run time: 9999-12-31 23:59:59 UTC.
inline constexpr std::int64_t kLastRunInstant = 253402300799;

}  // namespace zelt
