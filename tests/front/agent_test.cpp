// The agent: construction, the workspace switch, the console state's tasks, and teardown.
#include "front/agent.h"

#include <atomic>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/timefmt.h"
#include "front/front_fixture.h"
#include "support/latch.h"
#include "support/matchers.h"

namespace zelt::test {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

TEST(NewAgentTest, MakesTheWorkspaceKeyAndFirstCode) {
  Sandbox sandbox;
  FakeClock clock;
  AgentOptions options;
  options.clock = &clock;
  auto made = newAgent(sandbox / "a/b/../c/ws", options);
  ASSERT_TRUE(made) << made.error().message();
  Agent& agent = **made;
  // The first code comes with the phone area.
  registerAreas(agent);
  // In the system's own form: Windows separates with backslashes.
  const auto folder = (sandbox.path() / "a/c/ws").lexically_normal();
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_THAT(agent.localKey(), MatchesPattern("[0-9a-f]{64}"));
  auto lock = agent.lock();
  EXPECT_EQ(agent.workspace(), folder.string());
  EXPECT_TRUE(agent.root().isOpen());
  EXPECT_THAT(phonePairing(agent).validCode(), MatchesPattern("[0-9]{6}"));
  EXPECT_EQ(phonePairing(agent).codeExpires(), clock.now() + 120s);
  EXPECT_EQ(phonePairing(agent).attempts(), 0);
}

TEST(NewAgentTest, KeysDifferBetweenAgents) {
  Sandbox sandbox;
  auto a = newAgent(sandbox / "ws");
  auto b = newAgent(sandbox / "ws");
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)->localKey(), (*b)->localKey());
}

TEST(NewAgentTest, FolderErrorsAreReturned) {
  Sandbox sandbox;
  sandbox.write("file", "x");
  EXPECT_FALSE(newAgent(sandbox / "file"));
  EXPECT_FALSE(newAgent(sandbox / "file/below"));
}

class AgentTest : public FrontTest {};

TEST_F(AgentTest, StateCutsTaskFilesToEight) {
  {
    auto lock = agent->lock();
    auto task = std::make_shared<FileTask>();
    task->id = "t";
    task->command = "列出文件";
    task->kind = "list";
    task->state = TaskState::planned;
    task->created = clock.now();
    task->owner = "secret-owner";
    for (int i = 0; i < 12; ++i) task->files.push_back({"f" + std::to_string(i), i, clock.now()});
    fileTasks(*agent).tasks().push_back(task);
  }
  Json tasks = state()["tasks"];
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["files"].size(), 8u);
  EXPECT_EQ(tasks[0]["files"][7]["name"], "f7");
  EXPECT_FALSE(tasks[0].contains("result")) << "left out while empty";
  EXPECT_FALSE(tasks[0].contains("owner"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : tasks[0].items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("id", "command", "kind", "state", "message", "progress", "files", "skipped", "created"));
  auto lock = agent->lock();
  EXPECT_EQ(fileTasks(*agent).tasks()[0]->files.size(), 12u) << "the task itself keeps every file";
}

TEST_F(AgentTest, SetWorkspaceRefusesWhileATaskRuns) {
  const auto other = sandbox.path() / "other";
  std::filesystem::create_directory(other);
  auto lock = agent->lock();
  fileTasks(*agent).active() = std::make_shared<FileTask>();
  EXPECT_EQ(agent->setWorkspace(other.string()).message(), "请先停止正在执行的任务，等待结束后再修改目录");
  EXPECT_EQ(agent->workspace(), (sandbox.path() / "workspace").string());
}

TEST_F(AgentTest, SetWorkspaceSignsOutAndResetsEverything) {
  auto* cloud = new FakeCloud(log);
  agent->cloud.reset(cloud);
  const auto other = sandbox.path() / "other";
  std::filesystem::create_directory(other);
  auto lock = agent->lock();
  fileTasks(*agent).tasks().push_back(std::make_shared<FileTask>());

  cloud->disconnectError = Error("退出登录失败");
  const std::string code = phonePairing(*agent).code();
  EXPECT_EQ(agent->setWorkspace(other.string()).message(), "退出登录失败") << "passed on unchanged";
  EXPECT_EQ(agent->workspace(), (sandbox.path() / "workspace").string());
  EXPECT_EQ(fileTasks(*agent).tasks().size(), 1u);
  EXPECT_EQ(phonePairing(*agent).code(), code);

  cloud->disconnectError = Error();
  ASSERT_FALSE(agent->setWorkspace(other.string()));
  EXPECT_THAT(log.calls(), ElementsAre("cloud.disconnect 工作目录已变化，请重新登录授权",
                                       "cloud.disconnect 工作目录已变化，请重新登录授权"));
  EXPECT_EQ(agent->workspace(), other.string());
  EXPECT_EQ(agent->root().path(), other);
  EXPECT_TRUE(fileTasks(*agent).tasks().empty());
  EXPECT_NE(phonePairing(*agent).code(), "");
  // The new handle is the one that works.
  sandbox.write("other/x.txt", "x");
  EXPECT_TRUE(agent->root().stat("x.txt"));
}

// ---- Teardown -------------------------------------------------------------------------------

TEST_F(AgentTest, CloseClosesSubsystemsInOrderThenSessionTasksWorkersAndWorkspace) {
  agent->execution = std::make_unique<FakeExecution>(log);
  agent->scheduler = std::make_unique<FakeScheduler>(log);
  agent->updater = std::make_unique<FakeUpdater>(log);
  agent->cloud = std::make_unique<FakeCloud>(log);
  agent->desktop = std::make_unique<FakeDesktop>(log);

  std::atomic<bool> stop{false};
  auto task = std::make_shared<FileTask>();
  task->state = TaskState::running;
  task->cancel = [&] {
    log.add("task.cancel");
    stop = true;
  };
  {
    auto lock = agent->lock();
    fileTasks(*agent).tasks().push_back(task);
    fileTasks(*agent).active() = task;
    ASSERT_TRUE(agent->startWorker([&] {
      while (!stop) std::this_thread::sleep_for(1ms);
      log.add("worker.end");
    }));
  }
  agent->close();
  EXPECT_THAT(log.calls(), ElementsAre("execution.close", "scheduler.close", "updater.close", "cloud.close",
                                       "desktop.close", "task.cancel", "worker.end"));
  EXPECT_TRUE(agent->closed());
  auto lock = agent->lock();
  EXPECT_FALSE(agent->root().isOpen());
  EXPECT_FALSE(agent->startWorker([] {})) << "no worker starts after close";
  EXPECT_EQ(phonePairing(*agent).code(), "") << "close revokes";
}

TEST_F(AgentTest, CloseHappensOnce) {
  agent->cloud = std::make_unique<FakeCloud>(log);
  std::vector<std::thread> closers;
  for (int i = 0; i < 4; ++i) closers.emplace_back([&] { agent->close(); });
  for (auto& t : closers) t.join();
  agent->close();
  agent.reset();  // the destructor's close does nothing more
  EXPECT_THAT(log.calls(), ElementsAre("cloud.close"));
}

TEST_F(AgentTest, CloseWaitsForRequestsInsideTheHandlerAndRefusesLaterOnes) {
  auto* cloud = new FakeCloud(log);
  agent->cloud.reset(cloud);
  Latch entered(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  cloud->onLocalAPI = [&] {
    entered.count_down();
    released.wait();
  };
  auto inFlight = std::async(std::launch::async, [&] { return callLocal(console("POST", "/api/local/cloud/ai", "{}")); });
  entered.wait();
  auto closing = std::async(std::launch::async, [&] { agent->close(); });
  // close() must not reach the subsystems while the request is inside; give it every chance.
  EXPECT_EQ(closing.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(log.has("cloud.close"));
  release.set_value();
  EXPECT_EQ(inFlight.get().status, 200);
  closing.get();
  EXPECT_THAT(log.calls(), ElementsAre("cloud.localAPI /api/local/cloud/ai", "cloud.close"));

  for (const net::Handler* h : {&local, &phone}) {
    net::Response w = call(*h, h == &local ? console("GET", "/api/local/state") : phoneRequest("GET", "/api/status"));
    EXPECT_EQ(w.status, 503);
    EXPECT_EQ(errorOf(w), "程序正在退出");
    EXPECT_EQ(w.headers.get("Cache-Control"), "no-store");
  }
  EXPECT_EQ(log.calls().size(), 2u) << "nothing reached a subsystem after close";
}

TEST_F(AgentTest, FinishedWorkersAreJoinedWhenTheNextStarts) {
  std::atomic<int> runs{0};
  for (int i = 0; i < 50; ++i) {
    auto lock = agent->lock();
    ASSERT_TRUE(agent->startWorker([&] { ++runs; }));
  }
  agent->close();
  EXPECT_EQ(runs.load(), 50);
}

TEST(OneShotTest, FiresOnce) {
  OneShot s;
  EXPECT_FALSE(s.fired());
  EXPECT_FALSE(s.waitFor(1ms));
  std::thread t([&] { s.wait(); });
  EXPECT_TRUE(s.fire());
  EXPECT_FALSE(s.fire());
  t.join();
  EXPECT_TRUE(s.fired());
  EXPECT_TRUE(s.waitFor(0ms));
}

}  // namespace
}  // namespace zelt::test
