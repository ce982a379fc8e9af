// The console's execution routes through the agent's real request handler: the state, new
// settings, resume and the browser, with every refusal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "front/front_fixture.h"
#include "messaging/router_fixture.h"

namespace zelt::test {
namespace {

const std::string kState = "/api/local/execution/state";
const std::string kConfig = "/api/local/execution/config";
const std::string kResume = "/api/local/execution/resume";
const std::string kBrowser = "/api/local/execution/browser";

// The account connection's side of a settings change: refused while a step runs.
class FakeGate final : public SettingsGate {
public:
  Error beginSettingsChange() override {
    ++begun;
    if (stepRunning) return Error("busy");
    return Error();
  }
  void endSettingsChange() override { ++ended; }
  bool stepRunning = false;
  int begun = 0;
  int ended = 0;
};

class ExecutionRoutesTest : public FrontTest {
protected:
  void SetUp() override {
    FrontTest::SetUp();
    ASSERT_FALSE(createDirectories(sandbox / "state"));
  }
  void attach() {
    RouterOptions o;
    o.clock = &clock;
    o.protector = &protector;
    o.browser = browser;
    o.gate = &gate;
    o.write = [this](const std::filesystem::path& path, std::string_view bytes) -> Error {
      if (failWrites) return Error("无法写入文件");
      if (FileError e = writeFileAtomic(path, bytes, ".execution-", RenameDurability::required)) return e;
      return Error();
    };
    auto made = newExecutionRouter(sandbox / "state", std::move(o));
    ASSERT_TRUE(made) << made.error().message();
    router = made->get();
    agent->execution = std::move(*made);
  }
  net::Response post(const std::string& path, std::string body) { return callLocal(console("POST", path, std::move(body))); }
  static Json json(const net::Response& w) { return *parseJson(w.body, w.body.size()); }
  static std::string error(const net::Response& w) { return json(w).value("error", std::string("(none)")); }

  ReversingProtector protector;
  std::shared_ptr<CountingBrowser> browser = std::make_shared<CountingBrowser>();
  FakeGate gate;
  bool failWrites = false;
  ExecutionRouter* router = nullptr;
};

TEST_F(ExecutionRoutesTest, WithoutARouterEveryRouteSaysItIsNotReady) {
  for (const auto& r : {console("GET", kState), console("POST", kConfig, "{}"), console("GET", "/api/local/execution/x")}) {
    const net::Response w = callLocal(r);
    EXPECT_EQ(w.status, 503);
    EXPECT_EQ(error(w), kRouterAbsent);
  }
  EXPECT_EQ(json(callLocal(console("GET", "/api/local/state")))["execution"], nullptr);
}

TEST_F(ExecutionRoutesTest, TheStateIsThePublicStateAlsoInTheConsoleState) {
  attach();
  ExecutionConfig config = officialConfig();
  ASSERT_FALSE(router->configure(config));
  const net::Response w = callLocal(console("GET", kState));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(json(w), router->publicState());
  EXPECT_EQ(json(w)["secret_configured"], true);
  EXPECT_EQ(w.body.find("secret-1"), std::string::npos);
  EXPECT_EQ(json(callLocal(console("GET", "/api/local/state")))["execution"], router->publicState());
}

TEST_F(ExecutionRoutesTest, RefusalsComeInTheirOrderAndChangeNothing) {
  attach();
  const std::string valid = R"({"fallback":"browser","interval_seconds":20})";
  const auto withType = [&](std::string method, const std::string& path, std::string type, std::string body) {
    net::Request r = console(std::move(method), path, std::move(body));
    r.headers.set("Content-Type", std::move(type));
    return r;
  };
  std::string deep;
  for (int i = 0; i < 600; ++i) deep += "[";
  std::string tooLong = R"({"fallback":"browser","browser_path":")";
  tooLong += std::string(65537 - tooLong.size() - 2, ' ') + "\"}";
  const struct {
    const char* name;
    net::Request request;
    int status;
    std::string error;  // empty: the plain not-found
  } cases[] = {
      {"an unknown path", console("POST", "/api/local/execution/other", "{}"), 404, ""},
      {"an unknown path by GET", console("GET", "/api/local/execution/"), 404, ""},
      {"GET of the settings", console("GET", kConfig), 400, "需要 JSON POST 请求"},
      {"a charset after the type", withType("POST", kConfig, "application/json; charset=utf-8", valid), 400,
       "需要 JSON POST 请求"},
      {"a text body", withType("POST", kConfig, "text/plain", valid), 400, "需要 JSON POST 请求"},
      {"a POST to the state", console("POST", kState, "{}"), 404, ""},
      {"not JSON", console("POST", kConfig, "{\"fallback\":"), 400, "配置格式错误"},
      {"an unknown key", console("POST", kConfig, R"({"fallback":"browser","colour":1})"), 400, "配置格式错误"},
      {"two values", console("POST", kConfig, valid + valid), 400, "配置格式错误"},
      {"an array", console("POST", kConfig, "[]"), 400, "配置格式错误"},
      {"null", console("POST", kConfig, "null"), 400, "配置格式错误"},
      {"a mistyped interval", console("POST", kConfig, R"({"interval_seconds":"20"})"), 400, "配置格式错误"},
      {"deep nesting", console("POST", kConfig, deep), 400, "配置格式错误"},
      {"invalid UTF-8", console("POST", kConfig, "{\"corp_id\":\"\xff\"}"), 400, "配置格式错误"},
      {"over 65536 bytes", console("POST", kConfig, tooLong), 400, "配置格式错误"},
      {"a key in the resume", console("POST", kResume, R"({"all":true})"), 400, "配置格式错误"},
      {"a key in the browser start", console("POST", kBrowser, R"({"path":"x"})"), 400, "配置格式错误"},
      {"an invalid setting", console("POST", kConfig, R"({"interval_seconds":301})"), 400, std::string(kIntervalInvalid)},
  };
  const Json before = router->publicState();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const net::Response w = callLocal(c.request);
    EXPECT_EQ(w.status, c.status);
    if (c.error.empty()) {
      EXPECT_EQ(w.body, "404 page not found\n");
    } else {
      EXPECT_EQ(error(w), c.error);
    }
    EXPECT_EQ(router->publicState(), before);
  }
  EXPECT_FALSE(std::filesystem::exists(sandbox / "state" / "execution.json"));
  EXPECT_TRUE(browser->starts.empty());
  EXPECT_EQ(gate.begun, gate.ended);
}

TEST_F(ExecutionRoutesTest, WhileAStepRunsEveryChangeWaits) {
  attach();
  gate.stepRunning = true;
  for (const auto& path : {kConfig, kResume, kBrowser}) {
    SCOPED_TRACE(path);
    const net::Response w = post(path, "{}");
    EXPECT_EQ(w.status, 409);
    EXPECT_EQ(error(w), "请等待当前任务结束或停止后再修改执行设置");
  }
  EXPECT_EQ(gate.ended, 0);
  EXPECT_TRUE(browser->starts.empty());
  // The state is not a change.
  EXPECT_EQ(callLocal(console("GET", kState)).status, 200);
  gate.stepRunning = false;
  EXPECT_EQ(post(kResume, "{}").status, 200);
  EXPECT_EQ(gate.ended, 1);
}

TEST_F(ExecutionRoutesTest, SavedSettingsAreAnsweredWithTheStateAndNeverWithTheSecret) {
  attach();
  net::Response w = post(kConfig, encodeJson(toJson(officialConfig())));
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(json(w), router->publicState());
  EXPECT_EQ(json(w)["secret_configured"], true);
  EXPECT_EQ(w.body.find("secret-1"), std::string::npos);
  EXPECT_EQ(json(w)["config"]["recipients"][1]["service"], "wk-service");

  // An empty secret keeps the stored one.
  Json again = toJson(officialConfig());
  again["secret"] = "";
  again["interval_seconds"] = 42;
  w = post(kConfig, encodeJson(again));
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(json(w)["config"]["interval_seconds"], 42);
  EXPECT_EQ(router->config().secret, "secret-1");
}

TEST_F(ExecutionRoutesTest, ResumeAnswersTheStateOrThatItCouldNotBeSaved) {
  attach();
  router->block("发送结果未核实，请核对账号和聊天记录后恢复");
  failWrites = true;
  net::Response w = post(kResume, "{}");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(error(w), "无法保存恢复状态");
  EXPECT_EQ(router->blocked(), "发送结果未核实，请核对账号和聊天记录后恢复");
  failWrites = false;
  w = post(kResume, " {} ");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(json(w)["blocked"], "");
}

TEST_F(ExecutionRoutesTest, TheBrowserRouteRestartsTheBrowserOrSaysWhyNot) {
  attach();
  net::Response w = post(kBrowser, "{}");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(json(w), (Json{{"message", "已打开独立网页微信会话；若尚未登录，请按微信页面正常扫码登录"}}));
  EXPECT_EQ(browser->closes, 1);
  ASSERT_EQ(browser->starts.size(), 1u);

  browser->startError = Error("浏览器启动超时");
  w = post(kBrowser, "{}");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(error(w), "浏览器启动超时");
}

}  // namespace
}  // namespace zelt::test
