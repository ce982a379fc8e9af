// Interrupts on Linux: SIGINT and SIGTERM handlers that only write the signal number into a
// pipe (write() is async-signal-safe); a watcher thread reads the pipe and calls the
// subscribers. The first subscription installs the handlers and starts the thread, the last
// unsubscription restores the previous handlers and joins it.
#include "core/interrupt.h"
#include "core/thread.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace zelt {
namespace {

// The pipe's write end, read by the signal handler: a lock-free atomic is safe there.
std::atomic<int> signalPipe{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// Bytes that are not signal numbers (those are 1..64): end the watcher, or have it confirm that
// it has handled everything written before.
constexpr char kQuit = 0;
constexpr char kSync = 127;

extern "C" void onInterruptSignal(int sig) {
  const int savedErrno = errno;
  const char byte = static_cast<char>(sig);
  const int fd = signalPipe.load(std::memory_order_relaxed);
  // A full pipe drops the interrupt: thousands are already waiting to be handled.
  if (fd >= 0) {
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = savedErrno;
}

std::string errnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

class Hub {
public:
  // Never destroyed: a handler may still run while the process exits.
  static Hub& instance() {
    static Hub* hub = new Hub();
    return *hub;
  }

  Result<std::uint64_t> subscribe(std::function<void()> callback) {
    std::lock_guard<std::mutex> lifecycle(lifecycle_);
    if (!installed_) {
      if (Error e = install()) return e;
    }
    std::lock_guard<std::mutex> lock(dispatch_);
    std::uint64_t id = nextId_++;
    callbacks_.emplace(id, std::move(callback));
    return id;
  }

  void unsubscribe(std::uint64_t id) noexcept {
    std::lock_guard<std::mutex> lifecycle(lifecycle_);
    // Interrupts that arrived while the subscription was held are still delivered to it.
    if (installed_) flush();
    bool last = false;
    {
      // Waits for a running dispatch, so the callback is not running once this returns.
      std::lock_guard<std::mutex> lock(dispatch_);
      callbacks_.erase(id);
      last = callbacks_.empty();
    }
    if (last && installed_) uninstall();
  }

private:
  Hub() = default;

  Error install() {
    if (readFd_ < 0) {
      // Created once and kept: a handler that loaded the descriptor just before an
      // uninstallation can still write to it safely.
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Error("无法订阅中断信号：" + errnoText(errno));
      readFd_ = fds[0];
      writeFd_ = fds[1];
      signalPipe.store(writeFd_);
    }
    // Interrupts that came after the last uninstallation belong to nobody.
    char scratch[256];
    while (::read(readFd_, scratch, sizeof(scratch)) > 0) {
    }
    try {
      watcher_ = startThread([this] { watch(); });
    } catch (const std::system_error& e) {
      return Error(std::string("无法订阅中断信号：") + e.what());
    }
    struct sigaction action {};
    action.sa_handler = onInterruptSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &action, &oldInt_) != 0) {
      const int err = errno;
      stopWatcher();
      return Error("无法订阅中断信号：" + errnoText(err));
    }
    if (::sigaction(SIGTERM, &action, &oldTerm_) != 0) {
      const int err = errno;
      ::sigaction(SIGINT, &oldInt_, nullptr);
      stopWatcher();
      return Error("无法订阅中断信号：" + errnoText(err));
    }
    installed_ = true;
    return Error();
  }

  void uninstall() noexcept {
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    stopWatcher();
    installed_ = false;
  }

  void stopWatcher() noexcept {
    if (writeByte(kQuit) && watcher_.joinable()) watcher_.join();
  }

  bool writeByte(char byte) noexcept {
    while (::write(writeFd_, &byte, 1) != 1) {
      if (errno != EAGAIN && errno != EINTR) return false;
      pollfd p{writeFd_, POLLOUT, 0};
      ::poll(&p, 1, 100);
    }
    return true;
  }

  // Returns once the watcher has dispatched every interrupt written to the pipe before.
  void flush() noexcept {
    std::unique_lock<std::mutex> lock(sync_);
    const std::uint64_t ticket = ++syncsRequested_;
    lock.unlock();
    if (!writeByte(kSync)) return;
    lock.lock();
    synced_.wait(lock, [&] { return syncsDone_ >= ticket; });
  }

  void watch() {
    char bytes[64];
    for (;;) {
      pollfd p{readFd_, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
      ssize_t n = ::read(readFd_, bytes, sizeof(bytes));
      if (n <= 0) continue;
      for (ssize_t i = 0; i < n; ++i) {
        if (bytes[i] == kQuit) return;
        if (bytes[i] == kSync) {
          std::lock_guard<std::mutex> lock(sync_);
          ++syncsDone_;
          synced_.notify_all();
          continue;
        }
        dispatch();
      }
    }
  }

  void dispatch() {
    std::lock_guard<std::mutex> lock(dispatch_);
    for (auto& [id, callback] : callbacks_) {
      try {
        callback();
      } catch (...) {
        // A failing subscriber must not take the watcher, and the other subscribers, down.
      }
    }
  }

  std::mutex lifecycle_;  // whole subscriptions and unsubscriptions
  std::mutex dispatch_;   // callbacks_, held while they run
  std::map<std::uint64_t, std::function<void()>> callbacks_;
  std::uint64_t nextId_ = 1;
  bool installed_ = false;
  std::mutex sync_;  // the two counts below
  std::condition_variable synced_;
  std::uint64_t syncsRequested_ = 0;
  std::uint64_t syncsDone_ = 0;
  int readFd_ = -1;
  int writeFd_ = -1;
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
  std::thread watcher_;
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

void raiseInterruptForTest() { ::raise(SIGINT); }

}  // namespace zelt
