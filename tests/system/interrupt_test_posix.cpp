// Interrupts on Linux: SIGTERM counts too, and the handler that was there before comes back.
#include "system/interrupt.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>

namespace zelt {
namespace {

volatile sig_atomic_t previousHandlerRuns = 0;
extern "C" void previousHandler(int) { previousHandlerRuns = previousHandlerRuns + 1; }

// Puts a handler of the test's own in place for SIGINT and SIGTERM and the original back after.
class InterruptPosix : public ::testing::Test {
protected:
  void SetUp() override {
    struct sigaction action {};
    action.sa_handler = previousHandler;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &originalInt_);
    ::sigaction(SIGTERM, &action, &originalTerm_);
    previousHandlerRuns = 0;
  }
  void TearDown() override {
    ::sigaction(SIGINT, &originalInt_, nullptr);
    ::sigaction(SIGTERM, &originalTerm_, nullptr);
  }

private:
  struct sigaction originalInt_ {};
  struct sigaction originalTerm_ {};
};

TEST_F(InterruptPosix, TerminationRequestIsAnInterruptToo) {
  std::atomic<int> calls{0};
  Result<InterruptSubscription> sub = subscribeInterrupt([&] { ++calls; });
  ASSERT_TRUE(sub);
  ::raise(SIGTERM);
  ::raise(SIGINT);
  sub->unsubscribe();
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(previousHandlerRuns, 0);
}

TEST_F(InterruptPosix, UnsubscribingRestoresThePreviousHandler) {
  std::atomic<int> calls{0};
  {
    Result<InterruptSubscription> sub = subscribeInterrupt([&] { ++calls; });
    ASSERT_TRUE(sub);
    raiseInterruptForTest();
  }
  ::raise(SIGINT);
  ::raise(SIGTERM);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(previousHandlerRuns, 2);

  struct sigaction now {};
  ::sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, &previousHandler);
}

TEST_F(InterruptPosix, HandlersStayUntilTheLastSubscriptionEnds) {
  std::atomic<int> calls{0};
  Result<InterruptSubscription> a = subscribeInterrupt([&] { ++calls; });
  Result<InterruptSubscription> b = subscribeInterrupt([&] { ++calls; });
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  a->unsubscribe();
  ::raise(SIGINT);
  b->unsubscribe();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(previousHandlerRuns, 0);
}

}  // namespace
}  // namespace zelt
