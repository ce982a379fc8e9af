// The desktop actions of chat steps against the simulated desktop behind a real desktop control:
// the choice of an application by a spoken name, its launch, typing and keys with the client's
// window stepping aside, and installs with and without the phone's confirmation. Waits are
// recorded, not waited.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "center/loop_fixture.h"
#include "desktop/control.h"
#include "core/text.h"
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

  ChatReceipt run(Json step, const Context& context = Context()) { return executeStep(std::move(step), context); }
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
  EXPECT_EQ(run(Json{{"action", "create_file"}}).message, "缺少作品内容");
  EXPECT_EQ(run(Json{{"action", "visual"}, {"command", "发消息"}, {"recipient", "张三"}}).message,
            "微信发送必须使用已核对的专用流程");
  EXPECT_EQ(run(Json{{"action", "dance"}}).message, "不支持的聊天操作");
}

// ---- The vision loop ----

TEST(VisualActionTest, FormatAndInputOfEachAction) {
  const std::string command = "在记事本里输入 你好 然后保存";
  struct Case {
    Json action;
    std::string error;  // empty: accepted
    Json input;         // null: no input
  };
  const Case cases[] = {
      {{{"action", "click"}, {"x", 500}, {"y", 1000}, {"message", "点"}}, "",
       {{"type", "click"}, {"button", "left"}, {"x", 5000}, {"y", 10000}}},
      {{{"action", "right_click"}, {"x", 1}, {"y", 2}, {"message", "m"}}, "",
       {{"type", "click"}, {"button", "right"}, {"x", 10}, {"y", 20}}},
      {{{"action", "double_click"}, {"message", "m"}}, "", {{"type", "double_click"}, {"button", "left"}, {"x", 0}, {"y", 0}}},
      {{{"action", "drag"}, {"x", 1}, {"y", 2}, {"to_x", 999}, {"to_y", 1000}, {"message", "m"}}, "",
       {{"type", "drag"}, {"button", "left"}, {"x", 10}, {"y", 20}, {"to_x", 9990}, {"to_y", 10000}}},
      {{{"action", "scroll"}, {"delta", -3}, {"message", "m"}}, "", {{"type", "scroll"}, {"x", 0}, {"y", 0}, {"delta", -3}}},
      {{{"action", "scroll"}, {"delta", 4}, {"message", "m"}}, "滚动动作无效", nullptr},
      {{{"action", "scroll"}, {"message", "m"}}, "滚动动作无效", nullptr},
      {{{"action", "type_text"}, {"text", "你好"}, {"message", "m"}}, "", {{"type", "text"}, {"text", "你好"}}},
      {{{"action", "type_text"}, {"text", "再见"}, {"message", "m"}}, "禁止输入任务之外的内容或隐式发送按键", nullptr},
      {{{"action", "type_text"}, {"text", "你好\n"}, {"message", "m"}}, "禁止输入任务之外的内容或隐式发送按键", nullptr},
      {{{"action", "type_text"}, {"text", ""}, {"message", "m"}}, "禁止输入任务之外的内容或隐式发送按键", nullptr},
      {{{"action", "key"}, {"key", "Ctrl+S"}, {"message", "m"}}, "", {{"type", "key"}, {"key", "Ctrl+S"}}},
      {{{"action", "key"}, {"key", "Alt+F4"}, {"message", "m"}}, "视觉按键不支持", nullptr},
      {{{"action", "wait"}, {"message", "m"}}, "", nullptr},
      {{{"action", "open_app"}, {"target", "记事本"}, {"message", "m"}}, "", nullptr},
      {{{"action", "done"}, {"message", "m"}}, "", nullptr},
      {{{"action", "stop"}, {"message", "m"}}, "", nullptr},
      {{{"action", "send"}, {"message", "m"}}, "微信发送必须使用已核对的专用流程", nullptr},
      {{{"action", "jump"}, {"message", "m"}}, "不支持的视觉动作", nullptr},
      {{{"action", "click"}, {"x", 1001}, {"message", "m"}}, "视觉动作格式无效", nullptr},
      {{{"action", "click"}, {"to_y", -1}, {"message", "m"}}, "视觉动作格式无效", nullptr},
      {{{"action", "done"}, {"message", "  "}}, "视觉动作格式无效", nullptr},
      {{{"action", "done"}, {"message", std::string(601, 'm')}}, "视觉动作格式无效", nullptr},
  };
  for (const Case& c : cases) {
    VisualAction action;
    ASSERT_FALSE(fromJson(c.action, action)) << c.action.dump();
    Error format = checkVisualAction(action);
    Result<std::optional<Json>> input = format ? Result<std::optional<Json>>(format) : visualInputFor(action, command);
    if (!c.error.empty()) {
      ASSERT_FALSE(input) << c.action.dump();
      EXPECT_EQ(input.error().message(), c.error) << c.action.dump();
      continue;
    }
    ASSERT_TRUE(input) << c.action.dump() << ": " << input.error().message();
    EXPECT_EQ(input->value_or(nullptr), c.input) << c.action.dump();
  }
}

class VisualLoopTest : public ChatActionsTest {
protected:
  ChatReceipt visual(std::string command, std::string target = "") {
    Json step{{"action", "visual"}, {"command", std::move(command)}};
    if (!target.empty()) step["target"] = std::move(target);
    return run(std::move(step));
  }
};

TEST_F(VisualLoopTest, RoundsObserveAskActAndEndWhenTheServiceIsDone) {
  sim->setControls({{"c10", "保存", 250, 900}});
  vision({{{"action", "click"}, {"control_id", "c10"}, {"message", "点击保存"}},
          {{"action", "type_text"}, {"text", "你好"}, {"message", "输入"}},
          {{"action", "done"}, {"message", "已经保存好了"}}});
  ChatReceipt r = visual("在记事本里输入 你好 然后保存");
  EXPECT_EQ(r.state, "done");
  EXPECT_EQ(r.message, "已经保存好了");

  const std::vector<SimulatedDesktop::InputRecord> inputs = sim->inputs();
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0].input.type, "click");
  EXPECT_EQ(inputs[0].input.x, 2500);
  EXPECT_EQ(inputs[0].input.y, 9000);
  EXPECT_EQ(inputs[1].input.text, "你好");
  const std::vector<Json> asked = visionRequests();
  ASSERT_EQ(asked.size(), 3u);
  for (std::size_t i = 0; i < asked.size(); ++i) {
    EXPECT_EQ(asked[i].size(), 9u);
    EXPECT_EQ(asked[i]["round"], i);
    EXPECT_EQ(asked[i]["previous_result"], "");
    EXPECT_EQ(asked[i]["receipt"], "rc-1");
    EXPECT_EQ(asked[i]["index"], 2);
    EXPECT_EQ(asked[i]["window"], kNotepadWindow.title);
    EXPECT_EQ(asked[i]["controls"], (Json::array({Json{{"id", "c10"}, {"label", "保存"}, {"x", 250}, {"y", 900}}})));
    const std::optional<std::string> jpeg = base64Decode(asked[i]["image"].get<std::string>());
    ASSERT_TRUE(jpeg);
    EXPECT_TRUE(jpeg->starts_with("\xFF\xD8\xFF")) << "a JPEG picture";
  }
  // The client's window stepped aside for the loop and came back; two settles after the inputs.
  EXPECT_THAT(sim->windowMoves(), ElementsAre("yield", "restore"));
  EXPECT_THAT(waits, ElementsAre(700ms, 700ms));
}

TEST_F(VisualLoopTest, TheLimitsEndTheLoop) {
  // A service that only waits: 24 rounds, never a 25th look.
  vision({{{"action", "wait"}, {"message", "等待"}}});
  ChatReceipt rounds = visual("等到窗口出现");
  EXPECT_EQ(rounds.message, "已达到本次看图操作步数上限，请查看电脑后继续；不会自动重复操作");
  EXPECT_EQ(visionRequests().size(), 24u);
  EXPECT_EQ(sim->captures(), 24u);

  // Four launches of the same application stop at the fourth; other actions between do not matter.
  center.reset();
  vision({{{"action", "open_app"}, {"target", "记事本"}, {"message", "打开"}},
          {{"action", "wait"}, {"message", "等待"}},
          {{"action", "open_app"}, {"target", "NOTEPAD"}, {"message", "打开"}},
          {{"action", "open_app"}, {"target", "记事本"}, {"message", "打开"}},
          {{"action", "open_app"}, {"target", "记事本"}, {"message", "打开"}}});
  ChatReceipt launches = visual("打开记事本");
  EXPECT_EQ(launches.message, "软件未能切换到前台，已停止重复启动；请检查电脑窗口");
  // "NOTEPAD" is another name: the count restarted there, so 记事本 was launched three times after it.
  EXPECT_EQ(sim->launches().size(), 5u);

  // Alternating targets never stop on that rule.
  center.reset();
  std::vector<Json> alternating;
  for (int i = 0; i < 24; ++i) {
    alternating.push_back({{"action", "open_app"}, {"target", i % 2 == 0 ? "记事本" : "微信"}, {"message", "打开"}});
  }
  vision(alternating);
  EXPECT_EQ(visual("打开软件").message, "已达到本次看图操作步数上限，请查看电脑后继续；不会自动重复操作");
  EXPECT_EQ(sim->launches().size(), 5u + 24u);
}

TEST_F(VisualLoopTest, AScreenThatChangesIsLookedAtAgainNeverActedOnBlindly) {
  // Each look and each check before the input see another picture: refused every time, the
  // seventh refusal ends the loop, nothing was clicked.
  sim->changeSceneOnCaptures(1000);
  vision({{{"action", "click"}, {"x", 500}, {"y", 500}, {"message", "点击"}}});
  ChatReceipt stopped = visual("点击中间");
  EXPECT_EQ(stopped.message, "画面持续变化，已停止；未重复任何输入");
  EXPECT_THAT(sim->inputs(), IsEmpty());
  std::vector<Json> asked = visionRequests();
  ASSERT_EQ(asked.size(), 7u);
  EXPECT_EQ(asked[0]["previous_result"], "");
  for (std::size_t i = 1; i < asked.size(); ++i) EXPECT_EQ(asked[i]["previous_result"], "not_executed_frame_changed");
  EXPECT_THAT(waits, IsEmpty()) << "a refused round looks again at once";

  // Six refusals, then the screen holds still: the click goes through and the count starts over.
  center.reset();
  const std::size_t before = asked.size();
  sim->changeSceneOnCaptures(12);
  vision({{{"action", "click"}, {"x", 500}, {"y", 500}, {"message", "点击"}},
          {{"action", "click"}, {"x", 500}, {"y", 500}, {"message", "点击"}},
          {{"action", "click"}, {"x", 500}, {"y", 500}, {"message", "点击"}},
          {{"action", "click"}, {"x", 500}, {"y", 500}, {"message", "点击"}},
          {{"action", "click"}, {"x", 500}, {"y", 500}, {"message", "点击"}},
          {{"action", "click"}, {"x", 500}, {"y", 500}, {"message", "点击"}},
          {{"action", "click"}, {"x", 500}, {"y", 500}, {"message", "点击"}},
          {{"action", "done"}, {"message", "好了"}}});
  ChatReceipt recovered = visual("点击中间");
  EXPECT_EQ(recovered.state, "done");
  EXPECT_EQ(sim->inputs().size(), 1u);
  asked = visionRequests();
  ASSERT_EQ(asked.size(), before + 8u);
  EXPECT_EQ(asked[before + 6]["previous_result"], "not_executed_frame_changed");
  EXPECT_EQ(asked[before + 7]["previous_result"], "");
}

TEST_F(VisualLoopTest, AFrameThatExpiredWhileTheServiceThoughtIsLookedAtAgain) {
  // The service answered after the frame's 60 seconds: nothing is typed, the next round looks again.
  center.onEvent([this](const FakeCenter::Event& e) {
    if (e.kind == "call" && e.detail["name"] == "ai" && visionRequests().size() == 1) clock.advance(61s);
  });
  vision({{{"action", "type_text"}, {"text", "你好"}, {"message", "输入"}}, {{"action", "done"}, {"message", "好了"}}});
  ChatReceipt r = visual("输入 你好");
  EXPECT_EQ(r.state, "done");
  EXPECT_THAT(sim->inputs(), IsEmpty());
  const std::vector<Json> asked = visionRequests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1]["previous_result"], "not_executed_frame_changed");
}

TEST_F(VisualLoopTest, BadActionsEndTheStepWithoutInput) {
  struct Case {
    CannedReply reply;
    std::string message;
  };
  const auto action = [](Json a) { return CannedReply::json(200, encodeJson(Json{{"action", std::move(a)}})); };
  const Case cases[] = {
      {action({{"action", "click"}, {"x", 1001}, {"message", "m"}}), "视觉动作格式无效"},
      {action({{"action", "click"}, {"x", -1}, {"message", "m"}}), "视觉动作格式无效"},
      {action({{"action", "click"}, {"message", " "}}), "视觉动作格式无效"},
      {action({{"action", "click"}, {"control_id", "c99"}, {"message", "m"}}), "目标按钮已变化，未执行点击"},
      {action({{"action", "type_text"}, {"control_id", "c10"}, {"text", "保存"}, {"message", "m"}}),
       "目标按钮已变化，未执行点击"},
      {action({{"action", "type_text"}, {"text", "rm -rf"}, {"message", "m"}}), "禁止输入任务之外的内容或隐式发送按键"},
      {action({{"action", "type_text"}, {"text", "保存\t"}, {"message", "m"}}), "禁止输入任务之外的内容或隐式发送按键"},
      {action({{"action", "key"}, {"key", "Alt+F4"}, {"message", "m"}}), "视觉按键不支持"},
      {action({{"action", "scroll"}, {"delta", 4}, {"message", "m"}}), "滚动动作无效"},
      {action({{"action", "send"}, {"message", "m"}}), "微信发送必须使用已核对的专用流程"},
      {action({{"action", "fly"}, {"message", "m"}}), "不支持的视觉动作"},
      {action({{"action", "stop"}, {"message", "找不到保存按钮"}}), "找不到保存按钮"},
      {CannedReply::json(200, R"({"action": {"action": 5, "message": "m"}})"), "中心响应无效"},
      {CannedReply::json(200, "not json"), "中心响应无效"},
      {FakeCenter::message(503, "视觉服务繁忙"), "视觉服务繁忙"},
  };
  sim->setControls({{"c10", "保存", 250, 900}});
  for (const Case& c : cases) {
    center.reset();
    center.aiReply("/api/ai/desktop/vision", c.reply);
    ChatReceipt r = visual("点击 保存");
    EXPECT_EQ(r.state, "failed") << c.message;
    EXPECT_EQ(r.message, c.message);
  }
  EXPECT_THAT(sim->inputs(), IsEmpty());
}

TEST_F(VisualLoopTest, AStopBetweenTheAnswerAndTheInputMakesNoInput) {
  center.onEvent([this](const FakeCenter::Event& e) {
    if (e.kind == "call" && e.detail["name"] == "ai") cloud->setChatEnabled(false);
  });
  vision({{{"action", "click"}, {"x", 500}, {"y", 500}, {"message", "点击"}}});
  ChatReceipt r = visual("点击中间");
  EXPECT_EQ(r.message, "桌面授权已变化，已停止");
  EXPECT_THAT(sim->inputs(), IsEmpty());
  EXPECT_THAT(sim->windowMoves(), ElementsAre("yield", "restore"));
}

TEST_F(VisualLoopTest, ATargetIsOpenedFirstAndTheDesktopWordMinimises) {
  vision({{{"action", "done"}, {"message", "好了"}}});
  EXPECT_EQ(visual("写点东西", " 记事本 ").state, "done");
  ASSERT_EQ(sim->launches().size(), 1u);
  EXPECT_EQ(sim->launches()[0].path, "builtin:notepad");
  EXPECT_THAT(waits, ElementsAre(500ms));
  EXPECT_THAT(sim->windowMoves(), IsEmpty()) << "the opened application is in front already";
  EXPECT_EQ(visual("整理桌面图标").state, "done");
  EXPECT_THAT(sim->windowMoves(), ElementsAre("yield minimised", "restore"));
}

}  // namespace
}  // namespace zelt::test
