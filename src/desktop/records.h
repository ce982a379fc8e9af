// The records of desktop control and its coordinate spaces.
//
// A picture of the screen and an input on it pass through five coordinate spaces, each its own
// type here so that one can never be used where another is meant; the only way from one to
// another is a conversion below:
//
//   ScreenPixel   virtual-screen pixels, physical (the process is per-monitor DPI aware, so no
//                 logical-pixel value exists anywhere); signed: monitors left of or above the
//                 primary one have negative coordinates
//   FrameUnits    a point of a frame in ten-thousandths of its area's width and height (0..10000),
//                 as commands carry it
//   Thousandths   the centre of a control in thousandths of the captured area (0..999)
//   PicturePixel  a pixel of the (possibly scaled-down) JPEG picture sent out
//   MouseUnits    absolute mouse coordinates, 0..65535 across the whole virtual screen
//
// Integer division truncates toward zero, also for negative values, exactly as C++ divides.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "core/json.h"

namespace zelt {

// A rectangle in virtual-screen pixels.
struct ScreenArea {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;

  friend bool operator==(const ScreenArea&, const ScreenArea&) = default;
};

struct ScreenPixel {
  std::int64_t x = 0;
  std::int64_t y = 0;
  friend bool operator==(const ScreenPixel&, const ScreenPixel&) = default;
};

struct FrameUnits {
  std::int64_t x = 0;
  std::int64_t y = 0;
  friend bool operator==(const FrameUnits&, const FrameUnits&) = default;
};

struct Thousandths {
  std::int64_t x = 0;
  std::int64_t y = 0;
  friend bool operator==(const Thousandths&, const Thousandths&) = default;
};

struct PicturePixel {
  std::int64_t x = 0;
  std::int64_t y = 0;
  friend bool operator==(const PicturePixel&, const PicturePixel&) = default;
};

struct MouseUnits {
  std::int64_t x = 0;
  std::int64_t y = 0;
  friend bool operator==(const MouseUnits&, const MouseUnits&) = default;
};

// The size of a picture in pixels.
struct PictureSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
  friend bool operator==(const PictureSize&, const PictureSize&) = default;
};

namespace detail {
template <class A, class B>
inline constexpr bool interchangeable = std::is_convertible_v<A, B> || std::is_convertible_v<B, A>;
}  // namespace detail
// The spaces are distinct types: none converts to another by itself.
static_assert(!detail::interchangeable<ScreenPixel, FrameUnits> && !detail::interchangeable<ScreenPixel, Thousandths> &&
              !detail::interchangeable<ScreenPixel, PicturePixel> && !detail::interchangeable<ScreenPixel, MouseUnits> &&
              !detail::interchangeable<FrameUnits, Thousandths> && !detail::interchangeable<FrameUnits, PicturePixel> &&
              !detail::interchangeable<FrameUnits, MouseUnits> && !detail::interchangeable<Thousandths, PicturePixel> &&
              !detail::interchangeable<Thousandths, MouseUnits> && !detail::interchangeable<PicturePixel, MouseUnits>);

// The pixel of the area that a frame point names: x = 0 is the area's first column, x = 10000
// its last.
constexpr ScreenPixel toScreenPixel(FrameUnits p, const ScreenArea& area) {
  return {area.x + p.x * (area.width - 1) / 10000, area.y + p.y * (area.height - 1) / 10000};
}

// The absolute mouse coordinate of a screen pixel, 0..65535 spanning the whole virtual screen.
constexpr MouseUnits toMouseUnits(ScreenPixel p, const ScreenArea& desktop) {
  const std::int64_t w = desktop.width - 1 > 1 ? desktop.width - 1 : 1;
  const std::int64_t h = desktop.height - 1 > 1 ? desktop.height - 1 : 1;
  return {(p.x - desktop.x) * 65535 / w, (p.y - desktop.y) * 65535 / h};
}

// The pixel of a picture that a frame point names (the frame comparison's click point).
constexpr PicturePixel toPicturePixel(FrameUnits p, PictureSize picture) {
  return {p.x * picture.width / 10000, p.y * picture.height / 10000};
}

// The position of a screen pixel inside an area, in thousandths of its width and height.
constexpr Thousandths toThousandths(ScreenPixel p, const ScreenArea& area) {
  return {(p.x - area.x) * 1000 / area.width, (p.y - area.y) * 1000 / area.height};
}

// The size of the picture sent out for a captured area: at most 1280 pixels wide and 720 high,
// the aspect kept by integer division, never enlarged, never 0. The height limit holds for narrow
// areas too (a portrait monitor or a tall window), not only for those scaled to 1280 wide.
constexpr PictureSize pictureSizeFor(const ScreenArea& area) {
  std::int64_t w = area.width;
  std::int64_t h = area.height;
  if (w >= 1280) {
    h = h * 1280 / w;
    w = 1280;
  }
  if (h > 720) {
    w = w * 720 / h;
    h = 720;
  }
  return {w < 1 ? 1 : w, h < 1 ? 1 : h};
}

// The formulas at their edges, checked by the compiler.
static_assert(toScreenPixel({10000, 10000}, {-3840, -200, 1000, 500}) == ScreenPixel{-2841, 299});
static_assert(toScreenPixel({0, 0}, {-3840, -200, 1000, 500}) == ScreenPixel{-3840, -200});
static_assert(toMouseUnits({-3840, -200}, {-3840, -200, 5760, 2360}) == MouseUnits{0, 0});
static_assert(toMouseUnits({1919, 2159}, {-3840, -200, 5760, 2360}) == MouseUnits{65535, 65535});
static_assert(pictureSizeFor({0, 0, 1920, 1080}) == PictureSize{1280, 720});
static_assert(pictureSizeFor({0, 0, 2560, 1600}) == PictureSize{1152, 720});
static_assert(pictureSizeFor({0, 0, 800, 600}) == PictureSize{800, 600});
static_assert(pictureSizeFor({0, 0, 1080, 1920}) == PictureSize{405, 720});
static_assert(pictureSizeFor({0, 0, 1, 65536}) == PictureSize{1, 720});
static_assert(pictureSizeFor({0, 0, 65536, 1}) == PictureSize{1280, 1});

// A labelled button of the foreground window, as sent to callers.
struct ScreenControl {
  std::string id;     // "c" + the window handle in lower-case hexadecimal
  std::string label;  // trimmed, never empty
  std::int64_t x = 0;  // centre in thousandths of the captured area (0..999)
  std::int64_t y = 0;

  friend bool operator==(const ScreenControl&, const ScreenControl&) = default;
  static constexpr auto jsonFields =
      std::make_tuple(jsonField("id", &ScreenControl::id), jsonField("label", &ScreenControl::label),
                      jsonField("x", &ScreenControl::x), jsonField("y", &ScreenControl::y));
};

// One picture of the screen with what was in front when it was taken.
struct ScreenCapture {
  std::vector<ScreenControl> controls;  // visual captures only
  // The foreground window's identity: "<handle hex>:<process id>", "desktop", or empty.
  std::string focus;
  std::string window;   // foreground window title
  std::string process;  // full path of the foreground process's executable
  std::string jpeg;
  ScreenArea area;     // the captured rectangle
  ScreenArea desktop;  // the whole virtual screen at capture time
  bool visual = false;
  std::int64_t width = 0;  // pixel size of the picture
  std::int64_t height = 0;
};

// One input on a frame, as commands carry it.
struct ControlInput {
  std::string type;
  std::string frame;
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t toX = 0;
  std::int64_t toY = 0;
  std::string button;
  std::int64_t delta = 0;
  std::string text;
  std::string key;

  FrameUnits point() const { return {x, y}; }
  FrameUnits endPoint() const { return {toX, toY}; }

  friend bool operator==(const ControlInput&, const ControlInput&) = default;
  static constexpr auto jsonFields = std::make_tuple(
      jsonField("type", &ControlInput::type), jsonField("frame", &ControlInput::frame),
      jsonField("x", &ControlInput::x, omitEmpty), jsonField("y", &ControlInput::y, omitEmpty),
      jsonField("to_x", &ControlInput::toX, omitEmpty), jsonField("to_y", &ControlInput::toY, omitEmpty),
      jsonField("button", &ControlInput::button, omitEmpty), jsonField("delta", &ControlInput::delta, omitEmpty),
      jsonField("text", &ControlInput::text, omitEmpty), jsonField("key", &ControlInput::key, omitEmpty));
};

}  // namespace zelt
