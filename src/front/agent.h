// The agent: the one central object of the client process. It owns the workspace folder handle,
// the console key, the pairing code, the pending pairing, the phone session and the workspace
// file tasks, and it holds the subsystems (account connection, desktop control, message router,
// scheduler, updater) through the small interfaces below, each optional.
//
// Life of an agent, as the start-up code must drive it:
//   1. newAgent(workspace): workspace folder, console key, first pairing code.
//   2. Before either server serves: set the front fields (localOrigin, fingerprint, urls,
//      phoneHosts, allowedNetworks) and attach the subsystems. They are read without a lock
//      afterwards and must not change while the servers run.
//   3. Serve both servers with localHandler()/phoneHandler() (http.h).
//   4. Teardown, in this order:
//        a. shut both servers down (Server::shutdown with the shared deadline): it stops
//           accepting, lets in-flight handlers finish or cuts them at the deadline, and returns
//           only when every handler thread has returned;
//        b. agent->close();
//        c. destroy the servers, then the agent.
//      close() may also come before the servers stop; it then answers requests that arrive
//      later with 503 "程序正在退出" and waits for the ones already inside the handler before it
//      closes anything, so no handler ever touches a closed subsystem or workspace handle (a
//      handler waiting on an outside service delays close() by up to that call's own limit).
//      Destroying the agent while a server can still call its handler is never allowed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "phone/certificate.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "system/workspace_root.h"
#include "net/http_types.h"

namespace zelt {

// ---- Subsystems as the front sees them -------------------------------------------------------
//
// Lock order: the agent's mu first, then the subsystem's own lock; a subsystem never calls back
// into the agent while it holds its own lock. Calls marked "mu held" come from the locked routing
// step; the others come without mu. close() is called once, by Agent::close.
//
// The members of the console state (publicState(), state()) are also read on a server's I/O
// thread, which serves "/api/local/state" itself whenever mu is free: they must not wait for
// anything but their own briefly held lock (no outside call and no file I/O under that lock
// unless mu is held as well, in which case the I/O thread leaves the request to a handler thread).

// The account connection (cloud client).
class CloudService {
public:
  virtual ~CloudService() = default;
  // The console state's "cloud" member (mu held).
  virtual Json publicState() = 0;
  // Serves every "/api/local/cloud/..." request (without mu).
  virtual void localAPI(const net::Request& request, net::Response& response) = 0;
  // Signs out with the given reason, for a workspace change (mu held).
  virtual Error disconnect(const std::string& reason) = 0;
  // A sign-in token is stored (mu held).
  virtual bool signedIn() = 0;
  // Desktop permissions changed: the chat-stopped flag becomes !enabled, and a running chat
  // execution is cancelled when enabled is false (mu held).
  virtual void setChatEnabled(bool enabled) = 0;
  virtual void close() = 0;
};

// Desktop control.
class DesktopService {
public:
  virtual ~DesktopService() = default;
  // The console state's "desktop" member (mu held).
  virtual Json state() = 0;
  // The console's permission switches (mu held); the error text goes to the user.
  virtual Error setPermissions(bool enabled, bool install, bool fullControl) = 0;
  virtual void close() = 0;
};

// The message router.
class ExecutionService {
public:
  virtual ~ExecutionService() = default;
  // The console state's "execution" member (mu held).
  virtual Json publicState() = 0;
  // Serves every "/api/local/execution/..." request (without mu).
  virtual void localAPI(const net::Request& request, net::Response& response) = 0;
  virtual void close() = 0;
};

// The self-updater.
class UpdateService {
public:
  virtual ~UpdateService() = default;
  // The update state (the console state's "update" member and the update routes' reply).
  virtual Json publicState() = 0;
  virtual void setAutoEnabled(bool enabled) = 0;
  // A check started by the user, run to its end.
  virtual Error checkNow() = 0;
  virtual void close() = 0;
};

// The scheduler of scheduled prompts.
class ScheduleService {
public:
  virtual ~ScheduleService() = default;
  // {"tasks": [...], "running": bool}.
  virtual Json publicState() = 0;
  // The new task.
  virtual Result<Json> add(const std::string& spec, const std::string& prompt) = 0;
  virtual Error runNow(const std::string& id) = 0;
  virtual Error remove(const std::string& id) = 0;
  // The changed task.
  virtual Result<Json> toggle(const std::string& id) = 0;
  virtual void close() = 0;
};

// The console's artifact routes ("/api/local/artifacts", "/api/local/artifact"). Called without
// mu; an implementation that needs the workspace takes Agent::lock() for the whole request.
class ArtifactService {
public:
  virtual ~ArtifactService() = default;
  virtual void localAPI(const net::Request& request, net::Response& response) = 0;
};

// ---- Records ----------------------------------------------------------------------------------

// A planned file of a file task.
struct FileSnapshot {
  std::string name;
  std::int64_t size = 0;
  SystemTime modified{};

  static constexpr auto jsonFields = std::make_tuple(jsonField("name", &FileSnapshot::name),
                                                     jsonField("size", &FileSnapshot::size),
                                                     jsonField("modified", &FileSnapshot::modified));
};

// A workspace file task. The file-task code (tasks.h) fills and runs these; the agent keeps the
// list, the running one, and the worker threads.
struct FileTask {
  std::string id;
  std::string command;
  std::string kind;   // "list", "search", "report", "classify"
  std::string state;  // "planned", "running", "done", "failed", "cancelled"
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

// A pairing waiting for the user's decision on the computer.
struct Pairing {
  std::string ticket;  // also the value of the "zelt_pair_pending" cookie
  std::string name;
  std::string peer;
  std::string state;  // "waiting", "approved", "denied"
  SystemTime expires{};
  // The session made by approval; it belongs to nobody until the phone's status poll claims it.
  std::string sessionToken;
};

// The paired phone.
struct PhoneSession {
  std::string token;  // also the "zelt_phone" cookie and the owner of the phone's file tasks
  std::string name;
  std::string peer;   // every request of the session must come from this host
  SystemTime expires{};
};

// A signal that goes from open to closed once.
class OneShot {
public:
  // Closes the signal; true for the call that closed it.
  bool fire();
  bool fired() const;
  void wait() const;
  // True when the signal closed within the timeout.
  bool waitFor(std::chrono::milliseconds timeout) const;

private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
};

inline constexpr std::chrono::seconds kCodeLifetime{120};
inline constexpr std::chrono::seconds kPairingLifetime{120};
inline constexpr std::chrono::hours kSessionLifetime{8};
inline constexpr int kMaxPairAttempts = 5;
inline constexpr std::size_t kMaxFileTasks = 20;

// Limits of the workspace file tasks (tasks.h), with seams for tests. Set before the servers
// serve; the task threads read them without a lock.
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

struct AgentOptions {
  // Every time the agent reads (codes, pairings, sessions, task ages).
  const Clock* clock = &realClock();
  // Starts the file manager on a folder ("/api/local/open-folder"); only the start is checked.
  // Unset: openFolder of platform.h.
  std::function<Error(const std::filesystem::path&)> openFolder;
  // Called once, with mu held, right after the quit signal closed; it must not block or call
  // back into the agent (the start-up code wakes its main thread with it).
  std::function<void()> onQuit;
};

class Agent {
public:
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  // close(), then the subsystems go. No server may call the handler any more (see the top).
  ~Agent();

  // ---- Set once before the servers serve, read without a lock afterwards ----
  std::string localOrigin;              // "http://127.0.0.1:port"
  std::string fingerprint;              // SHA-256 of the phone certificate, 64 hex digits
  std::vector<std::string> urls;        // phone page addresses for the console
  std::set<std::string> phoneHosts;     // Host values accepted by the phone server
  std::vector<Ipv4Prefix> allowedNetworks;  // networks phone requests may come from
  FileTaskSettings fileTasks;               // limits of the workspace file tasks

  std::unique_ptr<ExecutionService> execution;
  std::unique_ptr<CloudService> cloud;
  std::unique_ptr<DesktopService> desktop;
  std::unique_ptr<UpdateService> updater;
  std::unique_ptr<ScheduleService> scheduler;
  std::unique_ptr<ArtifactService> artifacts;  // not closed by the agent

  // The console key: a token made once per process.
  const std::string& localKey() const noexcept { return localKey_; }
  const Clock& clock() const noexcept { return *clock_; }
  // Closed once by the quit route.
  const OneShot& quitSignal() const noexcept { return quit_; }

  // ---- The agent's lock (mu) and what it guards ----
  std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mu_); }
  // mu only if it is free now (the servers' I/O threads, which must never wait for it).
  std::unique_lock<std::mutex> tryLock() { return std::unique_lock<std::mutex>(mu_, std::try_to_lock); }

  // mu held for all of these.
  const WorkspaceRoot& root() const noexcept { return root_; }
  const std::string& workspace() const noexcept { return workspace_; }
  const std::string& code() const noexcept { return code_; }
  SystemTime codeExpires() const noexcept { return codeExpires_; }
  int attempts() const noexcept { return attempts_; }
  // The code the console may show: set, before its expiry and below 5 attempts; else empty.
  std::string validCode() const;
  const std::optional<Pairing>& pending() const noexcept { return pending_; }
  const std::optional<PhoneSession>& phone() const noexcept { return phone_; }
  std::vector<std::shared_ptr<FileTask>>& tasks() noexcept { return tasks_; }
  std::shared_ptr<FileTask>& active() noexcept { return active_; }

  // New six-digit code valid for 120 s, attempts reset, any pending pairing dropped (mu held).
  void refreshCode();
  // Ends the phone session (cancelling its file tasks), drops the pending pairing and the code
  // (mu held).
  void revoke();
  // Runs before every request of the locked routing step (mu held): a phone session past its
  // 8 hours is revoked; an approved pairing whose phone never came for its session within the
  // pairing's lifetime is dropped together with that unclaimed session.
  void expireStale();
  // Switches the workspace folder (mu held); the error text goes to the user.
  Error setWorkspace(std::string_view path);
  // Planned tasks of the owner become "cancelled" ("电脑授权已撤销"); its running one is cancelled
  // (mu held).
  void cancelOwner(std::string_view owner);
  // Cancels the running file task, if any (mu held).
  void stopActive();
  // Closes the quit signal once and calls onQuit (mu held).
  void requestQuit();
  // The console state object of "/api/local/state" as JSON text (mu held).
  std::string consoleStateText();
  // The same as a document (mu held).
  Json consoleState();

  // ---- Pairing (mu held; pairing.cpp) ----
  // Approves (allow) or denies the pending pairing; false when no pairing is waiting.
  bool decidePairing(bool allow);
  // The checks and effects of "/api/pair" after its body was read, and of "/api/pair/status";
  // each writes its reply or failure.
  void pairAttempt(const net::Request& request, net::Response& response, const std::string& code,
                   const std::string& name);
  void pairStatus(const net::Request& request, net::Response& response);

  // Runs work on a thread of its own, counted among the workers that close() waits for (mu
  // held). False, and nothing started, once close() has begun.
  bool startWorker(std::function<void()> work);

  // The file manager on the workspace folder (mu held).
  Error openWorkspaceFolder();

  // ---- Teardown ----
  // Once: refuses new requests and waits for those inside the handler; closes the message
  // router, scheduler, updater, account connection and desktop control; then with mu held
  // revokes the phone session and cancels every running file task; waits for every worker
  // thread; closes the workspace handle. Later calls return at once (a concurrent one waits for
  // the first to finish).
  void close();
  bool closed() const;

  // Request bookkeeping for the handler: enterRequest() is false once close() has begun;
  // every true result is matched by one leaveRequest().
  bool enterRequest();
  void leaveRequest();

private:
  friend Result<std::unique_ptr<Agent>> newAgent(const std::filesystem::path& workspace, AgentOptions options);
  explicit Agent(AgentOptions options);
  void reapWorkers();

  const Clock* clock_;
  std::function<Error(const std::filesystem::path&)> openFolder_;
  std::function<void()> onQuit_;
  std::string localKey_;
  OneShot quit_;

  std::mutex mu_;
  WorkspaceRoot root_;
  std::string workspace_;
  std::string code_;
  SystemTime codeExpires_;
  int attempts_ = 0;
  std::optional<Pairing> pending_;
  std::optional<PhoneSession> phone_;
  std::vector<std::shared_ptr<FileTask>> tasks_;
  std::shared_ptr<FileTask> active_;
  bool closed_ = false;  // no new workers

  // Worker threads; their own lock, a leaf.
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex workersMu_;
  std::vector<Worker> workers_;

  // Requests inside the handler. Counting is lock-free on the request path; gateMu_ (a leaf)
  // only pairs close()'s wait with the wake-up of the last request.
  std::atomic<std::size_t> inFlight_{0};
  std::atomic<bool> closing_{false};
  std::mutex gateMu_;
  std::condition_variable gateCv_;

  std::once_flag closeOnce_;
  std::atomic<bool> closeDone_{false};
};

// Makes the workspace folder (absolute, with parents, mode 0700) and opens it as the confining
// workspace handle; makes the console key and the first pairing code. Folder errors are returned
// unchanged.
Result<std::unique_ptr<Agent>> newAgent(const std::filesystem::path& workspace, AgentOptions options = {});

}  // namespace zelt
