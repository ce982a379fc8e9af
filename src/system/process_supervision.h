// The portable half of runProcess (process.h): when a run kills its child's tree, when it stops
// reading the output pipes, and how long it may wait before it must look again. The platform
// halves own the child, the pipes and the waiting; they call step() once per round.
#pragma once

#include <chrono>
#include <optional>

#include "core/context.h"
#include "system/process.h"

namespace zelt::process_detail {

using Duration = std::chrono::steady_clock::duration;

struct SupervisionStep {
  bool kill = false;             // kill the child's tree now (the result says why)
  bool finish = false;           // leave the loop: the output is read as far as it will be
  std::optional<Duration> wait;  // the longest wait before the next round; none: no limit
};

class RunSupervision {
public:
  RunSupervision(const Context& ctx, const ProcessSpec& spec, std::chrono::steady_clock::time_point startedAt);

  // One round. ended: the child has ended; pipesOpen: one of its output pipes is still open.
  // Sets result.cancelled or result.timedOut with the kill, result.pipesLeftOpen when the grace
  // for the output of grandchildren passes.
  SupervisionStep step(bool ended, bool pipesOpen, ProcessResult& result);
  // Waiting itself failed: true when the tree is to be killed now (the run counts as cancelled)
  // rather than spin.
  bool waitFailed(bool ended, ProcessResult& result);
  bool killed() const noexcept { return killed_; }

private:
  const Context& ctx_;
  std::optional<std::chrono::steady_clock::time_point> limitAt_;
  std::chrono::milliseconds pipeGrace_;
  std::optional<std::chrono::steady_clock::time_point> graceEnd_;
  bool killed_ = false;
};

// Makes wait the earlier of itself and d (a negative d counts as zero).
void keepEarlier(std::optional<Duration>& wait, Duration d);

}  // namespace zelt::process_detail
