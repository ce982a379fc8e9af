#include "front/agent.h"

#include <algorithm>
#include <array>
#include <limits>
#include <system_error>
#include <utility>

#include "core/text.h"
#include "core/token.h"
#include "front/console_routes.h"
#include "system/files.h"
#include "system/shell.h"
#include "system/thread.h"

namespace zelt {

namespace {

std::string utf8Path(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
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
      localKey_(token()) {}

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
  registerConsoleRoutes(*agent);
  return agent;
}

// ---- Parts (mu held) ----

void Agent::revoke() {
  for (const auto& part : parts_) part->revoke();
}

void Agent::expireStale() {
  for (const auto& part : parts_) part->expireStale();
}

void Agent::requestQuit() {
  if (quit_.fire() && onQuit_) onQuit_();
}

Error Agent::openWorkspaceFolder() {
  return openFolder_(root_.path());
}

Error Agent::setWorkspace(std::string_view path) {
  for (const auto& part : parts_) {
    if (Error e = part->mayChangeWorkspace()) return e;
  }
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
  for (const auto& part : parts_) part->workspaceChanged();
  return Error();
}

// ---- Console state (mu held) ----

std::string Agent::consoleStateText() {
  std::string out;
  out.reserve(1024);
  console.write(out);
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
      for (const auto& part : parts_) part->close();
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
