#include "workbook.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "formula.h"
#include "generate.h"
#include "ooxml.h"
#include "spec.h"
#include "markup.h"
#include "zip_reader.h"

// Specs are written with designated initialisers that name only the members a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace office {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

using test::between;
using test::count;
using test::names;

Cell text(std::string t, std::string format = "") { return Cell{.Text = std::move(t), .Format = std::move(format)}; }
Cell number(double v, std::string format = "") { return Cell{.Number = v, .Format = std::move(format)}; }
Cell formula(std::string f, std::string format = "") {
  return Cell{.Formula = std::move(f), .Format = std::move(format)};
}

Spec bookSpec(std::vector<Sheet> sheets) {
  Spec s;
  s.Kind = "xlsx";
  s.Filename = "book.xlsx";
  s.Sheets = std::move(sheets);
  return s;
}

TEST(Workbook, ColumnLetters) {
  const std::vector<std::pair<std::size_t, std::string>> cases = {
      {1, "A"},   {2, "B"},    {26, "Z"},   {27, "AA"},   {28, "AB"},   {52, "AZ"},
      {53, "BA"}, {64, "BL"},  {702, "ZZ"}, {703, "AAA"}, {16384, "XFD"},
  };
  for (const auto& [k, letters] : cases) EXPECT_EQ(columnLetters(k), letters) << k;
}

TEST(Workbook, NumberText) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0"},           {1, "1"},
      {-5, "-5"},         {0.1, "0.1"},
      {123456, "123456"}, {999999, "999999"},
      {1e6, "1e+06"},     {1234567, "1.234567e+06"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"},
      {-1.5e-7, "-1.5e-07"}, {1e21, "1e+21"},
      {1e100, "1e+100"},  {123456.5, "123456.5"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& [v, textForm] : cases) EXPECT_EQ(numberText(v), textForm) << v;
}

TEST(Workbook, CellsStylesAndReferences) {
  std::vector<Cell> first = {text("名称"), number(0.5, "0.00%"), number(3, "0"), formula("A2+1", "0.00"), Cell{}};
  std::vector<Cell> second = {text("a<b"), number(-0.25), formula("SUM(B1:C1)"), Cell{}, number(2.5, "0.00")};
  std::vector<Cell> wide;
  for (int k = 0; k < 64; ++k) wide.push_back(number(k));
  const Parts parts = workbookParts(bookSpec({{.Name = "数据", .Rows = {first, second, {}, wide}}}));
  const std::string& sheet = parts.at("xl/worksheets/sheet1.xml");
  const std::string inlineStr = " t=\"inlineStr\"><is><t xml:space=\"preserve\">";
  EXPECT_EQ(between(sheet, "<row r=\"1\">", "</row>"),
            "<c r=\"A1\" s=\"1\"" + inlineStr + "名称</t></is></c>"
            // A format wins over the header style.
            "<c r=\"B1\" s=\"4\"><v>0.5</v></c><c r=\"C1\" s=\"2\"><v>3</v></c>"
            "<c r=\"D1\" s=\"3\"><f>A2+1</f></c>"
            // A cell with neither text, number nor formula is an empty inline string.
            "<c r=\"E1\" s=\"1\"" + inlineStr + "</t></is></c>");
  EXPECT_EQ(between(sheet, "<row r=\"2\">", "</row>"),
            "<c r=\"A2\" s=\"0\"" + inlineStr + "a&lt;b</t></is></c><c r=\"B2\" s=\"0\"><v>-0.25</v></c>"
            "<c r=\"C2\" s=\"0\"><f>SUM(B1:C1)</f></c><c r=\"D2\" s=\"0\"" + inlineStr + "</t></is></c>"
            "<c r=\"E2\" s=\"3\"><v>2.5</v></c>");
  EXPECT_THAT(sheet, HasSubstr("<row r=\"3\"></row><row r=\"4\"><c r=\"A4\" s=\"0\"><v>0</v></c>"));
  EXPECT_THAT(sheet, HasSubstr("<c r=\"BL4\" s=\"0\"><v>63</v></c></row></sheetData></worksheet>"));
  EXPECT_TRUE(sheet.starts_with(
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><worksheet "
      "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheetViews><sheetView "
      "workbookViewId=\"0\"><pane ySplit=\"1\" topLeftCell=\"A2\" activePane=\"bottomLeft\" state=\"frozen\"/>"
      "</sheetView></sheetViews><sheetFormatPr defaultRowHeight=\"22\"/><cols><col min=\"1\" max=\"64\" "
      "width=\"20\" customWidth=\"1\"/></cols><sheetData>"))
      << sheet.substr(0, 400);
}

TEST(Workbook, WithoutChartFivePartsAndTheSheets) {
  const Spec s = bookSpec({{.Name = "一", .Rows = {{text("x")}}}, {.Name = "Two \"quoted\" & <b>", .Rows = {}}});
  const Parts parts = workbookParts(s);
  EXPECT_THAT(names(parts), ElementsAre("[Content_Types].xml", "_rels/.rels", "xl/_rels/workbook.xml.rels",
                                        "xl/styles.xml", "xl/workbook.xml", "xl/worksheets/sheet1.xml",
                                        "xl/worksheets/sheet2.xml"));
  EXPECT_THAT(parts.at("xl/worksheets/sheet1.xml"), Not(HasSubstr("<drawing")));
  EXPECT_EQ(parts.at("xl/workbook.xml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><workbook "
            "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
            "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>"
            "<sheet name=\"一\" sheetId=\"1\" r:id=\"s1\"/>"
            "<sheet name=\"Two &#34;quoted&#34; &amp; &lt;b&gt;\" sheetId=\"2\" r:id=\"s2\"/></sheets>"
            "<calcPr calcId=\"191029\" fullCalcOnLoad=\"1\"/></workbook>");
  EXPECT_EQ(parts.at("xl/_rels/workbook.xml.rels"),
            relationships({rel("s1", "worksheet", "worksheets/sheet1.xml"), rel("s2", "worksheet", "worksheets/sheet2.xml"),
                           rel("styles", "styles", "styles.xml")}));
  EXPECT_EQ(parts.at("[Content_Types].xml"),
            contentTypes(false, {{"xl/workbook.xml", "spreadsheetml.sheet.main"},
                                 {"xl/styles.xml", "spreadsheetml.styles"},
                                 {"xl/worksheets/sheet1.xml", "spreadsheetml.worksheet"},
                                 {"xl/worksheets/sheet2.xml", "spreadsheetml.worksheet"}}));
  EXPECT_EQ(parts.at("_rels/.rels"), relationships({rel("workbook", "officeDocument", "xl/workbook.xml")}));
  const std::string& styles = parts.at("xl/styles.xml");
  EXPECT_THAT(styles, HasSubstr("<fonts count=\"2\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font><font><b/>"
                                "<sz val=\"11\"/><color rgb=\"FF166B50\"/><name val=\"Calibri\"/></font></fonts>"));
  EXPECT_THAT(styles, HasSubstr("<patternFill patternType=\"solid\"><fgColor rgb=\"FFE8F3EF\"/><bgColor indexed=\"64\"/>"));
  EXPECT_EQ(count(styles, "<xf "), 6u) << "one cell style format and five cell formats";
  EXPECT_THAT(styles, HasSubstr("<xf numFmtId=\"10\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" "
                                "applyNumberFormat=\"1\"/></cellXfs>"));
}

TEST(Workbook, ChartAddsDataSheetDrawingAndChart) {
  Spec s = bookSpec({{.Name = "Sheet", .Rows = {{text("h")}}}});
  s.Chart = Chart{.Type = "bar", .Title = "T", .Labels = {"一", "二", "三"}, .Series = {{"s1", {1, 2, 3}}, {"s2", {4, 5e6, -6}}}};
  const Parts parts = workbookParts(s);
  EXPECT_THAT(names(parts),
              ElementsAre("[Content_Types].xml", "_rels/.rels", "xl/_rels/workbook.xml.rels", "xl/charts/chart1.xml",
                          "xl/drawings/_rels/drawing1.xml.rels", "xl/drawings/drawing1.xml", "xl/styles.xml",
                          "xl/workbook.xml", "xl/worksheets/_rels/sheet1.xml.rels", "xl/worksheets/sheet1.xml",
                          "xl/worksheets/sheet2.xml"));
  EXPECT_THAT(parts.at("xl/workbook.xml"), HasSubstr("<sheet name=\"图表数据\" sheetId=\"2\" r:id=\"s2\"/>"));
  const std::string& data = parts.at("xl/worksheets/sheet2.xml");
  EXPECT_EQ(count(data, "<row "), 4u);
  EXPECT_EQ(count(data, "<c "), 12u);
  EXPECT_THAT(data, HasSubstr("<row r=\"1\"><c r=\"A1\" s=\"1\" t=\"inlineStr\"><is><t xml:space=\"preserve\">类别"));
  EXPECT_THAT(data, HasSubstr("<c r=\"C3\" s=\"0\"><v>5e+06</v></c>"));
  EXPECT_THAT(data, HasSubstr("<c r=\"C4\" s=\"0\"><v>-6</v></c></row>"));
  EXPECT_THAT(data, Not(HasSubstr("<drawing")));
  EXPECT_THAT(parts.at("xl/worksheets/sheet1.xml"), HasSubstr("</sheetData><drawing r:id=\"drawing\"/></worksheet>"));
  EXPECT_EQ(parts.at("xl/worksheets/_rels/sheet1.xml.rels"),
            relationships({rel("drawing", "drawing", "../drawings/drawing1.xml")}));
  EXPECT_EQ(parts.at("xl/drawings/_rels/drawing1.xml.rels"), relationships({rel("chart", "chart", "../charts/chart1.xml")}));
  EXPECT_EQ(parts.at("xl/charts/chart1.xml"), chartXML(*s.Chart));
  EXPECT_EQ(parts.at("[Content_Types].xml"),
            contentTypes(false, {{"xl/workbook.xml", "spreadsheetml.sheet.main"},
                                 {"xl/styles.xml", "spreadsheetml.styles"},
                                 {"xl/worksheets/sheet1.xml", "spreadsheetml.worksheet"},
                                 {"xl/worksheets/sheet2.xml", "spreadsheetml.worksheet"},
                                 {"xl/drawings/drawing1.xml", "drawing"},
                                 {"xl/charts/chart1.xml", "drawingml.chart"}}));
  const std::string& drawing = parts.at("xl/drawings/drawing1.xml");
  EXPECT_THAT(drawing, HasSubstr("<xdr:from><xdr:col>7</xdr:col><xdr:colOff>0</xdr:colOff><xdr:row>1</xdr:row>"
                                 "<xdr:rowOff>0</xdr:rowOff></xdr:from><xdr:to><xdr:col>16</xdr:col>"));
  EXPECT_THAT(drawing, HasSubstr("<c:chart xmlns:c=\"http://schemas.openxmlformats.org/drawingml/2006/chart\" "
                                 "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
                                 "r:id=\"chart\"/>"));
  // The series ranges end in row 4 (three labels) of columns B and C.
  const std::string& chart = parts.at("xl/charts/chart1.xml");
  EXPECT_THAT(chart, HasSubstr("<c:f>'图表数据'!$A$2:$A$4</c:f>"));
  EXPECT_THAT(chart, HasSubstr("<c:f>'图表数据'!$B$2:$B$4</c:f>"));
  EXPECT_THAT(chart, HasSubstr("<c:f>'图表数据'!$C$2:$C$4</c:f>"));
}

TEST(Workbook, ChartXMLByType) {
  const Chart bar{.Type = "bar", .Title = "A & B", .Labels = {"x", "y"}, .Series = {{"n<1>", {1.5, 2e-5}}}};
  const std::string b = chartXML(bar);
  EXPECT_EQ(b,
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><c:chartSpace "
            "xmlns:c=\"http://schemas.openxmlformats.org/drawingml/2006/chart\" "
            "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"><c:chart><c:title><c:tx><c:rich>"
            "<a:bodyPr/><a:lstStyle/><a:p><a:r><a:t>A &amp; B</a:t></a:r></a:p></c:rich></c:tx></c:title>"
            "<c:plotArea><c:layout/><c:barChart><c:barDir val=\"col\"/><c:grouping val=\"clustered\"/>"
            "<c:ser><c:idx val=\"0\"/><c:order val=\"0\"/><c:tx><c:v>n&lt;1&gt;</c:v></c:tx><c:cat><c:strRef>"
            "<c:f>'图表数据'!$A$2:$A$3</c:f><c:strCache><c:ptCount val=\"2\"/><c:pt idx=\"0\"><c:v>x</c:v></c:pt>"
            "<c:pt idx=\"1\"><c:v>y</c:v></c:pt></c:strCache></c:strRef></c:cat><c:val><c:numRef>"
            "<c:f>'图表数据'!$B$2:$B$3</c:f><c:numCache><c:formatCode>General</c:formatCode><c:ptCount val=\"2\"/>"
            "<c:pt idx=\"0\"><c:v>1.5</c:v></c:pt><c:pt idx=\"1\"><c:v>2e-05</c:v></c:pt></c:numCache></c:numRef>"
            "</c:val></c:ser><c:axId val=\"100\"/><c:axId val=\"200\"/></c:barChart><c:catAx><c:axId val=\"100\"/>"
            "<c:scaling><c:orientation val=\"minMax\"/></c:scaling><c:axPos val=\"b\"/><c:crossAx val=\"200\"/>"
            "<c:crosses val=\"autoZero\"/></c:catAx><c:valAx><c:axId val=\"200\"/><c:scaling><c:orientation "
            "val=\"minMax\"/></c:scaling><c:axPos val=\"l\"/><c:numFmt formatCode=\"General\" sourceLinked=\"1\"/>"
            "<c:crossAx val=\"100\"/><c:crosses val=\"autoZero\"/></c:valAx></c:plotArea><c:legend><c:legendPos "
            "val=\"b\"/></c:legend><c:plotVisOnly val=\"1\"/></c:chart></c:chartSpace>");

  Chart line = bar;
  line.Type = "line";
  line.Title = "";
  line.Series.push_back({"second", {3, 4}});
  const std::string l = chartXML(line);
  EXPECT_THAT(l, HasSubstr("<a:t></a:t>"));
  EXPECT_THAT(l, HasSubstr("<c:lineChart><c:grouping val=\"standard\"/><c:ser><c:idx val=\"0\"/>"));
  EXPECT_THAT(l, HasSubstr("<c:idx val=\"1\"/><c:order val=\"1\"/><c:tx><c:v>second</c:v></c:tx>"));
  EXPECT_THAT(l, HasSubstr("<c:f>'图表数据'!$C$2:$C$3</c:f>"));
  EXPECT_THAT(l, HasSubstr("<c:axId val=\"200\"/></c:lineChart><c:catAx>"));
  EXPECT_THAT(l, Not(HasSubstr("barDir")));

  const Chart pie{.Type = "pie", .Labels = {"a", "b", "c"}, .Series = {{"p", {1, 2, 3}}}};
  const std::string p = chartXML(pie);
  EXPECT_THAT(p, HasSubstr("<c:plotArea><c:layout/><c:pieChart><c:ser><c:idx val=\"0\"/>"));
  EXPECT_THAT(p, HasSubstr("</c:ser></c:pieChart></c:plotArea><c:legend>"));
  EXPECT_THAT(p, Not(HasSubstr("axId")));
  EXPECT_THAT(p, Not(HasSubstr("grouping")));
  EXPECT_THAT(p, HasSubstr("<c:f>'图表数据'!$A$2:$A$4</c:f>"));
}

TEST(Workbook, SheetNamesThatExcelRefusesAreMended) {
  struct Case {
    std::vector<std::string> given;
    std::vector<std::string> written;
  };
  std::string thirtyOneHan;
  for (int i = 0; i < 31; ++i) thirtyOneHan += "表";
  // 31 code points each, 32 UTF-16 units: an emoji takes two.
  const std::string emoji31 = "\xF0\x9F\x93\x8A" + std::string(30, 'a');
  const std::string emojiLast = std::string(30, 'b') + "\xF0\x9F\x93\x8A";  // the emoji would straddle unit 31
  const std::vector<Case> cases = {
      {{"Data", "报表", "它's"}, {"Data", "报表", "它's"}},
      {{"'quoted'"}, {"quoted"}},
      {{"''x'"}, {"x"}},
      {{"'"}, {"Sheet1"}},
      {{"a", "''"}, {"a", "Sheet2"}},
      {{"tab\there"}, {"tab_here"}},
      {{thirtyOneHan}, {thirtyOneHan}},
      {{emoji31}, {"\xF0\x9F\x93\x8A" + std::string(29, 'a')}},
      {{emojiLast}, {std::string(30, 'b')}},
      // Cutting to 31 units would leave an apostrophe at the end.
      {{"\xF0\x9F\x93\x8A" + std::string(28, 'a') + "'bb"}, {"\xF0\x9F\x93\x8A" + std::string(28, 'a')}},
      // A mended name that repeats another one, ignoring case, is numbered.
      {{"x_y", "X\ty"}, {"x_y", "X_y(2)"}},
      {{"X\ty", "x_y"}, {"X_y(2)", "x_y"}},
      {{"'图表数据'"}, {"图表数据(2)"}},
      {{"'Sheet'", "sheet", "SHEET(2)"}, {"Sheet(3)", "sheet", "SHEET(2)"}},
      // Case as validation and search fold it: pinyin tone letters, the final sigma.
      {{"'Ǎ'", "ǎ"}, {"Ǎ(2)", "ǎ"}},
      {{"ΟΔΟΣ:", "οδος_"}, {"ΟΔΟΣ_(2)", "οδος_"}},
      {{"'" + std::string(30, 'q'), std::string(30, 'Q')}, {std::string(28, 'q') + "(2)", std::string(30, 'Q')}},
  };
  for (const Case& c : cases) {
    Spec s = bookSpec({});
    for (const std::string& name : c.given) s.Sheets.push_back({.Name = name});
    EXPECT_THAT(sheetNames(s), ElementsAreArray(c.written)) << c.given.front();
  }

  // The written names are those of the workbook.
  Spec s = bookSpec({{.Name = "'a'"}, {.Name = "b"}});
  EXPECT_THAT(workbookParts(s).at("xl/workbook.xml"),
              HasSubstr("<sheet name=\"a\" sheetId=\"1\" r:id=\"s1\"/><sheet name=\"b\" sheetId=\"2\" r:id=\"s2\"/>"));
}

TEST(Workbook, FormulasThatExcelReads) {
  const std::vector<std::string> reads = {
      "SUM(A1:A10)", "$B$2*1.1", "IF(A1>0,A1,0)", "sum(a1:b3)", "A1", "A1:B3", "1:3", "$1:$3", "A1 B1:C3",
      "(A1:B2) (B1:B5)", "SUM(A1:B2 B1:B5)", "1E5", "1.5e3", ".5", "1.", "-A1", "+-A1", "A1%", "5%%", "2^3^2",
      "A1<>B1", "A1<=B1", "A1>=B1", "A1=B1", "1<2<3", "  SUM( A1 , B2 )  ", "ROUND(A1,2)", "ABS(-A1)",
      "AVERAGE(A1:A3,5)", "MIN(A1,B1)", "MAX(1)", "COUNT(A1:A9)", "COUNTA(A1:C1)", "SUMIF(A1:A9,1)",
      "SUMIF(A1:A9,1,B1:B9)", "COUNTIF(A1:A9,A1)", "IF(A1,IF(B1,1,2),SUM(C1:C3))", "XFD1048576", "$A1+A$1",
      "A1:B2:C3", "((1))", "IF(A1=1,A1:A3,B1:B3)",
  };
  for (const std::string& f : reads) {
    EXPECT_TRUE(validFormula(f)) << f << " (a case the whitelist must let through)";
    EXPECT_TRUE(excelFormula(f)) << f;
  }
  // Each of these passes the whitelist, but Excel would not read it.
  const std::vector<std::string> refused = {
      "SUM(A1",  "SUM(A1))", "SUM()", "SUM(A1,)", "ROUND(A1)", "ROUND(A1,2,3)", "ABS(A1,B1)", "IF(A1)",
      "COUNTIF(1,1)", "SUMIF(1,1)", "SUMIF(A1:A3,1,2)", "SUM (A1)", "SUM", "A1 1", "1 2", "1A1", "1.2.3", "A1+",
      "*A1", "A1==B1", "A1=<B1", "A1<>", "XFE1", "ZZZ1", "A1048577", "A9999999", "1:1048577", "0:3", "A1:3",
      "1:A3", "A1(", "()", ".", "1E999", std::string(65, '(') + "1" + std::string(65, ')'), "=SUM(A1)", "A1:", ":A1", "A1%A2", "$$A1", "A$$1",
  };
  for (const std::string& f : refused) {
    EXPECT_TRUE(validFormula(f)) << f << " (a case the whitelist must let through)";
    EXPECT_FALSE(excelFormula(f)) << f;
  }
  // At the nesting limit the formula still reads.
  std::string nested = "1";
  for (int i = 0; i < 64; ++i) nested = "ABS(" + nested + ")";
  EXPECT_TRUE(excelFormula(nested));
  EXPECT_FALSE(excelFormula("ABS(" + nested + ")"));
}

TEST(Workbook, AFormulaExcelCannotReadIsWrittenAsText) {
  const Parts parts = workbookParts(bookSpec({{.Name = "s", .Rows = {{formula("SUM(A1"), formula("SUM(B1:B2)")}}}}));
  EXPECT_THAT(parts.at("xl/worksheets/sheet1.xml"),
              HasSubstr("<c r=\"A1\" s=\"1\" t=\"inlineStr\"><is><t xml:space=\"preserve\">=SUM(A1</t></is></c>"
                        "<c r=\"B1\" s=\"1\"><f>SUM(B1:B2)</f></c>"));
}

TEST(Workbook, LargestWorkbookZipsRepeatably) {
  // 4000 cells: every kind of cell and style, every whitelisted function.
  const std::vector<std::string> formulas = {"SUM(A1:A3)", "AVERAGE(A1:A3)", "MIN(A1,B1)", "MAX(A1:B2)",
                                             "COUNT(A1:C3)", "COUNTA(A1:C3)", "ROUND(A1/3,2)", "ABS(-A1)",
                                             "IF(A1>1,A1,0)", "SUMIF(A1:A9,1)", "COUNTIF(A1:A9,A1)"};
  Spec s = bookSpec({});
  for (int sheet = 0; sheet < 8; ++sheet) {
    Sheet sh{.Name = "工作表" + std::to_string(sheet)};
    for (int r = 0; r < 125; ++r) {
      std::vector<Cell> row;
      for (int c = 0; c < 4; ++c) {
        const int k = r * 4 + c;
        // The canonical JSON limit leaves about 24 bytes per cell.
        if (k % 4 == 0) row.push_back(text(k % 40 == 0 ? "文\t本\r\n行" : "文本"));
        if (k % 4 == 1) row.push_back(number(k * 1.25, k % 12 == 1 ? "0.00%" : ""));
        if (k % 4 == 2) {
          row.push_back(k % 20 == 2 ? formula(formulas[static_cast<std::size_t>(k / 20) % formulas.size()], "0.00")
                                    : number(k));
        }
        if (k % 4 == 3) row.push_back(number(-k));
      }
      sh.Rows.push_back(std::move(row));
    }
    s.Sheets.push_back(std::move(sh));
  }
  s.Chart = Chart{.Type = "line", .Labels = {}, .Series = {}};
  for (int l = 0; l < 30; ++l) s.Chart->Labels.push_back("类" + std::to_string(l));
  for (int k = 0; k < 6; ++k) {
    Series series{.Name = "系列" + std::to_string(k)};
    for (int l = 0; l < 30; ++l) series.Values.push_back(l * 3e13 - k);
    s.Chart->Series.push_back(std::move(series));
  }
  ASSERT_FALSE(s.Validate()) << s.Validate().message();
  const zelt::Result<std::string> xlsx = Generate(s);
  ASSERT_TRUE(xlsx.ok()) << xlsx.error().message();
  EXPECT_EQ(*Generate(s), *xlsx);
  const test::ZipArchive archive = test::readZip(*xlsx);
  ASSERT_TRUE(archive.ok) << archive.fault;
  EXPECT_EQ(archive.parts(), workbookParts(s));
  EXPECT_EQ(archive.entries.size(), 5u + 9u + 4u);
  std::size_t cells = 0;
  for (int n = 1; n <= 8; ++n) cells += count(archive.parts().at("xl/worksheets/sheet" + std::to_string(n) + ".xml"), "<c ");
  EXPECT_EQ(cells, 4000u);
}

}  // namespace
}  // namespace office
