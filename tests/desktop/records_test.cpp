#include "desktop/records.h"

#include <gtest/gtest.h>

namespace zelt {
namespace {

// A 4K monitor at 150% to the left of and above a 1920 × 1080 primary at 100%. The process is
// per-monitor aware, so both are in physical pixels: the 4K monitor spans (-3840, -1080) to
// (0, 1080), the virtual screen (-3840, -1080, 5760, 2160).
constexpr ScreenArea kDesktop{-3840, -1080, 5760, 2160};
constexpr ScreenArea k4K{-3840, -1080, 3840, 2160};
constexpr ScreenArea kPrimary{0, 0, 1920, 1080};

TEST(CoordinatesTest, FramePointsReachTheMonitorsEdgesAndTheMouseSpan) {
  struct Case {
    ScreenArea area;
    FrameUnits point;
    ScreenPixel pixel;
    MouseUnits mouse;
  };
  const Case cases[] = {
      // The 4K monitor's corners: its first pixel is the virtual screen's first.
      {k4K, {0, 0}, {-3840, -1080}, {0, 0}},
      {k4K, {10000, 10000}, {-1, 1079}, {(3839 * 65535) / 5759, (2159 * 65535) / 2159}},
      {k4K, {5000, 5000}, {-3840 + 3839 / 2, -1080 + 2159 / 2}, {1919 * 65535 / 5759, 1079 * 65535 / 2159}},
      // The primary's corners: its last pixel is the virtual screen's last column.
      {kPrimary, {0, 0}, {0, 0}, {3840 * 65535 / 5759, 1080 * 65535 / 2159}},
      {kPrimary, {10000, 10000}, {1919, 1079}, {65535, 2159 * 65535 / 2159}},
      // One ten-thousandth of a 1000-pixel area is not yet a pixel: the division truncates.
      {{-999, -5, 1000, 1}, {10, 10000}, {-999, -5}, {(-999 + 3840) * 65535 / 5759, (-5 + 1080) * 65535 / 2159}},
      {{-999, -5, 1000, 1}, {10000, 0}, {0, -5}, {3840 * 65535 / 5759, 1075 * 65535 / 2159}},
  };
  for (const Case& c : cases) {
    const ScreenPixel pixel = toScreenPixel(c.point, c.area);
    EXPECT_EQ(pixel, c.pixel) << c.point.x << "," << c.point.y;
    EXPECT_EQ(toMouseUnits(pixel, kDesktop), c.mouse) << c.point.x << "," << c.point.y;
  }
  // A one-pixel virtual screen does not divide by zero.
  EXPECT_EQ(toMouseUnits({5, 5}, {5, 5, 1, 1}), (MouseUnits{0, 0}));
}

TEST(CoordinatesTest, ControlsAndPicturesOfAnAreaLeftOfThePrimary) {
  // A button centred at (-2000, 0) on the 4K monitor.
  EXPECT_EQ(toThousandths({-2000, 0}, k4K), (Thousandths{1840 * 1000 / 3840, 1080 * 1000 / 2160}));
  EXPECT_EQ(toThousandths({-3840, -1080}, k4K), (Thousandths{0, 0}));
  EXPECT_EQ(toThousandths({-1, 1079}, k4K), (Thousandths{999, 999}));

  EXPECT_EQ(pictureSizeFor(k4K), (PictureSize{1280, 720}));
  EXPECT_EQ(pictureSizeFor({0, 0, 1279, 700}), (PictureSize{1279, 700}));    // narrower and low: kept
  EXPECT_EQ(pictureSizeFor({0, 0, 1279, 2000}), (PictureSize{460, 720}));    // narrower but tall: 720 high
  EXPECT_EQ(pictureSizeFor({0, 0, 1280, 2000}), (PictureSize{460, 720}));
  EXPECT_EQ(pictureSizeFor({0, 0, 3000, 1}), (PictureSize{1280, 1}));
  EXPECT_EQ(toPicturePixel({10000, 10000}, {1280, 720}), (PicturePixel{1280, 720}));
  EXPECT_EQ(toPicturePixel({5000, 5625}, {1000, 400}), (PicturePixel{500, 225}));
}

TEST(RecordsTest, AnInputLeavesItsEmptyKeysOut) {
  ControlInput in;
  in.type = "click";
  in.frame = std::string(64, 'a');
  in.button = "left";
  EXPECT_EQ(encodeJson(toJson(in)), R"({"type":"click","frame":")" + std::string(64, 'a') + R"(","button":"left"})");
  in.x = 10000;
  in.delta = -3;
  EXPECT_EQ(toJson(in)["x"], 10000);
  EXPECT_EQ(toJson(in)["delta"], -3);
}

}  // namespace
}  // namespace zelt
