// The development center: its authority kept in its folder, the inbox, and the work the shared
// fake center hands out (commands once, chat steps until their receipt, cancel, revocation),
// called over HTTPS as the client calls it.
#include "dev-center/dev_center.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/text.h"
#include "fakes/fake_center.h"
#include "fakes/test_ca.h"
#include "net/http_client.h"
#include "support/sandbox.h"
#include "core/token.h"
#include "system/files.h"
#include "workspace/picture.h"

namespace zelt {
namespace {

namespace fs = std::filesystem;
using test::FakeCenter;
using ::testing::HasSubstr;

// Calls a center as the client does: POST base + "/api/ai/desktop/native/" + name.
class Caller {
public:
  Caller(std::string base, std::string caPem) : base_(std::move(base)) {
    net::ClientOptions options;
    options.extraCaPem = std::move(caPem);
    options.useSystemCa = false;
    client_ = std::make_unique<net::HttpClient>(options);
  }

  std::pair<int, Json> call(std::string_view name, const Json& body, const std::string& token = {}) const {
    net::ClientRequest request;
    request.method = "POST";
    request.url = base_ + "/api/ai/desktop/native/" + std::string(name);
    request.headers.set("Content-Type", "application/json");
    if (!token.empty()) request.headers.set("Authorization", "Bearer " + token);
    request.body = encodeJson(body);
    auto reply = client_->send(request, Context());
    if (!reply) return {0, nullptr};
    Result<Json> json = parseJson(reply->body, reply->body.size() + 1);
    return {reply->status, json ? *json : Json(nullptr)};
  }

  Json poll(const std::string& token) const {
    auto [status, reply] = call("poll", Json{{"chat", true}, {"office", true}, {"busy", false}, {"active", ""}}, token);
    EXPECT_EQ(status, 200) << reply;
    return reply;
  }

private:
  std::string base_;
  std::unique_ptr<net::HttpClient> client_;
};

TEST(FakeCenterWork, CommandsGoOnceToTheirDeviceStepsStayUntilTheirReceipt) {
  FakeCenter center;
  Caller caller(center.base(), center.caPem());
  const FakeCenter::Device a = center.addDevice("甲");
  const FakeCenter::Device b = center.addDevice("乙");

  center.queueCommand(Json{{"request_id", "r1"}, {"device_id", b.deviceID}, {"action", "status"}});
  center.queueCommand(Json{{"request_id", "r2"}, {"action", "plan"}, {"command", "生成报告"}});
  // a's poll skips b's command and takes the one for anybody, with a's id filled in.
  Json reply = caller.poll(a.token);
  EXPECT_EQ(reply["device_name"], "甲");
  EXPECT_EQ(reply["request"], (Json{{"request_id", "r2"}, {"action", "plan"}, {"command", "生成报告"}, {"device_id", a.deviceID}}));
  EXPECT_FALSE(caller.poll(a.token).contains("request"));
  EXPECT_EQ(caller.poll(b.token)["request"]["request_id"], "r1");
  EXPECT_FALSE(caller.poll(b.token).contains("request"));
  EXPECT_EQ(center.queuedCommands(), 0u);

  // Steps: the first is offered with its conversation until a receipt names it; then the next.
  const Json first = Json{{"conversation_id", "c"}, {"execution_id", "e1"}, {"receipt", "s1"}, {"index", 0},
                          {"step", Json{{"action", "files"}, {"command", "生成报告"}}}};
  const Json second = Json{{"conversation_id", "c"}, {"execution_id", "e1"}, {"receipt", "s2"}, {"index", 1},
                           {"step", Json{{"action", "files"}, {"command", "列出文件"}}}};
  center.offerStep(first);
  center.offerStep(second);
  for (int i = 0; i < 2; ++i) {
    reply = caller.poll(a.token);
    EXPECT_EQ(reply["step"], first);
    EXPECT_EQ(reply["chat"]["execution"], (Json{{"id", "e1"}, {"state", "running"}}));
  }
  const Json receipt = Json{{"conversation_id", "c"}, {"execution_id", "e1"}, {"receipt", "s1"}, {"index", 0},
                            {"state", "done"}, {"message", "完成"}};
  // A receipt for another id leaves the offer alone; the right one ends it, every delivery kept.
  EXPECT_EQ(caller.call("result", Json{{"chat", Json{{"receipt", "other"}}}}, a.token).first, 200);
  EXPECT_EQ(caller.poll(a.token)["step"]["receipt"], "s1");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(caller.call("result", Json{{"chat", receipt}}, a.token).first, 200);
  EXPECT_EQ(caller.poll(a.token)["step"], second);
  ASSERT_EQ(center.receipts("s1").size(), 2u);
  EXPECT_EQ(center.receipts("s1")[1].receipt, receipt);
  EXPECT_EQ(center.receipts("s1")[1].deviceID, a.deviceID);
  EXPECT_EQ(center.receipts().size(), 3u);

  // Cancel rides on one poll only.
  center.requestCancel();
  EXPECT_EQ(caller.poll(a.token)["cancel"], true);
  EXPECT_FALSE(caller.poll(a.token).contains("cancel"));

  // Revoked from the center's side: every call of that token is refused, the other device's not.
  EXPECT_TRUE(center.revokeDevice(a.deviceID));
  EXPECT_FALSE(center.revokeDevice(a.deviceID));
  EXPECT_EQ(caller.call("poll", Json::object(), a.token).first, 401);
  EXPECT_EQ(caller.call("poll", Json::object(), b.token).first, 200);
}

TEST(FakeCenterWork, RandomCodesAcceptOnlyTheLastCodeSentToThatPhoneOnce) {
  FakeCenter::Options options;
  options.randomCodes = true;
  FakeCenter center(options);
  std::mutex mu;
  std::vector<std::string> codes;
  center.onEvent([&](const FakeCenter::Event& e) {
    std::lock_guard lock(mu);
    if (e.kind == "sms") codes.push_back(e.detail["code"].get<std::string>());
  });
  Caller caller(center.base(), center.caPem());
  const std::string phone = "13800000000";
  ASSERT_EQ(caller.call("sms/send", Json{{"phone", phone}}).first, 200);
  ASSERT_EQ(caller.call("sms/send", Json{{"phone", phone}}).first, 200);
  std::vector<std::string> sent;
  {
    std::lock_guard lock(mu);
    sent = codes;
  }
  ASSERT_EQ(sent.size(), 2u);
  for (const std::string& code : sent) {
    EXPECT_TRUE(code.size() == 4 && code.find_first_not_of("0123456789") == std::string::npos) << code;
  }
  if (sent[0] != sent[1]) {
    EXPECT_EQ(caller.call("sms/verify", Json{{"phone", phone}, {"code", sent[0]}}).first, 400);
  }
  EXPECT_EQ(caller.call("sms/verify", Json{{"phone", "13900000000"}, {"code", sent[1]}}).first, 400);
  auto [status, reply] = caller.call("sms/verify", Json{{"phone", phone}, {"code", sent[1]}});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(reply, (Json{{"phone", phone}, {"identity_verified", true}}));
  EXPECT_EQ(caller.call("sms/verify", Json{{"phone", phone}, {"code", sent[1]}}).first, 400) << "used up";
}

class DevCenterTest : public ::testing::Test {
protected:
  std::unique_ptr<dev::DevCenter> start() {
    dev::DevCenterOptions options;
    options.dir = dir_;
    options.print = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
    auto center = dev::DevCenter::start(std::move(options));
    EXPECT_TRUE(center) << center.error().message();
    return center ? std::move(*center) : nullptr;
  }

  void drop(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / "inbox" / name, std::ios::binary) << content;
  }

  std::string ca() const { return *readRegularFile(dir_ / "ca.pem", 1 << 16); }

  std::vector<Json> record(std::string_view kind) const {
    std::vector<Json> out;
    std::ifstream in(dir_ / "record.jsonl");
    for (std::string line; std::getline(in, line);) {
      Json event = *parseJson(line, line.size() + 1);
      if (event["kind"] == kind) out.push_back(std::move(event));
    }
    return out;
  }

  test::Sandbox sandbox_;
  fs::path dir_ = sandbox_.path() / "center";
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(DevCenterTest, TheAuthorityIsMadeOnceKeptPrivateAndReusedUnlessBroken) {
  std::string first;
  {
    auto center = start();
    ASSERT_TRUE(center);
    first = ca();
    EXPECT_EQ(*parseJson(*readRegularFile(dir_ / "center.json", 4096), 4096),
              (Json{{"base", center->base()}, {"ca", pathToUtf8(dir_ / "ca.pem")}}));
    // The client trusts ca.pem alone and reaches the center.
    EXPECT_EQ(Caller(center->base(), first).call("sms/send", Json{{"phone", "1"}}).first, 200);
  }
#ifndef _WIN32
  EXPECT_EQ(fs::status(dir_ / "ca.key").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
  {
    auto center = start();
    ASSERT_TRUE(center);
    EXPECT_EQ(ca(), first) << "kept across starts";
  }
  // A key that is not the certificate's makes a new pair, not a center nobody can trust.
  std::ofstream(dir_ / "ca.key", std::ios::trunc) << test::TestCa("other").keyPem();
  auto center = start();
  ASSERT_TRUE(center);
  EXPECT_NE(ca(), first);
  EXPECT_EQ(Caller(center->base(), ca()).call("sms/send", Json{{"phone", "1"}}).first, 200);
}

TEST_F(DevCenterTest, InboxFilesBecomeWorkOrAreRefusedWithTheReason) {
  auto dev = start();
  ASSERT_TRUE(dev);
  FakeCenter& center = dev->center();
  const FakeCenter::Device device = center.addDevice("电脑");
  Caller caller(dev->base(), ca());

  drop("1-bad.json", "{not json");
  drop("2-two.json", R"({"request": {"action": "status"}, "cancel": true})");
  drop("3-last.json", R"({"request": {"action": "start", "id": "@last-task"}})");
  drop("4-plan.json", R"({"request": {"action": "plan", "command": "生成报告"}})");
  drop("5-step.json", R"({"step": {"step": {"action": "files", "command": "生成报告"}}})");
  drop("ignored.txt", "{}");
  // A file that does not parse is refused once it has been left alone for two seconds; until
  // then it may be a copy still being written.
  drop("6-partial.json", R"({"request": {"act)");
  const auto settled = fs::file_time_type::clock::now() - std::chrono::seconds(3);
  fs::last_write_time(dir_ / "inbox" / "1-bad.json", settled);
  dev->scanInbox();
  EXPECT_TRUE(fs::exists(dir_ / "inbox" / "6-partial.json")) << "a fresh file waits";
  EXPECT_TRUE(fs::exists(dir_ / "inbox" / "refused" / "1-bad.json"));
  EXPECT_TRUE(fs::exists(dir_ / "inbox" / "refused" / "2-two.json"));
  EXPECT_TRUE(fs::exists(dir_ / "inbox" / "refused" / "3-last.json")) << "no plan has made a task yet";
  EXPECT_TRUE(fs::exists(dir_ / "inbox" / "done" / "4-plan.json"));
  EXPECT_TRUE(fs::exists(dir_ / "inbox" / "ignored.txt"));
  const std::vector<Json> taken = record("inbox");
  ASSERT_EQ(taken.size(), 5u);
  EXPECT_THAT(taken[2]["refused"].get<std::string>(), HasSubstr("@last-task"));
  // The copy completed (a whole document, though of no known kind): read at the next scan.
  drop("6-partial.json", R"({"nothing": 1})");
  dev->scanInbox();
  EXPECT_TRUE(fs::exists(dir_ / "inbox" / "refused" / "6-partial.json"));
  const std::vector<Json> again = record("inbox");
  ASSERT_EQ(again.size(), 6u);
  EXPECT_THAT(again[5]["refused"].get<std::string>(), HasSubstr("one of \"request\""));

  // The plan goes out with a request id; its result names the task "@last-task" stands for.
  Json reply = caller.poll(device.token);
  const Json request = reply["request"];
  ASSERT_TRUE(request.is_object());
  EXPECT_EQ(request["action"], "plan");
  EXPECT_EQ(request["device_id"], device.deviceID);
  EXPECT_FALSE(request["request_id"].get<std::string>().empty());
  const Json dispatch = reply["step"];
  for (const char* key : {"conversation_id", "execution_id", "receipt"}) EXPECT_TRUE(dispatch[key].is_string()) << key;
  EXPECT_EQ(dispatch["index"], 0);
  EXPECT_EQ(reply["chat"]["execution"]["id"], dispatch["execution_id"]);
  ASSERT_EQ(caller.call("result", Json{{"request_id", request["request_id"]}, {"status", 200},
                                       {"result", Json{{"id", "task-7"}, {"state", "planned"}}}}, device.token).first, 200);

  drop("6-start.json", R"({"request": {"action": "start", "id": "@last-task"}})");
  drop("7-result.json", R"({"request": {"action": "result", "id": "@last-task"}})");
  dev->scanInbox();
  const Json start = caller.poll(device.token)["request"];
  EXPECT_EQ(start["id"], "task-7");
  const Json fetch = caller.poll(device.token)["request"];
  EXPECT_EQ(fetch["id"], "task-7");
  // A fetched result is saved, decoded, under the request id; a name with a folder in it is not.
  const std::string csv = "\xEF\xBB\xBF名称,大小\r\n说明.txt,3\r\n";
  caller.call("result", Json{{"request_id", fetch["request_id"]}, {"status", 200},
                             {"result", Json{{"filename", "文件清单.csv"}, {"base64", base64Encode(csv)}}}}, device.token);
  EXPECT_EQ(*readRegularFile(dir_ / "results" / pathFromUtf8(fetch["request_id"].get<std::string>() + "-文件清单.csv"), 4096), csv);
  caller.call("result", Json{{"request_id", fetch["request_id"]}, {"status", 200},
                             {"result", Json{{"filename", "../escape.csv"}, {"base64", base64Encode(csv)}}}}, device.token);
  EXPECT_FALSE(fs::exists(dir_ / "escape.csv"));

  // "@app:NAME" stands for the id the latest application list gave that name.
  drop("8-launch.json", R"({"request": {"action": "control", "data": {"op": "launch", "app_id": "@app:记事本"}}})");
  dev->scanInbox();
  EXPECT_TRUE(fs::exists(dir_ / "inbox" / "refused" / "8-launch.json")) << "no application list yet";
  drop("8-apps.json", R"({"request": {"action": "control", "data": {"op": "apps"}}})");
  dev->scanInbox();
  const Json apps = caller.poll(device.token)["request"];
  EXPECT_EQ(apps["data"], (Json{{"op", "apps"}}));
  caller.call("result", Json{{"request_id", apps["request_id"]}, {"status", 200},
                             {"result", Json{{"apps", Json::array({Json{{"id", "a1"}, {"name", "默认浏览器"}},
                                                                   Json{{"id", "a2"}, {"name", "记事本"}}})}}}},
              device.token);
  drop("8-launch.json", R"({"request": {"action": "control", "data": {"op": "launch", "app_id": "@app:记事本"}}})");
  dev->scanInbox();
  EXPECT_EQ(caller.poll(device.token)["request"]["data"], (Json{{"op", "launch"}, {"app_id", "a2"}}));

  // Revoking the newest signed-in device from the inbox: its calls are refused from then on.
  drop("9-revoke-early.json", R"({"revoke": true})");
  dev->scanInbox();
  EXPECT_TRUE(fs::exists(dir_ / "inbox" / "refused" / "9-revoke-early.json")) << "no device signed in through the center yet";
  caller.call("register", Json{{"platform", "windows"}, {"name", "新电脑"}});
  drop("9-revoke.json", R"({"revoke": true})");
  dev->scanInbox();
  EXPECT_TRUE(fs::exists(dir_ / "inbox" / "done" / "9-revoke.json"));
  const std::vector<FakeCenter::Device> devices = center.devices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_TRUE(devices[1].revoked);
  EXPECT_FALSE(devices[0].revoked);
  EXPECT_EQ(record("revoke").back()["by"], "center");
}

// The image path answers with a picture of the center's own making; an artifact fetched with
// "artifact_result" is asked for chunk by chunk and saved whole, its digest compared.
TEST_F(DevCenterTest, PicturesAndArtifactsOfTheCenter) {
  auto dev = start();
  ASSERT_TRUE(dev);
  const FakeCenter::Device device = dev->center().addDevice("电脑");
  Caller caller(dev->base(), ca());

  auto [status, picture] = caller.call(
      "ai", Json{{"path", "/api/ai/desktop/image"}, {"body", Json{{"receipt", std::string(32, 'a')}}}}, device.token);
  ASSERT_EQ(status, 200) << picture;
  const std::optional<std::string> png = base64Decode(picture.value("base64", std::string()));
  ASSERT_TRUE(png);
  EXPECT_EQ(checkPNG(*png), PictureCheck::ok);

  // A chat step's receipt can name an artifact: 32 hexadecimal digits.
  drop("1-step.json", R"({"step": {"step": {"action": "create_file"}}})");
  dev->scanInbox();
  const std::string receipt = caller.poll(device.token)["step"]["receipt"].get<std::string>();
  EXPECT_EQ(receipt.size(), 32u);
  EXPECT_EQ(receipt.find_first_not_of("0123456789abcdef"), std::string::npos) << receipt;

  drop("2-fetch.json", R"({"request": {"action": "artifact_result", "id": "@last-artifact", "data": {"offset": 0}}})");
  dev->scanInbox();
  EXPECT_TRUE(fs::exists(dir_ / "inbox" / "refused" / "2-fetch.json")) << "no artifact listed yet";
  drop("3-list.json", R"({"request": {"action": "artifacts"}})");
  dev->scanInbox();
  const Json list = caller.poll(device.token)["request"];
  const std::string id = "0123456789abcdef0123456789abcdef";
  caller.call("result", Json{{"request_id", list["request_id"]}, {"status", 200},
                             {"result", Json{{"artifacts", Json::array({Json{{"id", id}}, Json{{"id", "older"}}})}}}},
              device.token);
  drop("4-fetch.json", R"({"request": {"action": "artifact_result", "id": "@last-artifact", "data": {"offset": 0}}})");
  dev->scanInbox();
  const std::string bytes = "甲乙丙丁";
  std::int64_t offset = 0;
  for (const std::size_t piece : {std::size_t{5}, std::size_t{7}}) {
    const Json asked = caller.poll(device.token)["request"];
    ASSERT_EQ(asked["action"], "artifact_result") << asked;
    EXPECT_EQ(asked["id"], id);
    EXPECT_EQ(asked["data"], (Json{{"offset", offset}}));
    const Json chunk{{"base64", base64Encode(bytes.substr(static_cast<std::size_t>(offset), piece))},
                     {"filename", "名单.txt"},
                     {"mime", "text/plain; charset=utf-8"},
                     {"next", offset + static_cast<std::int64_t>(piece)},
                     {"offset", offset},
                     {"sha256", sha256Hex(bytes)},
                     {"size", bytes.size()}};
    caller.call("result", Json{{"request_id", asked["request_id"]}, {"status", 200}, {"result", chunk}}, device.token);
    offset += static_cast<std::int64_t>(piece);
  }
  EXPECT_FALSE(caller.poll(device.token).contains("request")) << "the file is whole";
  EXPECT_EQ(*readRegularFile(dir_ / "results" / pathFromUtf8(id + "-名单.txt"), 4096), bytes);
  std::lock_guard lock(mu_);
  EXPECT_THAT(lines_, ::testing::Contains(HasSubstr("SHA-256 as recorded")));
}

}  // namespace
}  // namespace zelt
