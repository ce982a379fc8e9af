#include "schedule/scheduler.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <set>
#include <utility>

#include "core/text.h"
#include "core/token.h"
#include "schedule/phrases.h"
#include "system/thread.h"

namespace zelt {
namespace {

constexpr std::string_view kPromptEmpty = "请输入定时执行的任务指令（如：打开微信给文件传输助手发消息）";
constexpr std::string_view kPromptLong = "任务指令过长（最多 1000 字）";
constexpr std::string_view kTooMany = "定时任务数量已达上限（50 个），请先清理旧任务";
constexpr std::string_view kFirstRunWaiting = "等待首次触发";
constexpr std::string_view kResumed = "已恢复启用";
constexpr std::string_view kPaused = "已暂停";
constexpr std::string_view kRunInterrupted = "上次运行已中断，结果未确认；不会自动重做";
constexpr std::string_view kOnceExpired = "单次任务已过期，未自动补执行";
constexpr std::string_view kTimerStarting = "正在自动执行定时任务…";
constexpr std::string_view kSending = "正在下发并执行电脑任务…";
constexpr std::string_view kNoTrigger = "账号服务未初始化";
constexpr std::string_view kAsideFailed = "无法移开损坏的定时任务文件";

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kShortestInterval = 10;
constexpr std::int64_t kLongestInterval = 30 * kDay;

std::size_t codePoints(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool lowerHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Why a task read from the file cannot be taken as it stands; empty when it can.
std::string damageOf(const ScheduledTask& t) {
  if (t.id.size() != 16 || !lowerHex(t.id)) return "id";
  if (t.kind != kKindDaily && t.kind != kKindInterval && t.kind != kKindOnce) return "kind";
  if (t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59) return "hour or minute";
  if (t.kind == kKindInterval ? (t.intervalSec < kShortestInterval || t.intervalSec > kLongestInterval)
                              : t.intervalSec != 0) {
    return "interval_sec";
  }
  if (t.spec.empty()) return "spec";
  const std::string_view prompt = trimAscii(t.prompt);
  if (prompt.empty() || !validUtf8(t.prompt) || codePoints(t.prompt) > kMaxPromptCharacters) return "prompt";
  if (!t.lastState.empty() && t.lastState != kStateRunning && t.lastState != kStateDone &&
      t.lastState != kStateFailed && t.lastState != kStateInterrupted) {
    return "last_state";
  }
  if (t.runCount < 0 || t.lastRunAt < 0 || t.createdAt < 0) return "run_count, last_run_at or created_at";
  return {};
}

// The list in the file, or why the file is damaged.
Result<std::vector<ScheduledTask>> decodeTasks(std::string_view text) {
  Result<Json> doc = parseJson(text, kSchedulesFileLimit);
  if (!doc) return Error("not JSON");
  if (!doc->is_array()) return Error("not a list");
  if (doc->size() > kMaxScheduledTasks) return Error("more than 50 tasks");
  std::vector<ScheduledTask> tasks;
  std::set<std::string> ids;
  for (const Json& item : *doc) {
    if (!item.is_object()) return Error("a task is not an object");
    ScheduledTask task;
    // Keys of a later version are skipped, so that its file still loads.
    if (Error e = fromJson(item, task, UnknownKeys::ignore)) return Error("wrong type: " + e.message());
    if (std::string damage = damageOf(task); !damage.empty()) return Error("value out of range: " + damage);
    if (!ids.insert(task.id).second) return Error("duplicate id");
    tasks.push_back(std::move(task));
  }
  return tasks;
}

std::string encodeTasks(const std::vector<ScheduledTask>& tasks) {
  Json list = Json::array();
  for (const ScheduledTask& t : tasks) list.push_back(toJson(t));
  return list.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string clockText(const CivilTime& c) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", c.hour, c.minute, c.second);
  return buffer;
}

}  // namespace

ScheduleTicker steadyTicker(std::chrono::milliseconds period) {
  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<SteadyTime> next;
  };
  auto state = std::make_shared<State>();
  return [state, period](const std::stop_token& stop) {
    std::unique_lock lock(state->mu);
    const SteadyTime now = std::chrono::steady_clock::now();
    // Ticks keep their rhythm; after a long pause (a run, a sleeping machine) they start afresh.
    if (!state->next || *state->next + period < now) state->next = now;
    *state->next += period;
    const SteadyTime until = *state->next;
    state->cv.wait_until(lock, stop, until, [] { return false; });
    return !stop.stop_requested();
  };
}

DesktopScheduler::DesktopScheduler(std::filesystem::path stateDir, SchedulerOptions options)
    : stateDir_(std::move(stateDir)), options_(std::move(options)) {
  if (!options_.ticker) options_.ticker = steadyTicker();
  if (!options_.idleTicker) options_.idleTicker = steadyTicker();
  if (!options_.writeFile) {
    options_.writeFile = [](const std::filesystem::path& p, std::string_view bytes) { return writeFileAtomic(p, bytes); };
  }
}

DesktopScheduler::~DesktopScheduler() { close(); }

std::int64_t DesktopScheduler::nowSeconds() const {
  return std::chrono::floor<std::chrono::seconds>(options_.clock->now()).time_since_epoch().count();
}

ScheduledTask* DesktopScheduler::findLocked(const std::string& id) {
  auto it = std::find_if(tasks_.begin(), tasks_.end(), [&](const ScheduledTask& t) { return t.id == id; });
  return it == tasks_.end() ? nullptr : &*it;
}

Json DesktopScheduler::stateLocked() const {
  Json list = Json::array();
  for (const ScheduledTask& t : tasks_) list.push_back(toJson(t));
  return Json{{"tasks", std::move(list)}, {"running", running_}};
}

Json DesktopScheduler::publicState() {
  std::lock_guard lock(mu_);
  return stateLocked();
}

std::vector<ScheduledTask> DesktopScheduler::tasks() {
  std::lock_guard lock(mu_);
  return tasks_;
}

bool DesktopScheduler::running() {
  std::lock_guard lock(mu_);
  return running_;
}

Error DesktopScheduler::putAsideLocked() {
  const std::filesystem::path file = path();
  const std::string base = std::string(kSchedulesFile) + ".bad-" + std::to_string(nowSeconds());
  for (int n = 0; n < 100; ++n) {
    const std::string name = n == 0 ? base : base + "-" + std::to_string(n);
    FileError e = renameNoReplace(file, stateDir_ / pathFromUtf8(name));
    if (!e || e.kind() == FileErrorKind::notFound) {
      asidePending_ = false;
      if (!e) asideName_ = name;
      return {};
    }
    if (e.kind() != FileErrorKind::exists) return Error::wrap(std::string(kAsideFailed) + "：", e);
  }
  return Error(std::string(kAsideFailed));
}

Error DesktopScheduler::saveLocked(std::unique_lock<std::mutex>& lock) {
  std::string text = encodeTasks(tasks_);
  lock.unlock();
  Error failed;
  // A damaged file keeps its bytes: nothing is written over it before it has been put aside.
  if (asidePending_) failed = putAsideLocked();
  if (!failed) failed = options_.writeFile(path(), text);
  lock.lock();
  return failed;
}

ScheduleLoad DesktopScheduler::load() {
  ScheduleLoad out;
  std::vector<ScheduledTask> list;
  FileResult<std::string> text = readRegularFile(path(), kSchedulesFileLimit);
  if (text) {
    Result<std::vector<ScheduledTask>> decoded = decodeTasks(*text);
    if (decoded) {
      list = std::move(*decoded);
    } else {
      out.damage = decoded.error().message();
    }
  } else if (text.kind() != FileErrorKind::notFound) {
    out.damage = text.error().message();
  }

  std::lock_guard write(writeMu_);
  if (!out.damage.empty()) {
    asidePending_ = true;
    // When it cannot be put aside now, the next save tries again first and fails while it cannot.
    (void)putAsideLocked();
    if (!asideName_.empty()) out.putAside = stateDir_ / pathFromUtf8(asideName_);
  }
  const std::int64_t now = nowSeconds();
  for (ScheduledTask& t : list) {
    if (t.lastState == kStateRunning) {
      t.lastState = std::string(kStateInterrupted);
      t.lastMessage = std::string(kRunInterrupted);
    }
    if (t.enabled && t.nextRunAt <= now) {
      if (t.kind == kKindOnce) {
        t.enabled = false;
        t.lastState = std::string(kStateInterrupted);
        t.lastMessage = std::string(kOnceExpired);
      } else {
        t.nextRunAt = computeNextRun(now, t);
      }
    }
  }
  std::lock_guard lock(mu_);
  tasks_ = std::move(list);
  out.tasks = tasks_.size();
  return out;
}

std::int64_t DesktopScheduler::computeNextRun(std::int64_t now, const ScheduledTask& task) const {
  if (task.kind == kKindDaily) {
    return nextLocalTime(now, static_cast<int>(task.hour), static_cast<int>(task.minute), *options_.zone);
  }
  if (task.kind == kKindInterval) return now + std::max(task.intervalSec, kShortestInterval);
  return task.nextRunAt > now ? task.nextRunAt : now + 60;
}

Result<ScheduledTask> DesktopScheduler::addTask(const std::string& spec, const std::string& prompt) {
  const std::string text(trimAscii(prompt));
  if (text.empty()) return Error(std::string(kPromptEmpty));
  if (codePoints(text) > kMaxPromptCharacters) return Error(std::string(kPromptLong));
  const std::int64_t now = nowSeconds();
  Result<ScheduleRule> rule = parseScheduleSpec(spec, now, *options_.zone);
  if (!rule) return rule.error();

  std::lock_guard write(writeMu_);
  std::unique_lock lock(mu_);
  if (tasks_.size() >= kMaxScheduledTasks) return Error(std::string(kTooMany));
  ScheduledTask task;
  task.id = token().substr(0, 16);
  task.spec = rule->summary;
  task.kind = rule->kind;
  task.hour = rule->hour;
  task.minute = rule->minute;
  task.intervalSec = rule->intervalSec;
  task.prompt = text;
  task.enabled = true;
  task.nextRunAt = rule->firstRunAt;
  task.createdAt = now;
  task.lastMessage = std::string(kFirstRunWaiting);
  tasks_.insert(tasks_.begin(), task);
  if (Error e = saveLocked(lock)) {
    std::erase_if(tasks_, [&](const ScheduledTask& t) { return t.id == task.id; });
    return Error::wrap(kScheduleSaveFailed, e);
  }
  return task;
}

Result<ScheduledTask> DesktopScheduler::toggleTask(const std::string& id) {
  std::lock_guard write(writeMu_);
  std::unique_lock lock(mu_);
  ScheduledTask* task = findLocked(id);
  if (task == nullptr) return Error(std::string(kScheduleNotFound));
  const ScheduledTask before = *task;
  task->enabled = !task->enabled;
  if (task->enabled) {
    const std::int64_t now = nowSeconds();
    if (task->kind == kKindOnce && task->nextRunAt <= now) {
      task->nextRunAt = nextLocalTime(now, static_cast<int>(task->hour), static_cast<int>(task->minute), *options_.zone);
    } else {
      task->nextRunAt = computeNextRun(now, *task);
    }
    task->lastMessage = std::string(kResumed);
  } else {
    task->lastMessage = std::string(kPaused);
  }
  const ScheduledTask changed = *task;
  if (Error e = saveLocked(lock)) {
    // writeMu_ kept every other change out, so the task is still where it was.
    if (ScheduledTask* again = findLocked(id)) *again = before;
    return Error::wrap(kScheduleSaveFailed, e);
  }
  return changed;
}

Error DesktopScheduler::deleteTask(const std::string& id) {
  std::lock_guard write(writeMu_);
  std::unique_lock lock(mu_);
  auto it = std::find_if(tasks_.begin(), tasks_.end(), [&](const ScheduledTask& t) { return t.id == id; });
  if (it == tasks_.end()) return Error(std::string(kScheduleNotFound));
  const std::size_t index = static_cast<std::size_t>(it - tasks_.begin());
  ScheduledTask removed = std::move(*it);
  tasks_.erase(it);
  if (Error e = saveLocked(lock)) {
    tasks_.insert(tasks_.begin() + static_cast<std::ptrdiff_t>(std::min(index, tasks_.size())), std::move(removed));
    return Error::wrap(kScheduleSaveFailed, e);
  }
  return {};
}

Result<Json> DesktopScheduler::add(const std::string& spec, const std::string& prompt) {
  Result<ScheduledTask> task = addTask(spec, prompt);
  if (!task) return task.error();
  return toJson(*task);
}

Result<Json> DesktopScheduler::toggle(const std::string& id) {
  Result<ScheduledTask> task = toggleTask(id);
  if (!task) return task.error();
  return toJson(*task);
}

Error DesktopScheduler::remove(const std::string& id) { return deleteTask(id); }

Error DesktopScheduler::runNow(const std::string& id) {
  ScheduledTask copy;
  {
    std::lock_guard lock(mu_);
    ScheduledTask* task = findLocked(id);
    if (task == nullptr) return Error(std::string(kScheduleNotFound));
    if (running_) return Error(std::string(kScheduleBusy));
    copy = *task;
  }
  startRun(true, std::move(copy));
  return {};
}

bool DesktopScheduler::recomputeMovedLocked(std::int64_t now) {
  bool changed = false;
  for (ScheduledTask& t : tasks_) {
    if (!t.enabled || t.nextRunAt <= now) continue;
    bool moved = false;
    if (t.kind == kKindDaily) {
      // The zone or the clock moved when the next run no longer shows the task's local time or
      // lies more than a day ahead (a clock set back).
      const CivilTime local = localCivil(*options_.zone, t.nextRunAt);
      moved = local.hour != t.hour || local.minute != t.minute || local.second != 0 || t.nextRunAt - now > kDay;
    } else if (t.kind == kKindInterval) {
      moved = t.nextRunAt - now > std::max(t.intervalSec, kShortestInterval);
    }
    if (!moved) continue;
    // In a zone with summer time a day may show another time than the task's (a run inside the
    // hour that is skipped): the same result again is no change.
    const std::int64_t next = computeNextRun(now, t);
    if (next != t.nextRunAt) {
      t.nextRunAt = next;
      changed = true;
    }
  }
  return changed;
}

void DesktopScheduler::tick(SystemTime at) {
  const std::int64_t now = std::chrono::floor<std::chrono::seconds>(at).time_since_epoch().count();
  std::optional<ScheduledTask> chosen;
  {
    std::lock_guard write(writeMu_);
    std::unique_lock lock(mu_);
    if (running_) return;
    bool changed = recomputeMovedLocked(now);
    auto due = std::find_if(tasks_.begin(), tasks_.end(), [&](const ScheduledTask& t) {
      return t.enabled && t.nextRunAt > 0 && t.nextRunAt <= now;
    });
    if (due != tasks_.end()) {
      if (due->kind == kKindOnce) {
        due->enabled = false;
      } else {
        due->nextRunAt = computeNextRun(now, *due);
      }
      due->lastState = std::string(kStateRunning);
      due->lastMessage = std::string(kTimerStarting);
      chosen = *due;
      running_ = true;
    }
    changed = changed || chosen.has_value();
    // A failed save leaves the change in memory; the next successful save carries it.
    if (changed) (void)saveLocked(lock);
  }
  if (chosen) startRun(false, std::move(*chosen));
}

void DesktopScheduler::startRun(bool manual, ScheduledTask task) {
  std::lock_guard lock(runsMu_);
  for (auto it = runs_.begin(); it != runs_.end();) {
    if (it->ended->load()) {
      it->thread.join();
      it = runs_.erase(it);
    } else {
      ++it;
    }
  }
  if (stop_.stop_requested()) {
    if (!manual) {
      std::lock_guard state(mu_);
      running_ = false;
    }
    return;
  }
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::stop_token stop = stop_.get_token();
  std::jthread thread = startJThread([this, manual, task = std::move(task), ended, stop] {
    executeTask(manual, task, stop);
    if (!manual) {
      std::lock_guard state(mu_);
      running_ = false;
    }
    ended->store(true);
  });
  runs_.push_back(Run{std::move(thread), std::move(ended)});
}

void DesktopScheduler::executeTask(bool manual, const ScheduledTask& task, const std::stop_token& stop) {
  {
    std::lock_guard write(writeMu_);
    std::unique_lock lock(mu_);
    ScheduledTask* t = findLocked(task.id);
    if (t == nullptr) return;  // deleted before the run began
    t->lastState = std::string(kStateRunning);
    t->lastMessage = std::string(kSending);
    (void)saveLocked(lock);
  }

  if (!manual) {
    // The prompt waits (at most idleWait) for the computer to finish what it is doing, checking
    // once a tick; it goes out after that even if the computer is still busy.
    const SteadyTime until = options_.clock->steadyNow() + options_.idleWait;
    while (!stop.stop_requested() && options_.busy && options_.busy() && options_.clock->steadyNow() < until) {
      if (!options_.idleTicker(stop)) break;
    }
    if (stop.stop_requested()) return;
  }

  const Context context(stop, options_.clock->steadyNow() + options_.triggerLimit, *options_.clock);
  Result<std::string> sent = options_.trigger ? options_.trigger(context, task.prompt)
                                              : Result<std::string>(Error(std::string(kNoTrigger)));

  std::lock_guard write(writeMu_);
  std::unique_lock lock(mu_);
  ScheduledTask* t = findLocked(task.id);
  if (t == nullptr) return;  // deleted while it ran: the result goes nowhere
  const std::int64_t now = nowSeconds();
  t->lastRunAt = now;
  ++t->runCount;
  if (sent) {
    if (!sent->empty()) t->lastConvID = *sent;
    t->lastState = std::string(kStateDone);
    t->lastMessage = "已触发执行（" + clockText(localCivil(*options_.zone, now)) + "）";
  } else {
    t->lastState = std::string(kStateFailed);
    t->lastMessage = "执行失败：" + sent.error().message();
  }
  (void)saveLocked(lock);
}

void DesktopScheduler::timer(const std::stop_token& stop) {
  while (options_.ticker(stop)) {
    if (stop.stop_requested()) return;
    tick(options_.clock->now());
  }
}

void DesktopScheduler::start() {
  std::call_once(startOnce_, [this] {
    if (stop_.stop_requested()) return;
    std::stop_token stop = stop_.get_token();
    timer_ = startJThread([this, stop] { timer(stop); });
  });
}

void DesktopScheduler::waitForRuns() {
  std::list<Run> runs;
  {
    std::lock_guard lock(runsMu_);
    runs.swap(runs_);
  }
  for (Run& run : runs) run.thread.join();
}

void DesktopScheduler::close() {
  std::call_once(stopOnce_, [this] {
    stop_.request_stop();
    // start() cannot begin a timer any more once stop_ is stopped; one that began is joined.
    std::call_once(startOnce_, [] {});
    if (timer_.joinable()) timer_.join();
    waitForRuns();
  });
}

}  // namespace zelt
