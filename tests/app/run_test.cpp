#include "app/run.h"

#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "front/agent.h"
#include "core/context.h"
#include "system/interrupt.h"
#include "core/json.h"
#include "system/netif.h"
#include "system/diagnostics.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "front/front_fixture.h"
#include "fakes/fake_center.h"
#include "support/sandbox.h"
#include "fakes/test_ca.h"
#include "center/cloud.h"
#include "system/protect.h"
#include "core/text.h"
#include "zelt/build_info.h"

namespace zelt {
namespace {

using test::SandboxTest;

InterfaceAddress iface(std::string name, std::array<std::uint8_t, 4> ip, int prefix, bool loopback = false) {
  InterfaceAddress a;
  a.name = std::move(name);
  a.ipv4 = ip;
  a.prefixLength = prefix;
  a.up = true;
  a.loopback = loopback;
  return a;
}

// run() with its surroundings inside the sandbox: home and configuration folders there, output
// captured, message boxes recorded, a fixed interface list.
class RunTest : public SandboxTest {
protected:
  void TearDown() override { diagnostics_detail::closeCrashLog(); }

  RunHooks hooks() {
    RunHooks h;
    h.out = &out;
    h.err = &err;
    h.showError = [this](std::string_view message) { shown.emplace_back(message); };
    h.homeDirectory = [this]() -> Result<std::filesystem::path> { return sandbox / "home"; };
    h.configDirectory = [this]() -> Result<std::filesystem::path> { return sandbox / "config"; };
    h.getEnv = [this](std::string_view name) -> std::optional<std::string> {
      if (name == "ZELT_UPDATE_URL") return updateURL;
      if (name == "ZELT_DEV_CENTER_CA") return devCenterCA;
      return std::nullopt;
    };
    h.interfaces = &interfaces;
    h.startDesktopUI = [this](const std::string& address) {
      uiAddresses.push_back(address);
      return uiError;
    };
    return h;
  }

  std::vector<std::string> dirs() {
    return {"-state-dir", (sandbox / "state").string(), "-workspace", (sandbox / "ws").string()};
  }
  std::vector<std::string> with(std::vector<std::string> more) {
    std::vector<std::string> args = dirs();
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  std::ostringstream out;
  std::ostringstream err;
  std::vector<std::string> shown;
  std::vector<std::string> uiAddresses;
  Error uiError;
  std::optional<std::string> updateURL;
  std::optional<std::string> devCenterCA;
  StaticNetworkInterfaces interfaces{std::vector<InterfaceAddress>{iface("lo", {127, 0, 0, 1}, 8, true)}};
};

TEST_F(RunTest, VersionPrintsVersionAndCommitAndCreatesNothing) {
  EXPECT_EQ(clientMain(with({"-version"}), hooks()), 0);
  EXPECT_EQ(out.str(), std::string(build::kVersion) + " " + build::kCommit + "\n");
  EXPECT_FALSE(std::filesystem::exists(sandbox / "state"));
  EXPECT_FALSE(std::filesystem::exists(sandbox / "ws"));
  EXPECT_FALSE(std::filesystem::exists(sandbox / "config"));
  EXPECT_TRUE(shown.empty());
}

TEST_F(RunTest, CommandLineStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errStart;  // what the error stream begins with
  };
  const std::vector<Case> cases = {
      {{"-h"}, 0, "用法：zelt-desktop [选项]\n"},
      {{"--help"}, 0, "用法："},
      {{"-bogus"}, 2, "未知选项：-bogus\n用法："},
      {{"-local-port", "eighty"}, 2, "选项 -local-port 的值无效：eighty\n"},
      {{"--desktop-launch-helper", "-x"}, 2, "未知选项：-desktop-launch-helper\n"},
      {{"-version", "--desktop-control-labels"}, 2, "未知选项：-desktop-control-labels\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    out.str("");
    err.str("");
    EXPECT_EQ(clientMain(c.args, hooks()), c.status);
    EXPECT_EQ(err.str().substr(0, c.errStart.size()), c.errStart);
    if (c.status == 2) {
      EXPECT_NE(err.str().find("-local-port 整数"), std::string::npos) << "usage follows the error";
    }
    EXPECT_TRUE(shown.empty());
  }
  EXPECT_FALSE(std::filesystem::exists(sandbox / "config")) << "no option error creates the state directory";
}

TEST_F(RunTest, StartupFailuresAreShownAndEndWithStatusOne) {
  // Holds a console port so that the client cannot take it.
  auto busy = net::Listener::listen("127.0.0.1", 0);
  ASSERT_TRUE(busy) << busy.error().message();
  sandbox.write("file", "not a folder");
  std::filesystem::create_directories(sandbox / "crashdir" / "runtime-crash.log");

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string message;  // exact, or the beginning when it ends in "…"
  };
  const std::vector<Case> cases = {
      {"state dir is a file", {"-state-dir", (sandbox / "file").string(), "-headless"}, "…"},
      {"crash log is a folder",
       {"-state-dir", (sandbox / "crashdir").string(), "-headless"},
       "无法创建本机异常日志：异常日志路径不是普通文件"},
      {"console port too large", with({"-local-port", "70000", "-headless"}), "电脑控制台端口无效：70000"},
      {"phone port negative", with({"-phone-port", "-1", "-headless"}), "手机 HTTPS 端口无效：-1"},
      {"center not HTTPS", with({"-center", "http://center.example.invalid", "-headless"}), "中心地址必须为 HTTPS 来源"},
      {"console port in use", with({"-local-port", std::to_string(busy->port()), "-headless"}), "无法监听 …"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shown.clear();
    out.str("");
    EXPECT_EQ(clientMain(c.args, hooks()), 1);
    ASSERT_EQ(shown.size(), 1u);
    if (c.message.size() >= 3 && c.message.ends_with("…")) {
      const std::string start = c.message.substr(0, c.message.size() - std::string("…").size());
      EXPECT_EQ(shown[0].substr(0, start.size()), start) << shown[0];
      EXPECT_FALSE(shown[0].empty());
    } else {
      EXPECT_EQ(shown[0], c.message);
    }
    EXPECT_EQ(out.str(), "") << "no headless line after a failed start";
  }
  // The state directory was made with owner-only access and kept the crash log.
  EXPECT_TRUE(std::filesystem::is_regular_file(sandbox / "state" / "runtime-crash.log"));
  EXPECT_FALSE(std::filesystem::exists(sandbox / "file" / "runtime-crash.log"));
}

TEST_F(RunTest, InterfaceFailureStopsStartup) {
  StaticNetworkInterfaces failing{Error("无法列出网络接口")};
  RunHooks h = hooks();
  h.interfaces = &failing;
  EXPECT_EQ(clientMain(with({"-headless"}), h), 1);
  EXPECT_EQ(shown, std::vector<std::string>{"无法列出网络接口"});
}

// The console's AI route takes a conversation far longer than any other body; the server lets it
// through, and every other route still refuses more than 2048 bytes.
void longBodiesThroughConsole(const std::string& consoleAddress) {
  const std::string origin = consoleAddress.substr(0, consoleAddress.find("/?key="));
  net::HttpClient client(net::ClientOptions{});
  net::ClientRequest key;
  key.url = consoleAddress;
  ASSERT_TRUE(client.send(key, Context()));
  const auto post = [&](const std::string& path, std::string body) {
    net::ClientRequest r;
    r.method = "POST";
    r.url = origin + path;
    r.headers.set("Content-Type", "application/json");
    r.headers.set("Origin", origin);
    r.body = std::move(body);
    return client.send(r, Context());
  };
  auto ai = post("/api/local/cloud/ai", R"({"path":"/api/ai/chat","body":")" + std::string(60000, 'x') + "\"}");
  ASSERT_TRUE(ai);
  EXPECT_EQ(ai->status, 401) << ai->body;
  EXPECT_EQ(ai->body, "{\"error\":\"请先登录手机号账号\"}\n");
  auto stop = post("/api/local/cloud/stop", R"({"conversation_id":")" + std::string(2100, 'x') + "\"}");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->status, 400) << stop->body;
}

// Reaches the running client as the console user does: the key for the owner cookie, then the
// quit route.
void quitThroughConsole(const std::string& consoleAddress) {
  const std::string origin = consoleAddress.substr(0, consoleAddress.find("/?key="));
  net::ClientOptions options;
  options.timeout = std::chrono::seconds(10);
  net::HttpClient client(options);
  net::ClientRequest key;
  key.url = consoleAddress;
  auto first = client.send(key, Context());
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 303);
  net::ClientRequest quit;
  quit.method = "POST";
  quit.url = origin + "/api/local/quit";
  quit.headers.set("Content-Type", "application/json");
  quit.headers.set("Origin", origin);
  quit.body = "{}";
  auto second = client.send(quit, Context());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200) << second->body;
}

TEST_F(RunTest, HeadlessStartServesUntilQuitAndReleasesEverything) {
  interfaces = StaticNetworkInterfaces{std::vector<InterfaceAddress>{
      iface("lo", {127, 0, 0, 1}, 8, true), iface("wlan0", {192, 168, 1, 23}, 24), iface("eth0", {10, 0, 0, 9}, 8)}};
  std::string consoleAddress;
  std::uint16_t phonePort = 0;
  std::set<std::string> hosts;
  RunHooks h = hooks();
  h.onStarted = [&](Agent& agent) {
    hosts = agent.phoneHosts;
    EXPECT_EQ(agent.allowedNetworks.size(), 3u);
    EXPECT_EQ(agent.fingerprint.size(), 64u);
    const Json line = Json::parse(out.str());
    consoleAddress = line["local_url"].get<std::string>();
    phonePort = line["phone_port"].get<std::uint16_t>();
    EXPECT_EQ(consoleAddress, agent.localOrigin + "/?key=" + agent.localKey());
    longBodiesThroughConsole(consoleAddress);
    quitThroughConsole(consoleAddress);
  };
  ASSERT_EQ(clientMain(with({"-headless"}), h), 0) << testing::PrintToString(shown);
  EXPECT_TRUE(shown.empty());
  EXPECT_TRUE(uiAddresses.empty()) << "headless shows no window";

  // One line, keys in their order, the actual ports.
  const std::string text = out.str();
  ASSERT_EQ(text.find('\n'), text.size() - 1);
  const Json line = Json::parse(text);
  std::vector<std::string> keys;
  for (const auto& item : line.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"commit", "local_url", "phone_port", "phone_urls", "version"}));
  EXPECT_EQ(line["commit"], build::kCommit);
  EXPECT_EQ(line["version"], build::kVersion);
  EXPECT_TRUE(consoleAddress.starts_with("http://127.0.0.1:"));
  EXPECT_EQ(consoleAddress.find(":0/"), std::string::npos) << "the system chose a port";
  EXPECT_NE(phonePort, 0);
  const std::string p = std::to_string(phonePort);
  EXPECT_EQ(line["phone_urls"], Json({"https://10.0.0.9:" + p + "/phone", "https://192.168.1.23:" + p + "/phone"}));
  EXPECT_EQ(hosts, (std::set<std::string>{"10.0.0.9:" + p, "127.0.0.1:" + p, "192.168.1.23:" + p}));

  // The workspace, the state directory and its files exist; the ports are free again.
  EXPECT_TRUE(std::filesystem::is_directory(sandbox / "ws"));
  EXPECT_TRUE(std::filesystem::is_regular_file(sandbox / "state" / "server.crt"));
  const std::string log = test::Sandbox::read(sandbox / "state" / "runtime-crash.log");
  EXPECT_EQ(log, "ZELT AI " + std::string(build::kVersion) + " " + build::kCommit + "\n");
  const std::uint16_t consolePort =
      static_cast<std::uint16_t>(std::stoi(consoleAddress.substr(17, consoleAddress.find("/?key=") - 17)));
  EXPECT_TRUE(net::Listener::listen("127.0.0.1", consolePort));
  EXPECT_TRUE(net::Listener::listen("0.0.0.0", phonePort));
}

TEST_F(RunTest, NoPrivateAddressMeansNullPhoneUrls) {
  RunHooks h = hooks();
  h.onStarted = [&](Agent& agent) {
    EXPECT_EQ(agent.phoneHosts.size(), 1u);
    EXPECT_TRUE(agent.urls.empty());
    raiseInterruptForTest();
  };
  ASSERT_EQ(clientMain(with({"-headless"}), h), 0);
  const Json line = Json::parse(out.str());
  EXPECT_TRUE(line["phone_urls"].is_null());
}

TEST_F(RunTest, InterruptEndsTheWaitAndClosesTheAgent) {
  test::CallLog log;
  RunHooks h = hooks();
  h.onStarted = [&](Agent& agent) {
    // Attached before any request can arrive: nothing reaches the console in this test.
    agent.cloud = std::make_unique<test::FakeCloud>(log);
    raiseInterruptForTest();
  };
  ASSERT_EQ(clientMain(with({"-headless", "-local-port=0", "--phone-port", "0"}), h), 0);
  EXPECT_EQ(log.calls(), std::vector<std::string>{"cloud.close"}) << "the agent closed its subsystems once";
}

TEST_F(RunTest, WindowShowsTheConsoleAddressAndItsFailureEndsStartup) {
  RunHooks h = hooks();
  h.onStarted = [&](Agent& agent) {
    ASSERT_EQ(uiAddresses.size(), 1u);
    EXPECT_EQ(uiAddresses[0], agent.localOrigin + "/?key=" + agent.localKey());
    raiseInterruptForTest();
  };
  ASSERT_EQ(clientMain(dirs(), h), 0);
  EXPECT_EQ(out.str(), "") << "no headless line with a window";

  uiAddresses.clear();
  uiError = Error("无法创建窗口");
  h.onStarted = [](Agent&) { ADD_FAILURE() << "startup went on after the window failed"; };
  EXPECT_EQ(clientMain(dirs(), h), 1);
  EXPECT_EQ(shown, std::vector<std::string>{"无法创建窗口"});
  // The console's port is released with everything else.
  ASSERT_EQ(uiAddresses.size(), 1u);
  const std::string origin = uiAddresses[0].substr(0, uiAddresses[0].find("/?key="));
  const auto port = static_cast<std::uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
  EXPECT_TRUE(net::Listener::listen("127.0.0.1", port));
}

TEST(UpdateSourcesTest, EnvironmentSourceGoesFirst) {
  struct Case {
    std::string center;
    std::optional<std::string> env;
    std::vector<std::string> sources;
  };
  const std::vector<Case> cases = {
      {"https://c.example.invalid", std::nullopt, {"https://c.example.invalid/client/desktop"}},
      {"https://c.example.invalid/", std::nullopt, {"https://c.example.invalid/client/desktop"}},
      {"https://c.example.invalid", "   ", {"https://c.example.invalid/client/desktop"}},
      {"https://c.example.invalid", "", {"https://c.example.invalid/client/desktop"}},
      {"https://c.example.invalid",
       " https://mirror.invalid/u/ \n",
       {"https://mirror.invalid/u", "https://c.example.invalid/client/desktop"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(updateSources(c.center, c.env), c.sources) << c.center << " " << c.env.value_or("(unset)");
  }
}

TEST(PhoneAddressingTest, HostsAndUrls) {
  const PhoneAddressing a = phoneAddressing({"10.0.0.2", "127.0.0.1", "192.168.0.9", "fd00::1"}, 8443);
  EXPECT_EQ(a.hosts,
            (std::vector<std::string>{"10.0.0.2:8443", "127.0.0.1:8443", "192.168.0.9:8443", "[fd00::1]:8443"}));
  EXPECT_EQ(a.urls, (std::vector<std::string>{"https://10.0.0.2:8443/phone", "https://192.168.0.9:8443/phone",
                                              "https://[fd00::1]:8443/phone"}));
  const PhoneAddressing loopbackOnly = phoneAddressing({"127.0.0.1"}, 1);
  EXPECT_EQ(loopbackOnly.hosts, std::vector<std::string>{"127.0.0.1:1"});
  EXPECT_TRUE(loopbackOnly.urls.empty());
}

TEST_F(RunTest, TheDevCenterAuthorityIsForALoopbackCenterOnly) {
  const std::string pem = test::TestCa::instance().caPem();
  const std::string file = sandbox.write("ca.pem", pem).string();
  const std::string large = sandbox.write("large.pem", pem + std::string(64 * 1024 + 1 - pem.size(), '\n')).string();
  const std::string exact = sandbox.write("exact.pem", pem + std::string(64 * 1024 - pem.size(), '\n')).string();
  const std::string text = sandbox.write("text.pem", "not a certificate").string();
  const struct {
    std::string center;
    std::optional<std::string> variable;
    std::optional<std::string> trusted;  // nullopt: refused
  } cases[] = {
      {"https://center.example", std::nullopt, ""},
      {"https://center.example", "", ""},
      {"https://127.0.0.1:8443", file, pem},
      {"https://127.0.0.1:8443/", file, pem},
      {"https://[::1]:9", file, pem},
      {"https://127.0.0.1:8443", exact, pem + std::string(64 * 1024 - pem.size(), '\n')},
      {"https://center.example", file, std::nullopt},
      {"https://localhost:8443", file, std::nullopt},
      {"https://127.0.0.2:8443", file, std::nullopt},
      {"http://127.0.0.1:8443", file, std::nullopt},
      {"https://127.0.0.1:8443", large, std::nullopt},
      {"https://127.0.0.1:8443", text, std::nullopt},
      {"https://127.0.0.1:8443", (sandbox / "missing.pem").string(), std::nullopt},
      {"https://127.0.0.1:8443", sandbox.path().string(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.center + " " + c.variable.value_or("(unset)"));
    Result<std::string> got = devCenterTrust(c.center, c.variable);
    if (c.trusted) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.trusted);
    } else {
      EXPECT_FALSE(got);
    }
  }
  EXPECT_EQ(devCenterTrust("https://center.example", file).error().message(),
            "ZELT_DEV_CENTER_CA 只能用于本机开发中心（https://127.0.0.1 或 https://[::1]），当前中心为 "
            "https://center.example");

  // Start-up ends with that message.
  devCenterCA = file;
  EXPECT_EQ(clientMain(with({"-center", "https://center.example", "-headless"}), hooks()), 1);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], devCenterTrust("https://center.example", file).error().message());
}

TEST_F(RunTest, WithTheDevCenterAuthorityTheClientPollsTheLoopbackCenter) {
  test::FakeCenter center;
  const test::FakeCenter::Device device = center.addDevice();
  // A sign-in stored as the client stores it: the token sealed for this user, the workspace as
  // the agent names it.
  Result<std::string> sealed = userSecretProtector().protect(device.token);
  ASSERT_TRUE(sealed) << sealed.error().message();
  const std::string workspace = pathToUtf8(std::filesystem::absolute(sandbox / "ws").lexically_normal());
  sandbox.write("state/cloud.json",
                encodeJson(CloudConfig{*sealed, device.deviceID, "13800000000", center.base(), workspace}));
  devCenterCA = sandbox.write("ca.pem", center.caPem()).string();
  RunHooks h = hooks();
  h.onStarted = [&](Agent& agent) {
    EXPECT_TRUE(center.waitForCalls("poll", 1, std::chrono::seconds(20)));
    for (int i = 0; i < 200; ++i) {
      {
        auto lock = agent.lock();
        if (agent.cloud->publicState()["online"] == true) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto lock = agent.lock();
    EXPECT_EQ(agent.cloud->publicState()["message"], kCloudOnline);
    EXPECT_EQ(agent.cloud->publicState()["device_name"], device.name);
    agent.requestQuit();
  };
  ASSERT_EQ(clientMain(with({"-center", center.base(), "-headless"}), h), 0) << testing::PrintToString(shown);
  ASSERT_FALSE(center.calls("poll").empty());
  EXPECT_EQ(center.calls("poll")[0].token, device.token);
}

}  // namespace
}  // namespace zelt
