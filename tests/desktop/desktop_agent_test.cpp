// Desktop control inside the whole agent: the console's permission route and state member, the
// center's commands through the command loop, and sign-out, all against the simulated desktop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "center/loop_fixture.h"
#include "desktop/control.h"
#include "support/simulated_desktop.h"

namespace zelt::test {
namespace {

class DesktopAgentTest : public LoopTest {
protected:
  void SetUp() override {
    LoopTest::SetUp();
    auto owned = std::make_unique<SimulatedDesktop>();
    sim = owned.get();
    sim->setMonitors({{{-1280, -200, 1280, 1024}, 125}, {{0, 0, 640, 480}, 100}});
    sim->setWindows({SimulatedDesktop::Window{"画图", "C:\\Windows\\System32\\mspaint.exe", {-1000, 0, 600, 400},
                                              {250, 250, 250}, 0x30042, 77}});
    agent->desktop = std::make_unique<DesktopControl>(std::move(owned), DesktopControlOptions{&clock});
  }
  void TearDown() override {
    // The loop uses the ticker, which goes before the agent that owns the client.
    if (client) client->close();
    LoopTest::TearDown();
  }
  // Signed in, the loop running, the client in the agent where the console's routes reach it.
  void signIn() {
    startLoop();
    client = cloud.get();
    agent->cloud = std::move(cloud);
  }

  net::Response permissions(bool enabled, bool install, bool full) {
    return callLocal(console("POST", "/api/local/desktop/permissions",
                             encodeJson(Json{{"enabled", enabled}, {"install", install}, {"full_control", full}})));
  }
  // Queues a desktop command, lets the loop fetch and answer it, and returns the posted result.
  Json commandResult(Json data) {
    static int n = 0;
    const std::string id = "r-" + std::to_string(++n);
    center.queueCommand(Json{{"device_id", device.deviceID}, {"request_id", id}, {"action", "control"}, {"data", data}});
    for (int i = 0; i < 40; ++i) {
      ticks(1);
      for (const auto& call : center.calls("result")) {
        if (call.json["request_id"] == id) return call.json;
      }
    }
    ADD_FAILURE() << "no result for " << data.dump();
    return nullptr;
  }

  SimulatedDesktop* sim = nullptr;
  CloudClient* client = nullptr;
};

TEST_F(DesktopAgentTest, TheConsoleSetsPermissionsAndShowsTheMember) {
  EXPECT_EQ(permissions(true, false, false).status, 401);  // signed out: nobody to act for
  signIn();
  const struct {
    bool enabled, install, full;
    int status;
    const char* error;
  } cases[] = {
      {false, true, false, 400, "请先允许桌面控制"},
      {true, false, true, 400, "完全控制需要同时允许桌面操作和软件安装"},
      {false, true, true, 400, "完全控制需要同时允许桌面操作和软件安装"},
      {true, true, true, 200, nullptr},
  };
  for (const auto& c : cases) {
    const net::Response w = permissions(c.enabled, c.install, c.full);
    EXPECT_EQ(w.status, c.status) << w.body;
    if (c.error) {
      EXPECT_EQ(errorOf(w), c.error);
    }
  }
  EXPECT_EQ(encodeJson(state()["desktop"]),
            R"({"available":true,"enabled":true,"install_allowed":true,"full_control":true,)"
            R"("installer_available":true,"install":null})");

  sim->setAvailable(false, false);
  const net::Response w = permissions(true, false, false);
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(errorOf(w), "桌面控制仅支持 Windows 10/11");
  EXPECT_EQ(state()["desktop"]["available"], false);
  EXPECT_EQ(state()["desktop"]["enabled"], true);  // a refused change changes nothing
}

TEST_F(DesktopAgentTest, CenterCommandsActOnTheDesktopUntilSignOut) {
  signIn();
  ticks(8);
  // Signed in and not stopped, the client grants all three (as after a sign-in); here the
  // console does it.
  ASSERT_EQ(permissions(true, true, false).status, 200);

  const Json screen = commandResult(Json{{"op", "screen"}});
  ASSERT_EQ(screen["status"], 200) << screen.dump();
  const Json& shot = screen["result"];
  EXPECT_EQ(shot["window"], "画图");
  EXPECT_EQ(shot["width"], 1280);  // the virtual screen (-1280, -200) to (640, 824): 1920 × 1024
  EXPECT_EQ(shot["height"], 682);
  const std::string frame = shot["frame"];

  const Json clicked = commandResult(
      Json{{"op", "input"}, {"input", Json{{"type", "click"}, {"frame", frame}, {"x", 10000}, {"button", "left"}}}});
  EXPECT_EQ(clicked["status"], 200) << clicked.dump();
  ASSERT_EQ(sim->inputs().size(), 1u);
  EXPECT_EQ(sim->inputs()[0].area, (ScreenArea{-1280, -200, 1920, 1024}));
  EXPECT_EQ(toScreenPixel(sim->inputs()[0].input.point(), sim->inputs()[0].area), (ScreenPixel{639, -200}));

  // Desktop commands keep the loop polling at every tick for 15 seconds.
  center.clearCalls();
  ticks(4);
  EXPECT_EQ(center.calls("poll").size(), 4u);

  const Json planned = commandResult(Json{{"op", "install_plan"}, {"package", "Git.Git"}});
  ASSERT_EQ(planned["status"], 200) << planned.dump();
  EXPECT_EQ(planned["result"]["state"], "planned");
  EXPECT_EQ(commandResult(Json{{"op", "install_status"}})["result"]["install"]["id"], planned["result"]["id"]);

  const Json bad = commandResult(Json{{"op", "input"}, {"input", Json{{"type", "key"}, {"frame", frame}, {"key", "ctrl+a"}}}});
  EXPECT_EQ(bad["status"], 400);
  EXPECT_EQ(bad["result"]["error"], "不支持的桌面操作或参数");

  // Sign-out revokes: permissions off, the job's record gone, the frame dead.
  ASSERT_EQ(callLocal(console("POST", "/api/local/cloud/logout", "{}")).status, 200);
  const Json desktop = state()["desktop"];
  EXPECT_EQ(desktop["enabled"], false);
  EXPECT_EQ(desktop["install_allowed"], false);
  EXPECT_EQ(desktop["install"], nullptr);
  ASSERT_FALSE(agent->desktop->setPermissions(true, false, false));
  const Result<Json> late = agent->desktop->executeContext(
      Context(), encodeJson(Json{{"op", "input"}, {"input", Json{{"type", "key"}, {"frame", frame}, {"key", "Enter"}}}}),
      "cloud:" + device.deviceID);
  EXPECT_EQ(late.error().message(), "桌面画面已过期，请刷新后操作");
  EXPECT_EQ(sim->inputs().size(), 1u);
}

}  // namespace
}  // namespace zelt::test
