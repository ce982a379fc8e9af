// Launching inside the helper over a scripted system with a fake clock (resolution of every kind
// of entry, the refusals, an open window instead of a second copy, confirmation, the default
// browser), and the helper protocol on both sides.
#include "desktop/launch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "core/timefmt.h"

namespace zelt {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

constexpr std::string_view kUnconfirmed =
    "Windows 已接受启动请求，但未确认目标软件窗口已打开并位于前台；任务未完成，不会自动重试";
constexpr std::string_view kShortcutChanged = "软件快捷方式已变化，请刷新列表";
constexpr std::string_view kExeMissing = "目标软件可执行文件不存在";
constexpr std::string_view kNotAProgram = "快捷方式目标不是本机程序";
constexpr std::string_view kTerminalRefused = "不支持通过快捷方式启动终端或系统管理工具";
constexpr std::string_view kShellFailed = "Windows 无法打开该软件，请检查默认应用或快捷方式";
constexpr std::string_view kNoBrowser = "未找到默认浏览器，请在 Windows 设置中选择默认浏览器后重试";
constexpr std::string_view kCannotOpen = "Windows 无法打开该软件";

const std::string kNotepad = "C:\\Windows\\System32\\notepad.exe";
const std::string kChrome = "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe";
const std::string kEdge = "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe";
const std::string kIE = "C:\\Program Files\\Internet Explorer\\iexplore.exe";
const std::string kShortcut = "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\微信.lnk";
const std::string kWeixin = "C:\\Program Files\\Tencent\\Weixin\\Weixin.exe";
const SystemTime kShortcutTime = SystemTime(std::chrono::nanoseconds(1'700'000'000'123'456'700));

// A Windows system of records: files, shortcuts, windows that are open (activation succeeds for
// them) and windows that open once the shell has started their program. The clock moves only
// when the launch sleeps.
class ScriptedLaunch final : public LaunchSystem {
public:
  ScriptedLaunch() {
    variables = {{"SystemRoot", "C:\\Windows"}, {"LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local"}};
    for (const std::string& f : {kNotepad, std::string("C:\\Windows\\System32\\control.exe"),
                                 std::string("C:\\Windows\\System32\\explorer.exe"), kWeixin}) {
      file(f);
    }
    file(kShortcut, 2048, kShortcutTime);
    shortcuts[kShortcut] = kWeixin;
  }

  void file(const std::string& path, std::int64_t size = 100, SystemTime modified = SystemTime()) {
    files[path] = LaunchFileFacts{true, size, modified};
  }

  std::optional<LaunchFileFacts> fileFacts(const std::string& path) override {
    const auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  bool absolutePath(const std::string& path) override {
    return path.size() >= 3 && path[1] == ':' && path[2] == '\\';
  }
  std::string environment(std::string_view name) override {
    const auto it = variables.find(std::string(name));
    return it == variables.end() ? "" : it->second;
  }
  Result<std::string> shortcutTarget(const std::string& shortcut) override {
    const auto it = shortcuts.find(shortcut);
    if (it == shortcuts.end()) return Error("快捷方式不可读取");
    return it->second;
  }
  std::optional<std::string> httpsHandler() override { return https; }
  bool activate(const std::string& executable, const std::string& titleHint) override {
    log.push_back("activate " + executable + " [" + titleHint + "]");
    if (!answers.empty()) {
      const bool answer = answers.front();
      answers.pop_front();
      return answer;
    }
    return open.contains(executable);
  }
  Result<Started> shellOpen(const std::string& target, const std::string& parameters) override {
    log.push_back("open " + target + (parameters.empty() ? "" : " " + parameters));
    if (!shellWorks) return Error("no");
    if (const auto w = opensWindowOf.find(target); w != opensWindowOf.end()) open.insert(w->second);
    const auto it = startsProcess.find(target);
    if (it == startsProcess.end()) return Started{};
    open.insert(it->second);
    return Started{it->second};
  }
  std::chrono::steady_clock::time_point now() override { return clock; }
  void sleep(std::chrono::milliseconds duration) override { clock += duration; }

  std::map<std::string, std::string> variables;
  std::map<std::string, LaunchFileFacts> files;
  std::map<std::string, std::string> shortcuts;
  std::optional<std::string> https;
  std::set<std::string> open;  // programs with a window that activation brings forward
  std::deque<bool> answers;   // activation answers before `open` is consulted
  // Targets whose start gives back a process, and that process's executable.
  std::map<std::string, std::string> startsProcess;
  // Targets whose start opens a window of a program without giving a process back.
  std::map<std::string, std::string> opensWindowOf;
  bool shellWorks = true;
  std::vector<std::string> log;
  std::chrono::steady_clock::time_point clock{};

  std::chrono::milliseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock - std::chrono::steady_clock::time_point{});
  }
};

Error launch(ScriptedLaunch& s, const std::string& path, std::int64_t size = 0, SystemTime modified = kZeroTime) {
  return launchApplication(s, path, size, modified);
}

TEST(LaunchTest, StartsAProgramAndConfirmsItsWindowTwice) {
  ScriptedLaunch s;
  s.startsProcess[kNotepad] = kNotepad;
  EXPECT_FALSE(launch(s, "builtin:notepad"));
  EXPECT_THAT(s.log, ElementsAre("activate " + kNotepad + " []", "open " + kNotepad, "activate " + kNotepad + " []",
                                 "activate " + kNotepad + " []"));
}

TEST(LaunchTest, AnOpenWindowIsBroughtForwardInsteadOfASecondCopy) {
  ScriptedLaunch s;
  s.open.insert(kWeixin);
  EXPECT_FALSE(launch(s, kShortcut, 2048, kShortcutTime));
  // The title hint is the shortcut's name; nothing is started.
  EXPECT_THAT(s.log, ElementsAre("activate " + kWeixin + " [微信]", "activate " + kWeixin + " [微信]",
                                 "activate " + kWeixin + " [微信]"));
}

TEST(LaunchTest, BuiltInTargets) {
  struct Case {
    std::string path;
    std::vector<std::string> missing;  // files removed first
    std::string opened;                // what the shell is asked to open
  };
  const Case cases[] = {
      {"builtin:explorer", {}, "C:\\Windows\\System32\\explorer.exe"},
      {"builtin:explorer", {"C:\\Windows\\System32\\explorer.exe"}, "C:\\Windows\\explorer.exe"},
      {"builtin:control", {}, "C:\\Windows\\System32\\control.exe"},
      {"builtin:calculator", {}, "calculator:"},
      {"builtin:settings", {}, "ms-settings:"},
      {"builtin:servermanager", {}, "C:\\Windows\\System32\\ServerManager.exe"},
      {"builtin:installer", {}, "ms-windows-store://pdp/?ProductId=9NBLGGH4NNS1"},
  };
  for (const Case& c : cases) {
    ScriptedLaunch s;
    for (const std::string& m : c.missing) s.files.erase(m);
    launch(s, c.path);
    ASSERT_GE(s.log.size(), 1u) << c.path;
    const auto opened = std::find_if(s.log.begin(), s.log.end(), [](const auto& l) { return l.starts_with("open "); });
    ASSERT_NE(opened, s.log.end()) << c.path;
    EXPECT_EQ(*opened, "open " + c.opened) << c.path;
  }
  // win32calc.exe where it exists, and the SystemRoot of this computer.
  ScriptedLaunch s;
  s.variables["SystemRoot"] = "D:\\Win\\";
  s.file("D:\\Win\\System32\\win32calc.exe");
  s.startsProcess["D:\\Win\\System32\\win32calc.exe"] = "D:\\Win\\System32\\win32calc.exe";
  EXPECT_FALSE(launch(s, "builtin:calculator"));
  EXPECT_EQ(s.log[1], "open D:\\Win\\System32\\win32calc.exe");
  // An unknown built-in.
  ScriptedLaunch unknown;
  EXPECT_EQ(launch(unknown, "builtin:teleporter").message(), kCannotOpen);
  EXPECT_TRUE(unknown.log.empty());
}

TEST(LaunchTest, AUriWithoutProcessEndsUnconfirmedAfterEightSeconds) {
  ScriptedLaunch s;
  EXPECT_EQ(launch(s, "builtin:settings").message(), kUnconfirmed);
  // Nothing to activate: the program stayed unknown. Checks ran every 150 ms within 8 s.
  EXPECT_THAT(s.log, ElementsAre("open ms-settings:"));
  EXPECT_LE(s.elapsed(), 8000ms);
  EXPECT_GT(s.elapsed(), 8000ms - 150ms);

  // With a process handle back, its executable is confirmed.
  ScriptedLaunch settled;
  const std::string settings = "C:\\Windows\\ImmersiveControlPanel\\SystemSettings.exe";
  settled.startsProcess["ms-settings:"] = settings;
  EXPECT_FALSE(launch(settled, "builtin:settings"));
  EXPECT_THAT(settled.log, ElementsAre("open ms-settings:", "activate " + settings + " []", "activate " + settings + " []"));
}

TEST(LaunchTest, ConfirmationNeedsTwoSuccessesInARow) {
  ScriptedLaunch s;
  // Not open at first; then the window comes, goes and comes back for good.
  s.answers = {false, true, false, true};
  s.open.insert(kNotepad);
  s.startsProcess[kNotepad] = kNotepad;
  EXPECT_FALSE(launch(s, "builtin:notepad"));
  EXPECT_EQ(std::count_if(s.log.begin(), s.log.end(), [](const auto& l) { return l.starts_with("activate"); }), 5);
  EXPECT_EQ(s.elapsed(), 450ms);

  // A window that flickers forever is never confirmed.
  ScriptedLaunch flicker;
  flicker.answers.push_back(false);
  for (int i = 0; i < 200; ++i) flicker.answers.push_back(i % 2 == 0);
  EXPECT_EQ(launch(flicker, "builtin:notepad").message(), kUnconfirmed);
  EXPECT_LE(flicker.elapsed(), 8000ms);
}

TEST(LaunchTest, ExecutableEntries) {
  struct Case {
    const char* what;
    std::string path;
    std::string_view error;  // empty: started
  };
  ScriptedLaunch base;
  base.file("C:\\Tools\\tool.EXE");
  base.file("C:\\Tools\\readme.txt");
  base.files["C:\\Tools\\folder.exe"] = LaunchFileFacts{false, 0, SystemTime()};
  base.file("Tools\\relative.exe");
  const Case cases[] = {
      {"an existing program, any case of .exe", "exe:C:\\Tools\\tool.EXE", ""},
      {"missing", "exe:C:\\Tools\\gone.exe", kExeMissing},
      {"not a program", "exe:C:\\Tools\\readme.txt", kExeMissing},
      {"a folder", "exe:C:\\Tools\\folder.exe", kExeMissing},
      {"relative", "exe:Tools\\relative.exe", kExeMissing},
      {"empty", "exe:", kExeMissing},
      {"a terminal", "exe:C:\\Windows\\System32\\cmd.exe", kTerminalRefused},
  };
  for (const Case& c : cases) {
    ScriptedLaunch s = base;
    s.file("C:\\Windows\\System32\\cmd.exe");
    s.startsProcess["C:\\Tools\\tool.EXE"] = "C:\\Tools\\tool.EXE";
    const Error e = launch(s, c.path);
    EXPECT_EQ(e.message(), c.error) << c.what;
    if (!c.error.empty()) {
      EXPECT_TRUE(std::none_of(s.log.begin(), s.log.end(), [](const auto& l) { return l.starts_with("open"); }))
          << c.what;
    }
  }
}

TEST(LaunchTest, ShortcutEntriesMustBeUnchangedAndPointAtAProgram) {
  struct Case {
    const char* what;
    std::function<void(ScriptedLaunch&)> change;
    std::string path = kShortcut;
    std::int64_t size = 2048;
    SystemTime modified = kShortcutTime;
    std::string_view error;
  };
  const Case cases[] = {
      {"unchanged", [](ScriptedLaunch&) {}, kShortcut, 2048, kShortcutTime, ""},
      {"a different size", [](ScriptedLaunch&) {}, kShortcut, 2047, kShortcutTime, kShortcutChanged},
      {"a time 100 ns later", [](ScriptedLaunch&) {}, kShortcut, 2048, kShortcutTime + 100ns, kShortcutChanged},
      {"removed", [](ScriptedLaunch& s) { s.files.erase(kShortcut); }, kShortcut, 2048, kShortcutTime, kShortcutChanged},
      {"now a folder", [](ScriptedLaunch& s) { s.files[kShortcut].regular = false; }, kShortcut, 2048, kShortcutTime,
       kShortcutChanged},
      {"not a shortcut", [](ScriptedLaunch& s) { s.file("C:\\x\\a.url", 2048, kShortcutTime); }, "C:\\x\\a.url", 2048,
       kShortcutTime, kShortcutChanged},
      {"relative", [](ScriptedLaunch& s) { s.file("x\\a.lnk", 2048, kShortcutTime); }, "x\\a.lnk", 2048, kShortcutTime,
       kShortcutChanged},
      {"to cmd.exe",
       [](ScriptedLaunch& s) {
         s.file("C:\\Windows\\System32\\cmd.exe");
         s.shortcuts[kShortcut] = "C:\\Windows\\System32\\cmd.exe";
       },
       kShortcut, 2048, kShortcutTime, kTerminalRefused},
      {"to PowerShell",
       [](ScriptedLaunch& s) {
         s.file("C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\PowerShell.exe");
         s.shortcuts[kShortcut] = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\PowerShell.exe";
       },
       kShortcut, 2048, kShortcutTime, kTerminalRefused},
      {"to a document",
       [](ScriptedLaunch& s) {
         s.file("C:\\Docs\\a.txt");
         s.shortcuts[kShortcut] = "C:\\Docs\\a.txt";
       },
       kShortcut, 2048, kShortcutTime, kNotAProgram},
      {"to a missing program", [](ScriptedLaunch& s) { s.shortcuts[kShortcut] = "C:\\Gone\\gone.exe"; }, kShortcut,
       2048, kShortcutTime, kNotAProgram},
      {"unreadable", [](ScriptedLaunch& s) { s.shortcuts.erase(kShortcut); }, kShortcut, 2048, kShortcutTime,
       "快捷方式不可读取"},
  };
  for (const Case& c : cases) {
    ScriptedLaunch s;
    c.change(s);
    s.opensWindowOf[c.path] = kWeixin;  // no process comes back for a shortcut under Wine
    const Error e = launch(s, c.path, c.size, c.modified);
    EXPECT_EQ(e.message(), c.error) << c.what;
    if (c.error.empty()) {
      // The shell opens the shortcut itself, so that its arguments and folder apply; the window
      // is found by the shortcut's target.
      EXPECT_THAT(s.log, ::testing::Contains("open " + kShortcut)) << c.what;
      EXPECT_EQ(s.log.back(), "activate " + kWeixin + " [微信]") << c.what;
    } else {
      EXPECT_TRUE(std::none_of(s.log.begin(), s.log.end(), [](const auto& l) { return l.starts_with("open"); }))
          << c.what;
    }
  }
}

TEST(LaunchTest, ShellFailure) {
  ScriptedLaunch s;
  s.shellWorks = false;
  EXPECT_EQ(launch(s, "builtin:notepad").message(), kShellFailed);
}

TEST(DefaultBrowserTest, RegisteredBrowserAndFallbacks) {
  struct Case {
    const char* what;
    std::optional<std::string> https;
    std::vector<std::string> installed;
    std::string expected;  // empty: no browser
  };
  const std::string firefox = "C:\\Program Files\\Mozilla Firefox\\firefox.exe";
  const std::string localChrome = "C:\\Users\\u\\AppData\\Local\\Google\\Chrome\\Application\\chrome.exe";
  const std::string other = "D:\\Apps\\Browser\\browser.exe";
  const Case cases[] = {
      {"registered", other, {other, kChrome}, other},
      {"Internet Explorer registered: the first installed fallback", kIE, {kIE, kEdge, firefox}, kEdge},
      {"per-user Chrome before Edge", kIE, {kIE, localChrome, kEdge}, localChrome},
      {"Internet Explorer and nothing else", kIE, {kIE}, kIE},
      {"registered but missing", other, {firefox}, firefox},
      {"registered terminal", "C:\\Windows\\System32\\cmd.exe", {"C:\\Windows\\System32\\cmd.exe", kEdge}, kEdge},
      {"registered, not a program", "C:\\Apps\\open.bat", {"C:\\Apps\\open.bat", firefox}, firefox},
      {"nothing registered: Internet Explorer last", std::nullopt, {kIE}, kIE},
      {"nothing at all", std::nullopt, {}, ""},
  };
  for (const Case& c : cases) {
    ScriptedLaunch s;
    s.https = c.https;
    for (const std::string& f : c.installed) s.file(f);
    Result<std::string> browser = defaultBrowserExecutable(s);
    if (c.expected.empty()) {
      ASSERT_FALSE(browser) << c.what;
      EXPECT_EQ(browser.error().message(), kNoBrowser);
    } else {
      ASSERT_TRUE(browser) << c.what << ": " << browser.error().message();
      EXPECT_EQ(*browser, c.expected) << c.what;
    }
  }
  // The built-in entry opens it with a blank page; without one, its error.
  ScriptedLaunch s;
  s.file(kChrome);
  s.startsProcess[kChrome] = kChrome;
  EXPECT_FALSE(launch(s, "builtin:browser"));
  EXPECT_EQ(s.log[1], "open " + kChrome + " about:blank");
  ScriptedLaunch none;
  EXPECT_EQ(launch(none, "builtin:browser").message(), kNoBrowser);
}

// The helper side.

struct Served {
  std::string output;
  int exitCode = -1;
  std::vector<std::string> calls;
};

Served serve(std::string_view input, const std::function<Error()>& outcome = [] { return Error(); }) {
  Served s;
  std::istringstream in{std::string(input)};
  std::ostringstream out;
  s.exitCode = serveLaunchHelper(in, out, [&](const std::string& path, std::int64_t size, SystemTime modified) {
    s.calls.push_back(path + "|" + std::to_string(size) + "|" + formatRFC3339(modified, 0));
    return outcome();
  });
  s.output = out.str();
  return s;
}

TEST(LaunchHelperTest, AnswersEveryValidRequestWithTheLaunchOutcome) {
  const std::string request = R"({"path":"C:\\a\\微信.lnk","size":2048,"modified":"2023-11-14T22:13:20.1234567Z"})";
  Served ok = serve(request);
  EXPECT_EQ(ok.exitCode, 0);
  EXPECT_EQ(ok.output, "{\"ok\":true}\n");
  EXPECT_THAT(ok.calls, ElementsAre("C:\\a\\微信.lnk|2048|2023-11-14T22:13:20.1234567Z"));

  Served failed = serve(request, [] { return Error("快捷方式目标不是本机程序"); });
  EXPECT_EQ(failed.output, "{\"ok\":false,\"message\":\"快捷方式目标不是本机程序\"}\n");
  EXPECT_EQ(failed.exitCode, 0);

  Served crashed = serve(request, []() -> Error { throw std::runtime_error("boom"); });
  EXPECT_EQ(crashed.output, "{\"ok\":false,\"message\":\"启动软件失败，请检查电脑后重试\"}\n");
  EXPECT_EQ(crashed.exitCode, 0);

  // Built-ins carry the zero time; a path of exactly 4096 bytes is accepted.
  Served zero = serve(R"({"path":"builtin:notepad","size":0,"modified":"0001-01-01T00:00:00Z"})");
  EXPECT_THAT(zero.calls, ElementsAre("builtin:notepad|0|0001-01-01T00:00:00Z"));
  Served longest = serve(R"({"path":")" + std::string(4096, 'p') + R"(","size":0,"modified":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(longest.calls.size(), 1u);
}

TEST(LaunchHelperTest, RefusesInvalidRequestsWithoutLaunching) {
  const std::string tail = R"(","size":0,"modified":"0001-01-01T00:00:00Z"})";
  const std::string valid = R"({"path":"builtin:notepad)" + tail;
  std::string oversized = valid;
  oversized.insert(oversized.size() - 1, std::string(16384, ' '));
  const std::string cases[] = {
      "",
      "not json",
      R"({"path":")" + tail,
      R"({"path":")" + std::string(4097, 'p') + tail,
      R"({"path":"builtin:notepad","size":0,"modified":"0001-01-01T00:00:00Z","extra":1})",
      valid + valid,
      R"({"path":"builtin:notepad","size":"0","modified":"0001-01-01T00:00:00Z"})",
      R"({"path":"builtin:notepad","size":0,"modified":"yesterday"})",
      R"({"path":"builtin:notepad","size":0})",
      R"(["builtin:notepad"])",
      oversized,
  };
  for (const std::string& c : cases) {
    Served s = serve(c);
    EXPECT_EQ(s.output, "{\"ok\":false}\n") << c.substr(0, 80);
    EXPECT_EQ(s.exitCode, 0);
    EXPECT_TRUE(s.calls.empty()) << c.substr(0, 80);
  }
}

TEST(LaunchHelperTest, RequestOfAnEntry) {
  DesktopApplication shortcut{"id", "微信", kShortcut, 2048, kShortcutTime};
  LaunchRequest r = launchRequestFor(shortcut);
  EXPECT_EQ(encodeJson(r), R"({"path":"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\微信.lnk",)"
                           R"("size":2048,"modified":"2023-11-14T22:13:20.1234567Z"})");
  // Only shortcuts carry their time.
  for (const char* path : {"builtin:notepad", "exe:C:\\Tools\\tool.exe"}) {
    DesktopApplication other{"id", "x", path, 0, kShortcutTime};
    EXPECT_EQ(launchRequestFor(other).modified, "0001-01-01T00:00:00Z") << path;
  }
  // The request round-trips through the helper's reading.
  Served s = serve(encodeJson(r));
  EXPECT_THAT(s.calls, ElementsAre(kShortcut + "|2048|2023-11-14T22:13:20.1234567Z"));
}

TEST(LaunchReplyTest, TheCallerReadsExactlyOneReply) {
  struct Case {
    std::string output;
    std::string_view error;  // empty: success
  };
  // A message of 600 bytes that ends in a character of three.
  const std::string message600 = std::string(597, 'x') + "一";
  ASSERT_EQ(message600.size(), 600u);
  const std::string message601 = message600 + "w";
  const Case cases[] = {
      {"{\"ok\":true}\n", ""},
      {"{\"ok\":true}", ""},
      {"{\"ok\":false,\"message\":\"快捷方式目标不是本机程序\"}\n", kNotAProgram},
      {"{\"ok\":false,\"message\":\"" + message600 + "\"}", message600},
      {"{\"ok\":false,\"message\":\"" + message601 + "\"}", kCannotOpen},
      {"{\"ok\":false,\"message\":\"" + std::string(700, 'm') + "\"}", kCannotOpen},
      {"{\"ok\":false}\n", kCannotOpen},
      {"{\"ok\":false,\"message\":\"\"}", kCannotOpen},
      {"", "无法确认软件启动结果，请检查电脑；不会自动重试"},
      {"{\"ok\":true}{\"ok\":true}", "无法确认软件启动结果，请检查电脑；不会自动重试"},
      {"{\"ok\":true,\"pid\":7}", "无法确认软件启动结果，请检查电脑；不会自动重试"},
      {"{\"ok\":\"true\"}", "无法确认软件启动结果，请检查电脑；不会自动重试"},
      {"\xFF\xFE garbage", "无法确认软件启动结果，请检查电脑；不会自动重试"},
      {"[true]", "无法确认软件启动结果，请检查电脑；不会自动重试"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(launchReplyOutcome(c.output).message(), c.error) << c.output.substr(0, 60);
  }
}

}  // namespace
}  // namespace zelt
