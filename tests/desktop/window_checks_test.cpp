#include "desktop/window_checks.h"

#include <gtest/gtest.h>

#include "desktop/jpeg.h"

namespace zelt {
namespace {

TEST(WindowChecksTest, FileNamesAndTheAllowList) {
  struct Case {
    std::string_view path;
    bool allowed;
    bool wechat;
  };
  const Case cases[] = {
      {"", false, false},
      {"C:\\Windows\\System32\\CMD.EXE", false, false},
      {"C:/Windows/System32/WindowsPowerShell/v1.0/PowerShell.exe", false, false},
      {"C:\\Program Files\\WindowsApps\\Microsoft.WindowsTerminal\\WindowsTerminal.exe", false, false},
      {"c:\\windows\\system32\\conhost.exe", false, false},
      {"Wt.exe", false, false},
      {"C:\\Windows\\System32\\notepad.exe", true, false},
      {"C:\\cmd.exe\\notepad.exe", true, false},             // only the last component counts
      {"C:\\Tools\\cmd.exe.bak", true, false},
      {"C:\\Program Files\\Tencent\\Weixin\\Weixin.exe", true, true},
      {"D:\\wechat\\WECHAT.EXE", true, true},
      {"D:\\WeChat\\WeChatApp.exe", true, false},            // only begins with the name
      {"/opt/wechat.exe", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(visualWindowAllowed(c.path), c.allowed) << c.path;
    EXPECT_EQ(wechatProcess(c.path), c.wechat) << c.path;
  }
  EXPECT_EQ(windowsFileName("C:\\a/b\\c.exe"), "c.exe");
  EXPECT_EQ(windowsFileName("c.exe"), "c.exe");
  EXPECT_EQ(windowsFileName("C:\\dir\\"), "");
  EXPECT_TRUE(sameWindowsName("C:\\Program Files\\ÄPP.exe", "c:\\program files\\äpp.EXE"));
  EXPECT_FALSE(sameWindowsName("C:\\a.exe", "C:\\b.exe"));
}

TEST(WindowChecksTest, SystemExecutableJoinsTheSystem32Folder) {
  EXPECT_EQ(systemExecutableIn("C:\\Windows", "cmd.exe"), "C:\\Windows\\System32\\cmd.exe");
  EXPECT_EQ(systemExecutableIn("D:\\WINNT\\", "WindowsPowerShell\\v1.0\\powershell.exe"),
            "D:\\WINNT\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  const std::string path = systemExecutable("notepad.exe");
  EXPECT_EQ(windowsFileName(path), "notepad.exe");
  EXPECT_NE(path.find("\\System32\\"), std::string::npos) << path;
}

// A capture of a flat grey picture with rectangles of white painted on it, taken in front of the
// window "1a2b:42".
class FrameCurrentTest : public testing::Test {
protected:
  struct Paint {
    std::int64_t left, top, right, bottom;
  };

  static ScreenCapture capture(PictureSize size, std::initializer_list<Paint> paints, std::string focus = "1a2b:42") {
    RgbPicture picture;
    picture.size = size;
    picture.rgb.assign(static_cast<std::size_t>(size.width * size.height * 3), 40);
    for (const Paint& p : paints) {
      for (std::int64_t y = p.top; y < p.bottom; ++y) {
        for (std::int64_t x = p.left; x < p.right; ++x) {
          std::uint8_t* px = picture.rgb.data() + (y * size.width + x) * 3;
          px[0] = px[1] = px[2] = 250;
        }
      }
    }
    ScreenCapture c;
    c.jpeg = encodeJpeg(picture, 95);
    c.width = size.width;
    c.height = size.height;
    c.area = {-1920, 0, 1920, 768};
    c.desktop = {-1920, 0, 3840, 1080};
    c.focus = std::move(focus);
    return c;
  }

  static ControlInput input(std::string type, std::int64_t x, std::int64_t y, std::int64_t toX = 0, std::int64_t toY = 0) {
    ControlInput in;
    in.type = std::move(type);
    in.x = x;
    in.y = y;
    in.toX = toX;
    in.toY = toY;
    return in;
  }
};

TEST_F(FrameCurrentTest, WholePictureChangeUpToAQuarter) {
  const PictureSize size{200, 100};
  const ScreenCapture before = capture(size, {});
  ASSERT_FALSE(before.jpeg.empty());
  // Rows are sampled every second one from the top: 24 changed rows are 12 of 50 sampled rows
  // (24%), 26 rows are 13 of 50 (26%).
  EXPECT_TRUE(visualFrameCurrent(before, before, input("key", 0, 0)));
  EXPECT_TRUE(visualFrameCurrent(before, capture(size, {{0, 0, 200, 24}}), input("key", 0, 0)));
  EXPECT_FALSE(visualFrameCurrent(before, capture(size, {{0, 0, 200, 26}}), input("key", 0, 0)));
  EXPECT_FALSE(visualFrameCurrent(before, capture(size, {{0, 0, 200, 26}}), input("text", 0, 0)));
}

TEST_F(FrameCurrentTest, TheNeighbourhoodOfAClickMayChangeLessThanTheWhole) {
  // The click lands on picture pixel (500, 225): its rectangle runs from (465, 200) to (536, 251),
  // 36 × 26 samples. Eight changed rows at its top are 4 sampled rows, 15.4% of it; six are 11.5%.
  const PictureSize size{1000, 400};
  const ScreenCapture before = capture(size, {});
  const ScreenCapture eightRows = capture(size, {{464, 200, 544, 208}});
  const ScreenCapture sixRows = capture(size, {{464, 200, 544, 206}});
  EXPECT_FALSE(visualFrameCurrent(before, eightRows, input("click", 5000, 5625)));
  EXPECT_FALSE(visualFrameCurrent(before, eightRows, input("double_click", 5000, 5625)));
  EXPECT_TRUE(visualFrameCurrent(before, sixRows, input("click", 5000, 5625)));
  // Far from the change a click goes ahead; keys and scrolling never look at a point.
  EXPECT_TRUE(visualFrameCurrent(before, eightRows, input("click", 1000, 1000)));
  EXPECT_TRUE(visualFrameCurrent(before, eightRows, input("scroll", 5000, 5625)));
  // A drag checks both of its ends.
  EXPECT_FALSE(visualFrameCurrent(before, eightRows, input("drag", 1000, 1000, 5000, 5625)));
  EXPECT_FALSE(visualFrameCurrent(before, eightRows, input("drag", 5000, 5625, 1000, 1000)));
  EXPECT_TRUE(visualFrameCurrent(before, eightRows, input("drag", 1000, 1000, 9000, 9000)));
  // Points on the picture's edges are clipped, not refused.
  EXPECT_TRUE(visualFrameCurrent(before, before, input("click", 10000, 10000)));
  EXPECT_TRUE(visualFrameCurrent(before, before, input("click", 0, 0)));
}

TEST_F(FrameCurrentTest, AnotherWindowAreaOrPictureIsNeverCurrent) {
  const PictureSize size{200, 100};
  const ScreenCapture before = capture(size, {});
  const ControlInput key = input("key", 0, 0);

  ScreenCapture other = before;
  other.focus = "1a2c:42";
  EXPECT_FALSE(visualFrameCurrent(before, other, key));
  const ScreenCapture unknown = capture(size, {}, "");
  EXPECT_FALSE(visualFrameCurrent(unknown, unknown, key));

  other = before;
  other.area.x += 1;
  EXPECT_FALSE(visualFrameCurrent(before, other, key));
  other = before;
  other.desktop.width += 1;
  EXPECT_FALSE(visualFrameCurrent(before, other, key));

  EXPECT_FALSE(visualFrameCurrent(before, capture({200, 101}, {}), key));
  other = before;
  other.jpeg = "not a picture";
  EXPECT_FALSE(visualFrameCurrent(before, other, key));
  EXPECT_FALSE(visualFrameCurrent(other, before, key));
  other.jpeg = before.jpeg.substr(0, 100);
  EXPECT_FALSE(visualFrameCurrent(before, other, key));
}

TEST_F(FrameCurrentTest, PicturesOfOtherSizesAndBrokenOnesInBetweenChangeNoOutcome) {
  // The checks decode into buffers kept from one check to the next: pictures of another size, or
  // one that fails half-way, must leave nothing behind that a later check would see.
  const ScreenCapture large = capture({1000, 400}, {});
  const ScreenCapture largeChanged = capture({1000, 400}, {{464, 200, 544, 208}});
  const ScreenCapture small = capture({200, 100}, {});
  const ScreenCapture smallChanged = capture({200, 100}, {{0, 0, 200, 26}});
  ScreenCapture truncated = large;
  truncated.jpeg = large.jpeg.substr(0, large.jpeg.size() / 2);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    EXPECT_FALSE(visualFrameCurrent(large, largeChanged, input("click", 5000, 5625)));
    EXPECT_TRUE(visualFrameCurrent(small, small, input("key", 0, 0)));
    EXPECT_FALSE(visualFrameCurrent(small, smallChanged, input("key", 0, 0)));
    EXPECT_FALSE(visualFrameCurrent(large, truncated, input("key", 0, 0)));
    EXPECT_TRUE(visualFrameCurrent(large, large, input("click", 5000, 5625)));
    EXPECT_TRUE(visualFrameCurrent(large, largeChanged, input("click", 1000, 1000)));
  }
}

TEST(JpegTest, DecodingIntoAKeptPictureGivesTheFreshPixels) {
  auto filled = [](PictureSize size, std::uint8_t red) {
    RgbPicture p;
    p.size = size;
    p.rgb.assign(static_cast<std::size_t>(size.width * size.height * 3), 0);
    for (std::size_t i = 0; i < p.rgb.size(); i += 3) p.rgb[i] = red;
    return encodeJpeg(p, 90);
  };
  const std::string big = filled({120, 80}, 30);
  const std::string small = filled({40, 20}, 220);
  RgbPicture kept;
  ASSERT_TRUE(decodeJpegInto(big, kept));
  ASSERT_TRUE(decodeJpegInto(small, kept));
  const std::optional<RgbPicture> fresh = decodeJpeg(small);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(kept.size, (PictureSize{40, 20}));
  EXPECT_EQ(kept.rgb, fresh->rgb);
  EXPECT_FALSE(decodeJpegInto(big.substr(0, 2), kept));
  ASSERT_TRUE(decodeJpegInto(big, kept));
  EXPECT_EQ(kept.rgb, decodeJpeg(big)->rgb);
}

TEST(JpegTest, EncodesAndDecodesPixels) {
  RgbPicture picture;
  picture.size = {64, 32};
  picture.rgb.assign(64 * 32 * 3, 0);
  for (std::size_t i = 0; i < picture.rgb.size(); i += 3) picture.rgb[i] = 200;  // red
  const std::string jpeg = encodeJpeg(picture, 90);
  ASSERT_GT(jpeg.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(jpeg[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(jpeg[1]), 0xD8);
  const std::optional<RgbPicture> back = decodeJpeg(jpeg);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size, (PictureSize{64, 32}));
  EXPECT_NEAR(back->pixel(10, 10)[0], 200, 8);
  EXPECT_NEAR(back->pixel(10, 10)[1], 0, 8);

  EXPECT_FALSE(decodeJpeg(""));
  EXPECT_FALSE(decodeJpeg(jpeg.substr(0, 2)));
  picture.rgb.pop_back();
  EXPECT_EQ(encodeJpeg(picture, 90), "");  // pixels that do not fill the size
}

}  // namespace
}  // namespace zelt
