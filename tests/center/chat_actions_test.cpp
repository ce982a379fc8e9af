// The desktop actions of chat steps against the simulated desktop behind a real desktop control:
// the choice of an application by a spoken name, its launch, typing and keys with the client's
// window stepping aside, and installs with and without the phone's confirmation. Waits are
// recorded, not waited.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "center/loop_fixture.h"
#include "desktop/control.h"
#include "support/simulated_desktop.h"

namespace zelt::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<ListedApplication> listed(std::initializer_list<const char*> names) {
  std::vector<ListedApplication> apps;
  int n = 0;
  for (const char* name : names) apps.push_back({"a" + std::to_string(++n), name});
  return apps;
}

TEST(ChooseChatApplicationTest, TheSpokenNameChoosesOneApplication) {
  struct Case {
    const char* what;
    std::vector<ListedApplication> apps;
    const char* target;
    const char* chosen;  // nullptr: none
  };
  const Case cases[] = {
      {"the browser words", listed({"Microsoft Edge", "默认浏览器"}), " 浏览器 ", "默认浏览器"},
      {"the other browser words", listed({"默认浏览器"}), "默认网页浏览器", "默认浏览器"},
      {"a whole alias group", listed({"Google Chrome Canary", "谷歌浏览器"}), "Chrome", "谷歌浏览器"},
      {"an alias found partly", listed({"Google Chrome Canary"}), "chrome", "Google Chrome Canary"},
      {"exact ignoring case wins", listed({"Foo Viewer Tool", "Foo"}), "foo", "Foo"},
      {"the fewest characters", listed({"Foo Lite Edition", "Foo Pro"}), "fo", "Foo Pro"},
      {"the earliest of equal length", listed({"Bar Two", "Bar One"}), "bar", "Bar Two"},
      {"characters, not bytes", listed({"编辑器 abcdefg", "编辑器工具箱"}), "编辑器", "编辑器工具箱"},
      {"an alias before a partial match", listed({"Notepad++", "记事本"}), "NOTEPAD", "记事本"},
      {"uninstallers are skipped", listed({"卸载微信", "微信 Uninstall", "微信"}), "微信", "微信"},
      {"only an uninstaller", listed({"微信卸载工具"}), "微信", nullptr},
      {"an uninstaller asked for", listed({"微信", "微信卸载工具"}), "微信卸载", "微信卸载工具"},
      {"uninstall in English", listed({"Foo", "Uninstall Foo"}), "uninstall foo", "Uninstall Foo"},
      {"blank", listed({"Foo"}), "  ", nullptr},
      {"nothing matches", listed({"Foo"}), "Bar", nullptr},
  };
  for (const Case& c : cases) {
    Result<ListedApplication> chosen = chooseChatApplication(c.apps, c.target);
    if (c.chosen == nullptr) {
      ASSERT_FALSE(chosen) << c.what;
      EXPECT_EQ(chosen.error().message(), kNoUniqueApp) << c.what;
    } else {
      ASSERT_TRUE(chosen) << c.what << ": " << chosen.error().message();
      EXPECT_EQ(chosen->name, c.chosen) << c.what;
    }
  }
}

const SimulatedDesktop::Window kNotepadWindow{"无标题 - 记事本", "C:\\Windows\\System32\\notepad.exe", {0, 0, 800, 600},
                                              {250, 250, 250}, 0x10010, 41};

class ChatActionsTest : public LoopTest {
protected:
  void SetUp() override {
    LoopTest::SetUp();
    auto owned = std::make_unique<SimulatedDesktop>();
    sim = owned.get();
    sim->setMonitors({{{0, 0, 1280, 720}, 100}});
    sim->setWindows({kNotepadWindow});
    sim->setApplications(std::vector<DesktopApplication>{
        {"", "记事本", "builtin:notepad", 0, {}},
        {"", "Windows PowerShell", "C:\\Menu\\Windows PowerShell.lnk", 10, {}},
        {"", "微信", "exe:C:\\Program Files\\Tencent\\Weixin\\Weixin.exe", 0, {}},
    });
    agent->desktop = std::make_unique<DesktopControl>(std::move(owned), DesktopControlOptions{&clock});
    writeCloudFile(signedIn(device.token, device.deviceID));
    CloudOptions o = options();
    o.clock = &clock;
    o.chatWait = [this](const Context& context, std::chrono::milliseconds wait) {
      waits.push_back(wait);
      if (waitHook) waitHook(waits.size());
      return !context.done();
    };
    cloud = mustMake(std::move(o));
    ASSERT_TRUE(cloud);
  }

  ChatReceipt run(Json step, const Context& context = Context()) {
    ChatDispatch dispatch;
    dispatch.conversationID = "c1";
    dispatch.executionID = "e1";
    dispatch.receipt = "rc-1";
    dispatch.index = 2;
    EXPECT_FALSE(fromJson(step, dispatch.step)) << step.dump();
    return cloud->executeChatStep(context, cloud->snapshot(), dispatch);
  }
  void permissions(bool enabled, bool install, bool full) {
    ASSERT_FALSE(agent->desktop->setPermissions(enabled, install, full));
  }

  SimulatedDesktop* sim = nullptr;
  std::vector<std::chrono::milliseconds> waits;
  std::function<void(std::size_t)> waitHook;  // called with the number of waits so far
};

TEST_F(ChatActionsTest, OpenAppLaunchesTheChosenApplication) {
  ChatReceipt r = run(Json{{"action", "open_app"}, {"target", "notepad"}});
  EXPECT_EQ(r.state, "done");
  EXPECT_EQ(r.message, "已确认“记事本”窗口已打开并位于前台");
  ASSERT_EQ(sim->launches().size(), 1u);
  EXPECT_EQ(sim->launches()[0].path, "builtin:notepad");
  EXPECT_EQ(r.receipt, "rc-1");
  EXPECT_EQ(r.index, 2);
}

TEST_F(ChatActionsTest, OpenAppRefusalsAndLaunchErrors) {
  struct Case {
    const char* target;
    const char* message;
  };
  const Case cases[] = {
      {"PowerShell", "聊天自动执行不支持终端命令"},
      {"Photoshop", "没有找到唯一匹配的软件，请使用开始菜单中的完整名称"},
      {"", "没有找到唯一匹配的软件，请使用开始菜单中的完整名称"},
  };
  for (const Case& c : cases) {
    ChatReceipt r = run(Json{{"action", "open_app"}, {"target", c.target}});
    EXPECT_EQ(r.state, "failed") << c.target;
    EXPECT_EQ(r.message, c.message) << c.target;
  }
  EXPECT_THAT(sim->launches(), IsEmpty());
  // The launch's own error is the step's; desktop control switched off is refused before it.
  sim->setLaunchError(Error("Windows 已接受启动请求，但未确认目标软件窗口已打开并位于前台；任务未完成，不会自动重试"));
  ChatReceipt unconfirmed = run(Json{{"action", "open_app"}, {"target", "微信"}});
  EXPECT_EQ(unconfirmed.state, "failed");
  EXPECT_EQ(unconfirmed.message, "Windows 已接受启动请求，但未确认目标软件窗口已打开并位于前台；任务未完成，不会自动重试");
  permissions(false, false, false);
  EXPECT_EQ(run(Json{{"action", "open_app"}, {"target", "微信"}}).message, "请先在电脑端开启桌面控制");
}

TEST_F(ChatActionsTest, TypingAndKeysStepAsideSettleAndInputOnAFreshFrame) {
  const std::string text = "你好世界你好世界你好世界";  // 12 characters, 36 bytes
  ChatReceipt typed = run(Json{{"action", "type_text"}, {"text", text}});
  EXPECT_EQ(typed.state, "done");
  EXPECT_EQ(typed.message, "已向电脑当前窗口输入 12 个字符");
  ChatReceipt pressed = run(Json{{"action", "key"}, {"key", "Enter"}});
  EXPECT_EQ(pressed.message, "已发送按键 Enter");

  const std::vector<SimulatedDesktop::InputRecord> inputs = sim->inputs();
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0].input.type, "text");
  EXPECT_EQ(inputs[0].input.text, text);
  EXPECT_EQ(inputs[1].input.type, "key");
  EXPECT_EQ(inputs[1].input.key, "Enter");
  EXPECT_FALSE(inputs[0].permit.send) << "chat typing never carries a send permit";
  EXPECT_EQ(sim->captures(), 2u);
  EXPECT_THAT(waits, ElementsAre(700ms, 700ms));
  EXPECT_THAT(sim->windowMoves(), ElementsAre("yield", "restore", "yield", "restore"));
}

TEST_F(ChatActionsTest, TypingFailuresTypeNothingAndAlwaysRestoreTheWindow) {
  // Keys and texts the control refuses.
  EXPECT_EQ(run(Json{{"action", "key"}, {"key", "F13"}}).state, "failed");
  EXPECT_EQ(run(Json{{"action", "type_text"}, {"text", std::string(1501, 'a')}}).state, "failed");
  EXPECT_EQ(run(Json{{"action", "type_text"}, {"text", ""}}).state, "failed");
  // A terminal in front: nothing is typed into it.
  sim->setWindows({{"命令提示符", "C:\\Windows\\System32\\cmd.exe", {0, 0, 800, 600}, {0, 0, 0}, 0x20020, 52}});
  ChatReceipt terminal = run(Json{{"action", "type_text"}, {"text", "dir"}});
  EXPECT_EQ(terminal.state, "failed");
  EXPECT_EQ(terminal.message, "当前窗口不允许自动输入");
  sim->setWindows({kNotepadWindow});
  // Stopped during the settling: cancelled, no picture taken.
  const std::size_t captures = sim->captures();
  std::stop_source stop;
  waitHook = [&](std::size_t) { stop.request_stop(); };
  ChatReceipt stopped = run(Json{{"action", "type_text"}, {"text", "x"}}, Context(stop.get_token()));
  EXPECT_EQ(stopped.state, "cancelled");
  EXPECT_EQ(stopped.message, "已请求停止；请核对电脑，已经完成的操作不会撤销");
  EXPECT_EQ(sim->captures(), captures);
  // An exception on the way: the window is restored all the same.
  waitHook = [](std::size_t) { throw std::runtime_error("boom"); };
  EXPECT_THROW(run(Json{{"action", "key"}, {"key", "Tab"}}), std::runtime_error);

  EXPECT_THAT(sim->inputs(), IsEmpty());
  const std::vector<std::string> moves = sim->windowMoves();
  ASSERT_EQ(moves.size(), 12u);
  for (std::size_t i = 0; i < moves.size(); ++i) EXPECT_EQ(moves[i], i % 2 == 0 ? "yield" : "restore") << i;
}

TEST_F(ChatActionsTest, InstallWithFullControlRunsAtOnce) {
  ChatReceipt r = run(Json{{"action", "install"}, {"package", "Tencent.WeChat"}});
  EXPECT_EQ(r.state, "done");
  EXPECT_EQ(r.message, "完全控制授权：软件安装已完成，并已收到成功结果：Tencent.WeChat");
  ASSERT_EQ(sim->installs().size(), 1u);
  EXPECT_EQ(sim->installs()[0].package, "Tencent.WeChat");
  EXPECT_FALSE(waits.empty());
  for (auto w : waits) EXPECT_EQ(w, 1000ms);
}

TEST_F(ChatActionsTest, InstallWithoutFullControlWaitsForThePhonesConfirmation) {
  permissions(true, true, false);
  ChatReceipt asked = run(Json{{"action", "install"}, {"package", "Tencent.WeChat"}});
  EXPECT_EQ(asked.state, "confirmation_required");
  EXPECT_EQ(asked.message, "准备安装 Tencent.WeChat，请在手机聊天中确认");
  EXPECT_FALSE(asked.planID.empty());
  EXPECT_THAT(sim->installs(), IsEmpty());

  // Another owner's or a made-up plan is refused; the confirmed step with the plan installs.
  ChatReceipt foreign = run(Json{{"action", "install"}, {"package", "Tencent.WeChat"}, {"confirmed", true},
                                 {"plan_id", "not-a-plan"}});
  EXPECT_EQ(foreign.state, "failed");
  ChatReceipt confirmed = run(Json{{"action", "install"}, {"package", "Tencent.WeChat"}, {"confirmed", true},
                                   {"plan_id", asked.planID}});
  EXPECT_EQ(confirmed.state, "done");
  EXPECT_EQ(confirmed.message, "软件安装已完成，并已收到成功结果：Tencent.WeChat");
  EXPECT_EQ(sim->installs().size(), 1u);
}

TEST_F(ChatActionsTest, InstallFailuresAndAStopWhileWaiting) {
  sim->setInstall(SimulatedDesktop::InstallMode::fail, Error("安装程序返回错误 1603"));
  ChatReceipt failed = run(Json{{"action", "install"}, {"package", "Foo.Bar"}});
  EXPECT_EQ(failed.state, "failed");
  EXPECT_FALSE(failed.message.empty());

  // Stopped while the installer runs: it is asked to stop, and the step is cancelled.
  sim->setInstall(SimulatedDesktop::InstallMode::block);
  std::stop_source stop;
  waitHook = [&](std::size_t n) {
    if (n == waits.size() && sim->installs().size() == 2) {
      sim->waitForInstallRunning();
      stop.request_stop();
    }
  };
  ChatReceipt stopped = run(Json{{"action", "install"}, {"package", "Foo.Bar"}}, Context(stop.get_token()));
  EXPECT_EQ(stopped.state, "cancelled");
  Result<Json> status = agent->desktop->executeContext(Context(), R"({"op":"install_status"})",
                                                       "cloud:" + device.deviceID);
  ASSERT_TRUE(status);
  const std::string state = (*status)["install"]["state"].get<std::string>();
  EXPECT_TRUE(state == "stopping" || state == "cancelled") << state;

  permissions(true, false, false);
  EXPECT_EQ(run(Json{{"action", "install"}, {"package", "Foo.Bar"}}).message, "请先在电脑端允许安装软件");
}

TEST_F(ChatActionsTest, ActionsOfLaterBuilds) {
  EXPECT_EQ(run(Json{{"action", "create_file"}}).message, "不支持的聊天操作");
  EXPECT_EQ(run(Json{{"action", "visual"}, {"command", "打开设置"}}).message, "不支持的聊天操作");
  EXPECT_EQ(run(Json{{"action", "visual"}, {"command", "发消息"}, {"recipient", "张三"}}).message,
            "微信发送必须使用已核对的专用流程");
  EXPECT_EQ(run(Json{{"action", "dance"}}).message, "不支持的聊天操作");
}

}  // namespace
}  // namespace zelt::test
