// The threads this program starts. Every one of them is started through startThread or
// startJThread, which prepare the new thread for the crash log before it runs its work: on Linux
// an alternate signal stack of its own, so that the fatal-signal handler still runs (and writes
// its report) when the thread's own stack has overflowed; on Windows a stack guarantee that
// leaves the unhandled-exception filter room to run after an overflow. The main thread, which
// nothing here starts, is prepared by prepareCurrentThread when the crash log is enabled.
#pragma once

#include <functional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/error.h"

namespace zelt {

namespace thread_detail {

// Per platform: prepares the calling thread on construction and undoes it on destruction, at
// the end of the thread's work. A preparation that fails leaves the thread as it was; the
// thread still runs (only a report of a stack overflow on it could be lost).
class ThreadSetup {
public:
  ThreadSetup() noexcept;
  ~ThreadSetup();
  ThreadSetup(const ThreadSetup&) = delete;
  ThreadSetup& operator=(const ThreadSetup&) = delete;

private:
  void* state_ = nullptr;
};

}  // namespace thread_detail

// Prepares the calling thread for the rest of its life. Errors are fixed Chinese texts.
Error prepareCurrentThread();

// std::thread(f), with the new thread prepared as above.
template <class F>
std::thread startThread(F&& f) {
  return std::thread([work = std::forward<F>(f)]() mutable {
    thread_detail::ThreadSetup setup;
    std::invoke(work);
  });
}

// std::jthread(f), with the new thread prepared as above; f may take the thread's stop token.
template <class F>
std::jthread startJThread(F&& f) {
  if constexpr (std::is_invocable_v<std::decay_t<F>&, std::stop_token>) {
    return std::jthread([work = std::forward<F>(f)](std::stop_token stop) mutable {
      thread_detail::ThreadSetup setup;
      std::invoke(work, std::move(stop));
    });
  } else {
    return std::jthread([work = std::forward<F>(f)]() mutable {
      thread_detail::ThreadSetup setup;
      std::invoke(work);
    });
  }
}

}  // namespace zelt
