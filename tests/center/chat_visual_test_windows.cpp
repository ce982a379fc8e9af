// A visual chat step on a real Win32 desktop (Wine on Xvfb here): the client's desktop backend
// looks at and operates a window of the test-window program (its own process), and the fake
// center answers as the vision service, round by round.
#include "system/wide_windows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "center/loop_fixture.h"
#include "core/text.h"
#include "desktop/backend.h"
#include "desktop/control.h"
#include "desktop/control_labels.h"
#include "desktop/jpeg.h"
#include "desktop/records.h"
#include "support/desktop_session_windows.h"
#include "support/test_window_report_windows.h"

namespace zelt::test {
namespace {

// The whole text of a control, asked of its own process with WM_GETTEXT.
std::u16string controlText(HWND control) {
  const LRESULT n = SendMessageW(control, WM_GETTEXTLENGTH, 0, 0);
  std::wstring text(static_cast<std::size_t>(n) + 1, L'\0');
  const LRESULT read = SendMessageW(control, WM_GETTEXT, static_cast<WPARAM>(n + 1), reinterpret_cast<LPARAM>(text.data()));
  return std::u16string(text.begin(), text.begin() + read);
}

class ChatVisualDesktopTest : public LoopTest {
protected:
  static void SetUpTestSuite() { startDesktopDetached(); }

  void SetUp() override {
    LoopTest::SetUp();
    ASSERT_TRUE(std::filesystem::exists(testWindowProgram())) << testWindowProgram();
    agent->desktop = std::make_unique<DesktopControl>(newDesktopBackend());
    ASSERT_FALSE(agent->desktop->setPermissions(true, false, false));
    writeCloudFile(signedIn(device.token, device.deviceID));
    cloud = mustMake(options());
    ASSERT_TRUE(cloud);
  }
};

TEST_F(ChatVisualDesktopTest, AStepTypesIntoTheEditAndClicksAButtonByItsId) {
  const std::wstring title = L"便签 Notes";
  const std::filesystem::path file = sandbox / "report.jsonl";
  // The edit has the keyboard focus; the buttons sit left of it in the first row.
  TestWindows program(testWindowProgram(), {L"--window", title, L"700", L"420", L"--edit", L"--button", L"保存",
                                            L"--button", L"取消", L"--report", file.native(), L"--seconds", L"120"});
  ASSERT_TRUE(program.started());
  const Report report(file);
  ASSERT_FALSE(report.waitFor(0, [](const std::vector<Json>& l) { return !l.empty(); }).empty())
      << "the test window never reported that it is up";
  HWND window = program.window(title);
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(becomesForeground(window));
  HWND save = FindWindowExW(window, nullptr, L"BUTTON", L"保存");
  HWND edit = FindWindowExW(window, nullptr, L"EDIT", nullptr);
  ASSERT_NE(save, nullptr);
  ASSERT_NE(edit, nullptr);
  const std::string saveId = controlId(reinterpret_cast<std::uintptr_t>(save));

  vision({{{"action", "type_text"}, {"text", "会议纪要 第一版"}, {"message", "输入标题"}},
          {{"action", "click"}, {"control_id", saveId}, {"message", "点击保存"}},
          {{"action", "done"}, {"message", "已经保存好了"}}});
  const ChatReceipt r = executeStep(
      Json{{"action", "visual"}, {"command", "在便签里输入“会议纪要 第一版”，然后点保存"}});
  EXPECT_EQ(r.state, "done") << r.message;
  EXPECT_EQ(r.message, "已经保存好了");

  // The program saw exactly the text and one click of 保存; the edit holds the text, read back
  // from the control itself.
  const std::vector<Json> lines = report.waitFor(0, [](const std::vector<Json>& l) { return !clickedButtons(l).empty(); });
  EXPECT_EQ(clickedButtons(lines), std::vector<std::u16string>{u"保存"});
  EXPECT_EQ(editText(lines), u"会议纪要 第一版");
  EXPECT_EQ(controlText(edit), u"会议纪要 第一版");

  // Three looks, each at the window in front: its title, both buttons with their labels, and a
  // picture of the size the capture rule gives for the window's area.
  const std::vector<Json> asked = visionRequests();
  ASSERT_EQ(asked.size(), 3u);
  const PictureSize expected = pictureSizeFor(windowArea(window));
  for (const Json& request : asked) {
    EXPECT_EQ(request["window"], "便签 Notes");
    std::vector<std::string> labels;
    for (const Json& c : request["controls"]) labels.push_back(c["label"].get<std::string>());
    EXPECT_EQ(labels, (std::vector<std::string>{"保存", "取消"}));
    EXPECT_EQ(request["controls"][0]["id"], saveId);
    const std::optional<std::string> jpeg = base64Decode(request["image"].get<std::string>());
    ASSERT_TRUE(jpeg);
    const std::optional<RgbPicture> picture = decodeJpeg(*jpeg);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->size, expected);
  }
  EXPECT_EQ(asked[0]["round"], 0);
  EXPECT_EQ(asked[2]["round"], 2);
}

}  // namespace
}  // namespace zelt::test
