// Independent readers of the generated Word, PowerPoint and Excel files: LibreOffice (headless)
// converts every file to PDF and recalculates workbooks, python-docx and openpyxl read the
// contents back, xmllint checks every XML part and Python's zipfile the archive.
//
// These tests run other programs (and LibreOffice starts slowly), so they are a CTest group of
// their own, "readers": run them alone with `ctest -L readers`, leave them out with
// `-LE readers`. Where a reader is not installed (Windows, Wine) the test is skipped with the
// reason; on Linux scripts/setup installs them all and a missing one fails the test.
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/token.h"
#include "drawing.h"
#include "system/process.h"
#include "generate.h"
#include "ooxml.h"
#include "spec.h"
#include "support/sandbox.h"
#include "workbook.h"
#include "zip_reader.h"

// Specs are written with designated initialisers that name only the members a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace office {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// ---- The specs ----

Spec base(std::string kind, std::string filename) {
  Spec s;
  s.Kind = std::move(kind);
  s.Filename = std::move(filename);
  return s;
}

std::string han(std::size_t characters) {
  static constexpr std::string_view kText = "中文文档测试长段落内容";
  std::string out;
  for (std::size_t i = 0; i < characters; ++i) out.append(kText.substr((i % (kText.size() / 3)) * 3, 3));
  return out;
}

Chart chartOf(std::string type, int labels, int series) {
  Chart c{.Type = type, .Title = type + " 图表 <&>", .Labels = {}, .Series = {}};
  for (int l = 0; l < labels; ++l) c.Labels.push_back("类别" + std::to_string(l));
  for (int k = 0; k < series; ++k) {
    Series s{.Name = "系列 " + std::to_string(k)};
    for (int l = 0; l < labels; ++l) s.Values.push_back(type == "pie" ? 1 + l : (l * 7 + k * 3) % 11 - 2.5);
    c.Series.push_back(std::move(s));
  }
  return c;
}

Cell text(std::string t) { return Cell{.Text = std::move(t)}; }
Cell number(double v, std::string format = "") { return Cell{.Number = v, .Format = std::move(format)}; }
Cell formula(std::string f, std::string format = "") { return Cell{.Formula = std::move(f), .Format = std::move(format)}; }

std::vector<Spec> wordSpecs() {
  Spec everything = base("docx", "everything.docx");
  everything.Title = "报告 <&> \"quoted\" 'single'";
  everything.Paragraphs = {"第一段", "a\nb", "tab\there", "CR LF\r\nnext", "", "  leading spaces", han(4000)};
  everything.Tables = {{.Headers = {"名称", "值"}, .Rows = {{"a", "1"}, {}, {"x", "y", "z"}, {"多\n行", ""}}},
                       {.Headers = {}, .Rows = {}},
                       {.Headers = {"only header"}, .Rows = {}}};
  everything.Chart = chartOf("bar", 5, 2);
  everything.Sources = {{"来源", "https://example.invalid/a?b=1&c=2"}, {"", ""}};

  Spec largestTable = base("docx", "largest-table.docx");
  largestTable.Title = "200 × 32";
  Table t;
  for (int c = 0; c < 32; ++c) t.Headers.push_back("H" + std::to_string(c));
  for (int r = 0; r < 200; ++r) {
    std::vector<std::string> row;
    for (int c = 0; c < 32; ++c) row.push_back(std::to_string(r * 32 + c));
    t.Rows.push_back(std::move(row));
  }
  largestTable.Tables = {t};
  largestTable.Diagram = Diagram{.Nodes = {"开始", "处理", "结束"}, .Edges = {{0, 1}, {1, 2}}};

  Spec longText = base("docx", "long-cjk.docx");
  for (int i = 0; i < 7; ++i) longText.Paragraphs.push_back(han(4000));  // 12000 bytes each, the limit

  return {everything, largestTable, longText, base("docx", "empty.docx")};
}

std::vector<Spec> deckSpecs() {
  Spec largest = base("pptx", "largest-deck.pptx");
  for (int i = 0; i < 30; ++i) {
    Slide slide{.Title = "第" + std::to_string(i + 1) + "页 <&>"};
    for (int b = 0; b < 15; ++b) slide.Bullets.push_back("要点 " + std::to_string(b) + "\t" + han(20));
    const int kind = i / 6 % 3;
    if (i % 6 == 1) slide.Chart = chartOf(kind == 0 ? "pie" : kind == 1 ? "bar" : "line", 30, kind == 0 ? 1 : 6);
    largest.Slides.push_back(std::move(slide));
  }
  for (int i = 0; i < 12; ++i) largest.Sources.push_back({"来源" + std::to_string(i), "https://example.invalid/" + std::to_string(i)});

  Spec sparse = base("pptx", "sparse.pptx");
  sparse.Slides = {{.Title = ""}, {.Title = "only a chart", .Chart = chartOf("pie", 3, 1)}, {.Title = "x", .Bullets = {""}}};
  return {largest, sparse};
}

// Numbers in A1:C3 and every whitelisted function over them, with the values LibreOffice must
// compute; also formulas that Excel could not read and that are written as text.
struct FormulaCase {
  std::string formula;
  double value;
};

const std::vector<FormulaCase>& formulaCases() {
  static const std::vector<FormulaCase> cases = {
      {"SUM(A1:C1)", 6},           {"AVERAGE(A1:C1)", 2},        {"MIN(A1:C3)", -4},
      {"MAX(A1:C3)", 9},           {"COUNT(A1:C3)", 9},          {"COUNTA(A1:C3)", 9},
      {"ROUND(A1/3,2)", 0.33},     {"ABS(A3)", 4},               {"IF(A1>0,B1,C1)", 2},
      {"IF(A3>0,B1,C1)", 3},       {"SUMIF(A1:C3,5)", 5},
      {"SUMIF(A1:A3,1,B1:B3)", 2}, {"COUNTIF(A1:C3,2)", 1},      {"$A$1+B$2*$C3", 1 + 5 * 9},
      {"2^3^2", 64},               {"-A1^2", 1},                 {"50%*A2", 2},
      {"(A1<>B1)*1", 1},               {"SUM(A1:B2 B1:C3)", 7},      {"sum(a1:a3)", 1},
      {"SUM(1:1)", 6},
  };
  return cases;
}

Spec formulaSpec() {
  Spec s = base("xlsx", "formulas.xlsx");
  Sheet sheet{.Name = "计算"};
  sheet.Rows = {{number(1), number(2), number(3)}, {number(4), number(5), number(6)}, {number(-4), number(8), number(9)}};
  for (const FormulaCase& c : formulaCases()) {
    sheet.Rows.push_back({formula(c.formula, "0.00"), text(c.formula)});
  }
  sheet.Rows.push_back({formula("SUM(A1"), formula("IF(A1)")});
  s.Sheets = {sheet};
  return s;
}

std::vector<Spec> workbookSpecs() {
  Spec largest = base("xlsx", "largest-book.xlsx");
  // 4000 cells over 12 sheets, each sheet 64 columns wide somewhere.
  const std::vector<std::string> names = {"Data", "'quoted'", "tab\tname", "表", "x", "y", "z", "w", "v", "u", "t",
                                          std::string("\xF0\x9F\x93\x8A") + std::string(30, 'e')};
  int cells = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    Sheet sheet{.Name = names[i]};
    while (cells < 4000 && sheet.Rows.size() < 6) {
      std::vector<Cell> row;
      for (int c = 0; c < 64 && cells < 4000 && cells < static_cast<int>(i + 1) * 334; ++c, ++cells) {
        switch (cells % 5) {
          case 0: row.push_back(number(cells * 1.5, "0.00")); break;
          case 1: row.push_back(text(cells % 50 == 1 ? "文\t字" : "文")); break;
          case 2: row.push_back(number(-cells)); break;
          case 3: row.push_back(cells % 25 == 3 ? formula("SUM(A1:B2)", "0") : number(0.25, "0.00%")); break;
          default: row.push_back(Cell{}); break;
        }
      }
      if (row.empty()) break;
      sheet.Rows.push_back(std::move(row));
    }
    largest.Sheets.push_back(std::move(sheet));
  }
  largest.Chart = chartOf("line", 30, 6);

  Spec small = base("xlsx", "small.xlsx");
  small.Sheets = {{.Name = "只有表头", .Rows = {{text("名称"), text("值"), number(1, "0")}}}, {.Name = "空", .Rows = {}}};
  small.Chart = chartOf("pie", 4, 1);

  return {largest, small, formulaSpec()};
}

std::vector<Spec> allSpecs() {
  std::vector<Spec> all;
  for (auto group : {wordSpecs(), deckSpecs(), workbookSpecs()}) {
    for (Spec& s : group) all.push_back(std::move(s));
  }
  return all;
}

// ---- Running the readers ----

class OfficeReaders : public zelt::test::SandboxTest {
protected:
  // Writes every spec's file into the sandbox and returns their paths.
  std::vector<fs::path> writeAll(const std::vector<Spec>& specs) {
    std::vector<fs::path> files;
    for (const Spec& s : specs) {
      EXPECT_FALSE(s.Validate()) << s.Filename << ": " << s.Validate().message();
      const zelt::Result<std::string> bytes = Generate(s);
      EXPECT_TRUE(bytes.ok()) << s.Filename << ": " << bytes.error().message();
      if (bytes.ok()) files.push_back(sandbox.write("files/" + s.Filename, *bytes));
    }
    return files;
  }

  zelt::ProcessResult run(const fs::path& program, std::vector<std::string> args,
                          std::chrono::seconds limit = std::chrono::seconds(60)) {
    zelt::ProcessSpec spec{.program = program, .args = std::move(args)};
    spec.timeLimit = limit;
    spec.outputLimit = 32 * 1024 * 1024;
    zelt::Result<zelt::ProcessResult> r = zelt::runProcess(zelt::Context(), spec);
    if (!r.ok()) {
      ADD_FAILURE() << program.string() << ": " << r.error().message();
      return {};
    }
    return std::move(r).value();
  }

  // A reader program, or the reason why it is missing. Missing readers are expected on Windows
  // only; on Linux they are part of the set-up, and their absence is a failure.
  static std::optional<fs::path> find(std::string_view tool, std::string& missing) {
    std::optional<fs::path> program = zelt::findExecutable(tool);
    if (!program) missing = std::string(tool) + " is not installed";
    return program;
  }

  // A Python 3 that has the given modules (by default python-docx and openpyxl). The Debian
  // interpreter carries the Debian packages; another python3 on the search path may come first,
  // so both are tried.
  std::optional<fs::path> python(std::string& missing, std::string_view modules = "docx, openpyxl") {
    std::vector<fs::path> candidates;
    if (fs::exists("/usr/bin/python3")) candidates.emplace_back("/usr/bin/python3");
    if (std::optional<fs::path> p = zelt::findExecutable("python3")) candidates.push_back(*p);
    for (const fs::path& p : candidates) {
      zelt::ProcessSpec spec{.program = p, .args = {"-c", "import " + std::string(modules)}};
      spec.timeLimit = std::chrono::seconds(30);
      zelt::Result<zelt::ProcessResult> r = zelt::runProcess(zelt::Context(), spec);
      if (r.ok() && r->succeeded()) return p;
    }
    missing = "no python3 with " + std::string(modules);
    return std::nullopt;
  }

  // LibreOffice with a profile of its own in the sandbox, so that parallel runs do not meet.
  std::vector<std::string> sofficeArgs(std::vector<std::string> rest) {
    std::string profile = (sandbox.path() / "libreoffice-profile").generic_string();
    if (!profile.starts_with("/")) profile.insert(profile.begin(), '/');
    std::vector<std::string> args = {"-env:UserInstallation=file://" + profile, "--headless", "--norestore"};
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
  }
};

#ifdef _WIN32
constexpr bool kReadersRequired = false;
#else
constexpr bool kReadersRequired = true;
#endif

#define NEED(program_expr, missing)                                                      \
  if (!(program_expr)) {                                                                  \
    if (kReadersRequired) FAIL() << (missing) << " (scripts/setup installs it)";          \
    GTEST_SKIP() << "runs " << (missing) << ": a reader this system does not have";     \
  }

TEST_F(OfficeReaders, LibreOfficeConvertsEveryFileToPdf) {
  std::string missing;
  const std::optional<fs::path> soffice = find("soffice", missing);
  NEED(soffice, missing);
  const std::vector<Spec> specs = allSpecs();
  const std::vector<fs::path> files = writeAll(specs);
  ASSERT_EQ(files.size(), specs.size());
  const fs::path out = sandbox / "pdf";
  std::vector<std::string> args = {"--convert-to", "pdf", "--outdir", out.string()};
  for (const fs::path& f : files) args.push_back(f.string());
  // One start of LibreOffice converts the whole table.
  const zelt::ProcessResult r = run(*soffice, sofficeArgs(args), std::chrono::seconds(110));
  ASSERT_TRUE(r.succeeded()) << r.output << r.errorOutput;
  EXPECT_EQ(r.output.find("Error"), std::string::npos) << r.output;
  EXPECT_EQ(r.errorOutput.find("Error"), std::string::npos) << r.errorOutput;
  for (const fs::path& f : files) {
    const fs::path pdf = out / f.filename().replace_extension(".pdf");
    const std::string bytes = zelt::test::Sandbox::read(pdf);
    EXPECT_TRUE(bytes.starts_with("%PDF-")) << f.filename() << " did not convert";
    EXPECT_GT(bytes.size(), 1000u) << f.filename();
  }
}

TEST_F(OfficeReaders, EveryArchiveAndXmlPartIsWellFormed) {
  std::string missing;
  const std::optional<fs::path> xmllint = find("xmllint", missing);
  NEED(xmllint, missing);
  const std::optional<fs::path> python3 = find("python3", missing);
  NEED(python3, missing);
  const std::vector<Spec> specs = allSpecs();
  const std::vector<fs::path> files = writeAll(specs);
  std::vector<std::string> xmlFiles = {"--noout"};
  for (const fs::path& f : files) {
    const test::ZipArchive archive = test::readZip(zelt::test::Sandbox::read(f));
    ASSERT_TRUE(archive.ok) << f.filename() << ": " << archive.fault;
    for (const test::ZipEntry& e : archive.entries) {
      if (e.name.ends_with(".png")) continue;
      xmlFiles.push_back(sandbox.write("parts/" + f.stem().string() + "/" + e.name, e.data).string());
    }
  }
  ASSERT_GT(xmlFiles.size(), 100u);
  const zelt::ProcessResult lint = run(*xmllint, xmlFiles);
  EXPECT_TRUE(lint.succeeded()) << lint.errorOutput;
  EXPECT_EQ(lint.errorOutput, "");

  // Python's own zip reader: every member's CRC, and the names in order.
  std::vector<std::string> args = {"-c",
                                   "import json, sys, zipfile\n"
                                   "out = {}\n"
                                   "for path in sys.argv[1:]:\n"
                                   "    with zipfile.ZipFile(path) as z:\n"
                                   "        out[path] = [z.testzip(), [i.filename for i in z.infolist()],\n"
                                   "                     sorted(set(i.compress_type for i in z.infolist()))]\n"
                                   "print(json.dumps(out))\n"};
  for (const fs::path& f : files) args.push_back(f.string());
  const zelt::ProcessResult py = run(*python3, args);
  ASSERT_TRUE(py.succeeded()) << py.errorOutput;
  const json result = json::parse(py.output);
  for (const fs::path& f : files) {
    const json& entry = result.at(f.string());
    EXPECT_TRUE(entry[0].is_null()) << f.filename() << ": bad member " << entry[0];
    const std::vector<std::string> order = entry[1].get<std::vector<std::string>>();
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << f.filename();
    EXPECT_EQ(order.front(), "[Content_Types].xml") << f.filename();
    EXPECT_EQ(entry[2], json::array({8})) << f.filename() << ": every member deflated";
  }
}

// Pillow decodes every picture to exactly the pixels drawn: the "png" files of a table of
// pictures, and the chart pictures inside the largest deck.
TEST_F(OfficeReaders, PillowReadsEveryPictureAsDrawn) {
  std::string missing;
  const std::optional<fs::path> python3 = python(missing, "PIL");
  NEED(python3, missing);
  std::vector<std::pair<fs::path, Spec>> pictures;  // file, and the spec whose drawing it holds
  for (const char* type : {"bar", "line", "pie"}) {
    Spec s = base("png", std::string(type) + ".png");
    s.Title = "图片 <&>";
    s.Chart = chartOf(type, 30, std::string(type) == "pie" ? 1 : 6);
    pictures.emplace_back(fs::path(), s);
  }
  Spec flow = base("png", "diagram.png");
  flow.Diagram = Diagram{.Nodes = {"开始", "处理数据\n第二行", "检查", "结束", "五"}, .Edges = {{0, 1}, {1, 2}, {2, 3}, {3, 4}}};
  pictures.emplace_back(fs::path(), flow);
  Spec shapes = base("png", "shapes.png");
  for (int i = 0; i < 150; ++i) {
    shapes.Shapes.push_back({.Type = i % 4 == 0 ? "rect" : i % 4 == 1 ? "ellipse" : i % 4 == 2 ? "line" : "text",
                             .X = i * 6.0, .Y = i * 4.0, .Width = 200, .Height = 150, .ToX = 1000 - i * 6.0,
                             .ToY = 1000, .Text = "文字 text", .Color = "#" + std::string(6, "0123456789ABCDEF"[i % 16])});
  }
  pictures.emplace_back(fs::path(), shapes);
  for (auto& [file, spec] : pictures) {
    const zelt::Result<std::string> png = Generate(spec);
    ASSERT_TRUE(png.ok()) << spec.Filename << ": " << png.error().message();
    file = sandbox.write("pictures/" + spec.Filename, *png);
  }
  const Spec deck = deckSpecs().front();
  const zelt::Result<std::string> deckBytes = Generate(deck);
  ASSERT_TRUE(deckBytes.ok()) << deckBytes.error().message();
  const test::ZipArchive archive = test::readZip(*deckBytes);
  ASSERT_TRUE(archive.ok) << archive.fault;
  for (std::size_t i = 0; i < deck.Slides.size(); ++i) {
    if (!deck.Slides[i].Chart) continue;
    // As the deck writer draws a slide's chart: a picture of that chart under its own title.
    Spec picture = base("png", "chart.png");
    picture.Title = deck.Slides[i].Chart->Title;
    picture.Chart = deck.Slides[i].Chart;
    const std::string part = "ppt/media/chart" + std::to_string(i + 1) + ".png";
    const test::ZipEntry* entry = nullptr;
    for (const test::ZipEntry& e : archive.entries) {
      if (e.name == part) entry = &e;
    }
    ASSERT_NE(entry, nullptr) << part;
    pictures.emplace_back(sandbox.write("pictures/deck-chart" + std::to_string(i + 1) + ".png", entry->data), picture);
  }
  ASSERT_EQ(pictures.size(), 5u + 5u);

  std::vector<std::string> args = {"-c",
                                   "import hashlib, json, sys\n"
                                   "from PIL import Image\n"
                                   "out = {}\n"
                                   "for path in sys.argv[1:]:\n"
                                   "    with Image.open(path) as im:\n"
                                   "        im.load()\n"
                                   "        out[path] = [im.format, im.mode, im.size[0], im.size[1],\n"
                                   "                     hashlib.sha256(im.convert('RGBA').tobytes()).hexdigest()]\n"
                                   "print(json.dumps(out))\n"};
  for (const auto& [file, spec] : pictures) args.push_back(file.string());
  const zelt::ProcessResult py = run(*python3, args);
  ASSERT_TRUE(py.succeeded()) << py.errorOutput;
  const json result = json::parse(py.output);
  for (const auto& [file, spec] : pictures) {
    const json& read = result.at(file.string());
    EXPECT_EQ(read[0], "PNG") << file.filename();
    EXPECT_EQ(read[1], "RGB") << file.filename();
    EXPECT_EQ(read[2], 1200) << file.filename();
    EXPECT_EQ(read[3], 800) << file.filename();
    const auto image = drawingImage(spec);
    const std::vector<std::uint8_t>& drawn = image.pixels();
    const std::string_view bytes(reinterpret_cast<const char*>(drawn.data()), drawn.size());
    EXPECT_EQ(read[4], zelt::sha256Hex(bytes)) << file.filename() << ": Pillow's pixels differ from the drawing";
  }
}

// The paragraph texts and table cells that python-docx reads, against those of the spec.
TEST_F(OfficeReaders, PythonDocxReadsParagraphsAndTables) {
  std::string missing;
  const std::optional<fs::path> py = python(missing);
  NEED(py, missing);
  const std::vector<Spec> specs = wordSpecs();
  const std::vector<fs::path> files = writeAll(specs);
  ASSERT_EQ(files.size(), specs.size());
  std::vector<std::string> args = {
      "-c",
      "import json, sys, docx\n"
      "from docx.table import _Cell\n"
      "out = []\n"
      "for path in sys.argv[1:]:\n"
      "    d = docx.Document(path)\n"
      "    tables = [[[_Cell(tc, t).text for tc in tr.tc_lst] for tr in t._tbl.tr_lst] for t in d.tables]\n"
      "    out.append({'paragraphs': [p.text for p in d.paragraphs],\n"
      "                'styles': [p.style.name if p.style is not None else None for p in d.paragraphs],\n"
      "                'tables': tables, 'pictures': len(d.inline_shapes)})\n"
      "print(json.dumps(out))\n"};
  for (const fs::path& f : files) args.push_back(f.string());
  const zelt::ProcessResult r = run(*py, args);
  ASSERT_TRUE(r.succeeded()) << r.errorOutput;
  const json docs = json::parse(r.output);
  ASSERT_EQ(docs.size(), specs.size());
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const Spec& s = specs[i];
    SCOPED_TRACE(s.Filename);
    json paragraphs = json::array({s.Title});
    json styles = json::array({"Title"});
    for (const std::string& p : s.Paragraphs) {
      paragraphs.push_back(p);
      styles.push_back(nullptr);
    }
    json tables = json::array();
    for (const Table& t : s.Tables) {
      paragraphs.push_back("");  // the paragraph after each table
      styles.push_back(nullptr);
      json rows = json::array();
      rows.push_back(t.Headers.empty() ? json::array({""}) : json(t.Headers));
      for (const auto& row : t.Rows) rows.push_back(row.empty() ? json::array({""}) : json(row));
      tables.push_back(rows);
    }
    const bool figure = s.Chart || s.Diagram || !s.Shapes.empty();
    if (figure) {
      paragraphs.push_back("");
      styles.push_back(nullptr);
    }
    if (!s.Sources.empty()) {
      paragraphs.push_back("参考来源");
      styles.push_back("Heading 1");
      for (const Source& src : s.Sources) {
        paragraphs.push_back(src.Title + "\n" + src.URL);
        styles.push_back(nullptr);
      }
    }
    EXPECT_EQ(docs[i]["paragraphs"], paragraphs);
    EXPECT_EQ(docs[i]["styles"], styles);
    EXPECT_EQ(docs[i]["tables"], tables);
    EXPECT_EQ(docs[i]["pictures"], figure ? 1 : 0);
  }
}

// Sheet names, values, formulas, styles, frozen panes and the chart, as openpyxl reads them.
TEST_F(OfficeReaders, OpenpyxlReadsSheetsValuesFormulasAndStyles) {
  std::string missing;
  const std::optional<fs::path> py = python(missing);
  NEED(py, missing);
  const std::vector<Spec> specs = workbookSpecs();
  const std::vector<fs::path> files = writeAll(specs);
  ASSERT_EQ(files.size(), specs.size());
  std::vector<std::string> args = {
      "-c",
      "import json, sys, openpyxl\n"
      "out = []\n"
      "for path in sys.argv[1:]:\n"
      "    wb = openpyxl.load_workbook(path)\n"
      "    sheets = []\n"
      "    for ws in wb.worksheets:\n"
      "        rows = [[[c.value, c.number_format, bool(c.font.b), c.fill.fgColor.rgb if c.fill.fill_type else None]\n"
      "                 for c in row] for row in ws.iter_rows()]\n"
      "        sheets.append({'name': ws.title, 'frozen': ws.freeze_panes, 'charts': len(ws._charts), 'rows': rows})\n"
      "    out.append(sheets)\n"
      "print(json.dumps(out))\n"};
  for (const fs::path& f : files) args.push_back(f.string());
  const zelt::ProcessResult r = run(*py, args);
  ASSERT_TRUE(r.succeeded()) << r.errorOutput;
  const json books = json::parse(r.output);
  ASSERT_EQ(books.size(), specs.size());

  for (std::size_t b = 0; b < specs.size(); ++b) {
    const Spec& s = specs[b];
    SCOPED_TRACE(s.Filename);
    std::vector<Sheet> sheets = s.Sheets;
    std::vector<std::string> names = sheetNames(s);
    if (s.Chart) {
      Sheet data{.Name = "图表数据"};
      std::vector<Cell> header = {text("类别")};
      for (const Series& series : s.Chart->Series) header.push_back(text(series.Name));
      data.Rows.push_back(header);
      for (std::size_t l = 0; l < s.Chart->Labels.size(); ++l) {
        std::vector<Cell> row = {text(s.Chart->Labels[l])};
        for (const Series& series : s.Chart->Series) row.push_back(number(series.Values[l]));
        data.Rows.push_back(row);
      }
      sheets.push_back(data);
      names.emplace_back("图表数据");
    }
    const json& book = books[b];
    ASSERT_EQ(book.size(), sheets.size());
    for (std::size_t i = 0; i < sheets.size(); ++i) {
      SCOPED_TRACE(names[i]);
      EXPECT_EQ(book[i]["name"], names[i]);
      EXPECT_EQ(book[i]["frozen"], "A2");
      EXPECT_EQ(book[i]["charts"], s.Chart && i == 0 ? 1 : 0);
      const json& rows = book[i]["rows"];
      if (sheets[i].Rows.empty()) {
        EXPECT_EQ(rows, json::array());
        continue;
      }
      // openpyxl pads short rows to the widest one with empty cells.
      ASSERT_EQ(rows.size(), sheets[i].Rows.size());
      for (std::size_t j = 0; j < rows.size(); ++j) {
        const std::vector<Cell>& want = sheets[i].Rows[j];
        ASSERT_GE(rows[j].size(), want.size()) << "row " << j + 1;
        for (std::size_t k = 0; k < want.size(); ++k) {
          const Cell& cell = want[k];
          const json& got = rows[j][k];
          const std::string where = columnLetters(k + 1) + std::to_string(j + 1);
          json value;
          if (!cell.Formula.empty()) {
            value = "=" + cell.Formula;
          } else if (cell.Number) {
            value = *cell.Number;
          } else {
            value = cell.Text;
          }
          EXPECT_EQ(got[0], value) << where;
          const std::string format = cell.Format.empty() ? "General" : cell.Format;
          EXPECT_EQ(got[1], format) << where;
          const bool header = j == 0 && cell.Format.empty();
          EXPECT_EQ(got[2], header) << where << " bold";
          EXPECT_EQ(got[3], header ? json("FFE8F3EF") : json()) << where << " fill";
        }
      }
    }
  }
}

// PowerPoint decks: the slide texts read back with Python's XML reader, in slide order.
TEST_F(OfficeReaders, PythonReadsTheSlideTexts) {
  std::string missing;
  const std::optional<fs::path> python3 = find("python3", missing);
  NEED(python3, missing);
  const std::vector<Spec> specs = deckSpecs();
  const std::vector<fs::path> files = writeAll(specs);
  std::vector<std::string> args = {
      "-c",
      "import json, sys, zipfile, xml.etree.ElementTree as ET\n"
      "A = '{http://schemas.openxmlformats.org/drawingml/2006/main}'\n"
      "P = '{http://schemas.openxmlformats.org/presentationml/2006/main}'\n"
      "R = '{http://schemas.openxmlformats.org/officeDocument/2006/relationships}'\n"
      "out = []\n"
      "for path in sys.argv[1:]:\n"
      "    z = zipfile.ZipFile(path)\n"
      "    pres = ET.fromstring(z.read('ppt/presentation.xml'))\n"
      "    rels = ET.fromstring(z.read('ppt/_rels/presentation.xml.rels'))\n"
      "    targets = {r.get('Id'): r.get('Target') for r in rels}\n"
      "    slides = []\n"
      "    for sid in pres.iter(P + 'sldId'):\n"
      "        root = ET.fromstring(z.read('ppt/' + targets[sid.get(R + 'id')]))\n"
      "        boxes = [[''.join(t.text or '' for t in p.iter(A + 't')) for p in sp.iter(A + 'p')]\n"
      "                 for sp in root.iter(P + 'sp')]\n"
      "        slides.append({'boxes': boxes, 'pictures': len(list(root.iter(P + 'pic')))})\n"
      "    out.append(slides)\n"
      "print(json.dumps(out))\n"};
  for (const fs::path& f : files) args.push_back(f.string());
  const zelt::ProcessResult r = run(*python3, args);
  ASSERT_TRUE(r.succeeded()) << r.errorOutput;
  const json decks = json::parse(r.output);
  ASSERT_EQ(decks.size(), specs.size());
  for (std::size_t d = 0; d < specs.size(); ++d) {
    SCOPED_TRACE(specs[d].Filename);
    const std::vector<Slide> slides = deckSlides(specs[d]);
    ASSERT_EQ(decks[d].size(), slides.size());
    for (std::size_t i = 0; i < slides.size(); ++i) {
      const json bullets = slides[i].Bullets.empty() ? json::array({""}) : json(slides[i].Bullets);
      EXPECT_EQ(decks[d][i]["boxes"], json::array({json::array({slides[i].Title}), bullets})) << "slide " << i + 1;
      EXPECT_EQ(decks[d][i]["pictures"], slides[i].Chart ? 1 : 0) << "slide " << i + 1;
    }
  }
}

// LibreOffice recalculates the formulas (the workbook carries no cached values) and saves the
// results, which openpyxl then reads.
TEST_F(OfficeReaders, LibreOfficeRecalculatesFormulas) {
  std::string missing;
  const std::optional<fs::path> soffice = find("soffice", missing);
  NEED(soffice, missing);
  const std::optional<fs::path> py = python(missing);
  NEED(py, missing);
  const Spec s = formulaSpec();
  const std::vector<fs::path> files = writeAll({s});
  ASSERT_EQ(files.size(), 1u);
  const fs::path out = sandbox / "recalculated";
  const zelt::ProcessResult converted =
      run(*soffice, sofficeArgs({"--convert-to", "xlsx", "--outdir", out.string(), files[0].string()}),
          std::chrono::seconds(110));
  ASSERT_TRUE(converted.succeeded()) << converted.output << converted.errorOutput;
  const fs::path saved = out / files[0].filename();
  ASSERT_TRUE(fs::exists(saved)) << converted.output << converted.errorOutput;
  const zelt::ProcessResult r =
      run(*py, {"-c",
                "import json, sys, openpyxl\n"
                "ws = openpyxl.load_workbook(sys.argv[1], data_only=True).worksheets[0]\n"
                "print(json.dumps([[c.value for c in row] for row in ws.iter_rows()]))\n",
                saved.string()});
  ASSERT_TRUE(r.succeeded()) << r.errorOutput;
  const json rows = json::parse(r.output);
  std::map<std::string, json> computed;
  for (std::size_t j = 3; j < rows.size(); ++j) {
    if (rows[j].size() >= 2 && rows[j][1].is_string()) computed[rows[j][1].get<std::string>()] = rows[j][0];
  }
  for (const FormulaCase& c : formulaCases()) {
    ASSERT_TRUE(computed.count(c.formula)) << c.formula;
    const json& v = computed[c.formula];
    ASSERT_TRUE(v.is_number()) << c.formula << " gave " << v;
    EXPECT_NEAR(v.get<double>(), c.value, 1e-9) << c.formula;
  }
  // Formulas that Excel could not read stay text.
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back()[0], "=SUM(A1");
  EXPECT_EQ(rows.back()[1], "=IF(A1)");
}

}  // namespace
}  // namespace office
