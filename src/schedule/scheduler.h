// The scheduler of scheduled prompts: the task list in "schedules.json", the timer that starts
// one due task at a time, the runs that send a prompt to the assistant, and the schedule routes'
// operations.
//
// Threads and locks. mu_ guards the list and `running`; writeMu_ (always taken before mu_) is
// held by every change of the list together with its save, so that saves are written in the
// order of the changes and a failed save can be undone without another change in between. The
// file is written with writeMu_ held and mu_ released: the console state's poll reads the list
// under mu_ alone and never waits for the disk. The trigger, the busy test and the center call
// run without either lock. One timer thread; one thread per run, all joined by close().
//
// Time. The timer waits through a ticker (the real one ticks every second on the steady clock)
// and reads wall time from the clock at every tick; local times come from the zone, read afresh
// at each use, so a zone changed while the program runs moves daily tasks to the new local time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/localzone.h"
#include "front/subsystems.h"
#include "schedule/task.h"
#include "system/files.h"

namespace zelt {

inline constexpr std::string_view kSchedulesFile = "schedules.json";
inline constexpr std::size_t kSchedulesFileLimit = 1 << 20;
inline constexpr std::size_t kMaxScheduledTasks = 50;
inline constexpr std::size_t kMaxPromptCharacters = 1000;
// The body of "/api/local/schedules/add": room for a prompt of 1000 characters of any script,
// escaped as JSON.
inline constexpr std::size_t kScheduleAddBodyLimit = 16384;

inline constexpr std::string_view kScheduleSaveFailed = "定时任务保存失败：";
inline constexpr std::string_view kScheduleBusy = "当前已有定时任务正在执行，请稍候";
inline constexpr std::string_view kScheduleNotFound = "未找到该定时任务";

// Sends a prompt to the assistant; the conversation id, or the failure in words.
using ScheduleTrigger = std::function<Result<std::string>(const Context& context, const std::string& prompt)>;
// Waits for the next tick; false once the stop token is stopped.
using ScheduleTicker = std::function<bool(const std::stop_token& stop)>;

// A ticker that ticks every `period` on the steady clock, counted from its first wait.
ScheduleTicker steadyTicker(std::chrono::milliseconds period = std::chrono::seconds(1));

struct SchedulerOptions {
  const Clock* clock = &realClock();
  const LocalZone* zone = &systemZone();
  // The timer's ticker; unset: steadyTicker().
  ScheduleTicker ticker;
  // The idle wait's: one check of the busy test per tick; unset: steadyTicker().
  ScheduleTicker idleTicker;
  // The agent's busy test without the scheduler; unset: never busy.
  std::function<bool()> busy;
  // Sends a prompt; unset: every run fails with "账号服务未初始化".
  ScheduleTrigger trigger;
  // Writes the file; unset: writeFileAtomic.
  std::function<FileError(const std::filesystem::path&, std::string_view)> writeFile;
  std::chrono::seconds idleWait{45};
  std::chrono::seconds triggerLimit{90};
};

// What load found.
struct ScheduleLoad {
  std::size_t tasks = 0;
  // A damaged file was put aside under this name (empty when none was).
  std::filesystem::path putAside;
  // Why the file was found damaged (empty when it was not).
  std::string damage;
};

class DesktopScheduler final : public ScheduleService {
public:
  DesktopScheduler(std::filesystem::path stateDir, SchedulerOptions options);
  // close(), then every thread is gone.
  ~DesktopScheduler() override;
  DesktopScheduler(const DesktopScheduler&) = delete;
  DesktopScheduler& operator=(const DesktopScheduler&) = delete;

  // ---- ScheduleService ----
  Json publicState() override;
  Result<Json> add(const std::string& spec, const std::string& prompt) override;
  Error runNow(const std::string& id) override;
  Error remove(const std::string& id) override;
  Result<Json> toggle(const std::string& id) override;
  // Stops the timer, ends a run that waits for idleness or sends (its context is stopped) and
  // joins every thread. Later calls return at once.
  void close() override;

  // Reads "schedules.json" (once, before start). A file that is not a regular file, is larger
  // than 1 MiB, is not JSON or holds a wrong type, a value out of range, a duplicate id or more
  // than 50 tasks is put aside as "schedules.json.bad-" + Unix seconds (never over another file)
  // and the list starts empty; when it cannot be put aside, no save happens until it can. An
  // interrupted run is marked so; an enabled one-time task whose time has passed is disabled
  // without running; other overdue tasks get a new next run.
  ScheduleLoad load();
  // Starts the timer thread (once).
  void start();
  // One tick at the instant now: recomputes next runs that the zone or the clock has moved, then
  // starts the first due task in list order, unless a timer-started run is in progress.
  void tick(SystemTime now);

  Result<ScheduledTask> addTask(const std::string& spec, const std::string& prompt);
  Result<ScheduledTask> toggleTask(const std::string& id);
  Error deleteTask(const std::string& id);
  // The next run of the task after now (Unix seconds).
  std::int64_t computeNextRun(std::int64_t now, const ScheduledTask& task) const;

  // A copy of the list (newest first) and whether a timer-started run is in progress.
  std::vector<ScheduledTask> tasks();
  bool running();
  // Waits until every run started so far has ended.
  void waitForRuns();

  std::filesystem::path path() const { return stateDir_ / kSchedulesFile; }

private:
  // Writes the list (writeMu_ held, mu_ held by `lock` on entry and on return, released for the
  // write itself).
  Error saveLocked(std::unique_lock<std::mutex>& lock);
  Error putAsideLocked();
  std::int64_t nowSeconds() const;
  ScheduledTask* findLocked(const std::string& id);
  // Next runs that the zone or the clock has moved are computed again; true when one changed.
  bool recomputeMovedLocked(std::int64_t now);
  void startRun(bool manual, ScheduledTask task);
  void executeTask(bool manual, const ScheduledTask& task, const std::stop_token& stop);
  void timer(const std::stop_token& stop);
  Json stateLocked() const;

  std::filesystem::path stateDir_;
  SchedulerOptions options_;

  std::mutex writeMu_;
  std::mutex mu_;
  std::vector<ScheduledTask> tasks_;  // newest first
  bool running_ = false;
  bool asidePending_ = false;  // a damaged file still waits to be put aside
  std::string asideName_;

  std::stop_source stop_;  // stopped once by close()
  std::once_flag stopOnce_;
  std::jthread timer_;
  std::once_flag startOnce_;

  struct Run {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::mutex runsMu_;
  std::list<Run> runs_;
};

}  // namespace zelt
