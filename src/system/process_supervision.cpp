#include "system/process_supervision.h"

#include <algorithm>

namespace zelt::process_detail {

using std::chrono::steady_clock;

void keepEarlier(std::optional<Duration>& wait, Duration d) {
  if (d < d.zero()) d = d.zero();
  if (!wait || d < *wait) wait = d;
}

RunSupervision::RunSupervision(const Context& ctx, const ProcessSpec& spec, steady_clock::time_point startedAt)
    : ctx_(ctx),
      limitAt_(spec.timeLimit ? std::optional(startedAt + *spec.timeLimit) : std::nullopt),
      pipeGrace_(spec.pipeGrace) {}

SupervisionStep RunSupervision::step(bool ended, bool pipesOpen, ProcessResult& result) {
  const auto now = steady_clock::now();
  SupervisionStep s;
  if (!ended && !killed_) {
    if (ctx_.done()) {
      result.cancelled = true;
    } else if (limitAt_ && now >= *limitAt_) {
      result.timedOut = true;
    }
    if (result.cancelled || result.timedOut) {
      s.kill = true;
      killed_ = true;
    }
  }
  if (ended) {
    if (!graceEnd_) graceEnd_ = now + pipeGrace_;
    if (!pipesOpen) {
      s.finish = true;
      return s;
    }
    if (now >= *graceEnd_ || (!killed_ && ctx_.done())) {
      result.pipesLeftOpen = true;
      s.finish = true;
      return s;
    }
    keepEarlier(s.wait, *graceEnd_ - now);
    if (ctx_.deadline()) keepEarlier(s.wait, std::chrono::milliseconds(50));
  } else if (!killed_) {
    if (limitAt_) keepEarlier(s.wait, *limitAt_ - now);
    // The context's clock need not be this one: its deadline is looked at regularly.
    if (auto left = ctx_.remaining()) keepEarlier(s.wait, std::min<Duration>(*left, std::chrono::milliseconds(50)));
  }
  return s;
}

bool RunSupervision::waitFailed(bool ended, ProcessResult& result) {
  if (ended || killed_) return false;
  killed_ = true;
  result.cancelled = true;
  return true;
}

}  // namespace zelt::process_detail
