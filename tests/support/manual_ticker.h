// A ticker that ticks only when the test says so, for loops that take their tick as a function
// (the cloud client's command loop). tick() lets the loop run exactly one tick and returns once
// the loop waits for the next one, so that everything the tick did is over and seen.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stop_token>

namespace zelt::test {

class ManualTicker {
public:
  // The loop's side: waits for the next tick; false once stop is requested.
  std::function<bool(const std::stop_token&)> ticker() {
    return [this](const std::stop_token& stop) { return wait(stop); };
  }

  // Runs one tick of the loop and waits until the loop is back waiting; false when it did not
  // come back within the timeout.
  bool tick(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, timeout, [this] { return arrivals_ > 0; })) return false;
    const std::size_t target = arrivals_ + 1;
    ++permits_;
    changed_.notify_all();
    return changed_.wait_for(lock, timeout, [&] { return arrivals_ >= target; });
  }

  // Lets the loop run one tick without waiting for it to end.
  void release() {
    std::lock_guard lock(mu_);
    ++permits_;
    changed_.notify_all();
  }

  // Waits until the loop has come back from `ticks` ticks since it started.
  bool waitForArrivals(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return arrivals_ >= count; });
  }

private:
  bool wait(const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    ++arrivals_;
    changed_.notify_all();
    changed_.wait(lock, stop, [this] { return permits_ > 0; });
    if (stop.stop_requested()) return false;
    --permits_;
    return true;
  }

  std::mutex mu_;
  std::condition_variable_any changed_;
  std::size_t arrivals_ = 0;  // times the loop came to wait
  std::size_t permits_ = 0;   // ticks given and not yet taken
};

}  // namespace zelt::test
