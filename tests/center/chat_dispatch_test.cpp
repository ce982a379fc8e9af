// Chat steps taken from the command loop, against the fake center: the gate (one at a time, none
// while a receipt waits, none without a receipt id), the receipt of intent and the step's own
// receipt on disk before the center hears of it, the "files" action, crashes, the time limit,
// sign-out and stop mid-step, a state folder that refuses the receipt, and the stored receipt
// read back at start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "center/loop_fixture.h"
#include "core/text.h"
#include "support/links.h"
#include "workspace/tasks.h"

namespace zelt::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class ChatTest : public LoopTest {
protected:
  static Json dispatch(std::string receipt, Json step) {
    return Json{{"conversation_id", "c1"}, {"execution_id", "e1"}, {"receipt", std::move(receipt)}, {"index", 3},
                {"step", std::move(step)}};
  }
  static Json filesStep(std::string command = "生成报告") {
    return Json{{"action", "files"}, {"command", std::move(command)}};
  }
  fs::path receiptFile() const { return stateDir() / "chat-receipt.json"; }
  SavedChatReceipt storedReceipt() const {
    SavedChatReceipt saved;
    const std::string text = Sandbox::read(receiptFile());
    EXPECT_FALSE(decodeStrict(text, saved, kChatReceiptFileLimit)) << text;
    return saved;
  }
  // Ticks (simulated time) until the condition holds; the step threads run in real time.
  template <class F>
  void tickUntil(F condition, const char* what, int limit = 400) {
    for (int i = 0; i < limit; ++i) {
      if (condition()) return;
      ticks(1);
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "not reached: " << what;
  }
  std::vector<FakeCenter::ReceiptDelivery> receiptsOf(const std::string& id) { return center.receipts(id); }
  bool noTemporaryLeft() const {
    for (const auto& e : fs::directory_iterator(stateDir())) {
      if (e.path().filename().string().rfind(".chat-receipt-", 0) == 0) return false;
    }
    return true;
  }
};

TEST_F(ChatTest, AFilesStepRunsOnceItsReceiptIsOnDiskBeforeThePostAndGoesWithTheAcknowledgement) {
  sandbox.write("workspace/说明.txt", "abc");
  sandbox.write("workspace/数据.csv", "1,2\n");
  center.offerStep(dispatch("rc-1", filesStep()));
  // The first post of the receipt is refused for now, so that the stored file can be looked at.
  center.replies("result", {FakeCenter::message(503, "稍后"), CannedReply::json(200, R"({"ok":true})")});
  startLoop();
  tickUntil([&] { return !center.calls("result").empty(); }, "the first receipt post");

  // Busy while it ran: a poll made during the step says so.
  const SavedChatReceipt saved = storedReceipt();
  EXPECT_EQ(saved.deviceID, device.deviceID);
  EXPECT_EQ(saved.result.receipt, "rc-1");
  EXPECT_EQ(saved.result.conversationID, "c1");
  EXPECT_EQ(saved.result.executionID, "e1");
  EXPECT_EQ(saved.result.index, 3);
  EXPECT_EQ(saved.result.state, "done");
  EXPECT_THAT(saved.result.message, StartsWith("生成报告："));
  EXPECT_THAT(saved.result.message, HasSubstr("；报告已保存在工作目录\n"));
  EXPECT_THAT(saved.result.message, HasSubstr("数据.csv、说明.txt"));
#ifndef _WIN32
  EXPECT_EQ(fs::status(receiptFile()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
  EXPECT_TRUE(noTemporaryLeft());
  EXPECT_EQ(center.calls("result")[0].json, (Json{{"chat", toJson(saved.result)}}));
  EXPECT_EQ(cloudState()["progress"]["phase"], "done");

  // Acknowledged at the next round: the file goes, and the step (no longer offered) ran once.
  tickUntil([&] { return !fs::exists(receiptFile()); }, "the file removed after the acknowledgement");
  ticks(40);
  EXPECT_EQ(center.receipts("rc-1").size(), 2u) << "the refused post and its repeat";
  EXPECT_EQ(center.receipts("rc-1")[0].body, center.receipts("rc-1")[1].body);
  auto lock = agent->lock();
  EXPECT_EQ(fileTasks(*agent).tasks().size(), 1u) << "one task for one step";
}

TEST_F(ChatTest, PollsReportTheRunningStepAndNoOtherStepStartsBesideItOrBeforeItsReceiptIsTaken) {
  std::atomic<bool> release{false};
  std::atomic<int> started{0};
  CloudOptions o = options();
  o.loopTick = ticker->ticker();
  o.clock = &clock;
  o.beforeChatAction = [&](const Context& context, const ChatDispatch&) {
    ++started;
    while (!release.load() && !context.done()) std::this_thread::sleep_for(5ms);
  };
  writeCloudFile(signedIn(device.token, device.deviceID));
  center.offerStep(dispatch("rc-1", Json{{"action", "open_app"}, {"target", "记事本"}}));
  center.offerStep(dispatch("rc-2", Json{{"action", "key"}, {"key", "enter"}}));
  cloud = mustMake(std::move(o));
  ASSERT_TRUE(cloud);
  cloud->start();
  tickUntil([&] { return started.load() == 1; }, "the first step started");
  // While it runs, rc-1 is still offered (no receipt yet) and not taken again.
  ticks(16);
  const auto polls = center.calls("poll");
  EXPECT_EQ(polls.back().body, R"({"chat":true,"office":true,"busy":true,"active":"rc-1"})");
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(cloudState()["chat_running"], true);

  // Its receipt refused by a busy center: pending, so rc-2 waits although it is now on offer.
  center.reply("result", FakeCenter::message(503, "忙"));
  release = true;
  tickUntil([&] { return !center.receipts("rc-1").empty(); }, "the receipt of rc-1");
  ticks(16);
  EXPECT_EQ(started.load(), 1) << "no step while a receipt is pending";
  // The fake desktop has desktop control off: the launch is refused.
  EXPECT_EQ(center.receipts("rc-1").back().receipt["message"], kDesktopControlOff);
  EXPECT_EQ(center.receipts("rc-1").back().receipt["state"], "failed");
  center.reset();
  tickUntil([&] { return started.load() == 2; }, "rc-2 once rc-1 was acknowledged");
  tickUntil([&] { return center.offeredSteps() == 0; }, "the receipt of rc-2");
  EXPECT_EQ(started.load(), 2);
}

TEST_F(ChatTest, ExecutionSettingsWaitForTheRunningStepAndNoStepIsTakenWhileTheyChange) {
  std::atomic<bool> release{false};
  std::atomic<int> started{0};
  CloudOptions o = options();
  o.loopTick = ticker->ticker();
  o.clock = &clock;
  o.beforeChatAction = [&](const Context& context, const ChatDispatch&) {
    ++started;
    while (!release.load() && !context.done()) std::this_thread::sleep_for(5ms);
  };
  writeCloudFile(signedIn(device.token, device.deviceID));
  center.offerStep(dispatch("rc-1", Json{{"action", "key"}, {"key", "enter"}}));
  cloud = mustMake(std::move(o));
  ASSERT_TRUE(cloud);
  ASSERT_NE(agent->execution, nullptr);
  cloud->start();
  tickUntil([&] { return started.load() == 1; }, "the step started");

  // The console's settings route is refused while the step runs, and nothing is saved.
  const net::Response refused = callLocal(console("POST", "/api/local/execution/config", R"({"interval_seconds":30})"));
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, R"({"error":"请等待当前任务结束或停止后再修改执行设置"})" "\n");
  EXPECT_FALSE(fs::exists(stateDir() / "execution.json"));
  release = true;
  tickUntil([&] { return center.offeredSteps() == 0; }, "the receipt of rc-1");

  // While a change is under way, an offered step stays untaken; afterwards it runs.
  ASSERT_FALSE(cloud->beginSettingsChange());
  center.offerStep(dispatch("rc-2", Json{{"action", "key"}, {"key", "enter"}}));
  ticks(24);
  EXPECT_EQ(started.load(), 1);
  EXPECT_GT(center.calls("poll").size(), 2u);
  cloud->endSettingsChange();
  tickUntil([&] { return started.load() == 2; }, "rc-2 after the change");
  tickUntil([&] { return center.offeredSteps() == 0; }, "the receipt of rc-2");
  const net::Response saved = callLocal(console("POST", "/api/local/execution/config", R"({"interval_seconds":30})"));
  EXPECT_EQ(saved.status, 200) << saved.body;
}

TEST_F(ChatTest, StepsThatCannotBeTakenOrThatFailEndInOneReceiptOrNone) {
  struct Case {
    const char* name;
    Json step;
    const char* state;    // nullptr: not taken at all
    std::string message;
  };
  const Case cases[] = {
      {"unknown action", dispatch("r-unknown", Json{{"action", "format_disk"}}), "failed", std::string(kChatActionUnsupported)},
      {"no action", dispatch("r-none", Json::object()), "failed", std::string(kChatActionUnsupported)},
      {"an unknown file phrase", dispatch("r-phrase", filesStep("格式化磁盘")), "failed",
       "当前支持：列出文件、查找 关键词、生成报告、分类整理。其他 AI 操作待接入模型后开放"},
      {"an empty receipt id", dispatch("", filesStep()), nullptr, ""},
  };
  startLoop();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    center.clearCalls();
    center.offerStep(c.step);
    if (c.state == nullptr) {
      ticks(40);
      EXPECT_TRUE(center.receipts("").empty());
      EXPECT_EQ(cloudState()["chat_running"], false);
      EXPECT_FALSE(fs::exists(receiptFile()));
      continue;
    }
    tickUntil([&] { return center.offeredSteps() == 0; }, "the receipt");
    const auto delivered = center.receipts(c.step["receipt"].get<std::string>());
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].receipt["state"], c.state);
    EXPECT_EQ(delivered[0].receipt["message"], c.message);
    tickUntil([&] { return !fs::exists(receiptFile()); }, "the file removed");
  }
}

TEST_F(ChatTest, ACrashInAStepIsAFailedReceiptAndPollingGoesOn) {
  CloudOptions o = options();
  o.loopTick = ticker->ticker();
  o.clock = &clock;
  o.beforeChatAction = [](const Context&, const ChatDispatch&) { throw std::runtime_error("boom"); };
  writeCloudFile(signedIn(device.token, device.deviceID));
  center.offerStep(dispatch("rc-1", filesStep()));
  cloud = mustMake(std::move(o));
  ASSERT_TRUE(cloud);
  cloud->start();
  tickUntil([&] { return !center.receipts("rc-1").empty(); }, "the receipt");
  const Json receipt = center.receipts("rc-1")[0].receipt;
  EXPECT_EQ(receipt, (Json{{"conversation_id", "c1"}, {"execution_id", "e1"}, {"receipt", "rc-1"}, {"index", 3},
                           {"state", "failed"}, {"message", kChatCrashed}}));
  const std::size_t polls = center.calls("poll").size();
  ticks(16);
  EXPECT_GT(center.calls("poll").size(), polls);
}

TEST_F(ChatTest, TheTimeLimitTheUsersStopAndSignOutEndARunningStep) {
  // Sign-out last: the step it ends is never answered, so the center keeps offering it.
  enum class End { timeLimit, stop, signOut };
  for (End end : {End::timeLimit, End::stop, End::signOut}) {
    const std::string id = "rc-" + std::to_string(static_cast<int>(end));
    SCOPED_TRACE(id);
    std::atomic<bool> running{false};
    CloudOptions o = options();
    ticker = std::make_unique<ManualTicker>();
    o.loopTick = ticker->ticker();
    o.clock = &clock;
    o.beforeChatAction = [&](const Context& context, const ChatDispatch&) {
      running = true;
      while (!context.done()) std::this_thread::sleep_for(2ms);
    };
    writeCloudFile(signedIn(device.token, device.deviceID));
    center.offerStep(dispatch(id, filesStep()));
    cloud = mustMake(std::move(o));
    ASSERT_TRUE(cloud);
    cloud->start();
    tickUntil([&] { return running.load(); }, "the step running");
    // On disk while it runs: the receipt of intent.
    EXPECT_EQ(storedReceipt().result.message, kChatInterrupted);
    EXPECT_EQ(cloudState()["progress"]["phase"], "executing");
    switch (end) {
      case End::timeLimit:
        clock.advance(30min);
        break;
      case End::stop: {
        net::Response w;
        cloud->localAPI(console("POST", "/api/local/cloud/stop", "{}"), w);
        EXPECT_EQ(w.status, 200) << w.body;
        break;
      }
      case End::signOut:
        EXPECT_FALSE(disconnect(*cloud, "已退出"));
        break;
    }
    if (end == End::signOut) {
      // The step of a sign-in that is gone writes nothing and reports nothing.
      tickUntil([&] { return cloudState()["chat_running"] == false; }, "the step ended");
      ticks(16);
      EXPECT_TRUE(center.receipts(id).empty());
      EXPECT_EQ(storedReceipt().result.message, kChatInterrupted) << "the intent, ignored from now on";
    } else {
      tickUntil([&] { return !center.receipts(id).empty(); }, "the receipt");
      EXPECT_EQ(center.receipts(id)[0].receipt["state"], "cancelled");
      EXPECT_EQ(center.receipts(id)[0].receipt["message"], kChatCancelledMidway);
    }
    if (end == End::stop) {
      // Stopped: the receipt's progress does not replace "stopped", and a new step is answered at
      // once without running.
      EXPECT_EQ(cloudState()["progress"]["phase"], "stopped");
      center.offerStep(dispatch("rc-after-stop", filesStep()));
      tickUntil([&] { return !center.receipts("rc-after-stop").empty(); }, "the receipt of the next step");
      EXPECT_EQ(center.receipts("rc-after-stop")[0].receipt["message"], kChatStoppedByUser);
      EXPECT_EQ(cloudState()["progress"]["phase"], "stopped");
    }
    cloud->close();
    cloud.reset();
  }
  auto lock = agent->lock();
  EXPECT_TRUE(fileTasks(*agent).tasks().empty());
}

TEST_F(ChatTest, AStateFolderThatRefusesTheReceipt) {
  // The intent cannot be stored: the step is not run, and the center hears why from memory.
  sandbox.write("workspace/a.txt", "a");
  startLoop();
  fs::create_directories(receiptFile() / "in-the-way");
  center.offerStep(dispatch("rc-1", filesStep()));
  tickUntil([&] { return !center.receipts("rc-1").empty(); }, "the receipt");
  EXPECT_EQ(center.receipts("rc-1")[0].receipt["message"], kChatIntentUnsaved);
  {
    auto lock = agent->lock();
    EXPECT_TRUE(fileTasks(*agent).tasks().empty()) << "not run";
  }
  EXPECT_TRUE(noTemporaryLeft());

  // The step's own receipt cannot be stored: reported as failed with the warning.
  fs::remove_all(receiptFile());
  std::atomic<bool> blocked{false};
  std::atomic<bool> release{false};
  cloud->close();
  CloudOptions o = options();
  o.loopTick = ticker->ticker();
  o.clock = &clock;
  o.beforeChatAction = [&](const Context&, const ChatDispatch&) {
    blocked = true;
    while (!release.load()) std::this_thread::sleep_for(2ms);
  };
  cloud = mustMake(std::move(o));
  ASSERT_TRUE(cloud);
  cloud->start();
  center.offerStep(dispatch("rc-2", filesStep()));
  tickUntil([&] { return blocked.load(); }, "the second step running");
  fs::remove(receiptFile());
  fs::create_directories(receiptFile() / "in-the-way");
  release = true;
  tickUntil([&] { return !center.receipts("rc-2").empty(); }, "the receipt");
  EXPECT_EQ(center.receipts("rc-2")[0].receipt["state"], "failed");
  EXPECT_EQ(center.receipts("rc-2")[0].receipt["message"], kChatReceiptUnsaved);
  EXPECT_TRUE(noTemporaryLeft());
}

TEST_F(ChatTest, TheStoredReceiptIsReadAtStartOrStopsIt) {
  const ChatReceipt interrupted{"c1", "e1", "rc-1", 3, "failed", std::string(kChatInterrupted), ""};
  const std::string valid = encodeJson(toJson(SavedChatReceipt{device.deviceID, interrupted}));
  struct Case {
    const char* name;
    std::function<void()> make;
    bool startsFine;
    bool pending;
  };
  const Case cases[] = {
      {"16385 bytes", [&] { sandbox.write("state/chat-receipt.json", std::string(16385, ' ')); }, false, false},
      {"not JSON", [&] { sandbox.write("state/chat-receipt.json", "{garbage"); }, false, false},
      {"a folder", [&] { fs::create_directories(receiptFile()); }, false, false},
      {"a link", [&] {
         sandbox.write("state/elsewhere.json", valid);
         createSymlink(stateDir() / "elsewhere.json", receiptFile());
       }, false, false},
      {"another device's", [&] {
         sandbox.write("state/chat-receipt.json", encodeJson(toJson(SavedChatReceipt{std::string(32, 'z'), interrupted})));
       }, true, false},
      {"this device's, padded to 16384 bytes", [&] {
         sandbox.write("state/chat-receipt.json", valid + std::string(16384 - valid.size(), ' '));
       }, true, true},
  };
  writeCloudFile(signedIn(device.token, device.deviceID));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.name) == "a link" && !canCreateSymlinks()) continue;  // Wine
    c.make();
    ticker = std::make_unique<ManualTicker>();
    CloudOptions o = options();
    o.loopTick = ticker->ticker();
    o.clock = &clock;
    auto made = make(std::move(o));
    if (!c.startsFine) {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().message(), kChatReceiptDamaged);
      EXPECT_TRUE(fs::exists(fs::symlink_status(receiptFile()))) << "kept for inspection";
    } else {
      ASSERT_TRUE(made) << made.error().message();
      cloud = std::move(*made);
      center.clearCalls();
      const std::size_t tasksBefore = [&] {
        auto lock = agent->lock();
        return fileTasks(*agent).tasks().size();
      }();
      // The step the ended run was carrying out is offered again: a stored receipt of this
      // device answers it before any poll, and it is not run a second time.
      center.offerStep(dispatch("rc-1", filesStep()));
      cloud->start();
      tickUntil([&] { return center.offeredSteps() == 0; }, "the step answered");
      ASSERT_FALSE(center.calls().empty());
      std::size_t tasksAfter = 0;
      {
        auto lock = agent->lock();
        tasksAfter = fileTasks(*agent).tasks().size();
      }
      if (c.pending) {
        EXPECT_EQ(center.calls()[0].name, "result") << "the receipt before any poll";
        EXPECT_EQ(center.receipts("rc-1").back().receipt, toJson(interrupted));
        EXPECT_EQ(tasksAfter, tasksBefore) << "not run again";
      } else {
        EXPECT_EQ(center.calls()[0].name, "poll");
        EXPECT_EQ(tasksAfter, tasksBefore + 1) << "the other device's receipt is no answer";
      }
      cloud->close();
      cloud.reset();
      center.reset();
    }
    fs::remove_all(receiptFile());
    (void)fs::remove(stateDir() / "elsewhere.json");
  }
}

TEST(ChatReceiptMessage, LongMessagesAreCutOnACharacterBoundary) {
  const std::string han = "汉";  // 3 bytes
  struct Case {
    std::string message;
    std::string expected;
  };
  std::string exact(1900, 'a');
  std::string over = std::string(1799, 'a') + han + std::string(200, 'b');  // the cut falls inside 汉
  const Case cases[] = {
      {"", ""},
      {exact, exact},
      {exact + "a", std::string(1800, 'a') + "…"},
      {over, std::string(1799, 'a') + "…"},
  };
  for (const Case& c : cases) {
    const std::string cut = chatReceiptMessage(c.message);
    EXPECT_EQ(cut, c.expected);
    EXPECT_TRUE(validUtf8(cut));
    EXPECT_LE(cut.size(), c.message.size() > 1900 ? 1803u : 1900u);
  }
}

}  // namespace
}  // namespace zelt::test
