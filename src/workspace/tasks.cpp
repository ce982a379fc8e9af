#include "workspace/tasks.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <utility>

#include "core/numbers.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "core/token.h"
#include "csv.h"

namespace zelt {

namespace {

using namespace std::string_view_literals;

constexpr std::string_view kVocabulary =
    "当前支持：列出文件、查找 关键词、生成报告、分类整理。其他 AI 操作待接入模型后开放";
constexpr std::size_t kMaxPhraseBytes = 500;
constexpr std::size_t kMaxKeywordBytes = 100;
constexpr std::size_t kCopyBlock = 65536;
constexpr std::string_view kResultPrefix = "AI-结果-";

// The message of a task that ends because its context was cancelled. Only cancellation makes
// it, so the task thread tells a stop from a failure by it.
constexpr std::string_view kStopped = "任务已停止，本次未完成输出已清理";
constexpr std::string_view kStale = "任务已失效或有其他任务正在执行";

Error stopped() { return Error(std::string(kStopped)); }
bool isStopped(const Error& e) { return e && e.message() == kStopped; }

std::string format1(std::string_view before, std::string_view value, std::string_view after) {
  std::string out;
  out.reserve(before.size() + value.size() + after.size());
  out.append(before).append(value).append(after);
  return out;
}

// ---- CSV ----

using office::appendCsvField;
using office::appendGuardedCsvField;

constexpr char kSeparator = static_cast<char>(std::filesystem::path::preferred_separator);

// The byte-order mark and the header row of "文件清单.csv".
std::string inventoryHeader() { return "\xEF\xBB\xBF文件名,大小（字节）,修改时间,类型,输出位置\n"; }

// One row of the inventory. Written straight into out, since a report writes thousands of them;
// scratch is the caller's, kept between rows so that the time text needs no string of its own.
void appendInventoryRow(std::string& out, std::string& scratch, const FileSnapshot& file, bool classify) {
  // A Linux name is bytes: one written by an older system in GBK, say, is not UTF-8. It is shown
  // with U+FFFD for every byte that does not begin a valid sequence, as the JSON replies show it,
  // so that the inventory stays the UTF-8 its byte-order mark announces (a spreadsheet would
  // otherwise read the file in another encoding or mangle the row).
  std::string replaced;
  std::string_view name = file.name;
  if (!validUtf8(name)) {
    replaced = replaceInvalidUtf8(name);
    name = replaced;
  }
  const std::string kind = category(name);
  appendGuardedCsvField(out, name);
  out.push_back(',');
  appendInteger(out, file.size);
  out.push_back(',');
  scratch.clear();
  appendRFC3339SecondsLocal(scratch, file.modified);
  appendCsvField(out, scratch);
  out.push_back(',');
  appendCsvField(out, kind);
  out.push_back(',');
  if (classify) {
    scratch.assign(kind);
    scratch.push_back(kSeparator);
    scratch.append(name);
    appendGuardedCsvField(out, scratch);
  }
  out.push_back('\n');
}

// ---- Workspace checks ----

std::string changedMessage(const FileSnapshot& file) {
  return format1("文件 ", file.name, " 已变化，请重新生成计划");
}

bool matches(const FileInfo& info, const FileSnapshot& file) {
  return info.type == FileType::regular && info.size == static_cast<std::uint64_t>(file.size) &&
         info.modified == file.modified;
}

// "AI-结果-" + local date and time + "-" + the first 8 characters of the task id.
std::string resultFolderName(SystemTime now, std::string_view id) {
  using namespace std::chrono;
  const auto local = time_point_cast<seconds>(now) + seconds(localOffsetAt(now));
  const auto day = floor<days>(local);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{local - day};
  const auto two = [](long long v) {
    std::string s = std::to_string(v);
    return s.size() < 2 ? "0" + s : s;
  };
  std::string name(kResultPrefix);
  name += std::to_string(static_cast<int>(date.year()));
  name += two(static_cast<unsigned>(date.month()));
  name += two(static_cast<unsigned>(date.day()));
  name += '-';
  name += two(time.hours().count());
  name += two(time.minutes().count());
  name += two(time.seconds().count());
  name += '-';
  name += id.substr(0, 8);
  return name;
}

// ---- What a running task made, and its clean-up ----

struct MadeFolder {
  std::string name;    // category name, inside the result folder
  WorkspaceRoot root;  // the folder's own handle
  FileId id;
  bool ours = false;   // made by this task (an existing one is used but never removed)
};

struct MadeFile {
  std::string folder;  // category name, or empty for the result folder itself
  std::string name;
  FileId id;
};

struct Output {
  std::string dir;  // workspace-relative result folder; empty until it exists
  WorkspaceRoot root;
  FileId id;
  std::vector<MadeFolder> folders;
  std::vector<MadeFile> files;

  MadeFolder* folder(std::string_view name) {
    for (auto& f : folders) {
      if (f.name == name) return &f;
    }
    return nullptr;
  }
};

// Removes what the task made, newest first, each entry only while it is still the entry made.
// An entry that is gone already is fine; anything else that stays (a foreign file in a folder,
// an entry that took a name of ours) leaves its folder behind, and the first such error is
// returned. Every handle into the result folder is closed.
FileError cleanUp(const WorkspaceRoot& workspace, Output& out) {
  FileError first;
  const auto note = [&](FileError e) {
    if (e && e.kind() != FileErrorKind::notFound && !first) first = std::move(e);
  };
  for (auto it = out.files.rbegin(); it != out.files.rend(); ++it) {
    MadeFolder* holder = it->folder.empty() ? nullptr : out.folder(it->folder);
    const WorkspaceRoot& in = holder != nullptr ? holder->root : out.root;
    note(in.removeIfSame(it->name, it->id));
  }
  for (auto it = out.folders.rbegin(); it != out.folders.rend(); ++it) {
    it->root.close();
    if (it->ours) note(out.root.removeIfSame(it->name, it->id));
  }
  out.root.close();
  note(workspace.removeIfSame(out.dir, out.id));
  return first;
}

struct Job {
  std::string id;
  std::string kind;
  std::vector<FileSnapshot> files;
};

using ProgressFn = std::function<void(int percent, std::string message)>;

// The category folder of a classify copy, made on first use.
Result<MadeFolder*> categoryFolder(Output& out, const std::string& name) {
  if (MadeFolder* existing = out.folder(name)) return existing;
  MadeFolder made;
  made.name = name;
  auto created = out.root.createFolder(name);
  if (created) {
    auto id = created->id();
    if (!id) return Error(id.error());
    made.root = std::move(*created);
    made.id = *id;
    made.ours = true;
  } else if (created.kind() == FileErrorKind::exists) {
    // Someone else made it meanwhile: use it (never through a link), but leave it in place.
    auto opened = out.root.openFolder(name);
    if (!opened) return Error(opened.error());
    made.root = std::move(*opened);
  } else {
    return Error(created.error());
  }
  out.folders.push_back(std::move(made));
  return &out.folders.back();
}

// The work of a started task, without mu. Fills out with what it makes; the caller cleans up.
Error runJob(const Context& ctx, const WorkspaceRoot& root, const Job& job, const FileTaskSettings& settings,
             const Clock& clock, const ProgressFn& progress, Output& out, std::string& result) {
  for (const FileSnapshot& file : job.files) {
    if (ctx.done()) return stopped();
    if (Error e = checkSnapshot(root, file)) return e;
  }
  if (job.kind == "list" || job.kind == "search") return Error();

  const std::string dir = resultFolderName(clock.now(), job.id);
  auto folder = root.createFolder(dir);
  if (!folder) return Error("无法创建结果目录");
  auto folderId = folder->id();
  if (!folderId) {
    // Just made and still empty; there is nothing else to go by.
    folder->close();
    (void)root.remove(dir);
    return Error("无法创建结果目录");
  }
  out.dir = dir;
  out.root = std::move(*folder);
  out.id = *folderId;

  if (job.kind == "classify") {
    const std::size_t n = job.files.size();
    for (std::size_t i = 0; i < n; ++i) {
      const FileSnapshot& file = job.files[i];
      if (ctx.done()) return stopped();
      if (Error e = checkSnapshot(root, file)) return e;
      const std::string kind = category(file.name);
      auto target = categoryFolder(out, kind);
      if (!target) return target.error();
      std::optional<FileId> made;
      std::function<void(std::uint64_t)> afterBlock;
      if (settings.afterBlock) {
        afterBlock = [&](std::uint64_t copied) { settings.afterBlock(file.name, copied); };
      }
      Error e = copySnapshot(ctx, root, (*target)->root, file.name, file, settings.maxFileBytes, &made, afterBlock);
      if (made) out.files.push_back(MadeFile{kind, file.name, *made});
      if (e) return e;
      progress(static_cast<int>(90 * (i + 1) / std::max<std::size_t>(n, 1)), "已复制 " + file.name);
      if (settings.afterCopy) settings.afterCopy(i);
    }
  }

  if (settings.beforeInventory) settings.beforeInventory();
  std::string csv = inventoryHeader();
  std::string scratch;
  for (const FileSnapshot& file : job.files) {
    if (ctx.done()) return stopped();
    appendInventoryRow(csv, scratch, file, job.kind == "classify");
  }
  auto inventory = out.root.createFile(kInventoryName);
  if (!inventory) return Error(inventory.error());
  auto inventoryId = fileIdOf(*inventory);
  if (!inventoryId) return Error(inventoryId.error());
  out.files.push_back(MadeFile{{}, std::string(kInventoryName), *inventoryId});
  if (FileError e = inventory->write(csv)) return Error(e);
  if (FileError e = inventory->close()) return Error(e);
  if (ctx.done()) return stopped();
  result = dir;
  result += kSeparator;
  result += kInventoryName;
  return Error();
}

}  // namespace

// ---- Phrases, categories, search ----

Result<ParsedCommand> parseCommand(std::string_view phrase) {
  const std::string text = trimSpace(phrase);
  for (std::string_view p : {"列出文件"sv, "查看文件"sv, "文件清单"sv}) {
    if (text == p) return ParsedCommand{"list", {}};
  }
  for (std::string_view p : {"生成报告"sv, "导出清单"sv, "生成文件报告"sv}) {
    if (text == p) return ParsedCommand{"report", {}};
  }
  for (std::string_view p : {"分类整理"sv, "分类复制"sv, "按类型分类"sv}) {
    if (text == p) return ParsedCommand{"classify", {}};
  }
  for (std::string_view prefix : {"查找 "sv, "搜索 "sv, "查找："sv, "搜索："sv}) {
    if (text.size() < prefix.size() || std::string_view(text).substr(0, prefix.size()) != prefix) continue;
    std::string keyword = trimSpace(std::string_view(text).substr(prefix.size()));
    if (keyword.empty() || keyword.size() > kMaxKeywordBytes) break;
    return ParsedCommand{"search", std::move(keyword)};
  }
  return Error(std::string(kVocabulary));
}

std::string category(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "其他";
  const std::string ext = searchFold(name.substr(dot + 1));
  struct Group {
    std::string_view name;
    std::array<std::string_view, 10> extensions;
  };
  static constexpr std::array<Group, 5> kGroups = {{
      {"图片", {"jpg", "jpeg", "png", "gif", "webp", "svg"}},
      {"文档", {"pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "txt", "md", "csv"}},
      {"音频", {"mp3", "wav", "aac", "flac"}},
      {"视频", {"mp4", "mov", "avi", "mkv"}},
      {"压缩包", {"zip", "rar", "7z", "gz"}},
  }};
  if (ext.empty()) return "其他";
  for (const Group& g : kGroups) {
    for (std::string_view e : g.extensions) {
      if (!e.empty() && e == ext) return std::string(g.name);
    }
  }
  return "其他";
}

std::string searchFold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendFoldedCase(out, text);
  return out;
}

std::string csvCell(std::string_view field) { return office::csvGuard(field); }

std::string inventoryCsv(const std::vector<FileSnapshot>& files, bool classify) {
  std::string out = inventoryHeader();
  std::string scratch;
  for (const FileSnapshot& file : files) appendInventoryRow(out, scratch, file, classify);
  return out;
}

// ---- Planning ----

Result<ScanResult> scanFiles(const WorkspaceRoot& root, std::string_view keyword, const FileTaskSettings& limits) {
  // The listing gives each entry's type; only the matches are looked at one by one below.
  auto entries = root.list(".", limits.maxEntries + 1, WorkspaceRoot::ListDetail::type);
  if (!entries) return Error(entries.error());
  if (entries->size() > limits.maxEntries) return Error("目录超过 5000 项，请选择更小的工作目录");
  const std::string needle = searchFold(keyword);
  ScanResult scan;
  // What the listing saw, without following links, decides what is skipped, and the keyword
  // what is looked at. Only those are put in name order: neither the count of skipped entries
  // nor the files found depend on the order, and a search in a full folder then sorts its few
  // matches rather than every entry.
  std::vector<DirEntry*> candidates;
  std::string folded;
  for (DirEntry& entry : *entries) {
    const FileInfo& seen = entry.info;
    if (entry.name.empty() || entry.name.front() == '.' || seen.type != FileType::regular || seen.hiddenOrSystem) {
      ++scan.skipped;
      continue;
    }
    if (!needle.empty()) {
      folded.clear();
      appendFoldedCase(folded, entry.name);
      if (folded.find(needle) == std::string::npos) continue;
    }
    candidates.push_back(&entry);
  }
  std::sort(candidates.begin(), candidates.end(), [](const DirEntry* a, const DirEntry* b) { return a->name < b->name; });
  for (DirEntry* entry : candidates) {
    // The snapshot comes from the same look at the file that the later checks make (on Windows
    // a folder listing's sizes and times may lag behind the file's own).
    auto info = root.stat(entry->name);
    if (!info || info->type != FileType::regular || info->hiddenOrSystem) {
      ++scan.skipped;
      continue;
    }
    if (scan.files.size() >= limits.maxFiles) return Error("匹配超过 200 个文件，请缩小工作目录或搜索范围");
    // The listing is not used after this: its name moves into the snapshot.
    scan.files.push_back(FileSnapshot{std::move(entry->name), static_cast<std::int64_t>(info->size), info->modified});
  }
  return scan;
}

// ---- The agent's part ----

void FileTasks::cancelOwner(std::string_view owner) {
  for (const auto& task : tasks_) {
    if (!equal(task->owner, owner)) continue;
    if (task->state == TaskState::planned) {
      task->state = TaskState::cancelled;
      task->message = "电脑授权已撤销";
    } else if (task->state == TaskState::running && task->cancel) {
      task->cancel();
    }
  }
}

void FileTasks::stopActive() {
  if (active_ && active_->cancel) active_->cancel();
}

Error FileTasks::mayChangeWorkspace() {
  if (active_) return Error("请先停止正在执行的任务，等待结束后再修改目录");
  return {};
}

void FileTasks::workspaceChanged() { tasks_.clear(); }

void FileTasks::close() {
  for (const auto& task : tasks_) {
    if (task->state == TaskState::running && task->cancel) task->cancel();
  }
}

FileTasks& fileTasks(Agent& agent) { return *agent.findPart<FileTasks>(); }

// ---- Planning ----

Result<std::shared_ptr<FileTask>> planFor(Agent& agent, std::string_view phrase, std::string_view owner) {
  FileTasks& part = fileTasks(agent);
  if (owner.empty()) return Error("未授权");
  if (phrase.size() > kMaxPhraseBytes) return Error("指令过长");
  if (part.active()) return Error("已有任务正在执行，请等待或停止");
  auto parsed = parseCommand(phrase);
  if (!parsed) return parsed.error();
  const FileTaskSettings& limits = part.settings;
  auto scan = scanFiles(agent.root(), parsed->keyword, limits);
  if (!scan) return scan.error();
  if (parsed->kind == "classify") {
    std::uint64_t total = 0;
    for (const FileSnapshot& file : scan->files) {
      if (static_cast<std::uint64_t>(file.size) > limits.maxFileBytes) {
        return Error(format1("", file.name, " 超过 10 MiB，请移出工作目录后重试"));
      }
    }
    for (const FileSnapshot& file : scan->files) total += static_cast<std::uint64_t>(file.size);
    if (total > limits.maxTotalBytes) return Error("本次复制超过 50 MiB，请减少文件");
  }

  for (const auto& task : part.tasks()) {
    if (task->state == TaskState::planned && equal(task->owner, owner)) {
      task->state = TaskState::cancelled;
      task->message = "已被新的任务计划替代";
    }
  }
  auto task = std::make_shared<FileTask>();
  task->id = token();
  task->command = std::string(phrase);
  task->kind = parsed->kind;
  task->state = TaskState::planned;
  task->message = "处理当前目录的 " + std::to_string(scan->files.size()) + " 个文件；跳过 " +
                  std::to_string(scan->skipped) + " 项子目录、隐藏文件及链接";
  task->files = std::move(scan->files);
  task->skipped = scan->skipped;
  task->created = agent.clock().now();
  task->owner = std::string(owner);
  auto& tasks = part.tasks();
  tasks.insert(tasks.begin(), task);
  if (tasks.size() > kMaxFileTasks) tasks.resize(kMaxFileTasks);
  return task;
}

std::shared_ptr<FileTask> findTask(Agent& agent, std::string_view id) {
  std::shared_ptr<FileTask> found;
  // Every id is compared, so the time taken does not tell where a match was.
  for (const auto& task : fileTasks(agent).tasks()) {
    if (equal(task->id, id) && !found) found = task;
  }
  return found;
}

// ---- Running ----

Error startFor(Agent& agent, const std::shared_ptr<FileTask>& task, std::string_view owner) {
  FileTasks& part = fileTasks(agent);
  if (!task || task->state != TaskState::planned || part.active() || owner.empty() || !equal(task->owner, owner)) {
    return Error(std::string(kStale));
  }
  if (agent.clock().now() - task->created > part.settings.planLifetime) {
    task->state = TaskState::cancelled;
    return Error("计划已超过 5 分钟，请重新生成");
  }

  std::stop_source source;
  task->cancel = [source]() mutable { source.request_stop(); };
  task->state = TaskState::running;
  task->message = "正在校验文件";
  part.active() = task;

  // The thread works on copies and on the workspace handle, which stays open and unchanged while
  // a task is active: setWorkspace refuses then, and close() waits for this thread before it
  // closes the handle.
  Job job{task->id, task->kind, task->files};
  const WorkspaceRoot& root = agent.root();
  const bool started = agent.startWorker([&agent, &part, &root, task, job = std::move(job), settings = part.settings,
                                          ctx = Context(source.get_token())] {
    const ProgressFn progress = [&agent, &task](int percent, std::string message) {
      auto lock = agent.lock();
      task->progress = percent;
      task->message = std::move(message);
    };
    Output out;
    std::string result;
    Error error = runJob(ctx, root, job, settings, agent.clock(), progress, out, result);
    const bool cancelled = isStopped(error);
    if (error && !out.dir.empty()) {
      if (FileError e = cleanUp(root, out)) {
        error = Error("任务已中止，但未完成输出无法清理，请手动检查 " + out.dir + "：" + e.message());
      }
    }

    auto lock = agent.lock();
    if (part.active() == task) part.active().reset();
    if (!error) {
      task->state = TaskState::done;
      task->progress = 100;
      task->result = std::move(result);
      task->outputDir = out.dir;
      task->message = "已完成，共 " + std::to_string(job.files.size()) + " 个文件";
    } else {
      // A stopped task whose clean-up failed stays "cancelled" but says what is left behind.
      task->state = cancelled ? TaskState::cancelled : TaskState::failed;
      task->message = error.message();
    }
    task->cancel = nullptr;
  });
  if (!started) {
    // The agent is closing: nothing was started.
    part.active().reset();
    task->state = TaskState::planned;
    task->message.clear();
    task->cancel = nullptr;
    return Error(std::string(kStale));
  }
  return Error();
}

Error cancelTask(Agent& agent, std::string_view id, std::string_view owner) {
  std::shared_ptr<FileTask> task = findTask(agent, id);
  if (!task || !equal(task->owner, owner)) return Error("任务不存在");
  if (task->state == TaskState::running) {
    if (task->cancel) task->cancel();
  } else if (task->state == TaskState::planned) {
    task->state = TaskState::cancelled;
    task->message = "已取消";
  }
  return Error();
}

Json tasksOf(Agent& agent, std::string_view owner, std::size_t maxFiles) {
  Json list = Json::array();
  for (const auto& task : fileTasks(agent).tasks()) {
    if (!equal(task->owner, owner)) continue;
    Json copy = toJson(*task);
    Json& files = copy["files"];
    if (files.size() > maxFiles) files.erase(files.begin() + static_cast<std::ptrdiff_t>(maxFiles), files.end());
    list.push_back(std::move(copy));
  }
  return list;
}

Error checkSnapshot(const WorkspaceRoot& root, const FileSnapshot& file) {
  auto info = root.stat(file.name);
  if (!info || !matches(*info, file)) return Error(changedMessage(file));
  return Error();
}

Error copySnapshot(const Context& ctx, const WorkspaceRoot& root, const WorkspaceRoot& dest, std::string_view name,
                   const FileSnapshot& file, std::uint64_t maxBytes, std::optional<FileId>* created,
                   const std::function<void(std::uint64_t copied)>& afterBlock) {
  constexpr std::string_view kChangedBefore = "文件在执行期间变化，请重新生成计划";
  // The type is checked on the handle opened: a link or folder put in the file's place since it
  // was looked at is refused here, never followed.
  auto source = root.openRead(file.name);
  if (!source) return Error(std::string(kChangedBefore));
  auto before = source->stat();
  if (!before || !matches(*before, file)) return Error(std::string(kChangedBefore));

  auto target = dest.createFile(name);
  if (!target) return Error(target.error());
  if (created != nullptr) {
    auto id = fileIdOf(*target);
    if (!id) return Error(id.error());
    *created = *id;
  }

  const auto planned = static_cast<std::uint64_t>(file.size);
  // Left uninitialised: clearing 64 KiB for every one of many small files costs more than
  // copying them.
  const auto block = std::make_unique_for_overwrite<char[]>(kCopyBlock);
  std::uint64_t total = 0;
  Error copyError;
  for (;;) {
    if (ctx.done()) {
      copyError = stopped();
      break;
    }
    auto n = source->read(std::span<char>(block.get(), kCopyBlock));
    if (!n) {
      copyError = Error(n.error());
      break;
    }
    if (*n == 0) break;
    total += *n;
    // Nothing past the planned size is written.
    if (total > planned || total > maxBytes) {
      copyError = Error("文件在复制期间变大");
      break;
    }
    if (FileError e = target->write(std::string_view(block.get(), *n))) {
      copyError = Error(e);
      break;
    }
    if (afterBlock) afterBlock(total);
  }
  const FileError closeError = target->close();
  if (copyError) return copyError;
  if (closeError) return Error(closeError);
  auto after = source->stat();
  if (total != planned || !after || after->size != before->size || after->modified != before->modified) {
    return Error("文件在复制期间变化");
  }
  return ctx.done() ? stopped() : Error();
}

// ---- Results ----

TaskResultFile readTaskResult(Agent& agent, std::string_view id, std::string_view owner, std::uint64_t maxBytes) {
  TaskResultFile out;
  std::shared_ptr<FileTask> task = findTask(agent, id);
  if (!task || !equal(task->owner, owner) || task->state != TaskState::done || task->result.empty() || task->outputDir.empty()) {
    return out;
  }
  // Opened by the result folder's name and the inventory's, "/"-separated as the handle wants
  // them (the task's "result" carries the platform's separator for display).
  auto file = agent.root().openRead(task->outputDir + "/" + std::string(kInventoryName));
  if (!file) {
    const FileErrorKind kind = file.kind();
    out.status = kind == FileErrorKind::notRegular || kind == FileErrorKind::link ? TaskResultStatus::invalid
                                                                                 : TaskResultStatus::missing;
    return out;
  }
  auto info = file->stat();
  if (!info) {
    out.status = TaskResultStatus::unreadable;
    return out;
  }
  if (info->type != FileType::regular || info->size > maxBytes) {
    out.status = TaskResultStatus::invalid;
    return out;
  }
  auto bytes = file->readUpTo(static_cast<std::size_t>(maxBytes) + 1);
  if (!bytes) {
    out.status = TaskResultStatus::unreadable;
    return out;
  }
  out.status = TaskResultStatus::ok;
  out.bytes = std::move(*bytes);
  return out;
}

}  // namespace zelt
