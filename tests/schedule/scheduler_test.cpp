#include "schedule/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"
#include "schedule/phrases.h"
#include "support/fake_clock.h"
#include "support/latch.h"
#include "support/manual_ticker.h"
#include "support/sandbox.h"
#include "support/zones.h"
#include "system/files.h"

namespace zelt {
namespace {

using std::chrono::seconds;
using test::at;
using test::kShanghai;

constexpr std::int64_t kDay = 86400;
// Thursday 2026-10-22 10:00:00 in Shanghai.
const std::int64_t kStart = at(kShanghai, 2026, 10, 22, 10, 0);

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(piece);
  return out;
}

// Prompts as they reached the trigger, with the time.
using Fired = std::vector<std::pair<std::string, std::int64_t>>;

// The trigger of the tests: records each prompt it is given; while closed, a call waits until the
// test opens it or the run's context ends.
class Trigger {
public:
  Result<std::string> operator()(const Context& context, const std::string& prompt) {
    std::unique_lock lock(mu_);
    prompts_.push_back(prompt);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, context.stopToken(), [this] { return open_; });
    --waiting_;
    if (context.stopped()) return Error("已取消");
    if (!failure_.empty()) return Error(failure_);
    return "conv-" + std::to_string(prompts_.size());
  }
  void close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  void failWith(std::string message) {
    std::lock_guard lock(mu_);
    failure_ = std::move(message);
  }
  // Waits until a call is waiting at the closed trigger.
  bool awaitCall() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, seconds(20), [this] { return waiting_ > 0; });
  }
  std::vector<std::string> prompts() {
    std::lock_guard lock(mu_);
    return prompts_;
  }

private:
  std::mutex mu_;
  std::condition_variable_any changed_;
  std::vector<std::string> prompts_;
  std::string failure_;
  bool open_ = true;
  int waiting_ = 0;
};

class SchedulerTest : public test::SandboxTest {
protected:
  SchedulerTest() : clock(SystemTime(seconds(kStart))), zone(kShanghai) {}

  std::filesystem::path stateDir() const { return sandbox.path() / "state"; }
  std::filesystem::path file() const { return stateDir() / "schedules.json"; }

  std::unique_ptr<DesktopScheduler> make(const std::function<void(SchedulerOptions&)>& customize = {}) {
    EXPECT_FALSE(createDirectories(stateDir()));
    SchedulerOptions options;
    options.clock = &clock;
    options.zone = &zone;
    options.ticker = ticker.ticker();
    // The idle wait checks once a second: here each check moves the fake clock by one.
    options.idleTicker = [this](const std::stop_token& stop) {
      idleChecks.fetch_add(1);
      clock.advance(seconds(1));
      return !stop.stop_requested();
    };
    options.busy = [this] { return busyChecks.fetch_add(1) < busyFor.load(); };
    options.trigger = [this](const Context& c, const std::string& p) {
      {
        std::lock_guard lock(firedMu);
        fired.emplace_back(p, now());
      }
      return trigger(c, p);
    };
    options.writeFile = [this](const std::filesystem::path& p, std::string_view bytes) -> FileError {
      if (writeFails.load()) return FileError(FileErrorKind::io, "磁盘已满");
      return writeFileAtomic(p, bytes);
    };
    if (customize) customize(options);
    return std::make_unique<DesktopScheduler>(stateDir(), std::move(options));
  }

  std::int64_t now() const { return std::chrono::floor<seconds>(clock.now()).time_since_epoch().count(); }
  void setNow(std::int64_t t) { clock.setWall(SystemTime(seconds(t))); }
  // One tick at the clock's time, and every run it started seen to its end.
  void tickAndWait(DesktopScheduler& s) {
    s.tick(clock.now());
    s.waitForRuns();
  }

  ScheduledTask add(DesktopScheduler& s, const std::string& spec, const std::string& prompt) {
    Result<ScheduledTask> task = s.addTask(spec, prompt);
    EXPECT_TRUE(task) << spec << ": " << task.error().message();
    return task ? *task : ScheduledTask{};
  }

  static const ScheduledTask* find(const std::vector<ScheduledTask>& tasks, const std::string& id) {
    for (const ScheduledTask& t : tasks) {
      if (t.id == id) return &t;
    }
    return nullptr;
  }

  Json readFile() const {
    Result<Json> doc = parseJson(test::Sandbox::read(file()), 1 << 20);
    EXPECT_TRUE(doc);
    return doc ? *doc : Json();
  }

  Fired firedSoFar() {
    std::lock_guard lock(firedMu);
    return fired;
  }
  // Ticks at every step from `from` to `to` (both included), each run seen to its end.
  void tickThrough(DesktopScheduler& s, std::int64_t from, std::int64_t to, std::int64_t step) {
    for (std::int64_t t = from; t <= to; t += step) {
      setNow(t);
      tickAndWait(s);
    }
  }

  test::FakeClock clock;
  test::ChangingZone zone;
  std::mutex firedMu;
  Fired fired;  // prompts as they reached the trigger, with the time
  test::ManualTicker ticker;
  Trigger trigger;
  std::atomic<int> busyFor{0};
  std::atomic<int> busyChecks{0};
  std::atomic<int> idleChecks{0};
  std::atomic<bool> writeFails{false};
};

TEST_F(SchedulerTest, AddRefusesAndLeavesEverythingAsItWas) {
  auto s = make();
  add(*s, "每天 09:00", "先有一个");
  const std::string before = test::Sandbox::read(file());
  const std::string longest = repeat("字", 999) + "\xF0\x9F\x98\x80";  // an emoji counts once
  const struct {
    std::string spec;
    std::string prompt;
    std::string error;  // empty: accepted
  } cases[] = {
      {"每天 09:00", "", "请输入定时执行的任务指令（如：打开微信给文件传输助手发消息）"},
      {"每天 09:00", " \t\r\n ", "请输入定时执行的任务指令（如：打开微信给文件传输助手发消息）"},
      {"每天 09:00", repeat("字", 1001), "任务指令过长（最多 1000 字）"},
      {"每天 09:00", longest + "a", "任务指令过长（最多 1000 字）"},
      {"每天 25:00", "发日报", "每天定时的小时需在 0-23 之间，分钟需在 0-59 之间"},
      {"打开记事本", "发日报", "无法识别定时规则，支持格式：每天 09:00、每 30 分钟、10分钟后、18:30"},
      {"", "发日报", "请输入定时时间（如：每天 09:00、每 30 分钟、10分钟后）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Result<ScheduledTask> got = s->addTask(c.spec, c.prompt);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_EQ(s->tasks().size(), 1u);
    EXPECT_EQ(test::Sandbox::read(file()), before);
  }
  // The ends of what is accepted: 1000 Chinese characters, and 999 with a 4-byte emoji; the
  // prompt is stored trimmed of ASCII white space only.
  EXPECT_EQ(add(*s, "每天 09:00", repeat("字", 1000)).prompt, repeat("字", 1000));
  EXPECT_EQ(add(*s, "每天 09:00", " \t" + longest + "\n").prompt, longest);
  EXPECT_EQ(add(*s, "每天 09:00", "\u3000").prompt, "\u3000");
}

TEST_F(SchedulerTest, FiftyTasksAtMost) {
  auto s = make();
  for (int i = 0; i < 50; ++i) add(*s, "每 " + std::to_string(10 + i) + " 秒", "任务 " + std::to_string(i));
  const std::string before = test::Sandbox::read(file());
  Result<ScheduledTask> over = s->addTask("每天 09:00", "第五十一个");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "定时任务数量已达上限（50 个），请先清理旧任务");
  EXPECT_EQ(s->tasks().size(), 50u);
  EXPECT_EQ(test::Sandbox::read(file()), before);
  // The newest is first.
  EXPECT_EQ(s->tasks().front().prompt, "任务 49");
}

TEST_F(SchedulerTest, FileHoldsTheListAsWritten) {
  auto s = make();
  const ScheduledTask daily = add(*s, "定时每天 9:05", "发日报");
  const ScheduledTask every = add(*s, "每 30 分钟", "看邮件");
  EXPECT_EQ(daily.id.size(), 16u);
  EXPECT_EQ(daily.id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(daily.id, every.id);

  const std::string text = test::Sandbox::read(file());
  const Json doc = readFile();
  ASSERT_TRUE(doc.is_array());
  ASSERT_EQ(doc.size(), 2u);
  // Written with two spaces of indent, the members in their fixed order, the empty ones left out.
  EXPECT_EQ(doc[0].dump(), R"({"id":")" + every.id + R"(","spec":"每 30 分钟","kind":"interval","interval_sec":1800,)" +
                               R"("prompt":"看邮件","enabled":true,"next_run_at":)" + std::to_string(kStart + 1800) +
                               R"(,"last_message":"等待首次触发","run_count":0,"created_at":)" +
                               std::to_string(kStart) + "}");
  EXPECT_EQ(doc[1]["hour"], 9);
  EXPECT_EQ(doc[1]["minute"], 5);
  EXPECT_FALSE(doc[1].contains("interval_sec"));
  EXPECT_EQ(doc[1]["next_run_at"], at(kShanghai, 2026, 10, 23, 9, 5));
  EXPECT_EQ(text, doc.dump(2));
#ifndef _WIN32
  // Owner-only modes exist on POSIX only (on Windows the file takes the folder's access list).
  const auto mode = std::filesystem::status(file()).permissions();
  EXPECT_EQ(mode & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif

  // The console's form of the same list.
  const Json state = s->publicState();
  EXPECT_EQ(state["running"], false);
  EXPECT_EQ(state["tasks"], doc);
}

TEST_F(SchedulerTest, FailedSavesAreUndoneAndReported) {
  auto s = make();
  const ScheduledTask kept = add(*s, "每天 09:00", "保留");
  const ScheduledTask other = add(*s, "每 10 分钟", "另一个");
  const std::string before = test::Sandbox::read(file());
  const Json list = s->publicState();
  writeFails = true;

  Result<ScheduledTask> added = s->addTask("每天 10:00", "新任务");
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message(), "定时任务保存失败：磁盘已满");
  Result<ScheduledTask> toggled = s->toggleTask(kept.id);
  ASSERT_FALSE(toggled);
  EXPECT_EQ(toggled.error().message(), "定时任务保存失败：磁盘已满");
  Error removed = s->deleteTask(kept.id);
  EXPECT_EQ(removed.message(), "定时任务保存失败：磁盘已满");

  EXPECT_EQ(s->publicState(), list);
  EXPECT_EQ(test::Sandbox::read(file()), before);

  // The disk recovers: the deleted task stays deleted after a restart.
  writeFails = false;
  EXPECT_FALSE(s->deleteTask(kept.id));
  s.reset();
  auto again = make();
  again->load();
  ASSERT_EQ(again->tasks().size(), 1u);
  EXPECT_EQ(again->tasks().front().id, other.id);
}

// A state folder replaced by a file stops every write, also one made as root.
TEST_F(SchedulerTest, StateFolderReplacedByAFile) {
  auto s = make();
  const ScheduledTask task = add(*s, "每天 09:00", "保留");
  const std::string before = test::Sandbox::read(file());
  std::filesystem::rename(stateDir(), sandbox.path() / "moved");
  sandbox.write("state", "not a folder");

  Error removed = s->deleteTask(task.id);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed.message().starts_with("定时任务保存失败：")) << removed.message();
  ASSERT_EQ(s->tasks().size(), 1u);
  EXPECT_EQ(test::Sandbox::read(sandbox.path() / "moved" / "schedules.json"), before);
}

TEST_F(SchedulerTest, ToggleAndDelete) {
  auto s = make();
  const ScheduledTask once = add(*s, "9:30", "开会");  // 10:00 now: tomorrow 09:30
  const ScheduledTask every = add(*s, "每 10 分钟", "喝水");
  EXPECT_EQ(once.nextRunAt, at(kShanghai, 2026, 10, 23, 9, 30));

  Result<ScheduledTask> paused = s->toggleTask(once.id);
  ASSERT_TRUE(paused);
  EXPECT_FALSE(paused->enabled);
  EXPECT_EQ(paused->lastMessage, "已暂停");
  // Two days later at 10:00 the paused task's time has passed: resumed, it runs the next
  // morning at 09:30.
  setNow(kStart + 2 * kDay);
  Result<ScheduledTask> resumed = s->toggleTask(once.id);
  ASSERT_TRUE(resumed);
  EXPECT_TRUE(resumed->enabled);
  EXPECT_EQ(resumed->lastMessage, "已恢复启用");
  EXPECT_EQ(resumed->nextRunAt, at(kShanghai, 2026, 10, 25, 9, 30));
  // An interval task resumes counting from now.
  ASSERT_TRUE(s->toggleTask(every.id));
  Result<ScheduledTask> everyAgain = s->toggleTask(every.id);
  ASSERT_TRUE(everyAgain);
  EXPECT_EQ(everyAgain->nextRunAt, now() + 600);

  for (const std::string& id : {std::string("0123456789abcdef"), std::string()}) {
    EXPECT_EQ(s->toggleTask(id).error().message(), "未找到该定时任务");
    EXPECT_EQ(s->deleteTask(id).message(), "未找到该定时任务");
    EXPECT_EQ(s->runNow(id).message(), "未找到该定时任务");
  }
  EXPECT_FALSE(s->deleteTask(every.id));
  ASSERT_EQ(s->tasks().size(), 1u);
  EXPECT_EQ(readFile().size(), 1u);
}

TEST_F(SchedulerTest, LoadMarksInterruptedAndExpiredRuns) {
  auto s = make();
  const ScheduledTask once = add(*s, "10分钟后", "一次");
  const ScheduledTask daily = add(*s, "每天 09:00", "每天");
  const ScheduledTask every = add(*s, "每 10 秒", "循环");
  // The program ended while a run was in progress.
  trigger.close();
  setNow(every.nextRunAt);
  s->tick(clock.now());
  ASSERT_TRUE(trigger.awaitCall());
  const std::string whileRunning = test::Sandbox::read(file());
  trigger.open();
  s->waitForRuns();
  s.reset();
  sandbox.write("state/schedules.json", whileRunning);

  // Back two days later.
  setNow(kStart + 2 * kDay);
  auto again = make();
  const ScheduleLoad loaded = again->load();
  EXPECT_EQ(loaded.tasks, 3u);
  EXPECT_TRUE(loaded.damage.empty());
  const std::vector<ScheduledTask> tasks = again->tasks();
  const ScheduledTask* o = find(tasks, once.id);
  const ScheduledTask* d = find(tasks, daily.id);
  const ScheduledTask* e = find(tasks, every.id);
  ASSERT_TRUE(o && d && e);
  EXPECT_FALSE(o->enabled);
  EXPECT_EQ(o->lastState, "interrupted");
  EXPECT_EQ(o->lastMessage, "单次任务已过期，未自动补执行");
  EXPECT_EQ(e->lastState, "interrupted");
  EXPECT_EQ(e->lastMessage, "上次运行已中断，结果未确认；不会自动重做");
  EXPECT_EQ(d->nextRunAt, at(kShanghai, 2026, 10, 25, 9, 0));
  EXPECT_EQ(e->nextRunAt, now() + 10);
  // The expired one-time task never runs.
  for (int i = 0; i < 3; ++i) {
    tickAndWait(*again);
    clock.advance(seconds(10));
  }
  for (const std::string& p : trigger.prompts()) EXPECT_NE(p, "一次");
}

TEST_F(SchedulerTest, LoadIgnoresUnknownKeys) {
  const std::string id = "00112233aabbccdd";
  sandbox.write("state/schedules.json",
                R"([{"id":")" + id +
                    R"(","spec":"每 10 秒","kind":"interval","interval_sec":10,"prompt":"p","enabled":false,)"
                    R"("next_run_at":0,"run_count":2,"created_at":1,"colour":"red","extra":{"x":[1]}}])");
  auto s = make();
  const ScheduleLoad loaded = s->load();
  EXPECT_TRUE(loaded.damage.empty()) << loaded.damage;
  ASSERT_EQ(s->tasks().size(), 1u);
  EXPECT_EQ(s->tasks()[0].id, id);
  EXPECT_EQ(s->tasks()[0].runCount, 2);
}

TEST_F(SchedulerTest, DamagedFilesArePutAside) {
  auto task = [](std::string_view changes) {
    Json t = Json{{"id", "00112233aabbccdd"}, {"spec", "每天 09:00"}, {"kind", "daily"}, {"hour", 9},
                  {"prompt", "p"}, {"enabled", true}, {"next_run_at", 0}, {"run_count", 0}, {"created_at", 0}};
    const Json patch = *parseJson(changes, 4096);
    for (const auto& [key, value] : patch.items()) t[key] = value;
    return t;
  };
  auto list = [](std::initializer_list<Json> items) { return Json(Json::array_t(items)).dump(); };
  Json fiftyOne = Json::array();
  for (int i = 0; i < 51; ++i) {
    Json t = task("{}");
    char id[17];
    std::snprintf(id, sizeof id, "%016x", static_cast<unsigned>(i));
    t["id"] = id;
    fiftyOne.push_back(t);
  }
  const struct {
    std::string what;
    std::string bytes;
  } cases[] = {
      {"not JSON", "[{\"id\": "},
      {"an object", R"({"tasks": []})"},
      {"wrong type", list({task(R"({"hour": "9"})")})},
      {"hour out of range", list({task(R"({"hour": 24})")})},
      {"unknown kind", list({task(R"({"kind": "weekly"})")})},
      {"short interval", list({task(R"({"kind": "interval", "interval_sec": 9})")})},
      {"id not hexadecimal", list({task(R"({"id": "00112233AABBCCDD"})")})},
      {"blank prompt", list({task(R"({"prompt": " \t"})")})},
      {"prompt too long", list({task("{\"prompt\": \"" + repeat("字", 1001) + "\"}")})},
      {"duplicate id", list({task("{}"), task("{}")})},
      {"51 tasks", fiftyOne.dump()},
      {"over 1 MiB", std::string(1 << 20, ' ') + "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(stateDir());
    sandbox.write("state/schedules.json", c.bytes);
    auto s = make();
    const ScheduleLoad loaded = s->load();
    EXPECT_FALSE(loaded.damage.empty());
    EXPECT_TRUE(s->tasks().empty());
    const std::filesystem::path aside = stateDir() / ("schedules.json.bad-" + std::to_string(now()));
    EXPECT_EQ(loaded.putAside, aside);
    EXPECT_EQ(test::Sandbox::read(aside), c.bytes);
    // The new list is saved beside it.
    add(*s, "每天 09:00", "新的");
    EXPECT_EQ(readFile().size(), 1u);
    EXPECT_EQ(test::Sandbox::read(aside), c.bytes);
  }
}

TEST_F(SchedulerTest, DamagedFileNeverGoesOverAnother) {
  sandbox.write("state/schedules.json.bad-" + std::to_string(now()), "earlier");
  sandbox.write("state/schedules.json", "damaged");
  auto s = make();
  const ScheduleLoad loaded = s->load();
  EXPECT_EQ(loaded.putAside.filename().string(), "schedules.json.bad-" + std::to_string(now()) + "-1");
  EXPECT_EQ(test::Sandbox::read(stateDir() / ("schedules.json.bad-" + std::to_string(now()))), "earlier");
  EXPECT_EQ(test::Sandbox::read(loaded.putAside), "damaged");
}

TEST_F(SchedulerTest, NotARegularFileIsPutAside) {
  std::filesystem::create_directories(stateDir() / "schedules.json" / "inside");
  auto s = make();
  const ScheduleLoad loaded = s->load();
  EXPECT_FALSE(loaded.damage.empty());
  EXPECT_TRUE(std::filesystem::is_directory(loaded.putAside / "inside"));
  add(*s, "每天 09:00", "新的");
  EXPECT_EQ(readFile().size(), 1u);
}

TEST_F(SchedulerTest, RunsRecordTheirOutcome) {
  auto s = make();
  const ScheduledTask every = add(*s, "每 10 秒", "看一眼");
  setNow(every.nextRunAt);
  tickAndWait(*s);
  std::vector<ScheduledTask> tasks = s->tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].lastState, "done");
  EXPECT_EQ(tasks[0].lastMessage, "已触发执行（10:00:10）");
  EXPECT_EQ(tasks[0].lastConvID, "conv-1");
  EXPECT_EQ(tasks[0].runCount, 1);
  EXPECT_EQ(tasks[0].lastRunAt, kStart + 10);
  EXPECT_EQ(tasks[0].nextRunAt, kStart + 20);
  EXPECT_EQ(readFile()[0]["last_state"], "done");

  trigger.failWith("中心无响应");
  setNow(kStart + 20);
  tickAndWait(*s);
  tasks = s->tasks();
  EXPECT_EQ(tasks[0].lastState, "failed");
  EXPECT_EQ(tasks[0].lastMessage, "执行失败：中心无响应");
  EXPECT_EQ(tasks[0].lastConvID, "conv-1");
  EXPECT_EQ(tasks[0].runCount, 2);
  EXPECT_EQ(tasks[0].nextRunAt, kStart + 30);

  // A manual run waits for nothing and leaves the timer's schedule alone.
  trigger.failWith("");
  busyFor = 1000;
  EXPECT_FALSE(s->runNow(every.id));
  s->waitForRuns();
  tasks = s->tasks();
  EXPECT_EQ(tasks[0].runCount, 3);
  EXPECT_EQ(tasks[0].nextRunAt, kStart + 30);
  EXPECT_EQ(idleChecks.load(), 0);
  EXPECT_EQ(trigger.prompts(), (std::vector<std::string>{"看一眼", "看一眼", "看一眼"}));
}

TEST_F(SchedulerTest, OneTimerRunAtATimeInListOrder) {
  auto s = make();
  const ScheduledTask older = add(*s, "10分钟后", "旧的");
  const ScheduledTask newer = add(*s, "10分钟后", "新的");
  setNow(kStart + 600);
  trigger.close();
  s->tick(clock.now());
  ASSERT_TRUE(trigger.awaitCall());
  EXPECT_TRUE(s->running());
  EXPECT_EQ(s->publicState()["running"], true);
  // While it runs: no second timer run, and "run" is refused.
  s->tick(clock.now());
  EXPECT_EQ(s->runNow(older.id).message(), "当前已有定时任务正在执行，请稍候");
  EXPECT_EQ(trigger.prompts(), std::vector<std::string>{"新的"});
  const std::vector<ScheduledTask> during = s->tasks();
  const ScheduledTask* first = find(during, newer.id);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->enabled);  // a one-time task is paused as it starts
  trigger.open();
  s->waitForRuns();
  EXPECT_FALSE(s->running());
  tickAndWait(*s);
  EXPECT_EQ(trigger.prompts(), (std::vector<std::string>{"新的", "旧的"}));
  tickAndWait(*s);
  EXPECT_EQ(trigger.prompts().size(), 2u);
}

TEST_F(SchedulerTest, DeletedWhileRunningDropsTheResult) {
  auto s = make();
  const ScheduledTask task = add(*s, "每 10 秒", "会被删");
  const ScheduledTask other = add(*s, "每天 09:00", "留下");
  setNow(task.nextRunAt);
  trigger.close();
  s->tick(clock.now());
  ASSERT_TRUE(trigger.awaitCall());
  EXPECT_FALSE(s->deleteTask(task.id));
  const std::string after = test::Sandbox::read(file());
  trigger.open();
  s->waitForRuns();
  ASSERT_EQ(s->tasks().size(), 1u);
  EXPECT_EQ(s->tasks()[0].id, other.id);
  EXPECT_EQ(s->tasks()[0].runCount, 0);
  EXPECT_EQ(test::Sandbox::read(file()), after);
}

TEST_F(SchedulerTest, IdleWait) {
  const struct {
    int busyChecks;  // the busy test answers true this many times
    int expectedIdleChecks;
  } cases[] = {{0, 0}, {3, 3}, {1000, 45}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.busyChecks);
    std::filesystem::remove_all(stateDir());
    busyFor = c.busyChecks;
    busyChecks = 0;
    idleChecks = 0;
    setNow(kStart);
    auto s = make();
    const ScheduledTask task = add(*s, "每 10 秒", "等空闲");
    setNow(task.nextRunAt);
    tickAndWait(*s);
    EXPECT_EQ(idleChecks.load(), c.expectedIdleChecks);
    ASSERT_EQ(s->tasks().size(), 1u);
    EXPECT_EQ(s->tasks()[0].lastState, "done");
  }
}

TEST_F(SchedulerTest, CloseEndsAWaitingRunWithoutSending) {
  test::Latch waiting(1);
  busyFor = 1 << 30;
  auto s = make([&](SchedulerOptions& o) {
    o.idleTicker = [&waiting](const std::stop_token& stop) {
      waiting.count_down();
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait(lock, stop, [] { return false; });
      return false;
    };
  });
  const ScheduledTask task = add(*s, "每 10 秒", "不发");
  setNow(task.nextRunAt);
  s->tick(clock.now());
  waiting.wait();
  s->close();
  EXPECT_TRUE(trigger.prompts().empty());
  // The run stays marked as running in the file: the next start calls it interrupted.
  EXPECT_EQ(readFile()[0]["last_state"], "running");
}

TEST_F(SchedulerTest, CloseEndsASendingRun) {
  auto s = make();
  const ScheduledTask task = add(*s, "每 10 秒", "发送中");
  setNow(task.nextRunAt);
  trigger.close();
  s->tick(clock.now());
  ASSERT_TRUE(trigger.awaitCall());
  // The "ai" call ends through its context; close joins the run before it returns.
  s->close();
  EXPECT_EQ(s->tasks()[0].lastMessage, "执行失败：已取消");
  s->close();
}

Fired sorted(Fired f) {
  std::sort(f.begin(), f.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return f;
}

// The user moves the computer's zone while tasks wait: a daily task runs at its local time in
// the new zone, once; interval and one-time tasks keep their instants.
TEST_F(SchedulerTest, ZoneChangesInBothDirections) {
  for (int to : {7 * 3600, 9 * 3600, 0, test::kNepal, test::kBakerIsland}) {
    SCOPED_TRACE(to);
    std::filesystem::remove_all(stateDir());
    zone.set(kShanghai);
    setNow(kStart);
    {
      std::lock_guard lock(firedMu);
      fired.clear();
    }
    auto s = make();
    add(*s, "每天 09:00", "daily");
    add(*s, "每 50 分钟", "interval");
    add(*s, "明天 7:30", "once");
    zone.set(to);
    const std::int64_t end = kStart + 36 * 3600;
    tickThrough(*s, kStart, end, 60);

    Fired expected = {{"once", at(kShanghai, 2026, 10, 23, 7, 30)}};
    for (std::int64_t t = kStart + 3000; t <= end; t += 3000) expected.emplace_back("interval", t);
    for (int day : {22, 23, 24}) {
      const std::int64_t daily = at(to, 2026, 10, day, 9, 0);
      if (daily > kStart && daily <= end) expected.emplace_back("daily", daily);
    }
    EXPECT_EQ(sorted(firedSoFar()), sorted(expected));
  }
}

// The clock is set back a day: the daily task runs at the next 09:00 the clock shows, not a day
// later, and the interval counts from the new time.
TEST_F(SchedulerTest, ClockSetBackADay) {
  auto s = make();
  add(*s, "每天 09:00", "daily");
  add(*s, "每 7 分钟", "interval");
  const std::int64_t back = kStart - kDay;
  const std::int64_t end = back + 36 * 3600;
  tickThrough(*s, back, end, 60);
  Fired expected = {{"daily", at(kShanghai, 2026, 10, 22, 9, 0)}};
  for (std::int64_t t = back + 420; t <= end; t += 420) expected.emplace_back("interval", t);
  EXPECT_EQ(sorted(firedSoFar()), sorted(expected));
}

// Ten hours asleep: on waking every due task runs once, one at a time in list order, and the
// next runs count from the waking time; no catch-up of the runs missed.
TEST_F(SchedulerTest, TenHoursAsleep) {
  const std::int64_t evening = at(kShanghai, 2026, 10, 22, 23, 30);
  setNow(evening);
  auto s = make();
  const ScheduledTask daily = add(*s, "每天 06:00", "daily");
  const ScheduledTask hourly = add(*s, "每 1 小时", "hourly");
  add(*s, "明天 5点", "once");
  add(*s, "3小时后", "countdown");
  const std::int64_t wake = evening + 10 * 3600;
  tickThrough(*s, wake, wake + 120, 1);
  EXPECT_EQ(firedSoFar(), (Fired{{"countdown", wake}, {"once", wake + 1}, {"hourly", wake + 2}, {"daily", wake + 3}}));
  const std::vector<ScheduledTask> tasks = s->tasks();
  for (const ScheduledTask& t : tasks) EXPECT_EQ(t.runCount, 1) << t.prompt;
  EXPECT_EQ(find(tasks, hourly.id)->nextRunAt, wake + 2 + 3600);
  EXPECT_EQ(find(tasks, daily.id)->nextRunAt, at(kShanghai, 2026, 10, 24, 6, 0));
}

TEST_F(SchedulerTest, TimerTicksWithTheClock) {
  auto s = make();
  const ScheduledTask task = add(*s, "每 10 秒", "按时");
  s->start();
  setNow(task.nextRunAt - 1);
  ASSERT_TRUE(ticker.tick());
  s->waitForRuns();
  EXPECT_TRUE(trigger.prompts().empty());
  setNow(task.nextRunAt);
  ASSERT_TRUE(ticker.tick());
  s->waitForRuns();
  EXPECT_EQ(trigger.prompts(), std::vector<std::string>{"按时"});
  s->close();
}

}  // namespace
}  // namespace zelt
