// Threads started through core/thread.h: each gets an alternate signal stack of its own (Linux)
// for the crash handler, and the helpers pass work and stop tokens through unchanged.
#include "core/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include "support/latch.h"

#ifndef _WIN32
#include <signal.h>
#endif

namespace zelt {
namespace {

TEST(Threads, RunTheirWorkAndSeeTheirStopToken) {
  int ran = 0;
  startThread([&] { ++ran; }).join();
  EXPECT_EQ(ran, 1);

  std::atomic<bool> stopped{false};
  {
    std::jthread t = startJThread([&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::yield();
      stopped = true;
    });
  }  // the jthread asks its work to stop and joins
  EXPECT_TRUE(stopped.load());

  bool plain = false;
  startJThread([&] { plain = true; }).join();
  EXPECT_TRUE(plain);
}

#ifndef _WIN32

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

#endif

}  // namespace
}  // namespace zelt
