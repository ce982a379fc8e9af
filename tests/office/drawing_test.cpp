#include "drawing.h"

#include <cmath>
#include <numbers>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <png.h>

#include "system/process.h"
#include "csv.h"
#include "font.h"
#include "generate.h"
#include "spec.h"
#include "support/sandbox.h"

// Specs are written with designated initialisers that name only the members a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace office {
namespace {

using ::testing::ElementsAre;

Spec chartSpec(std::string type, std::vector<std::string> labels, std::vector<Series> series, std::string title = "") {
  Spec s;
  s.Kind = "svg";
  s.Filename = "chart.svg";
  s.Title = "Report";
  s.Chart = Chart{.Type = std::move(type), .Title = std::move(title), .Labels = std::move(labels), .Series = std::move(series)};
  return s;
}

std::vector<std::string> labelsOf(int n) {
  std::vector<std::string> labels;
  for (int i = 0; i < n; ++i) labels.push_back("L" + std::to_string(i));
  return labels;
}

std::vector<double> valuesOf(int n, double start = 1) {
  std::vector<double> v;
  for (int i = 0; i < n; ++i) v.push_back(start + i);
  return v;
}

std::vector<Primitive> ofKind(const std::vector<Primitive>& scene, std::string_view kind) {
  std::vector<Primitive> out;
  for (const Primitive& p : scene) {
    if (p.kind == kind) out.push_back(p);
  }
  return out;
}

Spec shapesSpec(std::vector<Shape> shapes) {
  Spec s;
  s.Kind = "png";
  s.Filename = "shapes.png";
  s.Shapes = std::move(shapes);
  return s;
}

// A spec with a bit of everything a picture can hold, including text that needs escaping and
// line breaks.
Spec everythingSpec() {
  Spec s = chartSpec("bar", {"North & South", "<East>", "\"West\"", "中心"},
                     {{.Name = "2024", .Values = {3, -1.5, 2, 0}}, {.Name = "2025 'plan'", .Values = {4, 1, -2, 0.25}}},
                     "Sales <by> region & \"year\"");
  s.Title = "Title & <more>\twith tab";
  s.Diagram = Diagram{.Nodes = {"Start", "Check\r\nboth", "A very long node text that wraps over more than three lines of "
                                                             "the box, surely, by now",
                                "End"},
                      .Edges = {{0, 1}, {1, 2}, {2, 3}, {3, 0}}};
  s.Shapes = {
      {.Type = "rect", .X = 10, .Y = 900, .Width = 100, .Height = 50, .Color = "#E35F77"},
      {.Type = "ellipse", .X = 850, .Y = 850, .Width = 100, .Height = 100},
      {.Type = "line", .X = 0, .Y = 0, .ToX = 1000, .ToY = 1000, .Color = "#259CAB"},
      {.Type = "text", .X = 500, .Y = 980, .Text = "Note: a<b & c>d\r\nsecond\tline"},
      {.Type = "text", .X = 1000, .Y = 1000, .Text = "corner"},
      {.Type = "rect", .X = 0.0000001, .Y = 0.5, .Width = 0.001, .Height = 1000},
  };
  return s;
}

Spec pieSpec(std::vector<std::string> labels, std::vector<double> values) {
  Spec s = chartSpec("pie", std::move(labels), {{.Name = "share", .Values = std::move(values)}});
  s.Kind = "png";
  s.Filename = "pie.png";
  return s;
}

// ---------------------------------------------------------------------------------------------
// The scene

TEST(Drawing, StartsWithBackgroundAndTitle) {
  Spec s = chartSpec("bar", {"a"}, {{.Name = "s", .Values = {1}}});
  std::vector<Primitive> scene = drawing(s);
  ASSERT_GE(scene.size(), 2u);
  EXPECT_EQ(scene[0], (Primitive{.kind = "rect", .x = 0, .y = 0, .w = 1200, .h = 800, .fill = "#FFFFFF"}));
  EXPECT_EQ(scene[1], (Primitive{.kind = "text", .x = 48, .y = 55, .h = 30, .text = "Report", .fill = "#164B3A"}));

  s.Chart->Title = "Chart title";
  EXPECT_EQ(drawing(s)[1].text, "Chart title");
  s.Chart.reset();
  s.Title = "";
  s.Shapes = {{.Type = "rect"}};
  scene = drawing(s);
  EXPECT_EQ(scene[1].text, "");
  EXPECT_EQ(scene.size(), 3u);
}

TEST(Drawing, AllZeroBarChartUsesRangeZeroToOne) {
  const std::vector<Primitive> scene = drawing(chartSpec("bar", {"a", "b"}, {{.Name = "s", .Values = {0, 0}}}));
  std::vector<std::string> grid;
  std::vector<double> ys;
  for (const Primitive& p : ofKind(scene, "text")) {
    if (p.x == 10) grid.push_back(p.text), ys.push_back(p.y);
  }
  EXPECT_THAT(grid, ElementsAre("0", "0.2", "0.4", "0.6", "0.8", "1"));
  ASSERT_EQ(ys.size(), 6u);
  EXPECT_DOUBLE_EQ(ys.front(), 636);  // Y(0) + 6
  EXPECT_DOUBLE_EQ(ys.back(), 146);   // Y(1) + 6
}

TEST(Drawing, GridLabelsHaveFourSignificantDigits) {
  struct Case {
    std::vector<double> values;
    std::vector<std::string> labels;
  };
  const std::vector<Case> cases = {
      {{0.5}, {"0", "0.1", "0.2", "0.3", "0.4", "0.5"}},
      {{-3, 2}, {"-3", "-2", "-1", "0", "1", "2"}},
      {{100000}, {"0", "2e+04", "4e+04", "6e+04", "8e+04", "1e+05"}},
      {{1.0 / 3}, {"0", "0.06667", "0.1333", "0.2", "0.2667", "0.3333"}},
  };
  for (const Case& c : cases) {
    const std::vector<double> values = c.values;
    std::vector<std::string> grid;
    for (const Primitive& p : ofKind(drawing(chartSpec("bar", labelsOf(static_cast<int>(values.size())),
                                                       {{.Name = "s", .Values = values}})),
                                     "text")) {
      if (p.x == 10) grid.push_back(p.text);
    }
    EXPECT_EQ(grid, c.labels) << c.labels.back();
  }
}

TEST(Drawing, BarGeometryFollowsTheValueRange) {
  const std::vector<Primitive> scene = drawing(chartSpec("bar", {"a", "b"}, {{.Name = "s", .Values = {2, -1}}}));
  // lo = -1, hi = 2: Y(v) = 630 - (v + 1) / 3 * 490.
  const double y0 = 630 - 1.0 / 3 * 490;
  const std::vector<Primitive> lines = ofKind(scene, "line");
  ASSERT_EQ(lines.size(), 7u);  // six grid lines and the zero line
  EXPECT_EQ(lines[6].fill, "#94A3B8");
  EXPECT_DOUBLE_EQ(lines[6].y, y0);
  std::vector<Primitive> bars;
  for (const Primitive& p : ofKind(scene, "rect")) {
    if (p.fill == "#168565" && p.y < 700) bars.push_back(p);
  }
  ASSERT_EQ(bars.size(), 2u);
  const double slot = 520, width = 0.72 * slot;
  EXPECT_DOUBLE_EQ(bars[0].x, 100 + 0.14 * slot);
  EXPECT_DOUBLE_EQ(bars[0].y, 140);
  EXPECT_DOUBLE_EQ(bars[0].w, width - 2);
  EXPECT_NEAR(bars[0].h, y0 - 140, 1e-9);
  EXPECT_DOUBLE_EQ(bars[1].x, 100 + slot + 0.14 * slot);
  EXPECT_DOUBLE_EQ(bars[1].y, y0);  // a negative bar hangs from the zero line
  EXPECT_NEAR(bars[1].h, 630 - y0, 1e-9);
}

TEST(Drawing, BarValueLabelsOnlyUpToTwelveCategories) {
  for (int n : {1, 12, 13, 30}) {
    const std::vector<Primitive> scene =
        drawing(chartSpec("bar", labelsOf(n), {{.Name = "a", .Values = valuesOf(n)}, {.Name = "b", .Values = valuesOf(n, 5)}}));
    int valueLabels = 0;
    for (const Primitive& p : ofKind(scene, "text")) {
      if (p.h == 14 && p.y < 640) ++valueLabels;  // category labels sit at 660 and 678
    }
    EXPECT_EQ(valueLabels, n <= 12 ? 2 * n : 0) << n << " labels";
  }
}

TEST(Drawing, CategoryLabelsAreCutToTheirSlot) {
  std::vector<std::string> labels = labelsOf(30);
  labels[0] = "January";
  labels[1] = "中文标签";
  std::vector<Primitive> scene = drawing(chartSpec("bar", labels, {{.Name = "s", .Values = valuesOf(30)}}));
  std::vector<Primitive> categories;
  for (const Primitive& p : ofKind(scene, "text")) {
    if (p.y >= 660 && p.y <= 678 && p.h == 14) categories.push_back(p);
  }
  ASSERT_EQ(categories.size(), 30u);
  EXPECT_EQ(categories[0].text, "Ja…");  // 1040 / 30 / 13 < 2: two characters
  EXPECT_EQ(categories[1].text, "中文…");
  EXPECT_EQ(categories[2].text, "L2");
  EXPECT_DOUBLE_EQ(categories[1].x, 102 + 1040.0 / 30);
  EXPECT_DOUBLE_EQ(categories[1].y, 678);

  scene = drawing(chartSpec("bar", {"September and more"}, {{.Name = "A long series name", .Values = {1}}}));
  const std::vector<Primitive> texts = ofKind(scene, "text");
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const Primitive& p) { return p.text == "September and more"; }));
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const Primitive& p) {
    return p.text == "A long ser…" && p.x == 136 && p.y == 751 && p.h == 17;
  }));
}

TEST(Drawing, LineChartJoinsMarkers) {
  const std::vector<Primitive> scene =
      drawing(chartSpec("line", {"a", "b", "c"}, {{.Name = "x", .Values = {0, 5, 10}}, {.Name = "y", .Values = {10, 5, 0}}}));
  const std::vector<Primitive> markers = ofKind(scene, "ellipse");
  ASSERT_EQ(markers.size(), 6u);
  const double slot = 1040.0 / 3;
  EXPECT_DOUBLE_EQ(markers[0].x, 100 + 0.5 * slot - 4);
  EXPECT_DOUBLE_EQ(markers[0].y, 630 - 4);
  EXPECT_DOUBLE_EQ(markers[2].y, 140 - 4);
  EXPECT_EQ(markers[0].w, 8);
  EXPECT_EQ(markers[3].fill, "#3B82F6");
  int joins = 0;
  for (const Primitive& p : ofKind(scene, "line")) {
    if (p.fill == "#168565" || p.fill == "#3B82F6") {
      ++joins;
      EXPECT_NEAR(p.x2 - p.x, slot, 1e-9);
    }
  }
  EXPECT_EQ(joins, 4);
}

TEST(Drawing, PieSlicesStartAtTwelveAndTurnClockwise) {
  const std::vector<Primitive> scene = drawing(pieSpec({"one", "three"}, {1, 3}));
  const std::vector<Primitive> slices = ofKind(scene, "polygon");
  ASSERT_EQ(slices.size(), 2u);
  const auto near = [](std::pair<double, double> p, double x, double y) {
    return std::abs(p.first - x) < 1e-9 && std::abs(p.second - y) < 1e-9;
  };
  // 90 degrees: centre, then m + 1 = floor(70 * pi / 2) + 1 points on the arc.
  ASSERT_EQ(slices[0].points.size(), 111u);
  EXPECT_TRUE(near(slices[0].points[0], 420, 400));
  EXPECT_TRUE(near(slices[0].points[1], 420, 130));     // 12 o'clock
  EXPECT_TRUE(near(slices[0].points.back(), 690, 400));  // 3 o'clock
  EXPECT_EQ(slices[0].fill, "#168565");
  ASSERT_EQ(slices[1].points.size(), 331u);  // 270 degrees: floor(70 * 3 pi / 2) = 329
  EXPECT_TRUE(near(slices[1].points[1], 690, 400));
  EXPECT_GT(slices[1].points[100].second, 400);  // going down the right side first: clockwise
  EXPECT_TRUE(near(slices[1].points.back(), 420, 130));
  EXPECT_EQ(slices[1].fill, "#3B82F6");

  std::vector<std::string> legend;
  for (const Primitive& p : ofKind(scene, "text")) {
    if (p.x == 825) legend.push_back(p.text);
  }
  EXPECT_THAT(legend, ElementsAre("one  1 (25.0%)", "three  3 (75.0%)"));

  const Raster r = drawingImage(pieSpec({"one", "three"}, {1, 3}));
  EXPECT_EQ(r.at(520, 300), rgba("#168565"));  // upper right quarter
  EXPECT_EQ(r.at(520, 500), rgba("#3B82F6"));
  EXPECT_EQ(r.at(320, 300), rgba("#3B82F6"));
  EXPECT_EQ(r.at(420 + 280, 400), rgba("#FFFFFF"));  // outside the circle
}

TEST(Drawing, PieLegendCutsLongLabelsAndFormatsShares) {
  const std::vector<Primitive> scene =
      drawing(pieSpec({"exactly seventeen", "eighteen characters", "x"}, {0.5, 1e15, 0}));
  std::vector<std::string> legend;
  std::vector<double> rows;
  for (const Primitive& p : ofKind(scene, "text")) {
    if (p.x == 825) legend.push_back(p.text), rows.push_back(p.y);
  }
  EXPECT_THAT(legend, ElementsAre("exactly seventeen  0.5 (0.0%)", "eighteen characte…  1000000000000000 (100.0%)",
                                  "x  0 (0.0%)"));
  EXPECT_THAT(rows, ElementsAre(113, 134, 155));
  EXPECT_EQ(ofKind(scene, "polygon").size(), 3u);  // a zero value still gets its (empty) slice
}

TEST(Drawing, DiagramOfFiveNodesUsesTwoRows) {
  Spec s = shapesSpec({});
  s.Diagram = Diagram{.Nodes = {"n0", "n1", "n2", "n3", "n4"}, .Edges = {{3, 4}, {0, 1}, {0, 9}}};
  const std::vector<Primitive> scene = drawing(s);
  std::vector<std::pair<double, double>> boxes;
  for (const Primitive& p : ofKind(scene, "rect")) {
    if (p.fill == "#E1F2EB") {
      boxes.emplace_back(p.x, p.y);
      EXPECT_EQ(p.w, 220);
      EXPECT_EQ(p.h, 72);
    }
  }
  EXPECT_THAT(boxes, ElementsAre(std::pair(70.0, 130.0), std::pair(350.0, 130.0), std::pair(630.0, 130.0),
                                 std::pair(910.0, 130.0), std::pair(70.0, 255.0)));
  const std::vector<Primitive> lines = ofKind(scene, "line");
  ASSERT_EQ(lines.size(), 6u);  // two edges of three lines; the edge to a missing node is left out
  // 3 -> 4 changes rows: bottom middle of node 3 to top middle of node 4.
  EXPECT_EQ(std::tie(lines[0].x, lines[0].y, lines[0].x2, lines[0].y2), std::make_tuple(1020.0, 202.0, 180.0, 255.0));
  // 0 -> 1 stays in its row: right edge to left edge at mid height.
  EXPECT_EQ(std::tie(lines[3].x, lines[3].y, lines[3].x2, lines[3].y2), std::make_tuple(290.0, 165.0, 350.0, 165.0));
  for (int i : {1, 2, 4, 5}) {
    const Primitive& head = lines[static_cast<std::size_t>(i)];
    EXPECT_EQ(head.fill, "#64748B");
    EXPECT_NEAR(std::hypot(head.x2 - head.x, head.y2 - head.y), 13, 1e-9);
  }
  // The arrow head of a rightward edge points back to the left, opening by 0.5 radian each way.
  EXPECT_NEAR(lines[4].x2, 350 - 13 * std::cos(0.5), 1e-9);
  EXPECT_NEAR(lines[4].y2, 165 - 13 * std::sin(0.5), 1e-9);
  EXPECT_NEAR(lines[5].y2, 165 + 13 * std::sin(0.5), 1e-9);
}

TEST(Drawing, DiagramNodeTextIsWrappedToThreeLines) {
  Spec s = shapesSpec({});
  s.Diagram = Diagram{.Nodes = {"one two three four five six seven eight nine ten eleven twelve thirteen"}};
  std::vector<Primitive> texts;
  for (const Primitive& p : ofKind(drawing(s), "text")) {
    if (p.fill == "#164B3A" && p.h == 17) texts.push_back(p);
  }
  ASSERT_EQ(texts.size(), 3u);
  const std::vector<std::string> lines = wrapText(s.Diagram->Nodes[0], 190, 17);
  ASSERT_GT(lines.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(texts[i].text, lines[i]);
    EXPECT_EQ(texts[i].x, 82);
    EXPECT_EQ(texts[i].y, 152 + 20 * static_cast<double>(i));
  }
}

TEST(Drawing, ShapesAreScaledFromTheDesignSpace) {
  const std::vector<Primitive> scene = drawing(shapesSpec({
      {.Type = "rect", .X = 100, .Y = 100, .Width = 200, .Height = 250, .Text = "not drawn"},
      {.Type = "ellipse", .X = 500, .Y = 500, .Width = 10, .Height = 10, .Color = "#3B82F6"},
      {.Type = "line", .X = 0, .Y = 1000, .ToX = 1000, .ToY = 0},
      {.Type = "text", .X = 1000, .Y = 1000, .Text = "corner"},
      {.Type = "star", .X = 1, .Y = 1},
  }));
  ASSERT_EQ(scene.size(), 6u);
  EXPECT_EQ(scene[2], (Primitive{.kind = "rect", .x = 120, .y = 80, .w = 240, .h = 200, .fill = "#168565"}));
  EXPECT_EQ(scene[3], (Primitive{.kind = "ellipse", .x = 600, .y = 400, .w = 12, .h = 8, .fill = "#3B82F6"}));
  EXPECT_EQ(scene[4], (Primitive{.kind = "line", .x = 0, .y = 800, .x2 = 1200, .y2 = 0, .fill = "#168565"}));
  EXPECT_EQ(scene[5], (Primitive{.kind = "text", .x = 1200, .y = 800, .h = 24, .text = "corner", .fill = "#168565"}));
}

TEST(Drawing, TextLineBreaksBecomeSeparateLines) {
  Spec s = shapesSpec({{.Type = "text", .X = 100, .Y = 100, .Text = "A\r\nB\rC\nD\tE\r\n"}});
  s.Title = "T";
  std::vector<Primitive> lines;
  for (const Primitive& p : ofKind(drawing(s), "text")) {
    if (p.h == 24) lines.push_back(p);
  }
  ASSERT_EQ(lines.size(), 5u);
  const std::vector<std::string> texts = {"A", "B", "C", "D\tE", ""};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].text, texts[i]);
    EXPECT_EQ(lines[i].x, 120);
    EXPECT_DOUBLE_EQ(lines[i].y, 80 + 30 * static_cast<double>(i));  // 1.25 x size 24
  }
}

// ---------------------------------------------------------------------------------------------
// The rasteriser

TEST(Raster, RgbaParsesHexadecimalColours) {
  struct Case {
    const char* text;
    Rgba colour;
  };
  const std::vector<Case> cases = {
      {"#168565", {0x16, 0x85, 0x65, 255}}, {"168565", {0x16, 0x85, 0x65, 255}}, {"#ffffff", {255, 255, 255, 255}},
      {"#FFF", {0, 0x0F, 0xFF, 255}},       {"#12345678", {0x34, 0x56, 0x78, 255}}, {"", {0, 0, 0, 255}},
      {"#", {0, 0, 0, 255}},                {"#12G456", {0, 0, 0, 255}},           {"##123456", {0, 0, 0, 255}},
      {"#123456789", {0, 0, 0, 255}},       {"#-12345", {0, 0, 0, 255}},           {"#+12345", {0, 0, 0, 255}},
  };
  for (const Case& c : cases) EXPECT_EQ(rgba(c.text), c.colour) << c.text;
}

// The set pixels of a raster as (x, y) pairs in row order.
std::vector<std::pair<int, int>> setPixels(const Raster& r) {
  std::vector<std::pair<int, int>> out;
  for (int y = 0; y < r.height(); ++y) {
    for (int x = 0; x < r.width(); ++x) {
      if (r.at(x, y).a != 0) out.emplace_back(x, y);
    }
  }
  return out;
}

TEST(Raster, LinesAreTwoPixelsWideWithBothEnds) {
  struct Case {
    int x0, y0, x1, y1;
    std::vector<std::pair<int, int>> pixels;
  };
  using P = std::pair<int, int>;
  const std::vector<Case> cases = {
      {0, 0, 3, 0, {P(0, 0), P(1, 0), P(2, 0), P(3, 0), P(4, 0)}},
      {0, 0, 0, 2, {P(0, 0), P(1, 0), P(0, 1), P(1, 1), P(0, 2), P(1, 2)}},
      {2, 2, 0, 0, {P(0, 0), P(1, 0), P(1, 1), P(2, 1), P(2, 2), P(3, 2)}},
      {1, 1, 1, 1, {P(1, 1), P(2, 1)}},
      {0, 0, 3, 1, {P(0, 0), P(1, 0), P(2, 0), P(2, 1), P(3, 1), P(4, 1)}},  // y = x / 3 rounded
      {-3, 1, 1, 1, {P(0, 1), P(1, 1), P(2, 1)}},
      {6, 0, 9, 3, {}},  // entirely outside the 6 x 4 raster
  };
  for (const Case& c : cases) {
    Raster r(6, 4);
    drawLine(r, c.x0, c.y0, c.x1, c.y1, rgba("#000000"));
    EXPECT_EQ(setPixels(r), c.pixels) << c.x0 << "," << c.y0 << " to " << c.x1 << "," << c.y1;
  }
}

TEST(Raster, RectsAreNormalisedAndEllipsesInscribed) {
  // Design units: x * 1.2 and y * 0.8 give a rect from x 108 to 119 and y 80 to 87.
  Raster r = drawingImage(shapesSpec({{.Type = "rect", .X = 100, .Y = 100, .Width = -10, .Height = 10, .Color = "#000000"}}));
  const Rgba black = rgba("#000000"), white = rgba("#FFFFFF");
  EXPECT_EQ(r.at(108, 80), black);
  EXPECT_EQ(r.at(119, 87), black);
  EXPECT_EQ(r.at(107, 80), white);
  EXPECT_EQ(r.at(120, 80), white);
  EXPECT_EQ(r.at(119, 88), white);

  // An ellipse in the box (120, 80) to (240, 160).
  r = drawingImage(shapesSpec({{.Type = "ellipse", .X = 100, .Y = 100, .Width = 100, .Height = 100, .Color = "#000000"}}));
  EXPECT_EQ(r.at(180, 120), black);  // centre
  EXPECT_EQ(r.at(120, 120), black);  // left end of the middle row
  EXPECT_EQ(r.at(180, 80), black);   // top of the middle column
  EXPECT_EQ(r.at(239, 120), black);
  EXPECT_EQ(r.at(240, 120), white);  // the box excludes its right edge
  EXPECT_EQ(r.at(180, 79), white);
  EXPECT_EQ(r.at(121, 81), white);  // corners stay outside
  EXPECT_EQ(r.at(238, 158), white);

  // Below one pixel an ellipse is not drawn at all.
  r = drawingImage(shapesSpec({{.Type = "ellipse", .X = 100, .Y = 100, .Width = 0.5, .Height = 100, .Color = "#000000"}}));
  EXPECT_EQ(r.at(120, 120), white);
}

TEST(Raster, EllipsesSetExactlyThePixelsInside) {
  // The definition, pixel by pixel, against the rasteriser's runs; sizes odd and even, positions
  // fractional and partly off the raster.
  for (const auto& [x, y, w, h] : std::vector<std::tuple<double, double, double, double>>{
           {0, 0, 1, 1}, {3, 4, 1, 7}, {2.7, 1.2, 9.9, 6.5}, {5, 5, 8, 8}, {1, 2, 31, 17}, {-10, -6, 40, 25},
           {20, 10, 64, 3}, {30, 30, 50, 50}, {10, 0, 2, 59}}) {
    Raster r(60, 40);
    drawPrimitive(r, Primitive{.kind = "ellipse", .x = x, .y = y, .w = w, .h = h, .fill = "#000000"});
    const int ix = static_cast<int>(x), iy = static_cast<int>(y), iw = static_cast<int>(w), ih = static_cast<int>(h);
    std::vector<std::pair<int, int>> expected;
    for (int py = 0; py < r.height(); ++py) {
      for (int px = 0; px < r.width(); ++px) {
        const int i = py - iy, j = px - ix;
        if (i < 0 || i >= ih || j < 0 || j >= iw) continue;
        const double dx = (j - iw / 2.0) / (iw / 2.0), dy = (i - ih / 2.0) / (ih / 2.0);
        if (dx * dx + dy * dy <= 1) expected.emplace_back(px, py);
      }
    }
    EXPECT_EQ(setPixels(r), expected) << x << "," << y << " " << w << "x" << h;
  }
}

TEST(Raster, EveryPixelIsOpaqueAndCornerTextIsClipped) {
  Spec withCorner = shapesSpec({{.Type = "rect", .X = 1, .Y = 1, .Width = 10, .Height = 10},
                                {.Type = "text", .X = 1000, .Y = 1000, .Text = "corner"},
                                {.Type = "text", .X = 990, .Y = 500, .Text = std::string(300, 'W')}});
  Spec without = withCorner;
  without.Shapes.erase(without.Shapes.begin() + 1);
  const Raster r = drawingImage(withCorner);
  ASSERT_EQ(r.width(), 1200);
  ASSERT_EQ(r.height(), 800);
  for (std::size_t i = 3; i < r.pixels().size(); i += 4) ASSERT_EQ(r.pixels()[i], 255) << i / 4;
  EXPECT_EQ(r.pixels(), drawingImage(without).pixels());  // the corner text lands entirely outside
}

TEST(Raster, TextScalesGlyphPixels) {
  const Rgba ink = rgba("#000000");
  const Glyph& a = fontGlyph(U'A');
  Raster r16(40, 40);
  drawText(r16, 3, 20, 16, "A", ink);
  Raster r32(40, 40);
  drawText(r32, 3, 36, 32, "A", ink);
  for (int row = 0; row < 16; ++row) {
    for (int col = 0; col < 8; ++col) {
      EXPECT_EQ(r16.at(3 + col, 4 + row).a != 0, a.pixel(row, col)) << row << "," << col;
      for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) EXPECT_EQ(r32.at(3 + 2 * col + dx, 4 + 2 * row + dy).a != 0, a.pixel(row, col));
      }
    }
  }
  // Below 16 the size is 16.
  Raster small(40, 40);
  drawText(small, 3, 20, 9, "A", ink);
  EXPECT_EQ(small.pixels(), r16.pixels());
  // Each glyph is followed by one pixel: "AA" is A, and A again 9 pixels further.
  Raster twice(40, 40), second(40, 40);
  drawText(twice, 3, 20, 16, "AA", ink);
  drawText(second, 12, 20, 16, "A", ink);
  drawText(second, 3, 20, 16, "A", ink);
  EXPECT_EQ(twice.pixels(), second.pixels());
}

TEST(Raster, TabsAndLineBreaksDrawNoBoxes) {
  const Rgba ink = rgba("#000000");
  const auto draw = [&](std::string_view text) {
    Raster r(200, 120);
    drawText(r, 2, 20, 16, text, ink);
    return r.pixels();
  };
  const auto drawLines = [&](std::vector<std::string_view> lines) {
    Raster r(200, 120);
    for (std::size_t i = 0; i < lines.size(); ++i) drawText(r, 2, 20 + 20 * static_cast<int>(i), 16, lines[i], ink);
    return r.pixels();
  };
  const std::vector<std::uint8_t> blank = Raster(200, 120).pixels();
  EXPECT_EQ(draw("\t"), blank);
  EXPECT_EQ(draw("\r"), blank);
  EXPECT_EQ(draw("\r\n\n\r"), blank);
  struct Case {
    const char* name;
    std::string_view text;
    std::string_view same;
  };
  // A tab advances to the next multiple of 4 columns, exactly like that many spaces.
  const std::vector<Case> tabs = {
      {"tab at column 0", "\tb", "    b"},
      {"tab at column 1", "a\tb", "a   b"},
      {"tab at column 3", "abc\tb", "abc b"},
      {"tab at column 4", "abcd\tb", "abcd    b"},
      {"tab after a wide glyph", "中\tb", "中  b"},
      {"two tabs", "a\t\tb", "a       b"},
  };
  for (const Case& c : tabs) EXPECT_EQ(draw(c.text), draw(c.same)) << c.name;
  EXPECT_NE(draw("a\tb"), draw("a b")) << "the tab is wider than one space";
  // LF, a lone CR and CR LF each start one new line 1.25 x size lower.
  EXPECT_EQ(draw("a\nb"), drawLines({"a", "b"}));
  EXPECT_EQ(draw("a\r\nb"), drawLines({"a", "b"}));
  EXPECT_EQ(draw("a\rb"), drawLines({"a", "b"}));
  EXPECT_EQ(draw("a\n\r\nb"), drawLines({"a", "", "b"}));
  EXPECT_EQ(draw("x\tb\r\n\tc"), drawLines({"x   b", "    c"}));  // columns restart on each line
}

TEST(Raster, PictureTextWithTabsAndBreaksMatchesPlainText) {
  // The same check through the whole pipeline: a diagram node and a text shape.
  Spec withControls = shapesSpec({{.Type = "text", .X = 100, .Y = 100, .Text = "a\tb\r\nc"}});
  withControls.Diagram = Diagram{.Nodes = {"x\r\ny\tz"}};
  Spec plain = shapesSpec({{.Type = "text", .X = 100, .Y = 100, .Text = "a   b\nc"}});
  plain.Diagram = Diagram{.Nodes = {"x\ny   z"}};
  EXPECT_EQ(drawingImage(withControls).pixels(), drawingImage(plain).pixels());
}

// ---------------------------------------------------------------------------------------------
// PNG

struct Decoded {
  bool ok = false;
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// Decodes with libpng's own reader into 8-bit RGBA.
Decoded decodePNG(const std::string& bytes) {
  Decoded d;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) return d;
  image.format = PNG_FORMAT_RGBA;
  d.rgba.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, d.rgba.data(), 0, nullptr) == 0) {
    png_image_free(&image);
    return d;
  }
  d.ok = true;
  d.width = static_cast<int>(image.width);
  d.height = static_cast<int>(image.height);
  return d;
}

// The chunk types of a PNG file in order.
std::vector<std::string> chunks(const std::string& png) {
  std::vector<std::string> out;
  std::size_t at = 8;
  while (at + 12 <= png.size()) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(png[i])); };
    const std::uint32_t length = byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
    out.push_back(png.substr(at + 4, 4));
    at += 12 + length;
  }
  return out;
}

TEST(Png, DecodesToTheRasterWithManyColours) {
  const Spec s = everythingSpec();
  const zelt::Result<std::string> png = drawingPNG(s);
  ASSERT_TRUE(png.ok()) << png.error().message();
  ASSERT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
  const Decoded d = decodePNG(*png);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.width, 1200);
  EXPECT_EQ(d.height, 800);
  EXPECT_EQ(d.rgba, drawingImage(s).pixels());
  std::set<std::uint32_t> colours;
  for (std::size_t i = 0; i < d.rgba.size(); i += 4) {
    colours.insert(std::uint32_t{d.rgba[i]} << 16 | std::uint32_t{d.rgba[i + 1]} << 8 | d.rgba[i + 2]);
  }
  EXPECT_GE(colours.size(), 10u);  // background, title, grid, labels, two series, arrows, boxes, shapes
  // Truecolour without alpha, 8 bits, and no optional chunk (no time stamp).
  EXPECT_EQ(static_cast<int>((*png)[24]), 8);
  EXPECT_EQ(static_cast<int>((*png)[25]), 2);
  for (const std::string& type : chunks(*png)) EXPECT_TRUE(type == "IHDR" || type == "IDAT" || type == "IEND") << type;
  EXPECT_EQ(chunks(*png).back(), "IEND");
}

// The encoder filters the rows and compresses them its own way: whatever it does, a PNG reader
// (libpng's) must give back exactly the pixels drawn, for every kind of picture and for rasters
// of odd sizes, with and without alpha.
TEST(Png, EveryPictureDecodesToItsExactPixels) {
  std::vector<std::pair<std::string, Raster>> cases;
  const std::vector<Series> six = {{.Name = "a", .Values = valuesOf(30, -7)}, {.Name = "b", .Values = valuesOf(30, 2)},
                                   {.Name = "c", .Values = valuesOf(30, -20)}, {.Name = "d", .Values = valuesOf(30, 5)},
                                   {.Name = "e", .Values = valuesOf(30, 0)},   {.Name = "f", .Values = valuesOf(30, -1)}};
  cases.emplace_back("bar", drawingImage(chartSpec("bar", labelsOf(30), six, "柱状图")));
  cases.emplace_back("line", drawingImage(chartSpec("line", labelsOf(30), six, "折线图")));
  cases.emplace_back("pie", drawingImage(pieSpec(labelsOf(12), valuesOf(12))));
  Spec diagram = shapesSpec({});
  diagram.Diagram = Diagram{.Nodes = {"开始", "处理", "检查", "结束", "五"}, .Edges = {{0, 1}, {1, 2}, {2, 3}, {3, 4}}};
  cases.emplace_back("diagram", drawingImage(diagram));
  std::vector<Shape> shapes;
  for (int i = 0; i < 150; ++i) {
    shapes.push_back({.Type = i % 2 == 0 ? "ellipse" : "line", .X = i * 6.0, .Y = i * 3.0, .Width = 300, .Height = 200,
                      .ToX = 1000 - i * 6.0, .ToY = 1000, .Color = "#" + std::string(6, "0123456789ABCDEF"[i % 16])});
  }
  cases.emplace_back("150 shapes", drawingImage(shapesSpec(shapes)));
  cases.emplace_back("everything", drawingImage(everythingSpec()));
  // Rasters of odd sizes: one pixel, one column, one row; transparent, half transparent and
  // opaque pixels, and every byte value in every channel (the filter wraps around 256).
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{1, 1}, {1, 7}, {9, 1}, {16, 16}, {257, 3}}) {
    for (const int alpha : {255, 128, 0}) {
      Raster r(w, h);
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          const int v = (x * 37 + y * 101) % 256;
          r.set(x, y, Rgba{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(255 - v),
                           static_cast<std::uint8_t>(v * 7 % 256), static_cast<std::uint8_t>((x + y) % 2 ? alpha : 255)});
        }
      }
      cases.emplace_back(std::to_string(w) + "x" + std::to_string(h) + " alpha " + std::to_string(alpha), r);
    }
  }
  for (const auto& [name, raster] : cases) {
    bool opaque = true;
    for (std::size_t i = 3; i < raster.pixels().size(); i += 4) opaque = opaque && raster.pixels()[i] == 255;
    const std::vector<std::uint8_t> before = raster.pixels();
    const zelt::Result<std::string> png = encodePNG(raster);
    ASSERT_TRUE(png.ok()) << name;
    EXPECT_EQ(raster.pixels(), before) << name << ": the caller's raster changed";
    EXPECT_EQ(static_cast<int>((*png)[25]), opaque ? 2 : 6) << name;
    EXPECT_THAT(chunks(*png), ::testing::Contains("IDAT")) << name;
    EXPECT_EQ(chunks(*png).front(), "IHDR") << name;
    EXPECT_EQ(chunks(*png).back(), "IEND") << name;
    const Decoded d = decodePNG(*png);
    ASSERT_TRUE(d.ok) << name;
    EXPECT_EQ(d.width, raster.width()) << name;
    EXPECT_EQ(d.height, raster.height()) << name;
    EXPECT_TRUE(d.rgba == raster.pixels()) << name << ": decoded pixels differ";
  }
}

TEST(Png, KeepsAlphaOnlyWhenSomePixelIsNotOpaque) {
  Raster r(3, 2);
  r.set(0, 0, rgba("#FF0000"));
  r.set(2, 1, Rgba{1, 2, 3, 128});
  const zelt::Result<std::string> png = encodePNG(r);
  ASSERT_TRUE(png.ok());
  EXPECT_EQ(static_cast<int>((*png)[25]), 6);  // truecolour with alpha
  const Decoded d = decodePNG(*png);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.rgba, r.pixels());
  EXPECT_FALSE(encodePNG(Raster(0, 5)).ok());
}

// ---------------------------------------------------------------------------------------------
// SVG

TEST(Svg, HasOneElementPerPrimitiveInPlainNumbers) {
  const Spec s = everythingSpec();
  const std::string svg = drawingSVG(s);
  EXPECT_TRUE(svg.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<svg "
                              "xmlns=\"http://www.w3.org/2000/svg\" width=\"1200\" height=\"800\" "
                              "viewBox=\"0 0 1200 800\" role=\"img\"><title>Title &amp; &lt;more&gt;&#x9;with "
                              "tab</title>\n"))
      << svg.substr(0, 300);
  EXPECT_TRUE(svg.ends_with("</svg>\n"));
  const std::vector<Primitive> scene = drawing(s);
  for (const char* kind : {"rect", "ellipse", "line", "text", "polygon"}) {
    std::size_t count = 0;
    for (std::size_t at = svg.find(std::string("<") + kind + " "); at != std::string::npos;
         at = svg.find(std::string("<") + kind + " ", at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, ofKind(scene, kind).size()) << kind;
  }
  EXPECT_FALSE(std::regex_search(svg, std::regex("[0-9]e[-+]?[0-9]"))) << "exponent in a number";
  EXPECT_NE(svg.find("<rect x=\"0.00000012\" y=\"0.4\" width=\"0.0012\" height=\"800\" fill=\"#168565\"/>"),
            std::string::npos);
  EXPECT_NE(svg.find("<text x=\"48\" y=\"55\" font-size=\"30\" font-family=\"Microsoft YaHei,Noto Sans CJK "
                     "SC,sans-serif\" fill=\"#164B3A\">Sales &lt;by&gt; region &amp; &#34;year&#34;</text>"),
            std::string::npos);
  EXPECT_NE(svg.find("<ellipse cx=\"1080\" cy=\"720\" rx=\"60\" ry=\"40\" fill=\"#168565\"/>"), std::string::npos);
  EXPECT_NE(svg.find("<line x1=\"0\" y1=\"0\" x2=\"1200\" y2=\"800\" stroke=\"#259CAB\" stroke-width=\"2\"/>"),
            std::string::npos);
  EXPECT_NE(svg.find(">second&#x9;line</text>"), std::string::npos);
  EXPECT_EQ(svg.find('\t'), std::string::npos);
  EXPECT_EQ(svg.find('\r'), std::string::npos);

  const std::string pie = drawingSVG(pieSpec({"a", "b"}, {1, 1}));
  EXPECT_NE(pie.find("<polygon points=\"420,400 420,130 "), std::string::npos);
  EXPECT_NE(pie.find(" fill=\"#3B82F6\"/>"), std::string::npos);
}

class ExternalReaders : public zelt::test::SandboxTest {
protected:
  // Runs a tool from the search path; a missing tool fails the test (scripts/setup installs it).
  zelt::ProcessResult run(std::string_view tool, std::vector<std::string> args) {
    const auto program = zelt::findExecutable(tool);
    if (!program) {
      ADD_FAILURE() << tool << " is not installed (scripts/setup installs it)";
      return {};
    }
    zelt::ProcessSpec spec{.program = *program, .args = std::move(args)};
    spec.timeLimit = std::chrono::seconds(60);
    zelt::Result<zelt::ProcessResult> r = zelt::runProcess(zelt::Context(), spec);
    if (!r.ok()) {
      ADD_FAILURE() << tool << ": " << r.error().message();
      return {};
    }
    return std::move(r).value();
  }

  // The readers are Linux programs. On Windows (and under Wine) they are usually absent, and a
  // test that needs one is skipped: returns the first missing tool there, "" otherwise.
  static std::string missingOnWindows(std::initializer_list<std::string_view> tools) {
#ifdef _WIN32
    for (std::string_view tool : tools) {
      if (!zelt::findExecutable(tool)) return std::string(tool);
    }
#else
    (void)tools;
#endif
    return {};
  }
};

TEST_F(ExternalReaders, SvgIsWellFormedAndRenders) {
  if (const std::string tool = missingOnWindows({"xmllint", "rsvg-convert"}); !tool.empty()) {
    GTEST_SKIP() << "runs " << tool << ", a Linux program this system does not have";
  }
  Spec bar = everythingSpec();
  Spec line = chartSpec("line", labelsOf(30), {{.Name = "a", .Values = valuesOf(30, -10)}});
  Spec pie = pieSpec({"one", "two", "three"}, {1, 2, 3});
  Spec diagram = shapesSpec({});
  diagram.Title = "Flow ' \" & < >";
  diagram.Diagram = Diagram{.Nodes = {"a", "b\r\nc", "中文节点", "d", "e"}, .Edges = {{0, 1}, {1, 2}, {3, 4}, {4, 0}}};
  int n = 0;
  for (const Spec* s : {&bar, &line, &pie, &diagram}) {
    const std::string name = "picture" + std::to_string(n++);
    const auto svg = sandbox.write(name + ".svg", drawingSVG(*s));
    const zelt::ProcessResult lint = run("xmllint", {"--noout", svg.string()});
    EXPECT_TRUE(lint.succeeded()) << name << ": " << lint.errorOutput;
    EXPECT_EQ(lint.errorOutput, "") << name;
    const auto out = sandbox / (name + ".png");
    const zelt::ProcessResult render = run("rsvg-convert", {"-o", out.string(), svg.string()});
    EXPECT_TRUE(render.succeeded()) << name << ": " << render.errorOutput;
    const Decoded d = decodePNG(zelt::test::Sandbox::read(out));
    EXPECT_TRUE(d.ok) << name;
    EXPECT_EQ(d.width, 1200) << name;
    EXPECT_EQ(d.height, 800) << name;
  }
}

TEST_F(ExternalReaders, PythonReadsTheCsvWithTheGuard) {
  Spec s;
  s.Kind = "csv";
  s.Filename = "data.csv";
  s.Tables = {{.Headers = {"name", "=cmd|' /C calc'!A0", "plain"},
               .Rows = {{"-5", "a,b", "say \"hi\""},
                        {"\tx", " lead", "@SUM(1)"},
                        {"中文", "\r\nz", "  +1"},
                        {"line\nbreak", "\xe3\x80\x80wide space", "a=b"},
                        {}}}};
  s.Sheets = {{.Name = "first",
               .Rows = {{{.Number = -5}, {.Formula = "SUM(A1:A2)"}, {.Text = "t"}},
                        {{.Number = 1e21}, {.Number = 0.1}, {.Number = 1e-7}, {.Number = 0}, {.Number = 123456789.25}},
                        {{.Text = "-x"}, {}, {.Text = "x,y"}}}},
              {.Name = "second", .Rows = {{{.Text = "never written"}}}}};
  const zelt::Result<std::string> csv = csvDocument(s);
  ASSERT_TRUE(csv.ok());
  EXPECT_TRUE(csv->starts_with("\xEF\xBB\xBF"));
  EXPECT_NE(csv->find("'-5"), std::string::npos);
  EXPECT_NE(csv->find("'=SUM(A1:A2)"), std::string::npos);
  EXPECT_EQ(csv->find("never written"), std::string::npos);
  EXPECT_EQ(csv->find("\r\n"), csv->find("\"'\r\nz\"") + 2) << "the only CR LF is inside a quoted field";

  if (const std::string tool = missingOnWindows({"python3"}); !tool.empty()) {
    GTEST_SKIP() << "runs " << tool << ", a Linux program this system does not have";
  }
  const auto file = sandbox.write("data.csv", *csv);
  const zelt::ProcessResult py =
      run("python3", {"-c",
                      "import csv, json, sys\n"
                      "with open(sys.argv[1], newline='', encoding='utf-8-sig') as f:\n"
                      "    print(json.dumps(list(csv.reader(f))))\n",
                      file.string()});
  ASSERT_TRUE(py.succeeded()) << py.errorOutput;
  const nlohmann::json rows = nlohmann::json::parse(py.output);
  const nlohmann::json expected = {
      {"name", "'=cmd|' /C calc'!A0", "plain"},
      {"'-5", "a,b", "say \"hi\""},
      {"'\tx", " lead", "'@SUM(1)"},
      {"中文", "'\r\nz", "'  +1"},
      {"line\nbreak", "\xe3\x80\x80wide space", "a=b"},
      nlohmann::json::array(),
      {"'-5", "'=SUM(A1:A2)", "t"},
      {"1000000000000000000000", "0.1", "0.0000001", "0", "123456789.25"},
      {"'-x", "", "x,y"},
  };
  EXPECT_EQ(rows, expected) << rows.dump();
}

TEST(Csv, GuardAndQuoting) {
  struct Case {
    std::string field;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"=1+1", "'=1+1"},       {"+1", "'+1"},           {"-1", "'-1"},         {"@x", "'@x"},
      {" =x", "' =x"},     {"\t\r\n -x", "\"'\t\r\n -x\""}, {"\tplain", "'\tplain"}, {"\rx", "\"'\rx\""},
      {"\nx", "\"'\nx\""},     {"x=1", "x=1"},          {"", ""},              {" x", "\" x\""},
      {"a\"b", "\"a\"\"b\""},  {"a,b", "\"a,b\""},      {"'=x", "'=x"},        {"\xc2\xa0x", "\"\xc2\xa0x\""},
  };
  for (const Case& c : cases) {
    Spec s;
    s.Tables = {{.Headers = {c.field}}};
    const zelt::Result<std::string> csv = csvDocument(s);
    ASSERT_TRUE(csv.ok());
    EXPECT_EQ(*csv, "\xEF\xBB\xBF" + c.written + "\n") << c.field;
  }
  EXPECT_EQ(csvGuard(" \t@"), "' \t@");
  EXPECT_EQ(csvGuard("   "), "   ");
}

TEST(Csv, EmptySpecGivesOnlyTheByteOrderMark) {
  Spec s;
  s.Kind = "csv";
  s.Filename = "empty.csv";
  s.Title = "ignored";
  s.Paragraphs = {"ignored"};
  EXPECT_EQ(*csvDocument(s), "\xEF\xBB\xBF");
  s.Sheets = {{.Name = "empty"}};
  EXPECT_EQ(*csvDocument(s), "\xEF\xBB\xBF");
}

// ---------------------------------------------------------------------------------------------
// Determinism and Generate

TEST(Determinism, EqualSpecsGiveEqualBytes) {
  Spec svg = everythingSpec();
  Spec png = everythingSpec();
  png.Kind = "png";
  png.Filename = "all.png";
  Spec csv;
  csv.Kind = "csv";
  csv.Filename = "all.csv";
  csv.Tables = {{.Headers = {"a", "b"}, .Rows = {{"1", "=2"}}}};
  csv.Sheets = {{.Name = "s", .Rows = {{{.Number = 0.1}, {.Formula = "A1*2"}}}}};
  for (const Spec* s : {&svg, &png, &csv}) {
    const Spec copy = *s;  // an equal spec, not the same object
    const zelt::Result<std::string> first = Generate(*s);
    const zelt::Result<std::string> second = Generate(copy);
    ASSERT_TRUE(first.ok()) << s->Kind << ": " << first.error().message();
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*first, *second) << s->Kind;
  }
  EXPECT_EQ(*Generate(svg), drawingSVG(svg));
  EXPECT_EQ(*Generate(png), *drawingPNG(png));
  EXPECT_EQ(*Generate(csv), *csvDocument(csv));
}

}  // namespace
}  // namespace office
