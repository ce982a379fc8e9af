// The scheduler in the client: prompts sent through the account center's "ai" call for this
// computer, the refusals before a prompt goes out, and the agent's busy test.
#include "schedule/area.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "center/cloud_fixture.h"
#include "desktop/control.h"
#include "support/manual_ticker.h"
#include "support/simulated_desktop.h"
#include "support/zones.h"
#include "workspace/tasks.h"

namespace zelt::test {
namespace {

using std::chrono::seconds;

const std::int64_t kStart = at(kShanghai, 2026, 10, 22, 10, 0);

bool hex32(const Json& v) {
  if (!v.is_string()) return false;
  const std::string s = v.get<std::string>();
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class ScheduleAreaTest : public CloudTest {
protected:
  void SetUp() override {
    CloudTest::SetUp();
    clock.setWall(SystemTime(seconds(kStart)));
    auto owned = std::make_unique<SimulatedDesktop>();
    sim = owned.get();
    agent->desktop = std::make_unique<DesktopControl>(std::move(owned), DesktopControlOptions{&clock});
    device = center.addDevice();
  }

  void signIn() { writeCloudFile(signedIn(device.token, device.deviceID)); }
  void desktopOn() { ASSERT_FALSE(agent->desktop->setPermissions(true, false, false)); }

  std::unique_ptr<DesktopScheduler> scheduler(CloudClient* cloud) {
    SchedulerOptions o;
    o.clock = &clock;
    o.zone = &zone;
    o.ticker = ticker.ticker();
    o.idleTicker = [this](const std::stop_token& stop) {
      clock.advance(seconds(1));
      return !stop.stop_requested();
    };
    return newDesktopScheduler(*agent, cloud, stateDir(), std::move(o));
  }

  std::int64_t now() const { return std::chrono::floor<seconds>(clock.now()).time_since_epoch().count(); }

  SimulatedDesktop* sim = nullptr;
  FakeCenter::Device device;
  FixedZone zone{kShanghai};
  ManualTicker ticker;
};

// Each due prompt reaches the center at its second, as a new chat conversation for this computer.
TEST_F(ScheduleAreaTest, PromptsReachTheCenterAtTheirTimes) {
  signIn();
  desktopOn();
  auto cloud = mustMake();
  ASSERT_TRUE(cloud);
  auto s = scheduler(cloud.get());
  const ScheduledTask every = *s->addTask("每 20 秒", "查看邮件");
  const ScheduledTask once = *s->addTask("1分钟后", "提醒我喝水");

  std::vector<std::pair<std::string, std::int64_t>> sent;
  std::size_t seen = 0;
  for (std::int64_t t = kStart; t <= kStart + 70; ++t) {
    clock.setWall(SystemTime(seconds(t)));
    s->tick(clock.now());
    s->waitForRuns();
    const std::vector<FakeCenter::Call> calls = center.calls("ai");
    for (; seen < calls.size(); ++seen) {
      Json call = calls[seen].json;
      sent.emplace_back(call["body"]["messages"][0]["content"].get<std::string>(), t);
    }
  }
  // The one-time task and the interval task fall due in the same second at 60 s: the newer (the
  // one-time task) goes first, the other at the next tick.
  using Sent = std::vector<std::pair<std::string, std::int64_t>>;
  EXPECT_EQ(sent, (Sent{{"查看邮件", kStart + 20}, {"查看邮件", kStart + 40}, {"提醒我喝水", kStart + 60},
                        {"查看邮件", kStart + 61}}));

  const std::vector<FakeCenter::Call> calls = center.calls("ai");
  ASSERT_FALSE(calls.empty());
  for (const FakeCenter::Call& call : calls) {
    EXPECT_EQ(call.token, device.token);
    Json json = call.json;
    EXPECT_EQ(json["path"], "/api/ai/chat");
    Json body = json["body"];
    EXPECT_EQ(body["desktop_id"], device.deviceID);
    EXPECT_EQ(body["model"], "deepseek");
    EXPECT_EQ(body["messages"].size(), 1u);
    EXPECT_EQ(body["messages"][0]["role"], "user");
    EXPECT_TRUE(hex32(body["conversation_id"]));
    EXPECT_TRUE(hex32(body["request_id"]));
    EXPECT_NE(body["conversation_id"], body["request_id"]);
  }
  // The task keeps the conversation of its last run.
  auto conversation = [](const FakeCenter::Call& call) {
    Json json = call.json;
    return json["body"]["conversation_id"].get<std::string>();
  };
  for (const ScheduledTask& t : s->tasks()) {
    EXPECT_EQ(t.lastState, "done") << t.prompt;
    if (t.id == once.id) {
      EXPECT_EQ(t.lastConvID, conversation(calls[2]));
    } else {
      EXPECT_EQ(t.id, every.id);
      EXPECT_EQ(t.lastConvID, conversation(calls.back()));
    }
  }
  s->close();
}

TEST_F(ScheduleAreaTest, RefusalsBeforeThePromptGoesOut) {
  const struct {
    std::string what;
    bool signedIn;
    bool desktop;
    bool withCloud;
    bool revoked;
    std::string message;
    std::size_t aiCalls;
  } cases[] = {
      {"no account connection", true, true, false, false, "账号服务未初始化", 0},
      {"signed out", false, true, true, false, "请先登录手机号账号后再执行定时任务", 0},
      {"desktop operation off", true, false, true, false, "电脑控制已停止，请手动恢复控制后再运行定时任务", 0},
      {"sign-in ended at the center", true, true, true, true, "账号登录已失效，请重新登录", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(stateDir());
    ASSERT_FALSE(createDirectories(stateDir()));
    center.clearCalls();
    if (c.signedIn) signIn();
    ASSERT_FALSE(agent->desktop->setPermissions(c.desktop, false, false));
    std::unique_ptr<CloudClient> cloud;
    if (c.withCloud) {
      cloud = mustMake();
      ASSERT_TRUE(cloud);
    }
    // Sign-in grants desktop operation by default; the case decides.
    ASSERT_FALSE(agent->desktop->setPermissions(c.desktop, false, false));
    if (c.revoked) {
      const FakeCenter::Device fresh = center.addDevice();
      writeCloudFile(signedIn(fresh.token, fresh.deviceID));
      cloud = mustMake();
      ASSERT_TRUE(cloud);
      ASSERT_FALSE(agent->desktop->setPermissions(true, false, false));
      ASSERT_TRUE(center.revokeDevice(fresh.deviceID));
    }
    auto s = scheduler(cloud.get());
    const ScheduledTask task = *s->addTask("每天 09:00", "发日报");
    ASSERT_FALSE(s->runNow(task.id));
    s->waitForRuns();
    ASSERT_EQ(s->tasks().size(), 1u);
    EXPECT_EQ(s->tasks()[0].lastState, "failed");
    EXPECT_EQ(s->tasks()[0].lastMessage, "执行失败：" + c.message);
    EXPECT_EQ(center.calls("ai").size(), c.aiCalls);
    s->close();
    cloud.reset();
    std::filesystem::remove(cloudFile());
  }
}

TEST_F(ScheduleAreaTest, BusyWithFileTasks) {
  auto cloud = mustMake();
  ASSERT_TRUE(cloud);
  EXPECT_FALSE(isBusyWithoutScheduler(*agent, cloud.get()));
  EXPECT_FALSE(isBusyWithoutScheduler(*agent, nullptr));
  auto task = std::make_shared<FileTask>();
  task->state = TaskState::running;
  {
    auto lock = agent->lock();
    fileTasks(*agent).tasks().push_back(task);
  }
  EXPECT_TRUE(isBusyWithoutScheduler(*agent, cloud.get()));
  {
    auto lock = agent->lock();
    task->state = TaskState::done;
    fileTasks(*agent).active() = task;
  }
  EXPECT_TRUE(isBusyWithoutScheduler(*agent, cloud.get()));
  {
    auto lock = agent->lock();
    fileTasks(*agent).active().reset();
  }
  EXPECT_FALSE(isBusyWithoutScheduler(*agent, cloud.get()));
}

}  // namespace
}  // namespace zelt::test
