// The document generator's pictures and CSV: building the glyph table, PNG encoding of the
// 1200 x 800 canvas, and Generate for "svg", "png" and "csv" at the largest inputs a spec may hold.
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "drawing.h"
#include "font.h"
#include "office_font_data.h"
#include "generate_bench.h"
#include "spec.h"

namespace {

using office::Spec;

std::string word(int i) { return "项目" + std::to_string(i) + " category"; }

office::Chart largestChart(const std::string& type) {
  office::Chart c{.Type = type, .Title = "最大的图表 Largest chart", .Labels = {}, .Series = {}};
  const int series = type == "pie" ? 1 : 6;
  for (int l = 0; l < 30; ++l) c.Labels.push_back(word(l));
  for (int k = 0; k < series; ++k) {
    office::Series s{.Name = "系列 series " + std::to_string(k), .Values = {}};
    for (int l = 0; l < 30; ++l) s.Values.push_back(type == "pie" ? 1 + l : (l * 37 + k * 11) % 97 - 20.5);
    c.Series.push_back(std::move(s));
  }
  return c;
}

// A chart, a diagram of 20 nodes and 40 edges, and 150 shapes that each cover most of the canvas:
// the most drawing work one spec can ask for.
Spec largestPicture(const std::string& kind, const std::string& chartType) {
  Spec s;
  s.Kind = kind;
  s.Filename = "picture." + kind;
  s.Title = "Largest picture";
  s.Chart = largestChart(chartType);
  office::Diagram d;
  for (int i = 0; i < 20; ++i) d.Nodes.push_back("节点 node " + std::to_string(i) + " with a text long enough to wrap");
  for (int i = 0; i < 40; ++i) d.Edges.push_back({i % 20, (i * 7 + 3) % 20});
  s.Diagram = std::move(d);
  const char* types[] = {"rect", "ellipse", "line", "text"};
  for (int i = 0; i < 150; ++i) {
    office::Shape sh;
    sh.Type = types[i % 4];
    sh.X = i % 10;
    sh.Y = i % 7;
    sh.Width = 990;
    sh.Height = 990;
    sh.ToX = 1000 - i;
    sh.ToY = 1000;
    sh.Text = sh.Type == "text" ? std::string(40, 'W') + "\t文字" : "";
    sh.Color = "#" + std::string(6, "0123456789ABCDEF"[i % 16]);
    s.Shapes.push_back(std::move(sh));
  }
  return s;
}

// 4000 sheet cells and table rows of 32 cells up to the spec size limit.
Spec largestCsv() {
  Spec s;
  s.Kind = "csv";
  s.Filename = "data.csv";
  office::Sheet sheet{.Name = "data", .Rows = {}};
  for (int r = 0; r < 125; ++r) {
    std::vector<office::Cell> row;
    for (int c = 0; c < 32; ++c) {
      office::Cell cell;
      if (c % 3 == 0) {
        cell.Number = (r * 32 + c) * -1.25;
      } else if (c % 3 == 1) {
        cell.Formula = "A1";
      } else {
        cell.Text = "a,b";
      }
      row.push_back(std::move(cell));
    }
    sheet.Rows.push_back(std::move(row));
  }
  s.Sheets.push_back(std::move(sheet));
  office::Table t;
  for (int c = 0; c < 32; ++c) t.Headers.push_back("h" + std::to_string(c));
  s.Tables.push_back(t);
  const std::vector<std::string> row(32, "=x");
  while (s.Tables.back().Rows.size() < 200 && office::canonicalJSON(s).size() + 200 < office::kMaxSpecJSON) {
    s.Tables.back().Rows.push_back(row);
  }
  return s;
}

void BM_GlyphTableBuild(benchmark::State& state) {
  std::size_t glyphs = 0, bytes = 0;
  for (auto _ : state) {
    zelt::Result<office::GlyphTable> t = office::GlyphTable::fromGzip(office::embedded::unifontHexGz());
    if (!t.ok()) {
      state.SkipWithError("the embedded font does not inflate");
      return;
    }
    glyphs = t->size();
    bytes = t->memoryBytes();
    benchmark::DoNotOptimize(t);
  }
  state.counters["glyphs"] = static_cast<double>(glyphs);
  state.counters["table_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.counters["gzip_KiB"] = static_cast<double>(office::embedded::unifontHexGz().size()) / 1024.0;
}
BENCHMARK(BM_GlyphTableBuild)->Unit(benchmark::kMillisecond);

// A chart with a diagram (flat colours, as pictures usually are), and pseudo-random pixels that
// zlib cannot shrink (the most work the encoder can get).
office::Raster pngInput(bool noise) {
  if (!noise) {
    Spec s = largestPicture("png", "bar");
    s.Shapes.clear();
    return office::drawingImage(s);
  }
  office::Raster r(office::kCanvasWidth, office::kCanvasHeight);
  std::uint32_t seed = 12345;
  for (int y = 0; y < r.height(); ++y) {
    for (int x = 0; x < r.width(); ++x) {
      seed = seed * 1664525u + 1013904223u;
      r.set(x, y, office::Rgba{static_cast<std::uint8_t>(seed >> 24), static_cast<std::uint8_t>(seed >> 16),
                               static_cast<std::uint8_t>(seed >> 8), 255});
    }
  }
  return r;
}

void BM_EncodePNG(benchmark::State& state, bool noise) {
  const office::Raster r = pngInput(noise);
  std::size_t size = 0;
  for (auto _ : state) {
    zelt::Result<std::string> png = office::encodePNG(r);
    size = png.ok() ? png->size() : 0;
    benchmark::DoNotOptimize(png);
  }
  state.counters["png_KiB"] = static_cast<double>(size) / 1024.0;
}
BENCHMARK_CAPTURE(BM_EncodePNG, chart, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodePNG, noise, true)->Unit(benchmark::kMillisecond);

void BM_DrawingImage(benchmark::State& state, const std::string& chartType) {
  const Spec s = largestPicture("png", chartType);
  for (auto _ : state) benchmark::DoNotOptimize(office::drawingImage(s));
}
BENCHMARK_CAPTURE(BM_DrawingImage, bar, std::string("bar"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DrawingImage, pie, std::string("pie"))->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(BM_Generate, svg_bar, largestPicture("svg", "bar"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Generate, svg_pie, largestPicture("svg", "pie"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Generate, png_bar, largestPicture("png", "bar"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Generate, png_line, largestPicture("png", "line"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Generate, png_pie, largestPicture("png", "pie"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Generate, csv, largestCsv())->Unit(benchmark::kMillisecond);

}  // namespace
