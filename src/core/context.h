// Cancellation context for long work: a stop token plus an optional deadline. Work checks it
// between units (files, blocks, rounds, polls) and gives up with its own message when done().
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>

#include "core/clock.h"

namespace zelt {

class Context {
public:
  // A context that never ends.
  Context() = default;
  explicit Context(std::stop_token stop) : stop_(std::move(stop)) {}
  Context(std::stop_token stop, SteadyTime deadline, const Clock& clock = realClock())
      : stop_(std::move(stop)), deadline_(deadline), clock_(&clock) {}

  // A child that ends at the earlier of this context's deadline and now + timeout.
  Context withTimeout(std::chrono::steady_clock::duration timeout) const {
    Context c = *this;
    SteadyTime d = clock_->steadyNow() + timeout;
    if (!c.deadline_ || d < *c.deadline_) c.deadline_ = d;
    return c;
  }
  // A child with another stop token but the same deadline.
  Context withStop(std::stop_token stop) const {
    Context c = *this;
    c.stop_ = std::move(stop);
    return c;
  }

  bool stopped() const noexcept { return stop_.stop_requested(); }
  bool expired() const { return deadline_ && clock_->steadyNow() >= *deadline_; }
  // True when the work should end: stopped or past the deadline.
  bool done() const { return stopped() || expired(); }

  const std::optional<SteadyTime>& deadline() const noexcept { return deadline_; }
  // Time left before the deadline (zero when past it); nullopt when there is no deadline.
  std::optional<std::chrono::steady_clock::duration> remaining() const {
    if (!deadline_) return std::nullopt;
    auto left = *deadline_ - clock_->steadyNow();
    return left < left.zero() ? left.zero() : left;
  }
  const std::stop_token& stopToken() const noexcept { return stop_; }
  const Clock& clock() const noexcept { return *clock_; }

private:
  std::stop_token stop_;
  std::optional<SteadyTime> deadline_;
  const Clock* clock_ = &realClock();
};

}  // namespace zelt
