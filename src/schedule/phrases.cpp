#include "schedule/phrases.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <vector>

#include "core/text.h"

namespace zelt {
namespace {

constexpr std::string_view kEmptyRule = "请输入定时时间（如：每天 09:00、每 30 分钟、10分钟后）";
constexpr std::string_view kUnknownRule = "无法识别定时规则，支持格式：每天 09:00、每 30 分钟、10分钟后、18:30";
constexpr std::string_view kDailyTimeRange = "每天定时的小时需在 0-23 之间，分钟需在 0-59 之间";
constexpr std::string_view kDailyHourRange = "每天定时的小时需在 0-23 之间";
constexpr std::string_view kIntervalZero = "定时间隔必须大于 0";
constexpr std::string_view kIntervalShort = "循环间隔最短为 10 秒";
constexpr std::string_view kIntervalLong = "循环间隔最长不超过 30 天";
constexpr std::string_view kCountdownZero = "倒计时时间必须大于 0";
constexpr std::string_view kCountdownLong = "倒计时时间过长，请填写具体日期时间";
constexpr std::string_view kDateInvalid = "日期时间格式无效，示例：2026-10-21 15:30";
constexpr std::string_view kDatePassed = "指定的单次执行时间已过，请填写未来的时间";
constexpr std::string_view kOnceTimeRange = "时间格式错误，小时需在 0-23 之间，分钟需在 0-59 之间";
constexpr std::string_view kOnceHourRange = "时间格式错误，小时需在 0-23 之间";

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kLongestInterval = 30 * kDay;

// The patterns as the grammar states them; "\s" stands for ASCII white space (RE2's own "\s"
// leaves out the vertical tab) and "\d" is RE2's ASCII digit. Texts are matched as UTF-8, so a
// class such as [:：点时] is a class of characters.
constexpr std::string_view kUnits = "(秒|秒钟|分钟|分|小时|个?小时|s|sec|m|min|h|hr|hour)s?";

std::string pattern(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 's') {
      out.append("[\\t\\n\\v\\f\\r ]");
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

struct Grammar {
  RE2 dailyTime{pattern(R"(^(?:每天|每日|daily)\s*(\d{1,2})\s*[:：点时]\s*(\d{1,2})(?:\s*分)?$)")};
  RE2 dailyHour{pattern(R"(^(?:每天|每日|daily)\s*(\d{1,2})\s*[点时](?:整)?$)")};
  RE2 interval{pattern(std::string(R"(^(?:每隔?|every)\s*(\d+)\s*)") + std::string(kUnits) + "$")};
  RE2 countdown{pattern(std::string(R"(^(\d+)\s*)") + std::string(kUnits) + R"(\s*(?:后|之后|later)$)")};
  RE2 dateTime{pattern(R"(^(\d{4}-\d{1,2}-\d{1,2})\s+(\d{1,2}):(\d{1,2})$)")};
  RE2 onceTime{pattern(R"(^(?:(今天|明天|明日)\s*)?(\d{1,2})\s*[:：点时]\s*(\d{1,2})(?:\s*分)?$)")};
  RE2 onceHour{pattern(R"(^(?:(今天|明天|明日)\s*)?(\d{1,2})\s*[点时](?:整)?$)")};
};

// Compiled once, at the first use.
const Grammar& grammar() {
  static const Grammar g;
  return g;
}

// Digits read as a count; none when the value does not fit (the callers refuse it as too long).
std::optional<std::int64_t> readCount(std::string_view digits) {
  std::int64_t value = 0;
  for (char c : digits) {
    const int d = c - '0';
    if (value > (std::numeric_limits<std::int64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

// The count as written, without leading zeros ("0" for a count of zeros).
std::string_view withoutLeadingZeros(std::string_view digits) {
  const std::size_t first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? std::string_view("0") : digits.substr(first);
}

enum class Unit { second, minute, hour };

Unit unitOf(std::string_view unit) {
  if (unit == "s" || unit == "sec" || unit == "秒" || unit == "秒钟") return Unit::second;
  if (unit == "m" || unit == "min" || unit == "分" || unit == "分钟") return Unit::minute;
  return Unit::hour;
}

std::int64_t secondsOf(Unit unit) {
  switch (unit) {
    case Unit::second: return 1;
    case Unit::minute: return 60;
    case Unit::hour: return 3600;
  }
  return 1;
}

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string twoDigits(std::int64_t a, std::int64_t b, const char* separator) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%02lld%s%02lld", static_cast<long long>(a), separator,
                static_cast<long long>(b));
  return buffer;
}

std::string clockText(const CivilTime& c, bool seconds) {
  std::string out = twoDigits(c.hour, c.minute, ":");
  if (seconds) {
    out.push_back(':');
    out.push_back(static_cast<char>('0' + c.second / 10));
    out.push_back(static_cast<char>('0' + c.second % 10));
  }
  return out;
}

// Today at hour:minute:00 in the zone; 24 hours later when that is not after now (or when the
// caller asks for tomorrow).
std::int64_t nextAt(std::int64_t now, int hour, int minute, const LocalZone& zone, bool tomorrow) {
  CivilTime today = localCivil(zone, now);
  today.hour = hour;
  today.minute = minute;
  today.second = 0;
  std::int64_t at = instantOfLocal(zone, today);
  if (tomorrow || at <= now) at += kDay;
  return at;
}

int smallNumber(std::string_view digits) { return static_cast<int>(readCount(digits).value_or(100)); }

Result<ScheduleRule> daily(std::int64_t now, const LocalZone& zone, int hour, int minute) {
  ScheduleRule rule;
  rule.kind = std::string(kKindDaily);
  rule.hour = hour;
  rule.minute = minute;
  rule.summary = "每天 " + twoDigits(hour, minute, ":");
  rule.firstRunAt = nextAt(now, hour, minute, zone, false);
  return rule;
}

Result<ScheduleRule> once(std::int64_t now, const LocalZone& zone, std::string_view dayWord, int hour, int minute) {
  ScheduleRule rule;
  rule.kind = std::string(kKindOnce);
  rule.hour = hour;
  rule.minute = minute;
  rule.summary = "单次 " + twoDigits(hour, minute, ":");
  rule.firstRunAt = nextAt(now, hour, minute, zone, dayWord == "明天" || dayWord == "明日");
  return rule;
}

Result<ScheduleRule> every(std::int64_t now, std::string_view digits, std::string_view unitText) {
  const std::optional<std::int64_t> count = readCount(digits);
  if (count && *count < 1) return Error(std::string(kIntervalZero));
  const Unit unit = unitOf(unitText);
  if (unit == Unit::second && count && *count < 10) return Error(std::string(kIntervalShort));
  // Compared as a count of the unit, so that no product can overflow.
  if (!count || *count > kLongestInterval / secondsOf(unit)) return Error(std::string(kIntervalLong));
  ScheduleRule rule;
  rule.kind = std::string(kKindInterval);
  rule.intervalSec = *count * secondsOf(unit);
  const std::string written(withoutLeadingZeros(digits));
  switch (unit) {
    case Unit::second: rule.summary = "每 " + written + " 秒"; break;
    case Unit::minute: rule.summary = "每 " + written + " 分钟"; break;
    case Unit::hour: rule.summary = "每 " + written + " 小时"; break;
  }
  rule.firstRunAt = now + rule.intervalSec;
  return rule;
}

Result<ScheduleRule> countdown(std::int64_t now, const LocalZone& zone, std::string_view digits,
                               std::string_view unitText) {
  const std::optional<std::int64_t> count = readCount(digits);
  if (count && *count < 1) return Error(std::string(kCountdownZero));
  const std::int64_t unit = secondsOf(unitOf(unitText));
  // The run must be a time that a date can name: on 9999-12-31 at the latest, in the zone. The
  // first bound (a day of slack for zones west of UTC) keeps the product from overflowing.
  if (!count || now > kLastRunInstant || *count > (kLastRunInstant + kDay - now) / unit) {
    return Error(std::string(kCountdownLong));
  }
  const std::int64_t at = now + *count * unit;
  if (at + zone.offsetAt(at) > kLastRunInstant) return Error(std::string(kCountdownLong));
  const CivilTime local = localCivil(zone, at);
  ScheduleRule rule;
  rule.kind = std::string(kKindOnce);
  rule.hour = local.hour;
  rule.minute = local.minute;
  rule.summary = "单次 " + clockText(local, true);
  rule.firstRunAt = at;
  return rule;
}

Result<ScheduleRule> dateAndTime(std::int64_t now, const LocalZone& zone, std::string_view date,
                                 std::string_view hourText, std::string_view minuteText) {
  const std::size_t dash1 = date.find('-');
  const std::size_t dash2 = date.find('-', dash1 + 1);
  CivilTime c;
  c.year = smallNumber(date.substr(0, dash1));
  c.month = smallNumber(date.substr(dash1 + 1, dash2 - dash1 - 1));
  c.day = smallNumber(date.substr(dash2 + 1));
  c.hour = smallNumber(hourText);
  c.minute = smallNumber(minuteText);
  if (!validCivil(c)) return Error(std::string(kDateInvalid));
  const std::int64_t at = instantOfLocal(zone, c);
  if (at <= now) return Error(std::string(kDatePassed));
  ScheduleRule rule;
  rule.kind = std::string(kKindOnce);
  rule.hour = c.hour;
  rule.minute = c.minute;
  rule.summary = "单次 " + twoDigits(c.month, c.day, "-") + " " + twoDigits(c.hour, c.minute, ":");
  rule.firstRunAt = at;
  return rule;
}

constexpr std::array<std::string_view, 8> kCommandPrefixes = {
    "定时任务：", "定时任务:", "定时任务 ", "添加定时任务 ", "创建定时任务 ", "定时：", "定时:", "定时 ",
};

std::vector<std::string_view> splitWords(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isAsciiSpace(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !isAsciiSpace(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

std::string joinWords(const std::vector<std::string_view>& words, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out.push_back(' ');
    out.append(words[i]);
  }
  return out;
}

// The prompt without the punctuation and spaces that separate it from the rule.
std::string_view withoutLeadingSeparators(std::string_view text) {
  for (bool again = true; again;) {
    again = false;
    for (std::string_view s : {"，", ",", "、", "：", ":", " "}) {
      if (text.starts_with(s)) {
        text.remove_prefix(s.size());
        again = true;
      }
    }
  }
  return text;
}

bool looksLikeRule(std::string_view candidate) {
  if (candidate.starts_with("每天") || candidate.starts_with("每日") || candidate.starts_with("每隔") ||
      candidate.starts_with("每 ")) {
    return true;
  }
  constexpr std::string_view kEvery = "每";
  if (candidate.starts_with(kEvery) && candidate.size() > kEvery.size()) {
    const char next = candidate[kEvery.size()];
    if (next >= '1' && next <= '9') return true;
  }
  return RE2::FullMatch(lowerAscii(candidate), grammar().countdown);
}

std::string nextRunText(std::int64_t now, const ScheduledTask& task, const LocalZone& zone) {
  if (!task.enabled) return "未启用";
  if (task.nextRunAt <= 0) return "待定";
  const CivilTime at = localCivil(zone, task.nextRunAt);
  // A difference too large to hold is simply more than a day ahead (or long past).
  std::int64_t d = 0;
  if (__builtin_sub_overflow(task.nextRunAt, now, &d)) {
    d = now < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  if (d <= 0) return "即将执行";
  if (d < 60) return clockText(at, true) + "（" + std::to_string(d) + "秒后）";
  if (d < 3600) return clockText(at, false) + "（" + std::to_string(d / 60) + "分钟后）";
  if (d >= kDay) return twoDigits(at.month, at.day, "-") + " " + clockText(at, false);
  return clockText(at, false) + "（" + std::to_string(d / 3600) + "小时" + std::to_string(d % 3600 / 60) + "分后）";
}

}  // namespace

std::int64_t nextLocalTime(std::int64_t now, int hour, int minute, const LocalZone& zone) {
  return nextAt(now, hour, minute, zone, false);
}

bool isAsciiSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trimAscii(std::string_view text) noexcept {
  while (!text.empty() && isAsciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isAsciiSpace(text.back())) text.remove_suffix(1);
  return text;
}

Result<ScheduleRule> parseScheduleSpec(std::string_view text, std::int64_t now, const LocalZone& zone) {
  text = trimAscii(text);
  if (text.starts_with("定时")) text = trimAscii(text.substr(std::string_view("定时").size()));
  if (text.empty()) return Error(std::string(kEmptyRule));
  const std::string lower = lowerAscii(text);
  const Grammar& g = grammar();
  std::string a;
  std::string b;
  std::string c;
  if (RE2::FullMatch(lower, g.dailyTime, &a, &b)) {
    const int hour = smallNumber(a);
    const int minute = smallNumber(b);
    if (hour > 23 || minute > 59) return Error(std::string(kDailyTimeRange));
    return daily(now, zone, hour, minute);
  }
  if (RE2::FullMatch(lower, g.dailyHour, &a)) {
    const int hour = smallNumber(a);
    if (hour > 23) return Error(std::string(kDailyHourRange));
    return daily(now, zone, hour, 0);
  }
  if (RE2::FullMatch(lower, g.interval, &a, &b)) return every(now, a, b);
  if (RE2::FullMatch(lower, g.countdown, &a, &b)) return countdown(now, zone, a, b);
  if (RE2::FullMatch(lower, g.dateTime, &a, &b, &c)) return dateAndTime(now, zone, a, b, c);
  if (RE2::FullMatch(lower, g.onceTime, &a, &b, &c)) {
    const int hour = smallNumber(b);
    const int minute = smallNumber(c);
    if (hour > 23 || minute > 59) return Error(std::string(kOnceTimeRange));
    return once(now, zone, a, hour, minute);
  }
  if (RE2::FullMatch(lower, g.onceHour, &a, &b)) {
    const int hour = smallNumber(b);
    if (hour > 23) return Error(std::string(kOnceHourRange));
    return once(now, zone, a, hour, 0);
  }
  return Error(std::string(kUnknownRule));
}

std::optional<InlineScheduleCommand> parseInlineScheduleCommand(std::string_view text, std::int64_t now,
                                                                const LocalZone& zone) {
  text = trimAscii(text);
  bool prefixed = false;
  for (std::string_view prefix : kCommandPrefixes) {
    if (text.starts_with(prefix)) {
      text = trimAscii(text.substr(prefix.size()));
      prefixed = true;
      break;
    }
  }
  const std::vector<std::string_view> words = splitWords(text);
  if (words.size() < 2) return std::nullopt;
  for (std::size_t n = std::min<std::size_t>(words.size() - 1, 3); n >= 1; --n) {
    std::string candidate = joinWords(words, 0, n);
    const std::string rest = joinWords(words, n, words.size());
    const std::string_view prompt = withoutLeadingSeparators(trimAscii(rest));
    if (prompt.empty()) continue;
    if (!prefixed && !looksLikeRule(candidate)) continue;
    if (parseScheduleSpec(candidate, now, zone)) {
      return InlineScheduleCommand{std::move(candidate), std::string(prompt)};
    }
  }
  return std::nullopt;
}

ScheduleSummary formatScheduleSummary(std::int64_t now, const ScheduledTask& task, const LocalZone& zone) {
  ScheduleSummary out;
  out.first = std::string(task.enabled ? "● [启用]" : "○ [已暂停]") + " " + task.spec + " · " + task.prompt;
  out.second = "下次：" + nextRunText(now, task, zone) + " · 已执行 " + std::to_string(task.runCount) +
               " 次 · 状态：" + (task.lastMessage.empty() ? std::string("等待触发") : task.lastMessage);
  return out;
}

}  // namespace zelt
