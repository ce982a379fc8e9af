#include "agent.h"

#include <algorithm>
#include <array>
#include <limits>
#include <system_error>
#include <utility>

#include "core/files.h"
#include "core/text.h"
#include "core/thread.h"
#include "core/timefmt.h"
#include "core/token.h"
#include "platform.h"
#include "zelt/build_info.h"

namespace zelt {

namespace {

constexpr std::size_t kStateFilesShown = 8;

std::string utf8Path(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The console's view of the updater while there is none.
Json absentUpdateState() {
  Json state = Json::object();
  state["auto_enabled"] = true;
  state["has_update"] = false;
  state["state"] = "idle";
  state["current_version"] = trimSpace(build::kVersion);
  state["message"] = "自动更新已开启";
  return state;
}

Json absentCloudState() {
  Json state = Json::object();
  state["enabled"] = false;
  state["online"] = false;
  state["message"] = "账号连接未启用";
  return state;
}

}  // namespace

// ---- OneShot ----

bool OneShot::fire() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fired_) return false;
  fired_ = true;
  cv_.notify_all();
  return true;
}

bool OneShot::fired() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fired_;
}

void OneShot::wait() const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return fired_; });
}

bool OneShot::waitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return fired_; });
}

// ---- Construction ----

Agent::Agent(AgentOptions options)
    : clock_(options.clock != nullptr ? options.clock : &realClock()),
      openFolder_(options.openFolder ? std::move(options.openFolder) : zelt::openFolder),
      onQuit_(std::move(options.onQuit)),
      localKey_(token()),
      codeExpires_(kZeroTime) {}

Agent::~Agent() { close(); }

Result<std::unique_ptr<Agent>> newAgent(const std::filesystem::path& workspace, AgentOptions options) {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::absolute(workspace, ec);
  if (ec) return Error("无法确定工作目录的完整路径");
  folder = folder.lexically_normal();
  if (FileError e = createDirectories(folder)) return Error(e);
  FileResult<WorkspaceRoot> root = WorkspaceRoot::open(folder);
  if (!root) return Error(root.error());

  std::unique_ptr<Agent> agent(new Agent(std::move(options)));
  std::lock_guard<std::mutex> lock(agent->mu_);
  agent->workspace_ = utf8Path(root->path());
  agent->root_ = std::move(*root);
  agent->refreshCode();
  return agent;
}

// ---- Pairing code and session state (mu held) ----

std::string Agent::validCode() const {
  if (code_.empty() || !(clock_->now() < codeExpires_) || attempts_ >= kMaxPairAttempts) return {};
  return code_;
}

void Agent::revoke() {
  if (phone_) cancelOwner(phone_->token);
  pending_.reset();
  phone_.reset();
  code_.clear();
  codeExpires_ = kZeroTime;
}

void Agent::expireStale() {
  const SystemTime now = clock_->now();
  if (phone_ && !(now < phone_->expires)) revoke();
  // An approval makes the session at once, but only the phone's status poll hands its token over.
  // When the pairing runs out first, nobody holds that session: without this the console would
  // show a connected phone for 8 hours and refuse new codes.
  if (pending_ && pending_->state == "approved" && !(now < pending_->expires)) {
    if (phone_ && equal(phone_->token, pending_->sessionToken)) phone_.reset();
    pending_.reset();
  }
}

void Agent::cancelOwner(std::string_view owner) {
  for (const auto& task : tasks_) {
    if (!equal(task->owner, owner)) continue;
    if (task->state == "planned") {
      task->state = "cancelled";
      task->message = "电脑授权已撤销";
    } else if (task->state == "running" && task->cancel) {
      task->cancel();
    }
  }
}

void Agent::stopActive() {
  if (active_ && active_->cancel) active_->cancel();
}

void Agent::requestQuit() {
  if (quit_.fire() && onQuit_) onQuit_();
}

Error Agent::openWorkspaceFolder() {
  return openFolder_(root_.path());
}

Error Agent::setWorkspace(std::string_view path) {
  if (active_) return Error("请先停止正在执行的任务，等待结束后再修改目录");
  const std::string trimmed = trimSpace(path);
  std::filesystem::path folder;
  try {
    folder = std::filesystem::path(std::u8string(trimmed.begin(), trimmed.end()));
  } catch (const std::exception&) {
    return Error("请输入现有文件夹的完整绝对路径");
  }
  if (trimmed.empty() || !folder.is_absolute()) return Error("请输入现有文件夹的完整绝对路径");
  FileResult<WorkspaceRoot> opened = WorkspaceRoot::open(folder.lexically_normal());
  if (!opened) return Error("无法打开该文件夹，请检查路径和访问权限");
  if (cloud) {
    // The new handle closes when `opened` goes out of scope.
    if (Error e = cloud->disconnect("工作目录已变化，请重新登录授权")) return e;
  }
  revoke();
  root_.close();
  workspace_ = utf8Path(opened->path());
  root_ = std::move(*opened);
  tasks_.clear();
  refreshCode();
  return Error();
}

// ---- Console state (mu held) ----
//
// The native window polls this every second and the console page as often, so the text is
// written directly instead of through a document tree; the escaping is encodeJson's.

namespace {

// Printable ASCII that a JSON string of ours carries unescaped.
constexpr std::array<bool, 256> kPlainChars = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x7f; ++c) table[static_cast<std::size_t>(c)] = true;
  for (const char c : std::string_view("\"\\<>&")) table[static_cast<unsigned char>(c)] = false;
  return table;
}();

// A JSON string; plain ASCII is copied as is, anything else goes through encodeJson's escaping.
void appendText(std::string& out, std::string_view s) {
  const bool plain =
      std::all_of(s.begin(), s.end(), [](char c) { return kPlainChars[static_cast<unsigned char>(c)]; });
  if (!plain) return appendJson(out, Json(std::string(s)));
  out.push_back('"');
  out.append(s);
  out.push_back('"');
}

// An instant as RFC 3339 local time. The state shows the same instants (the code's expiry, the
// session's) poll after poll, so each thread keeps the texts it made last. A text made before a
// change of the system's time zone keeps the old offset, which still names the same instant.
void appendTime(std::string& out, SystemTime t) {
  if (isZeroTime(t)) return appendText(out, "0001-01-01T00:00:00Z");
  struct Made {
    SystemTime time = kZeroTime;
    std::string text;
  };
  thread_local std::array<Made, 2> made;
  thread_local std::size_t next = 0;
  for (const Made& m : made) {
    if (m.time == t && !m.text.empty()) return appendText(out, m.text);
  }
  Made& slot = made[next];
  next = (next + 1) % made.size();
  slot.text = formatRFC3339Local(t);
  slot.time = t;
  appendText(out, slot.text);
}

// Starts the member `key` ("," first unless it is the first member), in one append.
template <std::size_t N>
void member(std::string& out, const char (&key)[N]) {
  std::array<char, N + 3> text{};  // ,"key":
  text[0] = ',';
  text[1] = '"';
  std::copy(key, key + N - 1, text.begin() + 2);
  text[N + 1] = '"';
  text[N + 2] = ':';
  const std::size_t skip = out.back() == '{' ? 1 : 0;
  out.append(text.data() + skip, text.size() - skip);
}

}  // namespace

std::string Agent::consoleStateText() {
  static const std::string kAbsentCloud = encodeJson(absentCloudState());
  static const std::string kAbsentUpdate = encodeJson(absentUpdateState());
  static const std::string kVersion = trimSpace(build::kVersion);
  const SystemTime now = clock_->now();
  std::string out;
  out.reserve(1024);
  out.push_back('{');
  member(out, "active");
  out.append(active_ ? "true" : "false");
  member(out, "cloud");
  if (cloud) {
    appendJson(out, cloud->publicState());
  } else {
    out.append(kAbsentCloud);
  }
  member(out, "code");
  appendText(out, validCode());
  member(out, "code_expires");
  appendTime(out, codeExpires_);
  member(out, "commit");
  appendText(out, build::kCommit);
  // Desktop control has no absent form of its own (the finished client always has one).
  member(out, "desktop");
  if (desktop) {
    appendJson(out, desktop->state());
  } else {
    out.append("null");
  }
  member(out, "execution");
  if (execution) {
    appendJson(out, execution->publicState());
  } else {
    out.append("null");
  }
  member(out, "fingerprint");
  appendText(out, fingerprint);
  member(out, "pending");
  if (pending_ && pending_->state == "waiting" && now < pending_->expires) {
    out.push_back('{');
    member(out, "name");
    appendText(out, pending_->name);
    member(out, "peer");
    appendText(out, pending_->peer);
    out.push_back('}');
  } else {
    out.append("null");
  }
  member(out, "phone");
  if (phone_) {
    out.push_back('{');
    member(out, "expires");
    appendTime(out, phone_->expires);
    member(out, "name");
    appendText(out, phone_->name);
    member(out, "peer");
    appendText(out, phone_->peer);
    out.push_back('}');
  } else {
    out.append("null");
  }
  member(out, "schedules");
  if (scheduler) {
    appendJson(out, scheduler->publicState());
  } else {
    out.append("null");
  }
  member(out, "tasks");
  out.push_back('[');
  for (const auto& task : tasks_) {
    if (out.back() != '[') out.push_back(',');
    Json copy = toJson(*task);
    Json& files = copy["files"];
    if (files.size() > kStateFilesShown) files.erase(files.begin() + kStateFilesShown, files.end());
    appendJson(out, copy);
  }
  out.push_back(']');
  member(out, "update");
  if (updater) {
    appendJson(out, updater->publicState());
  } else {
    out.append(kAbsentUpdate);
  }
  member(out, "urls");
  if (urls.empty()) {
    out.append("null");
  } else {
    out.push_back('[');
    for (const auto& url : urls) {
      if (out.back() != '[') out.push_back(',');
      appendText(out, url);
    }
    out.push_back(']');
  }
  member(out, "version");
  appendText(out, kVersion);
  member(out, "workspace");
  appendText(out, workspace_);
  out.push_back('}');
  return out;
}

Json Agent::consoleState() {
  Result<Json> state = parseJson(consoleStateText(), std::numeric_limits<std::size_t>::max());
  return state ? std::move(*state) : Json();
}

// ---- Workers ----

bool Agent::startWorker(std::function<void()> work) {
  if (closed_) return false;
  std::lock_guard<std::mutex> lock(workersMu_);
  reapWorkers();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back(Worker{startThread([work = std::move(work), finished] {
                              work();
                              finished->store(true);
                            }),
                            finished});
  return true;
}

void Agent::reapWorkers() {
  // Threads that have returned from their work only have to be joined.
  std::erase_if(workers_, [](Worker& w) {
    if (!w.finished->load()) return false;
    w.thread.join();
    return true;
  });
}

// ---- Requests and teardown ----

bool Agent::enterRequest() {
  // Count first, then look: close() sets closing_ first, then looks at the count. With both in
  // sequentially consistent order, either close() sees this request or this request sees close().
  inFlight_.fetch_add(1);
  if (closing_.load()) {
    leaveRequest();
    return false;
  }
  return true;
}

void Agent::leaveRequest() {
  if (inFlight_.fetch_sub(1) == 1 && closing_.load()) {
    // Under the lock, so that the wake-up cannot fall between close()'s check and its wait.
    std::lock_guard<std::mutex> lock(gateMu_);
    gateCv_.notify_all();
  }
}

bool Agent::closed() const { return closeDone_.load(); }

void Agent::close() {
  std::call_once(closeOnce_, [this] {
    {
      // Nothing below may run while a handler could still reach a subsystem or the workspace.
      closing_.store(true);
      std::unique_lock<std::mutex> lock(gateMu_);
      gateCv_.wait(lock, [&] { return inFlight_.load() == 0; });
    }
    if (execution) execution->close();
    if (scheduler) scheduler->close();
    if (updater) updater->close();
    if (cloud) cloud->close();
    if (desktop) desktop->close();
    {
      std::lock_guard<std::mutex> lock(mu_);
      revoke();
      for (const auto& task : tasks_) {
        if (task->state == "running" && task->cancel) task->cancel();
      }
      closed_ = true;  // no worker starts after this
    }
    std::vector<Worker> workers;
    {
      std::lock_guard<std::mutex> lock(workersMu_);
      workers.swap(workers_);
    }
    for (Worker& w : workers) w.thread.join();
    {
      std::lock_guard<std::mutex> lock(mu_);
      root_.close();
    }
    closeDone_.store(true);
  });
}

}  // namespace zelt
