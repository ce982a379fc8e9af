// Schedule phrases come from the user (the schedule form, the chat box) and reach the grammar
// unfiltered. Besides crashes and sanitizer reports, this target checks:
//   - an accepted rule is sane: a known kind, hour and minute in range, an interval of 10 s to
//     30 days for "interval" only, a first run after now and on 9999-12-31 at the latest, and a
//     summary that the grammar reads again to the same rule when the kind is daily or interval;
//   - a refusal carries one of the grammar's messages;
//   - a recognised chat command has a non-empty prompt and a rule the grammar accepts.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "schedule/phrases.h"

namespace {

class Zone final : public zelt::LocalZone {
public:
  explicit Zone(int offset) : offset_(offset) {}
  int offsetAt(std::int64_t) const override { return offset_; }

private:
  int offset_;
};

const std::set<std::string>& messages() {
  static const std::set<std::string> all = {
      "请输入定时时间（如：每天 09:00、每 30 分钟、10分钟后）",
      "无法识别定时规则，支持格式：每天 09:00、每 30 分钟、10分钟后、18:30",
      "每天定时的小时需在 0-23 之间，分钟需在 0-59 之间",
      "每天定时的小时需在 0-23 之间",
      "定时间隔必须大于 0",
      "循环间隔最短为 10 秒",
      "循环间隔最长不超过 30 天",
      "倒计时时间必须大于 0",
      "倒计时时间过长，请填写具体日期时间",
      "日期时间格式无效，示例：2026-10-21 15:30",
      "指定的单次执行时间已过，请填写未来的时间",
      "时间格式错误，小时需在 0-23 之间，分钟需在 0-59 之间",
      "时间格式错误，小时需在 0-23 之间",
  };
  return all;
}

void check(bool ok) {
  if (!ok) std::abort();
}

void checkRule(std::string_view text, std::int64_t now, const zelt::LocalZone& zone) {
  zelt::Result<zelt::ScheduleRule> rule = zelt::parseScheduleSpec(text, now, zone);
  if (!rule) {
    check(messages().count(rule.error().message()) == 1);
    return;
  }
  check(rule->kind == "daily" || rule->kind == "interval" || rule->kind == "once");
  check(rule->hour >= 0 && rule->hour <= 23 && rule->minute >= 0 && rule->minute <= 59);
  check(rule->firstRunAt > now &&
        rule->firstRunAt <= std::max<std::int64_t>(now + 2 * 86400, zelt::kLastRunInstant + 86400));
  if (rule->kind == "interval") {
    check(rule->intervalSec >= 10 && rule->intervalSec <= 30 * 86400);
    check(rule->firstRunAt == now + rule->intervalSec);
  } else {
    check(rule->intervalSec == 0);
  }
  if (rule->kind == "daily") check(rule->firstRunAt - now <= 86400);
  if (rule->kind != "once") {
    zelt::Result<zelt::ScheduleRule> again = zelt::parseScheduleSpec(rule->summary, now, zone);
    check(again.ok() && again->summary == rule->summary && again->firstRunAt == rule->firstRunAt);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // 2026-10-22 02:00 UTC, and the last minute of 9999 in UTC.
  constexpr std::int64_t kInstants[] = {1792634400, zelt::kLastRunInstant - 60};
  const Zone zones[] = {Zone(8 * 3600), Zone(-12 * 3600), Zone(14 * 3600), Zone(5 * 3600 + 45 * 60)};
  for (std::int64_t now : kInstants) {
    for (const Zone& zone : zones) {
      checkRule(text, now, zone);
      std::optional<zelt::InlineScheduleCommand> command = zelt::parseInlineScheduleCommand(text, now, zone);
      if (command) {
        check(!command->prompt.empty());
        check(zelt::parseScheduleSpec(command->spec, now, zone).ok());
      }
    }
  }
  return 0;
}
