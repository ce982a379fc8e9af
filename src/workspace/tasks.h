// Workspace file tasks: simple, safe operations on the top level of the workspace folder, asked
// for in a few fixed Chinese phrases (list the files, search them by name, write a CSV inventory,
// copy them into folders by type).
//
// A task is planned first: the files are listed and frozen as snapshots (name, size, time).
// Starting it runs it on a thread of its own, which checks every snapshot again before it uses
// the file, writes only into a new result folder "AI-结果-<date>-<time>-<id>", and removes what
// it wrote there when the task fails or is stopped.
//
// Owners: the phone session's token for the phone's tasks, "cloud:" + device id for the account
// center's. Every function that takes an owner lets it see and control only its own tasks; the
// console goes through FileTasks::stopActive and the console state, which see all of them.
//
// Locking: the functions taking an Agent run with the agent's mu held (Agent::lock()); the task
// thread takes mu only to report progress and its end, never while it touches files. The task
// state is the agent's FileTasks part (fileTasks()); tasks are never stored on disk.
//
// Workspace access: every file operation goes through the workspace folder's confining handle
// (system/workspace_root.h), never by path. No step follows a link: planning skips links, and each
// later step looks at the file again without following one and checks the type on the handle it
// opened, so a link planted between planning and copying is neither read nor written through.
// The clean-up removes the files and folders the task made, each only while it is still the very
// entry made (by identity), so a link or a foreign file placed in the result folder stays; the
// folder is then left behind and the task's message says so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/names.h"
#include "front/agent.h"
#include "system/workspace_root.h"

namespace zelt {

// ---- Records ----

// A planned file of a file task.
struct FileSnapshot {
  std::string name;
  std::int64_t size = 0;
  SystemTime modified{};

  static constexpr auto jsonFields = std::make_tuple(jsonField("name", &FileSnapshot::name),
                                                     jsonField("size", &FileSnapshot::size),
                                                     jsonField("modified", &FileSnapshot::modified));
};

// planned -> running -> done | failed | cancelled; planned -> cancelled.
enum class TaskState { planned, running, done, failed, cancelled };

template <>
struct EnumNames<TaskState> {
  static constexpr std::array table{
      std::pair{TaskState::planned, std::string_view("planned")},
      std::pair{TaskState::running, std::string_view("running")},
      std::pair{TaskState::done, std::string_view("done")},
      std::pair{TaskState::failed, std::string_view("failed")},
      std::pair{TaskState::cancelled, std::string_view("cancelled")},
  };
};

// A workspace file task.
struct FileTask {
  std::string id;
  std::string command;
  std::string kind;  // "list", "search", "report", "classify"
  TaskState state = TaskState::planned;
  std::string message;
  int progress = 0;
  std::vector<FileSnapshot> files;
  int skipped = 0;
  std::string result;  // workspace-relative path of the inventory when done
  SystemTime created{};

  // Not written.
  std::string owner;      // "cloud:" + device id, or the phone session token
  std::string outputDir;  // workspace-relative result folder
  std::function<void()> cancel;  // cancels a running task's context

  static constexpr auto jsonFields = std::make_tuple(
      jsonField("id", &FileTask::id), jsonField("command", &FileTask::command), jsonField("kind", &FileTask::kind),
      jsonField("state", &FileTask::state), jsonField("message", &FileTask::message),
      jsonField("progress", &FileTask::progress), jsonField("files", &FileTask::files),
      jsonField("skipped", &FileTask::skipped), jsonField("result", &FileTask::result, omitEmpty),
      jsonField("created", &FileTask::created));
};

inline constexpr std::size_t kMaxFileTasks = 20;

// Limits of the workspace file tasks, with seams for tests. Set before the servers serve; the
// task threads read them without a lock.
struct FileTaskSettings {
  std::size_t maxEntries = 5000;                   // entries of the workspace folder
  std::size_t maxFiles = 200;                      // planned files of one task
  std::uint64_t maxFileBytes = 10 * 1024 * 1024;   // one file of a classify task
  std::uint64_t maxTotalBytes = 50 * 1024 * 1024;  // all files of a classify task
  std::chrono::seconds planLifetime{300};          // an older plan is not started

  // Test seams, called on the task's thread without mu: after each block copied (the file's
  // name and the bytes copied so far), after each file of a classify task has been copied and
  // its progress set (its index), and before the inventory is written.
  std::function<void(const std::string& name, std::uint64_t copied)> afterBlock;
  std::function<void(std::size_t index)> afterCopy;
  std::function<void()> beforeInventory;
};

// The file tasks of the agent: the list (newest first, at most 20), the running one, the limits.
// Every member is read and changed with the agent's mu held.
class FileTasks final : public AgentPart {
public:
  FileTaskSettings settings;

  std::vector<std::shared_ptr<FileTask>>& tasks() noexcept { return tasks_; }
  std::shared_ptr<FileTask>& active() noexcept { return active_; }

  // Planned tasks of the owner become "cancelled" ("电脑授权已撤销"); its running one is
  // cancelled.
  void cancelOwner(std::string_view owner);
  // Cancels the running file task, if any.
  void stopActive();

  // A running task keeps the workspace ("请先停止正在执行的任务，等待结束后再修改目录").
  Error mayChangeWorkspace() override;
  // The list is dropped: its tasks belong to the old folder.
  void workspaceChanged() override;
  // Cancels every running task.
  void close() override;

private:
  std::vector<std::shared_ptr<FileTask>> tasks_;
  std::shared_ptr<FileTask> active_;
};

// The agent's file tasks; registerWorkspace (workspace/area.h) must have added them.
FileTasks& fileTasks(Agent& agent);

// ---- Phrases, categories, search ----

struct ParsedCommand {
  std::string kind;     // "list", "search", "report" or "classify"
  std::string keyword;  // search only: 1 to 100 bytes
};

// The kind (and keyword) of a phrase, trimmed of white space first. Fails with the vocabulary
// message for anything else, a search without keyword or with one over 100 bytes included.
Result<ParsedCommand> parseCommand(std::string_view phrase);

// "图片", "文档", "音频", "视频", "压缩包" or "其他", by the extension after the last ".".
std::string category(std::string_view name);

// The form in which search compares names and keywords: the client's one case folding
// (zelt::foldedCase): upper-case letters of Latin (ASCII and accented), Greek, Cyrillic and
// full-width Latin become lower-case, one letter for one letter; everything else (Chinese,
// digits, marks, bytes that are not UTF-8) stays as it is. No other folding: "ß" does not match
// "ss", a full-width "Ａ" does not match "a", and a decomposed "é" does not match a composed one.
std::string searchFold(std::string_view text);

// One CSV field guarded against formula injection (office::csvGuard): a field that a spreadsheet
// would read as a formula gets an apostrophe in front.
std::string csvCell(std::string_view field);

// The bytes of "文件清单.csv" for the files of a task: UTF-8 with a byte-order mark, comma
// separated, LF line ends, quoted where needed. classify fills the output location column.
std::string inventoryCsv(const std::vector<FileSnapshot>& files, bool classify);

// ---- Planning ----

struct ScanResult {
  std::vector<FileSnapshot> files;  // in byte order of the names
  int skipped = 0;                  // folders, dot files, links, hidden and special files
};

// Lists the top level of the workspace: folders, names beginning with ".", links, anything that
// is not a regular file and files with the Windows hidden or system attribute are skipped
// (counted); regular files whose name does not contain the keyword (searchFold on both; an empty
// keyword matches all) are left out (not counted). Fails past limits.maxEntries entries or
// limits.maxFiles matches, each with its message; a folder that cannot be read with its error.
Result<ScanResult> scanFiles(const WorkspaceRoot& root, std::string_view keyword, const FileTaskSettings& limits);

// Plans a task for the owner and puts it at the front of the agent's list (at most 20 are kept).
// The owner's older planned tasks become "cancelled" once the plan has passed every check.
// mu held.
Result<std::shared_ptr<FileTask>> planFor(Agent& agent, std::string_view phrase, std::string_view owner);

// The task with that id (constant-time comparison; an empty id never matches), or null. mu held.
std::shared_ptr<FileTask> findTask(Agent& agent, std::string_view id);

// ---- Running ----

// Starts a planned task of the owner on its own thread. Fails with "任务已失效或有其他任务正在
// 执行" for a null task, a task of another owner or not "planned", or while a task runs; a plan
// older than the plan lifetime becomes "cancelled" and fails with "计划已超过 5 分钟，请重新生成".
// mu held.
Error startFor(Agent& agent, const std::shared_ptr<FileTask>& task, std::string_view owner);

// The cancel of the phone's and the center's cancel command: the task must exist and belong to
// the owner ("任务不存在"); a running task is stopped, a planned one becomes "cancelled" with
// "已取消", others stay as they are. mu held.
Error cancelTask(Agent& agent, std::string_view id, std::string_view owner);

// The owner's tasks as JSON, newest first, each with at most maxFiles files. mu held.
Json tasksOf(Agent& agent, std::string_view owner, std::size_t maxFiles = static_cast<std::size_t>(-1));

// "文件 <name> 已变化，请重新生成计划" unless the file is still a regular file (looked at
// without following a link) with exactly the planned size and time.
Error checkSnapshot(const WorkspaceRoot& root, const FileSnapshot& file);

// Copies the planned file from the workspace (root) to a new file `name` in dest, in blocks of
// 64 KiB, checking ctx before each block. The source must still be the planned regular file when
// opened ("文件在执行期间变化，请重新生成计划"), must not grow past its planned size or maxBytes
// while read ("文件在复制期间变大") and must end with the planned size, size and time
// ("文件在复制期间变化"). The target is created exclusively (mode 0600); its identity is stored
// in *created as soon as it exists, so that a clean-up can remove it whatever happens next.
// afterBlock (may be empty) sees the bytes copied after each block.
Error copySnapshot(const Context& ctx, const WorkspaceRoot& root, const WorkspaceRoot& dest, std::string_view name,
                   const FileSnapshot& file, std::uint64_t maxBytes, std::optional<FileId>* created = nullptr,
                   const std::function<void(std::uint64_t copied)>& afterBlock = {});

// ---- Results ----

inline constexpr std::string_view kInventoryName = "文件清单.csv";

enum class TaskResultStatus {
  ok,
  unavailable,  // no such task of the owner, not done, or without a result file
  missing,      // the result file cannot be opened (moved, removed, replaced by a link ...)
  invalid,      // not a regular file, or longer than maxBytes
  unreadable,   // reading failed
};

struct TaskResultFile {
  TaskResultStatus status = TaskResultStatus::unavailable;
  // At most maxBytes + 1 bytes, so that a file that grew since it was looked at shows it.
  std::string bytes;
};

// Reads the inventory of a finished task of the owner through the workspace handle. mu held.
TaskResultFile readTaskResult(Agent& agent, std::string_view id, std::string_view owner, std::uint64_t maxBytes);

}  // namespace zelt
