// The agent: the one central object of the client process. It owns the workspace folder handle
// and the console key, holds the state that the areas keep in it (parts: the pairing, the file
// tasks), the route table and the console state that the areas fill, and the subsystems
// (account connection, desktop control, message router, scheduler, updater) through the small
// interfaces of front/subsystems.h, each optional.
//
// Life of an agent, as the start-up code must drive it:
//   1. newAgent(workspace): workspace folder, console key, the front's own routes and members.
//   2. Before either server serves: each area registers (its part, its routes, its console
//      state members); set the front fields (localOrigin, fingerprint, urls, phoneHosts,
//      allowedNetworks) and attach the subsystems. They are read without a lock afterwards and
//      must not change while the servers run.
//   3. Serve both servers with localHandler()/phoneHandler() (serve.h).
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

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "front/console_state.h"
#include "front/routes.h"
#include "front/subsystems.h"
#include "net/address.h"
#include "system/workspace_root.h"

namespace zelt {

// State that an area keeps in the agent. Every call comes with the agent's mu held, in the
// order in which the parts were added.
class AgentPart {
public:
  virtual ~AgentPart() = default;
  // Before every request of the locked routing step: drops what has run out.
  virtual void expireStale() {}
  // Whether the workspace folder may change now; the error text goes to the user.
  virtual Error mayChangeWorkspace() { return {}; }
  // The phone's authorisation ends: the console's revoke and quit, a workspace change, teardown.
  virtual void revoke() {}
  // The workspace folder has changed (after revoke()).
  virtual void workspaceChanged() {}
  // Teardown, after revoke(): stops running work (worker threads are joined afterwards).
  virtual void close() {}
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

struct AgentOptions {
  // Every time the agent and its parts read (codes, pairings, sessions, task ages).
  const Clock* clock = &realClock();
  // Starts the file manager on a folder ("/api/local/open-folder"); only the start is checked.
  // Unset: openFolder of system/shell.h.
  std::function<Error(const std::filesystem::path&)> openFolder;
  // Called once, with mu held, right after the quit signal closed; it must not block or call
  // back into the agent (the start-up code wakes its main thread with it).
  std::function<void()> onQuit;
};

class Agent {
public:
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  // close(), then the parts and subsystems go. No server may call the handler any more (see the
  // top).
  ~Agent();

  // ---- Set once before the servers serve, read without a lock afterwards ----
  std::string localOrigin;                  // "http://127.0.0.1:port"
  std::string fingerprint;                  // SHA-256 of the phone certificate, 64 hex digits
  std::vector<std::string> urls;            // phone page addresses for the console
  std::set<std::string> phoneHosts;         // Host values accepted by the phone server
  std::vector<Ipv4Prefix> allowedNetworks;  // networks phone requests may come from
  RouteTable routes;                        // both servers' routes (routes.h)
  ConsoleState console;                     // the members of "/api/local/state"

  std::unique_ptr<ExecutionService> execution;
  std::unique_ptr<CloudService> cloud;
  std::unique_ptr<DesktopService> desktop;
  std::unique_ptr<UpdateService> updater;
  std::unique_ptr<ScheduleService> scheduler;
  std::unique_ptr<ArtifactService> artifacts;  // not closed by the agent

  // Adds the state of an area; at most one part of each type. Before the servers serve.
  template <class T>
  T& addPart(std::unique_ptr<T> part) {
    T& ref = *part;
    parts_.push_back(std::move(part));
    return ref;
  }
  // The part of that type, or null when its area did not register.
  template <class T>
  T* findPart() const {
    for (const auto& p : parts_) {
      if (auto* found = dynamic_cast<T*>(p.get())) return found;
    }
    return nullptr;
  }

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

  // Every part's revoke() (mu held).
  void revoke();
  // Every part's expireStale(); runs before every request of the locked routing step (mu held).
  void expireStale();
  // Switches the workspace folder (mu held); the error text goes to the user. The parts may
  // refuse first; on success the account connection signs out, every part revokes, the folder
  // changes, and every part hears of it.
  Error setWorkspace(std::string_view path);
  // Closes the quit signal once and calls onQuit (mu held).
  void requestQuit();
  // The console state object of "/api/local/state" as JSON text (mu held).
  std::string consoleStateText();
  // The same as a document (mu held).
  Json consoleState();

  // Runs work on a thread of its own, counted among the workers that close() waits for (mu
  // held). False, and nothing started, once close() has begun.
  bool startWorker(std::function<void()> work);

  // The file manager on the workspace folder (mu held).
  Error openWorkspaceFolder();

  // ---- Teardown ----
  // Once: refuses new requests and waits for those inside the handler; closes the message
  // router, scheduler, updater, account connection and desktop control; then with mu held
  // revokes and closes every part (the phone session ends, running file tasks are cancelled);
  // waits for every worker thread; closes the workspace handle. Later calls return at once (a
  // concurrent one waits for the first to finish).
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
  std::vector<std::unique_ptr<AgentPart>> parts_;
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
// workspace handle; makes the console key; adds the front's own routes and console state
// members. Folder errors are returned unchanged.
Result<std::unique_ptr<Agent>> newAgent(const std::filesystem::path& workspace, AgentOptions options = {});

}  // namespace zelt
