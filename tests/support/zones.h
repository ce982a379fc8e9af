// Time zones for tests: a fixed offset, one the test moves while the code runs, and one with a
// summer-time change at a set instant.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/localzone.h"

namespace zelt::test {

inline constexpr int kShanghai = 8 * 3600;
inline constexpr int kIndia = 5 * 3600 + 30 * 60;
inline constexpr int kNepal = 5 * 3600 + 45 * 60;
inline constexpr int kKiribati = 14 * 3600;
inline constexpr int kBakerIsland = -12 * 3600;

class FixedZone final : public LocalZone {
public:
  explicit FixedZone(int offsetSeconds) : offset_(offsetSeconds) {}
  int offsetAt(std::int64_t) const override { return offset_; }

private:
  int offset_;
};

// The user changes the computer's zone: every instant reads with the new offset from then on.
class ChangingZone final : public LocalZone {
public:
  explicit ChangingZone(int offsetSeconds) : offset_(offsetSeconds) {}
  int offsetAt(std::int64_t) const override { return offset_.load(); }
  void set(int offsetSeconds) { offset_.store(offsetSeconds); }

private:
  std::atomic<int> offset_;
};

// A zone whose offset changes from `before` to `after` at the instant `change`.
class SteppedZone final : public LocalZone {
public:
  SteppedZone(int before, int after, std::int64_t change) : before_(before), after_(after), change_(change) {}
  int offsetAt(std::int64_t t) const override { return t < change_ ? before_ : after_; }

private:
  int before_;
  int after_;
  std::int64_t change_;
};

// Unix seconds of a civil time read with the offset.
inline std::int64_t at(int offset, std::int64_t year, int month, int day, int hour, int minute, int second = 0) {
  return daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
}

}  // namespace zelt::test
