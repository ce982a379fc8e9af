// Window focus, the foreground window and the control-labels helper on a real Win32 desktop
// (Wine on Xvfb here), with windows opened by the test-window program and its copies.
#include "system/wide_windows.h"

#include <objbase.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include "core/text.h"
#include "desktop/app_focus.h"
#include "desktop/control_labels.h"
#include "desktop/window_checks.h"
#include "desktop/window_system.h"
#include "support/desktop_session_windows.h"
#include "support/sandbox.h"
#include "system/paths.h"
#include "system/process.h"

namespace zelt {
namespace {

using namespace std::chrono_literals;
using test::becomesForeground;
using test::startDesktopDetached;
using test::TestWindows;
using test::testWindowProgram;

std::string hex(HWND w) {
  char text[32];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(w)));
  return text;
}

class FocusTest : public test::SandboxTest {
protected:
  static void SetUpTestSuite() { startDesktopDetached(); }
  void SetUp() override { ASSERT_TRUE(std::filesystem::exists(testWindowProgram())) << testWindowProgram(); }
  void TearDown() override { setNativeWindowProvider(nullptr); }

  // A copy of the test-window program under another name: another program's path.
  std::filesystem::path copy(const std::string& name) {
    const std::filesystem::path p = sandbox / name;
    std::filesystem::copy_file(testWindowProgram(), p);
    return p;
  }

  std::unique_ptr<TestWindows> start(const std::filesystem::path& program, std::vector<std::wstring> args) {
    auto w = std::make_unique<TestWindows>(program, args);
    EXPECT_TRUE(w->started()) << program;
    return w;
  }
};

TEST_F(FocusTest, ForegroundWindowIsExact) {
  auto app = start(testWindowProgram(), {L"--window", L"Focus probe 焦点", L"400", L"300"});
  HWND w = app->window(L"Focus probe 焦点");
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(becomesForeground(w));
  const ForegroundWindowInfo info = foregroundWindow();
  EXPECT_EQ(info.focus, hex(w) + ":" + std::to_string(app->pid()));
  EXPECT_EQ(info.title, "Focus probe 焦点");
  EXPECT_TRUE(sameWindowsName(info.process, app->path())) << info.process << " / " << app->path();
  EXPECT_EQ(systemWindows().foreground(), reinterpret_cast<std::uintptr_t>(w));
}

TEST_F(FocusTest, ForegroundTitlesCutOrBrokenBecomeReplacementCharacters) {
  // 254 letters, then a pair that the 256-unit buffer cuts after its first half; and a lone
  // surrogate in the middle of a title.
  const std::wstring cut = std::wstring(254, L'a') + L"\U0001F600" + L"tail";
  const std::wstring lone = std::wstring(L"x") + wchar_t(0xD800) + L"y";
  for (const auto& [title, expected] : {std::pair{cut, std::string(254, 'a') + "\xEF\xBF\xBD"},
                                        std::pair{lone, std::string("x\xEF\xBF\xBDy")}}) {
    auto app = start(testWindowProgram(), {L"--window", title, L"400", L"300"});
    HWND w = app->window(title);
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(becomesForeground(w));
    const ForegroundWindowInfo info = foregroundWindow();
    EXPECT_EQ(info.title, expected);
    EXPECT_TRUE(validUtf8(info.title));
    EXPECT_FALSE(info.focus.empty());
    // The window system reads up to 511 units: the whole title.
    EXPECT_TRUE(validUtf8(systemWindows().title(reinterpret_cast<std::uintptr_t>(w))));
  }
}

TEST_F(FocusTest, ActivationPicksTheExactTitleOverALargerWindow) {
  auto app = start(testWindowProgram(), {L"--window", L"Notes", L"300", L"200", L"--window", L"Notes - big", L"900",
                                         L"700"});
  HWND exact = app->window(L"Notes");
  HWND big = app->window(L"Notes - big");
  ASSERT_NE(exact, nullptr);
  ASSERT_NE(big, nullptr);
  ASSERT_TRUE(becomesForeground(big));
  EXPECT_TRUE(activateAppWindow(app->path(), "notes"));
  EXPECT_EQ(GetForegroundWindow(), exact);
  // Without a hint the larger window wins.
  EXPECT_TRUE(activateAppWindow(app->path(), ""));
  EXPECT_EQ(GetForegroundWindow(), big);
}

TEST_F(FocusTest, ActivationRestoresAMinimisedWindow) {
  auto app = start(copy("minimised-app.exe"), {L"--window", L"Small", L"400", L"300", L"--minimised"});
  auto front = start(testWindowProgram(), {L"--window", L"In front", L"500", L"400"});
  HWND small = app->window(L"Small");
  ASSERT_NE(small, nullptr);
  ASSERT_TRUE(becomesForeground(front->window(L"In front")));
  ASSERT_TRUE(IsIconic(small));
  EXPECT_TRUE(activateAppWindow(app->path(), "Small"));
  EXPECT_FALSE(IsIconic(small));
  EXPECT_EQ(GetForegroundWindow(), small);
}

TEST_F(FocusTest, ActivationTakesTheModalPopupOfADisabledWindow) {
  auto app = start(copy("modal-app.exe"), {L"--window", L"Owner", L"600", L"400", L"--modal", L"Dialog"});
  HWND owner = app->window(L"Owner");
  HWND dialog = app->window(L"Dialog");
  ASSERT_NE(owner, nullptr);
  ASSERT_NE(dialog, nullptr);
  ASSERT_FALSE(IsWindowEnabled(owner));
  auto front = start(testWindowProgram(), {L"--window", L"In front", L"500", L"400"});
  ASSERT_TRUE(becomesForeground(front->window(L"In front")));
  EXPECT_TRUE(activateAppWindow(app->path(), "Owner"));
  EXPECT_EQ(GetForegroundWindow(), dialog);
}

TEST_F(FocusTest, ActivationRaisesAnotherProcessWindow) {
  auto first = start(copy("first-app.exe"), {L"--window", L"First", L"500", L"400"});
  auto second = start(copy("second-app.exe"), {L"--window", L"Second", L"500", L"400"});
  HWND a = first->window(L"First");
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(becomesForeground(second->window(L"Second")));
  EXPECT_TRUE(activateAppWindow(first->path(), ""));
  EXPECT_EQ(GetForegroundWindow(), a);
  EXPECT_FALSE(activateAppWindow(win::utf8(sandbox / "not-running.exe"), ""));
}

TEST_F(FocusTest, HungWindowIsPassedOver) {
  auto hung = start(copy("hung-app.exe"), {L"--window", L"Hung", L"500", L"400", L"--hang", L"--seconds", L"90"});
  HWND h = hung->window(L"Hung");
  ASSERT_NE(h, nullptr);
  auto front = start(testWindowProgram(), {L"--window", L"In front", L"500", L"400"});
  HWND f = front->window(L"In front");
  ASSERT_TRUE(becomesForeground(f));
  // The system calls a window hung once its thread has not taken messages for about 5 s.
  bool reported = false;
  for (int i = 0; i < 150 && !reported; ++i) {
    reported = IsHungAppWindow(h) != FALSE;
    if (!reported) std::this_thread::sleep_for(100ms);
  }
  if (!reported) GTEST_SKIP() << "this system never reported the window hung within 15 s";
  // Passed over: nothing waits on its thread (the call is over while the program still hangs;
  // a call that waited on it would return only once the program has ended), and the window in
  // front stays.
  EXPECT_FALSE(activateAppWindow(hung->path(), "Hung"));
  EXPECT_TRUE(hung->running());
  EXPECT_TRUE(IsHungAppWindow(h));
  EXPECT_EQ(GetForegroundWindow(), f);
  EXPECT_FALSE(visibleAppWindow(reinterpret_cast<std::uintptr_t>(f), hung->path()));
}

TEST_F(FocusTest, StepAsideToAnotherWindow) {
  auto work = start(copy("work-app.exe"), {L"--window", L"Work", L"800", L"600"});
  auto native = start(copy("zelt-ai-desktop-window.exe"), {L"--window", L"Native", L"600", L"400"});
  HWND workWindow = work->window(L"Work");
  HWND nativeWindow = native->window(L"Native");
  ASSERT_NE(workWindow, nullptr);
  ASSERT_TRUE(becomesForeground(nativeWindow));
  const auto handle = static_cast<WindowHandle>(reinterpret_cast<std::uintptr_t>(nativeWindow));
  setNativeWindowProvider([handle] { return handle; });
  auto restore = yieldNativeWindowForAutomation(true);
  EXPECT_EQ(GetForegroundWindow(), workWindow);
  EXPECT_FALSE(IsIconic(nativeWindow));
  restore();
  EXPECT_FALSE(IsIconic(nativeWindow));
}

TEST_F(FocusTest, StepAsideWithNothingToYieldTo) {
  auto native = start(copy("zelt-ai-desktop-window.exe"), {L"--window", L"Native", L"600", L"400"});
  HWND nativeWindow = native->window(L"Native");
  ASSERT_TRUE(becomesForeground(nativeWindow));
  const auto handle = static_cast<WindowHandle>(reinterpret_cast<std::uintptr_t>(nativeWindow));
  setNativeWindowProvider([handle] { return handle; });
  // Flag off: nothing happens.
  yieldNativeWindowForAutomation(false)();
  EXPECT_EQ(GetForegroundWindow(), nativeWindow);
  EXPECT_FALSE(IsIconic(nativeWindow));
  // Flag on: minimised, and the restore action brings it back.
  auto restore = yieldNativeWindowForAutomation(true);
  EXPECT_TRUE(IsIconic(nativeWindow));
  restore();
  EXPECT_FALSE(IsIconic(nativeWindow));
}

std::filesystem::path clientProgram() {
  return currentExecutable().parent_path() / std::filesystem::u8path(ZELT_DESKTOP_RELATIVE);
}

TEST_F(FocusTest, LabelsThroughUIAutomation) {
  // The helper needs the UI Automation class; where it is not registered the path cannot run.
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  constexpr GUID kCuiAutomation = {0xff48dba4, 0x60ef, 0x4201, {0xaa, 0x87, 0x54, 0x10, 0x3e, 0xef, 0x59, 0x4e}};
  constexpr GUID kIUIAutomation = {0x30cbe57d, 0xd9d0, 0x452a, {0xab, 0x13, 0x7a, 0xc5, 0xac, 0x48, 0x25, 0xee}};
  void* automation = nullptr;
  const HRESULT hr = CoCreateInstance(kCuiAutomation, nullptr, CLSCTX_INPROC_SERVER, kIUIAutomation, &automation);
  if (automation != nullptr) static_cast<IUnknown*>(automation)->Release();
  CoUninitialize();

  auto app = start(testWindowProgram(), {L"--window", L"Buttons", L"600", L"300", L"--button", L"Plain",
                                         L"--annotated-button", L"Save"});
  HWND window = app->window(L"Buttons");
  ASSERT_NE(window, nullptr);
  // The buttons come a moment after their window.
  HWND plain = nullptr;
  HWND annotated = nullptr;
  for (int i = 0; i < 500 && (plain == nullptr || annotated == nullptr); ++i) {
    plain = FindWindowExW(window, nullptr, L"BUTTON", L"Plain");
    annotated = FindWindowExW(window, nullptr, L"BUTTON", L"");
    if (plain == nullptr || annotated == nullptr) std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(annotated, nullptr);
  const auto id = [](HWND w) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(w)); };

  if (FAILED(hr)) {
    // The helper fails as a whole, and the caller adds no labels.
    EXPECT_EQ(controlLabelsFrom(clientProgram(), id(window), {id(annotated)}), std::nullopt);
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(hr));
    GTEST_SKIP() << "UI Automation is not available here: CoCreateInstance of CUIAutomation answered " << code
                 << (hr == REGDB_E_CLASSNOTREG ? " (class not registered)" : "")
                 << "; the helper exits 1 and no labels are added";
  }
  std::optional<ControlLabels> labels = controlLabelsFrom(clientProgram(), id(window), {id(annotated), id(plain)});
  ASSERT_TRUE(labels);
  EXPECT_EQ(labels->at(controlId(id(annotated))), "Save");
  EXPECT_EQ(labels->at(controlId(id(plain))), "Plain");
  // A button of another window is not read.
  EXPECT_EQ(controlLabelsFrom(clientProgram(), id(window) + 4, {id(plain)}), (ControlLabels{}));
}

TEST_F(FocusTest, DetachedHandlesAreNotInherited) {
  // The standard handles of this process (CTest's pipes) lose their inherit flag.
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE h = GetStdHandle(which);
    if (h != nullptr && h != INVALID_HANDLE_VALUE) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  EXPECT_FALSE(detachLaunchHandles());
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE h = GetStdHandle(which);
    DWORD flags = 0;
    if (h != nullptr && h != INVALID_HANDLE_VALUE && GetHandleInformation(h, &flags)) {
      EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u) << which;
    }
  }
}

}  // namespace
}  // namespace zelt
