// The command loop on simulated time against the fake center: its cadence, the order of receipt,
// result and poll, what each reply status does to a waiting result or receipt, sign-out on 401
// (only of the sign-in the call was made with), the poll reply's bad forms, and the commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <filesystem>

#include "center/loop_fixture.h"
#include "desktop/control.h"
#include "core/text.h"
#include "core/token.h"
#include "support/manual_ticker.h"
#include "workspace/tasks.h"
#include "zelt/build_info.h"

namespace zelt::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// ---- Cadence ----

TEST_F(LoopTest, SignedOutTheLoopCallsNobody) {
  startLoop(false);
  ticks(40);
  EXPECT_TRUE(center.calls().empty());
}

TEST_F(LoopTest, SignedInAndIdleItPollsOnceEveryTwoSeconds) {
  startLoop();
  ticks(1);
  ASSERT_EQ(center.calls().size(), 1u);
  const FakeCenter::Call poll = center.calls()[0];
  EXPECT_EQ(poll.name, "poll");
  EXPECT_EQ(poll.token, device.token);
  EXPECT_EQ(poll.body, R"({"chat":true,"office":true,"busy":false,"active":""})");
  const Json shown = cloudState();
  EXPECT_EQ(shown["online"], true);
  EXPECT_EQ(shown["message"], kCloudOnline);
  EXPECT_EQ(shown["device_name"], "书房电脑");

  // 7 more ticks are 1.75 s: nothing; the 8th is 2 s after the first round.
  ticks(7);
  EXPECT_EQ(center.calls().size(), 1u);
  ticks(1);
  EXPECT_EQ(center.calls().size(), 2u);
  ticks(8 * 5);
  EXPECT_EQ(center.calls("poll").size(), 7u);
  EXPECT_EQ(center.calls().size(), 7u);
}

TEST_F(LoopTest, TicksThatWakeLateStillPollEveryEighthTick) {
  // A real ticker wakes the loop after each tick by a varying delay; the loop reads the clock then.
  // Each step: how late its tick wakes, and whether it polls. The rounds at ticks 9 and 25 woke
  // earlier than the round 2 s before them; ticks 16 and 24 woke late but are not yet due.
  struct Step {
    int tick;
    std::chrono::milliseconds late;
    bool polls;
  };
  const Step steps[] = {
      {1, 20ms, true},    {2, 5ms, false},  {8, 5ms, false},    {9, 5ms, true},     {10, 120ms, false},
      {16, 120ms, false}, {17, 0ms, true},  {18, 110ms, false}, {24, 110ms, false}, {25, 1ms, true},
      {26, 0ms, false},   {32, 0ms, false}, {33, 0ms, true},
  };
  startLoop();
  int at = 0;
  auto lateBy = 0ms;
  std::size_t polls = 0;
  for (const Step& step : steps) {
    // Every tick up to this one wakes as late as this one.
    for (; at < step.tick; ++at) {
      clock.advance(250ms + step.late - lateBy);
      lateBy = step.late;
      ASSERT_TRUE(ticker->tick()) << "tick " << at + 1;
      if (at + 1 < step.tick) {
        ASSERT_EQ(center.calls("poll").size(), polls) << "tick " << at + 1;
      }
    }
    if (step.polls) ++polls;
    EXPECT_EQ(center.calls("poll").size(), polls) << "tick " << step.tick << ", " << step.late.count() << " ms late";
  }
}

TEST(LoopTickTest, AnIdleLoopSleepsThroughTheTicksBeforeItsNextRound) {
  const SteadyTime t0{std::chrono::seconds(100)};
  struct Case {
    std::string name;
    std::chrono::milliseconds now;        // after the last tick
    std::chrono::milliseconds nextRound;  // after the last tick
    bool everyTick;
    std::chrono::milliseconds wakes;      // after the last tick
  };
  const Case cases[] = {
      {"busy: the next tick", 10ms, 1875ms, true, 250ms},
      {"busy and late: at once", 400ms, 1875ms, true, 400ms},
      {"idle: the first tick at or after the round", 10ms, 1875ms, false, 2000ms},
      {"idle, the round exactly on a tick", 10ms, 1750ms, false, 1750ms},
      {"idle, the round due already", 10ms, 100ms, false, 250ms},
      {"idle and late past the round: at once", 2100ms, 1875ms, false, 2100ms},
      {"idle and late before the round: on the late tick's grid", 300ms, 1875ms, false, 2050ms},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nextLoopTick(t0, t0 + c.now, t0 + c.nextRound, c.everyTick), t0 + c.wakes) << c.name;
  }
}

TEST_F(LoopTest, AFailedPollShowsItsTextAndIsTriedAgainAtTheNextRound) {
  center.replies("poll", {FakeCenter::message(503, "中心维护中"), pollWith(Json::object())});
  startLoop();
  ticks(1);
  EXPECT_EQ(cloudState()["online"], false);
  EXPECT_EQ(cloudState()["message"], "中心维护中");
  ticks(7);
  EXPECT_EQ(center.calls("poll").size(), 1u) << "a failed poll waits for the regular round";
  ticks(1);
  EXPECT_EQ(center.calls("poll").size(), 2u);
  EXPECT_EQ(cloudState()["online"], true);
  EXPECT_EQ(cloudState()["message"], kCloudOnline);

  center.stop();
  ticks(8);
  EXPECT_EQ(cloudState()["online"], false);
  EXPECT_EQ(cloudState()["message"], kCenterUnreachable);
}

// ---- The waiting result ----

TEST_F(LoopTest, AResultAnswered500IsPostedAgainAtTheNextTickWithTheSameBody) {
  center.replies("poll", {pollWith(Json{{"request", command("status")}}), pollWith(Json::object())});
  center.replies("result", {FakeCenter::message(500, "忙"), FakeCenter::message(500, "忙"),
                            CannedReply::json(200, "{}")});
  startLoop();
  ticks(1);
  EXPECT_THAT(names(center.calls()), ElementsAre("poll"));
  ticks(1);
  EXPECT_THAT(names(center.calls()), ElementsAre("poll", "result"));
  EXPECT_EQ(cloudState()["online"], false);
  EXPECT_EQ(cloudState()["message"], "忙");
  ticks(2);
  EXPECT_THAT(names(center.calls()), ElementsAre("poll", "result", "result", "result"));
  const auto results = center.calls("result");
  EXPECT_EQ(results[0].body, results[1].body);
  EXPECT_EQ(results[1].body, results[2].body);
  const Json posted = results[0].json;
  EXPECT_EQ(posted["request_id"], "r-status");
  EXPECT_EQ(posted["status"], 200);
  EXPECT_EQ(cloudState()["online"], true);

  // Acknowledged: back to the regular cadence, 2 s after the last round began.
  ticks(7);
  EXPECT_EQ(center.calls().size(), 4u);
  ticks(1);
  EXPECT_THAT(names(center.calls()), ElementsAre("poll", "result", "result", "result", "poll"));
}

TEST_F(LoopTest, WhatEachStatusOfAResultPostDoesToTheResult) {
  const struct {
    int status;
    bool kept;
  } cases[] = {{200, false}, {404, false}, {409, false}, {400, false}, {410, false}, {403, false},
               {429, true},  {500, true},  {502, true},  {302, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    center.reset();
    center.clearCalls();
    center.replies("poll", {pollWith(Json{{"request", command("status")}}), pollWith(Json::object())});
    center.replies("result", {c.status == 302 ? CannedReply::redirect(302, "/elsewhere")
                                              : FakeCenter::message(c.status, "拒绝"),
                              CannedReply::json(200, "{}")});
    ticker = std::make_unique<ManualTicker>();
    startLoop();
    ticks(2);  // the poll, then the result
    ticks(1);
    EXPECT_EQ(center.calls("result").size(), c.kept ? 2u : 1u);
    EXPECT_EQ(center.calls("poll").size(), 1u);
    cloud->close();
    cloud.reset();
  }
}

TEST_F(LoopTest, AResultMadeUnderAnotherTokenIsDroppedNotPosted) {
  center.replies("poll", {pollWith(Json{{"request", command("status")}}), pollWith(Json::object())});
  center.reply("result", FakeCenter::message(500, "忙"));
  startLoop();
  ticks(2);
  ASSERT_EQ(center.calls("result").size(), 1u);
  EXPECT_FALSE(disconnect(*cloud, "已退出，手机不能再控制此电脑"));
  ticks(8);
  EXPECT_EQ(center.calls("result").size(), 1u) << "signed out: the result goes with the sign-in";
  EXPECT_EQ(center.calls("poll").size(), 1u);
}

// ---- The chat receipt ----

TEST_F(LoopTest, APendingReceiptIsPostedFirstAndItsStatusDecidesTheRound) {
  const struct {
    int status;
    bool dropped;  // the receipt is settled and the file removed
    bool polled;   // the round went on to poll
  } cases[] = {{200, true, true}, {410, true, true}, {404, true, true}, {429, false, false},
               {500, false, false}, {0, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    center.reset();
    center.clearCalls();
    if (c.status != 0) center.reply("result", FakeCenter::message(c.status, "回执"));
    writeReceiptFile(device.deviceID, aReceipt());
    ticker = std::make_unique<ManualTicker>();
    startLoop();
    if (c.status == 0) center.server().stop();
    ticks(1);
    if (c.status == 0) {
      EXPECT_TRUE(center.calls().empty());
    } else {
      ASSERT_FALSE(center.calls().empty());
      EXPECT_EQ(center.calls()[0].name, "result");
      EXPECT_EQ(center.calls()[0].json, Json({{"chat", toJson(aReceipt())}}));
      EXPECT_EQ(center.calls("poll").size(), c.polled ? 1u : 0u);
    }
    EXPECT_EQ(std::filesystem::exists(stateDir() / "chat-receipt.json"), !c.dropped);
    cloud->close();
    cloud.reset();
    if (c.status == 0) break;  // the center is gone for good
  }
}

TEST_F(LoopTest, AReceiptOfAnotherDeviceIsIgnoredAndATooLargeFileStopsConstruction) {
  writeReceiptFile(std::string(32, 'z'), aReceipt());
  startLoop();
  ticks(1);
  EXPECT_THAT(names(center.calls()), ElementsAre("poll"));
  cloud->close();
  cloud.reset();

  sandbox.write("state/chat-receipt.json", std::string(kChatReceiptFileLimit + 1, ' '));
  auto made = make();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), kChatReceiptDamaged);
  sandbox.write("state/chat-receipt.json", "{\"device_id\":");
  made = make();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), kChatReceiptDamaged);
  EXPECT_EQ(Sandbox::read(stateDir() / "chat-receipt.json"), "{\"device_id\":") << "left for inspection";
}

// ---- 401 ----

TEST_F(LoopTest, APollAnswered401SignsOutAndLaterRoundsCallNobody) {
  center.reply("poll", FakeCenter::message(401, "设备登录已失效"));
  startLoop();
  ticks(1);
  const Json shown = cloudState();
  EXPECT_EQ(shown["enabled"], false);
  EXPECT_EQ(shown["message"], kCloudSignInExpired);
  EXPECT_EQ(cloudFileText(), encodeJson(CloudConfig{}));
  ASSERT_TRUE(center.waitForCalls("revoke", 1, 5s));
  ticks(40);
  EXPECT_THAT(names(center.calls()), ElementsAre("poll", "revoke"));
}

TEST_F(LoopTest, ALate401ForAReceiptPostDoesNotEndTheSignOutThatCameMeanwhile) {
  writeReceiptFile(device.deviceID, aReceipt());
  center.reply("result", FakeCenter::message(401, "设备登录已失效").after(800ms));
  startLoop();
  ticker->release();
  ASSERT_TRUE(center.waitForCalls("result", 1, 10s));
  // The user signs out while the post hangs.
  EXPECT_FALSE(disconnect(*cloud, "已退出，手机不能再控制此电脑"));
  ASSERT_TRUE(ticker->waitForArrivals(2));
  EXPECT_EQ(cloudState()["message"], "已退出，手机不能再控制此电脑");
  ASSERT_TRUE(center.waitForCalls("revoke", 1, 5s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(center.calls("revoke").size(), 1u);
}

// ---- The poll reply ----

TEST_F(LoopTest, BadPollRepliesAreInvalidAndNothingRuns) {
  const struct {
    const char* name;
    CannedReply reply;
  } cases[] = {
      {"not JSON", CannedReply::text(200, "<html>")},
      {"oversize", FakeCenter::jsonOfSize(kCenterReplyLimit + 1)},
      {"request a number", pollWith(Json{{"request", 5}})},
      {"device name a number", pollWith(Json{{"device_name", 3}})},
      {"cancel a text", pollWith(Json{{"cancel", "true"}})},
      {"chat an array", pollWith(Json{{"chat", Json::array()}})},
      {"step index a text", pollWith(Json{{"step", Json{{"index", "1"}}}})},
      {"a command with a bad field", pollWith(Json{{"request", command("plan", Json{{"command", 1}})}})},
  };
  startLoop();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    center.reply("poll", c.reply);
    center.clearCalls();
    ticks(8);
    EXPECT_EQ(cloudState()["online"], false);
    EXPECT_EQ(cloudState()["message"], kCenterReplyInvalid);
    EXPECT_THAT(names(center.calls()), ElementsAre("poll")) << "no result: nothing was carried out";
  }
  auto lock = agent->lock();
  EXPECT_TRUE(fileTasks(*agent).tasks().empty());
}

TEST_F(LoopTest, NullAndMissingKeysAreAnEmptyReply) {
  center.reply("poll", CannedReply::json(200, R"({"request":null,"chat":null,"step":null,"device_name":null,"cancel":null})"));
  startLoop();
  ticks(1);
  EXPECT_EQ(cloudState()["online"], true);
  ticks(1);
  EXPECT_THAT(names(center.calls()), ElementsAre("poll"));
}

TEST_F(LoopTest, TheConversationShownIsTheLastPollsEvenWhenItHadNone) {
  const Json chat{{"id", "c1"}, {"title", "整理"}, {"messages", Json::array({Json{{"role", "user"}, {"content", "你好"}}})},
                  {"execution", Json{{"id", "e1"}, {"state", "running"}}}};
  center.replies("poll", {pollWith(Json{{"chat", chat}}), pollWith(Json::object())});
  startLoop();
  ticks(1);
  EXPECT_EQ(cloudState()["chat"], chat);
  ticks(8);
  EXPECT_EQ(cloudState()["chat"], nullptr);
}

TEST_F(LoopTest, ARequestAndAStepTogetherRunTheCommandOnceAndTheStepOnce) {
  const Json step{{"conversation_id", "c1"}, {"execution_id", "e1"}, {"receipt", "rc-9"}, {"index", 0},
                  {"step", Json{{"action", "open_app"}, {"target", "记事本"}}}};
  center.replies("poll", {pollWith(Json{{"request", command("plan", Json{{"command", "列出文件"}})}, {"step", step}}),
                          pollWith(Json::object())});
  startLoop();
  for (int i = 0; i < 200 && center.receipts("rc-9").empty(); ++i) {
    ticks(1);
    std::this_thread::sleep_for(10ms);
  }
  ticks(16);
  // One post each, in either order: the receipt goes first when the step ended before the
  // command's result was posted.
  const auto results = center.calls("result");
  ASSERT_EQ(results.size(), 2u);
  const bool receiptFirst = results[0].json.contains("chat");
  const Json& receipt = results[receiptFirst ? 0 : 1].json;
  const Json& result = results[receiptFirst ? 1 : 0].json;
  EXPECT_EQ(result.value("status", 0), 200);
  ASSERT_TRUE(receipt.contains("chat"));
  EXPECT_EQ(receipt.at("chat").value("receipt", ""), "rc-9");
  // The step's "open_app" reached desktop control, which the fake desktop has off.
  EXPECT_EQ(receipt.at("chat").value("message", ""), kDesktopControlOff);
  EXPECT_EQ(cloudState()["chat_running"], false);
  EXPECT_FALSE(std::filesystem::exists(stateDir() / "chat-receipt.json"));
  auto lock = agent->lock();
  EXPECT_EQ(fileTasks(*agent).tasks().size(), 1u) << "planned once";
}

TEST_F(LoopTest, ACommandForAnotherDeviceIsNeitherCarriedOutNorAnswered) {
  for (const std::string& other : {std::string(32, 'b'), std::string()}) {
    Json c = command("plan", Json{{"command", "列出文件"}});
    c["device_id"] = other;
    center.reply("poll", pollWith(Json{{"request", c}}));
    if (!cloud) startLoop();
    ticks(8);
  }
  EXPECT_TRUE(center.calls("result").empty());
  auto lock = agent->lock();
  EXPECT_TRUE(fileTasks(*agent).tasks().empty());
}

TEST_F(LoopTest, CloseStopsTheLoopAndCutsAHangingPoll) {
  writeCloudFile(signedIn(device.token, device.deviceID));
  center.reply("poll", CannedReply::json(200, "{}").after(60s));
  CloudOptions o = options();  // the real 250 ms ticker
  cloud = mustMake(std::move(o));
  ASSERT_TRUE(cloud);
  cloud->start();
  ASSERT_TRUE(center.waitForCalls("poll", 1, 10s));
  const auto before = std::chrono::steady_clock::now();
  cloud->close();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
  const std::size_t calls = center.calls().size();
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(center.calls().size(), calls);
}

// ---- Commands ----

class ExecuteTest : public LoopTest {
protected:
  void SetUp() override {
    LoopTest::SetUp();
    // The desktop control of a system without one, as this client runs here: desktop commands
    // meet the real decoder and permission check.
    agent->desktop = std::make_unique<DesktopControl>(unsupportedDesktopBackend());
    writeCloudFile(signedIn(device.token, device.deviceID));
    CloudOptions o = options();
    o.clock = &clock;
    cloud = mustMake(std::move(o));
    ASSERT_TRUE(cloud);
  }
  CloudResult run(const Json& c) {
    CloudCommand decoded;
    EXPECT_FALSE(fromJson(c, decoded)) << c.dump();
    std::optional<CloudResult> result = cloud->execute(decoded, cloud->snapshot());
    if (!result) {
      ADD_FAILURE() << "no result for " << c.dump();
      return {};
    }
    EXPECT_EQ(result->requestID, decoded.requestID);
    return *result;
  }
  static std::string errorOf(const CloudResult& r) {
    EXPECT_EQ(r.status, 400) << r.result.dump();
    return r.result.value("error", std::string("<no error>"));
  }
  std::string owner() const { return "cloud:" + device.deviceID; }
  // Waits for a task to leave "running".
  void waitEnd(const std::string& id) {
    for (int i = 0; i < 20000; ++i) {
      {
        auto lock = agent->lock();
        auto task = findTask(*agent, id);
        if (task && task->state != TaskState::running) return;
      }
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "the task did not end";
  }
};

TEST_F(ExecuteTest, PlanStartResultCancelAndStatusForTheOwner) {
  sandbox.write("workspace/a.txt", "alpha");
  sandbox.write("workspace/b.csv", "=1+1,x");
  CloudResult planned = run(command("plan", Json{{"command", "生成报告"}}));
  ASSERT_EQ(planned.status, 200) << planned.result.dump();
  EXPECT_EQ(planned.result["state"], "planned");
  EXPECT_EQ(planned.result["kind"], "report");
  const std::string id = planned.result["id"];

  EXPECT_EQ(errorOf(run(command("result", Json{{"id", id}}))), "结果不可用");
  CloudResult started = run(command("start", Json{{"id", id}}));
  EXPECT_EQ(started.status, 200);
  EXPECT_EQ(started.result, Json({{"ok", true}}));
  waitEnd(id);

  CloudResult result = run(command("result", Json{{"id", id}}));
  ASSERT_EQ(result.status, 200) << result.result.dump();
  std::string relative;
  {
    auto lock = agent->lock();
    relative = findTask(*agent, id)->result;
  }
  const std::string csv = Sandbox::read(sandbox / ("workspace/" + relative));
  EXPECT_EQ(result.result, Json({{"filename", "文件清单.csv"}, {"base64", base64Encode(csv)}}));

  EXPECT_EQ(errorOf(run(command("start", Json{{"id", id}}))), "任务已失效或有其他任务正在执行");

  CloudResult status = run(command("status"));
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(status.result["workspace"], workspace());
  EXPECT_EQ(status.result["version"], trimSpace(build::kVersion));
  ASSERT_EQ(status.result["tasks"].size(), 1u);
  EXPECT_EQ(status.result["tasks"][0]["id"], id);
  EXPECT_EQ(status.result["desktop"], agent->desktop->state());
  EXPECT_EQ(std::vector<std::string>({"workspace", "tasks", "version", "desktop"}),
            [&] {
              std::vector<std::string> keys;
              for (auto& [k, v] : status.result.items()) keys.push_back(k);
              return keys;
            }());

  CloudResult second = run(command("plan", Json{{"command", "列出文件"}}));
  ASSERT_EQ(second.status, 200);
  const std::string secondID = second.result["id"];
  EXPECT_EQ(run(command("cancel", Json{{"id", secondID}})).result, Json({{"ok", true}}));
  auto lock = agent->lock();
  EXPECT_EQ(findTask(*agent, secondID)->state, TaskState::cancelled);
  EXPECT_EQ(findTask(*agent, secondID)->message, "已取消");
}

TEST_F(ExecuteTest, StatusCutsEachTasksFilesToEight) {
  for (int i = 0; i < 12; ++i) sandbox.write("workspace/f" + std::to_string(10 + i) + ".txt", "x");
  ASSERT_EQ(run(command("plan", Json{{"command", "列出文件"}})).status, 200);
  CloudResult status = run(command("status"));
  ASSERT_EQ(status.result["tasks"].size(), 1u);
  EXPECT_EQ(status.result["tasks"][0]["files"].size(), 8u);
  EXPECT_EQ(status.result["tasks"][0]["files"][7]["name"], "f17.txt");
}

TEST_F(ExecuteTest, OtherOwnersTasksAreNotTheirs) {
  std::string phoneTask;
  {
    auto lock = agent->lock();
    auto planned = planFor(*agent, "列出文件", "phone-session");
    ASSERT_TRUE(planned) << planned.error().message();
    phoneTask = (*planned)->id;
  }
  EXPECT_EQ(errorOf(run(command("cancel", Json{{"id", phoneTask}}))), "任务不存在");
  EXPECT_EQ(errorOf(run(command("start", Json{{"id", phoneTask}}))), "任务已失效或有其他任务正在执行");
  EXPECT_EQ(errorOf(run(command("result", Json{{"id", phoneTask}}))), "结果不可用");
  EXPECT_EQ(run(command("status")).result["tasks"], Json::array());
  EXPECT_EQ(errorOf(run(command("cancel", Json{{"id", "nothing"}}))), "任务不存在");
}

TEST_F(ExecuteTest, AResultFileOfOneByteTooManyOrGoneIsRefused) {
  sandbox.write("workspace/a.txt", "alpha");
  CloudResult planned = run(command("plan", Json{{"command", "生成报告"}}));
  const std::string id = planned.result["id"];
  ASSERT_EQ(run(command("start", Json{{"id", id}})).status, 200);
  waitEnd(id);
  std::string relative;
  {
    auto lock = agent->lock();
    relative = findTask(*agent, id)->result;
  }
  const std::filesystem::path file = sandbox / ("workspace/" + relative);
  const struct {
    std::size_t size;
    const char* expected;
  } cases[] = {{kCommandResultLimit, nullptr}, {kCommandResultLimit + 1, "结果文件过大或无效"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    sandbox.write("workspace/" + relative, std::string(c.size, 'a'));
    CloudResult r = run(command("result", Json{{"id", id}}));
    if (c.expected == nullptr) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.result["base64"].get_ref<const std::string&>().size(), kCommandResultLimit / 3 * 4 + 4);
    } else {
      EXPECT_EQ(errorOf(r), c.expected);
    }
  }
  std::filesystem::remove(file);
  EXPECT_EQ(errorOf(run(command("result", Json{{"id", id}}))), "结果文件已移动或删除");
}

TEST_F(ExecuteTest, DesktopArtifactAndUnknownActionsAnswerWithTheirMessages) {
  const struct {
    const char* name;
    Json command;
    const char* error;
  } cases[] = {
      {"control without data", command("control"), "桌面操作格式错误"},
      {"control data a text", command("control", Json{{"data", R"({"op":"apps"})"}}), "桌面操作格式错误"},
      {"control unknown key", command("control", Json{{"data", Json{{"op", "apps"}, {"x", 1}}}}), "桌面操作格式错误"},
      {"control wrong type", command("control", Json{{"data", Json{{"op", 1}}}}), "桌面操作格式错误"},
      {"control well formed", command("control", Json{{"data", Json{{"op", "apps"}}}}), "请先在电脑端开启桌面控制"},
      {"artifact chunk without data", command("artifact_result", Json{{"id", "a1"}}), "下载参数无效"},
      {"artifact chunk, offset a text", command("artifact_result", Json{{"id", "a1"}, {"data", Json{{"offset", "0"}}}}),
       "下载参数无效"},
      {"artifact chunk, offset a fraction",
       command("artifact_result", Json{{"id", "a1"}, {"data", Json{{"offset", 1.5}}}}), "下载参数无效"},
      {"artifact chunk, extra key",
       command("artifact_result", Json{{"id", "a1"}, {"data", Json{{"offset", 0}, {"x", 0}}}}), "下载参数无效"},
      {"artifact chunk, no offset", command("artifact_result", Json{{"id", "a1"}, {"data", Json::object()}}),
       "下载参数无效"},
      {"artifact chunk, offset null",
       command("artifact_result", Json{{"id", "a1"}, {"data", Json{{"offset", nullptr}}}}), "下载参数无效"},
      {"artifact chunk, offset 2^63",
       command("artifact_result",
               Json{{"id", "a1"}, {"data", Json{{"offset", std::uint64_t{9223372036854775808u}}}}}),
       "下载参数无效"},
      {"artifact chunk, data a list", command("artifact_result", Json{{"id", "a1"}, {"data", Json::array({0})}}),
       "下载参数无效"},
      {"artifact chunk of a bad id", command("artifact_result", Json{{"id", "a1"}, {"data", Json{{"offset", 0}}}}),
       "作品编号无效"},
      {"unknown", command("reboot"), "不支持的电脑操作"},
      {"empty action", command(""), "不支持的电脑操作"},
      {"plan of an unknown phrase", command("plan", Json{{"command", "删除全部"}}),
       "当前支持：列出文件、查找 关键词、生成报告、分类整理。其他 AI 操作待接入模型后开放"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf(run(c.command)), c.error);
  }
}

// The device's own artifacts, listed and fetched in chunks; another device's stay out of reach.
TEST_F(ExecuteTest, ArtifactsOfTheDeviceAreListedAndSentInChunks) {
  const std::string mine = "0123456789abcdef0123456789abcdef";
  const std::string theirs = "fedcba9876543210fedcba9876543210";
  const std::string sep(1, static_cast<char>(std::filesystem::path::preferred_separator));
  const std::string bytes(400000, 'z');
  auto put = [&](const std::string& id, const std::string& who, const std::string& created) {
    Json record{{"id", id},
                {"filename", "表.csv"},
                {"kind", "csv"},
                {"path", "AI-作品-" + id + sep + "表.csv"},
                {"size", bytes.size()},
                {"created", std::stoll(created)},
                {"owner", who},
                {"sha256", sha256Hex(bytes)},
                {"spec_hash", std::string(64, '0')}};
    sandbox.write("workspace/AI-作品-" + id + "/表.csv", bytes);
    sandbox.write("workspace/AI-作品-" + id + "/作品信息.json", encodeJson(record));
    return record;
  };
  const Json record = put(mine, owner(), "1000");
  put(theirs, "cloud:" + std::string(32, 'q'), "2000");

  CloudResult list = run(command("artifacts"));
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.result, (Json{{"artifacts", Json::array({record})}}));

  std::string joined;
  for (std::int64_t offset = 0; offset < static_cast<std::int64_t>(bytes.size());) {
    CloudResult chunk = run(command("artifact_result", Json{{"id", mine}, {"data", Json{{"offset", offset}}}}));
    ASSERT_EQ(chunk.status, 200) << chunk.result.dump();
    EXPECT_EQ(chunk.result["sha256"], sha256Hex(bytes));
    joined += base64Decode(chunk.result["base64"].get<std::string>()).value_or("?");
    offset = chunk.result["next"].get<std::int64_t>();
  }
  EXPECT_EQ(joined, bytes);
  const struct {
    std::string id;
    std::int64_t offset;
    const char* error;
  } refused[] = {
      {mine, -1, "下载偏移无效"},
      {mine, 400000, "下载偏移无效"},
      {theirs, 0, "作品不可用"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(errorOf(run(command("artifact_result", Json{{"id", c.id}, {"data", Json{{"offset", c.offset}}}}))),
              c.error)
        << c.id << " " << c.offset;
  }
}

TEST_F(ExecuteTest, AStaleSignInOrAnotherDeviceGetsNoResult) {
  CloudCommand c;
  c.deviceID = device.deviceID;
  c.requestID = "r";
  c.action = "status";
  const CloudClient::SignIn taken = cloud->snapshot();
  EXPECT_TRUE(cloud->execute(c, taken));
  c.deviceID = std::string(32, 'q');
  EXPECT_FALSE(cloud->execute(c, taken));
  c.deviceID.clear();
  EXPECT_FALSE(cloud->execute(c, taken));
  c.deviceID = device.deviceID;
  EXPECT_FALSE(disconnect(*cloud, "已退出，手机不能再控制此电脑"));
  EXPECT_FALSE(cloud->execute(c, taken));
}

}  // namespace
}  // namespace zelt::test
