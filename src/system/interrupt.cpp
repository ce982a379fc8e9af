#include "system/interrupt.h"

#include <utility>

#include "system/interrupt_hub.h"

namespace zelt {

namespace interrupt_detail {

InterruptHub& InterruptHub::instance() {
  static InterruptHub* hub = new InterruptHub();
  return *hub;
}

Result<std::uint64_t> InterruptHub::subscribe(std::function<void()> callback) {
  std::lock_guard<std::mutex> lifecycle(lifecycle_);
  if (!installed_) {
    if (Error e = platformSource().install()) return e;
    installed_ = true;
  }
  std::lock_guard<std::mutex> lock(dispatch_);
  const std::uint64_t id = nextId_++;
  callbacks_.emplace(id, std::move(callback));
  return id;
}

void InterruptHub::unsubscribe(std::uint64_t id) noexcept {
  std::lock_guard<std::mutex> lifecycle(lifecycle_);
  // Interrupts that arrived while the subscription was held are still delivered to it.
  if (installed_) platformSource().flush();
  bool last = false;
  {
    // Waits for a running dispatch, so the callback is not running once this returns.
    std::lock_guard<std::mutex> lock(dispatch_);
    callbacks_.erase(id);
    last = callbacks_.empty();
  }
  if (last && installed_) {
    platformSource().uninstall();
    installed_ = false;
  }
}

void InterruptHub::dispatch() {
  std::lock_guard<std::mutex> lock(dispatch_);
  for (auto& [id, callback] : callbacks_) {
    try {
      callback();
    } catch (...) {
      // A failing subscriber must not take the platform's thread, and the other subscribers,
      // down.
    }
  }
}

}  // namespace interrupt_detail

void InterruptSubscription::unsubscribe() noexcept {
  if (id_ == 0) return;
  interrupt_detail::InterruptHub::instance().unsubscribe(id_);
  id_ = 0;
}

Result<InterruptSubscription> subscribeInterrupt(std::function<void()> onInterrupt) {
  Result<std::uint64_t> id = interrupt_detail::InterruptHub::instance().subscribe(std::move(onInterrupt));
  if (!id) return id.error();
  return InterruptSubscription(*id);
}

}  // namespace zelt
