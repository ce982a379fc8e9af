// Threads started through system/thread.h: the helpers pass work and stop tokens through unchanged
// (the alternate signal stacks are checked in thread_test_posix.cpp).
#include "system/thread.h"

#include <gtest/gtest.h>

#include <atomic>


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

}  // namespace
}  // namespace zelt
