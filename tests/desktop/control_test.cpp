#include "desktop/control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/text.h"
#include "support/fake_clock.h"
#include "support/simulated_desktop.h"

namespace zelt {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;
using test::SimulatedDesktop;

const std::string kOwner = "cloud:device-1";
const std::string kId64(64, 'a');

std::string inputCommand(const std::string& op, Json input) { return encodeJson(Json{{"op", op}, {"input", input}}); }

Json click(const std::string& frame, int x = 5000, int y = 5000) {
  return Json{{"type", "click"}, {"frame", frame}, {"x", x}, {"y", y}, {"button", "left"}};
}

TEST(DecodeControlTest, EveryOperationTakesOnlyItsKeys) {
  const std::string frame = "\"frame\":\"" + kId64 + "\"";
  const std::string text1500 = [] {
    std::string t;
    for (int i = 0; i < 500; ++i) t += "中";
    return t;
  }();
  struct Case {
    std::string bytes;
    std::string_view error;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"op":"apps"})", ""},
      {R"({"op":"screen"} )", ""},
      {R"({"op":"apps","extra":1})", kControlMalformed},
      {R"({"op":"apps"}{"op":"apps"})", kControlMalformed},
      {R"({"op":"apps"} x)", kControlMalformed},
      {"", kControlMalformed},
      {"null", kControlUnsupported},  // nothing set: no operation
      {"[]", kControlMalformed},
      {R"({"op":1})", kControlMalformed},
      {R"({"op":"apps","input":{"type":"key","frame":")" + kId64 + R"(","key":"Enter","bogus":1}})", kControlMalformed},
      {std::string(600, '[') + std::string(600, ']'), kControlMalformed},
      {std::string(70000, ' ') + R"({"op":"apps"})", kControlMalformed},
      {R"({"op":"reboot"})", kControlUnsupported},
      {R"({"op":""})", kControlUnsupported},
      {R"({"op":"apps","package":"Foo"})", kControlUnsupported},
      {R"({"op":"install_status","plan_id":")" + kId64 + R"("})", kControlUnsupported},
      {R"({"op":"launch","app_id":")" + kId64 + R"("})", ""},
      {R"({"op":"launch","app_id":")" + std::string(63, 'a') + R"("})", kControlUnsupported},
      {R"({"op":"launch","app_id":")" + std::string(65, 'a') + R"("})", kControlUnsupported},
      {R"({"op":"install_plan","package":"Microsoft.VisualStudioCode"})", ""},
      {R"({"op":"install_plan","package":"A)" + std::string(149, 'b') + R"("})", ""},
      {R"({"op":"install_plan","package":"A)" + std::string(150, 'b') + R"("})", kControlUnsupported},
      {R"({"op":"install_plan","package":"Foo\n"})", kControlUnsupported},
      {R"({"op":"install_plan","package":".Foo"})", kControlUnsupported},
      {R"({"op":"install_plan","package":"Foo Bar"})", kControlUnsupported},
      {R"({"op":"install_plan"})", kControlUnsupported},
      {R"({"op":"install_start","plan_id":")" + kId64 + R"("})", ""},
      {R"({"op":"install_start","plan_id":"abc"})", kControlUnsupported},
      // Inputs.
      {R"({"op":"input"})", kControlUnsupported},
      {R"({"op":"screen","input":{"type":"key",)" + frame + R"(,"key":"Enter"}})", kControlUnsupported},
      {R"({"op":"input","input":{"type":"key",)" + frame + R"(,"key":"Enter"}})", ""},
      {R"({"op":"visual_input","input":{"type":"key",)" + frame + R"(,"key":"Ctrl+A"}})", ""},
      {R"({"op":"input","input":{"type":"key",)" + frame + R"(,"key":"ctrl+a"}})", kControlUnsupported},
      {R"({"op":"input","input":{"type":"key",)" + frame + R"(,"key":"Enter","delta":1}})", kControlUnsupported},
      {R"({"op":"input","input":{"type":"click",)" + frame + R"(,"x":10000,"y":0,"button":"right"}})", ""},
      {R"({"op":"input","input":{"type":"click",)" + frame + R"(,"x":10001,"button":"left"}})", kControlUnsupported},
      {R"({"op":"input","input":{"type":"click",)" + frame + R"(,"x":-1,"button":"left"}})", kControlUnsupported},
      {R"({"op":"input","input":{"type":"drag",)" + frame + R"(,"to_y":10001,"button":"left"}})", kControlUnsupported},
      {R"({"op":"input","input":{"type":"click",)" + frame + R"(,"x":1.5,"button":"left"}})", kControlMalformed},
      {R"({"op":"input","input":{"type":"click",)" + frame + R"(,"x":"1","button":"left"}})", kControlMalformed},
      {R"({"op":"input","input":{"type":"click",)" + frame + R"(}})", kControlUnsupported},  // no button
      {R"({"op":"input","input":{"type":"click",)" + frame + R"(,"button":"middle"}})", kControlUnsupported},
      {R"({"op":"input","input":{"type":"click","frame":")" + std::string(63, 'a') + R"(","button":"left"}})",
       kControlUnsupported},
      {R"({"op":"input","input":{"type":"scroll",)" + frame + R"(,"delta":-6}})", ""},
      {R"({"op":"input","input":{"type":"scroll",)" + frame + R"(,"delta":7}})", kControlUnsupported},
      {R"({"op":"input","input":{"type":"scroll",)" + frame + R"(,"delta":0}})", kControlUnsupported},
      {R"({"op":"input","input":{"type":"scroll",)" + frame + R"(,"delta":1,"button":"left"}})", kControlUnsupported},
      {R"({"op":"input","input":{"type":"text",)" + frame + R"(,"text":")" + text1500 + R"("}})", ""},
      {R"({"op":"input","input":{"type":"text",)" + frame + R"(,"text":")" + text1500 + R"(a"}})", kControlUnsupported},
      {R"({"op":"input","input":{"type":"text",)" + frame + R"(,"text":""}})", kControlUnsupported},
      {R"({"op":"input","input":{"type":"hover",)" + frame + R"(}})", kControlUnsupported},
  };
  for (const Case& c : cases) {
    Result<ControlCommand> decoded = decodeControl(c.bytes);
    const std::string shown = c.bytes.substr(0, 160);
    if (c.error.empty()) {
      EXPECT_TRUE(decoded.ok()) << shown << ": " << decoded.error().message();
    } else {
      EXPECT_EQ(decoded.error().message(), c.error) << shown;
    }
  }
}

TEST(DecodeControlTest, ArbitraryBytesGetOneOfTheTwoMessages) {
  // Every prefix and every single-byte change of a valid command: never accepted by accident
  // with a wrong key, never any other message, never a crash.
  const std::string valid =
      R"({"op":"input","input":{"type":"drag","frame":")" + kId64 + R"(","x":1,"y":2,"to_x":3,"to_y":4,"button":"left"}})";
  std::size_t accepted = 0;
  for (std::size_t n = 0; n <= valid.size(); ++n) {
    for (const char replacement : {'\0', '"', '}', '9', '\xff'}) {
      std::string bytes = valid.substr(0, n);
      if (n < valid.size()) bytes += replacement + valid.substr(n + 1);
      Result<ControlCommand> decoded = decodeControl(bytes);
      if (decoded.ok()) {
        ++accepted;
        EXPECT_TRUE(validControlInput(*decoded->input)) << bytes;
      } else {
        const std::string m = decoded.error().message();
        EXPECT_TRUE(m == kControlMalformed || m == kControlUnsupported) << replaceInvalidUtf8(bytes) << ": " << m;
      }
    }
  }
  EXPECT_GT(accepted, 0u);  // changing a digit keeps the command valid
}

class ControlTest : public testing::Test {
protected:
  void SetUp() override {
    auto owned = std::make_unique<SimulatedDesktop>();
    sim = owned.get();
    sim->setWindows({SimulatedDesktop::Window{"记事本", "C:\\Windows\\System32\\notepad.exe", {100, 100, 800, 600},
                                              {230, 230, 230}, 0x1a2b, 42}});
    control = std::make_unique<DesktopControl>(std::move(owned), DesktopControlOptions{&clock});
  }

  Result<Json> run(const std::string& bytes, const std::string& owner = kOwner) {
    return control->executeContext(Context(), bytes, owner);
  }
  Result<Json> op(const std::string& name) { return run(encodeJson(Json{{"op", name}})); }
  std::string screen(const std::string& name = "screen") {
    Result<Json> r = op(name);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? (*r)["frame"].get<std::string>() : std::string();
  }
  void enable(bool install = false, bool full = false) {
    ASSERT_FALSE(control->setPermissions(true, install, full));
  }

  FakeClock clock;
  SimulatedDesktop* sim = nullptr;
  std::unique_ptr<DesktopControl> control;
};

TEST_F(ControlTest, PermissionsInTheirOrderAndTheStateMember) {
  EXPECT_EQ(encodeJson(control->state()),
            R"({"available":true,"enabled":false,"install_allowed":false,"full_control":false,)"
            R"("installer_available":true,"install":null})");
  struct Case {
    bool enabled, install, full;
    std::string_view error;
  };
  const Case cases[] = {
      {false, true, true, kFullControlNeedsBoth}, {true, false, true, kFullControlNeedsBoth},
      {false, true, false, kInstallNeedsControl}, {true, true, true, ""},
      {true, false, false, ""},                   {false, false, false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(control->setPermissions(c.enabled, c.install, c.full).message(), c.error);
  }
  sim->setAvailable(false, false);
  EXPECT_EQ(control->setPermissions(true, false, false).message(), kOnlyWindows);
  EXPECT_EQ(control->setPermissions(false, true, true).message(), kFullControlNeedsBoth);  // refused first
  EXPECT_FALSE(control->setPermissions(false, false, false));
  EXPECT_EQ(control->state()["available"], false);
  EXPECT_EQ(control->state()["installer_available"], false);
}

TEST_F(ControlTest, NothingReachesTheDesktopWhileControlIsOff) {
  for (const char* name : {"apps", "screen", "visual_screen", "install_status"}) {
    EXPECT_EQ(op(name).error().message(), kControlOff) << name;
  }
  EXPECT_EQ(run(inputCommand("input", click(kId64))).error().message(), kControlOff);
  EXPECT_FALSE(control->fastPoll());
  // A malformed command is refused as such, before the permission check.
  EXPECT_EQ(run("{").error().message(), kControlMalformed);

  enable();
  sim->setAvailable(false, false);  // the system stopped offering it
  EXPECT_EQ(op("screen").error().message(), kControlOff);
  EXPECT_EQ(sim->captures(), 0u);
  EXPECT_TRUE(sim->inputs().empty());
}

TEST_F(ControlTest, AScreenReturnsThePictureAndItsForegroundWindow) {
  enable();
  Result<Json> r = op("screen");
  ASSERT_TRUE(r.ok()) << r.error().message();
  const Json& j = *r;
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"frame", "base64", "width", "height", "window", "process", "controls"}));
  EXPECT_EQ(j["frame"].get<std::string>().size(), 64u);
  EXPECT_EQ(j["width"], 1280);
  EXPECT_EQ(j["height"], 720);
  EXPECT_EQ(j["window"], "记事本");
  EXPECT_EQ(j["process"], "C:\\Windows\\System32\\notepad.exe");
  EXPECT_EQ(j["controls"], Json::array());
  const std::optional<std::string> jpeg = base64Decode(j["base64"].get<std::string>());
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg->substr(0, 2), "\xff\xd8");

  sim->setPictureOverride(std::string(512000, 'j'));
  EXPECT_TRUE(op("screen").ok());
  sim->setPictureOverride(std::string(512001, 'j'));
  EXPECT_EQ(op("screen").error().message(), kPictureTooLarge);
  sim->setPictureOverride(std::nullopt);
  sim->setCaptureError(Error("无法读取当前显示器"));
  EXPECT_EQ(op("screen").error().message(), "无法读取当前显示器");
}

TEST_F(ControlTest, SixteenFramesAtMostAndTheNewestIsNeverDropped) {
  sim->setMonitors({{{0, 0, 320, 200}, 100}});  // small pictures: this test takes many
  enable();
  std::vector<std::string> frames;
  for (int i = 0; i < 17; ++i) {
    frames.push_back(screen());
    clock.advance(100ms);
  }
  EXPECT_EQ(control->frameCount(), 16u);
  EXPECT_EQ(run(inputCommand("input", click(frames[0]))).error().message(), kFrameExpired);
  EXPECT_TRUE(run(inputCommand("input", click(frames[1]))).ok());

  // Frames taken at the same instant go in the order they were taken: the one just handed out
  // is always usable.
  ASSERT_FALSE(control->setPermissions(true, false, false));
  for (int i = 0; i < 20; ++i) {
    const std::string id = screen();
    EXPECT_TRUE(run(inputCommand("input", click(id))).ok()) << i;
  }
  EXPECT_EQ(control->frameCount(), 16u);

  // After 60 seconds every frame is gone at the next capture.
  clock.advance(61s);
  screen();
  EXPECT_EQ(control->frameCount(), 1u);
}

TEST_F(ControlTest, FrameLifetimesOfPlainAndVisualInputs) {
  enable();
  const std::string plain = screen();
  clock.advance(14s);
  EXPECT_TRUE(run(inputCommand("input", click(plain))).ok());
  EXPECT_TRUE(run(inputCommand("input", click(plain))).ok());  // a plain input leaves the frame
  clock.advance(2s);
  EXPECT_EQ(run(inputCommand("input", click(plain))).error().message(), kFrameExpired);

  const std::string visual = screen("visual_screen");
  clock.advance(50s);
  Result<Json> first = run(inputCommand("visual_input", click(visual)));
  EXPECT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(run(inputCommand("visual_input", click(visual))).error().message(), kFrameExpired);
  const std::string old = screen("visual_screen");
  clock.advance(61s);
  EXPECT_EQ(run(inputCommand("visual_input", click(old))).error().message(), kFrameExpired);

  // Inputs reach the backend with the frame's area, the command's context and no send permit.
  const auto inputs = sim->inputs();
  ASSERT_EQ(inputs.size(), 3u);
  EXPECT_EQ(inputs[2].area, (ScreenArea{100, 100, 800, 600}));  // the visual capture's window
  EXPECT_EQ(inputs[0].area, (ScreenArea{0, 0, 1920, 1080}));
  EXPECT_FALSE(inputs[0].permit.send);
  ControlInput sent;
  ASSERT_FALSE(fromJson(click(plain), sent));
  EXPECT_EQ(inputs[0].input, sent);
}

TEST_F(ControlTest, AVisualInputChecksTheWindowAndThePictureAndUsesItsFrameEitherWay) {
  enable();
  const std::string id = screen("visual_screen");
  // A terminal came to the front in the same place.
  sim->setWindows({SimulatedDesktop::Window{"cmd", "C:\\Windows\\System32\\cmd.exe", {100, 100, 800, 600},
                                            {230, 230, 230}, 0x1a2b, 42}});
  EXPECT_EQ(run(inputCommand("visual_input", click(id))).error().message(), kWindowRefused);
  EXPECT_EQ(run(inputCommand("visual_input", click(id))).error().message(), kFrameExpired);

  // The window's picture changed under the click.
  sim->setWindows({SimulatedDesktop::Window{"记事本", "C:\\Windows\\System32\\notepad.exe", {100, 100, 800, 600},
                                            {230, 230, 230}, 0x1a2b, 42}});
  const std::string second = screen("visual_screen");
  sim->setWindows({SimulatedDesktop::Window{"记事本", "C:\\Windows\\System32\\notepad.exe", {100, 100, 800, 600},
                                            {10, 10, 10}, 0x1a2b, 42}});
  EXPECT_EQ(run(inputCommand("visual_input", click(second))).error().message(), kScreenChanged);
  EXPECT_TRUE(sim->inputs().empty());

  // Another window with the same picture is another screen.
  const std::string third = screen("visual_screen");
  sim->setWindows({SimulatedDesktop::Window{"记事本", "C:\\Windows\\System32\\notepad.exe", {100, 100, 800, 600},
                                            {10, 10, 10}, 0x1a2c, 42}});
  EXPECT_EQ(run(inputCommand("visual_input", click(third))).error().message(), kScreenChanged);

  const std::string fourth = screen("visual_screen");
  sim->setCaptureError(Error("无法截取当前窗口"));
  EXPECT_EQ(run(inputCommand("visual_input", click(fourth))).error().message(), "无法截取当前窗口");
  sim->setCaptureError(Error());
  EXPECT_EQ(run(inputCommand("visual_input", click(fourth))).error().message(), kFrameExpired);
  EXPECT_TRUE(sim->inputs().empty());

  sim->setInputError(Error("Windows 拒绝了输入；高权限程序或安全界面需在电脑端操作"));
  const std::string fifth = screen("visual_screen");
  EXPECT_EQ(run(inputCommand("visual_input", click(fifth))).error().message(),
            "Windows 拒绝了输入；高权限程序或安全界面需在电脑端操作");
}

TEST_F(ControlTest, AppsAndLaunchesAndWhatAPermissionChangeKills) {
  std::vector<DesktopApplication> listed;
  for (int i = 0; i < 501; ++i) listed.push_back(DesktopApplication{"", "应用" + std::to_string(i), "builtin:" + std::to_string(i)});
  sim->setApplications(listed);
  enable();
  Result<Json> apps = op("apps");
  ASSERT_TRUE(apps.ok());
  const Json& list = (*apps)["apps"];
  ASSERT_EQ(list.size(), 500u);
  EXPECT_EQ(list[0]["name"], "应用0");
  EXPECT_EQ(encodeJson(list[0]).find("builtin"), std::string::npos);  // the path stays inside
  const std::string id = list[3]["id"];
  EXPECT_EQ(id.size(), 64u);

  const std::string launch = encodeJson(Json{{"op", "launch"}, {"app_id", id}});
  EXPECT_TRUE(run(launch).ok());
  ASSERT_EQ(sim->launches().size(), 1u);
  EXPECT_EQ(sim->launches()[0].path, "builtin:3");
  EXPECT_EQ(run(encodeJson(Json{{"op", "launch"}, {"app_id", kId64}})).error().message(), kAppsChanged);
  sim->setLaunchError(Error("无法启动此软件"));
  EXPECT_EQ(run(launch).error().message(), "无法启动此软件");
  sim->setLaunchError(Error());

  const std::string frame = screen();
  ASSERT_FALSE(control->setPermissions(true, true, false));  // any change, even a widening one
  EXPECT_EQ(run(launch).error().message(), kAppsChanged);
  EXPECT_EQ(run(inputCommand("input", click(frame))).error().message(), kFrameExpired);
  sim->setApplications(Error("无法读取开始菜单"));
  EXPECT_EQ(op("apps").error().message(), "无法读取开始菜单");
}

TEST_F(ControlTest, FastPollFollowsActivityWhileEnabled) {
  EXPECT_FALSE(control->fastPoll());
  control->touch();
  EXPECT_FALSE(control->fastPoll());  // not enabled
  enable();
  EXPECT_TRUE(control->fastPoll());
  clock.advance(15s);
  EXPECT_FALSE(control->fastPoll());
  EXPECT_EQ(op("install_status")->dump(), R"({"install":null})");  // any accepted command
  clock.advance(14s);
  EXPECT_TRUE(control->fastPoll());
  clock.advance(1s);
  control->touch();
  EXPECT_TRUE(control->fastPoll());
  control->revoke();
  EXPECT_FALSE(control->fastPoll());
}

TEST_F(ControlTest, TheActivityListenerHearsEveryChangeThatCanStartFastPolling) {
  int heard = 0;
  control->setActivityListener([&] { ++heard; });
  enable();
  EXPECT_EQ(heard, 1);
  control->touch();
  EXPECT_EQ(heard, 2);
  EXPECT_TRUE(op("install_status"));
  EXPECT_EQ(heard, 3);
  // A refused command changes nothing and says nothing.
  control->revoke();
  EXPECT_FALSE(run(R"({"op":"install_status"})", kOwner));
  EXPECT_EQ(heard, 3);
  control->setActivityListener({});
  control->touch();
  EXPECT_EQ(heard, 3);
}

class InstallTest : public ControlTest {
protected:
  std::string plan(const std::string& package = "Mozilla.Firefox", const std::string& owner = kOwner) {
    Result<Json> r = run(encodeJson(Json{{"op", "install_plan"}, {"package", package}}), owner);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? (*r)["id"].get<std::string>() : std::string();
  }
  Result<Json> start(const std::string& id, const std::string& owner = kOwner) {
    return run(encodeJson(Json{{"op", "install_start"}, {"plan_id", id}}), owner);
  }
  Json status(const std::string& owner = kOwner) { return (*run(R"({"op":"install_status"})", owner))["install"]; }
  // Waits until the job thread has written its outcome.
  Json ended() {
    for (int i = 0; i < 5000; ++i) {
      const Json job = control->state()["install"];
      if (job.is_null() || (job["state"] != "running" && job["state"] != "stopping")) return job;
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "the install job did not end";
    return nullptr;
  }
};

TEST_F(InstallTest, PlanStartAndTheOutcomes) {
  enable(false);
  EXPECT_EQ(run(R"({"op":"install_plan","package":"Git.Git"})").error().message(), kInstallNotAllowed);
  enable(true);
  sim->setAvailable(true, false);
  EXPECT_EQ(run(R"({"op":"install_plan","package":"Git.Git"})").error().message(), kNoInstaller);
  sim->setAvailable(true, true);
  control->setComponentBase("https://127.0.0.1:9");

  Result<Json> planned = run(R"({"op":"install_plan","package":"Git.Git"})");
  ASSERT_TRUE(planned.ok());
  const std::string id = (*planned)["id"];
  EXPECT_EQ(encodeJson(*planned), R"({"id":")" + id + R"(","package":"Git.Git","state":"planned","message":")" +
                                      "将下载安装此软件；必要组件会按需准备，Windows 可能显示管理员确认" + R"("})");
  EXPECT_TRUE(status("cloud:other").is_null());
  EXPECT_EQ(start(id, "cloud:other").error().message(), kInstallPlanStale);
  EXPECT_EQ(start(kId64).error().message(), kInstallPlanStale);
  ASSERT_TRUE(start(id).ok());
  EXPECT_EQ(start(id).error().message(), kInstallPlanStale);  // no longer planned
  Json job = ended();
  EXPECT_EQ(job["state"], "done");
  EXPECT_EQ(job["message"], "软件安装已完成，并已收到成功结果");
  ASSERT_EQ(sim->installs().size(), 1u);
  EXPECT_EQ(sim->installs()[0].package, "Git.Git");
  EXPECT_EQ(sim->installs()[0].mirrorBase, "https://127.0.0.1:9");

  sim->setInstall(SimulatedDesktop::InstallMode::fail, Error("WinGet 未完成安装（0x8a15002b），请在电脑查看软件许可、网络或系统提示"));
  ASSERT_TRUE(start(plan()).ok());
  job = ended();
  EXPECT_EQ(job["state"], "failed");
  EXPECT_EQ(job["message"], "WinGet 未完成安装（0x8a15002b），请在电脑查看软件许可、网络或系统提示");

  // A plan lives five minutes.
  const std::string stale = plan();
  clock.advance(301s);
  EXPECT_EQ(start(stale).error().message(), kInstallPlanStale);
  EXPECT_EQ(sim->installs().size(), 2u);
}

TEST_F(InstallTest, StopsProgressAndTheTimeLimit) {
  enable(true);
  // An installer that goes on after the stop until the test lets it end, so that what the job
  // shows between the stop and the installer's end is seen whatever the machine's load.
  sim->setInstall(SimulatedDesktop::InstallMode::stubborn);
  ASSERT_TRUE(start(plan()).ok());
  sim->waitForInstallRunning();
  EXPECT_EQ(run(R"({"op":"install_plan","package":"Git.Git"})").error().message(), kInstallBusy);
  sim->reportProgress("正在从官方源下载 Mozilla Firefox 安装包…");
  EXPECT_EQ(status()["message"], "正在从官方源下载 Mozilla Firefox 安装包…");
  // Another owner's stop does nothing; the planner's stops the job.
  EXPECT_TRUE(run(R"({"op":"install_stop"})", "cloud:other").ok());
  EXPECT_EQ(status()["state"], "running");
  EXPECT_TRUE(run(R"({"op":"install_stop"})").ok());
  EXPECT_EQ(status()["state"], "stopping");
  EXPECT_EQ(status()["message"], "已请求停止；已安装的内容不会回滚");
  sim->reportProgress("不再显示");
  EXPECT_EQ(status()["message"], "已请求停止；已安装的内容不会回滚");
  // An installer that still ends well after the stop leaves the job cancelled.
  sim->releaseInstalls();
  Json job = ended();
  EXPECT_EQ(job["state"], "cancelled");
  EXPECT_EQ(job["message"], "已停止等待；如安装器仍在运行，请在电脑中取消，已安装的内容不会回滚");

  // Thirty minutes on the control's clock end the wait.
  sim->setInstall(SimulatedDesktop::InstallMode::block);
  ASSERT_TRUE(start(plan()).ok());
  sim->waitForInstallRunning();
  clock.advance(30min);
  EXPECT_EQ(ended()["state"], "cancelled");

  // A planned job is cancelled by its owner's stop.
  plan();
  EXPECT_TRUE(run(R"({"op":"install_stop"})").ok());
  EXPECT_EQ(status()["state"], "cancelled");
  EXPECT_EQ(status()["message"], "已取消计划");
}

TEST_F(InstallTest, PermissionChangesWithdrawJobs) {
  enable(true, true);
  const std::string preauthorized = plan();
  EXPECT_EQ(status()["preauthorized"], true);
  // Installing is still allowed, but the plan stood on full control's word.
  ASSERT_FALSE(control->setPermissions(true, true, false));
  EXPECT_EQ(status()["state"], "cancelled");
  EXPECT_EQ(status()["message"], "安装授权已撤销");
  EXPECT_EQ(start(preauthorized).error().message(), kFullControlWithdrawn);
  // A plan made without full control survives its withdrawal, not that of installing.
  const std::string confirmed = plan();
  EXPECT_FALSE(status().contains("preauthorized"));
  ASSERT_FALSE(control->setPermissions(true, true, false));
  EXPECT_EQ(status()["state"], "planned");
  ASSERT_FALSE(control->setPermissions(true, false, false));
  EXPECT_EQ(status()["state"], "cancelled");
  EXPECT_EQ(status()["message"], "安装授权已撤销");
  (void)confirmed;

  enable(true);
  sim->setInstall(SimulatedDesktop::InstallMode::block);
  ASSERT_TRUE(start(plan()).ok());
  sim->waitForInstallRunning();
  ASSERT_FALSE(control->setPermissions(true, false, false));
  EXPECT_EQ(control->state()["install"]["state"], "stopping");
  EXPECT_EQ(control->state()["install"]["message"], "已请求停止；Windows 安装器可能仍需手动取消");
  EXPECT_EQ(ended()["state"], "cancelled");
}

TEST_F(InstallTest, ASecondInstallerNeverStartsBesideOneWhoseRecordWasDropped) {
  enable(true);
  sim->setInstall(SimulatedDesktop::InstallMode::stubborn);
  ASSERT_TRUE(start(plan()).ok());
  sim->waitForInstallRunning();
  control->revoke();  // the record goes; the installer, asked to stop, goes on
  EXPECT_TRUE(control->state()["install"].is_null());
  enable(true);
  EXPECT_EQ(run(R"({"op":"install_plan","package":"Git.Git"})").error().message(), kInstallBusy);
  sim->releaseInstalls();
  for (int i = 0; i < 5000; ++i) {
    if (run(R"({"op":"install_plan","package":"Git.Git"})").ok()) break;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(status()["state"], "planned");
}

TEST_F(InstallTest, CloseWaitsForTheJobThread) {
  enable(true);
  sim->setInstall(SimulatedDesktop::InstallMode::block);
  ASSERT_TRUE(start(plan()).ok());
  sim->waitForInstallRunning();
  control->close();  // returns only once the job (stopped by the revoke) has ended
  EXPECT_EQ(control->state()["install"], nullptr);
  EXPECT_EQ(control->state()["enabled"], false);
  EXPECT_EQ(sim->installs().size(), 1u);
}

}  // namespace
}  // namespace zelt
