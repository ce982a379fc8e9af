#include "desktop/app_focus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/text.h"
#include "support/scripted_windows.h"
#include "system/paths.h"

namespace zelt {
namespace {

using namespace std::chrono_literals;
using test::ScriptedWindow;
using test::ScriptedWindows;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kApp = "C:\\Program Files\\App\\app.exe";
constexpr const char* kOther = "C:\\Program Files\\Other\\other.exe";

ScriptedWindow window(WindowHandle h, std::string title, std::int64_t w, std::int64_t hgt,
                      std::string executable = kApp) {
  ScriptedWindow s;
  s.handle = h;
  s.title = std::move(title);
  s.rect = {100, 100, 100 + w, 100 + hgt};
  s.executable = std::move(executable);
  s.thread = static_cast<std::uint32_t>(h);  // each window its own thread unless a test says otherwise
  return s;
}

TEST(AppFocusTest, TitleRank) {
  struct Case {
    std::string_view title, hint;
    int rank;
  };
  const Case cases[] = {
      {"记事本", "", 0},
      {"", "", 0},
      {"Notepad", "notepad", 2},
      {"  NOTEPAD\t", "Notepad", 2},            // trimmed, case ignored
      {"\u3000Notepad\u3000", "notepad", 2},    // Unicode white space is trimmed too
      {"Untitled - Notepad", "notepad", 1},
      {"ÄRGER Editor", "ärger", 1},             // the shared case folding, beyond ASCII
      {"微信", "微信", 2},
      {"微信 (2)", "微信", 1},
      {"Note", "notepad", 0},
      {"Notepad", " notepad", 0},               // the hint is taken as it is
  };
  for (const Case& c : cases) EXPECT_EQ(windowTitleRank(c.title, c.hint), c.rank) << c.title << " / " << c.hint;
}

TEST(AppFocusTest, UsableWindow) {
  struct Case {
    const char* what;
    void (*change)(ScriptedWindow&);
    std::string executable;
    bool usable;
  };
  const Case cases[] = {
      {"plain", [](ScriptedWindow&) {}, kApp, true},
      {"path in other case", [](ScriptedWindow&) {}, "c:\\PROGRAM FILES\\app\\APP.EXE", true},
      {"other program", [](ScriptedWindow&) {}, kOther, false},
      {"unknown program asked for", [](ScriptedWindow& s) { s.executable.clear(); }, "", false},
      {"invisible", [](ScriptedWindow& s) { s.visible = false; }, kApp, false},
      {"minimised", [](ScriptedWindow& s) { s.minimised = true; }, kApp, false},
      {"empty client", [](ScriptedWindow& s) { s.client = WindowRect{0, 0, 0, 300}; }, kApp, false},
      {"client without height", [](ScriptedWindow& s) { s.client = WindowRect{0, 0, 300, 0}; }, kApp, false},
      {"cloaked", [](ScriptedWindow& s) { s.cloaked = true; }, kApp, false},
      {"closed meanwhile", [](ScriptedWindow& s) { s.gone = true; }, kApp, false},
  };
  for (const Case& c : cases) {
    ScriptedWindows windows;
    c.change(windows.add(window(10, "App", 800, 600)));
    EXPECT_EQ(visibleAppWindow(windows, 10, c.executable), c.usable) << c.what;
  }
  ScriptedWindows windows;
  windows.add(window(10, "App", 800, 600));
  EXPECT_FALSE(visibleAppWindow(windows, 0, kApp));
}

// The window that activation chooses among the enumerated ones.
TEST(AppFocusTest, ChoiceOfWindow) {
  struct Case {
    const char* what;
    std::vector<ScriptedWindow> windows;
    std::string hint;
    WindowHandle chosen;  // 0: none, activation fails without acting
  };
  auto owned = [](ScriptedWindow s) { s.owner = 99; return s; };
  auto hidden = [](ScriptedWindow s) { s.visible = false; return s; };
  auto hung = [](ScriptedWindow s) { s.hung = true; return s; };
  auto gone = [](ScriptedWindow s) { s.gone = true; return s; };
  const Case cases[] = {
      {"exact title beats a larger window that contains it",
       {window(10, "My Notes - App", 1600, 1000), window(20, " my notes ", 400, 300)}, "My Notes", 20},
      {"no hint: the larger window", {window(10, "My Notes - App", 400, 300), window(20, "My Notes", 1600, 1000)}, "",
       20},
      {"contained title beats a larger unrelated one", {window(10, "Other", 1600, 1000), window(20, "x notes", 400, 300)},
       "Notes", 20},
      {"equal rank and size: the one higher in the z-order", {window(10, "A", 800, 600), window(20, "B", 800, 600)}, "",
       10},
      {"equal rank, different size", {window(10, "A", 800, 600), window(20, "B", 800, 601)}, "", 20},
      {"owned windows are not candidates", {owned(window(10, "Notes", 1600, 1000)), window(20, "x", 10, 10)}, "Notes",
       20},
      {"invisible windows are not candidates", {hidden(window(10, "Notes", 800, 600))}, "Notes", 0},
      {"other programs are not candidates", {window(10, "Notes", 800, 600, kOther)}, "Notes", 0},
      {"a hung window is passed over", {hung(window(10, "Notes", 800, 600)), window(20, "Other", 300, 200)}, "Notes",
       20},
      {"a window closed during the enumeration", {gone(window(10, "Notes", 800, 600)), window(20, "x", 300, 200)},
       "Notes", 20},
      {"nothing of the program", {}, "", 0},
  };
  for (const Case& c : cases) {
    ScriptedWindows windows;
    for (const ScriptedWindow& w : c.windows) windows.add(w);
    windows.foregroundWindow = 77;  // someone else's window
    const bool ok = activateAppWindow(windows, kApp, c.hint);
    EXPECT_EQ(ok, c.chosen != 0) << c.what;
    EXPECT_EQ(windows.foregroundWindow, c.chosen != 0 ? c.chosen : 77) << c.what;
    if (c.chosen == 0) {
      EXPECT_THAT(windows.calls, IsEmpty()) << c.what;
    }
  }
}

TEST(AppFocusTest, EmptyExecutableNeverMatchesAnUnknownProcess) {
  ScriptedWindows windows;
  ScriptedWindow w = window(10, "Admin", 800, 600, "");
  windows.add(w);
  EXPECT_FALSE(activateAppWindow(windows, "", ""));
  EXPECT_THAT(windows.calls, IsEmpty());
}

TEST(AppFocusTest, MinimisedWindowIsRestoredFirst) {
  ScriptedWindows windows;
  ScriptedWindow w = window(10, "App", 800, 600);
  w.minimised = true;
  windows.add(w);
  windows.foregroundWindow = 0;
  EXPECT_TRUE(activateAppWindow(windows, kApp, ""));
  ASSERT_FALSE(windows.calls.empty());
  EXPECT_EQ(windows.calls.front(), "restore 10");
  ASSERT_FALSE(windows.waits.empty());
  EXPECT_EQ(windows.waits.front(), 40ms);
  EXPECT_FALSE(windows.find(10)->minimised);
}

TEST(AppFocusTest, DisabledWindowGivesWayToItsModalPopup) {
  struct Case {
    const char* what;
    bool ownerEnabled;
    bool popupVisible;
    WindowHandle target;
  };
  const Case cases[] = {
      {"disabled behind a visible dialog", false, true, 30},
      {"disabled, dialog hidden", false, false, 10},
      {"enabled: the window itself", true, true, 10},
  };
  for (const Case& c : cases) {
    ScriptedWindows windows;
    ScriptedWindow main = window(10, "App", 800, 600);
    main.enabled = c.ownerEnabled;
    main.popup = 30;
    ScriptedWindow dialog = window(30, "Save as", 400, 300);
    dialog.owner = 10;
    dialog.thread = main.thread;
    dialog.visible = c.popupVisible;
    windows.add(dialog);
    windows.add(main);
    windows.foregroundWindow = 0;
    EXPECT_TRUE(activateAppWindow(windows, kApp, "")) << c.what;
    EXPECT_EQ(windows.foregroundWindow, c.target) << c.what;
    EXPECT_THAT(windows.calls, ::testing::Contains("foreground " + std::to_string(c.target))) << c.what;
  }
}

TEST(AppFocusTest, AlreadyInFrontActsNot) {
  ScriptedWindows windows;
  windows.add(window(10, "App", 800, 600));
  windows.foregroundWindow = 10;
  EXPECT_TRUE(activateAppWindow(windows, kApp, ""));
  EXPECT_THAT(windows.calls, IsEmpty());
  EXPECT_THAT(windows.waits, IsEmpty());
}

TEST(AppFocusTest, InFrontButNotUsableIsRaisedAgain) {
  ScriptedWindows windows;
  ScriptedWindow w = window(10, "App", 800, 600);
  w.client = WindowRect{0, 0, 0, 0};
  windows.add(w);
  windows.foregroundWindow = 10;
  EXPECT_FALSE(activateAppWindow(windows, kApp, ""));
  EXPECT_THAT(windows.calls, ::testing::Contains("foreground 10"));
}

TEST(AppFocusTest, VerificationPollsEvery15MsFor350Ms) {
  {
    // The system hands the foreground over late: seen at the third poll.
    ScriptedWindows windows;
    windows.add(window(10, "App", 800, 600));
    windows.foregroundWindow = 77;
    windows.foregroundAfterWaits = 3;
    EXPECT_TRUE(activateAppWindow(windows, kApp, ""));
    EXPECT_THAT(windows.waits, ElementsAre(15ms, 15ms, 15ms));
  }
  {
    // Refused: every 15 ms until 350 ms have passed, then failure.
    ScriptedWindows windows;
    windows.add(window(10, "App", 800, 600));
    windows.foregroundWindow = 77;
    windows.refuseForeground = true;
    EXPECT_FALSE(activateAppWindow(windows, kApp, ""));
    ASSERT_EQ(windows.waits.size(), 24u);  // 0, 15, ... 345 ms: the last check before 350 ms
    for (auto w : windows.waits) EXPECT_EQ(w, 15ms);
  }
  {
    // In front, but cloaked by then: not verified.
    ScriptedWindows windows;
    ScriptedWindow w = window(10, "App", 800, 600);
    w.cloaked = true;
    windows.add(w);
    windows.foregroundWindow = 77;
    EXPECT_FALSE(activateAppWindow(windows, kApp, ""));
    EXPECT_EQ(windows.foregroundWindow, 10u);
  }
}

TEST(AppFocusTest, ForceForegroundAttachesRaisesAndDetaches) {
  struct Case {
    const char* what;
    std::uint32_t foregroundThread, targetThread;
    bool attachFails;
    std::vector<std::string> calls;
  };
  const std::vector<std::string> raise = {"topmost 10", "notopmost 10", "top 10", "foreground 10", "active 10"};
  auto with = [&](std::vector<std::string> before, std::vector<std::string> after) {
    before.insert(before.end(), raise.begin(), raise.end());
    before.insert(before.end(), after.begin(), after.end());
    return before;
  };
  const Case cases[] = {
      {"three threads", 5, 7, false, with({"attach 1 5", "attach 1 7"}, {"detach 1 7", "detach 1 5"})},
      {"target on the foreground's thread", 5, 5, false, with({"attach 1 5"}, {"detach 1 5"})},
      {"foreground on the calling thread", 1, 7, false, with({"attach 1 7"}, {"detach 1 7"})},
      {"target on the calling thread", 5, 1, false, with({"attach 1 5"}, {"detach 1 5"})},
      {"threads unknown", 0, 0, false, raise},
      {"attachments refused are not undone", 5, 7, true, with({"attach 1 5", "attach 1 7"}, {})},
  };
  for (const Case& c : cases) {
    ScriptedWindows windows;
    ScriptedWindow front = window(20, "Front", 800, 600, kOther);
    front.thread = c.foregroundThread;
    ScriptedWindow target = window(10, "App", 800, 600);
    target.thread = c.targetThread;
    windows.add(front);
    windows.add(target);
    windows.foregroundWindow = 20;
    windows.attachFails = c.attachFails;
    forceForegroundWindow(windows, 10, 0);  // the foreground is read when not given
    EXPECT_EQ(windows.calls, c.calls) << c.what;
    EXPECT_EQ(windows.windows.front().handle, 10u) << c.what;  // raised to the top
  }
}

TEST(AppFocusTest, ForceForegroundLeavesNullAndHungTargets) {
  ScriptedWindows windows;
  ScriptedWindow w = window(10, "App", 800, 600);
  w.hung = true;
  windows.add(w);
  forceForegroundWindow(windows, 0, 0);
  forceForegroundWindow(windows, 10, 0);
  EXPECT_THAT(windows.calls, IsEmpty());
}

TEST(AppFocusTest, OwnProcess) {
  const std::string own = pathToUtf8(currentExecutable());
  ASSERT_FALSE(own.empty());
  std::string upper = own;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string backslashed = own;
  for (char& ch : backslashed) ch = ch == '/' ? '\\' : ch;
  const std::size_t cut = own.find_last_of("\\/");
  ASSERT_NE(cut, std::string::npos);
  const std::string dotted = own.substr(0, cut) + "/./" + own.substr(cut + 1);
  const std::string doubled = own.substr(0, cut) + "\\\\" + own.substr(cut + 1);
  const std::string upAndBack = own.substr(0, cut) + "/sub/../" + own.substr(cut + 1);

  struct Case {
    std::string path;
    bool ours;
  };
  const Case cases[] = {
      {"", false},
      {own, true},
      {upper, true},
      {backslashed, true},
      {dotted, true},
      {doubled, true},
      {upAndBack, true},
      {own + ".old", false},
      {"C:\\Program Files\\ZELT\\zelt-ai-desktop.exe", true},
      {"D:\\x\\ZELT-AI-Desktop-2026.01.02.rc1.exe", true},
      {"zelt-ai-desktop", true},
      {"C:/Users/u/AppData/Local/Temp/Zelt-Ai-Desktop-Update.exe", true},
      {"C:\\zelt-ai-desktop\\notepad.exe", false},  // only the file name counts
      {"C:\\Program Files\\ZELT\\zelt-desktop.exe", false},
      {"C:\\Windows\\notepad.exe", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isOurClientWindowProcess(c.path), c.ours) << c.path;
  // Against a given path of our own, as on Windows.
  EXPECT_TRUE(isOurClientWindowProcess("c:/program files/zelt/./ZELT-DESKTOP.EXE",
                                       "C:\\Program Files\\ZELT\\zelt-desktop.exe"));
  EXPECT_TRUE(isOurClientWindowProcess("C:\\Program Files\\ZELT\\bin\\..\\zelt-desktop.exe",
                                       "C:\\Program Files\\ZELT\\zelt-desktop.exe"));
  EXPECT_FALSE(isOurClientWindowProcess("C:\\Program Files\\zelt-desktop.exe",
                                        "C:\\Program Files\\ZELT\\zelt-desktop.exe"));
  EXPECT_FALSE(isOurClientWindowProcess("C:\\..\\zelt-desktop.exe", "D:\\zelt-desktop.exe"));
  EXPECT_TRUE(isOurClientWindowProcess("C:\\..\\zelt-desktop.exe", "C:\\zelt-desktop.exe"));
}

class YieldTest : public ::testing::Test {
protected:
  static constexpr WindowHandle kNative = 5;
  void SetUp() override {
    ScriptedWindow native = window(kNative, "ZELT AI 电脑端", 1000, 700, pathToUtf8(currentExecutable()));
    windows.add(native);
    windows.foregroundWindow = kNative;
    setNativeWindowProvider([] { return kNative; });
  }
  void TearDown() override { setNativeWindowProvider(nullptr); }
  ScriptedWindows windows;
};

TEST_F(YieldTest, NoNativeWindowOrNotInFront) {
  windows.add(window(10, "App", 800, 600));
  setNativeWindowProvider(nullptr);
  yieldNativeWindowForAutomation(windows, true)();
  setNativeWindowProvider([] { return WindowHandle{0}; });
  yieldNativeWindowForAutomation(windows, true)();
  setNativeWindowProvider([] { return kNative; });
  windows.foregroundWindow = 10;
  yieldNativeWindowForAutomation(windows, true)();
  EXPECT_THAT(windows.calls, IsEmpty());
  EXPECT_THAT(windows.waits, IsEmpty());
  EXPECT_FALSE(windows.find(kNative)->minimised);
}

TEST_F(YieldTest, FirstQualifyingWindowInZOrder) {
  auto with = [](ScriptedWindow s, void (*change)(ScriptedWindow&)) {
    change(s);
    return s;
  };
  const std::string explorer = "C:\\Windows\\explorer.exe";
  // Each refused for one reason, above the one that qualifies.
  windows.add(with(window(11, "hidden", 800, 600), [](ScriptedWindow& s) { s.visible = false; }));
  windows.add(with(window(12, "minimised", 800, 600), [](ScriptedWindow& s) { s.minimised = true; }));
  windows.add(with(window(13, "owned", 800, 600), [](ScriptedWindow& s) { s.owner = 10; }));
  windows.add(with(window(14, "cloaked", 800, 600), [](ScriptedWindow& s) { s.cloaked = true; }));
  windows.add(window(15, "narrow", 199, 600));
  windows.add(window(16, "low", 800, 149));
  windows.add(window(17, "unknown process", 800, 600, ""));
  windows.add(window(18, "terminal", 800, 600, "C:\\Windows\\System32\\CMD.exe"));
  windows.add(window(19, "ours", 800, 600, "C:\\Apps\\zelt-ai-desktop-old.exe"));
  windows.add(window(20, "ours too", 800, 600, pathToUtf8(currentExecutable())));
  windows.add(with(window(21, "desktop", 1280, 800, "C:\\Windows\\explorer.exe"),
                   [](ScriptedWindow& s) { s.className = "progman"; }));
  windows.add(with(window(22, "desktop", 1280, 800, "C:\\Windows\\EXPLORER.EXE"),
                   [](ScriptedWindow& s) { s.className = "WorkerW"; }));
  windows.add(with(window(23, "taskbar", 1280, 800, explorer),
                   [](ScriptedWindow& s) { s.className = "Shell_TrayWnd"; }));
  windows.add(with(window(24, "hung", 800, 600), [](ScriptedWindow& s) { s.hung = true; }));
  windows.add(with(window(25, "gone", 800, 600), [](ScriptedWindow& s) { s.gone = true; }));
  windows.add(with(window(30, "a folder", 200, 150, explorer),
                   [](ScriptedWindow& s) { s.className = "CabinetWClass"; }));
  windows.add(window(31, "second", 800, 600));

  auto restore = yieldNativeWindowForAutomation(windows, true);
  EXPECT_EQ(windows.foregroundWindow, 30u);
  EXPECT_THAT(windows.calls, ::testing::Contains("foreground 30"));
  EXPECT_THAT(windows.calls, ::testing::Contains("attach 1 5"));  // the native window was in front
  EXPECT_THAT(windows.waits, ElementsAre(180ms));
  windows.calls.clear();
  restore();
  EXPECT_THAT(windows.calls, IsEmpty());
  EXPECT_FALSE(windows.find(kNative)->minimised);
}

TEST_F(YieldTest, NothingToYieldTo) {
  // Only the desktop, the taskbar and the client itself.
  ScriptedWindow desktop = window(21, "", 1280, 800, "C:\\Windows\\explorer.exe");
  desktop.className = "Progman";
  ScriptedWindow taskbar = window(23, "", 1280, 40, "C:\\Windows\\explorer.exe");
  taskbar.className = "Shell_TrayWnd";
  windows.add(desktop);
  windows.add(taskbar);

  auto nothing = yieldNativeWindowForAutomation(windows, false);
  EXPECT_THAT(windows.calls, IsEmpty());
  EXPECT_THAT(windows.waits, IsEmpty());
  nothing();
  EXPECT_THAT(windows.calls, IsEmpty());

  auto restore = yieldNativeWindowForAutomation(windows, true);
  EXPECT_THAT(windows.calls, ElementsAre("minimise 5"));
  EXPECT_THAT(windows.waits, ElementsAre(180ms));
  EXPECT_TRUE(windows.find(kNative)->minimised);
  restore();
  EXPECT_THAT(windows.calls, ElementsAre("minimise 5", "restore 5"));
  EXPECT_FALSE(windows.find(kNative)->minimised);
}

}  // namespace
}  // namespace zelt
