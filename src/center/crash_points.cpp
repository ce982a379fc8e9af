#include "center/crash_points.h"

#include <atomic>

namespace zelt::crash {
namespace {
std::atomic<Hook> hook{nullptr};
}  // namespace

void setHook(Hook h) noexcept { hook.store(h, std::memory_order_release); }

void at(std::string_view point) {
  if (Hook h = hook.load(std::memory_order_acquire)) h(point);
}

}  // namespace zelt::crash
