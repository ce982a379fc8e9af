// Interrupts on Windows: a console control handler. The system calls it on a new thread of its
// own for every Ctrl+C, Ctrl+Break and console close, so the subscribers are called right
// there. Removing the handler when the last subscription ends restores the previous behaviour.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "core/interrupt.h"
#include "core/thread.h"

#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace zelt {
namespace {

class Hub {
public:
  // Never destroyed: the system may still call the handler while the process exits.
  static Hub& instance() {
    static Hub* hub = new Hub();
    return *hub;
  }

  Result<std::uint64_t> subscribe(std::function<void()> callback) {
    std::lock_guard<std::mutex> lifecycle(lifecycle_);
    if (!installed_) {
      if (!SetConsoleCtrlHandler(&Hub::handler, TRUE)) {
        return Error("无法订阅中断信号：系统错误 " + std::to_string(GetLastError()));
      }
      installed_ = true;
    }
    std::lock_guard<std::mutex> lock(dispatch_);
    std::uint64_t id = nextId_++;
    callbacks_.emplace(id, std::move(callback));
    return id;
  }

  void unsubscribe(std::uint64_t id) noexcept {
    std::lock_guard<std::mutex> lifecycle(lifecycle_);
    bool last = false;
    {
      // Waits for a running dispatch, so the callback is not running once this returns.
      std::lock_guard<std::mutex> lock(dispatch_);
      callbacks_.erase(id);
      last = callbacks_.empty();
    }
    if (last && installed_) {
      SetConsoleCtrlHandler(&Hub::handler, FALSE);
      installed_ = false;
    }
  }

  static BOOL WINAPI handler(DWORD event) {
    switch (event) {
      case CTRL_C_EVENT:
      case CTRL_BREAK_EVENT:
        instance().dispatch();
        return TRUE;
      case CTRL_CLOSE_EVENT:
        instance().dispatch();
        // Returning would let the system end the process at once; holding this thread gives the
        // subscribers the few seconds the system allows for an orderly shutdown, which ends
        // the process when it is done.
        Sleep(INFINITE);
        return TRUE;
      default:
        return FALSE;  // log-off and shutdown: the default handling
    }
  }

private:
  Hub() = default;

  void dispatch() {
    std::lock_guard<std::mutex> lock(dispatch_);
    for (auto& [id, callback] : callbacks_) {
      try {
        callback();
      } catch (...) {
        // A failing subscriber must not take the others down.
      }
    }
  }

  std::mutex lifecycle_;  // whole subscriptions and unsubscriptions
  std::mutex dispatch_;   // callbacks_, held while they run
  std::map<std::uint64_t, std::function<void()>> callbacks_;
  std::uint64_t nextId_ = 1;
  bool installed_ = false;
};

}  // namespace

void InterruptSubscription::unsubscribe() noexcept {
  if (id_ == 0) return;
  Hub::instance().unsubscribe(id_);
  id_ = 0;
}

Result<InterruptSubscription> subscribeInterrupt(std::function<void()> onInterrupt) {
  Result<std::uint64_t> id = Hub::instance().subscribe(std::move(onInterrupt));
  if (!id) return id.error();
  return InterruptSubscription(*id);
}

// GenerateConsoleCtrlEvent would reach every process of the console (the test runner too), so
// the handler is called the way the system calls it: on a thread of its own.
void raiseInterruptForTest() {
  startThread([] { Hub::handler(CTRL_C_EVENT); }).join();
}

}  // namespace zelt
