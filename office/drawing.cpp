#include "drawing.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <numbers>
#include <span>

#include "core/numbers.h"
#include "core/text.h"
#include "deflate.h"
#include "font.h"
#include "xml.h"

namespace office {

namespace {

constexpr std::array<const char*, 6> kSeriesColours = {"#168565", "#3B82F6", "#E99A24",
                                                        "#9456CF", "#E35F77", "#259CAB"};
constexpr const char* kBackground = "#FFFFFF";
constexpr const char* kTitle = "#164B3A";
constexpr const char* kGrid = "#E2E8F0";
constexpr const char* kAxisLabel = "#64748B";
constexpr const char* kZeroLine = "#94A3B8";
constexpr const char* kLabel = "#334155";
constexpr const char* kArrow = "#64748B";
constexpr const char* kBox = "#E1F2EB";
constexpr const char* kBoxText = "#164B3A";
constexpr const char* kShape = "#168565";

const char* seriesColour(std::size_t k) { return kSeriesColours[k % kSeriesColours.size()]; }

// The first n code points of s followed by "…" when s has more than n.
std::string cut(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size(); ++count) {
    if (count == n) return std::string(s.substr(0, i)) + "…";
    i += zelt::decodeRune(s.substr(i)).size;
  }
  return std::string(s);
}

// printf-style "%.4g" and "%.1f", without the C locale's say in the decimal point.
std::string fourDigits(double v) {
  std::array<char, 64> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::general, 4);
  return std::string(buf.data(), r.ptr);
}

std::string oneDecimal(double v) {
  std::array<char, 400> buf{};  // fixed notation of up to 1e308
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, 1);
  return std::string(buf.data(), r.ptr);
}

// The lines of a text: LF, a lone CR and CR LF each end one line.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  lines.push_back(text.substr(start));
  return lines;
}

class Scene {
public:
  std::vector<Primitive> out;

  void rect(double x, double y, double w, double h, std::string_view fill) {
    out.push_back(Primitive{.kind = "rect", .x = x, .y = y, .w = w, .h = h, .fill = std::string(fill)});
  }
  void ellipse(double x, double y, double w, double h, std::string_view fill) {
    out.push_back(Primitive{.kind = "ellipse", .x = x, .y = y, .w = w, .h = h, .fill = std::string(fill)});
  }
  void line(double x, double y, double x2, double y2, std::string_view fill) {
    out.push_back(Primitive{.kind = "line", .x = x, .y = y, .x2 = x2, .y2 = y2, .fill = std::string(fill)});
  }
  // One text primitive per line of text.
  void text(double x, double y, double size, std::string_view str, std::string_view fill) {
    const std::vector<std::string_view> lines = splitLines(str);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      out.push_back(Primitive{.kind = "text",
                              .x = x,
                              .y = y + static_cast<double>(i) * lineSpacing(size),
                              .h = size,
                              .text = std::string(lines[i]),
                              .fill = std::string(fill)});
    }
  }
  void polygon(std::vector<std::pair<double, double>> points, std::string_view fill) {
    out.push_back(Primitive{.kind = "polygon", .fill = std::string(fill), .points = std::move(points)});
  }

  void pie(const Chart& chart) {
    if (chart.Series.empty()) return;
    const std::vector<double>& values = chart.Series[0].Values;
    double sum = 0;
    for (double v : values) sum += v;
    if (!(sum > 0) || !std::isfinite(sum)) return;  // refused by validation; nothing to divide by
    constexpr double kCx = 420, kCy = 400, kRadius = 270;
    double start = -std::numbers::pi / 2;
    for (std::size_t k = 0; k < values.size(); ++k) {
      const double v = values[k];
      const double span = 2 * std::numbers::pi * v / sum;
      // One corner per 1/70 radian; a full circle has 439.
      const int m = static_cast<int>(std::clamp(std::floor(70 * span), 1.0, 440.0));
      std::vector<std::pair<double, double>> points;
      points.reserve(static_cast<std::size_t>(m) + 2);
      points.emplace_back(kCx, kCy);
      for (int i = 0; i <= m; ++i) {
        const double a = start + i * span / m;
        points.emplace_back(kCx + kRadius * std::cos(a), kCy + kRadius * std::sin(a));
      }
      polygon(std::move(points), seriesColour(k));
      const double row = 21.0 * static_cast<double>(k);
      rect(800, 100 + row, 14, 14, seriesColour(k));
      const std::string label = k < chart.Labels.size() ? cut(chart.Labels[k], 17) : std::string();
      text(825, 113 + row, 14, label + "  " + zelt::formatPlain(v) + " (" + oneDecimal(100 * v / sum) + "%)", kLabel);
      start += span;
    }
  }

  void barOrLine(const Chart& chart) {
    double lo = 0, hi = 0;
    for (const Series& s : chart.Series) {
      for (double v : s.Values) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
    }
    if (lo == hi) hi = lo + 1;
    const double range = hi - lo;
    const auto Y = [&](double v) { return 630 - (v - lo) / range * 490; };
    for (int j = 0; j <= 5; ++j) {
      const double u = lo + j * range / 5;
      line(100, Y(u), 1140, Y(u), kGrid);
      text(10, Y(u) + 6, 16, fourDigits(u), kAxisLabel);
    }
    line(100, Y(0), 1140, Y(0), kZeroLine);
    if (chart.Labels.empty()) return;  // refused by validation; no slot width
    const std::size_t labels = chart.Labels.size();
    const double slot = 1040.0 / static_cast<double>(labels);
    const std::size_t keep = std::max<std::size_t>(2, static_cast<std::size_t>(slot / 13));
    for (std::size_t j = 0; j < labels; ++j) {
      text(102 + static_cast<double>(j) * slot, 660 + 18.0 * static_cast<double>(j % 2), 14,
           cut(chart.Labels[j], keep), kLabel);
    }
    const bool bar = chart.Type == "bar";
    const double barWidth = 0.72 * slot / static_cast<double>(chart.Series.size());
    for (std::size_t k = 0; k < chart.Series.size(); ++k) {
      const Series& s = chart.Series[k];
      const double kk = static_cast<double>(k);
      const char* colour = seriesColour(k);
      rect(110 + 175 * kk, 735, 18, 18, colour);
      text(136 + 175 * kk, 751, 17, cut(s.Name, 10), kLabel);
      for (std::size_t l = 0; l < s.Values.size(); ++l) {
        const double ll = static_cast<double>(l);
        const double h = Y(s.Values[l]);
        if (bar) {
          const double x = 100 + ll * slot + 0.14 * slot + kk * barWidth;
          rect(x, std::min(Y(0), h), std::max(1.0, barWidth - 2), std::max(1.0, std::abs(Y(0) - h)), colour);
          if (labels <= 12) text(x, h - 8, 14, fourDigits(s.Values[l]), kLabel);
        } else {
          const double c = 100 + (ll + 0.5) * slot;
          if (l > 0) line(c - slot, Y(s.Values[l - 1]), c, h, colour);
          ellipse(c - 4, h - 4, 8, 8, colour);
        }
      }
    }
  }

  void diagram(const Diagram& d) {
    const std::size_t n = d.Nodes.size();
    if (n == 0) return;
    const std::size_t columns = std::min<std::size_t>(n, 4);
    const auto at = [&](std::size_t j) {
      return std::pair<double, double>(70 + static_cast<double>(j % columns) * 280,
                                       130 + static_cast<double>(j / columns) * 125);
    };
    for (const Edge& e : d.Edges) {
      if (e[0] < 0 || e[1] < 0 || static_cast<std::uint64_t>(e[0]) >= n || static_cast<std::uint64_t>(e[1]) >= n) {
        continue;  // refused by validation
      }
      const auto a = static_cast<std::size_t>(e[0]);
      const auto b = static_cast<std::size_t>(e[1]);
      const auto [xa, ya] = at(a);
      const auto [xb, yb] = at(b);
      double x0, y0, x1, y1;
      if (a / columns == b / columns) {
        x0 = xa + 220, y0 = ya + 35, x1 = xb, y1 = yb + 35;
      } else {
        x0 = xa + 110, y0 = ya + 72, x1 = xb + 110, y1 = yb;
      }
      line(x0, y0, x1, y1, kArrow);
      const double angle = std::atan2(y1 - y0, x1 - x0);
      for (double turn : {0.5, -0.5}) {
        line(x1, y1, x1 - 13 * std::cos(angle + turn), y1 - 13 * std::sin(angle + turn), kArrow);
      }
    }
    for (std::size_t j = 0; j < n; ++j) {
      const auto [x, y] = at(j);
      rect(x, y, 220, 72, kBox);
      const std::vector<std::string> lines = wrapText(d.Nodes[j], 190, 17);
      for (std::size_t i = 0; i < lines.size() && i < 3; ++i) {
        text(x + 12, y + 22 + 20 * static_cast<double>(i), 17, lines[i], kBoxText);
      }
    }
  }

  void shape(const Shape& s) {
    const std::string_view colour = s.Color.empty() ? std::string_view(kShape) : std::string_view(s.Color);
    const double x = s.X * 1.2, y = s.Y * 0.8;
    if (s.Type == "text") {
      text(x, y, 24, s.Text, colour);
    } else if (s.Type == "rect") {
      rect(x, y, s.Width * 1.2, s.Height * 0.8, colour);
    } else if (s.Type == "ellipse") {
      ellipse(x, y, s.Width * 1.2, s.Height * 0.8, colour);
    } else if (s.Type == "line") {
      line(x, y, s.ToX * 1.2, s.ToY * 0.8, colour);
    }
  }
};

// A coordinate truncated toward zero to a whole pixel, kept in a range where pixel arithmetic
// cannot overflow (far outside the canvas either way).
int pixel(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<int>(std::clamp(v, -16777216.0, 16777216.0));
}

int floorPixel(double v) { return pixel(std::floor(v)); }

void fillRect(Raster& r, const Primitive& p, Rgba c) {
  int x0 = pixel(p.x), y0 = pixel(p.y), x1 = pixel(p.x + p.w), y1 = pixel(p.y + p.h);
  if (x1 < x0) std::swap(x0, x1);
  if (y1 < y0) std::swap(y0, y1);
  for (int y = std::max(y0, 0); y < std::min(y1, r.height()); ++y) r.fill(x0, x1, y, c);
}

void fillEllipse(Raster& r, const Primitive& p, Rgba c) {
  if (!(p.w >= 1 && p.h >= 1)) return;
  const int x = pixel(p.x), y = pixel(p.y), w = pixel(p.w), h = pixel(p.h);
  const double rx = w / 2.0, ry = h / 2.0;
  // In each row the pixels inside form one run around the middle column (the test grows with the
  // distance from it), so the run's ends are estimated and then settled with the exact test.
  const int middle = std::min(static_cast<int>(rx), w - 1);
  for (int i = std::max(0, -y); i < std::min(h, r.height() - y); ++i) {
    const double dy = (i - ry) / ry;
    const auto inside = [&](int j) {
      const double dx = (j - rx) / rx;
      return dx * dx + dy * dy <= 1;
    };
    if (!inside(middle)) continue;
    const double half = std::sqrt(std::max(0.0, 1 - dy * dy)) * rx;
    int lo = std::clamp(static_cast<int>(rx - half), 0, middle);
    while (lo < middle && !inside(lo)) ++lo;
    while (lo > 0 && inside(lo - 1)) --lo;
    int hi = std::clamp(static_cast<int>(rx + half), middle, w - 1);
    while (hi > middle && !inside(hi)) --hi;
    while (hi < w - 1 && inside(hi + 1)) ++hi;
    r.fill(x + lo, x + hi + 1, y + i, c);
  }
}

void fillPolygon(Raster& r, const Primitive& p, Rgba c) {
  const auto& pts = p.points;
  if (pts.empty()) return;
  const int first = floorPixel(pts[0].second);
  const int row0 = std::max(0, first - 300), row1 = std::min(first + 300, r.height() - 1);
  std::vector<double> crossings;
  for (int row = row0; row <= row1; ++row) {
    const double rr = row;
    crossings.clear();
    for (std::size_t i = 0; i < pts.size(); ++i) {
      const auto [xi, yi] = pts[i];
      const auto [xj, yj] = pts[(i + 1) % pts.size()];
      if ((rr >= yi && rr < yj) || (rr >= yj && rr < yi)) crossings.push_back(xi + (xj - xi) * (rr - yi) / (yj - yi));
    }
    std::sort(crossings.begin(), crossings.end());
    for (std::size_t i = 0; i + 1 < crossings.size(); i += 2) {
      r.fill(floorPixel(crossings[i]), floorPixel(crossings[i + 1]) + 1, row, c);
    }
  }
}

// PNG: the signature, then chunks of length (4 bytes, big-endian), type, data and the CRC-32
// of type and data.
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
// The picture data goes into IDAT chunks of at most this many bytes (the format allows up to
// 2^31 - 1 per chunk).
constexpr std::size_t kPngChunkMax = std::size_t{1} << 30;
// libdeflate's level for picture data: the fastest that makes no chart picture larger than
// libpng did (zlib's default level, a filter chosen per row), in about 0.6 of its time; 7 is
// faster still but about 1 % larger, 9 and up much slower (bench/README.md).
constexpr int kPngLevel = 8;
// The PNG filter type "Up": each byte minus the byte above it.
constexpr std::uint8_t kFilterUp = 2;

void putBig32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void appendChunk(std::string& out, std::string_view type, std::string_view data) {
  putBig32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.append(type);
  out.append(data);
  putBig32(out, crc32(std::string_view(out).substr(start)));
}

}  // namespace

std::vector<Primitive> drawing(const Spec& spec) {
  Scene s;
  s.rect(0, 0, 1200, 800, kBackground);
  const bool chartTitle = spec.Chart && !spec.Chart->Title.empty();
  s.text(48, 55, 30, chartTitle ? spec.Chart->Title : spec.Title, kTitle);
  if (spec.Chart) {
    if (spec.Chart->Type == "pie") {
      s.pie(*spec.Chart);
    } else if (spec.Chart->Type == "bar" || spec.Chart->Type == "line") {
      s.barOrLine(*spec.Chart);
    }
  }
  if (spec.Diagram) s.diagram(*spec.Diagram);
  for (const Shape& shape : spec.Shapes) s.shape(shape);
  return std::move(s.out);
}

std::string drawingSVG(const Spec& spec) {
  const std::vector<Primitive> scene = drawing(spec);
  std::string out(kXmlDeclaration);
  out +=
      "\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1200\" height=\"800\" viewBox=\"0 0 1200 800\" "
      "role=\"img\"><title>";
  out += esc(spec.Title);
  out += "</title>\n";
  const auto num = [&](double v) { zelt::appendNumber(out, v, zelt::NumberStyle::plain); };
  const auto attr = [&](const char* name, double v) {
    out += ' ';
    out += name;
    out += "=\"";
    num(v);
    out += '"';
  };
  for (const Primitive& p : scene) {
    if (p.kind == "line") {
      out += "<line";
      attr("x1", p.x), attr("y1", p.y), attr("x2", p.x2), attr("y2", p.y2);
      out += " stroke=\"" + esc(p.fill) + "\" stroke-width=\"2\"/>\n";
    } else if (p.kind == "rect") {
      out += "<rect";
      attr("x", p.x), attr("y", p.y), attr("width", p.w), attr("height", p.h);
      out += " fill=\"" + esc(p.fill) + "\"/>\n";
    } else if (p.kind == "text") {
      out += "<text";
      attr("x", p.x), attr("y", p.y), attr("font-size", p.h);
      out += " font-family=\"Microsoft YaHei,Noto Sans CJK SC,sans-serif\" fill=\"" + esc(p.fill) + "\">";
      out += esc(p.text);
      out += "</text>\n";
    } else if (p.kind == "ellipse") {
      out += "<ellipse";
      attr("cx", p.x + p.w / 2), attr("cy", p.y + p.h / 2), attr("rx", p.w / 2), attr("ry", p.h / 2);
      out += " fill=\"" + esc(p.fill) + "\"/>\n";
    } else if (p.kind == "polygon") {
      out += "<polygon points=\"";
      for (const auto& [x, y] : p.points) {
        num(x);
        out += ',';
        num(y);
        out += ' ';
      }
      out += "\" fill=\"" + esc(p.fill) + "\"/>\n";
    }
  }
  out += "</svg>\n";
  return out;
}

Rgba rgba(std::string_view colour) {
  constexpr Rgba kBlack{0, 0, 0, 255};
  if (!colour.empty() && colour.front() == '#') colour.remove_prefix(1);
  std::uint32_t v = 0;
  if (colour.empty()) return kBlack;
  const auto r = std::from_chars(colour.data(), colour.data() + colour.size(), v, 16);
  if (r.ec != std::errc() || r.ptr != colour.data() + colour.size()) return kBlack;
  return Rgba{static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v), 255};
}

Raster::Raster(int width, int height)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      pixels_(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 4, 0) {}

Rgba Raster::at(int x, int y) const noexcept {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return {};
  const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x)) * 4;
  return Rgba{pixels_[i], pixels_[i + 1], pixels_[i + 2], pixels_[i + 3]};
}

void Raster::set(int x, int y, Rgba c) noexcept {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x)) * 4;
  pixels_[i] = c.r;
  pixels_[i + 1] = c.g;
  pixels_[i + 2] = c.b;
  pixels_[i + 3] = c.a;
}

void Raster::fill(int x0, int x1, int y, Rgba c) noexcept {
  if (y < 0 || y >= height_) return;
  x0 = std::max(x0, 0);
  x1 = std::min(x1, width_);
  if (x0 >= x1) return;
  std::uint8_t* p = pixels_.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x0)) * 4;
  for (int x = x0; x < x1; ++x, p += 4) p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
}

void drawLine(Raster& r, int x0, int y0, int x1, int y1, Rgba c) {
  const int dx = std::abs(x1 - x0), sx = x0 < x1 ? 1 : -1;
  const int dy = -std::abs(y1 - y0), sy = y0 < y1 ? 1 : -1;
  int err = dx + dy;
  while (true) {
    r.set(x0, y0, c);
    r.set(x0 + 1, y0, c);
    if (x0 == x1 && y0 == y1) break;
    const int e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      x0 += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y0 += sy;
    }
  }
}

void drawText(Raster& r, int x, int baseline, double size, std::string_view text, Rgba c) {
  const int s = std::max(16, pixel(size));
  const int spaceWidth = std::max(1, s * 8 / 16);
  int cx = x, column = 0, line = 0, base = baseline;
  std::size_t i = 0;
  while (i < text.size()) {
    const zelt::Rune rune = zelt::decodeRune(text.substr(i));
    i += rune.size;
    if (rune.value == U'\n' || rune.value == U'\r') {
      if (rune.value == U'\r' && i < text.size() && text[i] == '\n') ++i;  // CR LF is one break
      ++line;
      cx = x, column = 0;
      base = baseline + pixel(line * lineSpacing(s));
      continue;
    }
    if (cx >= r.width()) continue;  // past the right edge: skip to the next line, if any
    if (rune.value == U'\t') {
      const int n = tabColumns(column);
      cx += n * (spaceWidth + 1);
      column += n;
      continue;
    }
    const Glyph& g = fontGlyph(rune.value);
    const int n = std::max(1, s * g.width / 16);
    // Only the rows and columns of the glyph that land on the raster.
    const int top = base - s;
    const int k0 = std::max(0, -cx), k1 = std::min(n, r.width() - cx);
    for (int j = std::max(0, -top); j < std::min(s, r.height() - top); ++j) {
      const int row = std::min(j * 16 / s, 15);
      for (int k = k0; k < k1; ++k) {
        if (g.pixel(row, std::min(k * 16 / s, g.width - 1))) r.set(cx + k, top + j, c);
      }
    }
    cx += n + 1;
    column += g.width / 8;
  }
}

void drawPrimitive(Raster& r, const Primitive& p) {
  const Rgba c = rgba(p.fill);
  if (p.kind == "rect") {
    fillRect(r, p, c);
  } else if (p.kind == "line") {
    drawLine(r, pixel(p.x), pixel(p.y), pixel(p.x2), pixel(p.y2), c);
  } else if (p.kind == "text") {
    drawText(r, pixel(p.x), pixel(p.y), p.h, p.text, c);
  } else if (p.kind == "ellipse") {
    fillEllipse(r, p, c);
  } else if (p.kind == "polygon") {
    fillPolygon(r, p, c);
  }
}

Raster drawingImage(const Spec& spec) {
  Raster r(kCanvasWidth, kCanvasHeight);
  for (const Primitive& p : drawing(spec)) drawPrimitive(r, p);
  return r;
}

zelt::Result<std::string> encodePNG(Raster r) {
  if (r.width() <= 0 || r.height() <= 0) return zelt::Error("图片编码失败");
  const std::span<std::uint8_t> px = r.mutablePixels();
  bool opaque = true;
  for (std::size_t i = 3; i < px.size(); i += 4) opaque &= px[i] == 255;
  const std::size_t width = static_cast<std::size_t>(r.width());
  const std::size_t height = static_cast<std::size_t>(r.height());
  const std::size_t channels = opaque ? 3 : 4;

  // Every row filtered with "Up", which the first row takes against a row of zeros. Drawings are
  // flat areas of one colour, so most rows equal the row above and filter to zeros, which
  // compress best; choosing a filter per row, as PNG encoders usually do, costs about as much as
  // compressing and gave files no smaller for them.
  //
  // Without alpha a filtered row (a filter byte and 3 bytes per pixel) is never longer than a
  // row of the raster (4 bytes per pixel), so the filtered rows are written over the raster's
  // own memory, each row read into a copy before it is overwritten; with alpha they need a
  // buffer of their own.
  const std::size_t rowBytes = 1 + width * channels;
  const std::size_t size = rowBytes * height;
  std::vector<std::uint8_t> ownBuffer(opaque ? 0 : size);
  std::uint8_t* const filtered = opaque ? px.data() : ownBuffer.data();
  std::vector<std::uint8_t> above(width * 4, 0);
  std::vector<std::uint8_t> current(width * 4);
  for (std::size_t y = 0; y < height; ++y) {
    std::copy_n(px.data() + y * width * 4, width * 4, current.data());
    std::uint8_t* out = filtered + y * rowBytes;
    *out++ = kFilterUp;
    for (std::size_t x = 0; x < width; ++x) {
      for (std::size_t c = 0; c < channels; ++c) {
        *out++ = static_cast<std::uint8_t>(current[x * 4 + c] - above[x * 4 + c]);
      }
    }
    above.swap(current);
  }
  const std::string data =
      ZlibCompressor(kPngLevel).compress(std::string_view(reinterpret_cast<const char*>(filtered), size));

  std::string header;
  putBig32(header, static_cast<std::uint32_t>(width));
  putBig32(header, static_cast<std::uint32_t>(height));
  // 8 bits per channel, truecolour (2) or truecolour with alpha (6), Deflate, the adaptive
  // filter method, no interlace.
  header += '\x08';
  header += opaque ? '\x02' : '\x06';
  header.append(3, '\0');

  std::string png;
  png.reserve(kPngSignature.size() + 25 + data.size() + 12 * (data.size() / kPngChunkMax + 1) + 12);
  png.append(kPngSignature);
  appendChunk(png, "IHDR", header);
  for (std::size_t at = 0; at < data.size(); at += kPngChunkMax) {
    appendChunk(png, "IDAT", std::string_view(data).substr(at, kPngChunkMax));
  }
  appendChunk(png, "IEND", {});
  return png;
}

zelt::Result<std::string> drawingPNG(const Spec& spec) { return encodePNG(drawingImage(spec)); }

}  // namespace office
