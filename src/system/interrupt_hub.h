// The portable half of interrupt notification (interrupt.h): the subscribers, their ids and the
// rules of subscribing, unsubscribing and calling them. The platform half (interrupt_posix.cpp,
// interrupt_windows.cpp) only catches the interrupts and hands each one to dispatch().
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "core/error.h"

namespace zelt::interrupt_detail {

// What each platform provides. Every call but deliver comes with the hub's lifecycle lock held.
class InterruptSource {
public:
  virtual ~InterruptSource() = default;
  // Starts catching interrupts (the first subscription).
  virtual Error install() = 0;
  // Stops catching them and restores what the process did before (the last unsubscription).
  virtual void uninstall() noexcept = 0;
  // Returns once every interrupt caught so far has been dispatched (before an unsubscription,
  // so that a subscriber sees the interrupts that came while it was subscribed).
  virtual void flush() noexcept {}
};

// The platform's source; lives as long as the process.
InterruptSource& platformSource();

class InterruptHub {
public:
  // Never destroyed: the platform may still dispatch while the process exits.
  static InterruptHub& instance();

  Result<std::uint64_t> subscribe(std::function<void()> callback);
  // When it returns, the callback is not running and is never called again.
  void unsubscribe(std::uint64_t id) noexcept;
  // Calls every subscriber once, in the order of subscription; a throwing one does not stop the
  // others.
  void dispatch();

private:
  InterruptHub() = default;

  std::mutex lifecycle_;  // whole subscriptions and unsubscriptions
  std::mutex dispatch_;   // callbacks_, held while they run
  std::map<std::uint64_t, std::function<void()>> callbacks_;
  std::uint64_t nextId_ = 1;
  bool installed_ = false;
};

}  // namespace zelt::interrupt_detail
