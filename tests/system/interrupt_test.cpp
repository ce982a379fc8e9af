#include "system/interrupt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace zelt {
namespace {

// raiseInterruptForTest hands the interrupt to the watcher before it returns, and ending the
// last subscription lets the watcher finish what it was handed first: after unsubscribe() the
// counts are final, with no waiting.
TEST(Interrupt, CallsTheCallbackOncePerInterrupt) {
  std::atomic<int> calls{0};
  Result<InterruptSubscription> sub = subscribeInterrupt([&] { ++calls; });
  ASSERT_TRUE(sub) << sub.error().message();
  EXPECT_TRUE(sub->active());
  raiseInterruptForTest();
  raiseInterruptForTest();
  raiseInterruptForTest();
  sub->unsubscribe();
  EXPECT_FALSE(sub->active());
  EXPECT_EQ(calls.load(), 3);
}

TEST(Interrupt, ResubscribingAfterAnUnsubscriptionWorks) {
  for (int round = 0; round < 3; ++round) {
    std::atomic<int> calls{0};
    {
      Result<InterruptSubscription> sub = subscribeInterrupt([&] { ++calls; });
      ASSERT_TRUE(sub);
      raiseInterruptForTest();
    }  // the destructor unsubscribes
    EXPECT_EQ(calls.load(), 1) << round;
  }
}

TEST(Interrupt, EverySubscriberIsCalledUntilItLeaves) {
  std::atomic<int> first{0};
  std::atomic<int> second{0};
  Result<InterruptSubscription> a = subscribeInterrupt([&] { ++first; });
  Result<InterruptSubscription> b = subscribeInterrupt([&] { ++second; });
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  raiseInterruptForTest();
  a->unsubscribe();  // waits for a dispatch in progress, so the first count is final
  const int firstAfterLeaving = first.load();
  raiseInterruptForTest();
  b->unsubscribe();
  EXPECT_EQ(firstAfterLeaving, 1);
  EXPECT_EQ(first.load(), 1);
  EXPECT_EQ(second.load(), 2);
}

TEST(Interrupt, AThrowingSubscriberDoesNotStopTheOthers) {
  std::atomic<int> calls{0};
  Result<InterruptSubscription> bad = subscribeInterrupt([] { throw std::runtime_error("boom"); });
  Result<InterruptSubscription> good = subscribeInterrupt([&] { ++calls; });
  ASSERT_TRUE(bad);
  ASSERT_TRUE(good);
  raiseInterruptForTest();
  raiseInterruptForTest();
  bad->unsubscribe();
  good->unsubscribe();
  EXPECT_EQ(calls.load(), 2);
}

TEST(Interrupt, MovingASubscriptionKeepsItOnce) {
  std::atomic<int> calls{0};
  Result<InterruptSubscription> sub = subscribeInterrupt([&] { ++calls; });
  ASSERT_TRUE(sub);
  InterruptSubscription moved = std::move(*sub);
  EXPECT_FALSE(sub->active());
  EXPECT_TRUE(moved.active());
  sub->unsubscribe();  // a moved-from subscription ends nothing
  raiseInterruptForTest();
  InterruptSubscription other;
  other = std::move(moved);
  other.unsubscribe();
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace zelt
