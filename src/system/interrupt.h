// Interrupt notification: the user asks the client to end (Ctrl+C or Ctrl+Break in its
// console, closing the console, SIGINT or SIGTERM). While a subscription is held the process
// is not ended by these; the callback runs instead, once per interrupt, on a thread of this
// module (never in a signal handler, never on the interrupted thread). Ending the last
// subscription restores what the process did before.
#pragma once

#include <cstdint>
#include <functional>

#include "core/error.h"

namespace zelt {

class InterruptSubscription {
public:
  InterruptSubscription() = default;
  InterruptSubscription(InterruptSubscription&& other) noexcept : id_(other.id_) { other.id_ = 0; }
  InterruptSubscription& operator=(InterruptSubscription&& other) noexcept {
    if (this != &other) {
      unsubscribe();
      id_ = other.id_;
      other.id_ = 0;
    }
    return *this;
  }
  InterruptSubscription(const InterruptSubscription&) = delete;
  InterruptSubscription& operator=(const InterruptSubscription&) = delete;
  ~InterruptSubscription() { unsubscribe(); }

  // Ends the subscription; when it returns, its callback is not running and is never called
  // again. Must not be called from the callback itself.
  void unsubscribe() noexcept;
  bool active() const noexcept { return id_ != 0; }

private:
  friend Result<InterruptSubscription> subscribeInterrupt(std::function<void()> onInterrupt);
  explicit InterruptSubscription(std::uint64_t id) : id_(id) {}
  std::uint64_t id_ = 0;
};

// Calls onInterrupt once for every interrupt until the subscription ends. The callback should
// only hand the news on (close a signal, request a stop) and must not subscribe or unsubscribe.
// Several subscriptions may be held; each is called.
Result<InterruptSubscription> subscribeInterrupt(std::function<void()> onInterrupt);

// Delivers one interrupt to this process as the user would (Linux: SIGINT; Windows: the
// console handler is called with a Ctrl+C event). Only for tests, and only while subscribed:
// without a subscription the process would end.
void raiseInterruptForTest();

}  // namespace zelt
