// The document generator's Office Open XML writers at the largest inputs a spec may hold: the
// workbook of 4000 cells side by side with libxlsxwriter writing the same cells in one run, the
// 30-slide deck (with a chart picture on every slide, and without pictures), and the largest Word
// document.
//
// libxlsxwriter writes its parts to temporary files and the archive to a file, so the workbook is
// measured both ways here: Generate alone (the bytes in memory, which is what the artifact store
// receives) and Generate plus writing the file, next to libxlsxwriter's workbook_close.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <xlsxwriter.h>

#include "generate_bench.h"
#include "spec.h"
#include "workbook.h"

namespace {

using office::Cell;
using office::Spec;

constexpr const char* kFormulas[] = {"SUM(A1:A3)",    "AVERAGE(A1:A3)", "MIN(A1,B1)",    "MAX(A1:B2)",
                                     "COUNT(A1:C3)",  "COUNTA(A1:C3)",  "ROUND(A1/3,2)", "ABS(-A1)",
                                     "IF(A1>1,A1,0)", "SUMIF(A1:A9,1)", "COUNTIF(A1:A9,A1)"};

// 4000 cells on 8 sheets of 125 rows × 4 columns: texts, numbers with and without formats and
// formulas, as dense as the 96 KiB limit of a spec's JSON allows.
Spec largestWorkbook(bool chart) {
  Spec s;
  s.Kind = "xlsx";
  s.Filename = "book.xlsx";
  for (int sheet = 0; sheet < 8; ++sheet) {
    office::Sheet sh{.Name = "工作表" + std::to_string(sheet), .Rows = {}};
    for (int r = 0; r < 125; ++r) {
      std::vector<Cell> row;
      for (int c = 0; c < 4; ++c) {
        const int k = r * 4 + c;
        Cell cell;
        if (c == 0) cell.Text = k % 40 == 0 ? "文\t本\r\n行" : "文本";
        if (c == 1) {
          cell.Number = k * 1.25;
          if (k % 12 == 1) cell.Format = "0.00%";
        }
        if (c == 2) {
          if (k % 20 == 2) {
            cell.Formula = kFormulas[(k / 20) % 11];
            cell.Format = "0.00";
          } else {
            cell.Number = k;
          }
        }
        if (c == 3) cell.Number = -k;
        row.push_back(std::move(cell));
      }
      sh.Rows.push_back(std::move(row));
    }
    s.Sheets.push_back(std::move(sh));
  }
  if (chart) {
    office::Chart c{.Type = "bar", .Title = "图表", .Labels = {}, .Series = {}};
    for (int l = 0; l < 30; ++l) c.Labels.push_back("类" + std::to_string(l));
    for (int k = 0; k < 6; ++k) {
      office::Series series{.Name = "系列" + std::to_string(k), .Values = {}};
      for (int l = 0; l < 30; ++l) series.Values.push_back(l * 1.5 - k);
      c.Series.push_back(std::move(series));
    }
    s.Chart = std::move(c);
  }
  return s;
}

Spec largestDeck(bool charts) {
  Spec s;
  s.Kind = "pptx";
  s.Filename = "deck.pptx";
  const char* types[] = {"bar", "line", "pie"};
  for (int i = 0; i < 30; ++i) {
    office::Slide slide{.Title = "第" + std::to_string(i + 1) + "页", .Bullets = {}, .Chart = std::nullopt};
    for (int b = 0; b < 15; ++b) slide.Bullets.push_back("要点 " + std::to_string(b) + " 说明文字");
    office::Chart c{.Type = types[i % 3], .Title = "图表" + std::to_string(i), .Labels = {}, .Series = {}};
    const int series = i % 3 == 2 ? 1 : 6;
    for (int l = 0; l < 30; ++l) c.Labels.push_back("类" + std::to_string(l));
    for (int k = 0; k < series; ++k) {
      office::Series sr{.Name = "系列" + std::to_string(k), .Values = {}};
      for (int l = 0; l < 30; ++l) sr.Values.push_back(1 + (l * 7 + k * 3) % 11);
      c.Series.push_back(std::move(sr));
    }
    if (charts) slide.Chart = std::move(c);
    s.Slides.push_back(std::move(slide));
  }
  for (int i = 0; i < 12; ++i) s.Sources.push_back({"来源" + std::to_string(i), "https://example.invalid/" + std::to_string(i)});
  return s;
}

// Twelve tables of 32 columns filled up to the spec size limit, paragraphs, sources and a figure.
Spec largestWord() {
  Spec s;
  s.Kind = "docx";
  s.Filename = "report.docx";
  s.Title = "最大的文档";
  for (int i = 0; i < 20; ++i) s.Paragraphs.push_back("段落 " + std::to_string(i) + " 中文内容\n第二行");
  for (int i = 0; i < 12; ++i) s.Sources.push_back({"来源" + std::to_string(i), "https://example.invalid/" + std::to_string(i)});
  s.Chart = office::Chart{.Type = "bar", .Title = "图表", .Labels = {"一", "二", "三"}, .Series = {{"s", {1, 2, 3}}}};
  for (int t = 0; t < 12; ++t) {
    office::Table table;
    for (int c = 0; c < 32; ++c) table.Headers.push_back("H" + std::to_string(c));
    s.Tables.push_back(std::move(table));
  }
  const std::vector<std::string> row(32, "数");
  for (int r = 0; r < 200; ++r) {
    for (office::Table& table : s.Tables) {
      if (office::canonicalJSON(s).size() + 300 >= office::kMaxSpecJSON) return s;
      table.Rows.push_back(row);
    }
  }
  return s;
}

// The workbook writer alone, without Generate's validation (which encodes the spec as canonical
// JSON to check its size).
void BM_Spreadsheet(benchmark::State& state, const Spec& s) {
  for (auto _ : state) benchmark::DoNotOptimize(office::spreadsheet(s));
}

std::filesystem::path benchFile(const char* name) { return std::filesystem::temp_directory_path() / name; }

void BM_WorkbookToFile(benchmark::State& state, const Spec& s) {
  const std::filesystem::path path = benchFile("zelt-office-bench.xlsx");
  for (auto _ : state) {
    zelt::Result<std::string> out = office::Generate(s);
    if (!out.ok()) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(out->data(), static_cast<std::streamsize>(out->size()));
  }
  state.counters["out_KiB"] = static_cast<double>(std::filesystem::file_size(path)) / 1024.0;
  std::filesystem::remove(path);
}

// The same sheets, cells and styles through libxlsxwriter: the five cell formats of the workbook
// writer, frozen header rows, 64 columns of width 20, rows of height 22.
void BM_Libxlsxwriter(benchmark::State& state, const Spec& s) {
  const std::filesystem::path path = benchFile("zelt-office-bench-libxlsxwriter.xlsx");
  const std::string file = path.string();
  for (auto _ : state) {
    lxw_workbook* wb = workbook_new(file.c_str());
    lxw_format* body = workbook_add_format(wb);
    format_set_text_wrap(body);
    format_set_align(body, LXW_ALIGN_VERTICAL_TOP);
    lxw_format* header = workbook_add_format(wb);
    format_set_bold(header);
    format_set_font_color(header, 0x166B50);
    format_set_pattern(header, LXW_PATTERN_SOLID);
    format_set_bg_color(header, 0xE8F3EF);
    lxw_format* integer = workbook_add_format(wb);
    format_set_num_format_index(integer, 1);
    lxw_format* fixed = workbook_add_format(wb);
    format_set_num_format_index(fixed, 2);
    lxw_format* percent = workbook_add_format(wb);
    format_set_num_format_index(percent, 10);
    for (const office::Sheet& sheet : s.Sheets) {
      lxw_worksheet* ws = workbook_add_worksheet(wb, sheet.Name.c_str());
      worksheet_freeze_panes(ws, 1, 0);
      worksheet_set_column(ws, 0, 63, 20, nullptr);
      worksheet_set_default_row(ws, 22, LXW_FALSE);
      for (std::size_t r = 0; r < sheet.Rows.size(); ++r) {
        for (std::size_t c = 0; c < sheet.Rows[r].size(); ++c) {
          const Cell& cell = sheet.Rows[r][c];
          lxw_format* f = cell.Format == "0" ? integer : cell.Format == "0.00" ? fixed
                        : cell.Format == "0.00%" ? percent : r == 0 ? header : body;
          const auto row = static_cast<lxw_row_t>(r);
          const auto col = static_cast<lxw_col_t>(c);
          if (!cell.Formula.empty()) {
            worksheet_write_formula(ws, row, col, cell.Formula.c_str(), f);
          } else if (cell.Number) {
            worksheet_write_number(ws, row, col, *cell.Number, f);
          } else {
            worksheet_write_string(ws, row, col, cell.Text.c_str(), f);
          }
        }
      }
    }
    if (workbook_close(wb) != LXW_NO_ERROR) {
      state.SkipWithError("libxlsxwriter failed");
      return;
    }
  }
  state.counters["out_KiB"] = static_cast<double>(std::filesystem::file_size(path)) / 1024.0;
  std::filesystem::remove(path);
}

const Spec kWorkbook = largestWorkbook(false);

BENCHMARK_CAPTURE(BM_Generate, workbook_4000_cells, kWorkbook)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Spreadsheet, workbook_4000_cells, kWorkbook)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WorkbookToFile, workbook_4000_cells, kWorkbook)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Libxlsxwriter, workbook_4000_cells, kWorkbook)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Generate, workbook_4000_cells_and_chart, largestWorkbook(true))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Generate, deck_30_slides_with_charts, largestDeck(true))->Unit(benchmark::kMillisecond);
// The same deck without pictures: the cost of the deck's own parts and the zip.
BENCHMARK_CAPTURE(BM_Generate, deck_30_slides_text_only, largestDeck(false))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Generate, word_largest, largestWord())->Unit(benchmark::kMillisecond);

}  // namespace
