// Threads started through system/thread.h have an alternate signal stack of their own, on which the
// crash handler still runs after a stack overflow.
#include "system/thread.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "support/latch.h"

namespace zelt {
namespace {

// What sigaltstack says inside a thread.
stack_t altStackHere() {
  stack_t current{};
  EXPECT_EQ(::sigaltstack(nullptr, &current), 0);
  return current;
}

TEST(Threads, EachStartedThreadHasAnAlternateStackOfItsOwn) {
  std::mutex mutex;
  std::set<void*> stacks;
  test::Latch allThere(3);  // all three alive at once, so no stack's memory is reused
  auto look = [&] {
    allThere.arrive_and_wait();
    const stack_t s = altStackHere();
    EXPECT_EQ(s.ss_flags & SS_DISABLE, 0);
    EXPECT_GE(s.ss_size, std::size_t{64 * 1024});
    std::lock_guard lock(mutex);
    stacks.insert(s.ss_sp);
  };
  std::thread a = startThread(look);
  std::thread b = startThread(look);
  std::jthread c = startJThread([&](std::stop_token) { look(); });
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(stacks.size(), 3u);
  EXPECT_EQ(stacks.count(nullptr), 0u);
}

}  // namespace
}  // namespace zelt
