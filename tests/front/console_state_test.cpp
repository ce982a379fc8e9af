// The console state's exact bytes for a table of states. The expected texts were recorded from
// the single-function writer that the member contributions replaced; they hold its member order,
// its escaping and its forms for absent subsystems, and every later writer must match them byte
// for byte. Placeholders stand for what differs between runs: the pairing code and the
// instants (local time), the commit, the version and the workspace path.
#include <chrono>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "core/text.h"
#include "core/timefmt.h"
#include "front/front_fixture.h"
#include "zelt/build_info.h"

namespace zelt::test {
namespace {

using namespace std::chrono_literals;

// ---- The few places that reach into the agent's areas ----
std::string codeOf(Agent& agent) { return phonePairing(agent).code(); }
std::vector<std::shared_ptr<FileTask>>& tasksOf(Agent& agent) { return fileTasks(agent).tasks(); }
void setActive(Agent& agent, std::shared_ptr<FileTask> task) { fileTasks(agent).active() = std::move(task); }
void setTaskState(FileTask& task, const char* state) { task.state = *enumFromName<TaskState>(state); }

class ConsoleStateBytes : public FrontTest {
protected:
  // The state text with the run's own values put back as placeholders.
  std::string recorded() {
    std::string text = callLocal(console("GET", "/api/local/state")).body;
    std::map<std::string, std::string> values = {
        {"${workspace}", encodeJson(Json(agent->workspace()))},
        {"${commit}", encodeJson(Json(std::string(build::kCommit)))},
        {"${version}", encodeJson(Json(trimSpace(build::kVersion)))},
        {"${t0+120}", encodeJson(Json(formatRFC3339Local(start + 120s)))},
        {"${t0+8h}", encodeJson(Json(formatRFC3339Local(start + 8h)))},
        {"${t0}", encodeJson(Json(formatRFC3339Local(start)))},
    };
    const std::string code = codeOf(*agent);
    if (!code.empty()) values["${code}"] = "\"" + code + "\"";
    for (const auto& [name, value] : values) {
      for (auto at = text.find(value); at != std::string::npos; at = text.find(value, at + name.size())) {
        text.replace(at, value.size(), name);
      }
    }
    return text;
  }

  std::shared_ptr<FileTask> task(std::string id, const char* state, int files) {
    auto t = std::make_shared<FileTask>();
    t->id = std::move(id);
    t->command = "整理 <文件> & \"报告\"";
    t->kind = "classify";
    setTaskState(*t, state);
    t->message = "消息";
    t->progress = 40;
    for (int i = 0; i < files; ++i) {
      t->files.push_back(FileSnapshot{"文件" + std::to_string(i) + ".txt", 1000 + i, start});
    }
    t->skipped = 2;
    t->created = start;
    t->owner = "cloud:x";
    return t;
  }

  void pair(const std::string& name) {
    ASSERT_EQ(callPhone(phoneRequest("POST", "/api/pair", Json{{"code", codeOf(*agent)}, {"name", name}}.dump())).status,
              200);
  }

  SystemTime start = clock.now();
};

TEST_F(ConsoleStateBytes, MatchTheRecordedTexts) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* expected;
  };
  const Case cases[] = {
      {"fresh", [] {},
       R"({"active":false,"cloud":{"enabled":false,"online":false,"message":"账号连接未启用"},"code":${code},"code_expires":${t0+120},"commit":${commit},"desktop":null,"execution":null,"fingerprint":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff","pending":null,"phone":null,"schedules":null,"tasks":[],"update":{"auto_enabled":true,"has_update":false,"state":"idle","current_version":${version},"message":"自动更新已开启"},"urls":null,"version":${version},"workspace":${workspace}})"},
      {"urls, fingerprint and escapes",
       [&] {
         agent->urls = {"https://192.168.1.5:8443/phone?a=<b>&c", "bad \xFF byte", "plain"};
         agent->fingerprint = "\\\"\n\u2028";
       },
       R"({"active":false,"cloud":{"enabled":false,"online":false,"message":"账号连接未启用"},"code":${code},"code_expires":${t0+120},"commit":${commit},"desktop":null,"execution":null,"fingerprint":"\\\"\n\u2028","pending":null,"phone":null,"schedules":null,"tasks":[],"update":{"auto_enabled":true,"has_update":false,"state":"idle","current_version":${version},"message":"自动更新已开启"},"urls":["https://192.168.1.5:8443/phone?a=\u003cb\u003e\u0026c","bad \ufffd byte","plain"],"version":${version},"workspace":${workspace}})"},
      {"code expired", [&] { clock.advance(121s); },
       R"({"active":false,"cloud":{"enabled":false,"online":false,"message":"账号连接未启用"},"code":"","code_expires":${t0+120},"commit":${commit},"desktop":null,"execution":null,"fingerprint":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff","pending":null,"phone":null,"schedules":null,"tasks":[],"update":{"auto_enabled":true,"has_update":false,"state":"idle","current_version":${version},"message":"自动更新已开启"},"urls":null,"version":${version},"workspace":${workspace}})"},
      {"attempts used up",
       [&] {
         for (int i = 0; i < 5; ++i) {
           callPhone(phoneRequest("POST", "/api/pair", Json{{"code", "x"}, {"name", "n"}}.dump()));
         }
       },
       R"({"active":false,"cloud":{"enabled":false,"online":false,"message":"账号连接未启用"},"code":"","code_expires":${t0+120},"commit":${commit},"desktop":null,"execution":null,"fingerprint":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff","pending":null,"phone":null,"schedules":null,"tasks":[],"update":{"auto_enabled":true,"has_update":false,"state":"idle","current_version":${version},"message":"自动更新已开启"},"urls":null,"version":${version},"workspace":${workspace}})"},
      {"pending pairing", [&] { pair("<script>&\"手机\""); },
       R"({"active":false,"cloud":{"enabled":false,"online":false,"message":"账号连接未启用"},"code":"","code_expires":${t0+120},"commit":${commit},"desktop":null,"execution":null,"fingerprint":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff","pending":{"name":"\u003cscript\u003e\u0026\"手机\"","peer":"192.168.1.20"},"phone":null,"schedules":null,"tasks":[],"update":{"auto_enabled":true,"has_update":false,"state":"idle","current_version":${version},"message":"自动更新已开启"},"urls":null,"version":${version},"workspace":${workspace}})"},
      {"pending pairing expired", [&] { pair("p"); clock.advance(121s); },
       R"({"active":false,"cloud":{"enabled":false,"online":false,"message":"账号连接未启用"},"code":"","code_expires":${t0+120},"commit":${commit},"desktop":null,"execution":null,"fingerprint":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff","pending":null,"phone":null,"schedules":null,"tasks":[],"update":{"auto_enabled":true,"has_update":false,"state":"idle","current_version":${version},"message":"自动更新已开启"},"urls":null,"version":${version},"workspace":${workspace}})"},
      {"denied pairing",
       [&] {
         pair("p");
         callLocal(console("POST", "/api/local/approve", R"({"allow":false})"));
       },
       R"({"active":false,"cloud":{"enabled":false,"online":false,"message":"账号连接未启用"},"code":"","code_expires":${t0+120},"commit":${commit},"desktop":null,"execution":null,"fingerprint":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff","pending":null,"phone":null,"schedules":null,"tasks":[],"update":{"auto_enabled":true,"has_update":false,"state":"idle","current_version":${version},"message":"自动更新已开启"},"urls":null,"version":${version},"workspace":${workspace}})"},
      {"paired phone",
       [&] {
         pair("张的手机");
         callLocal(console("POST", "/api/local/approve", R"({"allow":true})"));
       },
       R"({"active":false,"cloud":{"enabled":false,"online":false,"message":"账号连接未启用"},"code":"","code_expires":${t0+120},"commit":${commit},"desktop":null,"execution":null,"fingerprint":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff","pending":null,"phone":{"expires":${t0+8h},"name":"张的手机","peer":"192.168.1.20"},"schedules":null,"tasks":[],"update":{"auto_enabled":true,"has_update":false,"state":"idle","current_version":${version},"message":"自动更新已开启"},"urls":null,"version":${version},"workspace":${workspace}})"},
      {"revoked", [&] { callLocal(console("POST", "/api/local/revoke", "{}")); },
       R"({"active":false,"cloud":{"enabled":false,"online":false,"message":"账号连接未启用"},"code":${code},"code_expires":${t0+120},"commit":${commit},"desktop":null,"execution":null,"fingerprint":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff","pending":null,"phone":null,"schedules":null,"tasks":[],"update":{"auto_enabled":true,"has_update":false,"state":"idle","current_version":${version},"message":"自动更新已开启"},"urls":null,"version":${version},"workspace":${workspace}})"},
      {"tasks, cut to eight files, one active",
       [&] {
         auto lock = agent->lock();
         auto running = task("a1", "running", 10);
         auto done = task("b2", "done", 1);
         done->result = "AI-结果/文件清单.csv";
         tasksOf(*agent).push_back(running);
         tasksOf(*agent).push_back(done);
         tasksOf(*agent).push_back(task("c3", "cancelled", 0));
         setActive(*agent, running);
       },
       R"({"active":true,"cloud":{"enabled":false,"online":false,"message":"账号连接未启用"},"code":${code},"code_expires":${t0+120},"commit":${commit},"desktop":null,"execution":null,"fingerprint":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff","pending":null,"phone":null,"schedules":null,"tasks":[{"id":"a1","command":"整理 \u003c文件\u003e \u0026 \"报告\"","kind":"classify","state":"running","message":"消息","progress":40,"files":[{"name":"文件0.txt","size":1000,"modified":${t0}},{"name":"文件1.txt","size":1001,"modified":${t0}},{"name":"文件2.txt","size":1002,"modified":${t0}},{"name":"文件3.txt","size":1003,"modified":${t0}},{"name":"文件4.txt","size":1004,"modified":${t0}},{"name":"文件5.txt","size":1005,"modified":${t0}},{"name":"文件6.txt","size":1006,"modified":${t0}},{"name":"文件7.txt","size":1007,"modified":${t0}}],"skipped":2,"created":${t0}},{"id":"b2","command":"整理 \u003c文件\u003e \u0026 \"报告\"","kind":"classify","state":"done","message":"消息","progress":40,"files":[{"name":"文件0.txt","size":1000,"modified":${t0}}],"skipped":2,"result":"AI-结果/文件清单.csv","created":${t0}},{"id":"c3","command":"整理 \u003c文件\u003e \u0026 \"报告\"","kind":"classify","state":"cancelled","message":"消息","progress":40,"files":[],"skipped":2,"created":${t0}}],"update":{"auto_enabled":true,"has_update":false,"state":"idle","current_version":${version},"message":"自动更新已开启"},"urls":null,"version":${version},"workspace":${workspace}})"},
      {"present subsystems",
       [&] {
         agent->cloud = std::make_unique<FakeCloud>(log);
         agent->desktop = std::make_unique<FakeDesktop>(log);
         agent->execution = std::make_unique<FakeExecution>(log);
         agent->updater = std::make_unique<FakeUpdater>(log);
         agent->scheduler = std::make_unique<FakeScheduler>(log);
       },
       R"({"active":false,"cloud":{"enabled":true,"online":true,"message":"fake"},"code":${code},"code_expires":${t0+120},"commit":${commit},"desktop":{"enabled":false},"execution":{"blocked":""},"fingerprint":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff","pending":null,"phone":null,"schedules":{"tasks":[],"running":false},"tasks":[],"update":{"auto_enabled":true,"state":"idle"},"urls":null,"version":${version},"workspace":${workspace}})"},
  };
  for (const auto& c : cases) {
    agent.reset();
    SetUp();
    start = clock.now();
    c.arrange();
    EXPECT_EQ(recorded(), std::string(c.expected) + "\n") << c.what;
  }
}

}  // namespace
}  // namespace zelt::test
