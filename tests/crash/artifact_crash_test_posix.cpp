// Artifacts across kills: the real client (zelt-desktop-crashable) against a fake center takes
// "create_file" steps and is killed between the file and its record, after the record, and with
// kill -9 from outside at random times while it makes a document. Started again, it never shows
// a half-written artifact: the center's list holds exactly the folders whose record is there,
// each with the bytes its record names; a folder left without a record blocks its receipt and
// stays as it is, and a complete one answers a step delivered again with "作品已保存：".
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/text.h"
#include "core/token.h"
#include "fakes/fake_center.h"
#include "net/http_client.h"
#include "crash/crashable_child_posix.h"
#include "support/sandbox.h"


namespace zelt::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPatience = 90s;
constexpr std::string_view kIntentMessage = "电脑端在执行中意外退出；请检查电脑，不会自动重复执行";
constexpr std::string_view kFolderTaken = "作品目录已存在或无法创建；请核对，未覆盖已有文件";

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A Word document with enough in it that making it takes a while.
Json bigDocument(int k) {
  Json paragraphs = Json::array();
  // Near the 96 KiB a spec may have in all.
  for (int i = 0; i < 30; ++i) paragraphs.push_back("第 " + std::to_string(i) + " 段：" + std::string(2500, 'x'));
  Json rows = Json::array();
  for (int i = 0; i < 200; ++i) rows.push_back(Json::array({std::to_string(i), "数值 " + std::to_string(i * k)}));
  return Json{{"kind", "docx"},
              {"filename", "报告 " + std::to_string(k) + ".docx"},
              {"title", "报告"},
              {"paragraphs", paragraphs},
              {"tables", Json::array({Json{{"headers", {"序号", "内容"}}, {"rows", rows}}})}};
}

class Client {
public:
  explicit Client(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_ / "state");
    fs::create_directories(dir_ / "workspace");
    fs::create_directories(dir_ / "home");
    std::ofstream(dir_ / "ca.pem") << center.caPem();
  }
  ~Client() { kill9(); }

  fs::path workspace() const { return dir_ / "workspace"; }
  // A step has been taken: its receipt of intent is on disk.
  bool intentSaved() const { return fs::exists(dir_ / "state" / "chat-receipt.json"); }

  void start(const std::string& crashAt = "") {
    ASSERT_TRUE(child_.start(dir_, center.base(), workspace(), crashAt)) << "cannot start " << ZELT_CRASHABLE_PATH;
  }

  // The wait status once the client has ended.
  std::optional<int> reap() { return child_.reap(); }
  void kill9() { child_.kill9(); }

  template <class F>
  bool until(F condition) {
    const auto deadline = Clock::now() + kPatience;
    while (!condition()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // Signs in on the console once; the state folder keeps the sign-in for later starts.
  void signIn() {
    start();
    std::string line;
    ASSERT_TRUE(until([&] {
      line = Sandbox::read(dir_ / "client.out");
      return line.find('\n') != std::string::npos;
    })) << "the headless line";
    const std::string url = Json::parse(line.substr(0, line.find('\n')))["local_url"].get<std::string>();
    const std::string origin = url.substr(0, url.find('/', std::string_view("http://").size()));
    net::HttpClient http;
    net::ClientRequest get;
    get.url = url;
    ASSERT_TRUE(http.send(get, Context()));
    for (const auto& [route, body] : {std::pair{std::string("cloud/sms/send"), Json{{"phone", "13800000000"}}},
                                      std::pair{std::string("cloud/login"),
                                                Json{{"phone", "13800000000"}, {"code", "123456"}, {"allow", true}}}}) {
      net::ClientRequest request;
      request.method = "POST";
      request.url = origin + "/api/local/" + route;
      request.headers.add("Content-Type", "application/json");
      request.headers.add("Origin", origin);
      request.body = encodeJson(body);
      const std::optional<net::ClientReply> reply = http.send(request, Context());
      ASSERT_TRUE(reply && reply->status == 200) << route << ": " << (reply ? reply->body : "no reply");
    }
    ASSERT_TRUE(until([&] { return !center.calls("poll").empty(); })) << "the first poll";
    kill9();
  }

  // Offers a create_file step.
  void offer(const std::string& receipt, const Json& artifact, int index) {
    center.offerStep(Json{{"conversation_id", "conv"},
                          {"execution_id", "exec"},
                          {"receipt", receipt},
                          {"index", index},
                          {"step", Json{{"action", "create_file"}, {"artifact", artifact}}}});
  }
  // Started (again) until the receipt's delivery number `count` has arrived and nothing is left
  // to post; the client is stopped then.
  Json settle(const std::string& receipt, std::size_t count) {
    start();
    const bool quiet = until([&] {
      return center.offeredSteps() == 0 && center.receipts(receipt).size() >= count &&
             !fs::exists(dir_ / "state" / "chat-receipt.json");
    });
    EXPECT_TRUE(quiet) << "no receipt for " << receipt << "; see " << (dir_ / "client.log");
    kill9();
    const auto deliveries = center.receipts(receipt);
    return deliveries.size() >= count ? deliveries[count - 1].receipt : Json();
  }
  // The center's "artifacts" command answered by a fresh start of the client.
  Json listed() {
    const std::size_t before = center.calls("result").size();
    center.queueCommand(Json{{"request_id", "list-" + token().substr(0, 8)}, {"action", "artifacts"}});
    start();
    Json result;
    const bool answered = until([&] {
      const auto calls = center.calls("result");
      for (std::size_t i = before; i < calls.size(); ++i) {
        if (calls[i].json.is_object() && calls[i].json.contains("request_id")) {
          result = calls[i].json["result"];
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(answered) << "the list";
    kill9();
    return result;
  }

  FakeCenter center;

private:
  fs::path dir_;
  CrashableChild child_;
};

// Every artifact folder of the workspace: its id → the record's text, or "" without a record.
std::map<std::string, std::string> folders(const fs::path& workspace) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(workspace)) {
    const std::string name = pathToUtf8(entry.path().filename());
    if (!name.starts_with("AI-作品-")) continue;
    const fs::path record = entry.path() / fs::u8path("作品信息.json");
    out[name.substr(std::string_view("AI-作品-").size())] = fs::exists(record) ? readAll(record) : std::string();
  }
  return out;
}

class ArtifactCrash : public SandboxTest {};

TEST_F(ArtifactCrash, AKillBetweenTheFileAndItsRecordLeavesAFolderThatBlocksItsReceipt) {
  Client client(sandbox / "client");
  ASSERT_NO_FATAL_FAILURE(client.signIn());
  const std::string receipt = token().substr(0, 32);
  client.offer(receipt, bigDocument(1), 0);
  client.start("artifact-file-written");
  std::optional<int> status;
  ASSERT_TRUE(client.until([&] { return (status = client.reap()).has_value(); }));
  ASSERT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);

  const Json first = client.settle(receipt, 1);
  EXPECT_EQ(first.value("message", ""), kIntentMessage);
  auto seen = folders(client.workspace());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[receipt], "") << "the file without its record";
  EXPECT_EQ(client.listed(), (Json{{"artifacts", Json::array()}}));

  // The same step delivered again is refused and the folder kept as it is.
  const fs::path folder = client.workspace() / fs::u8path("AI-作品-" + receipt);
  const std::string file = readAll(folder / fs::u8path("报告 1.docx"));
  client.offer(receipt, bigDocument(1), 0);
  const Json again = client.settle(receipt, 2);
  EXPECT_EQ(again.value("state", ""), "failed");
  EXPECT_EQ(again.value("message", ""), kFolderTaken);
  EXPECT_EQ(readAll(folder / fs::u8path("报告 1.docx")), file);
  EXPECT_FALSE(fs::exists(folder / fs::u8path("作品信息.json")));
}

TEST_F(ArtifactCrash, AKillAfterTheRecordLeavesAWholeArtifact) {
  Client client(sandbox / "client");
  ASSERT_NO_FATAL_FAILURE(client.signIn());
  const std::string receipt = token().substr(0, 32);
  client.offer(receipt, bigDocument(2), 0);
  client.start("artifact-recorded");
  std::optional<int> status;
  ASSERT_TRUE(client.until([&] { return (status = client.reap()).has_value(); }));
  ASSERT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  EXPECT_EQ(client.settle(receipt, 1).value("message", ""), kIntentMessage);

  const fs::path folder = client.workspace() / fs::u8path("AI-作品-" + receipt);
  const Json record = Json::parse(readAll(folder / fs::u8path("作品信息.json")));
  EXPECT_EQ(record["sha256"], sha256Hex(readAll(folder / fs::u8path("报告 2.docx"))));
  const Json list = client.listed();
  ASSERT_EQ(list["artifacts"].size(), 1u);
  EXPECT_EQ(list["artifacts"][0], record);
  client.offer(receipt, bigDocument(2), 0);
  const Json again = client.settle(receipt, 2);
  EXPECT_EQ(again.value("state", ""), "done");
  EXPECT_TRUE(again.value("message", "").starts_with("作品已保存：")) << again;
}

TEST_F(ArtifactCrash, KillsFromOutsideNeverLeaveAHalfWrittenArtifactThatIsListed) {
  Client client(sandbox / "client");
  ASSERT_NO_FATAL_FAILURE(client.signIn());
  std::mt19937 random(std::random_device{}());
  constexpr int kRounds = 6;
  for (int k = 1; k <= kRounds; ++k) {
    SCOPED_TRACE(k);
    const std::string receipt = token().substr(0, 32);
    client.offer(receipt, bigDocument(k), k);
    client.start();
    // Once the step is taken (its receipt of intent is on disk), a kill at a random moment of it.
    ASSERT_TRUE(client.until([&] { return client.intentSaved(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 300)(random)));
    client.kill9();
    const Json receiptSeen = client.settle(receipt, 1);
    const std::string message = receiptSeen.value("message", "");
    EXPECT_TRUE(message == kIntentMessage || message.starts_with("已生成 ")) << message;
  }
  // Whatever the moment: listed exactly the folders with a record, each with its file's bytes.
  const auto seen = folders(client.workspace());
  std::vector<std::string> whole;
  for (const auto& [id, record] : seen) {
    if (record.empty()) continue;
    const Json parsed = Json::parse(record);
    const fs::path file = client.workspace() / fs::u8path("AI-作品-" + id) / fs::u8path(parsed["filename"].get<std::string>());
    EXPECT_EQ(parsed["sha256"], sha256Hex(readAll(file))) << id;
    whole.push_back(id);
  }
  const Json list = client.listed();
  std::vector<std::string> listedIDs;
  for (const Json& r : list["artifacts"]) listedIDs.push_back(r["id"].get<std::string>());
  std::sort(listedIDs.begin(), listedIDs.end());
  EXPECT_EQ(listedIDs, whole);
  std::cout << seen.size() << " folders, " << whole.size() << " with their record\n";
}

}  // namespace
}  // namespace zelt::test
