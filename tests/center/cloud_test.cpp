// The cloud client against a fake center on loopback: the center address rules, the stored
// sign-in, every outcome of a center call, sign-out with its one background revoke, shutdown,
// the dialling rule with its fallback address, and the client's place in the agent.
#include "center/cloud.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stop_token>

#include "system/files.h"
#include "front/front_fixture.h"
#include "fakes/fake_center.h"
#include "support/links.h"
#include "fakes/test_ca.h"
#include "center/cloud_fixture.h"

namespace zelt::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::string kUnreachable(kCenterUnreachable);
const std::string kInvalid(kCenterReplyInvalid);
const std::string kNotDone(kCenterRequestFailed);

// A reply shape that a test decodes into.
struct PollReply {
  std::string deviceName;
  static constexpr auto jsonFields = std::make_tuple(jsonField("device_name", &PollReply::deviceName));
};

// A TCP port on 127.0.0.1 where nothing listens: the socket is bound (so no one else gets the
// port) but never listens, so connections are refused at once.
class RefusingPort {
public:
  RefusingPort() : socket_(io_) {
    socket_.open(boost::asio::ip::tcp::v4());
    socket_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }

private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
};

// A listener whose accept queue is full: the system drops further connection attempts, so they
// hang until the client gives up.
class BlackholePort {
public:
  BlackholePort() : acceptor_(io_) {
    const boost::asio::ip::tcp::endpoint loopback(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(loopback.protocol());
    acceptor_.bind(loopback);
    acceptor_.listen(1);
    for (int i = 0; i < 8; ++i) {
      fillers_.emplace_back(io_);
      fillers_.back().async_connect(acceptor_.local_endpoint(), [](const boost::system::error_code&) {});
    }
    io_.run_for(300ms);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<boost::asio::ip::tcp::socket> fillers_;
};

// ---- The center address ----

TEST(CenterBaseTest, AcceptsOnlyHttpsOriginsAndDropsTheTrailingSlash) {
  const std::pair<std::string, std::string> accepted[] = {
      {"https://center.example", "https://center.example"},
      {"https://center.example/", "https://center.example"},
      {"https://center.example:8443/", "https://center.example:8443"},
      {"HTTPS://Center.Example", "HTTPS://Center.Example"},
      {"https://127.0.0.1:9", "https://127.0.0.1:9"},
      {"https://[::1]:8443/", "https://[::1]:8443"},
  };
  for (const auto& [address, base] : accepted) {
    Result<std::string> got = centerBase(address);
    ASSERT_TRUE(got) << address;
    EXPECT_EQ(*got, base) << address;
  }
  const std::string refused[] = {
      "",
      "center.example",
      "http://center.example",
      "ftp://center.example",
      "https://center.example/api",
      "https://center.example//",
      "https://center.example?x=1",
      "https://center.example/?",
      "https://center.example#top",
      "https://user@center.example",
      "https://user:secret@center.example/",
      "https://",
      "https:///",
      "https://:443",
      "https://center.example:",
      "https://center.example:0",
      "https://center.example:65536",
      "https://center.example:44x",
      "https://center example",
      " https://center.example",
      "https://center.example\n",
      "https://[::1",
      "https://\xe4\xb8\xad\xe5\xbf\x83.example",
  };
  for (const std::string& address : refused) {
    Result<std::string> got = centerBase(address);
    ASSERT_FALSE(got) << address;
    EXPECT_EQ(got.error().message(), kCenterAddressInvalid) << address;
  }
}

TEST_F(CloudTest, ARefusedCenterAddressStopsConstructionAndTouchesNothing) {
  writeCloudFile(signedIn(center.addDevice().token, std::string(32, 'a')));
  const std::string before = cloudFileText();
  for (const char* address : {"http://127.0.0.1:1", "https://127.0.0.1:1/api", "https://u@127.0.0.1:1"}) {
    auto made = newCloudClient(*agent, stateDir(), address, options());
    ASSERT_FALSE(made) << address;
    EXPECT_EQ(made.error().message(), kCenterAddressInvalid);
  }
  EXPECT_EQ(cloudFileText(), before);
  EXPECT_TRUE(center.calls().empty());
}

TEST_F(CloudTest, AnAddressWithTrailingSlashIsUsedWithout) {
  auto made = newCloudClient(*agent, stateDir(), center.base() + "/", options());
  ASSERT_TRUE(made) << made.error().message();
  CloudClient& cloud = **made;
  EXPECT_EQ(cloud.base(), center.base());
  EXPECT_EQ(static_cast<FakeDesktop&>(*agent->desktop).componentBase, center.base());  // for install jobs
  EXPECT_EQ(cloud.path(), cloudFile());
  const CallOutcome outcome = cloud.call(Context(), "sms/send", "", Json{{"phone", "13800000000"}});
  EXPECT_EQ(outcome.status, 200) << outcome.error.message();
  ASSERT_EQ(center.calls("sms/send").size(), 1u);
  EXPECT_EQ(center.calls("sms/send")[0].headers.get("Origin"), center.base());
}

// ---- The stored sign-in ----

TEST_F(CloudTest, WithoutAFileTheClientIsSignedOutAndCallsNobody) {
  auto cloud = mustMake();
  ASSERT_TRUE(cloud);
  EXPECT_FALSE(cloud->signedIn());
  EXPECT_EQ(encodeJson(cloud->publicState()),
            R"({"enabled":false,"device_id":"","online":false,"phone":"","device_name":"",)"
            R"("message":"使用与手机相同的手机号登录","chat":null,"chat_running":false,)"
            R"("progress":{"phase":"","message":"","updated":0}})");
  EXPECT_FALSE(std::filesystem::exists(cloudFile()));
  cloud->close();
  EXPECT_TRUE(center.calls().empty());
}

TEST_F(CloudTest, AStoredSignInForThisCenterAndWorkspaceIsKept) {
  const FakeCenter::Device device = center.addDevice();
  writeCloudFile(signedIn(device.token, device.deviceID));
  const std::string before = cloudFileText();
  auto cloud = mustMake();
  ASSERT_TRUE(cloud);
  EXPECT_TRUE(cloud->signedIn());
  const Json state = cloud->publicState();
  EXPECT_EQ(state["enabled"], true);
  EXPECT_EQ(state["device_id"], device.deviceID);
  EXPECT_EQ(state["phone"], "13800000000");
  EXPECT_EQ(state["online"], false);
  EXPECT_EQ(state["message"], "正在连接中心服务");
  EXPECT_EQ(cloud->snapshot().config.token, device.token);
  cloud->close();
  EXPECT_EQ(cloudFileText(), before);
  EXPECT_TRUE(center.calls().empty());
}

TEST_F(CloudTest, FileSizeLimitIsExactly4096Bytes) {
  const FakeCenter::Device device = center.addDevice();
  const std::string text = encodeJson(signedIn(device.token, device.deviceID));
  ASSERT_LT(text.size(), kCloudFileLimit);
  for (std::size_t size : {kCloudFileLimit, kCloudFileLimit + 1}) {
    SCOPED_TRACE(size);
    // White space after the value keeps it valid JSON of the wanted length.
    sandbox.write("state/cloud.json", text + std::string(size - text.size(), ' '));
    auto made = make();
    if (size == kCloudFileLimit) {
      ASSERT_TRUE(made) << made.error().message();
      EXPECT_TRUE((*made)->signedIn());
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().message(), kCloudFileInvalid);
      EXPECT_EQ(std::filesystem::file_size(cloudFile()), size);  // left as it was
    }
  }
}

TEST_F(CloudTest, BrokenFilesStopConstructionAndAreLeftAsTheyAre) {
  const struct {
    const char* name;
    std::string content;
    std::string_view message;
  } cases[] = {
      {"not JSON", "{\"token\":", kCloudFileUnreadable},
      {"two values", "{} {}", kCloudFileUnreadable},
      {"an array", "[]", kCloudFileUnreadable},
      {"a number for a text", R"({"token":5,"center":"x"})", kCloudFileUnreadable},
      {"invalid UTF-8", "{\"phone\":\"\xff\"}", kCloudFileUnreadable},
      {"empty", "", kCloudFileUnreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox.write("state/cloud.json", c.content);
    auto made = make();
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), c.message);
    EXPECT_EQ(cloudFileText(), c.content);
  }
  std::filesystem::remove(cloudFile());
  std::filesystem::create_directory(cloudFile());
  auto made = make();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), kCloudFileInvalid);
  EXPECT_TRUE(std::filesystem::is_directory(cloudFile()));
  EXPECT_TRUE(center.calls().empty());
}

// ---- The message router made with the client ----

TEST_F(CloudTest, TheClientMakesTheMessageRouterWhenTheAgentHasNone) {
  ASSERT_EQ(agent->execution, nullptr);
  auto cloud = mustMake();
  ASSERT_TRUE(cloud);
  ASSERT_NE(agent->execution, nullptr);
  EXPECT_EQ(agent->execution->publicState()["order"], Json::array({"official", "browser_or_desktop"}));
  // A second client leaves the router there alone.
  ExecutionService* made = agent->execution.get();
  cloud.reset();
  cloud = mustMake();
  ASSERT_TRUE(cloud);
  EXPECT_EQ(agent->execution.get(), made);
}

TEST_F(CloudTest, ABadLedgerStopsConstructionAndIsLeftAsItIs) {
  const struct {
    const char* name;
    std::string content;
    std::string_view message;
  } cases[] = {
      {"not JSON", "{\"records\":", kExecutionFileDamaged},
      {"an invalid interval", R"({"config":{"interval_seconds":1}})", kIntervalInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox.write("state/execution.json", c.content);
    auto made = make();
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), c.message);
    EXPECT_EQ(Sandbox::read(stateDir() / "execution.json"), c.content);
    EXPECT_EQ(agent->execution, nullptr);
  }
  std::filesystem::remove(stateDir() / "execution.json");
  std::filesystem::create_directory(stateDir() / "execution.json");
  auto made = make();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), kExecutionFileInvalid);
}

TEST_F(CloudTest, ALinkNamedCloudJsonIsRefusedEvenToAValidFile) {
  ZELT_SKIP_WITHOUT_SYMLINKS();
  const FakeCenter::Device device = center.addDevice();
  sandbox.write("elsewhere.json", encodeJson(signedIn(device.token, device.deviceID)));
  createSymlink(sandbox / "elsewhere.json", cloudFile());
  auto made = make();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), kCloudFileInvalid);
  EXPECT_TRUE(std::filesystem::is_symlink(cloudFile()));
  // A dangling link is no better.
  std::filesystem::remove(sandbox / "elsewhere.json");
  made = make();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), kCloudFileInvalid);
}

TEST_F(CloudTest, ASignInForAnotherWorkspaceIsDroppedRewrittenAndRevoked) {
  const FakeCenter::Device device = center.addDevice();
  CloudConfig stored = signedIn(device.token, device.deviceID);
  stored.workspace = (sandbox / "another").string();
  writeCloudFile(stored);
  auto cloud = mustMake();
  ASSERT_TRUE(cloud);
  EXPECT_FALSE(cloud->signedIn());
  EXPECT_EQ(cloud->publicState()["message"], "使用与手机相同的手机号登录");
  EXPECT_EQ(cloudFileText(), encodeJson(CloudConfig{}));

  ASSERT_TRUE(center.waitForCalls("revoke", 1, 5s));
  cloud->close();
  const auto revokes = center.calls("revoke");
  ASSERT_EQ(revokes.size(), 1u);
  EXPECT_EQ(revokes[0].token, device.token);
  EXPECT_EQ(revokes[0].json, Json::object());
  EXPECT_TRUE(center.isRevoked(device.token));
  EXPECT_EQ(center.calls().size(), 1u);
}

TEST_F(CloudTest, ASignInForAnotherCenterIsDroppedWithoutTellingAnyCenter) {
  FakeCenter other;
  const FakeCenter::Device device = other.addDevice();
  CloudConfig stored = signedIn(device.token, device.deviceID);
  stored.center = other.base();
  writeCloudFile(stored);
  auto cloud = mustMake();
  ASSERT_TRUE(cloud);
  EXPECT_FALSE(cloud->signedIn());
  EXPECT_EQ(storedConfig().token, "");
  EXPECT_EQ(storedConfig().center, "");
  cloud->close();
  // The token never goes to a center that did not issue it, and the old center (known only from
  // the file) is not called either.
  EXPECT_TRUE(center.calls().empty());
  EXPECT_TRUE(other.calls().empty());
}

TEST_F(CloudTest, ASignedOutFileIsNotRewrittenAtStart) {
  // Written by a sign-out: nothing to drop. Formatting shows whether it was rewritten.
  const std::string text = "{ \"token\": \"\", \"device_id\": \"\", \"phone\": \"\", \"center\": \"\", \"workspace\": \"\" }";
  sandbox.write("state/cloud.json", text);
  auto cloud = mustMake();
  ASSERT_TRUE(cloud);
  EXPECT_FALSE(cloud->signedIn());
  EXPECT_EQ(cloudFileText(), text);
}

TEST_F(CloudTest, FailingToSaveTheDroppedSignInStopsConstruction) {
  MarkingProtector protector;
  protector.canProtect = false;
  CloudConfig stored = signedIn("sealed:" + center.addDevice().token, std::string(32, 'd'));
  stored.workspace = "elsewhere";
  writeCloudFile(stored);
  const std::string before = cloudFileText();
  CloudOptions o = options();
  o.protector = &protector;
  auto made = make(std::move(o));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "无法保护登录凭据");
  EXPECT_EQ(cloudFileText(), before);
}

TEST_F(CloudTest, TheTokenIsStoredSealedAndReadBackOpened) {
  MarkingProtector protector;
  const FakeCenter::Device device = center.addDevice();
  writeCloudFile(signedIn("sealed:" + device.token, device.deviceID));
  CloudOptions o = options();
  o.protector = &protector;
  auto cloud = mustMake(std::move(o));
  ASSERT_TRUE(cloud);
  EXPECT_EQ(cloud->snapshot().config.token, device.token);
  {
    auto lock = cloud->lock();
    ASSERT_FALSE(cloud->save());
  }
  EXPECT_EQ(storedConfig().token, "sealed:" + device.token);
  // The center gets the token itself.
  ASSERT_FALSE(disconnect(*cloud, "已退出"));
  cloud->close();
  ASSERT_EQ(center.calls("revoke").size(), 1u);
  EXPECT_EQ(center.calls("revoke")[0].token, device.token);
}

TEST_F(CloudTest, ATokenThatCannotBeOpenedCountsAsSignedOut) {
  MarkingProtector protector;
  protector.canUnprotect = false;
  writeCloudFile(signedIn("sealed:" + center.addDevice().token, std::string(32, 'e')));
  const std::string before = cloudFileText();
  CloudOptions o = options();
  o.protector = &protector;
  auto cloud = mustMake(std::move(o));
  ASSERT_TRUE(cloud);
  EXPECT_FALSE(cloud->signedIn());
  EXPECT_EQ(cloud->publicState()["device_id"], "");
  EXPECT_EQ(cloud->publicState()["message"], "使用与手机相同的手机号登录");
  cloud->close();
  EXPECT_EQ(cloudFileText(), before);
  EXPECT_TRUE(center.calls().empty());
}

// ---- Center calls ----

TEST_F(CloudTest, ACallPostsJsonWithOriginAndBearerToken) {
  auto cloud = mustMake();
  ASSERT_TRUE(cloud);
  const FakeCenter::Device device = center.addDevice();
  const Json body = {{"chat", true}, {"office", true}, {"busy", false}, {"active", "<&>"}};
  PollReply reply;
  CallOutcome outcome = cloud->call(Context(), "poll", device.token, body, reply);
  EXPECT_EQ(outcome.status, 200) << outcome.error.message();
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(reply.deviceName, device.name);

  outcome = cloud->call(Context(), "sms/send", "", Json{{"phone", "13800000000"}});
  EXPECT_EQ(outcome.status, 200);

  const auto calls = center.server().calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].path, "/api/ai/desktop/native/poll");
  EXPECT_EQ(calls[0].body, encodeJson(body));
  EXPECT_EQ(calls[0].headers.get("Content-Type"), "application/json");
  EXPECT_EQ(calls[0].headers.get("Origin"), center.base());
  EXPECT_EQ(calls[0].headers.get("Authorization"), "Bearer " + device.token);
  EXPECT_EQ(calls[1].path, "/api/ai/desktop/native/sms/send");
  EXPECT_FALSE(calls[1].headers.has("Authorization"));
}

TEST_F(CloudTest, CallOutcomesFollowStatusAndBody) {
  auto cloud = mustMake();
  ASSERT_TRUE(cloud);
  const std::string elsewhere = center.base() + "/elsewhere";
  center.server().reply("*", "/elsewhere", CannedReply::json(200, "{}"));
  const struct {
    const char* name;
    CannedReply reply;
    int status;
    std::string error;  // empty: success
  } cases[] = {
      {"500 with a message", FakeCenter::message(500, "中心维护中，请稍后"), 500, "中心维护中，请稍后"},
      {"401 with a message", FakeCenter::message(401, "登录已过期"), 401, "登录已过期"},
      {"429 with a message", FakeCenter::message(429, "请求过于频繁"), 429, "请求过于频繁"},
      {"404 without a body", CannedReply::text(404, ""), 404, kNotDone},
      {"400 with an empty message", FakeCenter::message(400, ""), 400, kNotDone},
      {"400 with a number for message", CannedReply::json(400, R"({"message":5})"), 400, kNotDone},
      {"502 with a text body", CannedReply::text(502, "Bad Gateway"), 502, kNotDone},
      {"502 with a JSON array", CannedReply::json(502, R"(["message"])"), 502, kNotDone},
      {"302 redirect", CannedReply::redirect(302, elsewhere), 302, kNotDone},
      {"307 redirect with a message", std::move(FakeCenter::message(307, "搬家了")).header("Location", elsewhere), 307,
       "搬家了"},
      {"201 is not 200", CannedReply::json(201, R"({"ok":true})"), 201, kNotDone},
      {"200 without a body", CannedReply::text(200, ""), 200, ""},
      {"200 of exactly 768 KiB", FakeCenter::jsonOfSize(kCenterReplyLimit), 200, ""},
      {"200 of 768 KiB and a byte", FakeCenter::jsonOfSize(kCenterReplyLimit + 1), 200, kInvalid},
      {"500 of 768 KiB and a byte", CannedReply::filled(500, kCenterReplyLimit + 1), 500, kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    center.reply("sms/send", c.reply);
    const CallOutcome outcome = cloud->call(Context(), "sms/send", "", Json{{"phone", "1"}});
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.error.message(), c.error);
    EXPECT_EQ(static_cast<bool>(outcome.error), !c.error.empty());
  }
  // Redirects were returned, never followed.
  EXPECT_TRUE(center.server().calls("*", "/elsewhere").empty());
}

TEST_F(CloudTest, RepliesAreDecodedWhenAskedFor) {
  auto cloud = mustMake();
  ASSERT_TRUE(cloud);
  const struct {
    const char* name;
    std::string body;
    std::string error;
    std::string deviceName;
  } cases[] = {
      {"fields", R"({"device_name":"书房","request":null,"extra":[1]})", "", "书房"},
      {"nothing relied on", R"({})", "", ""},
      {"wrong type", R"({"device_name":7})", kInvalid, ""},
      {"not JSON", R"({"device_name":)", kInvalid, ""},
      {"trailing data", R"({} x)", kInvalid, ""},
      {"empty", "", kInvalid, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    center.reply("poll", CannedReply::json(200, c.body));
    PollReply reply;
    const CallOutcome outcome = cloud->call(Context(), "poll", "t", Json::object(), reply);
    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(outcome.error.message(), c.error);
    EXPECT_EQ(reply.deviceName, c.deviceName);
  }
  // The raw form keeps the body exactly.
  const std::string body = "{ \"conversations\" : [ ] }\n";
  center.aiReply("/api/ai/conversations", CannedReply::json(200, body));
  std::string raw;
  const CallOutcome outcome =
      cloud->callRaw(Context(), "ai", "t", toJson(DesktopAIRequest{"/api/ai/conversations", Json()}), raw);
  EXPECT_EQ(outcome.status, 200);
  EXPECT_EQ(raw, body);
  EXPECT_EQ(center.calls("ai").back().body, R"({"path":"/api/ai/conversations"})");
}

TEST_F(CloudTest, OnlyTheImagePathMayReturnTwelveMebibytes) {
  auto cloud = mustMake();
  ASSERT_TRUE(cloud);
  const Json image = toJson(DesktopAIRequest{"/api/ai/desktop/image", Json{{"conversation_id", "c"}, {"index", 1}}});
  const Json vision = toJson(DesktopAIRequest{"/api/ai/desktop/vision", Json::object()});
  const struct {
    const char* name;
    const Json& request;
    std::size_t size;
    std::string error;
  } cases[] = {
      {"image of exactly 12 MiB", image, kCenterImageReplyLimit, ""},
      {"image of 12 MiB and a byte", image, kCenterImageReplyLimit + 1, kInvalid},
      {"vision over 768 KiB", vision, kCenterReplyLimit + 1, kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    center.reply("ai", FakeCenter::jsonOfSize(c.size));
    std::string raw;
    const CallOutcome outcome = cloud->callRaw(Context(), "ai", "t", c.request, raw);
    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(outcome.error.message(), c.error);
    EXPECT_EQ(raw.size(), c.error.empty() ? c.size : 0u);
  }
  // The image rule needs the name "ai": the same body under another name has the small limit.
  center.reply("result", FakeCenter::jsonOfSize(kCenterReplyLimit + 1));
  EXPECT_EQ(cloud->call(Context(), "result", "t", image).error.message(), kInvalid);
}

TEST_F(CloudTest, CutOrForeignRepliesAreInvalidNotFatal) {
  const struct {
    const char* name;
    std::string raw;
    int status;
    std::string error;
  } cases[] = {
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"ok\":", 200,
       kInvalid},
      {"error body cut short", "HTTP/1.1 500 Oops\r\nContent-Length: 50\r\n\r\n{\"message\":\"x", 500, kInvalid},
      {"not HTTP", "hello there\r\n\r\n", 0, kUnreachable},
      {"nothing at all", "", 0, kUnreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawTlsServer raw(c.raw);
    CloudOptions o = options();
    auto made = newCloudClient(*agent, stateDir(), raw.base(), std::move(o));
    ASSERT_TRUE(made) << made.error().message();
    const CallOutcome outcome = (*made)->call(Context(), "poll", "t", Json::object());
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.error.message(), c.error);
    EXPECT_EQ(raw.requests().size(), 1u);
  }
}

TEST_F(CloudTest, NoReplyWithinTheLimitIsUnreachable) {
  CloudOptions o = options();
  o.callTimeout = 300ms;
  o.aiTimeout = 5s;
  auto cloud = mustMake(std::move(o));
  ASSERT_TRUE(cloud);
  center.reply("poll", CannedReply::json(200, "{}").after(1s));
  center.aiReply("/api/ai/chat", CannedReply::json(200, R"({"ok":true})").after(1s));

  CallOutcome outcome = cloud->call(Context(), "poll", "t", Json::object());
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.error.message(), kUnreachable);

  // "ai" has a limit of its own, long enough for this answer.
  outcome = cloud->call(Context(), "ai", "t", toJson(DesktopAIRequest{"/api/ai/chat", Json::object()}));
  EXPECT_EQ(outcome.status, 200) << outcome.error.message();

  // A stopped context ends a call too.
  std::stop_source stop;
  stop.request_stop();
  outcome = cloud->call(Context(stop.get_token()), "sms/send", "", Json::object());
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.error.message(), kUnreachable);

  // And a center that is gone.
  center.stop();
  outcome = cloud->call(Context(), "sms/send", "", Json::object());
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.error.message(), kUnreachable);
}

TEST_F(CloudTest, CookiesOfTheCenterAreSentBack) {
  auto cloud = mustMake();
  ASSERT_TRUE(cloud);
  center.reply("sms/send", std::move(CannedReply::json(200, "{}")).header("Set-Cookie", "sid=abc; Path=/; Secure"));
  ASSERT_FALSE(cloud->call(Context(), "sms/send", "", Json{{"phone", "1"}}).error);
  (void)cloud->call(Context(), "sms/verify", "", Json{{"phone", "1"}, {"code", "123456"}});
  const auto verify = center.calls("sms/verify");
  ASSERT_EQ(verify.size(), 1u);
  EXPECT_THAT(verify[0].headers.get("Cookie"), HasSubstr("sid=abc"));
  // The jar is this client's own: a second client starts without the cookie.
  auto second = newCloudClient(*agent, stateDir(), center.base(), options());
  ASSERT_TRUE(second);
  (void)(*second)->call(Context(), "sms/verify", "", Json{{"phone", "1"}, {"code", "123456"}});
  EXPECT_FALSE(center.calls("sms/verify").back().headers.has("Cookie"));
}

TEST_F(CloudTest, AGivenClientIsCopiedWithAJarOfItsOwn) {
  net::ClientOptions settings = center.clientOptions();
  // Long enough for a TLS handshake under the sanitizers on a loaded machine.
  settings.timeout = 6s;
  const net::HttpClient given(settings);
  CloudOptions o;  // no trust settings of its own: the given client's are used
  o.client = &given;
  auto cloud = mustMake(std::move(o));
  ASSERT_TRUE(cloud);
  center.reply("sms/send", std::move(CannedReply::json(200, "{}")).header("Set-Cookie", "sid=abc; Path=/; Secure"));
  EXPECT_EQ(cloud->call(Context(), "sms/send", "", Json{{"phone", "1"}}).status, 200);
  EXPECT_TRUE(given.cookies().empty());
  // Its time limit came along.
  center.reply("sms/send", CannedReply::json(200, "{}").after(60s));
  EXPECT_EQ(cloud->call(Context(), "sms/send", "", Json{{"phone", "1"}}).error.message(), kUnreachable);
}

// ---- Sign-out ----

TEST_F(CloudTest, SignOutEmptiesEverythingAndRevokesOnceInTheBackground) {
  const FakeCenter::Device device = center.addDevice();
  writeCloudFile(signedIn(device.token, device.deviceID));
  auto cloud = mustMake();
  ASSERT_TRUE(cloud);
  const CloudClient::SignIn before = cloud->snapshot();
  {
    auto lock = agent->lock();
    auto mine = std::make_shared<FileTask>();
    mine->id = "mine";
    mine->state = TaskState::planned;
    mine->owner = "cloud:" + device.deviceID;
    auto phones = std::make_shared<FileTask>();
    phones->id = "phone";
    phones->state = TaskState::planned;
    phones->owner = std::string(64, 'p');
    fileTasks(*agent).tasks() = {mine, phones};
  }

  ASSERT_FALSE(disconnect(*cloud, "已退出，手机不能再控制此电脑"));
  EXPECT_FALSE(cloud->signedIn());
  const Json state = cloud->publicState();
  EXPECT_EQ(state["enabled"], false);
  EXPECT_EQ(state["online"], false);
  EXPECT_EQ(state["device_id"], "");
  EXPECT_EQ(state["phone"], "");
  EXPECT_EQ(state["message"], "已退出，手机不能再控制此电脑");
  EXPECT_EQ(cloudFileText(), encodeJson(CloudConfig{}));
  {
    auto lock = cloud->lock();
    EXPECT_FALSE(cloud->current(before));
    EXPECT_TRUE(cloud->current(CloudClient::SignIn{CloudConfig{}, before.generation + 1}));
  }
  {
    auto lock = agent->lock();
    EXPECT_EQ(fileTasks(*agent).tasks()[0]->state, TaskState::cancelled);
    EXPECT_EQ(fileTasks(*agent).tasks()[0]->message, "电脑授权已撤销");
    EXPECT_EQ(fileTasks(*agent).tasks()[1]->state, TaskState::planned);
  }
  EXPECT_TRUE(log.has("desktop.revoke"));

  ASSERT_TRUE(center.waitForCalls("revoke", 1, 5s));
  // A second sign-out has no token left to revoke.
  ASSERT_FALSE(disconnect(*cloud, "再次退出"));
  cloud->close();
  const auto revokes = center.calls("revoke");
  ASSERT_EQ(revokes.size(), 1u);
  EXPECT_EQ(revokes[0].token, device.token);
  EXPECT_EQ(revokes[0].body, "{}");
  EXPECT_TRUE(center.isRevoked(device.token));
  EXPECT_EQ(center.calls().size(), 1u);
}

// The console writes the member as text on every poll: the same bytes as the document.
TEST_F(CloudTest, TheStateTextIsThePublicStateByteForByte) {
  const auto text = [](CloudClient& cloud) {
    std::string out;
    cloud.writeState(out);
    return out;
  };
  {
    auto cloud = mustMake();
    ASSERT_TRUE(cloud);
    EXPECT_EQ(text(*cloud), encodeJson(cloud->publicState()));
    ASSERT_FALSE(disconnect(*cloud, "退出 <\"原因\"> & \\ \u2028 \x01"));
    EXPECT_EQ(text(*cloud), encodeJson(cloud->publicState()));
    cloud->close();
  }
  const FakeCenter::Device device = center.addDevice();
  writeCloudFile(signedIn(device.token, device.deviceID));
  auto cloud = mustMake();
  ASSERT_TRUE(cloud);
  EXPECT_EQ(cloud->publicState()["enabled"], true);
  EXPECT_EQ(text(*cloud), encodeJson(cloud->publicState()));
  cloud->close();
}

TEST_F(CloudTest, SignOutWhileSignedOutCallsNobody) {
  auto cloud = mustMake();
  ASSERT_TRUE(cloud);
  ASSERT_FALSE(disconnect(*cloud, "已退出"));
  EXPECT_EQ(cloud->publicState()["message"], "已退出");
  EXPECT_EQ(cloudFileText(), encodeJson(CloudConfig{}));
  cloud->close();
  EXPECT_TRUE(center.calls().empty());
}

TEST_F(CloudTest, AFailedSaveAtSignOutStillSignsOutInMemory) {
  MarkingProtector protector;
  const FakeCenter::Device device = center.addDevice();
  writeCloudFile(signedIn("sealed:" + device.token, device.deviceID));
  const std::string before = cloudFileText();
  CloudOptions o = options();
  o.protector = &protector;
  auto cloud = mustMake(std::move(o));
  ASSERT_TRUE(cloud);
  protector.canProtect = false;
  const Error saved = disconnect(*cloud, "已退出");
  EXPECT_EQ(saved.message(), "无法保护登录凭据");
  EXPECT_FALSE(cloud->signedIn());
  EXPECT_EQ(cloudFileText(), before);
  // The center is still told.
  ASSERT_TRUE(center.waitForCalls("revoke", 1, 5s));
  EXPECT_EQ(center.calls("revoke")[0].token, device.token);
}

TEST_F(CloudTest, ConcurrentSignOutsRevokeExactlyOnce) {
  const FakeCenter::Device device = center.addDevice();
  writeCloudFile(signedIn(device.token, device.deviceID));
  auto cloud = mustMake();
  ASSERT_TRUE(cloud);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] { (void)disconnect(*cloud, "已退出"); });
  }
  for (auto& t : threads) t.join();
  cloud->close();
  EXPECT_EQ(center.calls("revoke").size(), 1u);
}

// ---- Shutdown ----

TEST_F(CloudTest, CloseLetsARunningRevokeFinish) {
  const FakeCenter::Device device = center.addDevice();
  writeCloudFile(signedIn(device.token, device.deviceID));
  CloudOptions o = options();
  o.revokeGraceOnClose = 10s;
  auto cloud = mustMake(std::move(o));
  ASSERT_TRUE(cloud);
  center.reply("revoke", CannedReply::json(200, "{}").after(200ms));
  ASSERT_FALSE(disconnect(*cloud, "已退出"));
  cloud->close();
  // close() returned only after the revoke had been made.
  EXPECT_EQ(center.calls("revoke").size(), 1u);
  cloud->close();  // once only
  EXPECT_EQ(center.calls().size(), 1u);
}

TEST_F(CloudTest, CloseStopsARevokeThatOutlivesItsGrace) {
  const FakeCenter::Device device = center.addDevice();
  writeCloudFile(signedIn(device.token, device.deviceID));
  CloudOptions o = options();
  o.revokeGraceOnClose = 50ms;
  o.revokeTimeout = 60s;
  auto cloud = mustMake(std::move(o));
  ASSERT_TRUE(cloud);
  center.reply("revoke", CannedReply::json(200, "{}").after(30s));
  ASSERT_FALSE(disconnect(*cloud, "已退出"));
  ASSERT_TRUE(center.waitForCalls("revoke", 1, 5s));
  const auto started = std::chrono::steady_clock::now();
  cloud->close();
  // Far from the 30 s the center takes: the call was stopped.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(CloudTest, SignOutAfterCloseStartsNothing) {
  const FakeCenter::Device device = center.addDevice();
  writeCloudFile(signedIn(device.token, device.deviceID));
  auto cloud = mustMake();
  ASSERT_TRUE(cloud);
  cloud->close();
  ASSERT_FALSE(disconnect(*cloud, "已退出"));
  EXPECT_FALSE(cloud->signedIn());
  cloud.reset();
  EXPECT_TRUE(center.calls().empty());
}

// ---- In the agent ----

TEST_F(CloudTest, TheConsoleShowsThePublicStateAndAWorkspaceChangeSignsOut) {
  const FakeCenter::Device device = center.addDevice();
  writeCloudFile(signedIn(device.token, device.deviceID));
  auto made = make();
  ASSERT_TRUE(made) << made.error().message();
  CloudClient* cloud = made->get();
  agent->cloud = std::move(*made);

  Json shown = state()["cloud"];
  EXPECT_EQ(shown, cloud->publicState());
  EXPECT_EQ(shown["enabled"], true);
  EXPECT_EQ(shown["device_id"], device.deviceID);

  std::filesystem::create_directory(sandbox / "other");
  net::Response w = callLocal(console("POST", "/api/local/workspace",
                                      encodeJson(Json{{"path", (sandbox / "other").string()}})));
  EXPECT_EQ(w.status, 200) << w.body;
  shown = state()["cloud"];
  EXPECT_EQ(shown["enabled"], false);
  EXPECT_EQ(shown["message"], "工作目录已变化，请重新登录授权");
  EXPECT_EQ(cloudFileText(), encodeJson(CloudConfig{}));
  ASSERT_TRUE(center.waitForCalls("revoke", 1, 5s));
  EXPECT_EQ(center.calls("revoke")[0].token, device.token);

  // Account routes that do not exist yet are unknown paths.
  w = callLocal(console("POST", "/api/local/cloud/nothing", "{}"));
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(errorOf(w), "接口不存在");

  // The permissions route asks the client whether a token is stored.
  w = callLocal(console("POST", "/api/local/desktop/permissions",
                        R"({"enabled":true,"install":false,"full_control":false})"));
  EXPECT_EQ(w.status, 401);
  EXPECT_EQ(errorOf(w), "请先登录手机号账号");

  agent->close();
  EXPECT_EQ(center.calls("revoke").size(), 1u);
}

// ---- Dialling ----

class CenterDialTest : public CloudTest {
protected:
  // A client whose center is "https://localhost:<port>" with that host as the built-in center.
  std::unique_ptr<CloudClient> throughLocalhost(std::uint16_t port, std::function<std::optional<std::string>()> fallback,
                                                CloudOptions o = {}) {
    o.transport = center.clientOptions();
    const CenterDialer builtIn = CenterDialer::forDefaultCenter("https://LocalHost:" + std::to_string(port));
    o.dialer.host = builtIn.host;
    o.dialer.port = builtIn.port;
    o.dialer.fallbackAddress = std::move(fallback);
    auto made = newCloudClient(*agent, stateDir(), "https://localhost:" + std::to_string(port), std::move(o));
    if (!made) {
      ADD_FAILURE() << made.error().message();
      return nullptr;
    }
    return std::move(*made);
  }
  std::string centerAddress() const { return "127.0.0.1:" + std::to_string(center.port()); }
};

TEST(CenterDialerTest, TheBuiltInAddressGivesHostAndPort) {
  CenterDialer d = CenterDialer::forDefaultCenter("https://Center.Example");
  EXPECT_EQ(d.host, "center.example");
  EXPECT_EQ(d.port, 443);
  d = CenterDialer::forDefaultCenter("https://center.example:8443/");
  EXPECT_EQ(d.host, "center.example");
  EXPECT_EQ(d.port, 8443);
  EXPECT_EQ(CenterDialer::forDefaultCenter("").host, "");
  EXPECT_EQ(CenterDialer::forDefaultCenter("http://center.example").host, "");
  // The limits of the rule.
  EXPECT_EQ(d.connectLimit, 6s);
  EXPECT_EQ(d.defaultLimit, 4s);
  EXPECT_EQ(d.fallbackLimit, 2s);
}

TEST_F(CenterDialTest, TheFallbackAddressCarriesTheCallButTheCenterKeepsItsName) {
  RefusingPort refusing;
  for (const std::string& configured : {centerAddress(), " \t" + centerAddress() + "\n"}) {
    // The refused first dial fails at once; the fallback's connection and TLS handshake get room
    // for a loaded machine under the sanitizers (the limits themselves are checked above).
    CloudOptions o;
    o.dialer.fallbackLimit = 10s;
    auto cloud = throughLocalhost(refusing.port(), [&] { return configured; }, std::move(o));
    ASSERT_TRUE(cloud);
    const CallOutcome outcome = cloud->call(Context(), "sms/send", "", Json{{"phone", "1"}});
    EXPECT_EQ(outcome.status, 200) << outcome.error.message();
  }
  const auto calls = center.server().calls();
  ASSERT_EQ(calls.size(), 2u);
  // The request named the center, not the address it travelled to.
  EXPECT_EQ(calls[0].host, "localhost:" + std::to_string(refusing.port()));
  EXPECT_EQ(calls[0].headers.get("Origin"), "https://localhost:" + std::to_string(refusing.port()));
}

TEST_F(CenterDialTest, TheFallbackMustStillProveToBeTheCenter) {
  // A server at the fallback address whose certificate does not name "localhost".
  FakeCenter::Options only;
  only.names = {"127.0.0.1"};
  FakeCenter impostor(only);
  RefusingPort refusing;
  auto cloud = throughLocalhost(refusing.port(), [&] { return "127.0.0.1:" + std::to_string(impostor.port()); });
  ASSERT_TRUE(cloud);
  const CallOutcome outcome = cloud->call(Context(), "sms/send", "", Json{{"phone", "1"}});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.error.message(), kUnreachable);
  EXPECT_TRUE(impostor.calls().empty());
  EXPECT_TRUE(impostor.server().calls().empty());
}

TEST_F(CenterDialTest, WithoutAUsableFallbackTheFirstFailureStands) {
  RefusingPort refusing;
  const std::string port = std::to_string(center.port());
  const std::optional<std::string> values[] = {std::nullopt, "", "  \t ", "127.0.0.1", "127.0.0.1:", ":" + port,
                                               "127.0.0.1:0", "127.0.0.1:99999", "[::1" + port};
  for (const auto& value : values) {
    SCOPED_TRACE(value.value_or("<unset>"));
    auto cloud = throughLocalhost(refusing.port(), [&] { return value; });
    ASSERT_TRUE(cloud);
    const CallOutcome outcome = cloud->call(Context(), "sms/send", "", Json{{"phone", "1"}});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.error.message(), kUnreachable);

    // The failure reported is the first attempt's.
    net::ClientRequest request;
    request.url = "https://localhost:" + std::to_string(refusing.port()) + "/x";
    net::ClientError error;
    const net::HttpClient client(center.clientOptions());
    CenterDialer dialer = CenterDialer::forDefaultCenter(request.url.substr(0, request.url.size() - 2));
    dialer.fallbackAddress = [&] { return value; };
    EXPECT_FALSE(dialer.send(client, request, Context(), &error));
    EXPECT_EQ(error.kind, net::TransportFailure::connect);
  }
  EXPECT_TRUE(center.server().calls().empty());
}

TEST_F(CenterDialTest, OtherAddressesAreDialledPlainly) {
  RefusingPort refusing;
  int asked = 0;
  const auto fallback = [&]() -> std::optional<std::string> {
    ++asked;
    return centerAddress();
  };
  // The built-in center is another host, or the same host on another port.
  for (const std::string& builtIn : {std::string("https://center.invalid"), "https://localhost:" + std::to_string(center.port())}) {
    SCOPED_TRACE(builtIn);
    CloudOptions o = options();
    o.dialer = CenterDialer::forDefaultCenter(builtIn);
    o.dialer.fallbackAddress = fallback;
    auto made = newCloudClient(*agent, stateDir(), "https://localhost:" + std::to_string(refusing.port()), std::move(o));
    ASSERT_TRUE(made);
    EXPECT_EQ((*made)->call(Context(), "sms/send", "", Json::object()).error.message(), kUnreachable);
  }
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(center.server().calls().empty());
}

TEST_F(CenterDialTest, AReachableCenterIsNeverRoutedElsewhere) {
  FakeCenter decoy;
  CloudOptions o = options();
  o.dialer = CenterDialer::forDefaultCenter(center.base());
  o.dialer.fallbackAddress = [&] { return "127.0.0.1:" + std::to_string(decoy.port()); };
  auto cloud = mustMake(std::move(o));
  ASSERT_TRUE(cloud);
  // Also when the center answers with a failure: a reply is a reply.
  center.reply("poll", FakeCenter::message(503, "忙"));
  EXPECT_EQ(cloud->call(Context(), "sms/send", "", Json{{"phone", "1"}}).status, 200);
  EXPECT_EQ(cloud->call(Context(), "poll", "t", Json::object()).error.message(), "忙");
  EXPECT_TRUE(decoy.server().calls().empty());
}

TEST_F(CenterDialTest, AHangingFirstAttemptGivesUpAtItsOwnLimit) {
  BlackholePort blackhole;
  CloudOptions o;
  o.callTimeout = 10s;
  o.dialer.defaultLimit = 200ms;
  auto cloud = throughLocalhost(blackhole.port(), [&] { return centerAddress(); }, o);
  ASSERT_TRUE(cloud);
  // Had the first attempt any longer limit (the rule's 4 s, the call's 10 s), it would use up
  // the 3 s this call is given and leave nothing for the fallback.
  const CallOutcome outcome = cloud->call(Context().withTimeout(3s), "sms/send", "", Json{{"phone", "1"}});
  EXPECT_EQ(outcome.status, 200) << outcome.error.message();
  EXPECT_EQ(center.calls("sms/send").size(), 1u);
}

}  // namespace
}  // namespace zelt::test
