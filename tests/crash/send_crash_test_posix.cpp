// At most one send per message across kills: zelt-send-crashable (the router and the official
// send in a process of their own) against the fake official API, killed at every named point of
// a send and at random moments. After each kill and restart: a message reached the API at most
// once and only while both of its keys were on disk as "attempting"; a kill past the record
// leaves sending blocked; after resume the same task is refused, never sent again.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "messaging/execution_router.h"
#include "support/fake_official_api.h"
#include "support/sandbox.h"
#include "system/files.h"

extern char** environ;

namespace zelt::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kAccount = "0123456789abcdef0123456789abcdef:13800000000";

#ifdef ZELT_CRASH_SHORT
constexpr int kRandomRounds = 40;
#else
constexpr int kRandomRounds = 200;
#endif

struct HelperRun {
  int status = 0;      // wait status
  std::string output;  // the line printed
  bool killed() const { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }
};

class SendCrash : public SandboxTest {
protected:
  void SetUp() override {
    ASSERT_FALSE(createDirectories(state()));
    sandbox.write("ca.pem", api.trustPem());
    // A WeCom recipient "张三" and the shortest pause.
    ExecutionConfig config;
    config.intervalSeconds = 3;
    config.corpID = "corp-1";
    config.secret = "secret-1";
    config.agentID = 1000002;
    config.recipients = {{"张三", "wecom", "zhangsan", ""}};
    ASSERT_FALSE(privateJSON(state() / "execution.json", Json{{"config", toJson(config)}}));
  }

  fs::path state() const { return sandbox / "state"; }

  // Starts the helper; returns its process id (-1 when it could not be started).
  pid_t spawn(const std::vector<std::string>& command, const std::string& crashAt) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("ZELT_")) env.emplace_back(*e);
    }
    if (!crashAt.empty()) env.push_back("ZELT_SEND_CRASH_AT=" + crashAt);
    std::vector<std::string> args = {ZELT_SEND_CRASHABLE_PATH, state().string(), api.base(), (sandbox / "ca.pem").string()};
    args.insert(args.end(), command.begin(), command.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string out = (sandbox / "helper.out").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
  }
  HelperRun finish(pid_t pid) {
    HelperRun run;
    waitpid(pid, &run.status, 0);
    run.output = Sandbox::read(sandbox / "helper.out");
    while (!run.output.empty() && run.output.back() == '\n') run.output.pop_back();
    return run;
  }
  HelperRun run(const std::vector<std::string>& command, const std::string& crashAt = {}) {
    const pid_t pid = spawn(command, crashAt);
    EXPECT_GT(pid, 0);
    return pid > 0 ? finish(pid) : HelperRun{};
  }
  std::string blocked() {
    const HelperRun r = run({"state"});
    Result<Json> state = parseJson(r.output, r.output.size());
    EXPECT_TRUE(state) << r.output;
    return state ? state->value("blocked", std::string("(none)")) : "(unreadable)";
  }
  // The ledger's state of a record, or "" when it has none.
  std::string recordState(const std::string& key) {
    Result<Json> doc = parseJson(Sandbox::read(state() / "execution.json"), kExecutionFileLimit);
    if (!doc || !(*doc)["records"].contains(key)) return "";
    return (*doc)["records"][key]["state"].get<std::string>();
  }
  static std::string taskKey(const std::string& receipt) { return messageKey({kAccount, receipt}); }
  static std::string contentKey(const std::string& text) { return messageKey({kAccount, "person", "张三", text}); }

  // Every message reached the API at most once, and only with both keys on disk.
  void expectAtMostOnce() {
    std::map<std::string, int> seen;
    for (const auto& send : api.sends()) {
      Result<Json> body = parseJson(send.body, send.body.size());
      ASSERT_TRUE(body) << send.body;
      const std::string text = (*body)["text"]["content"].get<std::string>();
      ++seen[text];
      const std::string receipt = "r-" + text.substr(std::string_view("text-").size());
      EXPECT_TRUE(FakeOfficialApi::bothAttempting(send, taskKey(receipt), contentKey(text))) << text;
    }
    for (const auto& [text, count] : seen) EXPECT_EQ(count, 1) << text;
  }

  FakeOfficialApi api{sandbox / "state" / "execution.json"};
};

TEST_F(SendCrash, AKillAtEveryPointOfASendNeverLeadsToASecondSend) {
  const struct {
    const char* point;
    bool sent;     // the message reached the API before the kill
    bool blocked;  // sending is blocked after the restart
  } cases[] = {
      {"reserve-before-rename", false, false},   {"reserve-after-rename", false, true}, {"after-post", true, true},
      {"completion-before-rename", true, true}, {"completion-after-rename", true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    const std::string id = std::to_string(++n);
    const std::string receipt = "r-" + id;
    const std::string text = "text-" + id;
    const std::size_t before = api.sends().size();
    const HelperRun killed = run({"send", receipt, text}, c.point);
    ASSERT_TRUE(killed.killed()) << killed.output;
    EXPECT_EQ(api.sends().size(), before + (c.sent ? 1 : 0));
    EXPECT_EQ(blocked(), c.blocked ? std::string(kInterruptedSend) : std::string());
    if (c.blocked) {
      EXPECT_EQ(run({"resume"}).output, "ok");
    }

    const HelperRun again = run({"send", receipt, text});
    if (std::string_view(c.point) == "reserve-before-rename") {
      // Nothing was recorded and nothing sent: the message goes now, once.
      EXPECT_THAT(again.output, ::testing::StartsWith("ok "));
      EXPECT_EQ(api.sends().size(), before + 1);
    } else {
      EXPECT_EQ(again.output, "error " + std::string(kTaskAlreadyTried));
      EXPECT_EQ(api.sends().size(), before + (c.sent ? 1 : 0));
    }
    EXPECT_EQ(blocked(), "");
  }
  expectAtMostOnce();
}

TEST_F(SendCrash, KillsAtRandomMomentsNeverLeadToASecondSend) {
  // How long one whole send takes here, to spread the kills over it.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_THAT(run({"send", "r-0", "text-0"}).output, ::testing::StartsWith("ok "));
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);

  std::mt19937 random(20261218);
  std::uniform_int_distribution<std::int64_t> moment(0, whole.count() * 3 / 2);
  int killedMidway = 0;
  for (int round = 1; round <= kRandomRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string receipt = "r-" + std::to_string(round);
    const std::string text = "text-" + std::to_string(round);
    const pid_t pid = spawn({"send", receipt, text}, {});
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
    kill(pid, SIGKILL);
    const HelperRun ended = finish(pid);
    if (ended.killed()) ++killedMidway;

    // A kill past the record leaves sending blocked, and the message is never sent again.
    const std::string recorded = recordState(taskKey(receipt));
    const std::string reason = blocked();
    if (recorded == "attempting") {
      EXPECT_EQ(reason, kInterruptedSend);
    }
    if (!reason.empty()) {
      EXPECT_EQ(run({"resume"}).output, "ok");
    }
    const HelperRun again = run({"send", receipt, text});
    if (recorded.empty()) {
      EXPECT_THAT(again.output, ::testing::StartsWith("ok "));
    } else {
      EXPECT_EQ(again.output, "error " + std::string(kTaskAlreadyTried));
    }
    if (!blocked().empty()) {
      EXPECT_EQ(run({"resume"}).output, "ok");
    }
  }
  EXPECT_GT(killedMidway, 0);
  expectAtMostOnce();
}

}  // namespace
}  // namespace zelt::test
