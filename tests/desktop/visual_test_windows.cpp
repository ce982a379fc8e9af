// Screen capture and input on a real Win32 desktop (Wine on Xvfb here), through the desktop
// control and the backend of this system, against windows of the test-window program that paint
// known colours, hold known buttons and report every mouse and keyboard message they receive.
//
// This executable is also its own control-labels helper: captions missing from buttons are asked
// of the running executable, so it answers "--desktop-control-labels" as the client does.
#include "system/wide_windows.h"

#include <objbase.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "core/text.h"
#include "desktop/backend.h"
#include "desktop/control.h"
#include "desktop/control_labels.h"
#include "desktop/jpeg.h"
#include "desktop/records.h"
#include "desktop/visual.h"
#include "desktop/window_checks.h"
#include "support/desktop_session_windows.h"
#include "support/sandbox.h"
#include "support/test_window_layout.h"
#include "support/test_window_report_windows.h"

namespace zelt {

// Readable failures: the records as the tests compare them.
void PrintTo(const ScreenControl& c, std::ostream* out) { *out << c.id << " \"" << c.label << "\" " << c.x << "," << c.y; }
void PrintTo(const PictureSize& s, std::ostream* out) { *out << s.width << "x" << s.height; }

namespace {

using namespace std::chrono_literals;
using test::becomesForeground;
using test::ClientRect;
using test::editText;
using test::msg;
using test::Report;
using test::TestWindows;
using test::testWindowProgram;
using test::virtualScreen;
using test::windowArea;

const std::string kOwner = "cloud:visual-test";

// Colours after JPEG compression (4:2:0) and halftone scaling, away from edges: each channel
// within this distance of the painted value. Visual captures are encoded at quality 85, screen
// captures at 55.
constexpr int kVisualTolerance = 40;
constexpr int kScreenTolerance = 60;
// Samples stay this far inside a block (or away from it), in screen pixels, so that neither the
// 8×8 JPEG blocks nor the halved colour resolution reach them from an edge.
constexpr int kEdgeMargin = 24;
// The pointer lands exactly on the pixel toScreenPixel gives. The absolute coordinate
// (pixel × 65535 / (width − 1), truncated) is turned back into a pixel by the system's own
// truncating scale, which can fall one pixel short only within a few dozen pixels of the virtual
// screen's left or top edge; every point aimed at here lies further in, so no slack is allowed.
constexpr long kPointerSlack = 0;

std::string hex(HWND w) {
  char text[32];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(w)));
  return text;
}

POINT clientToScreen(HWND w, POINT p) {
  ClientToScreen(w, &p);
  return p;
}

// The frame point that lands on (or just before) a screen pixel of the area.
FrameUnits unitsFor(POINT screen, const ScreenArea& area) {
  return {(screen.x - area.x) * 10000 / (area.width - 1), (screen.y - area.y) * 10000 / (area.height - 1)};
}

// The client pixel of a window that a frame point of the area names.
POINT clientPixel(HWND w, FrameUnits units, const ScreenArea& area) {
  const ScreenPixel p = toScreenPixel(units, area);
  POINT client{static_cast<LONG>(p.x), static_cast<LONG>(p.y)};
  ScreenToClient(w, &client);
  return client;
}

// Key messages as (pressed, virtual key): a system key counts as the same key.
struct KeyEvent {
  bool down = false;
  int vk = 0;
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

std::ostream& operator<<(std::ostream& out, const KeyEvent& k) { return out << (k.down ? "down " : "up ") << k.vk; }

std::vector<KeyEvent> keyEvents(const std::vector<Json>& lines) {
  std::vector<KeyEvent> keys;
  for (const Json& l : lines) {
    const std::string m = msg(l);
    if (m == "keydown" || m == "syskeydown") keys.push_back({true, l["vk"].get<int>()});
    if (m == "keyup" || m == "syskeyup") keys.push_back({false, l["vk"].get<int>()});
  }
  return keys;
}

struct Mouse {
  std::string msg;
  std::string button;
  long x = 0;
  long y = 0;
};

std::vector<Mouse> mouseEvents(const std::vector<Json>& lines) {
  std::vector<Mouse> out;
  for (const Json& l : lines) {
    const std::string m = msg(l);
    if (m == "down" || m == "up" || m == "dblclk") {
      out.push_back({m, l["button"].get<std::string>(), l["x"].get<long>(), l["y"].get<long>()});
    }
  }
  return out;
}

// One running test-window program with its report.
struct App {
  std::unique_ptr<TestWindows> program;
  std::unique_ptr<Report> report;
  HWND window = nullptr;
};

std::string units16(std::u16string_view s) {
  std::ostringstream out;
  for (char16_t c : s) out << std::hex << static_cast<unsigned>(c) << ' ';
  return out.str();
}

class VisualTest : public test::SandboxTest {
protected:
  static void SetUpTestSuite() { test::startDesktopDetached(); }

  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(testWindowProgram())) << testWindowProgram();
    control = std::make_unique<DesktopControl>(newDesktopBackend());
    ASSERT_FALSE(control->setPermissions(true, false, false));
  }

  // Starts the program with a report, waits until its windows are up and `title` is in front.
  App start(const std::filesystem::path& program, std::vector<std::wstring> args, const std::wstring& title) {
    App app;
    const std::filesystem::path file = sandbox / ("report-" + std::to_string(++reports_) + ".jsonl");
    args.push_back(L"--report");
    args.push_back(file.native());
    args.push_back(L"--seconds");
    args.push_back(L"120");
    app.program = std::make_unique<TestWindows>(program, args);
    app.report = std::make_unique<Report>(file);
    EXPECT_TRUE(app.program->started()) << program;
    const std::vector<Json> ready =
        app.report->waitFor(0, [](const std::vector<Json>& l) { return !l.empty() && msg(l.front()) == "ready"; });
    EXPECT_FALSE(ready.empty()) << "the test window never reported that it is up";
    app.window = app.program->window(title);
    EXPECT_NE(app.window, nullptr);
    if (app.window != nullptr) {
      EXPECT_TRUE(becomesForeground(app.window));
    }
    return app;
  }

  // A copy of the test-window program under another name: another program's path.
  std::filesystem::path copy(const std::string& name) {
    const std::filesystem::path folder = sandbox / ("copy-" + std::to_string(++copies_));
    std::filesystem::create_directories(folder);
    const std::filesystem::path p = folder / name;
    std::filesystem::copy_file(testWindowProgram(), p);
    return p;
  }

  Result<Json> command(const Json& c, SendPermit permit = {}, const Context& context = Context()) {
    return control->executeContext(context, encodeJson(c), kOwner, permit);
  }

  // A frame of the whole screen (visual: of the foreground window) for inputs.
  std::string frame(bool visual = false) {
    Result<Json> r = command({{"op", visual ? "visual_screen" : "screen"}});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? (*r)["frame"].get<std::string>() : std::string();
  }

  Error input(Json in, SendPermit permit = {}, const Context& context = Context()) {
    Result<Json> r = command({{"op", "input"}, {"input", std::move(in)}}, permit, context);
    return r.ok() ? Error() : r.error();
  }

  std::unique_ptr<DesktopControl> control;

private:
  int reports_ = 0;
  int copies_ = 0;
};

// The picture of a capture reply, decoded, with its reported size checked.
std::optional<RgbPicture> picture(const Json& reply) {
  const std::optional<std::string> jpeg = base64Decode(reply["base64"].get<std::string>());
  if (!jpeg) return std::nullopt;
  std::optional<RgbPicture> p = decodeJpeg(*jpeg);
  if (p) {
    EXPECT_EQ(p->size.width, reply["width"].get<std::int64_t>());
    EXPECT_EQ(p->size.height, reply["height"].get<std::int64_t>());
  }
  return p;
}

// Checks the colour of the picture at the pixel showing a screen point of the captured area.
void expectColour(const RgbPicture& p, const ScreenArea& area, POINT screen, int red, int green, int blue,
                  int tolerance, const std::string& what) {
  const std::int64_t x = (screen.x - area.x) * p.size.width / area.width;
  const std::int64_t y = (screen.y - area.y) * p.size.height / area.height;
  ASSERT_TRUE(x >= 0 && x < p.size.width && y >= 0 && y < p.size.height) << what << " lies outside the picture";
  const std::uint8_t* px = p.pixel(x, y);
  EXPECT_NEAR(px[0], red, tolerance) << what << " at picture pixel " << x << "," << y;
  EXPECT_NEAR(px[1], green, tolerance) << what << " at picture pixel " << x << "," << y;
  EXPECT_NEAR(px[2], blue, tolerance) << what << " at picture pixel " << x << "," << y;
}

// Every block at a grid of points inside it, and white points between and below them.
void expectBlocks(const RgbPicture& p, const ScreenArea& area, HWND w, int tolerance, int margin) {
  for (const test::ColourBlock& b : test::kColourBlocks) {
    for (int fx : {0, 1, 2}) {
      for (int fy : {0, 1, 2}) {
        const int x = b.rect.left + margin + (b.rect.right - b.rect.left - 2 * margin) * fx / 2;
        const int y = b.rect.top + margin + (b.rect.bottom - b.rect.top - 2 * margin) * fy / 2;
        expectColour(p, area, clientToScreen(w, {x, y}), b.red, b.green, b.blue, tolerance,
                     "block " + std::to_string(b.red) + "," + std::to_string(b.green) + "," + std::to_string(b.blue));
      }
    }
  }
  const test::ColourBlock& last = test::kColourBlocks.back();
  for (POINT white : {POINT{last.rect.right + margin + 10, 80}, POINT{80, last.rect.bottom + margin + 10},
                      POINT{last.rect.right + margin + 10, last.rect.bottom + margin + 10}}) {
    expectColour(p, area, clientToScreen(w, white), 255, 255, 255, tolerance,
                 "white at client " + std::to_string(white.x) + "," + std::to_string(white.y));
  }
}

TEST_F(VisualTest, VisualCaptureShowsTheWindowWithItsBlocks) {
  App app = start(testWindowProgram(), {L"--window", L"色块 Blocks", L"700", L"420", L"--blocks"}, L"色块 Blocks");
  ASSERT_NE(app.window, nullptr);
  Result<Json> r = command({{"op", "visual_screen"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)["window"].get<std::string>(), "色块 Blocks");
  EXPECT_TRUE(sameWindowsName((*r)["process"].get<std::string>(), app.program->path())) << (*r)["process"];
  const ScreenArea area = windowArea(app.window);
  std::optional<RgbPicture> p = picture(*r);
  ASSERT_TRUE(p);
  // A window narrower than 1280 pixels keeps its size.
  EXPECT_EQ(p->size, pictureSizeFor(area));
  EXPECT_EQ(p->size, (PictureSize{area.width, area.height}));
  expectBlocks(*p, area, app.window, kVisualTolerance, kEdgeMargin);
}

TEST_F(VisualTest, ScreenCaptureShowsTheWindowWhereItIsScaledDown) {
  App app = start(testWindowProgram(), {L"--window", L"Screen blocks", L"700", L"420", L"--blocks"}, L"Screen blocks");
  ASSERT_NE(app.window, nullptr);
  Result<Json> r = command({{"op", "screen"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)["window"].get<std::string>(), "Screen blocks");
  EXPECT_TRUE((*r)["controls"].empty());
  const ScreenArea screen = virtualScreen();
  std::optional<RgbPicture> p = picture(*r);
  ASSERT_TRUE(p);
  const PictureSize expected = pictureSizeFor(screen);
  EXPECT_EQ(p->size, expected);
  // The test display is larger than a picture may be: the blocks are found at the scaled places.
  EXPECT_TRUE(expected.width < screen.width || expected.height < screen.height)
      << "the display of this run is small enough to keep its size; the scaling is not exercised";
  expectBlocks(*p, screen, app.window, kScreenTolerance, kEdgeMargin);
}

// The UI Automation class is there (labels of buttons without caption can be read).
bool automationAvailable() {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return false;
  constexpr GUID kCuiAutomation = {0xff48dba4, 0x60ef, 0x4201, {0xaa, 0x87, 0x54, 0x10, 0x3e, 0xef, 0x59, 0x4e}};
  constexpr GUID kIUIAutomation = {0x30cbe57d, 0xd9d0, 0x452a, {0xab, 0x13, 0x7a, 0xc5, 0xac, 0x48, 0x25, 0xee}};
  void* automation = nullptr;
  const HRESULT hr = CoCreateInstance(kCuiAutomation, nullptr, CLSCTX_INPROC_SERVER, kIUIAutomation, &automation);
  if (automation != nullptr) static_cast<IUnknown*>(automation)->Release();
  CoUninitialize();
  return SUCCEEDED(hr);
}

// The children of a window in the system's enumeration order.
std::vector<HWND> children(HWND parent) {
  std::vector<HWND> list;
  EnumChildWindows(
      parent,
      [](HWND w, LPARAM data) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(data)->push_back(w);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&list));
  return list;
}

// The control the capture should list for a laid-out button.
ScreenControl expectedControl(HWND window, HWND button, const ClientRect& r, const ScreenArea& area,
                              const std::string& label) {
  // The centre of the button's rectangle, by integer division as the listing takes it.
  const POINT tl = clientToScreen(window, {r.left, r.top});
  const POINT br = clientToScreen(window, {r.right, r.bottom});
  const Thousandths at = toThousandths({(tl.x + br.x) / 2, (tl.y + br.y) / 2}, area);
  return {"c" + hex(button), label, at.x, at.y};
}

std::vector<ScreenControl> controlsOf(const Json& reply) {
  std::vector<ScreenControl> list;
  for (const Json& c : reply["controls"]) {
    list.push_back({c["id"].get<std::string>(), c["label"].get<std::string>(), c["x"].get<std::int64_t>(),
                    c["y"].get<std::int64_t>()});
  }
  return list;
}

TEST_F(VisualTest, ButtonsAreListedWithTheirLabelsAndCentres) {
  // Each laid-out button with the label the listing gives it, or none when it is left out.
  struct Case {
    std::wstring kind;
    std::wstring caption;
    std::optional<std::string> label;
  };
  const bool automation = automationAvailable();
  const std::vector<Case> cases = {
      {L"--button", L"&Save", "Save"},
      {L"--button", L"发送 &S", "发送 S"},
      {L"--button", L"  Padded\t ", "Padded"},
      {L"--button", L"", std::nullopt},                   // no caption and no accessible name
      {L"--button", L"Line\r\nBreak", std::nullopt},      // a caption of two lines
      {L"--button", L"Lone\nFeed", std::nullopt},
      {L"--disabled-button", L"Disabled", std::nullopt},
      {L"--hidden-button", L"Hidden", std::nullopt},
      {L"--annotated-button", L"Annotated",               // named only through UI Automation
       automation ? std::optional<std::string>("Annotated") : std::nullopt},
      {L"--button", L"&&Last&", "Last"},
  };
  std::vector<std::wstring> args = {L"--window", L"Buttons 按钮", L"700", L"300"};
  for (const Case& c : cases) {
    args.push_back(c.kind);
    args.push_back(c.caption);
  }
  args.push_back(L"--far-button");
  args.push_back(L"Far away");
  App app = start(testWindowProgram(), args, L"Buttons 按钮");
  ASSERT_NE(app.window, nullptr);
  RECT client{};
  GetClientRect(app.window, &client);
  const ScreenArea area = windowArea(app.window);

  // The children come in the system's order; each is matched to its case by its place.
  std::vector<ScreenControl> expected;
  const std::vector<HWND> kids = children(app.window);
  ASSERT_EQ(kids.size(), cases.size() + 1);
  for (HWND child : kids) {
    RECT r{};
    GetWindowRect(child, &r);
    POINT at{r.left, r.top};
    ScreenToClient(app.window, &at);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const ClientRect slot = test::buttonRect(static_cast<int>(i), client.right);
      if (slot.left == at.x && slot.top == at.y && cases[i].label) {
        expected.push_back(expectedControl(app.window, child, slot, area, *cases[i].label));
      }
    }
  }
  ASSERT_EQ(expected.size(), automation ? 5u : 4u) << "the buttons are not where the layout puts them";

  Result<Json> r = command({{"op", "visual_screen"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(controlsOf(*r), expected);
  if (!automation) std::printf("UI Automation is not available here: the annotated button is left out\n");
}

TEST_F(VisualTest, AtMost96ButtonsAreListed) {
  App app = start(testWindowProgram(), {L"--window", L"Many", L"1200", L"520", L"--buttons", L"100"}, L"Many");
  ASSERT_NE(app.window, nullptr);
  RECT client{};
  GetClientRect(app.window, &client);
  const ScreenArea area = windowArea(app.window);
  std::vector<ScreenControl> expected;
  for (int i = 0; i < 96; ++i) {
    const std::wstring caption = L"B" + std::to_wstring(i + 1);
    HWND button = FindWindowExW(app.window, nullptr, L"BUTTON", caption.c_str());
    ASSERT_NE(button, nullptr) << i;
    expected.push_back(expectedControl(app.window, button, test::buttonRect(i, client.right), area,
                                       "B" + std::to_string(i + 1)));
  }
  Result<Json> r = command({{"op", "visual_screen"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(controlsOf(*r), expected);
}

TEST_F(VisualTest, AWindowNotWorthAPictureGivesTheWholeScreen) {
  // What a visual capture reports for a foreground window too small or minimised: the desktop,
  // unless the window's process may not receive input, which keeps its own identity.
  struct Case {
    std::string name;
    std::string program;  // empty: the test-window program itself
    std::vector<std::wstring> args;
    std::wstring title;
    bool desktop;
  };
  const std::vector<Case> cases = {
      {"tiny", "", {L"--popup-window", L"Tiny", L"40", L"40"}, L"Tiny", true},
      {"narrow", "", {L"--popup-window", L"Narrow", L"49", L"300"}, L"Narrow", true},
      {"minimised", "", {L"--window", L"Minimised", L"400", L"300", L"--minimised"}, L"Minimised", true},
      {"tiny and refused", "cmd.exe", {L"--popup-window", L"Tiny shell", L"40", L"40"}, L"Tiny shell", false},
  };
  const ScreenArea screen = virtualScreen();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path program = c.program.empty() ? testWindowProgram() : copy(c.program);
    App app = start(program, c.args, c.title);
    ASSERT_NE(app.window, nullptr);
    Result<Json> r = command({{"op", "visual_screen"}});
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::optional<RgbPicture> p = picture(*r);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->size, pictureSizeFor(screen));
    EXPECT_TRUE((*r)["controls"].empty());
    if (c.desktop) {
      EXPECT_EQ((*r)["window"].get<std::string>(), kDesktopTitle);
      EXPECT_EQ((*r)["process"].get<std::string>(), systemExecutable("explorer.exe"));
    } else {
      EXPECT_EQ((*r)["window"].get<std::string>(), win::narrow(c.title));
      EXPECT_TRUE(sameWindowsName((*r)["process"].get<std::string>(), app.program->path()));
    }
  }
}

// A window for inputs: the blocks, reported messages.
constexpr const wchar_t* kInputTitle = L"Input 输入";

TEST_F(VisualTest, ClicksArriveAtTheirPixel) {
  App app = start(testWindowProgram(), {L"--window", kInputTitle, L"700", L"420", L"--blocks"}, kInputTitle);
  ASSERT_NE(app.window, nullptr);
  struct Case {
    std::string type;
    std::string button;
    POINT target;  // client pixel aimed at
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"click", "left", {30, 30}, {"down", "up"}},
      {"click", "right", {250, 100}, {"down", "up"}},
      {"double_click", "left", {400, 300}, {"down", "up", "dblclk", "up"}},
      {"double_click", "right", {100, 250}, {"down", "up", "dblclk", "up"}},
      {"click", "left", {600, 50}, {"down", "up"}},
  };
  const ScreenArea screen = virtualScreen();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.button + " at " + std::to_string(c.target.x) + "," + std::to_string(c.target.y));
    const FrameUnits units = unitsFor(clientToScreen(app.window, c.target), screen);
    const POINT expected = clientPixel(app.window, units, screen);
    const std::size_t from = app.report->mark();
    ASSERT_FALSE(input({{"type", c.type}, {"frame", frame()}, {"x", units.x}, {"y", units.y}, {"button", c.button}}));
    const std::vector<Mouse> got = mouseEvents(app.report->waitFor(
        from, [&](const std::vector<Json>& l) { return mouseEvents(l).size() >= c.messages.size(); }));
    ASSERT_EQ(got.size(), c.messages.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].msg, c.messages[i]) << i;
      EXPECT_EQ(got[i].button, c.button) << i;
      EXPECT_NEAR(got[i].x, expected.x, kPointerSlack) << i;
      EXPECT_NEAR(got[i].y, expected.y, kPointerSlack) << i;
    }
  }
}

TEST_F(VisualTest, ADragGoesFromItsStartToItsEnd) {
  App app = start(testWindowProgram(), {L"--window", kInputTitle, L"700", L"420", L"--blocks"}, kInputTitle);
  ASSERT_NE(app.window, nullptr);
  const ScreenArea screen = virtualScreen();
  const FrameUnits from = unitsFor(clientToScreen(app.window, {60, 60}), screen);
  const FrameUnits to = unitsFor(clientToScreen(app.window, {500, 330}), screen);
  const POINT begin = clientPixel(app.window, from, screen);
  const POINT end = clientPixel(app.window, to, screen);
  const std::size_t mark = app.report->mark();
  ASSERT_FALSE(input({{"type", "drag"}, {"frame", frame()}, {"x", from.x}, {"y", from.y}, {"to_x", to.x},
                      {"to_y", to.y}, {"button", "left"}}));
  const std::vector<Json> lines = app.report->waitFor(
      mark, [](const std::vector<Json>& l) { return mouseEvents(l).size() >= 2; });
  const std::vector<Mouse> buttons = mouseEvents(lines);
  ASSERT_EQ(buttons.size(), 2u);
  EXPECT_EQ(buttons[0].msg, "down");
  EXPECT_NEAR(buttons[0].x, begin.x, kPointerSlack);
  EXPECT_NEAR(buttons[0].y, begin.y, kPointerSlack);
  EXPECT_EQ(buttons[1].msg, "up");
  EXPECT_NEAR(buttons[1].x, end.x, kPointerSlack);
  EXPECT_NEAR(buttons[1].y, end.y, kPointerSlack);
  // The pointer travelled with the button held, away from the start and on to the end.
  std::vector<POINT> moves;
  for (const Json& l : lines) {
    if (msg(l) == "move") moves.push_back({l["x"].get<long>(), l["y"].get<long>()});
  }
  ASSERT_FALSE(moves.empty());
  EXPECT_NEAR(moves.back().x, end.x, kPointerSlack);
  EXPECT_NEAR(moves.back().y, end.y, kPointerSlack);
  EXPECT_EQ(GetAsyncKeyState(VK_LBUTTON) & 0x8000, 0);
}

TEST_F(VisualTest, TheWheelTurnsAsSent) {
  App app = start(testWindowProgram(), {L"--window", kInputTitle, L"700", L"420", L"--blocks"}, kInputTitle);
  ASSERT_NE(app.window, nullptr);
  const ScreenArea screen = virtualScreen();
  const FrameUnits at = unitsFor(clientToScreen(app.window, {350, 200}), screen);
  for (int delta : {3, -2, 6, -6, 1}) {
    SCOPED_TRACE(delta);
    const std::size_t mark = app.report->mark();
    ASSERT_FALSE(input({{"type", "scroll"}, {"frame", frame()}, {"x", at.x}, {"y", at.y}, {"delta", delta}}));
    const std::vector<Json> lines = app.report->waitFor(mark, [](const std::vector<Json>& l) {
      return std::any_of(l.begin(), l.end(), [](const Json& j) { return msg(j) == "wheel"; });
    });
    std::vector<int> wheels;
    for (const Json& l : lines) {
      if (msg(l) == "wheel") wheels.push_back(l["delta"].get<int>());
    }
    EXPECT_EQ(wheels, std::vector<int>{delta * 120});
  }
}

TEST_F(VisualTest, KeysArriveAsTheirNamesSay) {
  App app = start(testWindowProgram(), {L"--window", kInputTitle, L"700", L"420"}, kInputTitle);
  ASSERT_NE(app.window, nullptr);
  auto tap = [](int vk) { return std::vector<KeyEvent>{{true, vk}, {false, vk}}; };
  auto combo = [](int held, int vk) {
    return std::vector<KeyEvent>{{true, held}, {true, vk}, {false, vk}, {false, held}};
  };
  const std::vector<std::pair<std::string, std::vector<KeyEvent>>> cases = {
      {"Enter", tap(13)},        {"Tab", tap(9)},           {"Escape", tap(27)},     {"Backspace", tap(8)},
      {"Delete", tap(46)},       {"ArrowUp", tap(38)},      {"ArrowDown", tap(40)},  {"ArrowLeft", tap(37)},
      {"ArrowRight", tap(39)},   {"Home", tap(36)},         {"End", tap(35)},        {"PageUp", tap(33)},
      {"PageDown", tap(34)},     {"F5", tap(116)},          {"Ctrl+A", combo(17, 65)}, {"Ctrl+C", combo(17, 67)},
      {"Ctrl+V", combo(17, 86)}, {"Ctrl+X", combo(17, 88)}, {"Ctrl+Z", combo(17, 90)}, {"Ctrl+S", combo(17, 83)},
      {"Ctrl+F", combo(17, 70)}, {"Alt+F4", combo(18, 115)}, {"Alt+Tab", combo(18, 9)}, {"Win+D", combo(91, 68)},
  };
  ASSERT_EQ(cases.size(), allowedControlKeys.size());
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    const std::size_t mark = app.report->mark();
    ASSERT_FALSE(input({{"type", "key"}, {"frame", frame()}, {"key", name}}));
    const std::vector<KeyEvent> got = keyEvents(app.report->waitFor(
        mark, [&](const std::vector<Json>& l) { return keyEvents(l).size() >= expected.size(); }));
    EXPECT_EQ(got, expected);
    for (const KeyEvent& k : expected) EXPECT_EQ(GetAsyncKeyState(k.vk) & 0x8000, 0) << k.vk << " stays down";
    ASSERT_EQ(GetForegroundWindow(), app.window) << "the key took the window out of the front";
  }
}

TEST_F(VisualTest, TextArrivesExactlyInTheEdit) {
  struct Case {
    std::string text;
    std::u16string expected;  // the edit's content afterwards
    int enters;               // Enter presses seen
  };
  const std::vector<Case> cases = {
      {"汉字与 ASCII", u"汉字与 ASCII", 0},
      {"😀𝄞 plane one", u"😀𝄞 plane one", 0},
      {"a\r\nb", u"a\r\nb", 1},
      // A lone carriage return is typed as itself, which the edit takes as a line break too; only
      // the line feed is the Enter key.
      {"a\rb\nc", u"a\r\nb\r\nc", 1},
      {"第一行\n第二行\r\n三", u"第一行\r\n第二行\r\n三", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    App app = start(testWindowProgram(), {L"--window", kInputTitle, L"700", L"420", L"--edit"}, kInputTitle);
    ASSERT_NE(app.window, nullptr);
    const std::size_t mark = app.report->mark();
    ASSERT_FALSE(input({{"type", "text"}, {"frame", frame()}, {"text", c.text}}));
    const std::vector<Json> lines = app.report->waitFor(
        mark, [&](const std::vector<Json>& l) { return editText(l) == c.expected; });
    const std::optional<std::u16string> got = editText(lines);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.expected) << units16(*got);
    int enters = 0;
    for (const KeyEvent& k : keyEvents(lines)) enters += k.down && k.vk == VK_RETURN ? 1 : 0;
    EXPECT_EQ(enters, c.enters);
  }
}

TEST_F(VisualTest, StoppingALongTextLeavesNoKeyDown) {
  App app = start(testWindowProgram(), {L"--window", kInputTitle, L"700", L"420", L"--edit"}, kInputTitle);
  ASSERT_NE(app.window, nullptr);
  std::string text;
  for (int i = 0; i < 150; ++i) text += "字\n";  // 300 units at 8 ms each: seconds of typing
  std::stop_source stop;
  const std::size_t mark = app.report->mark();
  std::jthread stopper([&] {
    // Stops once typing has visibly begun.
    app.report->waitFor(mark, [](const std::vector<Json>& l) {
      const std::optional<std::u16string> t = editText(l);
      return t && t->size() >= 6;
    });
    stop.request_stop();
  });
  const Error e = input({{"type", "text"}, {"frame", frame()}, {"text", text}}, {}, Context(stop.get_token()));
  stopper.join();
  EXPECT_EQ(e.message(), kInputStopped);
  for (int vk : {VK_RETURN, VK_PACKET, VK_CONTROL, VK_MENU, VK_SHIFT}) {
    EXPECT_EQ(GetAsyncKeyState(vk) & 0x8000, 0) << vk << " stays down";
  }
  // Typing ended part of the way: the edit holds a beginning of the text, and no more comes. The
  // units sent before the stop may still wait in the window's queue when the input returns: the
  // edit is read once they have had time to arrive.
  std::this_thread::sleep_for(300ms);
  const std::u16string typed = editText(app.report->lines()).value_or(u"");
  std::u16string full;
  for (int i = 0; i < 150; ++i) full += u"字\r\n";
  EXPECT_LT(typed.size(), full.size());
  EXPECT_EQ(full.substr(0, typed.size()), typed);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(editText(app.report->lines()).value_or(u""), typed);
}

// The messaging application: a copy of the test window under its executable's name.
class WechatTest : public VisualTest {
protected:
  App startWechat() {
    return start(copy("Weixin.exe"), {L"--window", L"微信", L"800", L"600", L"--edit"}, L"微信");
  }

  // Clicks the frame point of a visual frame and returns the keys seen after it. A marker key
  // (F5) follows the click: what the click brought arrives before the marker.
  std::vector<KeyEvent> keysAfterClick(App& app, FrameUnits at, SendPermit permit) {
    const std::size_t mark = app.report->mark();
    EXPECT_FALSE(input({{"type", "click"}, {"frame", frame(true)}, {"x", at.x}, {"y", at.y}, {"button", "left"}},
                       permit));
    EXPECT_FALSE(input({{"type", "key"}, {"frame", frame(true)}, {"key", "F5"}}));
    const std::vector<Json> lines = app.report->waitFor(mark, [](const std::vector<Json>& l) {
      const std::vector<KeyEvent> k = keyEvents(l);
      return !k.empty() && k.back() == KeyEvent{false, VK_F5};
    });
    EXPECT_EQ(mouseEvents(lines).size(), 2u) << "the click itself";
    std::vector<KeyEvent> keys = keyEvents(lines);
    EXPECT_GE(keys.size(), 2u);
    if (keys.size() >= 2) keys.resize(keys.size() - 2);  // the marker
    return keys;
  }
};

TEST_F(WechatTest, ASearchFieldClickIsFollowedByCtrlF) {
  App app = startWechat();
  ASSERT_NE(app.window, nullptr);
  const std::vector<KeyEvent> ctrlF = {{true, 17}, {true, 70}, {false, 70}, {false, 17}};
  EXPECT_EQ(keysAfterClick(app, {3000, 1200}, {}), ctrlF);
  // Outside the region, and the right button, stay plain clicks.
  EXPECT_EQ(keysAfterClick(app, {5000, 1200}, {}), std::vector<KeyEvent>{});
  EXPECT_EQ(keysAfterClick(app, {3000, 2000}, {}), std::vector<KeyEvent>{});
}

TEST_F(WechatTest, ASendButtonClickCompletesOnlyWithThePermit) {
  App app = startWechat();
  ASSERT_NE(app.window, nullptr);
  const std::vector<KeyEvent> send = {{true, 18}, {true, 83}, {false, 83}, {false, 18}, {true, 13}, {false, 13}};
  EXPECT_EQ(keysAfterClick(app, {8500, 9000}, SendPermit{false}), std::vector<KeyEvent>{});
  EXPECT_EQ(keysAfterClick(app, {8500, 9000}, SendPermit{true}), send);
  EXPECT_EQ(keysAfterClick(app, {6500, 9000}, SendPermit{true}), std::vector<KeyEvent>{});
}

TEST_F(WechatTest, TextIsPastedWholeWithoutEnter) {
  const std::vector<std::pair<std::string, std::u16string>> cases = {
      {"你好，WeChat 😀", u"你好，WeChat 😀"},
      {"第一行\r\n第二行", u"第一行\n第二行"},
  };
  for (const auto& [text, clipboard] : cases) {
    SCOPED_TRACE(text);
    App app = startWechat();
    ASSERT_NE(app.window, nullptr);
    const std::size_t mark = app.report->mark();
    ASSERT_FALSE(input({{"type", "text"}, {"frame", frame(true)}, {"text", text}}));
    const std::vector<Json> lines =
        app.report->waitFor(mark, [&](const std::vector<Json>& l) { return editText(l).has_value(); });
    const std::vector<KeyEvent> keys = keyEvents(lines);
    EXPECT_NE(std::find(keys.begin(), keys.end(), KeyEvent{true, 86}), keys.end()) << "Ctrl+V";
    EXPECT_EQ(std::find(keys.begin(), keys.end(), KeyEvent{true, VK_RETURN}), keys.end()) << "an Enter key";
    // Nothing was typed unit by unit.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const Json& l) { return msg(l) == "char"; }), 1)
        << "only the Ctrl+V character itself";
    // The clipboard holds the text as pasted.
    ASSERT_TRUE(OpenClipboard(nullptr));
    HANDLE data = GetClipboardData(CF_UNICODETEXT);
    std::u16string held;
    if (data != nullptr) {
      const auto* units = static_cast<const char16_t*>(GlobalLock(data));
      if (units != nullptr) held = units;
      GlobalUnlock(data);
    }
    CloseClipboard();
    EXPECT_EQ(held, clipboard) << units16(held);
    // The edit took the pasted text (a lone line feed is kept as the edit stores it).
    const std::optional<std::u16string> got = editText(lines);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, clipboard) << units16(*got);
  }
}

// The whole group runs once as it is and once more with LANG=zh_CN.UTF-8 (a second CTest
// registration), where Wine gives the code page of Simplified Chinese.
TEST(VisualLocale, TheChineseRunHasTheChineseCodePage) {
  const char* lang = std::getenv("LANG");
  if (lang == nullptr || std::string_view(lang) != "zh_CN.UTF-8") {
    GTEST_SKIP() << "the code page is checked in the run with LANG=zh_CN.UTF-8";
  }
  EXPECT_EQ(GetACP(), 936u);
  EXPECT_EQ(GetOEMCP(), 936u);
}

}  // namespace
}  // namespace zelt

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == zelt::kControlLabelsSwitch) return zelt::runControlLabelsHelper();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
