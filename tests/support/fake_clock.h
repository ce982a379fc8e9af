// A clock that moves only when the test moves it.
#pragma once

#include <atomic>
#include <chrono>

#include "core/clock.h"

namespace zelt::test {

class FakeClock final : public Clock {
public:
  explicit FakeClock(SystemTime start = SystemTime(std::chrono::seconds(1'800'000'000)))
      : wall_(start.time_since_epoch().count()) {}

  SystemTime now() const override { return SystemTime(SystemTime::duration(wall_.load())); }
  SteadyTime steadyNow() const override { return SteadyTime(SteadyTime::duration(steady_.load())); }

  void advance(std::chrono::nanoseconds by) {
    wall_ += std::chrono::duration_cast<SystemTime::duration>(by).count();
    steady_ += std::chrono::duration_cast<SteadyTime::duration>(by).count();
  }
  void setWall(SystemTime t) { wall_ = t.time_since_epoch().count(); }

private:
  std::atomic<SystemTime::rep> wall_;
  std::atomic<SteadyTime::rep> steady_{std::chrono::duration_cast<SteadyTime::duration>(std::chrono::hours(1)).count()};
};

}  // namespace zelt::test
