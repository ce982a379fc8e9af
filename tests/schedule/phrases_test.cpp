#include "schedule/phrases.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/zones.h"

namespace zelt {
namespace {

using test::at;
using test::FixedZone;
using test::kShanghai;

// Thursday 2026-10-22 10:00:00 in Shanghai.
const std::int64_t kNow = at(kShanghai, 2026, 10, 22, 10, 0);
const std::int64_t kToday = at(kShanghai, 2026, 10, 22, 0, 0);
constexpr std::int64_t kDay = 86400;

struct Accepted {
  std::string text;
  std::string kind;
  std::string summary;
  int hour;
  int minute;
  std::int64_t interval;
  std::int64_t firstRun;
};

TEST(ScheduleSpecTest, AcceptedRules) {
  const FixedZone zone(kShanghai);
  const std::vector<Accepted> cases = {
      {"定时每天 9:05", "daily", "每天 09:05", 9, 5, 0, kToday + kDay + 9 * 3600 + 5 * 60},
      {"每日9点整", "daily", "每天 09:00", 9, 0, 0, kToday + kDay + 9 * 3600},
      {"Daily 18：30", "daily", "每天 18:30", 18, 30, 0, kToday + 18 * 3600 + 30 * 60},
      {"DAILY 7时5分", "daily", "每天 07:05", 7, 5, 0, kToday + kDay + 7 * 3600 + 5 * 60},
      {"每天 23点", "daily", "每天 23:00", 23, 0, 0, kToday + 23 * 3600},
      {"每天 10:00", "daily", "每天 10:00", 10, 0, 0, kNow + kDay},  // now itself is not after now
      {"每天 10:01", "daily", "每天 10:01", 10, 1, 0, kNow + 60},
      {"  \t定时 \v每天\t0:0 \r\n", "daily", "每天 00:00", 0, 0, 0, kToday + kDay},
      {"每 10 秒", "interval", "每 10 秒", 0, 0, 10, kNow + 10},
      {"每隔 720 小时", "interval", "每 720 小时", 0, 0, 2592000, kNow + 2592000},
      {"every 2 hours", "interval", "每 2 小时", 0, 0, 7200, kNow + 7200},
      {"Every 5 MINS", "interval", "每 5 分钟", 0, 0, 300, kNow + 300},
      {"每007分钟", "interval", "每 7 分钟", 0, 0, 420, kNow + 420},
      {"每 43200 分钟", "interval", "每 43200 分钟", 0, 0, 2592000, kNow + 2592000},
      {"每 2592000 秒", "interval", "每 2592000 秒", 0, 0, 2592000, kNow + 2592000},
      {"每隔3个小时", "interval", "每 3 小时", 0, 0, 10800, kNow + 10800},
      {"每 30 秒钟", "interval", "每 30 秒", 0, 0, 30, kNow + 30},
      {"10分钟后", "once", "单次 10:10:00", 10, 10, 0, kNow + 600},
      {"90 secs later", "once", "单次 10:01:30", 10, 1, 0, kNow + 90},
      {"3个小时之后", "once", "单次 13:00:00", 13, 0, 0, kNow + 3 * 3600},
      {"0000015 秒后", "once", "单次 10:00:15", 10, 0, 0, kNow + 15},
      {"2026-12-31 23:59", "once", "单次 12-31 23:59", 23, 59, 0, at(kShanghai, 2026, 12, 31, 23, 59)},
      {"2028-2-29 8:05", "once", "单次 02-29 08:05", 8, 5, 0, at(kShanghai, 2028, 2, 29, 8, 5)},
      {"2026-10-22 10:01", "once", "单次 10-22 10:01", 10, 1, 0, kNow + 60},
      {"9:30", "once", "单次 09:30", 9, 30, 0, kToday + kDay + 9 * 3600 + 30 * 60},
      {"18:30", "once", "单次 18:30", 18, 30, 0, kToday + 18 * 3600 + 30 * 60},
      {"明天 11:00", "once", "单次 11:00", 11, 0, 0, kToday + kDay + 11 * 3600},
      {"今天 9点", "once", "单次 09:00", 9, 0, 0, kToday + kDay + 9 * 3600},
      {"今天11点整", "once", "单次 11:00", 11, 0, 0, kToday + 11 * 3600},
      {"明日 8点", "once", "单次 08:00", 8, 0, 0, kToday + kDay + 8 * 3600},
      {"21时15分", "once", "单次 21:15", 21, 15, 0, kToday + 21 * 3600 + 15 * 60},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.text);
    Result<ScheduleRule> rule = parseScheduleSpec(c.text, kNow, zone);
    ASSERT_TRUE(rule) << rule.error().message();
    EXPECT_EQ(rule->kind, c.kind);
    EXPECT_EQ(rule->summary, c.summary);
    EXPECT_EQ(rule->hour, c.hour);
    EXPECT_EQ(rule->minute, c.minute);
    EXPECT_EQ(rule->intervalSec, c.interval);
    EXPECT_EQ(rule->firstRunAt, c.firstRun);
  }
}

TEST(ScheduleSpecTest, RefusedRules) {
  const FixedZone zone(kShanghai);
  const std::string unknown = "无法识别定时规则，支持格式：每天 09:00、每 30 分钟、10分钟后、18:30";
  const std::string empty = "请输入定时时间（如：每天 09:00、每 30 分钟、10分钟后）";
  const std::string dateInvalid = "日期时间格式无效，示例：2026-10-21 15:30";
  const std::string tooLong = "循环间隔最长不超过 30 天";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", empty},
      {" \t\r\n", empty},
      {"定时", empty},
      {" 定时 \t", empty},
      {"每天 24:00", "每天定时的小时需在 0-23 之间，分钟需在 0-59 之间"},
      {"每天 9:60", "每天定时的小时需在 0-23 之间，分钟需在 0-59 之间"},
      {"每天 24点", "每天定时的小时需在 0-23 之间"},
      {"每 9 秒", "循环间隔最短为 10 秒"},
      {"每 0 分钟", "定时间隔必须大于 0"},
      {"every 000 hours", "定时间隔必须大于 0"},
      {"每隔 721 小时", tooLong},
      {"每 43201 分钟", tooLong},
      {"每 2592001 秒", tooLong},
      {"每 99999999999999999999 秒", tooLong},
      {"every 1000000000000000000000000000000 hours", tooLong},
      {"每 9223372036854775807 分钟", tooLong},
      {"0分钟后", "倒计时时间必须大于 0"},
      {"000 秒后", "倒计时时间必须大于 0"},
      {"90 seconds later", unknown},
      {"100000000000000000000000000000 秒后", "倒计时时间过长，请填写具体日期时间"},
      {"2026-2-30 10:00", dateInvalid},
      {"2027-2-29 10:00", dateInvalid},
      {"2100-2-29 10:00", dateInvalid},
      {"2026-13-01 10:00", dateInvalid},
      {"2026-0-01 10:00", dateInvalid},
      {"2026-12-32 10:00", dateInvalid},
      {"2026-4-31 10:00", dateInvalid},
      {"2026-12-31 24:00", dateInvalid},
      {"2026-12-31 23:60", dateInvalid},
      {"2026-10-22 09:59", "指定的单次执行时间已过，请填写未来的时间"},
      {"2026-10-22 10:00", "指定的单次执行时间已过，请填写未来的时间"},
      {"2000-2-29 10:00", "指定的单次执行时间已过，请填写未来的时间"},
      {"今天 25:00", "时间格式错误，小时需在 0-23 之间，分钟需在 0-59 之间"},
      {"9:61", "时间格式错误，小时需在 0-23 之间，分钟需在 0-59 之间"},
      {"25点", "时间格式错误，小时需在 0-23 之间"},
      {"打开记事本", unknown},
      {"每天 09:00 发日报", unknown},
      {"每天 9:00:00", unknown},
      {"2026/10/23 10:00", unknown},
      {"2026-10-23T10:00", unknown},
      // Only ASCII white space separates or is trimmed: an ideographic space is a character.
      {"每天\u300009:00", unknown},
      {"\u3000每天 09:00", unknown},
      {"每天 09:00\u3000", unknown},
      // Full-width digits are not digits of the grammar.
      {"每天 ０9:00", unknown},
      {"每天 \xff" "9:00", unknown},
      {"\xe6\xaf", unknown},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    Result<ScheduleRule> rule = parseScheduleSpec(text, kNow, zone);
    ASSERT_FALSE(rule) << rule->summary;
    EXPECT_EQ(rule.error().message(), message);
  }
}

// The longest countdown ends on 9999-12-31 at 23:59:59 in the zone; one second more is refused.
TEST(ScheduleSpecTest, LongestCountdownEndsWithTheYear9999) {
  for (int offset : {kShanghai, 0, test::kBakerIsland, test::kKiribati}) {
    SCOPED_TRACE(offset);
    const FixedZone zone(offset);
    const std::int64_t last = at(offset, 9999, 12, 31, 23, 59, 59);
    const std::int64_t seconds = last - kNow;
    Result<ScheduleRule> longest = parseScheduleSpec(std::to_string(seconds) + "秒后", kNow, zone);
    ASSERT_TRUE(longest) << longest.error().message();
    EXPECT_EQ(longest->firstRunAt, last);
    EXPECT_EQ(longest->summary, "单次 23:59:59");
    Result<ScheduleRule> over = parseScheduleSpec(std::to_string(seconds + 1) + "秒后", kNow, zone);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "倒计时时间过长，请填写具体日期时间");
  }
}

// The ends of days, months and years read the same in every zone.
TEST(ScheduleSpecTest, CalendarEndsInEveryZone) {
  for (int offset : {kShanghai, 0, test::kIndia, test::kNepal, test::kKiribati, test::kBakerIsland}) {
    SCOPED_TRACE(offset);
    const FixedZone zone(offset);
    const std::int64_t newYearsEve = at(offset, 2026, 12, 31, 23, 59, 59);

    Result<ScheduleRule> midnight = parseScheduleSpec("每天 00:00", newYearsEve, zone);
    ASSERT_TRUE(midnight);
    EXPECT_EQ(midnight->firstRunAt, newYearsEve + 1);

    Result<ScheduleRule> leap = parseScheduleSpec("明天 0点", at(offset, 2028, 2, 28, 12, 0), zone);
    ASSERT_TRUE(leap);
    EXPECT_EQ(leap->firstRunAt, at(offset, 2028, 2, 29, 0, 0));

    Result<ScheduleRule> lastMinute = parseScheduleSpec("2026-12-31 23:59", at(offset, 2026, 12, 31, 23, 58), zone);
    ASSERT_TRUE(lastMinute);
    EXPECT_EQ(lastMinute->firstRunAt, at(offset, 2026, 12, 31, 23, 59));
    EXPECT_EQ(lastMinute->summary, "单次 12-31 23:59");

    Result<ScheduleRule> acrossMidnight = parseScheduleSpec("1分钟后", at(offset, 2026, 12, 31, 23, 59, 30), zone);
    ASSERT_TRUE(acrossMidnight);
    EXPECT_EQ(acrossMidnight->firstRunAt, at(offset, 2027, 1, 1, 0, 0, 30));
    EXPECT_EQ(acrossMidnight->summary, "单次 00:00:30");
    EXPECT_EQ(acrossMidnight->hour, 0);
    EXPECT_EQ(acrossMidnight->minute, 0);

    ScheduledTask task;
    task.enabled = true;
    task.spec = "每天 00:00";
    task.prompt = "p";
    task.nextRunAt = at(offset, 2027, 1, 1, 0, 0);
    EXPECT_EQ(formatScheduleSummary(task.nextRunAt - 2 * kDay, task, zone).second,
              "下次：01-01 00:00 · 已执行 0 次 · 状态：等待触发");
  }
}

// "Today" is the date in the zone at now, and its time is turned into an instant with the
// offset in force then: across a change to summer time the same rule lands on the new offset.
TEST(ScheduleSpecTest, TodayTakesTheOffsetInForce) {
  // The clocks go from +1 to +2 at 01:00 UTC on 2027-03-28.
  const std::int64_t change = at(0, 2027, 3, 28, 1, 0);
  const test::SteppedZone zone(3600, 7200, change);
  Result<ScheduleRule> rule = parseScheduleSpec("每天 09:00", at(3600, 2027, 3, 28, 0, 30), zone);
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->firstRunAt, at(7200, 2027, 3, 28, 9, 0));
  // 02:30 does not exist that day: it is read with the offset before the change.
  Result<ScheduleRule> gap = parseScheduleSpec("2027-3-28 2:30", at(3600, 2027, 3, 27, 0, 0), zone);
  ASSERT_TRUE(gap);
  EXPECT_EQ(gap->firstRunAt, at(3600, 2027, 3, 28, 2, 30));
}

struct InlineCase {
  std::string text;
  std::optional<std::pair<std::string, std::string>> command;
};

TEST(InlineScheduleCommandTest, Commands) {
  const FixedZone zone(kShanghai);
  using P = std::pair<std::string, std::string>;
  const std::vector<InlineCase> cases = {
      {"每天 09:00 发日报", P{"每天 09:00", "发日报"}},
      {"10分钟后 提醒我喝水", P{"10分钟后", "提醒我喝水"}},
      {"打开记事本", std::nullopt},
      {"定时任务：每天9点", std::nullopt},
      {"定时任务：每天9点 发日报", P{"每天9点", "发日报"}},
      {"定时任务:每5分钟 喝水", P{"每5分钟", "喝水"}},
      {"18:30 开会", std::nullopt},
      {"定时 18:30 开会", P{"18:30", "开会"}},
      {"添加定时任务 明天 9点 交周报", P{"明天 9点", "交周报"}},
      {"创建定时任务 2026-12-31 23:59  发  年终总结", P{"2026-12-31 23:59", "发 年终总结"}},
      {"每 30 分钟 看看邮件 然后回复", P{"每 30 分钟", "看看邮件 然后回复"}},
      {"每天 09:00 ，发日报", P{"每天 09:00", "发日报"}},
      {"每天 09:00 ：、, 发日报", P{"每天 09:00", "发日报"}},
      {"10 分钟 后 喝水", P{"10 分钟 后", "喝水"}},
      {"90 Secs Later 站起来", P{"90 Secs Later", "站起来"}},
      {"每天 09:00", std::nullopt},
      {"每天 09:00 ，", std::nullopt},
      {"every 2 hours 喝水", std::nullopt},
      {"定时 every 2 hours 喝水", P{"every 2 hours", "喝水"}},
      {"每0 分钟 喝水", std::nullopt},
      {"每 0 分钟 喝水", std::nullopt},
      {"每天\u300009:00 发日报", std::nullopt},
      {"每天 09:00\u3000发日报", std::nullopt},
      {"  每天 09:00 a   b  ", P{"每天 09:00", "a b"}},
      {"", std::nullopt},
      {"定时任务：", std::nullopt},
  };
  for (const InlineCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<InlineScheduleCommand> got = parseInlineScheduleCommand(c.text, kNow, zone);
    ASSERT_EQ(got.has_value(), c.command.has_value());
    if (!got) continue;
    EXPECT_EQ(got->spec, c.command->first);
    EXPECT_EQ(got->prompt, c.command->second);
    // What the chat box hands over is read again by the grammar.
    EXPECT_TRUE(parseScheduleSpec(got->spec, kNow, zone));
  }
}

struct SummaryCase {
  bool enabled;
  std::int64_t nextRun;  // relative to kNow unless absolute
  bool absolute;
  std::string next;
};

TEST(ScheduleSummaryTest, Lines) {
  const FixedZone zone(kShanghai);
  const std::vector<SummaryCase> cases = {
      {false, 90, false, "未启用"},
      {true, 0, true, "待定"},
      {true, -5, true, "待定"},
      {true, 0, false, "即将执行"},
      {true, -10, false, "即将执行"},
      {true, 1, false, "10:00:01（1秒后）"},
      {true, 59, false, "10:00:59（59秒后）"},
      {true, 60, false, "10:01（1分钟后）"},
      {true, 90, false, "10:01（1分钟后）"},
      {true, 3599, false, "10:59（59分钟后）"},
      {true, 3600, false, "11:00（1小时0分后）"},
      {true, 3600 + 119, false, "11:01（1小时1分后）"},
      {true, kDay - 1, false, "09:59（23小时59分后）"},
      {true, kDay, false, "10-23 10:00"},
      {true, 25 * 3600, false, "10-23 11:00"},
  };
  for (const SummaryCase& c : cases) {
    SCOPED_TRACE(c.next);
    ScheduledTask task;
    task.enabled = c.enabled;
    task.spec = "每天 09:00";
    task.prompt = "发日报";
    task.nextRunAt = c.absolute ? c.nextRun : kNow + c.nextRun;
    const ScheduleSummary s = formatScheduleSummary(kNow, task, zone);
    EXPECT_EQ(s.first, std::string(c.enabled ? "● [启用]" : "○ [已暂停]") + " 每天 09:00 · 发日报");
    EXPECT_EQ(s.second, "下次：" + c.next + " · 已执行 0 次 · 状态：等待触发");
  }
  ScheduledTask done;
  done.enabled = true;
  done.spec = "每 10 秒";
  done.prompt = "看一眼";
  done.nextRunAt = kNow + 10;
  done.runCount = 12;
  done.lastMessage = "已触发执行（09:59:50）";
  EXPECT_EQ(formatScheduleSummary(kNow, done, zone).second,
            "下次：10:00:10（10秒后） · 已执行 12 次 · 状态：已触发执行（09:59:50）");
}

}  // namespace
}  // namespace zelt
