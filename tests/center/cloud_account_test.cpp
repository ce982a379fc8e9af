// The console's account routes against the fake center: SMS code, sign-in with every refusal,
// sign-out, the AI proxy and stop; and calls that hang across a sign-out and a new sign-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "center/cloud_fixture.h"
#include "support/manual_ticker.h"

namespace zelt::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

const std::string kVerifyFailed = "手机号验证失败，请重新获取验证码";
const std::string kRegisterInvalid = "电脑注册响应无效";

class AccountTest : public CloudTest {
protected:
  void SetUp() override {
    CloudTest::SetUp();
    desktop = static_cast<FakeDesktop*>(agent->desktop.get());
  }
  void TearDown() override {
    // The loop uses the ticker, which goes before the agent that owns the client.
    if (cloud) cloud->close();
    CloudTest::TearDown();
  }

  // The client in the agent, its loop on the manual ticker when asked for.
  void makeClient(bool loop = false) {
    CloudOptions o = options();
    o.clock = &clock;
    o.hostName = [this]() -> Result<std::string> {
      if (!host) return Error("无法读取计算机名");
      return *host;
    };
    if (loop) o.loopTick = ticker.ticker();
    auto made = make(std::move(o));
    ASSERT_TRUE(made) << made.error().message();
    cloud = made->get();
    agent->cloud = std::move(*made);
    if (loop) cloud->start();
  }
  net::Response post(std::string_view route, std::string body) {
    return callLocal(console("POST", "/api/local/cloud/" + std::string(route), std::move(body)));
  }
  net::Response login(bool desktopOn = true) {
    return post("login", encodeJson(Json{{"phone", "13800000000"}, {"code", "123456"}, {"allow", true},
                                         {"desktop", desktopOn}}));
  }
  Json cloudState() {
    auto lock = agent->lock();
    return cloud->publicState();
  }
  static CannedReply registered(const std::string& token, const std::string& deviceID) {
    return CannedReply::json(200, encodeJson(Json{{"token", token}, {"device_id", deviceID}}));
  }
  void expectSignedOut() {
    EXPECT_EQ(cloudState()["enabled"], false);
    EXPECT_FALSE(cloud->signedIn());
  }

  FakeDesktop* desktop = nullptr;
  CloudClient* cloud = nullptr;
  std::optional<std::string> host = std::string("study-pc");
  ManualTicker ticker;
};

// ---- SMS ----

TEST_F(AccountTest, TheSmsCodeIsAskedForAndTheCentersRefusalShown) {
  makeClient();
  net::Response w = post("sms/send", R"({"phone":"13800000000"})");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(body(w), Json({{"ok", true}}));
  ASSERT_EQ(center.calls("sms/send").size(), 1u);
  EXPECT_EQ(center.calls("sms/send")[0].json, Json({{"phone", "13800000000"}}));
  EXPECT_EQ(center.calls("sms/send")[0].token, "");

  center.reply("sms/send", FakeCenter::message(429, "发送太频繁，请稍后再试"));
  w = post("sms/send", R"({"phone":"13800000000"})");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(errorOf(w), "发送太频繁，请稍后再试");
}

TEST_F(AccountTest, MalformedBodiesAreRefusedAndNothingIsCalled) {
  makeClient();
  const struct {
    const char* name;
    std::string method;
    std::string route;
    std::string type;
    std::string body;
    int status;
    const char* error;
  } cases[] = {
      {"unknown key", "POST", "sms/send", "application/json", R"({"phone":"1","x":1})", 400, "请求格式错误"},
      {"two values", "POST", "sms/send", "application/json", R"({"phone":"1"} {})", 400, "请求格式错误"},
      {"wrong type", "POST", "sms/send", "application/json", R"({"phone":1})", 400, "请求格式错误"},
      {"oversize", "POST", "sms/send", "application/json", R"({"phone":")" + std::string(2040, '1') + "\"}", 400,
       "请求格式错误"},
      {"GET", "GET", "sms/send", "", "", 405, "需要 POST 请求"},
      {"text", "POST", "sms/send", "text/plain", R"({"phone":"1"})", 415, "需要 JSON 请求"},
      {"login allow a text", "POST", "login", "application/json",
       R"({"phone":"1","code":"2","allow":"true"})", 400, "请求格式错误"},
      {"login desktop a number", "POST", "login", "application/json",
       R"({"phone":"1","code":"2","allow":true,"desktop":1})", 400, "请求格式错误"},
      {"logout with a key", "POST", "logout", "application/json", R"({"all":true})", 400, "请求格式错误"},
      {"stop ids numbers", "POST", "stop", "application/json", R"({"conversation_id":1})", 400, "请求格式错误"},
      {"stop GET", "GET", "stop", "", "", 405, "需要 POST 请求"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::Request r = console(c.method, "/api/local/cloud/" + c.route, c.body);
    r.headers.set("Content-Type", c.type);
    net::Response w = callLocal(r);
    EXPECT_EQ(w.status, c.status) << w.body;
    EXPECT_EQ(errorOf(w), c.error);
  }
  EXPECT_TRUE(center.calls().empty());
  EXPECT_TRUE(log.calls().empty()) << "no permission changed";
  expectSignedOut();

  net::Response w = post("nothing", "{}");
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(errorOf(w), "接口不存在");
}

// ---- Sign-in ----

TEST_F(AccountTest, SignInStoresTheNewDeviceAndTheLoopPicksItUp) {
  desktop->availableValue = true;
  makeClient(true);
  ticker.tick();
  EXPECT_TRUE(center.calls().empty()) << "signed out";

  net::Response w = login();
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(body(w), Json({{"ok", true}}));
  ASSERT_EQ(center.calls("register").size(), 1u);
  EXPECT_EQ(center.calls("register")[0].json, Json({{"platform", "windows"}, {"name", "study-pc"}}));
  const FakeCenter::Device device = center.devices().back();
  const Json shown = cloudState();
  EXPECT_EQ(shown["enabled"], true);
  EXPECT_EQ(shown["device_id"], device.deviceID);
  EXPECT_EQ(shown["phone"], "13800000000");
  EXPECT_EQ(shown["message"], kCloudConnecting);
  EXPECT_EQ(storedConfig().token, device.token);
  EXPECT_EQ(storedConfig().workspace, workspace());
  EXPECT_EQ(storedConfig().center, center.base());
  // Revoked first, then the default grant of all three.
  EXPECT_THAT(log.calls(), ElementsAre("desktop.revoke", "desktop.setPermissions 111"));

  // The signed-out round set the next one 2 s later.
  clock.advance(1750ms);
  ticker.tick();
  EXPECT_TRUE(center.calls("poll").empty());
  clock.advance(250ms);
  ticker.tick();
  ASSERT_EQ(center.calls("poll").size(), 1u);
  EXPECT_EQ(center.calls("poll")[0].token, device.token);
  EXPECT_EQ(cloudState()["online"], true);
  EXPECT_EQ(cloudState()["device_name"], "study-pc");

  w = login();
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(errorOf(w), "请先退出当前账号");
  EXPECT_EQ(center.calls("sms/verify").size(), 1u) << "no call while signed in";
}

TEST_F(AccountTest, WithoutConsentOrWithDesktopOffNothingIsGranted) {
  desktop->availableValue = true;
  makeClient();
  net::Response w = post("login", R"({"phone":"13800000000","code":"123456","allow":false})");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(errorOf(w), "请确认允许同账号手机控制工作目录");
  EXPECT_TRUE(center.calls().empty());

  w = login(false);
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_THAT(log.calls(), ElementsAre("desktop.revoke"));
}

TEST_F(AccountTest, AVerificationThatIsNotExactlyTrueFails) {
  makeClient();
  const struct {
    const char* name;
    CannedReply reply;
  } cases[] = {
      {"wrong code", FakeCenter::message(400, "验证码错误")},
      {"missing", CannedReply::json(200, R"({"phone":"13800000000"})")},
      {"false", CannedReply::json(200, R"({"phone":"13800000000","identity_verified":false})")},
      {"a text", CannedReply::json(200, R"({"phone":"13800000000","identity_verified":"true"})")},
      {"a number", CannedReply::json(200, R"({"phone":"13800000000","identity_verified":1})")},
      {"not JSON", CannedReply::text(200, "ok")},
      {"phone a number", CannedReply::json(200, R"({"phone":138,"identity_verified":true})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    center.reply("sms/verify", c.reply);
    net::Response w = login();
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(errorOf(w), kVerifyFailed);
  }
  EXPECT_TRUE(center.calls("register").empty());
  expectSignedOut();
  EXPECT_FALSE(std::filesystem::exists(cloudFile()));
}

TEST_F(AccountTest, TheDeviceNameIsTheHostNameUpTo80Bytes) {
  const struct {
    std::optional<std::string> host;
    std::string sent;
  } cases[] = {
      {std::string(80, 'h'), std::string(80, 'h')},
      {std::string(81, 'h'), "我的电脑"},
      {"书房的电脑", "书房的电脑"},
      {std::string(), "我的电脑"},
      {std::nullopt, "我的电脑"},
  };
  makeClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    host = c.host;
    center.clearCalls();
    ASSERT_EQ(login().status, 200);
    ASSERT_EQ(center.calls("register").size(), 1u);
    EXPECT_EQ(center.calls("register")[0].json["name"], c.sent);
    ASSERT_EQ(post("logout", "{}").status, 200);
  }
}

TEST_F(AccountTest, ARegistrationReplyOfTheWrongFormStoresNothing) {
  makeClient();
  const std::string token(162, 't');
  const std::string id(32, 'd');
  const struct {
    const char* name;
    CannedReply reply;
    int status;
    std::string error;
  } cases[] = {
      {"161-character token", registered(token.substr(1), id), 502, kRegisterInvalid},
      {"163-character token", registered(token + "t", id), 502, kRegisterInvalid},
      {"31-character id", registered(token, id.substr(1)), 502, kRegisterInvalid},
      {"33-character id", registered(token, id + "d"), 502, kRegisterInvalid},
      {"a space in the token", registered(token.substr(1) + " ", id), 502, kRegisterInvalid},
      {"a line feed in the token", registered("\n" + token.substr(1), id), 502, kRegisterInvalid},
      {"non-ASCII id", registered(token, "\xc3\xa9" + id.substr(2)), 502, kRegisterInvalid},
      {"DEL in the id", registered(token, "\x7f" + id.substr(1)), 502, kRegisterInvalid},
      {"token a number", CannedReply::json(200, R"({"token":5,"device_id":"x"})"), 400, "中心响应无效"},
      {"refused", FakeCenter::message(403, "该手机号已绑定过多设备"), 400, "该手机号已绑定过多设备"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    center.reply("register", c.reply);
    net::Response w = login();
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(errorOf(w), c.error);
    expectSignedOut();
    EXPECT_FALSE(std::filesystem::exists(cloudFile()));
  }
  EXPECT_TRUE(center.calls("revoke").empty());
  EXPECT_TRUE(log.calls().empty());
}

TEST_F(AccountTest, ASignInThatCannotBeStoredRevokesTheNewToken) {
  makeClient();
  ASSERT_FALSE(createDirectories(cloudFile()));  // the file cannot be replaced
  net::Response w = login();
  EXPECT_EQ(w.status, 500);
  EXPECT_NE(errorOf(w), "<no error>");
  expectSignedOut();
  ASSERT_EQ(center.calls("revoke").size(), 1u) << "revoked before the answer";
  EXPECT_EQ(center.calls("revoke")[0].token, center.devices().back().token);
  EXPECT_TRUE(center.isRevoked(center.devices().back().token));
}

TEST_F(AccountTest, AFailedDefaultGrantRevokesTheNewToken) {
  desktop->availableValue = true;
  desktop->permissionsError = Error("无法开启桌面控制");
  makeClient();
  net::Response w = login();
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(errorOf(w), "无法开启桌面控制");
  ASSERT_EQ(center.calls("revoke").size(), 1u);
  EXPECT_EQ(center.calls("revoke")[0].token, center.devices().back().token);
}

TEST_F(AccountTest, ASignOutDuringRegistrationMakesTheSignInFail) {
  makeClient();
  const FakeCenter::Device fresh = center.addDevice();
  center.reply("register", registered(fresh.token, fresh.deviceID).after(600ms));
  auto answer = std::async(std::launch::async, [&] { return login(); });
  ASSERT_TRUE(center.waitForCalls("register", 1, 10s));
  EXPECT_FALSE(disconnect(*cloud, "已退出，手机不能再控制此电脑"));
  const net::Response w = answer.get();
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(errorOf(w), "工作目录或授权已变化，请重新登录");
  expectSignedOut();
  ASSERT_EQ(center.calls("revoke").size(), 1u);
  EXPECT_EQ(center.calls("revoke")[0].token, fresh.token);
}

// ---- Sign-out ----

TEST_F(AccountTest, SignOutRevokesOnceAndTheLoopFallsSilent) {
  makeClient(true);
  ASSERT_EQ(login().status, 200);
  const std::string token = center.devices().back().token;
  clock.advance(250ms);
  ticker.tick();
  ASSERT_EQ(center.calls("poll").size(), 1u);

  net::Response w = post("logout", "{}");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(cloudState()["message"], kSignedOutByUser);
  EXPECT_EQ(cloudFileText(), encodeJson(CloudConfig{}));
  ASSERT_TRUE(center.waitForCalls("revoke", 1, 5s));
  for (int i = 0; i < 40; ++i) {
    clock.advance(250ms);
    ticker.tick();
  }
  EXPECT_EQ(center.calls("revoke").size(), 1u);
  EXPECT_EQ(center.calls("revoke")[0].token, token);
  EXPECT_EQ(center.calls("poll").size(), 1u);
}

TEST_F(AccountTest, ASignOutThatCannotClearTheFileSaysSo) {
  makeClient();
  ASSERT_EQ(login().status, 200);
  std::filesystem::remove(cloudFile());
  ASSERT_FALSE(createDirectories(cloudFile()));
  net::Response w = post("logout", "{}");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(errorOf(w), "已断开，但登录状态文件清理失败；请删除本机状态文件后退出程序");
  expectSignedOut();
}

// ---- The AI proxy ----

TEST_F(AccountTest, TheCentersAnswerComesBackByteForByte) {
  makeClient();
  net::Response w = post("ai", R"({"path":"/api/ai/conversations"})");
  EXPECT_EQ(w.status, 401);
  EXPECT_EQ(errorOf(w), "请先登录手机号账号");
  EXPECT_TRUE(center.calls().empty());

  ASSERT_EQ(login().status, 200);
  const std::string answer = "{\"conversations\":[{\"id\":\"c1\",\"title\":\"\\u003c整理\"}] }\n";
  center.aiReply("/api/ai/conversations", CannedReply::json(200, answer));
  w = post("ai", R"({"path":"/api/ai/conversations"})");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, answer);
  EXPECT_EQ(w.headers.get("Content-Type"), "application/json; charset=utf-8");
  const FakeCenter::Call sent = center.calls("ai").back();
  EXPECT_EQ(sent.body, R"({"path":"/api/ai/conversations"})") << "no body key when none was given";
  EXPECT_EQ(sent.token, center.devices().back().token);

  const std::string chat = R"({"path":"/api/ai/chat","body":{"request_id":"q1","messages":[{"role":"user","content":")" +
                           std::string(60000, 'x') + R"("}]}})";
  ASSERT_LE(chat.size(), kAIRequestLimit);
  w = post("ai", chat);
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(center.calls("ai").back().json, parseJson(chat, kAIRequestLimit).value());
}

TEST_F(AccountTest, MalformedAIRequestsAreRefusedBeforeAnyCall) {
  makeClient();
  ASSERT_EQ(login().status, 200);
  center.clearCalls();
  const std::string fits = R"({"path":"/api/ai/chat","body":")";
  const struct {
    const char* name;
    std::string body;
    bool cut;
  } cases[] = {
      {"extra key", R"({"path":"/api/ai/chat","x":1})", false},
      {"two values", R"({"path":"/api/ai/chat"} {"path":"/api/ai/chat"})", false},
      {"path a number", R"({"path":1})", false},
      {"no path", R"({"body":{}})", false},
      {"an array", R"([{"path":"/api/ai/chat"}])", false},
      {"not JSON", "path=/api/ai/chat", false},
      {"one byte too long", fits + std::string(kAIRequestLimit - fits.size() - 2 + 1, 'x') + "\"}", false},
      {"cut by the server", R"({"path":"/api/ai/chat"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::Request r = console("POST", "/api/local/cloud/ai", c.body);
    r.bodyTooLarge = c.cut;
    net::Response w = callLocal(r);
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(errorOf(w), "请求格式错误");
  }
  const std::string exact = fits + std::string(kAIRequestLimit - fits.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), kAIRequestLimit);
  EXPECT_EQ(post("ai", exact).status, 200);

  net::Request r = console("GET", "/api/local/cloud/ai");
  EXPECT_EQ(callLocal(r).status, 405);
  r = console("POST", "/api/local/cloud/ai", R"({"path":"/api/ai/chat"})");
  r.headers.set("Content-Type", "text/plain");
  EXPECT_EQ(callLocal(r).status, 415);
  EXPECT_EQ(center.calls("ai").size(), 1u);
}

TEST_F(AccountTest, AIFailuresKeepTheCentersStatusAndText) {
  makeClient();
  ASSERT_EQ(login().status, 200);
  const struct {
    const char* name;
    CannedReply reply;
    int status;
    std::string error;
  } cases[] = {
      {"404", FakeCenter::message(404, "会话不存在"), 404, "会话不存在"},
      {"429", FakeCenter::message(429, "请求太频繁"), 429, "请求太频繁"},
      {"503 without text", CannedReply::text(503, "busy"), 503, "请求未完成，请稍后重试"},
      {"a redirect", CannedReply::redirect(302, "/login"), 502, "请求未完成，请稍后重试"},
      {"a 200 cut short", FakeCenter::jsonOfSize(kCenterReplyLimit + 1), 502, "中心响应无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    center.aiReply("/api/ai/conversations", c.reply);
    net::Response w = post("ai", R"({"path":"/api/ai/conversations"})");
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(errorOf(w), c.error);
  }
  EXPECT_EQ(cloudState()["enabled"], true);

  center.aiReply("/api/ai/conversations", FakeCenter::message(401, "设备登录已失效"));
  net::Response w = post("ai", R"({"path":"/api/ai/conversations"})");
  EXPECT_EQ(w.status, 401);
  EXPECT_EQ(errorOf(w), "设备登录已失效");
  expectSignedOut();
  EXPECT_EQ(cloudState()["message"], kCloudSignInExpired);

  ASSERT_EQ(login().status, 200);
  center.stop();
  w = post("ai", R"({"path":"/api/ai/conversations"})");
  EXPECT_EQ(w.status, 502);
  EXPECT_EQ(errorOf(w), kCenterUnreachable);
}

// ---- Late answers across a sign-out and a new sign-in ----

TEST_F(AccountTest, ALate401ToAnAICallLeavesTheNewSignInAlone) {
  makeClient();
  ASSERT_EQ(login().status, 200);
  center.aiReply("/api/ai/conversations", FakeCenter::message(401, "设备登录已失效").after(800ms));
  auto answer = std::async(std::launch::async, [&] { return post("ai", R"({"path":"/api/ai/conversations"})"); });
  ASSERT_TRUE(center.waitForCalls("ai", 1, 10s));
  ASSERT_EQ(post("logout", "{}").status, 200);
  ASSERT_EQ(login().status, 200);
  const std::string fresh = center.devices().back().token;
  const net::Response w = answer.get();
  EXPECT_EQ(w.status, 401);
  EXPECT_EQ(errorOf(w), "账号授权已变化");
  EXPECT_EQ(cloudState()["enabled"], true);
  EXPECT_EQ(cloud->snapshot().config.token, fresh);
  EXPECT_EQ(storedConfig().token, fresh);
}

TEST_F(AccountTest, ALate401ToAReceiptPostLeavesTheNewSignInAlone) {
  const FakeCenter::Device old = center.addDevice();
  writeCloudFile(signedIn(old.token, old.deviceID));
  sandbox.write("state/chat-receipt.json",
                encodeJson(toJson(SavedChatReceipt{old.deviceID, ChatReceipt{"c", "e", "r", 0, "done", "好", ""}})));
  center.reply("result", FakeCenter::message(401, "设备登录已失效").after(800ms));
  makeClient(true);
  ticker.release();
  ASSERT_TRUE(center.waitForCalls("result", 1, 10s));
  ASSERT_EQ(post("logout", "{}").status, 200);
  ASSERT_EQ(login().status, 200);
  const std::string fresh = center.devices().back().token;
  ASSERT_TRUE(ticker.waitForArrivals(2));
  EXPECT_EQ(cloudState()["enabled"], true);
  EXPECT_EQ(cloudState()["message"], kCloudConnecting);
  EXPECT_EQ(storedConfig().token, fresh);

  center.reset();
  clock.advance(2s);
  ticker.tick();
  ASSERT_EQ(center.calls("poll").size(), 1u) << "the old receipt went with the old sign-in";
  EXPECT_EQ(center.calls("poll")[0].token, fresh);
  EXPECT_EQ(center.calls("result").size(), 1u);
}

// ---- Stop ----

TEST_F(AccountTest, StopPausesRevokesAndTellsTheCenter) {
  makeClient(true);
  ASSERT_EQ(login().status, 200);
  const Json chat{{"id", "c7"}, {"title", "t"}, {"messages", Json::array()},
                  {"execution", Json{{"id", "e7"}, {"state", "running"}}}};
  center.reply("poll", CannedReply::json(200, encodeJson(Json{{"chat", chat}})));
  clock.advance(250ms);
  ticker.tick();
  ASSERT_EQ(cloudState()["chat"], chat);
  log.clear();

  net::Response w = post("stop", R"({"conversation_id":"","execution_id":""})");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(body(w), Json({{"ok", true}}));
  const Json progress = cloudState()["progress"];
  EXPECT_EQ(progress["phase"], "stopped");
  EXPECT_EQ(progress["message"], "电脑控制已暂停；已经完成的操作不会撤销");
  EXPECT_FALSE(progress.contains("round"));
  EXPECT_EQ(progress["updated"], std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count());
  EXPECT_THAT(log.calls(), ElementsAre("desktop.revoke"));
  ASSERT_TRUE(center.waitForCalls("ai", 1, 10s));
  EXPECT_EQ(center.calls("ai")[0].json,
            Json({{"path", "/api/ai/desktop/chat/action"},
                  {"body", Json{{"action", "cancel"}, {"conversation_id", "c7"}, {"execution_id", "e7"}}}}));

  // Ids given are used as they are.
  w = post("stop", R"({"conversation_id":"c1","execution_id":"e1"})");
  ASSERT_TRUE(center.waitForCalls("ai", 2, 10s));
  EXPECT_EQ(center.calls("ai")[1].json["body"]["execution_id"], "e1");
}

TEST_F(AccountTest, StopWhileSignedOutStillPausesButCallsNobody) {
  makeClient();
  net::Response w = post("stop", R"({"conversation_id":"c1","execution_id":"e1"})");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(cloudState()["progress"]["phase"], "stopped");
  EXPECT_THAT(log.calls(), ElementsAre("desktop.revoke"));
  cloud->close();
  EXPECT_TRUE(center.calls().empty());
}

}  // namespace
}  // namespace zelt::test
