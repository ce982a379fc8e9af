// Chat steps racing the console's stop, sign-out and the client's close, each from a thread of its
// own, against the fake center (aimed at ThreadSanitizer, which sees the interleavings): a taken
// step ends in one receipt (reported, or stored and reported by the next start) or, after a
// sign-out, in none; no step runs twice, also across a restart; close ends every step and leaves
// no step thread behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "center/crash_points.h"
#include "center/loop_fixture.h"

namespace zelt::test {
namespace {

// The steps' actions as the tests see them: which dispatch entered its action how often, and
// whether one entered after close had returned.
struct Entries {
  std::mutex mu;
  std::map<std::string, int> count;
  std::atomic<int> inside{0};
  std::atomic<bool> closed{false};
  std::atomic<bool> afterClose{false};

  void enter(const std::string& receipt) {
    if (closed) afterClose = true;
    std::lock_guard lock(mu);
    ++count[receipt];
  }
  std::map<std::string, int> snapshot() {
    std::lock_guard lock(mu);
    return count;
  }
};

class ChatRaceTest : public CloudTest {
protected:
  static Json dispatch(const std::string& receipt, int index, Json step) {
    return Json{{"conversation_id", "c1"}, {"execution_id", "e1"}, {"receipt", receipt}, {"index", index},
                {"step", std::move(step)}};
  }
  static Json filesStep() { return Json{{"action", "files"}, {"command", "生成报告"}}; }

  CloudOptions optionsFor(FakeCenter& at, ManualTicker& ticker, Entries& entries,
                          std::function<void(const Context&, const ChatDispatch&)> action) {
    CloudOptions o;
    o.transport = at.clientOptions();
    o.protector = &plain;
    o.loopTick = ticker.ticker();
    o.clock = &clock;
    o.beforeChatAction = [&entries, action = std::move(action)](const Context& context, const ChatDispatch& d) {
      entries.enter(d.receipt);
      ++entries.inside;
      action(context, d);
      --entries.inside;
    };
    return o;
  }

  std::unique_ptr<CloudClient> signedInClient(FakeCenter& at, const FakeCenter::Device& device, CloudOptions o) {
    sandbox.write("state/cloud.json",
                  encodeJson(CloudConfig{device.token, device.deviceID, "13800000000", at.base(), workspace()}));
    auto made = newCloudClient(*agent, stateDir(), at.base(), std::move(o));
    if (!made) {
      ADD_FAILURE() << made.error().message();
      return nullptr;
    }
    return std::move(*made);
  }
};

// The loop has read a poll reply carrying a step when close begins: the step must not start
// after close has cancelled the running one, or close would wait for it to its end (up to the
// 30-minute limit) and the client could not quit.
TEST_F(ChatRaceTest, CloseBeginningWhileAPollReplyWithAStepIsReadStartsNoStep) {
  FakeCenter& at = center;
  const FakeCenter::Device device = at.addDevice();
  ManualTicker ticker;
  Entries entries;
  std::atomic<bool> giveUp{false};
  auto cloud = signedInClient(at, device, optionsFor(at, ticker, entries, [&](const Context& context, const ChatDispatch&) {
    while (!context.done() && !giveUp) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }));
  ASSERT_TRUE(cloud);
  at.offerStep(dispatch("rc-1", 1, filesStep()));

  // The loop holds at the moment the reply is in, until close has begun.
  static std::promise<void>* replyIn = nullptr;
  static std::shared_future<void>* closeBegun = nullptr;
  std::promise<void> replyInPromise;
  std::promise<void> closeBegunPromise;
  std::shared_future<void> closeBegunFuture = closeBegunPromise.get_future().share();
  replyIn = &replyInPromise;
  closeBegun = &closeBegunFuture;
  crash::setHook([](std::string_view point) {
    if (point != "poll-received" || replyIn == nullptr) return;
    std::exchange(replyIn, nullptr)->set_value();
    closeBegun->wait();
    // close() first stops the loop and cancels a running step: both are quick.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  });
  cloud->start();
  ticker.release();
  replyInPromise.get_future().wait();

  auto closing = std::async(std::launch::async, [&] { cloud->close(); });
  closeBegunPromise.set_value();
  const bool closed = closing.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(closed) << "close waited for a step taken after it had begun";
  giveUp = true;
  closing.wait();
  crash::setHook(nullptr);
  EXPECT_TRUE(entries.snapshot().empty()) << "a step started while the client closed";
  EXPECT_TRUE(at.receipts("rc-1").empty());
  cloud.reset();
}

// Rounds of racing: steps (real report tasks, and actions that last until they are stopped) on
// offer, the loop ticking as fast as it goes, and at random moments the console's stop, a
// sign-out and close. Then a second client on the same state folder reports what the first one
// stored and runs what is left, so every step that was taken can be followed to its end.
TEST_F(ChatRaceTest, StepsStopSignOutAndCloseRacingKeepEveryStepToOneReceiptOrNone) {
  // The moments and the steps come from the seed (ZELT_RACE_SEED replays them; the threads'
  // interleaving still varies).
  std::uint64_t seed = std::random_device{}();
  if (const char* given = std::getenv("ZELT_RACE_SEED"); given != nullptr && *given != '\0') {
    seed = std::strtoull(given, nullptr, 10);
  }
  SCOPED_TRACE("seed " + std::to_string(seed) + " (ZELT_RACE_SEED)");
  std::mt19937_64 rng(seed);
  sandbox.write("workspace/一.txt", "1");
  sandbox.write("workspace/二.csv", "a,b\n");
  int taken = 0, stops = 0, signOuts = 0;

  for (int iteration = 0; iteration < 12; ++iteration) {
    SCOPED_TRACE("iteration " + std::to_string(iteration));
    FakeCenter at;
    const FakeCenter::Device device = at.addDevice();
    Entries entries;
    ManualTicker ticker;
    const int steps = 3 + static_cast<int>(rng() % 4);
    std::vector<std::string> ids;
    for (int i = 0; i < steps; ++i) {
      ids.push_back("rc-" + std::to_string(iteration) + "-" + std::to_string(i));
      // Every other step lasts until it is stopped; the others run a real report.
      Json step = i % 2 == 0 ? filesStep() : Json{{"action", "files"}, {"command", "生成报告"}, {"text", "hold"}};
      at.offerStep(dispatch(ids.back(), i, std::move(step)));
    }
    auto cloud = signedInClient(at, device, optionsFor(at, ticker, entries, [](const Context& context, const ChatDispatch& d) {
      if (d.step.text != "hold") return;
      while (!context.done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }));
    ASSERT_TRUE(cloud);
    cloud->start();

    // Each disturbance comes at a moment counted in receipts and then in the loop's polls
    // (whatever the speed of the build), and a little later still; or as soon as a sign-out or
    // close has begun, after which neither comes.
    struct Moment {
      std::size_t receipts, polls;
      int ms;
    };
    const auto moment = [&] { return Moment{rng() % 3, rng() % 12, static_cast<int>(rng() % 20)}; };
    const Moment stopAt = moment();
    const bool stop = rng() % 2 == 0;
    const Moment signOutAt = moment();
    const bool signOut = rng() % 3 == 0;
    const Moment closeAt = moment();
    std::atomic<bool> over{false};
    const auto wait = [&](const Moment& m) {
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      const auto until = [&](auto reached) {
        while (!over && !reached() && std::chrono::steady_clock::now() < limit) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      };
      until([&] { return at.receipts().size() >= m.receipts; });
      const std::size_t polls = at.calls("poll").size();
      until([&] { return at.calls("poll").size() >= polls + m.polls; });
      std::this_thread::sleep_for(std::chrono::milliseconds(m.ms));
    };
    std::atomic<bool> signedOut{false};
    {
      std::atomic<bool> ticking{true};
      std::jthread tick([&] {
        while (ticking) {
          clock.advance(std::chrono::milliseconds(250));
          (void)ticker.tick(std::chrono::milliseconds(100));
        }
      });
      std::jthread stopper([&] {
        if (!stop) return;
        wait(stopAt);
        net::Response w;
        cloud->localAPI(console("POST", "/api/local/cloud/stop", "{}"), w);
        EXPECT_EQ(w.status, 200) << w.body;
      });
      std::jthread leaver([&] {
        if (!signOut) return;
        wait(signOutAt);
        over = true;
        signedOut = true;
        EXPECT_FALSE(disconnect(*cloud, "已退出"));
      });
      std::jthread closer([&] {
        wait(closeAt);
        over = true;
        cloud->close();
        // Every step thread has ended its step: none is inside its action, none enters later.
        entries.closed = true;
        EXPECT_EQ(entries.inside.load(), 0) << "a step still runs after close";
      });
      closer.join();
      ticking = false;
    }
    EXPECT_FALSE(entries.afterClose.load()) << "a step started after close";
    const std::map<std::string, int> first = entries.snapshot();
    taken += static_cast<int>(first.size());
    stops += stop ? 1 : 0;
    signOuts += signedOut ? 1 : 0;
    cloud.reset();

    if (!signedOut) {
      // The same sign-in started again: what the first client stored is reported, what is still
      // on offer runs (plainly now), and nothing the first one took runs again.
      Entries again;
      ManualTicker ticker2;
      CloudOptions o = optionsFor(at, ticker2, again, [](const Context&, const ChatDispatch&) {});
      auto second = newCloudClient(*agent, stateDir(), at.base(), std::move(o));
      ASSERT_TRUE(second) << second.error().message();
      (*second)->start();
      for (int i = 0; i < 4000 && !(at.offeredSteps() == 0 && !std::filesystem::exists(stateDir() / "chat-receipt.json"));
           ++i) {
        clock.advance(std::chrono::milliseconds(250));
        ASSERT_TRUE(ticker2.tick());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      (*second)->close();
      for (const auto& [id, n] : again.snapshot()) {
        EXPECT_EQ(first.count(id), 0u) << id << " ran again after the restart";
        EXPECT_EQ(n, 1) << id;
      }
      EXPECT_EQ(at.offeredSteps(), 0u) << "steps left unanswered";
      EXPECT_FALSE(std::filesystem::exists(stateDir() / "chat-receipt.json"));
    }

    for (const auto& [id, n] : first) EXPECT_EQ(n, 1) << id << " ran " << n << " times";
    bool dropped = false;  // the step that a sign-out ended: not reported
    for (const std::string& id : ids) {
      const auto deliveries = at.receipts(id);
      std::set<std::string> contents;
      for (const auto& d : deliveries) contents.insert(d.body);
      EXPECT_LE(contents.size(), 1u) << id << ": two receipts";
      if (contents.empty() && !signedOut) ADD_FAILURE() << id << ": no receipt";
      if (contents.empty() && signedOut && first.count(id) != 0) {
        EXPECT_FALSE(dropped) << id << ": a second step without a receipt";
        dropped = true;
      }
    }
  }
  std::cout << "seed " << seed << ": " << taken << " steps taken before close; " << stops << " stops, " << signOuts
            << " sign-outs in 12 rounds\n";
}

}  // namespace
}  // namespace zelt::test
