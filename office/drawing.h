// Pictures of a Spec.
//
// The chart, the flow diagram and the free shapes of a spec become one scene of simple primitives
// on a 1200 x 800 canvas (drawing). The scene is written as SVG (drawingSVG) or drawn by a small
// software rasteriser with the embedded bitmap font (drawingImage) and encoded as PNG
// (drawingPNG). Everything here is a pure function of its input: no file, clock or locale is read
// and equal specs give equal bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "spec.h"

namespace office {

inline constexpr int kCanvasWidth = 1200;
inline constexpr int kCanvasHeight = 800;

// One drawing instruction, in canvas pixels (origin top left, y downwards).
struct Primitive {
  std::string kind{};  // "rect", "ellipse", "line", "text" or "polygon"
  // rect and ellipse: top left corner; line: start; text: left end of the baseline.
  double x = 0;
  double y = 0;
  // rect and ellipse: size; text: h is the font size.
  double w = 0;
  double h = 0;
  // line: end.
  double x2 = 0;
  double y2 = 0;
  std::string text{};
  // "#" and six hexadecimal digits: fill, stroke of a line, colour of a text.
  std::string fill{};
  std::vector<std::pair<double, double>> points{};  // polygon corners

  bool operator==(const Primitive&) const = default;
};

// The scene of a spec's chart, diagram and shapes. A text that holds line breaks (LF, CR or
// CR LF) becomes one text primitive per line, each next baseline lineSpacing(size) lower.
std::vector<Primitive> drawing(const Spec& spec);

// Distance between the baselines of two lines of text of the given size.
inline double lineSpacing(double size) { return size * 1.25; }

// The SVG text of drawing(spec).
std::string drawingSVG(const Spec& spec);

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba&) const = default;
};

// "#RRGGBB" (the "#" is optional) as an opaque colour; opaque black when it is not hexadecimal.
Rgba rgba(std::string_view colour);

// An RGBA picture, rows top to bottom, 4 bytes per pixel.
struct Raster {
  Raster(int width, int height);  // fully transparent

  int width() const noexcept { return width_; }
  int height() const noexcept { return height_; }
  const std::vector<std::uint8_t>& pixels() const noexcept { return pixels_; }
  // The same pixels, to be changed in place.
  std::span<std::uint8_t> mutablePixels() noexcept { return pixels_; }
  Rgba at(int x, int y) const noexcept;
  // Sets one pixel; pixels outside the raster are ignored.
  void set(int x, int y, Rgba c) noexcept;
  // Sets the pixels from x0 up to but excluding x1 in row y (clipped to the raster).
  void fill(int x0, int x1, int y, Rgba c) noexcept;

private:
  int width_;
  int height_;
  std::vector<std::uint8_t> pixels_;
};

// Draws one primitive, its coordinates truncated toward zero to whole pixels:
//   rect     the pixels from (x, y) up to but excluding (x + w, y + h), either corner first;
//   ellipse  when w and h are at least 1, the pixels (x + j, y + i), 0 <= i < h, 0 <= j < w, with
//            ((j - w/2) / (w/2))^2 + ((i - h/2) / (h/2))^2 <= 1;
//   line     drawLine; text: drawText with size h;
//   polygon  scan lines from 300 above to 300 below the first point's row, filled between
//            pairs of edge crossings (both ends included).
void drawPrimitive(Raster& r, const Primitive& p);

// The scene of spec drawn on a 1200 x 800 raster that starts fully transparent.
Raster drawingImage(const Spec& spec);

// The integer Bresenham line with both end points, two pixels wide (each point also sets the
// pixel to its right).
void drawLine(Raster& r, int x0, int y0, int x1, int y1, Rgba c);

// Text with the embedded font, scaled from 16 to size pixels (at least 16), its baseline at
// baseline and its first glyph's left edge at x; every glyph is followed by one pixel of space.
// A tab advances like spaces to the next multiple of 4 columns (tabColumns in font.h); LF, a lone
// CR and a CR LF pair start a new line lineSpacing(size) lower at x. Drawing stops once a line
// passes the right edge.
void drawText(Raster& r, int x, int baseline, double size, std::string_view text, Rgba c);

// PNG bytes of a raster: 8-bit truecolour, without alpha when every pixel is opaque; every row
// with the filter "Up", the data compressed in one piece (deflate.h); no time or other optional
// chunks, so equal rasters give equal bytes.
// The raster is taken by value because its memory is reused for the filtered rows: a
// temporary raster (drawingPNG) is encoded without another copy of the picture.
zelt::Result<std::string> encodePNG(Raster r);

// PNG bytes of drawingImage(spec).
zelt::Result<std::string> drawingPNG(const Spec& spec);

}  // namespace office
