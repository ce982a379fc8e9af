#include "spec.h"

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/context.h"
#include "system/process.h"
#include "core/token.h"
#include "csv.h"
#include "drawing.h"
#include "formula.h"
#include "generate.h"
#include "kinds.h"
#include "plain_text.h"
#include "xml.h"
#include "support/sandbox.h"

namespace office {
namespace {

constexpr char kBadKind[] = "不支持的作品类型";
constexpr char kBadFilename[] = "作品需要带正确扩展名的文件名，不能包含路径";
constexpr char kReserved[] = "不能使用系统保留文件名";
constexpr char kTooMuch[] = "作品内容超过限制";
constexpr char kLongParagraph[] = "段落过长";
constexpr char kTableTooLarge[] = "表格过大";
constexpr char kTableTooWide[] = "表格列过多";
constexpr char kBadSheet[] = "工作表名称重复、无效或行数过多";
constexpr char kSheetTooWide[] = "工作表列数过多";
constexpr char kBadCell[] = "单元格内容或公式无效";
constexpr char kBadFormat[] = "不支持的数字格式";
constexpr char kTooManyCells[] = "单元格总数超过4000";
constexpr char kBadSlide[] = "幻灯片内容过多";
constexpr char kBadChart[] = "图表需要有效类型、分类及数据系列";
constexpr char kPieSeries[] = "饼图仅支持一组数据";
constexpr char kChartCounts[] = "图表分类与数值数量不一致";
constexpr char kChartValue[] = "图表数值无效";
constexpr char kPieTotal[] = "饼图总值必须大于零";
constexpr char kBadDiagram[] = "流程图节点或连线过多";
constexpr char kBadEdge[] = "流程图连线节点不存在";
constexpr char kBadShape[] = "绘图元素无效";
constexpr char kBadCoordinate[] = "绘图坐标须在0到1000之间";
constexpr char kNoSheet[] = "Excel需要至少一个工作表";
constexpr char kNoSlide[] = "PPT需要至少一页幻灯片";
constexpr char kNoPrompt[] = "AI绘图需要图片描述";
constexpr char kNoPicture[] = "绘图需要图表、流程图或绘图元素";
constexpr char kTooLarge[] = "作品内容过大";
constexpr char kBadText[] = "作品包含无效的控制字符";
constexpr char kMalformed[] = "作品内容格式错误";
constexpr char kImageElsewhere[] = "AI图片由已配置的图片模型生成";

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) out.append(unit);
  return out;
}

Spec textSpec() {
  Spec s;
  s.Kind = "txt";
  s.Filename = "a.txt";
  return s;
}

Chart chart(std::string type, std::size_t labels, std::size_t series, double value = 1) {
  Chart c;
  c.Type = std::move(type);
  for (std::size_t i = 0; i < labels; ++i) c.Labels.push_back("L" + std::to_string(i));
  for (std::size_t k = 0; k < series; ++k) c.Series.push_back({"S" + std::to_string(k), std::vector<double>(labels, value)});
  return c;
}

Chart pie(std::vector<double> values) {
  Chart c = chart("pie", values.size(), 1);
  c.Series[0].Values = std::move(values);
  return c;
}

Sheet sheet(std::string name, std::size_t rows = 0, std::size_t columns = 0) {
  return {std::move(name), std::vector<std::vector<Cell>>(rows, std::vector<Cell>(columns))};
}

Shape shape(std::string type, double x = 0, double y = 0) {
  Shape s;
  s.Type = std::move(type);
  s.X = x;
  s.Y = y;
  return s;
}

void setKind(Spec& s, std::string kind, std::string filename) {
  s.Kind = std::move(kind);
  s.Filename = std::move(filename);
}

Cell textCell(std::string text) {
  Cell c;
  c.Text = std::move(text);
  return c;
}

Cell numberCell(double v) {
  Cell c;
  c.Number = v;
  return c;
}

Cell formulaCell(std::string f) {
  Cell c;
  c.Formula = std::move(f);
  return c;
}

void oneCell(Spec& s, Cell cell) { s.Sheets = {{"S", {{std::move(cell)}}}}; }

struct ValidateCase {
  const char* name;
  std::function<void(Spec&)> change;  // applied to textSpec()
  const char* message;                // "" for a valid spec
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// One row per rule and limit, each limit at its value and just past it. The base is a plain text
// spec; rows that need another kind set it.
const std::vector<ValidateCase> kValidateCases = {
    {"base", [](Spec&) {}, ""},

    // 1. Kind.
    {"kind empty", [](Spec& s) { setKind(s, "", "a.txt"); }, kBadKind},
    {"kind upper case", [](Spec& s) { setKind(s, "TXT", "a.txt"); }, kBadKind},
    {"kind unknown", [](Spec& s) { setKind(s, "doc", "a.doc"); }, kBadKind},
    {"kind bad before file name", [](Spec& s) { setKind(s, "gif", "a/b"); }, kBadKind},
    {"image counts as png",
     [](Spec& s) {
       setKind(s, "image", "x.png");
       s.Prompt = "a cat";
     },
     ""},
    {"image with .image", [](Spec& s) { setKind(s, "image", "x.image"); }, kBadFilename},

    // 2. File name.
    {"extension in upper case", [](Spec& s) { setKind(s, "docx", "Report.DOCX"); }, ""},
    {"trailing space", [](Spec& s) { setKind(s, "docx", "report.docx "); }, kBadFilename},
    {"trailing dot", [](Spec& s) { s.Filename = "a.txt."; }, kBadFilename},
    {"folder part", [](Spec& s) { setKind(s, "docx", "a/b.docx"); }, kBadFilename},
    {"backslash folder", [](Spec& s) { s.Filename = "a\\b.txt"; }, kBadFilename},
    {"drive", [](Spec& s) { s.Filename = "C:b.txt"; }, kBadFilename},
    {"only dots before extension", [](Spec& s) { setKind(s, "docx", "...docx"); }, kBadFilename},
    {"dots before extension", [](Spec& s) { setKind(s, "docx", "....docx"); }, kBadFilename},
    {"nothing before extension", [](Spec& s) { s.Filename = ".txt"; }, kBadFilename},
    {"dot and space stem", [](Spec& s) { s.Filename = ". .txt"; }, kBadFilename},
    {"leading dots with a stem", [](Spec& s) { s.Filename = "..a.txt"; }, ""},
    {"other extension", [](Spec& s) { setKind(s, "docx", "report.doc"); }, kBadFilename},
    {"extension of another kind", [](Spec& s) { s.Filename = "a.md"; }, kBadFilename},
    {"extension without dot", [](Spec& s) { s.Filename = "atxt"; }, kBadFilename},
    {"empty", [](Spec& s) { s.Filename = ""; }, kBadFilename},
    {"only dots", [](Spec& s) { s.Filename = "..."; }, kBadFilename},
    {"180 bytes", [](Spec& s) { s.Filename = repeat("a", 176) + ".txt"; }, ""},
    {"181 bytes", [](Spec& s) { s.Filename = repeat("a", 177) + ".txt"; }, kBadFilename},
    {"Chinese name", [](Spec& s) { s.Filename = "报告.txt"; }, ""},
    {"less-than", [](Spec& s) { s.Filename = "a<b.txt"; }, kBadFilename},
    {"greater-than", [](Spec& s) { s.Filename = "a>b.txt"; }, kBadFilename},
    {"double quote", [](Spec& s) { s.Filename = "a\"b.txt"; }, kBadFilename},
    {"vertical bar", [](Spec& s) { s.Filename = "a|b.txt"; }, kBadFilename},
    {"question mark", [](Spec& s) { s.Filename = "a?b.txt"; }, kBadFilename},
    {"asterisk", [](Spec& s) { s.Filename = "a*b.txt"; }, kBadFilename},
    {"tab", [](Spec& s) { s.Filename = "a\tb.txt"; }, kBadFilename},
    {"line feed", [](Spec& s) { s.Filename = "a\nb.txt"; }, kBadFilename},
    {"carriage return", [](Spec& s) { s.Filename = "a\rb.txt"; }, kBadFilename},
    {"NUL", [](Spec& s) { s.Filename = std::string("a\0b.txt", 7); }, kBadFilename},

    // 3. Reserved names.
    {"con", [](Spec& s) { s.Filename = "con.txt"; }, kReserved},
    {"NUL", [](Spec& s) { s.Filename = "NUL.txt"; }, kReserved},
    {"Aux", [](Spec& s) { s.Filename = "Aux.txt"; }, kReserved},
    {"prn", [](Spec& s) { s.Filename = "prn.txt"; }, kReserved},
    {"LPT1", [](Spec& s) { setKind(s, "pdf", "LPT1.pdf"); }, kReserved},
    {"com9 with two dots", [](Spec& s) { setKind(s, "csv", "com9.backup.csv"); }, kReserved},
    {"COM0", [](Spec& s) { setKind(s, "csv", "COM0.csv"); }, ""},
    {"COM10", [](Spec& s) { s.Filename = "COM10.txt"; }, ""},
    {"console", [](Spec& s) { s.Filename = "console.txt"; }, ""},

    // 4. Counts.
    {"title 512 bytes", [](Spec& s) { s.Title = repeat("a", 512); }, ""},
    {"title 513 bytes", [](Spec& s) { s.Title = repeat("a", 513); }, kTooMuch},
    {"title 171 Chinese characters", [](Spec& s) { s.Title = repeat("中", 171); }, kTooMuch},
    {"100 paragraphs", [](Spec& s) { s.Paragraphs.assign(100, "p"); }, ""},
    {"101 paragraphs", [](Spec& s) { s.Paragraphs.assign(101, "p"); }, kTooMuch},
    {"12 tables", [](Spec& s) { s.Tables.assign(12, Table{}); }, ""},
    {"13 tables", [](Spec& s) { s.Tables.assign(13, Table{}); }, kTooMuch},
    {"12 sheets",
     [](Spec& s) {
       for (int i = 0; i < 12; ++i) s.Sheets.push_back(sheet("S" + std::to_string(i)));
     },
     ""},
    {"13 sheets",
     [](Spec& s) {
       for (int i = 0; i < 13; ++i) s.Sheets.push_back(sheet("S" + std::to_string(i)));
     },
     kTooMuch},
    {"30 slides", [](Spec& s) { s.Slides.assign(30, Slide{"t", {}, {}}); }, ""},
    {"31 slides", [](Spec& s) { s.Slides.assign(31, Slide{"t", {}, {}}); }, kTooMuch},
    {"150 shapes", [](Spec& s) { s.Shapes.assign(150, shape("rect")); }, ""},
    {"151 shapes", [](Spec& s) { s.Shapes.assign(151, shape("rect")); }, kTooMuch},
    {"12 sources", [](Spec& s) { s.Sources.assign(12, Source{"t", "u"}); }, ""},
    {"13 sources", [](Spec& s) { s.Sources.assign(13, Source{"t", "u"}); }, kTooMuch},
    {"counts before paragraph length",
     [](Spec& s) {
       s.Paragraphs.assign(101, "p");
       s.Paragraphs[0] = repeat("a", 12001);
     },
     kTooMuch},

    // 5. Paragraphs.
    {"paragraph 12000 bytes", [](Spec& s) { s.Paragraphs = {"a", repeat("a", 12000)}; }, ""},
    {"paragraph 12001 bytes", [](Spec& s) { s.Paragraphs = {"a", repeat("a", 12001)}; }, kLongParagraph},

    // 6. Tables.
    {"32 headers", [](Spec& s) { s.Tables = {{std::vector<std::string>(32, "h"), {}}}; }, ""},
    {"33 headers", [](Spec& s) { s.Tables = {{std::vector<std::string>(33, "h"), {}}}; }, kTableTooLarge},
    {"200 rows", [](Spec& s) { s.Tables = {{{}, std::vector<std::vector<std::string>>(200)}}; }, ""},
    {"201 rows", [](Spec& s) { s.Tables = {{{}, std::vector<std::vector<std::string>>(201)}}; }, kTableTooLarge},
    {"row of 32 cells", [](Spec& s) { s.Tables = {{{}, {std::vector<std::string>(32, "c")}}}; }, ""},
    {"row of 33 cells", [](Spec& s) { s.Tables = {{{}, {{}, std::vector<std::string>(33, "c")}}}; }, kTableTooWide},
    {"size before width",
     [](Spec& s) { s.Tables = {{std::vector<std::string>(33, "h"), {std::vector<std::string>(33, "c")}}}; },
     kTableTooLarge},

    // 7.1 Sheet names and rows.
    {"sheet of 31 Chinese characters", [](Spec& s) { s.Sheets = {sheet(repeat("表", 31))}; }, ""},
    {"sheet of 32 characters", [](Spec& s) { s.Sheets = {sheet(repeat("a", 32))}; }, kBadSheet},
    {"sheet without name", [](Spec& s) { s.Sheets = {sheet("")}; }, kBadSheet},
    {"sheet name [", [](Spec& s) { s.Sheets = {sheet("a[")}; }, kBadSheet},
    {"sheet name ]", [](Spec& s) { s.Sheets = {sheet("a]")}; }, kBadSheet},
    {"sheet name :", [](Spec& s) { s.Sheets = {sheet("a:")}; }, kBadSheet},
    {"sheet name *", [](Spec& s) { s.Sheets = {sheet("a*")}; }, kBadSheet},
    {"sheet name ?", [](Spec& s) { s.Sheets = {sheet("a?")}; }, kBadSheet},
    {"sheet name /", [](Spec& s) { s.Sheets = {sheet("a/")}; }, kBadSheet},
    {"sheet name backslash", [](Spec& s) { s.Sheets = {sheet("a\\")}; }, kBadSheet},
    {"sheet name CR", [](Spec& s) { s.Sheets = {sheet("a\r")}; }, kBadSheet},
    {"sheet name LF", [](Spec& s) { s.Sheets = {sheet("a\n")}; }, kBadSheet},
    {"sheet name NUL", [](Spec& s) { s.Sheets = {sheet(std::string("a\0", 2))}; }, kBadSheet},
    {"sheet names in other case", [](Spec& s) { s.Sheets = {sheet("Data"), sheet("data")}; }, kBadSheet},
    {"sheet names Latin-1 case", [](Spec& s) { s.Sheets = {sheet("Ärger"), sheet("äRGER")}; }, kBadSheet},
    {"sheet names Cyrillic case", [](Spec& s) { s.Sheets = {sheet("Данные"), sheet("данные")}; }, kBadSheet},
    // The same folding as search and the workbook's name mending: pinyin tone letters, the Greek
    // final sigma.
    {"sheet names pinyin case", [](Spec& s) { s.Sheets = {sheet("LǙ"), sheet("lǚ")}; }, kBadSheet},
    {"sheet names final sigma", [](Spec& s) { s.Sheets = {sheet("ΟΔΟΣ"), sheet("οδος")}; }, kBadSheet},
    {"sheet names differ in width", [](Spec& s) { s.Sheets = {sheet("ＡB"), sheet("ab")}; }, ""},
    {"different sheet names", [](Spec& s) { s.Sheets = {sheet("Data"), sheet("Data2"), sheet("ärger")}; }, ""},
    {"chart data sheet name", [](Spec& s) { s.Sheets = {sheet("图表数据")}; }, kBadSheet},
    {"500 sheet rows", [](Spec& s) { s.Sheets = {sheet("S", 500, 1)}; }, ""},
    {"501 sheet rows", [](Spec& s) { s.Sheets = {sheet("S", 501, 1)}; }, kBadSheet},

    // 7.2 Sheet columns.
    {"64 sheet columns", [](Spec& s) { s.Sheets = {sheet("S", 1, 64)}; }, ""},
    {"65 sheet columns", [](Spec& s) { s.Sheets = {sheet("S", 2, 64), sheet("T", 1, 65)}; }, kSheetTooWide},

    // 7.3 Cells.
    {"cell text 8000 bytes", [](Spec& s) { oneCell(s, textCell(repeat("a", 8000))); }, ""},
    {"cell text 8001 bytes", [](Spec& s) { oneCell(s, textCell(repeat("a", 8001))); }, kBadCell},
    {"valid formula", [](Spec& s) { oneCell(s, formulaCell("SUM(A1:A10)")); }, ""},
    {"other sheet in formula", [](Spec& s) { oneCell(s, formulaCell("Sheet2!A1")); }, kBadCell},
    {"number 0 without text", [](Spec& s) { oneCell(s, numberCell(0)); }, ""},
    {"number 0 with text",
     [](Spec& s) {
       Cell c = numberCell(0);
       c.Text = "x";
       oneCell(s, c);
     },
     kBadCell},
    {"number with formula",
     [](Spec& s) {
       Cell c = numberCell(1);
       c.Formula = "A1";
       oneCell(s, c);
     },
     kBadCell},
    {"number NaN", [](Spec& s) { oneCell(s, numberCell(kNaN)); }, kBadCell},
    {"number infinite", [](Spec& s) { oneCell(s, numberCell(-kInf)); }, kBadCell},
    {"largest number", [](Spec& s) { oneCell(s, numberCell(std::numeric_limits<double>::max())); }, ""},
    {"text and formula",
     [](Spec& s) {
       Cell c = textCell("x");
       c.Formula = "A1";
       oneCell(s, c);
     },
     kBadCell},

    // 7.4 Formats.
    {"format 0", [](Spec& s) { oneCell(s, Cell{"", 1.0, "", "0"}); }, ""},
    {"format 0.00", [](Spec& s) { oneCell(s, Cell{"", 1.0, "", "0.00"}); }, ""},
    {"format 0.00%", [](Spec& s) { oneCell(s, Cell{"", 1.0, "", "0.00%"}); }, ""},
    {"format 0.000", [](Spec& s) { oneCell(s, Cell{"", 1.0, "", "0.000"}); }, kBadFormat},
    {"format General", [](Spec& s) { oneCell(s, Cell{"x", {}, "", "General"}); }, kBadFormat},
    {"cell content before format", [](Spec& s) { oneCell(s, Cell{"x", 1.0, "", "General"}); }, kBadCell},

    // 7, after all sheets: cell total.
    {"4000 cells", [](Spec& s) { s.Sheets = {sheet("S", 500, 7), sheet("T", 500, 1)}; }, ""},
    {"4001 cells", [](Spec& s) { s.Sheets = {sheet("S", 500, 7), sheet("T", 500, 1), sheet("U", 1, 1)}; },
     kTooManyCells},
    {"later sheet faults before total",
     [](Spec& s) { s.Sheets = {sheet("S", 500, 64), sheet("T", 1, 65)}; },
     kSheetTooWide},

    // 8. Slides.
    {"slide title 512 bytes", [](Spec& s) { s.Slides = {{repeat("a", 512), {}, {}}}; }, ""},
    {"slide title 513 bytes", [](Spec& s) { s.Slides = {{repeat("a", 513), {}, {}}}; }, kBadSlide},
    {"15 bullets", [](Spec& s) { s.Slides = {{"t", std::vector<std::string>(15, "b"), {}}}; }, ""},
    {"16 bullets", [](Spec& s) { s.Slides = {{"t", std::vector<std::string>(16, "b"), {}}}; }, kBadSlide},

    // 9. Charts.
    {"bar chart", [](Spec& s) { s.Chart = chart("bar", 3, 2); }, ""},
    {"line chart", [](Spec& s) { s.Chart = chart("line", 3, 2); }, ""},
    {"area chart", [](Spec& s) { s.Chart = chart("area", 3, 1); }, kBadChart},
    {"chart without labels", [](Spec& s) { s.Chart = chart("bar", 0, 1); }, kBadChart},
    {"30 labels", [](Spec& s) { s.Chart = chart("bar", 30, 1); }, ""},
    {"31 labels", [](Spec& s) { s.Chart = chart("bar", 31, 1); }, kBadChart},
    {"chart without series", [](Spec& s) { s.Chart = chart("bar", 3, 0); }, kBadChart},
    {"6 series", [](Spec& s) { s.Chart = chart("line", 3, 6); }, ""},
    {"7 series", [](Spec& s) { s.Chart = chart("line", 3, 7); }, kBadChart},
    {"pie of two series", [](Spec& s) { s.Chart = chart("pie", 3, 2); }, kPieSeries},
    {"too few values",
     [](Spec& s) {
       s.Chart = chart("bar", 3, 2);
       s.Chart->Series[1].Values.pop_back();
     },
     kChartCounts},
    {"too many values",
     [](Spec& s) {
       s.Chart = chart("bar", 3, 1);
       s.Chart->Series[0].Values.push_back(1);
     },
     kChartCounts},
    {"value 1e15", [](Spec& s) { s.Chart = chart("bar", 2, 1, 1e15); }, ""},
    {"value -1e15", [](Spec& s) { s.Chart = chart("bar", 2, 1, -1e15); }, ""},
    {"value just above 1e15", [](Spec& s) { s.Chart = chart("bar", 2, 1, std::nextafter(1e15, 2e15)); },
     kChartValue},
    {"value NaN", [](Spec& s) { s.Chart = chart("line", 2, 1, kNaN); }, kChartValue},
    {"value infinite", [](Spec& s) { s.Chart = chart("line", 2, 1, kInf); }, kChartValue},
    {"negative bar", [](Spec& s) { s.Chart = chart("bar", 2, 1, -5); }, ""},
    {"pie 0 and 0", [](Spec& s) { s.Chart = pie({0, 0}); }, kPieTotal},
    {"pie 1 and -1", [](Spec& s) { s.Chart = pie({1, -1}); }, kChartValue},
    {"pie 0 and 1", [](Spec& s) { s.Chart = pie({0, 1}); }, ""},
    {"slide chart",
     [](Spec& s) { s.Slides = {{"a", {}, chart("bar", 2, 1)}, {"b", {}, chart("pie", 2, 2)}}; },
     kPieSeries},
    {"spec chart before slide charts",
     [](Spec& s) {
       s.Slides = {{"a", {}, chart("area", 2, 1)}};
       s.Chart = pie({0, 0});
     },
     kPieTotal},

    // 10. Diagram.
    {"diagram without nodes", [](Spec& s) { s.Diagram = Diagram{}; }, kBadDiagram},
    {"20 nodes", [](Spec& s) { s.Diagram = Diagram{std::vector<std::string>(20, "n"), {}}; }, ""},
    {"21 nodes", [](Spec& s) { s.Diagram = Diagram{std::vector<std::string>(21, "n"), {}}; }, kBadDiagram},
    {"40 edges", [](Spec& s) { s.Diagram = Diagram{{"a", "b"}, std::vector<Edge>(40, Edge{0, 1})}; }, ""},
    {"41 edges", [](Spec& s) { s.Diagram = Diagram{{"a", "b"}, std::vector<Edge>(41, Edge{0, 1})}; }, kBadDiagram},
    {"edge to last node", [](Spec& s) { s.Diagram = Diagram{{"a", "b"}, {{1, 0}, {1, 1}}}; }, ""},
    {"edge past last node", [](Spec& s) { s.Diagram = Diagram{{"a", "b"}, {{0, 1}, {0, 2}}}; }, kBadEdge},
    {"edge from -1", [](Spec& s) { s.Diagram = Diagram{{"a", "b"}, {{-1, 0}}}; }, kBadEdge},
    {"edge to huge index",
     [](Spec& s) { s.Diagram = Diagram{{"a"}, {{0, std::numeric_limits<std::int64_t>::max()}}}; },
     kBadEdge},

    // 11. Shapes.
    {"each shape type",
     [](Spec& s) { s.Shapes = {shape("rect"), shape("ellipse"), shape("line"), shape("text")}; },
     ""},
    {"shape type circle", [](Spec& s) { s.Shapes = {shape("circle")}; }, kBadShape},
    {"colour", [](Spec& s) { s.Shapes = {shape("rect")}, s.Shapes[0].Color = "#A0b1C2"; }, ""},
    {"colour without #", [](Spec& s) { s.Shapes = {shape("rect")}, s.Shapes[0].Color = "A0b1C2"; }, kBadShape},
    {"colour not hexadecimal", [](Spec& s) { s.Shapes = {shape("rect")}, s.Shapes[0].Color = "#A0b1Cg"; },
     kBadShape},
    {"colour of 3 digits", [](Spec& s) { s.Shapes = {shape("rect")}, s.Shapes[0].Color = "#abc"; }, kBadShape},
    {"colour and newline", [](Spec& s) { s.Shapes = {shape("rect")}, s.Shapes[0].Color = "#abcdef\n"; },
     kBadShape},
    {"shape text 500 bytes", [](Spec& s) { s.Shapes = {shape("text")}, s.Shapes[0].Text = repeat("a", 500); }, ""},
    {"shape text 501 bytes", [](Spec& s) { s.Shapes = {shape("text")}, s.Shapes[0].Text = repeat("a", 501); },
     kBadShape},
    {"x 1000", [](Spec& s) { s.Shapes = {shape("rect", 1000, 1000)}; }, ""},
    {"x 1000.5", [](Spec& s) { s.Shapes = {shape("rect", 1000.5, 0)}; }, kBadCoordinate},
    {"y below 0", [](Spec& s) { s.Shapes = {shape("rect", 0, -0.5)}; }, kBadCoordinate},
    {"x NaN", [](Spec& s) { s.Shapes = {shape("rect", kNaN, 0)}; }, kBadCoordinate},
    {"width 1000", [](Spec& s) { s.Shapes = {shape("rect")}, s.Shapes[0].Width = 1000; }, ""},
    {"width infinite", [](Spec& s) { s.Shapes = {shape("rect")}, s.Shapes[0].Width = kInf; }, kBadCoordinate},
    {"height 1001", [](Spec& s) { s.Shapes = {shape("rect")}, s.Shapes[0].Height = 1001; }, kBadCoordinate},
    {"to_x 1000.5", [](Spec& s) { s.Shapes = {shape("line")}, s.Shapes[0].ToX = 1000.5; }, kBadCoordinate},
    {"to_y -1", [](Spec& s) { s.Shapes = {shape("line")}, s.Shapes[0].ToY = -1; }, kBadCoordinate},
    {"element before coordinates", [](Spec& s) { s.Shapes = {shape("circle", 2000, 0)}; }, kBadShape},

    // 12. Workbooks and decks.
    {"workbook without sheet", [](Spec& s) { setKind(s, "xlsx", "a.xlsx"); }, kNoSheet},
    {"workbook", [](Spec& s) { setKind(s, "xlsx", "a.xlsx"), s.Sheets = {sheet("S")}; }, ""},
    {"deck without slide", [](Spec& s) { setKind(s, "pptx", "a.pptx"); }, kNoSlide},
    {"deck", [](Spec& s) { setKind(s, "pptx", "a.pptx"), s.Slides = {{"t", {}, {}}}; }, ""},

    // 13. AI pictures.
    {"image without prompt", [](Spec& s) { setKind(s, "image", "a.png"); }, kNoPrompt},
    {"image with blank prompt", [](Spec& s) { setKind(s, "image", "a.png"), s.Prompt = " \t\u3000\n"; }, kNoPrompt},
    {"prompt 8000 bytes", [](Spec& s) { setKind(s, "image", "a.png"), s.Prompt = repeat("a", 8000); }, ""},
    {"prompt 8001 bytes", [](Spec& s) { setKind(s, "image", "a.png"), s.Prompt = repeat("a", 8001); }, kNoPrompt},

    // 14. Drawings.
    {"svg without picture", [](Spec& s) { setKind(s, "svg", "a.svg"); }, kNoPicture},
    {"png without picture", [](Spec& s) { setKind(s, "png", "a.png"), s.Title = "t"; }, kNoPicture},
    {"svg with a shape", [](Spec& s) { setKind(s, "svg", "a.svg"), s.Shapes = {shape("rect")}; }, ""},
    {"png with a chart", [](Spec& s) { setKind(s, "png", "a.png"), s.Chart = chart("bar", 1, 1); }, ""},
    {"png with a diagram", [](Spec& s) { setKind(s, "png", "a.png"), s.Diagram = Diagram{{"n"}, {}}; }, ""},
    {"slide chart is no drawing",
     [](Spec& s) { setKind(s, "svg", "a.svg"), s.Slides = {{"t", {}, chart("bar", 1, 1)}}; },
     kNoPicture},

    // 15. Size of the canonical encoding (its limits are tested in CanonicalSizeLimit): "<" and
    // control characters are written as six-byte escapes, so 16500 of them exceed it.
    {"escapes count in the size",
     [](Spec& s) { s.Tables = {{{repeat("<", 16500)}, {}}}; },
     kTooLarge},
    {"size before text", [](Spec& s) { s.Tables = {{{repeat("\x01", 16500)}, {}}}; }, kTooLarge},

    // 16. Texts.
    {"TAB and CR LF", [](Spec& s) { s.Paragraphs = {"a\tb\r\nc"}; }, ""},
    {"BEL in a paragraph", [](Spec& s) { s.Paragraphs = {"a\x07"}; }, kBadText},
    {"U+001F in the title", [](Spec& s) { s.Title = "a\x1f"; }, kBadText},
    {"DEL and U+0085", [](Spec& s) { s.Title = "a\x7f\u0085"; }, ""},
    {"U+FFFE", [](Spec& s) { s.Paragraphs = {"\uFFFE"}; }, kBadText},
    {"U+FFFF", [](Spec& s) { s.Paragraphs = {"\uFFFF"}; }, kBadText},
    {"U+FFFD", [](Spec& s) { s.Paragraphs = {"\uFFFD"}; }, ""},
    {"astral character", [](Spec& s) { s.Paragraphs = {"\U0001F600"}; }, ""},
    {"invalid UTF-8 in the title", [](Spec& s) { s.Title = "a\xff"; }, kBadText},
    {"encoded surrogate", [](Spec& s) { s.Paragraphs = {"\xed\xa0\x80"}; }, kBadText},
    {"overlong form", [](Spec& s) { s.Paragraphs = {"\xc0\xaf"}; }, kBadText},
    {"truncated sequence", [](Spec& s) { s.Sources = {{"t", "\xe4\xb8"}}; }, kBadText},
    {"control in a table cell", [](Spec& s) { s.Tables = {{{"h"}, {{"a", "\x1b[0m"}}}}; }, kBadText},
    {"control in a cell text", [](Spec& s) { oneCell(s, textCell("\x0b")); }, kBadText},
    {"control in a sheet name", [](Spec& s) { s.Sheets = {sheet("a\x01")}; }, kBadText},
    {"control in a bullet", [](Spec& s) { s.Slides = {{"t", {"\x02"}, {}}}; }, kBadText},
    {"control in a slide chart label",
     [](Spec& s) {
       Chart c = chart("bar", 1, 1);
       c.Labels[0] = "\x03";
       s.Slides = {{"t", {}, c}};
     },
     kBadText},
    {"control in a series name",
     [](Spec& s) {
       s.Chart = chart("bar", 1, 1);
       s.Chart->Series[0].Name = "\x04";
     },
     kBadText},
    {"control in a chart title", [](Spec& s) { s.Chart = chart("bar", 1, 1), s.Chart->Title = "\x05"; }, kBadText},
    {"control in a node", [](Spec& s) { s.Diagram = Diagram{{"\x06"}, {}}; }, kBadText},
    {"control in shape text", [](Spec& s) { s.Shapes = {shape("text")}, s.Shapes[0].Text = "\x0e"; }, kBadText},
    {"control in the prompt",
     [](Spec& s) { setKind(s, "image", "a.png"), s.Prompt = "cat\x10"; },
     kBadText},
    {"control in a source title", [](Spec& s) { s.Sources = {{"\x11", "u"}}; }, kBadText},
    {"control in the file name", [](Spec& s) { s.Filename = "a\x12.txt"; }, kBadText},
};

TEST(SpecValidate, Rules) {
  for (const ValidateCase& c : kValidateCases) {
    Spec spec = textSpec();
    c.change(spec);
    const Error e = spec.Validate();
    EXPECT_EQ(e.message(), c.message) << c.name;
    EXPECT_EQ(static_cast<bool>(e), *c.message != '\0') << c.name;
  }
}

// The canonical size limit at its value and one byte past it.
TEST(SpecValidate, CanonicalSizeLimit) {
  Spec spec = textSpec();
  spec.Paragraphs.assign(8, repeat("a", 12000));
  const std::size_t base = canonicalJSON(spec).size();
  ASSERT_LT(base, kMaxSpecJSON);
  // Fill a ninth paragraph up to exactly the limit.
  spec.Paragraphs.emplace_back();
  const std::size_t withEmpty = canonicalJSON(spec).size();  // adds ,""
  ASSERT_EQ(withEmpty, base + 3);
  spec.Paragraphs.back() = repeat("b", kMaxSpecJSON - withEmpty);
  ASSERT_EQ(canonicalJSON(spec).size(), kMaxSpecJSON);
  EXPECT_FALSE(spec.Validate());
  spec.Paragraphs.back().push_back('b');
  EXPECT_EQ(spec.Validate().message(), kTooLarge);
}

struct FormulaCase {
  const char* formula;
  bool valid;
};

TEST(SpecValidate, Formulas) {
  const FormulaCase cases[] = {
      {"SUM(A1:A10)", true},
      {"$B$2*1.1", true},
      {"IF(A1>0,A1,0)", true},
      {"sum(a1:b3)", true},
      {"AVERAGE(A1,B2)+MIN(C3)-MAX(D4)", true},
      {"COUNT(A1:A9)/COUNTA(B1:B9)", true},
      {"ROUND(ABS(A1),2)^2", true},
      {"SUMIF(A1:A9,B1,C1:C9)", true},
      {"COUNTIF(A1:A9,B1)%", true},
      {"A1<>B1", true},
      {"A1<=B1", true},
      {"XFD1048576", true},
      {"ZZZ9999999", true},
      {"1E5", true},  // "E5" is a reference
      {"(1+2)*3", true},
      {"_", false},
      {"Sheet2!A1", false},
      {"VLOOKUP(A1,B:C,2)", false},
      {"A0", false},
      {"A01", false},
      {"AAAA1", false},
      {"A12345678", false},
      {"A1.5", false},
      {"NOW()", false},
      {"TRUE", false},
      {"A1&B1", false},
      {"\"text\"", false},
      {"COUNTIF(A1:A3,\">0\")", false},
      {"A1;B1", false},
      {"{1,2}", false},
      {"A1\n", false},
      {"Ａ1", false},
      {"", false},
  };
  for (const FormulaCase& c : cases) EXPECT_EQ(validFormula(c.formula), c.valid) << c.formula;

  const std::string longest = "1" + repeat("+1", 249);
  ASSERT_EQ(longest.size(), 499u);
  EXPECT_TRUE(validFormula(longest + "0"));
  EXPECT_FALSE(validFormula(longest + "+1"));
  EXPECT_TRUE(validFormula(repeat("$", 498) + "A1"));  // the length counts before "$" is removed
  EXPECT_FALSE(validFormula(repeat("$", 499) + "A1"));
  EXPECT_FALSE(validFormula("$A"));  // a column without a row is no reference
}

// ---- Canonical JSON ----

Spec fullSpec() {
  Spec s;
  s.Kind = "docx";
  s.Filename = "报告.docx";
  s.Title = "Q3 <b> & \"more\"";
  s.Paragraphs = {"one\ntwo", "tab\there\u2028\u2029"};
  s.Tables = {{{"h1", "h2"}, {{"a", "b"}, {}}}};
  Cell number0;
  number0.Number = 0.0;
  Cell formula;
  formula.Formula = "SUM(A1:A2)";
  formula.Format = "0.00";
  s.Sheets = {{"Data", {{textCell("x"), number0, formula, Cell{}}, {numberCell(-0.5)}}}};
  s.Slides = {{"Slide", {"b1"}, chart("pie", 1, 1, 2)}, {"Empty", {}, {}}};
  s.Chart = Chart{"bar", "", {"x", "y"}, {{"s", {1e-7, 1e21}}, {"t", {0.000001, 123456789012345680000.0}}}};
  s.Diagram = Diagram{{"a", "b"}, {{0, 1}}};
  Shape line = shape("line", 0, 12.5);
  line.ToX = 1000;
  line.Color = "#ABCDEF";
  Shape rect = shape("rect", 1, 2);
  rect.Width = 3;
  rect.Height = 0.1;
  rect.Text = "t";
  s.Shapes = {line, rect};
  s.Prompt = "p";
  s.Sources = {{"Site", "https://example.invalid/?a=1&b=<2>"}};
  return s;
}

constexpr char kFullCanonical[] =
    R"({"kind":"docx","filename":"报告.docx","title":"Q3 \u003cb\u003e \u0026 \"more\"",)"
    R"("paragraphs":["one\ntwo","tab\there\u2028\u2029"],)"
    R"("tables":[{"headers":["h1","h2"],"rows":[["a","b"],[]]}],)"
    R"j("sheets":[{"name":"Data","rows":[[{"text":"x"},{"number":0},{"formula":"SUM(A1:A2)","format":"0.00"},{}],)j"
    R"([{"number":-0.5}]]}],)"
    R"("slides":[{"title":"Slide","bullets":["b1"],"chart":{"type":"pie","labels":["L0"],"series":[{"name":"S0","values":[2]}]}},)"
    R"({"title":"Empty"}],)"
    R"("chart":{"type":"bar","labels":["x","y"],"series":[{"name":"s","values":[1e-7,1e+21]},)"
    R"({"name":"t","values":[0.000001,123456789012345680000]}]},)"
    R"("diagram":{"nodes":["a","b"],"edges":[[0,1]]},)"
    R"("shapes":[{"type":"line","x":0,"y":12.5,"to_x":1000,"color":"#ABCDEF"},)"
    R"({"type":"rect","x":1,"y":2,"width":3,"height":0.1,"text":"t"}],)"
    R"("prompt":"p","sources":[{"title":"Site","url":"https://example.invalid/?a=1\u0026b=\u003c2\u003e"}]})";

TEST(SpecJson, CanonicalBytes) {
  EXPECT_EQ(canonicalJSON(textSpec()), R"({"kind":"txt","filename":"a.txt"})");
  EXPECT_EQ(canonicalJSON(Spec{}), R"({"kind":"","filename":""})");
  EXPECT_EQ(canonicalJSON(fullSpec()), kFullCanonical);

  // Texts are encoded as they are, bad bytes as U+FFFD; control characters as escapes.
  Spec s = textSpec();
  s.Title = std::string("a\xff\x01\x1f", 4);
  EXPECT_EQ(canonicalJSON(s), R"({"kind":"txt","filename":"a.txt","title":"a\ufffd\u0001\u001f"})");
}

TEST(SpecJson, DecodesItsCanonicalForm) {
  const Spec full = fullSpec();
  Result<Spec> back = decodeSpec(kFullCanonical);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, full);
  EXPECT_EQ(canonicalJSON(*back), kFullCanonical);
}

// A spec that reaches the client in another member order, with white space, other number forms
// and escapes, and with null or empty optional members, has the same canonical form and hash.
TEST(SpecJson, HashIsStable) {
  const std::string other = R"j( {
    "sources": [{"url": "https://example.invalid/?a=1&b=<2>", "title": "Site"}],
    "prompt": "p", "title": "Q3 <b> & \"more\"",
    "filename": "\u62a5\u544a.docx", "kind": "docx",
    "paragraphs": ["one\ntwo", "tab\u0009here\u2028 "],
    "tables": [{"rows": [["a", "b"], []], "headers": ["h1", "h2"]}],
    "sheets": [{"name": "Data", "rows": [[{"text": "x", "number": null}, {"number": 0.0},
               {"format": "0.00", "formula": "SUM(A1:A2)", "text": ""}, {}], [{"number": -5e-1}]]}],
    "slides": [{"title": "Slide", "bullets": ["b1"], "chart": {"type": "pie", "title": "", "labels": ["L0"],
                "series": [{"name": "S0", "values": [2.0]}]}}, {"title": "Empty", "bullets": [], "chart": null}],
    "chart": {"type": "bar", "labels": ["x", "y"], "series": [{"name": "s", "values": [0.0000001, 1E21]},
              {"name": "t", "values": [1e-6, 123456789012345678901]}]},
    "diagram": {"edges": [[0, 1]], "nodes": ["a", "b"]},
    "shapes": [{"type": "line", "x": 0, "y": 12.50, "to_x": 1e3, "to_y": 0, "width": 0, "color": "#ABCDEF"},
               {"type": "rect", "x": 1, "y": 2, "width": 3, "height": 0.1, "text": "t", "color": ""}]
  } )j";
  Result<Spec> decoded = decodeSpec(other);
  ASSERT_TRUE(decoded) << decoded.error().message();
  Spec expected = fullSpec();
  expected.Paragraphs[1] = "tab\there\u2028 ";
  EXPECT_EQ(*decoded, expected);
  EXPECT_EQ(specHash(*decoded), specHash(expected));
  EXPECT_EQ(specHash(expected), zelt::sha256Hex(canonicalJSON(expected)));

  // The hash of a fixed spec never changes between releases: stored artifacts carry it.
  EXPECT_EQ(specHash(textSpec()), "a901ab9f1a5f643c547be101c8ffa880bce047f4cd54abb96a675c2a6ea0eea8");
  EXPECT_EQ(specHash(fullSpec()), zelt::sha256Hex(kFullCanonical));
}

// Absent and present-0 numbers of a cell are different requests; they must not share a hash.
TEST(SpecJson, AbsentAndZeroNumbersDiffer) {
  Spec absent = textSpec();
  absent.Sheets = {{"S", {{Cell{}}}}};
  Spec zero = absent;
  zero.Sheets[0].Rows[0][0].Number = 0.0;
  Spec negativeZero = absent;
  negativeZero.Sheets[0].Rows[0][0].Number = -0.0;
  EXPECT_NE(canonicalJSON(absent), canonicalJSON(zero));
  EXPECT_NE(specHash(absent), specHash(zero));
  EXPECT_EQ(canonicalJSON(zero), R"({"kind":"txt","filename":"a.txt","sheets":[{"name":"S","rows":[[{"number":0}]]}]})");
  EXPECT_EQ(canonicalJSON(negativeZero),
            R"({"kind":"txt","filename":"a.txt","sheets":[{"name":"S","rows":[[{"number":-0}]]}]})");

  Result<Spec> decodedZero = decodeSpec(canonicalJSON(zero));
  Result<Spec> decodedAbsent = decodeSpec(canonicalJSON(absent));
  ASSERT_TRUE(decodedZero && decodedAbsent);
  ASSERT_TRUE(decodedZero->Sheets[0].Rows[0][0].Number.has_value());
  EXPECT_EQ(*decodedZero->Sheets[0].Rows[0][0].Number, 0.0);
  EXPECT_FALSE(decodedAbsent->Sheets[0].Rows[0][0].Number.has_value());

  // A shape's 0 size means no size; it is left out like an absent one.
  Spec shapeZero = textSpec();
  shapeZero.Shapes = {shape("rect")};
  Result<Spec> shapeAbsent = decodeSpec(R"({"kind":"txt","filename":"a.txt","shapes":[{"type":"rect","x":0,"y":0,"width":0}]})");
  ASSERT_TRUE(shapeAbsent);
  EXPECT_EQ(canonicalJSON(*shapeAbsent), canonicalJSON(shapeZero));
}

// ---- Decoding ----

struct DecodeCase {
  const char* name;
  std::string text;
  const char* message;  // "" when it decodes
};

TEST(SpecJson, Decode) {
  const std::string deep = R"({"kind":"txt","filename":"a.txt","paragraphs":)" + repeat("[", 100000);
  const std::string depth8 = R"({"sheets":[{"rows":[[{"text":[[[]]]}]]}]})";  // 9 levels: refused early
  const std::vector<DecodeCase> cases = {
      {"minimal", R"({"kind":"txt","filename":"a.txt"})", ""},
      {"white space around", " \n\t{\"kind\":\"txt\"}\r\n ", ""},
      {"empty object", "{}", ""},
      {"null members", R"({"kind":null,"chart":null,"paragraphs":null})", ""},
      {"unknown top-level key", R"({"kind":"txt","filename":"a.txt","author":"x"})", kMalformed},
      {"unknown cell key", R"({"sheets":[{"name":"S","rows":[[{"value":1}]]}]})", kMalformed},
      {"unknown shape key", R"({"shapes":[{"type":"rect","x":0,"y":0,"r":1}]})", kMalformed},
      {"trailing value", R"({"kind":"txt"} {})", kMalformed},
      {"trailing garbage", R"({"kind":"txt"}x)", kMalformed},
      {"array", R"([{"kind":"txt"}])", kMalformed},
      {"null", "null", kMalformed},
      {"string", R"("spec")", kMalformed},
      {"empty text", "", kMalformed},
      {"byte-order mark", "\xEF\xBB\xBF{}", kMalformed},
      {"text for a list", R"({"paragraphs":"p"})", kMalformed},
      {"number as text", R"({"shapes":[{"type":"rect","x":"1","y":0}]})", kMalformed},
      {"text as number", R"({"title":1})", kMalformed},
      {"edge of three", R"({"diagram":{"nodes":["a"],"edges":[[0,0,0]]}})", kMalformed},
      {"edge of one", R"({"diagram":{"nodes":["a"],"edges":[[0]]}})", kMalformed},
      {"edge with fraction", R"({"diagram":{"nodes":["a"],"edges":[[0,1.0]]}})", kMalformed},
      {"edge with text", R"({"diagram":{"nodes":["a"],"edges":[[0,"1"]]}})", kMalformed},
      {"edge beyond 64 bits", R"({"diagram":{"nodes":["a"],"edges":[[0,9223372036854775808]]}})", kMalformed},
      {"edge at 64 bits", R"({"diagram":{"nodes":["a"],"edges":[[0,9223372036854775807]]}})", ""},
      {"number beyond double", R"({"chart":{"type":"bar","labels":["a"],"series":[{"name":"s","values":[1e999]}]}})",
       kMalformed},
      {"invalid UTF-8", "{\"title\":\"a\xff\"}", kBadText},
      {"invalid UTF-8 in a key", "{\"ti\xc0\xaftle\":\"a\"}", kBadText},
      {"encoded surrogate", "{\"title\":\"\xed\xa0\x80\"}", kBadText},
      {"lone high surrogate escape", R"({"title":"\ud800"})", kBadText},
      {"high surrogate escape before text", R"({"title":"\ud800abcdef"})", kBadText},
      {"lone low surrogate escape", R"({"title":"\uDC00"})", kBadText},
      {"reversed surrogate escapes", R"({"title":"\udc00\ud800"})", kBadText},
      {"surrogate pair escape", R"({"title":"\ud83d\ude00"})", ""},
      {"escaped backslash before u", R"({"title":"\\ud800"})", ""},
      {"escaped quote", R"({"title":"\"{[[[[[[[[[[\""})", ""},
      {"control escape decodes", R"({"title":"\u0007"})", ""},
      {"nesting of a spec", R"({"slides":[{"title":"t","chart":{"series":[{"values":[1]}]}}]})", ""},
      {"nested too deeply", depth8, kTooLarge},
      {"deep brackets", deep, kTooLarge},
  };
  for (const DecodeCase& c : cases) {
    Result<Spec> spec = decodeSpec(c.text);
    EXPECT_EQ(spec.error().message(), c.message) << c.name;
  }

  Result<Spec> escaped = decodeSpec(R"({"kind":"txt","filename":"a.txt","title":"\u0007"})");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->Title, "\x07");
  EXPECT_EQ(escaped->Validate().message(), kBadText);

  Result<Spec> pair = decodeSpec(R"({"title":"\ud83d\ude00"})");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->Title, "\U0001F600");
}

// Raw text may be longer than its canonical form, up to four times the canonical limit.
TEST(SpecJson, RawSizeLimit) {
  const std::string head = R"({"kind":"txt","filename":"a.txt"})";
  const std::size_t rawLimit = 4 * kMaxSpecJSON;
  std::string text = head + std::string(rawLimit - head.size(), ' ');
  Result<Spec> atLimit = decodeSpec(text);
  ASSERT_TRUE(atLimit) << atLimit.error().message();
  EXPECT_FALSE(atLimit->Validate());
  text.push_back(' ');
  EXPECT_EQ(decodeSpec(text).error().message(), kTooLarge);
  // Even invalid bytes are not looked at past the limit.
  text.back() = '\xff';
  EXPECT_EQ(decodeSpec(text).error().message(), kTooLarge);

  // "\u4e2d" escapes: six raw bytes, three canonical ones.
  std::string escapes = R"({"kind":"txt","filename":"a.txt","paragraphs":[)";
  for (int i = 0; i < 8; ++i) escapes += (i ? ",\"" : "\"") + repeat("\\u4e2d", 4000) + "\"";
  escapes += "]}";
  ASSERT_GT(escapes.size(), kMaxSpecJSON);
  Result<Spec> wide = decodeSpec(escapes);
  ASSERT_TRUE(wide) << wide.error().message();
  EXPECT_FALSE(wide->Validate());
}

// ---- Writers ----

TEST(SpecWriters, PlainText) {
  Spec s = textSpec();
  s.Title = "季度报告";
  s.Paragraphs = {"第一段\n第二行", "tab\tand <b>"};
  s.Tables = {{{"名称", "数量"}, {{"苹果", "3"}, {"梨"}}}, {{}, {{"x"}}}};
  s.Sources = {{"来源", "https://example.invalid/a"}, {"", ""}};
  const std::string expected =
      "季度报告\n"
      "\n第一段\n第二行\n"
      "\ntab\tand <b>\n"
      "名称\t数量\n苹果\t3\n梨\n"
      "\nx\n"
      "\n参考来源\n来源 https://example.invalid/a\n \n";
  EXPECT_EQ(plainText(s), expected);

  Result<std::string> txt = Generate(s);
  ASSERT_TRUE(txt) << txt.error().message();
  EXPECT_EQ(*txt, expected);
  s.Kind = "md";
  s.Filename = "a.md";
  Result<std::string> md = Generate(s);
  ASSERT_TRUE(md) << md.error().message();
  EXPECT_EQ(*md, expected);  // no Markdown markup is added

  EXPECT_EQ(plainText(textSpec()), "\n");
  Spec paragraphOnly = textSpec();
  paragraphOnly.Paragraphs = {""};
  EXPECT_EQ(plainText(paragraphOnly), "\n\n\n");
  Spec sourcesOnly = textSpec();
  sourcesOnly.Sources = {{"t", "u"}};
  EXPECT_EQ(plainText(sourcesOnly), "\n\n参考来源\nt u\n");
}

TEST(SpecWriters, GenerateDispatch) {
  Spec invalid = textSpec();
  invalid.Filename = "a.doc";
  EXPECT_EQ(Generate(invalid).error().message(), kBadFilename);

  Spec image = textSpec();
  setKind(image, "image", "x.png");
  image.Prompt = "a cat";
  ASSERT_FALSE(image.Validate());
  EXPECT_EQ(Generate(image).error().message(), kImageElsewhere);

  // Every document kind goes to its own writer: a zip package or a PDF, never something else.
  for (const auto& [kind, magic] : std::vector<std::pair<std::string, std::string>>{
           {"docx", "PK\x03\x04"}, {"xlsx", "PK\x03\x04"}, {"pptx", "PK\x03\x04"}, {"pdf", "%PDF-"}}) {
    Spec s = textSpec();
    setKind(s, kind, "a." + kind);
    s.Sheets = {sheet("S")};
    s.Slides = {{"t", {}, {}}};
    ASSERT_FALSE(s.Validate()) << kind;
    Result<std::string> bytes = Generate(s);
    ASSERT_TRUE(bytes) << kind << ": " << bytes.error().message();
    EXPECT_EQ(bytes->substr(0, magic.size()), magic) << kind;
  }

  // Drawings and CSV go to their writers.
  Spec drawingSpec = textSpec();
  drawingSpec.Shapes = {shape("rect", 10, 10)};
  drawingSpec.Shapes[0].Width = 100;
  drawingSpec.Tables = {{{"a"}, {{"=1"}}}};
  setKind(drawingSpec, "svg", "d.svg");
  Result<std::string> svg = Generate(drawingSpec);
  ASSERT_TRUE(svg) << svg.error().message();
  EXPECT_EQ(*svg, drawingSVG(drawingSpec));
  setKind(drawingSpec, "png", "d.png");
  Result<std::string> png = Generate(drawingSpec);
  ASSERT_TRUE(png) << png.error().message();
  EXPECT_EQ(*png, *drawingPNG(drawingSpec));
  EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
  setKind(drawingSpec, "csv", "d.csv");
  Result<std::string> csv = Generate(drawingSpec);
  ASSERT_TRUE(csv) << csv.error().message();
  EXPECT_EQ(*csv, *csvDocument(drawingSpec));
  EXPECT_EQ(csv->substr(0, 3), "\xEF\xBB\xBF");
}

// One table of kinds serves validation (names, extensions, what each kind needs) and Generate
// (the writer).
TEST(SpecWriters, KindTable) {
  const std::vector<std::pair<std::string, std::string>> want = {
      {"docx", "docx"}, {"xlsx", "xlsx"}, {"pptx", "pptx"}, {"pdf", "pdf"}, {"svg", "svg"},
      {"png", "png"},   {"txt", "txt"},   {"md", "md"},     {"csv", "csv"}, {"image", "png"}};
  std::vector<std::pair<std::string, std::string>> table;
  for (const FileKind& k : fileKinds()) table.emplace_back(k.name, k.extension);
  EXPECT_EQ(table, want);

  for (const auto& [kind, extension] : want) {
    Spec s = textSpec();
    s.Sheets = {sheet("S")};
    s.Slides = {{"t", {}, {}}};
    s.Shapes = {shape("rect", 10, 10)};
    s.Prompt = "a cat";
    setKind(s, kind, "Report." + extension);
    EXPECT_FALSE(s.Validate()) << kind;
    for (const auto& [other, otherExtension] : want) {
      if (otherExtension == extension) continue;
      s.Filename = "a." + otherExtension;
      EXPECT_EQ(s.Validate().message(), kBadFilename) << kind << " named " << s.Filename;
    }
    s.Filename = "a." + extension;
    const FileKind* k = findKind(kind);
    ASSERT_NE(k, nullptr) << kind;
    if (kind == "image") continue;
    Result<std::string> generated = Generate(s);
    Result<std::string> written = k->write(s);
    ASSERT_TRUE(generated && written) << kind;
    EXPECT_EQ(*generated, *written) << kind;
  }
  EXPECT_EQ(findKind("DOCX"), nullptr);
  EXPECT_EQ(findKind(""), nullptr);
}

TEST(SpecWriters, GenerateIsDeterministic) {
  Spec s = fullSpec();
  setKind(s, "txt", "a.txt");
  s.Chart.reset();  // its values are beyond the chart limit
  Result<std::string> first = Generate(s);
  Result<std::string> second = Generate(s);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
}

TEST(SpecWriters, Esc) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"plain 中文", "plain 中文"},
      {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&#34;e&#39;f"},
      {"\t\n\r", "&#x9;&#xA;&#xD;"},
      {std::string("\0\x01\x1f", 3), "\uFFFD\uFFFD\uFFFD"},
      {"\x7f\u0085\uD7FF\uE000\uFFFD\U00010000\U0010FFFF", "\x7f\u0085\uD7FF\uE000\uFFFD\U00010000\U0010FFFF"},
      {"\uFFFE\uFFFF", "\uFFFD\uFFFD"},
      {"a\xff" "b", "a\uFFFDb"},
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate: three bad bytes
      {"\xe4\xb8", "\uFFFD\uFFFD"},
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"&amp;", "&amp;amp;"},
  };
  for (const auto& c : cases) EXPECT_EQ(esc(c.in), c.out) << c.in;
}

// ---- The command-line tool ----

class OfficeTool : public zelt::test::SandboxTest {
protected:
  zelt::ProcessResult run(std::vector<std::string> args, std::string input = {}) {
    zelt::ProcessSpec p;
    p.program = ZELT_OFFICE_TOOL;
    p.args = std::move(args);
    p.input = std::move(input);
    p.workingDirectory = sandbox.path();
    p.timeLimit = std::chrono::seconds(20);
    zelt::Result<zelt::ProcessResult> r = zelt::runProcess(zelt::Context(), p);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : zelt::ProcessResult{};
  }
};

TEST_F(OfficeTool, WritesTheFileNamedInTheSpec) {
  const std::string spec = R"({"kind":"txt","filename":"报告.txt","title":"T","paragraphs":["p"]})";
  zelt::ProcessResult r = run({}, spec);
  EXPECT_EQ(r.exitCode, 0) << r.errorOutput;
  EXPECT_EQ(zelt::test::Sandbox::read(sandbox / "报告.txt"), "T\n\np\n");
}

TEST_F(OfficeTool, ReadsAFileAndWritesToOutput) {
  sandbox.write("spec.json", R"({"kind":"md","filename":"a.md","title":"T"})");
  zelt::ProcessResult r = run({"-o", "out.md", "spec.json"});
  EXPECT_EQ(r.exitCode, 0) << r.errorOutput;
  EXPECT_EQ(zelt::test::Sandbox::read(sandbox / "out.md"), "T\n");
  EXPECT_FALSE(std::filesystem::exists(sandbox / "a.md"));
}

TEST_F(OfficeTool, PrintsTheMessageOfARefusedSpec) {
  // Standard error is a text stream, whose lines end with CR LF on Windows.
#ifdef _WIN32
  const std::string eol = "\r\n";
#else
  const std::string eol = "\n";
#endif
  zelt::ProcessResult invalid = run({"-o", "x.txt"}, R"({"kind":"txt","filename":"con.txt"})");
  EXPECT_EQ(invalid.exitCode, 1);
  EXPECT_EQ(invalid.errorOutput, std::string(kReserved) + eol);
  EXPECT_FALSE(std::filesystem::exists(sandbox / "x.txt"));

  zelt::ProcessResult malformed = run({}, R"({"kind":"txt","filename":"a.txt","x":1})");
  EXPECT_EQ(malformed.exitCode, 1);
  EXPECT_EQ(malformed.errorOutput, std::string(kMalformed) + eol);

  zelt::ProcessResult image = run({}, R"({"kind":"image","filename":"a.png","prompt":"cat"})");
  EXPECT_EQ(image.exitCode, 1);
  EXPECT_EQ(image.errorOutput, std::string(kImageElsewhere) + eol);
}

TEST_F(OfficeTool, Usage) {
  zelt::ProcessResult help = run({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.output.find("usage: zelt-office"), std::string::npos);
  EXPECT_EQ(run({"--bogus"}).exitCode, 2);
  EXPECT_EQ(run({"-o"}).exitCode, 2);
  EXPECT_EQ(run({"missing.json"}).exitCode, 2);
  EXPECT_EQ(run({"-o", "no/such/folder/a.txt"}, R"({"kind":"txt","filename":"a.txt"})").exitCode, 2);
}

}  // namespace
}  // namespace office
