// A count-down latch on a mutex and a condition variable, for tests that line threads up.
//
// std::latch is not used: the Windows build's C++ library (GCC 12 libstdc++ without a futex)
// implements std::atomic::wait by checking the value and only then taking the lock it sleeps
// under, so a count_down that falls between the two is never seen and the waiter sleeps for
// good. std::barrier and the std semaphores share that code.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace zelt::test {

class Latch {
public:
  explicit Latch(std::size_t count) : count_(count) {}
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  void count_down() {
    std::lock_guard lock(mu_);
    if (count_ > 0 && --count_ == 0) zero_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    zero_.wait(lock, [this] { return count_ == 0; });
  }
  void arrive_and_wait() {
    count_down();
    wait();
  }

private:
  std::mutex mu_;
  std::condition_variable zero_;
  std::size_t count_;
};

}  // namespace zelt::test
