// Capture and input over a scripted desktop system: what is grabbed and how it is described, and
// the exact events, groupings and pauses of every input, including every way out of one.
#include "desktop/visual.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "core/text.h"
#include "desktop/applications.h"
#include "desktop/control.h"
#include "desktop/jpeg.h"
#include "desktop/window_checks.h"
#include "support/scripted_visual.h"

namespace zelt {
namespace {

using test::ScriptedChild;
using test::ScriptedVisual;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

const ForegroundWindowInfo kNotepad{"a1:100", "记事本", R"(C:\Windows\System32\notepad.exe)"};
const ForegroundWindowInfo kWechat{"b2:200", "微信", R"(C:\Program Files\Tencent\WeChat\WeChat.exe)"};
const ForegroundWindowInfo kCmd{"c3:300", "命令提示符", R"(C:\Windows\System32\cmd.exe)"};

// A visible foreground window at the rectangle, with the identity.
void window(ScriptedVisual& s, const ForegroundWindowInfo& who, WindowRect r, WindowHandle handle = 0xa1) {
  s.front = who;
  s.foregroundWindow = handle;
  s.rect = r;
}

ControlInput input(std::string type, std::int64_t x = 0, std::int64_t y = 0) {
  ControlInput in;
  in.type = std::move(type);
  in.x = x;
  in.y = y;
  if (in.type == "click" || in.type == "double_click" || in.type == "drag") in.button = "left";
  return in;
}

// --- the interactive desktop ------------------------------------------------------------------

TEST(InteractiveDesktopTest, OnlyTheNormalDesktopIsControlled) {
  struct Case {
    InputDesktopName desktop;
    std::string_view error;
  };
  const Case cases[] = {
      {{true, "Default"}, ""},
      {{true, "default"}, ""},
      {{false, std::nullopt}, kDesktopLocked},
      {{true, std::nullopt}, kDesktopNotDefault},
      {{true, "Winlogon"}, kDesktopNotDefault},
      {{true, ""}, kDesktopNotDefault},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.desktop.name.value_or("(unread)"));
    ScriptedVisual s;
    s.desktop = c.desktop;
    window(s, kNotepad, {0, 0, 800, 600});
    EXPECT_EQ(interactiveDesktop(s).message(), c.error);
    if (c.error.empty()) continue;
    // Neither a capture nor an input goes further than the check.
    for (bool visual : {false, true}) {
      ScriptedVisual t;
      t.desktop = c.desktop;
      Result<ScreenCapture> taken = captureWindowsArea(t, visual);
      ASSERT_FALSE(taken);
      EXPECT_EQ(taken.error().message(), c.error);
      EXPECT_THAT(t.calls, ElementsAre("input desktop"));
    }
    EXPECT_EQ(synthesizeInput(s, Context(), input("click", 5000, 5000), {0, 0, 800, 600}, {}).message(), c.error);
    EXPECT_TRUE(s.sent.empty());
  }
}

// --- capture ----------------------------------------------------------------------------------

TEST(CaptureTest, PictureSizesAndTheAreaGrabbed) {
  struct Case {
    bool visual;
    ScreenArea screen;
    WindowRect windowRect;
    std::string grab;  // the grab line, or empty when the capture fails
    std::string_view error;
  };
  const Case cases[] = {
      {false, {0, 0, 1920, 1080}, {}, "grab 0,0 1920x1080 -> 1280x720", ""},
      {false, {0, 0, 2560, 1600}, {}, "grab 0,0 2560x1600 -> 1152x720", ""},
      {false, {0, 0, 1080, 1920}, {}, "grab 0,0 1080x1920 -> 405x720", ""},
      {false, {-1920, -300, 3840, 1380}, {}, "grab -1920,-300 3840x1380 -> 1280x460", ""},
      {false, {0, 0, 1, 1}, {}, "grab 0,0 1x1 -> 1x1", ""},
      {false, {0, 0, 65536, 2}, {}, "grab 0,0 65536x2 -> 1280x1", ""},
      {false, {0, 0, 0, 1080}, {}, "", kScreenUnreadable},
      {false, {0, 0, 65537, 1080}, {}, "", kScreenUnreadable},
      {false, {0, 0, 1920, 65537}, {}, "", kScreenUnreadable},
      // Visual: the foreground window, clipped to the virtual screen.
      {true, {0, 0, 1920, 1080}, {100, 50, 900, 650}, "grab 100,50 800x600 -> 800x600", ""},
      {true, {0, 0, 1920, 1080}, {1500, -100, 2300, 500}, "grab 1500,0 420x500 -> 420x500", ""},
      {true, {-1920, 0, 3840, 1080}, {-1900, 10, -100, 1010}, "grab -1900,10 1800x1000 -> 1280x711", ""},
      {true, {0, 0, 1920, 1080}, {0, 0, 50, 50}, "grab 0,0 50x50 -> 50x50", ""},
      // Entirely off the screen: nothing of it can be read.
      {true, {0, 0, 1920, 1080}, {2000, 0, 2600, 500}, "", kScreenUnreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.grab + std::string(c.error));
    ScriptedVisual s;
    s.screen = c.screen;
    window(s, kNotepad, c.windowRect);
    Result<ScreenCapture> taken = captureWindowsArea(s, c.visual);
    EXPECT_THAT(s.only({"grab"}), c.grab.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.grab});
    if (!c.error.empty()) {
      ASSERT_FALSE(taken);
      EXPECT_EQ(taken.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(taken) << taken.error().message();
    EXPECT_EQ(taken->desktop, c.screen);
    EXPECT_EQ(taken->visual, c.visual);
    const std::optional<RgbPicture> picture = decodeJpeg(taken->jpeg);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->size, (PictureSize{taken->width, taken->height}));
    EXPECT_EQ(taken->focus, kNotepad.focus);
    EXPECT_EQ(taken->process, kNotepad.process);
  }
}

TEST(CaptureTest, PixelsKeepTheirColoursAndQualityFollowsTheKindOfCapture) {
  ScriptedVisual s;
  s.screen = {0, 0, 640, 480};
  window(s, kNotepad, {0, 0, 640, 480});
  // Blue on the left half, red on the right, in the grab's blue-green-red order.
  s.paint = [](std::int64_t x, std::int64_t) {
    return x < 320 ? std::array<std::uint8_t, 3>{255, 0, 0} : std::array<std::uint8_t, 3>{0, 0, 255};
  };
  for (const auto& [visual, quality] : {std::pair{false, 55}, std::pair{true, 85}}) {
    Result<ScreenCapture> taken = captureWindowsArea(s, visual);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->jpeg, encodeJpegBgrx(s.grabbed.data(), {640, 480}, quality));
    const std::optional<RgbPicture> picture = decodeJpeg(taken->jpeg);
    ASSERT_TRUE(picture);
    const std::uint8_t* left = picture->pixel(100, 240);
    const std::uint8_t* right = picture->pixel(540, 240);
    EXPECT_LT(left[0], 16);
    EXPECT_GT(left[2], 240);  // blue
    EXPECT_GT(right[0], 240);  // red
    EXPECT_LT(right[2], 16);
  }
}

TEST(CaptureTest, ABusyPictureFallsBackToTheLowestQuality) {
  ScriptedVisual s;
  window(s, kNotepad, {0, 0, 1280, 720});
  s.screen = {0, 0, 1280, 720};
  std::mt19937 random(7);
  s.paint = [&](std::int64_t, std::int64_t) {
    const std::uint32_t v = random();
    return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                       static_cast<std::uint8_t>(v >> 16)};
  };
  Result<ScreenCapture> taken = captureWindowsArea(s, true);
  ASSERT_TRUE(taken);
  ASSERT_GT(encodeJpegBgrx(s.grabbed.data(), {1280, 720}, 85).size(), 512000u);
  EXPECT_EQ(taken->jpeg, encodeJpegBgrx(s.grabbed.data(), {1280, 720}, 25));
}

TEST(CaptureTest, AWindowNotWorthItsOwnPictureGivesTheScreenAndADesktopOnlyWhenThatLaundersNothing) {
  const std::string explorer = systemExecutable("explorer.exe");
  const ForegroundWindowInfo desktop{"desktop", "Windows 桌面", explorer};
  const ForegroundWindowInfo unknown{"", "某程序", ""};
  struct Case {
    std::string name;
    ForegroundWindowInfo front;
    WindowHandle handle;
    WindowRect rect;
    bool minimised;
    ForegroundWindowInfo described;
  };
  const Case cases[] = {
      {"minimised", kNotepad, 0xa1, {0, 0, 800, 600}, true, desktop},
      {"40 pixels wide", kNotepad, 0xa1, {0, 0, 40, 600}, false, desktop},
      {"49 pixels high", kNotepad, 0xa1, {0, 0, 800, 49}, false, desktop},
      {"no foreground window", {}, 0, {}, false, desktop},
      {"minimised terminal", kCmd, 0xc3, {0, 0, 800, 600}, true, kCmd},
      {"tiny terminal", kCmd, 0xc3, {0, 0, 20, 20}, false, kCmd},
      {"minimised unknown process", unknown, 0xd4, {0, 0, 800, 600}, true, unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedVisual s;
    window(s, c.front, c.rect, c.handle);
    s.windowMinimised = c.minimised;
    s.children[c.handle] = {ScriptedChild{.handle = 0x77, .text = "OK", .rect = WindowRect{-32000, -32000, -31900, -31970}}};
    Result<ScreenCapture> taken = captureWindowsArea(s, true);
    ASSERT_TRUE(taken) << taken.error().message();
    EXPECT_EQ(taken->area, s.screen);
    EXPECT_EQ((ForegroundWindowInfo{taken->focus, taken->window, taken->process}), c.described);
    EXPECT_THAT(taken->controls, IsEmpty());
    // The retries for an empty identity: five of 25 ms, then the answer stands.
    const std::size_t sleeps = s.only({"sleep"}).size();
    EXPECT_EQ(sleeps, c.front.focus.empty() ? 5u : 0u);
  }
}

TEST(CaptureTest, AnIdentityThatAppearsDuringTheRetriesIsUsed) {
  ScriptedVisual s;
  window(s, kNotepad, {0, 0, 800, 600});
  s.frontQueue = {{}, {}, kNotepad};
  Result<ScreenCapture> taken = captureWindowsArea(s, true);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->focus, kNotepad.focus);
  EXPECT_EQ(taken->area, (ScreenArea{0, 0, 800, 600}));
  EXPECT_THAT(s.only({"sleep"}), ElementsAre("sleep 25", "sleep 25"));
}

TEST(CaptureTest, ASwitchOfWindowsWhileTakingThePictureOrTheControlsDiscardsIt) {
  struct Case {
    std::string name;
    bool visual;
    std::deque<ForegroundWindowInfo> answers;  // then kWechat for every later call
    std::string_view error;
  };
  const Case cases[] = {
      {"screen, switched during the grab", false, {kNotepad}, kForegroundChanged},
      {"visual, switched during the grab", true, {kNotepad}, kForegroundChanged},
      {"visual, switched while reading the controls", true, {kNotepad, kNotepad}, kControlsForegroundChanged},
      {"visual, still in front", true, {kNotepad, kNotepad, kNotepad}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedVisual s;
    window(s, kWechat, {0, 0, 800, 600});
    s.frontQueue = c.answers;
    Result<ScreenCapture> taken = captureWindowsArea(s, c.visual);
    if (c.error.empty()) {
      EXPECT_TRUE(taken);
    } else {
      ASSERT_FALSE(taken);
      EXPECT_EQ(taken.error().message(), c.error);
    }
  }
  // The desktop stand-in: nothing in front afterwards still counts as the desktop.
  ScriptedVisual s;
  window(s, kNotepad, {0, 0, 800, 600});
  s.windowMinimised = true;
  s.frontQueue = {kNotepad, {}};
  s.front = kNotepad;
  EXPECT_TRUE(captureWindowsArea(s, true));
  // ...but another window in front afterwards does not.
  s.frontQueue = {kNotepad, kWechat};
  Result<ScreenCapture> switched = captureWindowsArea(s, true);
  ASSERT_FALSE(switched);
  EXPECT_EQ(switched.error().message(), kForegroundChanged);
}

TEST(CaptureTest, AGrabFailureIsReportedAndNothingIsKept) {
  for (std::string_view message : {kScreenNoAccess, kScreenNoContext, kScreenNoBuffer, kScreenGrabFailed}) {
    ScriptedVisual s;
    window(s, kNotepad, {0, 0, 800, 600});
    s.grabError = std::string(message);
    Result<ScreenCapture> taken = captureWindowsArea(s, true);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().message(), message);
  }
}

// --- labelled buttons -------------------------------------------------------------------------

TEST(ButtonControlsTest, CaptionsPlacesAndTheChildrenLeftOut) {
  ScriptedVisual s;
  const ScreenArea area{-1000, 0, 1000, 500};
  auto at = [](std::int64_t l, std::int64_t t, std::int64_t r, std::int64_t b) { return WindowRect{l, t, r, b}; };
  s.children[1] = {
      {.handle = 0x10, .text = "&Save", .rect = at(-1000, 0, -900, 40)},
      {.handle = 0x11, .text = "发送 &S", .rect = at(-500, 200, -400, 240)},
      {.handle = 0x12, .text = "Tom && Jerry", .rect = at(-500, 300, -400, 340)},
      {.handle = 0x13, .text = "  Spaced\t", .rect = at(-500, 400, -400, 440)},
      {.handle = 0x14, .className = "BUTTON", .text = "Upper", .rect = at(-300, 0, -200, 40)},
      {.handle = 0x15, .className = "Static", .text = "Label", .rect = at(-300, 100, -200, 140)},
      {.handle = 0x16, .text = "Line\nbreak", .rect = at(-300, 200, -200, 240)},
      {.handle = 0x17, .text = "Carriage\rreturn", .rect = at(-300, 200, -200, 240)},
      {.handle = 0x18, .text = std::string("Nul\0byte", 8), .rect = at(-300, 200, -200, 240)},
      {.handle = 0x19, .text = "Disabled", .rect = at(-300, 200, -200, 240), .enabled = false},
      {.handle = 0x1a, .text = "Hidden", .rect = at(-300, 200, -200, 240), .visible = false},
      {.handle = 0x1b, .text = "Unreadable", .rect = std::nullopt},
      {.handle = 0x1c, .text = "Empty", .rect = at(-300, 200, -300, 240)},
      {.handle = 0x1d, .text = "Outside", .rect = at(100, 200, 200, 240)},
      {.handle = 0x1e, .text = "Below", .rect = at(-300, 480, -200, 540)},
      // Its centre (-3 + 0) / 2 = -1 is the area's last column.
      {.handle = 0x1f, .text = "Edge", .rect = at(-3, 0, 0, 2)},
      {.handle = 0x20, .text = "Label me", .rect = at(-800, 200, -700, 240)},
  };
  const std::vector<ScreenControl> controls = windowButtonControls(s, 1, area);
  EXPECT_THAT(controls, ElementsAre(ScreenControl{"c10", "Save", 50, 40}, ScreenControl{"c11", "发送 S", 550, 440},
                                    ScreenControl{"c12", "Tom  Jerry", 550, 640},
                                    ScreenControl{"c13", "Spaced", 550, 840}, ScreenControl{"c14", "Upper", 750, 40},
                                    ScreenControl{"c1f", "Edge", 999, 2},
                                    ScreenControl{"c20", "Label me", 250, 440}));
  EXPECT_THAT(s.only({"labels"}), IsEmpty());
}

TEST(ButtonControlsTest, TheTruncatingCentreOfAButtonAtNegativeCoordinates) {
  ScriptedVisual s;
  s.children[1] = {
      {.handle = 0x1, .text = "Half in", .rect = WindowRect{-1, 10, 0, 20}},    // (-1 + 0) / 2 = 0: inside
      {.handle = 0x2, .text = "Out", .rect = WindowRect{-3, 10, 0, 20}},        // (-3 + 0) / 2 = -1: outside
  };
  EXPECT_THAT(windowButtonControls(s, 1, {0, 0, 100, 100}), ElementsAre(ScreenControl{"c1", "Half in", 0, 150}));
}

TEST(ButtonControlsTest, ButtonsWithoutCaptionAskTheHelperAndStayOutWithoutAnAnswer) {
  struct Case {
    std::string name;
    std::optional<ControlLabels> labels;
    std::vector<ScreenControl> listed;
  };
  const Case cases[] = {
      {"labelled by the helper", ControlLabels{{"c2", "打开"}, {"c9", "elsewhere"}},
       {{"c1", "Named", 100, 100}, {"c2", "打开", 300, 100}}},
      {"the helper answered nothing", std::nullopt, {{"c1", "Named", 100, 100}}},
      {"the helper knew only others", ControlLabels{{"c4", "x"}}, {{"c1", "Named", 100, 100}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedVisual s;
    s.children[5] = {
        {.handle = 0x1, .text = "Named", .rect = WindowRect{90, 90, 110, 110}},
        {.handle = 0x2, .text = "", .rect = WindowRect{290, 90, 310, 110}},
        {.handle = 0x3, .text = " & ", .rect = WindowRect{490, 90, 510, 110}},
    };
    s.labels = c.labels;
    EXPECT_THAT(windowButtonControls(s, 5, {0, 0, 1000, 1000}), ElementsAreArray(c.listed));
    EXPECT_THAT(s.only({"labels"}), ElementsAre("labels 5 2 3"));
  }
}

TEST(ButtonControlsTest, At96ButtonsTheEnumerationStops) {
  ScriptedVisual s;
  std::vector<ScriptedChild>& children = s.children[1];
  // Thousands of children that are not buttons are looked at and passed over.
  for (WindowHandle h = 1; h <= 5000; ++h) {
    children.push_back({.handle = h, .className = "Edit", .text = "x", .rect = WindowRect{0, 0, 10, 10}});
  }
  for (WindowHandle h = 0x10000; h < 0x10000 + 100; ++h) {
    children.push_back({.handle = h, .text = std::to_string(h), .rect = WindowRect{0, 0, 10, 10}});
  }
  const std::vector<ScreenControl> controls = windowButtonControls(s, 1, {0, 0, 100, 100});
  ASSERT_EQ(controls.size(), kMaxScreenControls);
  EXPECT_EQ(controls.front().id, "c10000");
  EXPECT_EQ(controls.back().id, "c1005f");
  // Buttons that the helper leaves unlabelled still count toward the 96 examined.
  ScriptedVisual t;
  for (WindowHandle h = 1; h <= 100; ++h) {
    t.children[1].push_back({.handle = h, .text = h <= 90 ? "" : "B", .rect = WindowRect{0, 0, 10, 10}});
  }
  EXPECT_THAT(windowButtonControls(t, 1, {0, 0, 100, 100}),
              ElementsAre(ScreenControl{"c5b", "B", 50, 50}, ScreenControl{"c5c", "B", 50, 50},
                          ScreenControl{"c5d", "B", 50, 50}, ScreenControl{"c5e", "B", 50, 50},
                          ScreenControl{"c5f", "B", 50, 50}, ScreenControl{"c60", "B", 50, 50}));
}

TEST(ButtonControlsTest, AVisualCaptureListsTheForegroundWindowsButtonsInItsArea) {
  ScriptedVisual s;
  window(s, kNotepad, {100, 100, 900, 700}, 0xa1);
  s.children[0xa1] = {{.handle = 0x42, .text = "&Open", .rect = WindowRect{180, 140, 220, 160}}};
  Result<ScreenCapture> visual = captureWindowsArea(s, true);
  ASSERT_TRUE(visual);
  EXPECT_THAT(visual->controls, ElementsAre(ScreenControl{"c42", "Open", 125, 83}));
  Result<ScreenCapture> screen = captureWindowsArea(s, false);
  ASSERT_TRUE(screen);
  EXPECT_THAT(screen->controls, IsEmpty());
}

// --- input: mapping, layout, the checks before anything is sent ------------------------------

std::string move(ScreenPixel p, const ScreenArea& screen) {
  const MouseUnits m = toMouseUnits(p, screen);
  return "move " + std::to_string(m.x) + "," + std::to_string(m.y);
}

TEST(InputTest, PointsMapToTheAreasPixelsAndTheWholeVirtualScreen) {
  struct Case {
    ScreenArea screen;
    ScreenArea area;
    FrameUnits at;
    std::string cursor;
    std::string moved;
  };
  const Case cases[] = {
      {{0, 0, 1920, 1080}, {0, 0, 1000, 500}, {10000, 0}, "cursor 999,0", "send[move 34116,0]"},
      {{0, 0, 1920, 1080}, {0, 0, 1000, 500}, {0, 10000}, "cursor 0,499", "send[move 0,30307]"},
      {{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, {10000, 10000}, "cursor 1919,1079", "send[move 65535,65535]"},
      // A monitor left of and above the primary one.
      {{-1920, -200, 3840, 1280}, {-1920, -200, 1920, 1080}, {0, 0}, "cursor -1920,-200", "send[move 0,0]"},
      {{-1920, -200, 3840, 1280}, {-1920, -200, 1920, 1080}, {10000, 10000}, "cursor -1,879", "send[move 32758,55287]"},
      // Mixed scaling: a 4K monitor beside a 1080p one, all in physical pixels.
      {{0, 0, 5760, 2160}, {3840, 1080, 1920, 1080}, {5000, 5000}, "cursor 4799,1619", "send[move 54610,49143]"},
      // A one-pixel virtual screen divides by 1, not 0.
      {{0, 0, 1, 1}, {0, 0, 1, 1}, {10000, 10000}, "cursor 0,0", "send[move 0,0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cursor);
    ScriptedVisual s;
    s.screen = c.screen;
    ASSERT_FALSE(synthesizeInput(s, Context(), input("click", c.at.x, c.at.y), c.area, {}));
    const std::vector<std::string> lines = s.inputLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], c.cursor);
    EXPECT_EQ(lines[1], c.moved);
  }
}

TEST(InputTest, NothingIsSentToAnAreaOffTheScreenOrAWindowThatDropsInput) {
  struct Case {
    std::string name;
    ScreenArea area;
    ForegroundIntegrity integrity;
    std::string_view error;
  };
  const ScreenArea screen{0, 0, 1920, 1080};
  const Case cases[] = {
      {"beyond the right edge", {1000, 0, 1000, 500}, ForegroundIntegrity::notHigher, kLayoutChanged},
      {"left of the screen", {-1, 0, 100, 100}, ForegroundIntegrity::notHigher, kLayoutChanged},
      {"below", {0, 1000, 100, 81}, ForegroundIntegrity::notHigher, kLayoutChanged},
      {"empty", {0, 0, 0, 100}, ForegroundIntegrity::notHigher, kLayoutChanged},
      {"higher integrity", {0, 0, 100, 100}, ForegroundIntegrity::higher, kInputRefused},
      {"integrity not readable", {0, 0, 100, 100}, ForegroundIntegrity::unknown, kInputRefused},
      {"exactly the screen", {0, 0, 1920, 1080}, ForegroundIntegrity::notHigher, ""},
      {"nothing in front", {0, 0, 100, 100}, ForegroundIntegrity::noWindow, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedVisual s;
    s.screen = screen;
    s.integrity = c.integrity;
    for (const char* type : {"click", "text", "key", "scroll", "drag"}) {
      ControlInput in = input(type, 100, 100);
      in.text = "abc";
      in.key = "Enter";
      in.delta = 1;
      EXPECT_EQ(synthesizeInput(s, Context(), in, c.area, {}).message(), c.error) << type;
    }
    EXPECT_EQ(s.sent.empty(), !c.error.empty());
  }
}

// --- input: the events of each type ----------------------------------------------------------

TEST(InputTest, EachTypeSendsItsEventsGroupingsAndPauses) {
  const ScreenArea screen{0, 0, 1920, 1080};
  const ScreenArea area{0, 0, 1920, 1080};
  const std::string centre = move({959, 539}, screen);
  struct Case {
    std::string name;
    ControlInput in;
    std::vector<std::string> lines;
  };
  ControlInput right = input("click", 5000, 5000);
  right.button = "right";
  ControlInput wheelUp = input("scroll", 5000, 5000);
  wheelUp.delta = 3;
  ControlInput wheelDown = input("scroll", 5000, 5000);
  wheelDown.delta = -2;
  ControlInput ctrlV = input("key");
  ctrlV.key = "Ctrl+V";
  ControlInput enter = input("key");
  enter.key = "Enter";
  ControlInput altF4 = input("key");
  altF4.key = "Alt+F4";
  ControlInput text = input("text");
  text.text = "a\r\nb";
  ControlInput lone = input("text");
  lone.text = "a\rb";
  ControlInput wide = input("text");
  wide.text = "中😀";
  const Case cases[] = {
      {"click", input("click", 5000, 5000),
       {"cursor 959,539", "send[" + centre + "]", "sleep 20", "send[ldown]", "sleep 20", "send[lup]"}},
      {"right click", right,
       {"cursor 959,539", "send[" + centre + "]", "sleep 20", "send[rdown]", "sleep 20", "send[rup]"}},
      {"double click", input("double_click", 5000, 5000),
       {"cursor 959,539", "send[" + centre + "]", "sleep 20", "send[ldown]", "sleep 20", "send[lup]", "sleep 35",
        "send[ldown; lup]"}},
      {"scroll away", wheelUp, {"send[" + centre + "; wheel 360]"}},
      {"scroll toward", wheelDown, {"send[" + centre + "; wheel -240]"}},
      {"Enter", enter, {"send[key 13 down; key 13 up]"}},
      {"Ctrl+V", ctrlV,
       {"send[key 17 down]", "sleep 12", "send[key 86 down]", "sleep 15", "send[key 86 up]", "sleep 12",
        "send[key 17 up]"}},
      {"Alt+F4", altF4,
       {"send[key 18 down]", "sleep 12", "send[key 115 down]", "sleep 15", "send[key 115 up]", "sleep 12",
        "send[key 18 up]"}},
      {"CR LF becomes Enter", text,
       {"send[char 0061 down; char 0061 up]", "sleep 8", "send[key 13 down; key 13 up]", "sleep 8",
        "send[char 0062 down; char 0062 up]"}},
      {"a lone CR is a character", lone,
       {"send[char 0061 down; char 0061 up]", "sleep 8", "send[char 000d down; char 000d up]", "sleep 8",
        "send[char 0062 down; char 0062 up]"}},
      {"beyond the first plane: two units", wide,
       {"send[char 4e2d down; char 4e2d up]", "sleep 8", "send[char d83d down; char d83d up]", "sleep 8",
        "send[char de00 down; char de00 up]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedVisual s;
    s.screen = screen;
    s.front = kNotepad;
    ASSERT_FALSE(synthesizeInput(s, Context(), c.in, area, {}));
    EXPECT_THAT(s.inputLines(), ElementsAreArray(c.lines));
    // Scan codes: from the system for virtual keys, the unit itself for characters; no other flag.
    for (const InputEvent& e : s.events()) {
      if (e.kind != InputEvent::Kind::key) continue;
      if ((e.flags & kKeyUnicode) != 0) {
        EXPECT_EQ(e.vk, 0);
      } else {
        EXPECT_EQ(e.scan, e.vk + 0x100);
      }
      EXPECT_EQ(e.flags & ~(kKeyUp | kKeyUnicode), 0u);
    }
  }
}

TEST(InputTest, ADragMovesInTwelveStepsAndReleases) {
  ScriptedVisual s;
  s.screen = {0, 0, 10001, 10001};
  ControlInput in = input("drag", 0, 0);
  in.toX = 100;
  in.toY = 100;
  ASSERT_FALSE(synthesizeInput(s, Context(), in, {0, 0, 10001, 10001}, {}));
  std::vector<std::string> expected = {"cursor 0,0", "send[" + move({0, 0}, s.screen) + "; ldown]"};
  for (int step = 1; step <= 12; ++step) {
    const std::int64_t at = 100 * step / 12;  // 8, 16, ..., 100 in input units (here also pixels)
    expected.push_back("send[" + move({at, at}, s.screen) + "]");
    expected.push_back("sleep 15");
  }
  expected.push_back("send[lup]");
  EXPECT_THAT(s.inputLines(), ElementsAreArray(expected));
  EXPECT_EQ(expected[2], "send[" + move({8, 8}, s.screen) + "]");
}

TEST(KeyTest, TheKeyTableAndNamesOutsideIt) {
  const std::pair<std::string_view, std::vector<std::uint16_t>> table[] = {
      {"Enter", {13}},     {"Tab", {9}},        {"Escape", {27}},     {"Backspace", {8}},  {"Delete", {46}},
      {"ArrowUp", {38}},   {"ArrowDown", {40}}, {"ArrowLeft", {37}},  {"ArrowRight", {39}}, {"Home", {36}},
      {"End", {35}},       {"PageUp", {33}},    {"PageDown", {34}},   {"F5", {116}},       {"Ctrl+A", {17, 65}},
      {"Ctrl+C", {17, 67}}, {"Ctrl+V", {17, 86}}, {"Ctrl+X", {17, 88}}, {"Ctrl+Z", {17, 90}}, {"Ctrl+S", {17, 83}},
      {"Ctrl+F", {17, 70}}, {"Win+D", {91, 68}}, {"Alt+F4", {18, 115}}, {"Alt+Tab", {18, 9}},
  };
  for (const auto& [name, keys] : table) EXPECT_EQ(keyCodes(name), keys) << name;
  // Every name the control lets through is in the table.
  for (std::string_view name : allowedControlKeys) EXPECT_TRUE(keyCodes(name)) << name;
  for (std::string_view name : {"", "enter", "Ctrl+", "Ctrl+a", "Ctrl+1", "Ctrl+AB", "Win+R", "F4", "Alt+S"}) {
    EXPECT_FALSE(keyCodes(name)) << name;
    ScriptedVisual s;
    ControlInput in = input("key");
    in.key = std::string(name);
    EXPECT_EQ(synthesizeInput(s, Context(), in, {0, 0, 100, 100}, {}).message(), kUnsupportedKey);
    EXPECT_TRUE(s.sent.empty());
  }
  ScriptedVisual s;
  EXPECT_EQ(synthesizeInput(s, Context(), input("hover", 1, 1), {0, 0, 100, 100}, {}).message(), kUnsupportedInput);
  EXPECT_TRUE(s.sent.empty());
}

TEST(KeyTest, KeyInputFillsTheScanCodeOnlyForAVirtualKeyWithoutOne) {
  ScriptedVisual s;
  EXPECT_EQ(keyInput(s, 13, 0, 0), (InputEvent{InputEvent::Kind::key, 0, 0, 0, 13, 0x10d, 0}));
  EXPECT_EQ(keyInput(s, 37, 0, kKeyUp), (InputEvent{InputEvent::Kind::key, 0, 0, 0, 37, 0x125, kKeyUp}));
  EXPECT_EQ(keyInput(s, 13, 28, 0), (InputEvent{InputEvent::Kind::key, 0, 0, 0, 13, 28, 0}));
  EXPECT_EQ(keyInput(s, 0, 0x4e2d, kKeyUnicode), (InputEvent{InputEvent::Kind::key, 0, 0, 0, 0, 0x4e2d, kKeyUnicode}));
  EXPECT_EQ(keyInput(s, 65, 0, kKeyUnicode), (InputEvent{InputEvent::Kind::key, 0, 0, 0, 65, 0, kKeyUnicode}));
}

// --- the clipboard ----------------------------------------------------------------------------

TEST(ClipboardTest, SixAttemptsToOpenAndClosedOnEveryWayOut) {
  struct Case {
    std::string name;
    std::string text;
    int refusals;
    bool putFails;
    bool result;
    std::vector<std::string> lines;
  };
  std::vector<std::string> sixRefusals;
  for (int i = 0; i < 6; ++i) {
    sixRefusals.push_back("open clipboard refused");
    sixRefusals.push_back("sleep 10");
  }
  std::vector<std::string> fiveThenOpen(sixRefusals.begin(), sixRefusals.end() - 2);
  for (const char* line : {"open clipboard", "empty clipboard", "put clipboard 你好", "close clipboard"}) {
    fiveThenOpen.push_back(line);
  }
  const Case cases[] = {
      {"put", "你好", 0, false, true, {"open clipboard", "empty clipboard", "put clipboard 你好", "close clipboard"}},
      {"empty text", "", 0, false, false, {}},
      {"held by another program", "你好", 6, false, false, sixRefusals},
      {"free at the sixth attempt", "你好", 5, false, true, fiveThenOpen},
      {"the memory refused", "你好", 0, true, false,
       {"open clipboard", "empty clipboard", "put clipboard failed", "close clipboard"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedVisual s;
    s.clipboardRefusals = c.refusals;
    s.clipboardPutFails = c.putFails;
    EXPECT_EQ(setClipboardUnicodeText(s, c.text), c.result);
    EXPECT_THAT(s.calls, ElementsAreArray(c.lines));
    EXPECT_FALSE(s.clipboardOpen);
  }
  ScriptedVisual s;
  ASSERT_TRUE(setClipboardUnicodeText(s, "a😀"));
  EXPECT_EQ(s.clipboard, std::u16string(u"a\U0001F600") + u'\0');
}

// --- WeChat in front --------------------------------------------------------------------------

TEST(WechatInputTest, ClicksAreCompletedOnlyWhereAndAsAllowed) {
  const ScreenArea screen{0, 0, 1000, 1000};
  const std::vector<std::string> ctrlF = {"sleep 60", "send[key 17 down]", "sleep 12", "send[key 70 down]", "sleep 15",
                                          "send[key 70 up]", "sleep 12", "send[key 17 up]", "sleep 180"};
  const std::vector<std::string> altSEnter = {"sleep 90", "send[key 18 down]", "sleep 12", "send[key 83 down]",
                                              "sleep 15", "send[key 83 up]", "sleep 12", "send[key 18 up]",
                                              "sleep 40", "send[key 13 down; key 13 up]"};
  struct Case {
    std::string name;
    ForegroundWindowInfo front;
    std::string type;
    std::string button;
    FrameUnits at;
    bool permit;
    std::vector<std::string> after;  // the lines after the click's own
  };
  const Case cases[] = {
      {"search region", kWechat, "click", "left", {1000, 1000}, false, ctrlF},
      {"search region with the permit", kWechat, "click", "left", {4799, 1799}, true, ctrlF},
      {"search region edge", kWechat, "click", "left", {4800, 1000}, false, {}},
      {"send region with the permit", kWechat, "click", "left", {9000, 9000}, true, altSEnter},
      {"send region without the permit", kWechat, "click", "left", {9000, 9000}, false, {}},
      {"send region edge", kWechat, "click", "left", {7000, 9000}, true, {}},
      {"send region, right button", kWechat, "click", "right", {9000, 9000}, true, {}},
      {"send region, double click", kWechat, "double_click", "left", {9000, 9000}, true, {}},
      {"another program", kNotepad, "click", "left", {9000, 9000}, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedVisual s;
    s.screen = screen;
    s.front = c.front;
    ControlInput in = input(c.type, c.at.x, c.at.y);
    in.button = c.button;
    ASSERT_FALSE(synthesizeInput(s, Context(), in, screen, SendPermit{c.permit}));
    std::vector<std::string> lines = s.inputLines();
    const std::size_t own = c.type == "double_click" ? 8 : 6;
    ASSERT_GE(lines.size(), own);
    EXPECT_THAT(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(own), lines.end()),
                ElementsAreArray(c.after));
  }
}

TEST(WechatInputTest, TextGoesInThroughTheClipboardAndLineBreaksAreNeverTyped) {
  const std::vector<std::string> ctrlV = {"sleep 25",          "send[key 17 down]", "sleep 12", "send[key 86 down]",
                                          "sleep 15",          "send[key 86 up]",   "sleep 12", "send[key 17 up]",
                                          "sleep 90"};
  auto pasted = [&](const std::string& text) {
    std::vector<std::string> lines = {"open clipboard", "empty clipboard", "put clipboard " + text, "close clipboard"};
    lines.insert(lines.end(), ctrlV.begin(), ctrlV.end());
    return lines;
  };
  std::vector<std::string> refusedThenTyped;
  for (int i = 0; i < 6; ++i) {
    refusedThenTyped.push_back("open clipboard refused");
    refusedThenTyped.push_back("sleep 10");
  }
  refusedThenTyped.push_back("send[char 0068 down; char 0068 up]");
  refusedThenTyped.push_back("sleep 8");
  refusedThenTyped.push_back("send[char 0069 down; char 0069 up]");
  struct Case {
    std::string name;
    std::string text;
    int refusals;
    std::deque<std::uint32_t> inserts;
    std::string_view error;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"one line", "hi", 0, {}, "", pasted("hi")},
      {"CR LF", "a\r\nb", 0, {}, "", pasted("a\nb")},
      {"a lone CR", "a\rb", 0, {}, "", pasted("a\rb")},
      {"one line, clipboard held", "hi", 6, {}, "", refusedThenTyped},
      {"two lines, clipboard held", "a\nb", 6, {}, kImplicitSend,
       std::vector<std::string>(refusedThenTyped.begin(), refusedThenTyped.begin() + 12)},
      // Ctrl+V refused after Ctrl went down: Ctrl comes up, and nothing is typed instead.
      {"two lines, Ctrl+V refused", "a\nb", 0, {1, 0}, kImplicitSend,
       {"open clipboard", "empty clipboard", "put clipboard a\nb", "close clipboard", "sleep 25", "send[key 17 down]",
        "sleep 12", "send[key 86 down] -> 0", "send[key 17 up]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedVisual s;
    s.front = kWechat;
    s.clipboardRefusals = c.refusals;
    s.insertCounts = c.inserts;
    ControlInput in = input("text");
    in.text = c.text;
    EXPECT_EQ(synthesizeInput(s, Context(), in, {0, 0, 100, 100}, SendPermit{true}).message(), c.error);
    EXPECT_THAT(s.inputLines(), ElementsAreArray(c.lines));
    for (const InputEvent& e : s.events()) EXPECT_NE(e.vk, 13) << "no Enter with the application in front";
  }
}

// --- every way out releases what is down ------------------------------------------------------

TEST(ReleaseTest, ShortInsertsReleaseWhatIsDownInReverseOrder) {
  struct Case {
    std::string name;
    ControlInput in;
    std::deque<std::uint32_t> inserts;
    std::vector<std::string> tail;  // the last lines sent
  };
  ControlInput altF4 = input("key");
  altF4.key = "Alt+F4";
  ControlInput text = input("text");
  text.text = "ab";
  ControlInput drag = input("drag", 0, 0);
  drag.toX = 1200;
  drag.toY = 0;
  const Case cases[] = {
      {"double click, down taken, up refused", input("double_click", 10, 10), {1, 1, 1, 1}, {"send[ldown; lup] -> 1", "send[lup]"}},
      {"click, down refused", input("click", 10, 10), {1, 0}, {"send[ldown] -> 0"}},
      {"combo, last key stuck", altF4, {1, 1, 0}, {"send[key 115 up] -> 0", "send[key 115 up]", "send[key 18 up]"}},
      {"typing, half a pair", text, {2, 1}, {"send[char 0062 down; char 0062 up] -> 1", "send[char 0062 up]"}},
      {"drag, a move refused", drag, {2, 1, 0}, {"send[" + move({38, 0}, {0, 0, 1920, 1080}) + "] -> 0", "send[lup]"}},
      // Only the move got in: the button never went down and is not released.
      {"drag, the button refused", drag, {1}, {"send[" + move({0, 0}, {0, 0, 1920, 1080}) + "; ldown] -> 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedVisual s;
    s.insertCounts = c.inserts;
    EXPECT_EQ(synthesizeInput(s, Context(), c.in, {0, 0, 1920, 1080}, {}).message(), kInputRefused);
    std::vector<std::string> sends = s.only({"send"});
    ASSERT_GE(sends.size(), c.tail.size());
    EXPECT_THAT(std::vector<std::string>(sends.end() - static_cast<std::ptrdiff_t>(c.tail.size()), sends.end()),
                ElementsAreArray(c.tail));
  }
}

// What is still down after all the events the system took.
std::vector<std::string> stillDown(const ScriptedVisual& s) {
  std::vector<std::string> down;
  for (const InputEvent& e : s.events()) {
    std::string name = e.kind == InputEvent::Kind::key ? "key " + std::to_string(e.vk) + "/" + std::to_string(e.scan)
                                                       : "button";
    if (e.kind == InputEvent::Kind::mouse) {
      if ((e.flags & (kMouseLeftDown | kMouseRightDown)) != 0) down.push_back(name);
      if ((e.flags & (kMouseLeftUp | kMouseRightUp)) != 0) std::erase(down, name);
      continue;
    }
    if ((e.flags & kKeyUp) == 0) {
      down.push_back(name);
    } else if (auto it = std::find(down.rbegin(), down.rend(), name); it != down.rend()) {
      down.erase(std::next(it).base());
    }
  }
  return down;
}

TEST(ReleaseTest, StoppingOrAnExceptionMidwayLeavesNothingDown) {
  ControlInput longText = input("text");
  longText.text = std::string(200, 'x');
  ControlInput drag = input("drag", 0, 0);
  drag.toX = 5000;
  drag.toY = 5000;
  ControlInput combo = input("key");
  combo.key = "Ctrl+S";
  struct Case {
    std::string name;
    ControlInput in;
    std::size_t stopAfterSend;
    std::size_t sendsBeforeStop;  // sends before the release (the stop is seen before the next unit)
  };
  const Case cases[] = {
      {"typing", longText, 3, 3},
      {"dragging", drag, 4, 4},
      {"a key combination", combo, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedVisual s;
    std::stop_source stop;
    s.afterSend = [&](std::size_t n) {
      if (n == c.stopAfterSend) stop.request_stop();
    };
    EXPECT_EQ(synthesizeInput(s, Context(stop.get_token()), c.in, {0, 0, 1920, 1080}, {}).message(), kInputStopped);
    EXPECT_THAT(stillDown(s), IsEmpty());
    EXPECT_LE(s.sendCalls, c.sendsBeforeStop + 1);  // at most the one release
  }
  // A context that has ended already sends nothing at all.
  ScriptedVisual s;
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_EQ(synthesizeInput(s, Context(stopped.get_token()), input("click", 1, 1), {0, 0, 100, 100}, {}).message(),
            kInputStopped);
  EXPECT_TRUE(s.sent.empty());

  // An exception between the drag's moves: the button still comes up.
  ScriptedVisual t;
  t.afterSend = [](std::size_t n) {
    if (n == 3) throw std::runtime_error("out of memory");
  };
  EXPECT_THROW((void)synthesizeInput(t, Context(), drag, {0, 0, 1920, 1080}, {}), std::runtime_error);
  EXPECT_EQ(t.only({"send"}).back(), "send[lup]");
  EXPECT_THAT(stillDown(t), IsEmpty());
}

// --- through the control ----------------------------------------------------------------------

TEST(VisualBackendTest, TheControlCapturesAndActsThroughTheSystem) {
  auto owned = std::make_unique<ScriptedVisual>();
  ScriptedVisual& s = *owned;
  window(s, kNotepad, {100, 100, 900, 700}, 0xa1);
  s.children[0xa1] = {{.handle = 0x42, .text = "&Open", .rect = WindowRect{180, 140, 220, 160}}};
  DesktopControl control(visualDesktopBackend(std::move(owned)));
  EXPECT_TRUE(control.available());
  EXPECT_EQ(control.state().at("installer_available"), false);
  ASSERT_FALSE(control.setPermissions(true, false, false));

  Result<Json> screen = control.executeContext(Context(), R"({"op":"visual_screen"})", "owner");
  ASSERT_TRUE(screen) << screen.error().message();
  EXPECT_EQ(screen->at("width"), 800);
  EXPECT_EQ(screen->at("process"), kNotepad.process);
  EXPECT_EQ(encodeJson(screen->at("controls")), R"([{"id":"c42","label":"Open","x":125,"y":83}])");
  const std::string frame = screen->at("frame").get<std::string>();
  const std::string click =
      R"({"op":"visual_input","input":{"type":"click","frame":")" + frame + R"(","x":0,"y":0,"button":"left"}})";
  s.calls.clear();
  Result<Json> clicked = control.executeContext(Context(), click, "owner");
  ASSERT_TRUE(clicked) << clicked.error().message();
  EXPECT_THAT(s.only({"cursor"}), ElementsAre("cursor 100,100"));

  // The applications of this system's Start menus: at least the built-in entries, each with an id.
  Result<Json> apps = control.executeContext(Context(), R"({"op":"apps"})", "owner");
  ASSERT_TRUE(apps);
  std::vector<std::string> names;
  for (const Json& app : apps->at("apps")) {
    EXPECT_EQ(app.at("id").get<std::string>().size(), 64u);
    names.push_back(app.at("name").get<std::string>());
  }
  for (const BuiltinApplication& builtin : kBuiltinApplications) {
    EXPECT_THAT(names, ::testing::Contains(std::string(builtin.name)));
  }
}

TEST(VisualBackendTest, AMinimisedTerminalIsNotPassedOffAsTheDesktop) {
  auto owned = std::make_unique<ScriptedVisual>();
  ScriptedVisual& s = *owned;
  window(s, kCmd, {0, 0, 800, 600}, 0xc3);
  s.windowMinimised = true;
  DesktopControl control(visualDesktopBackend(std::move(owned)));
  ASSERT_FALSE(control.setPermissions(true, false, false));
  Result<Json> screen = control.executeContext(Context(), R"({"op":"visual_screen"})", "owner");
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->at("process"), kCmd.process);
  const std::string frame = screen->at("frame").get<std::string>();
  Result<Json> typed = control.executeContext(
      Context(), R"({"op":"visual_input","input":{"type":"text","frame":")" + frame + R"(","text":"dir"}})", "owner");
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().message(), kWindowRefused);
  EXPECT_TRUE(s.sent.empty());
}

TEST(VisualBackendTest, ListsTheBuiltInApplicationsAndOffersNoInstallerYet) {
  std::unique_ptr<DesktopBackend> backend = visualDesktopBackend(std::make_unique<ScriptedVisual>());
  EXPECT_FALSE(backend->installerAvailable());
  EXPECT_TRUE(backend->offersLaunchContext());
  Result<std::vector<DesktopApplication>> apps = backend->applications();
  ASSERT_TRUE(apps);
  std::size_t builtins = 0;
  for (const DesktopApplication& app : *apps) builtins += app.path.starts_with("builtin:") ? 1 : 0;
  EXPECT_EQ(builtins, 8u);
}

}  // namespace
}  // namespace zelt
