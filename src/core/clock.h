// Time comes from an injectable clock so that tests are exact and never sleep for real.
#pragma once

#include <chrono>

namespace zelt {

using SystemTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
public:
  virtual ~Clock() = default;
  // Wall-clock time (shown to users, stored in files).
  virtual SystemTime now() const = 0;
  // Monotonic time (deadlines, intervals).
  virtual SteadyTime steadyNow() const = 0;
};

// The process clock.
class RealClock final : public Clock {
public:
  SystemTime now() const override { return std::chrono::system_clock::now(); }
  SteadyTime steadyNow() const override { return std::chrono::steady_clock::now(); }
};

// The shared real clock, for code that is not given another one.
inline const Clock& realClock() {
  static const RealClock clock;
  return clock;
}

}  // namespace zelt
