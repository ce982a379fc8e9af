#include "workbook.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/numbers.h"
#include "core/text.h"
#include "formula.h"
#include "ooxml.h"
#include "xml.h"

namespace office {
namespace {

template <class... Pieces>
void add(std::string& out, const Pieces&... pieces) {
  (out.append(pieces), ...);
}

// ---- Sheet names ----

constexpr std::size_t kMaxSheetName = 31;  // UTF-16 code units

std::size_t utf16Units(char32_t c) { return c > 0xFFFF ? 2 : 1; }

// s cut to at most limit UTF-16 code units, never inside a character.
std::string cutToUnits(std::string_view s, std::size_t limit) {
  std::size_t units = 0;
  std::size_t bytes = 0;
  while (bytes < s.size()) {
    const zelt::Rune r = zelt::decodeRune(s.substr(bytes));
    if (units + utf16Units(r.value) > limit) break;
    units += utf16Units(r.value);
    bytes += r.size;
  }
  return std::string(s.substr(0, bytes));
}

bool refusedInSheetName(char32_t c) {
  switch (c) {
    case '[': case ']': case ':': case '*': case '?': case '/': case '\\': return true;
    default: return c < 0x20;
  }
}

// The name with refused characters replaced, outer apostrophes removed, cut to 31 units.
std::string mendedName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  std::string_view rest = name;
  while (!rest.empty()) {
    const zelt::Rune r = zelt::decodeRune(rest);
    if (refusedInSheetName(r.value)) {
      out.push_back('_');
    } else {
      out.append(rest.substr(0, r.size));
    }
    rest.remove_prefix(r.size);
  }
  std::string_view trimmed = out;
  while (!trimmed.empty() && trimmed.front() == '\'') trimmed.remove_prefix(1);
  // Cut first: the cut can leave an apostrophe at the end.
  std::string cut = cutToUnits(trimmed, kMaxSheetName);
  while (!cut.empty() && cut.back() == '\'') cut.pop_back();
  return cut;
}

// ---- Parts ----

constexpr std::string_view kStyles =
    "<fonts count=\"2\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font>"
    "<font><b/><sz val=\"11\"/><color rgb=\"FF166B50\"/><name val=\"Calibri\"/></font></fonts>"
    "<fills count=\"3\"><fill><patternFill patternType=\"none\"/></fill>"
    "<fill><patternFill patternType=\"gray125\"/></fill>"
    "<fill><patternFill patternType=\"solid\"><fgColor rgb=\"FFE8F3EF\"/><bgColor indexed=\"64\"/></patternFill>"
    "</fill></fills>"
    "<borders count=\"1\"><border/></borders>"
    "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
    "<cellXfs count=\"5\">"
    "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\">"
    "<alignment wrapText=\"1\" vertical=\"top\"/></xf>"
    "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"2\" borderId=\"0\" xfId=\"0\"/>"
    "<xf numFmtId=\"1\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
    "<xf numFmtId=\"2\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
    "<xf numFmtId=\"10\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
    "</cellXfs>"
    "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>";

std::string stylesXML() {
  std::string out(kXmlDeclaration);
  add(out, "<styleSheet xmlns=\"", ns::kSpreadsheet, "\">", kStyles, "</styleSheet>");
  return out;
}

char styleOf(const Cell& cell, bool firstRow) {
  if (cell.Format == "0") return '2';
  if (cell.Format == "0.00") return '3';
  if (cell.Format == "0.00%") return '4';
  return firstRow ? '1' : '0';
}

// The column letters of the 64 columns a sheet may have, computed once.
const std::vector<std::string>& columnNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (std::size_t k = 1; k <= 64; ++k) v.push_back(columnLetters(k));
    return v;
  }();
  return names;
}

void appendInlineString(std::string& out, std::string_view text) {
  add(out, " t=\"inlineStr\"><is><t xml:space=\"preserve\">", esc(text), "</t></is></c>");
}

std::string sheetXML(const std::vector<std::vector<Cell>>& rows, bool drawing) {
  std::string out(kXmlDeclaration);
  out.reserve(rows.size() * 512 + 1024);
  add(out, "<worksheet xmlns=\"", ns::kSpreadsheet, "\" xmlns:r=\"", ns::kRelationships, "\">");
  out.append(
      "<sheetViews><sheetView workbookViewId=\"0\"><pane ySplit=\"1\" topLeftCell=\"A2\" activePane=\"bottomLeft\" "
      "state=\"frozen\"/></sheetView></sheetViews><sheetFormatPr defaultRowHeight=\"22\"/>"
      "<cols><col min=\"1\" max=\"64\" width=\"20\" customWidth=\"1\"/></cols><sheetData>");
  const std::vector<std::string>& columns = columnNames();
  for (std::size_t j = 0; j < rows.size(); ++j) {
    const std::string r = std::to_string(j + 1);
    add(out, "<row r=\"", r, "\">");
    const std::vector<Cell>& row = rows[j];
    for (std::size_t k = 0; k < row.size(); ++k) {
      const Cell& cell = row[k];
      const std::string& column = k < columns.size() ? columns[k] : columnLetters(k + 1);
      add(out, "<c r=\"", column, r, "\" s=\"");
      out.push_back(styleOf(cell, j == 0));
      out.push_back('"');
      if (!cell.Formula.empty()) {
        if (excelFormula(cell.Formula)) {
          add(out, "><f>", esc(cell.Formula), "</f></c>");
        } else {
          appendInlineString(out, "=" + cell.Formula);
        }
      } else if (cell.Number) {
        out.append("><v>");
        zelt::appendNumber(out, *cell.Number, zelt::NumberStyle::general);
        out.append("</v></c>");
      } else {
        appendInlineString(out, cell.Text);
      }
    }
    out.append("</row>");
  }
  out.append("</sheetData>");
  if (drawing) out.append("<drawing r:id=\"drawing\"/>");
  out.append("</worksheet>");
  return out;
}

Cell textCell(std::string text) {
  Cell c;
  c.Text = std::move(text);
  return c;
}

std::vector<std::vector<Cell>> chartDataRows(const Chart& chart) {
  std::vector<std::vector<Cell>> rows;
  std::vector<Cell> header = {textCell("类别")};
  for (const Series& s : chart.Series) header.push_back(textCell(s.Name));
  rows.push_back(std::move(header));
  for (std::size_t i = 0; i < chart.Labels.size(); ++i) {
    std::vector<Cell> row = {textCell(chart.Labels[i])};
    for (const Series& s : chart.Series) {
      Cell value;
      value.Number = i < s.Values.size() ? s.Values[i] : 0;
      row.push_back(std::move(value));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string workbookXML(const std::vector<std::string>& names) {
  std::string out(kXmlDeclaration);
  add(out, "<workbook xmlns=\"", ns::kSpreadsheet, "\" xmlns:r=\"", ns::kRelationships, "\"><sheets>");
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    add(out, "<sheet name=\"", esc(names[i]), "\" sheetId=\"", n, "\" r:id=\"s", n, "\"/>");
  }
  out.append("</sheets><calcPr calcId=\"191029\" fullCalcOnLoad=\"1\"/></workbook>");
  return out;
}

std::string drawingXML() {
  std::string out(kXmlDeclaration);
  add(out, "<xdr:wsDr xmlns:xdr=\"", ns::kSpreadsheetDrawing, "\" xmlns:a=\"", ns::kDrawing, "\">");
  out.append(
      "<xdr:twoCellAnchor><xdr:from><xdr:col>7</xdr:col><xdr:colOff>0</xdr:colOff><xdr:row>1</xdr:row>"
      "<xdr:rowOff>0</xdr:rowOff></xdr:from><xdr:to><xdr:col>16</xdr:col><xdr:colOff>0</xdr:colOff>"
      "<xdr:row>20</xdr:row><xdr:rowOff>0</xdr:rowOff></xdr:to>"
      "<xdr:graphicFrame macro=\"\"><xdr:nvGraphicFramePr><xdr:cNvPr id=\"2\" name=\"图表\"/>"
      "<xdr:cNvGraphicFramePr/></xdr:nvGraphicFramePr>"
      "<xdr:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"0\" cy=\"0\"/></xdr:xfrm>");
  add(out, "<a:graphic><a:graphicData uri=\"", ns::kChart, "\"><c:chart xmlns:c=\"", ns::kChart, "\" xmlns:r=\"",
      ns::kRelationships, "\" r:id=\"chart\"/></a:graphicData></a:graphic></xdr:graphicFrame>");
  out.append("<xdr:clientData/></xdr:twoCellAnchor></xdr:wsDr>");
  return out;
}

}  // namespace

std::string columnLetters(std::size_t k) {
  std::string out;
  while (k > 0) {
    out.push_back(static_cast<char>('A' + (k - 1) % 26));
    k = (k - 1) / 26;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::string numberText(double v) { return zelt::formatGeneral(v); }

std::vector<std::string> sheetNames(const Spec& spec) {
  const std::size_t n = spec.Sheets.size();
  std::vector<std::string> names(n);
  std::vector<bool> changed(n, false);
  std::vector<std::string> used = {zelt::foldedCase(kChartDataSheet)};
  for (std::size_t i = 0; i < n; ++i) {
    names[i] = mendedName(spec.Sheets[i].Name);
    if (names[i] == spec.Sheets[i].Name) {
      used.push_back(zelt::foldedCase(names[i]));
    } else {
      changed[i] = true;
      if (names[i].empty()) names[i] = "Sheet" + std::to_string(i + 1);
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!changed[i]) continue;
    const std::string base = names[i];
    std::string candidate = base;
    for (int k = 2; std::find(used.begin(), used.end(), zelt::foldedCase(candidate)) != used.end(); ++k) {
      const std::string suffix = "(" + std::to_string(k) + ")";
      candidate = cutToUnits(base, kMaxSheetName - suffix.size()) + suffix;
    }
    used.push_back(zelt::foldedCase(candidate));
    names[i] = std::move(candidate);
  }
  return names;
}

std::string chartXML(const Chart& chart) {
  const std::string_view element =
      chart.Type == "bar" ? "c:barChart" : chart.Type == "line" ? "c:lineChart" : "c:pieChart";
  const bool axes = chart.Type != "pie";
  std::string out(kXmlDeclaration);
  add(out, "<c:chartSpace xmlns:c=\"", ns::kChart, "\" xmlns:a=\"", ns::kDrawing, "\"><c:chart>");
  add(out, "<c:title><c:tx><c:rich><a:bodyPr/><a:lstStyle/><a:p><a:r><a:t>", esc(chart.Title),
      "</a:t></a:r></a:p></c:rich></c:tx></c:title>");
  add(out, "<c:plotArea><c:layout/><", element, ">");
  if (chart.Type == "bar") out.append("<c:barDir val=\"col\"/><c:grouping val=\"clustered\"/>");
  if (chart.Type == "line") out.append("<c:grouping val=\"standard\"/>");
  const std::string last = std::to_string(chart.Labels.size() + 1);
  for (std::size_t i = 0; i < chart.Series.size(); ++i) {
    const Series& series = chart.Series[i];
    const std::string idx = std::to_string(i);
    const std::string column = columnLetters(i + 2);
    add(out, "<c:ser><c:idx val=\"", idx, "\"/><c:order val=\"", idx, "\"/>");
    add(out, "<c:tx><c:v>", esc(series.Name), "</c:v></c:tx>");
    add(out, "<c:cat><c:strRef><c:f>'", kChartDataSheet, "'!$A$2:$A$", last, "</c:f><c:strCache><c:ptCount val=\"",
        std::to_string(chart.Labels.size()), "\"/>");
    for (std::size_t j = 0; j < chart.Labels.size(); ++j) {
      add(out, "<c:pt idx=\"", std::to_string(j), "\"><c:v>", esc(chart.Labels[j]), "</c:v></c:pt>");
    }
    add(out, "</c:strCache></c:strRef></c:cat>");
    add(out, "<c:val><c:numRef><c:f>'", kChartDataSheet, "'!$", column, "$2:$", column, "$", last,
        "</c:f><c:numCache><c:formatCode>General</c:formatCode><c:ptCount val=\"",
        std::to_string(series.Values.size()), "\"/>");
    for (std::size_t j = 0; j < series.Values.size(); ++j) {
      add(out, "<c:pt idx=\"", std::to_string(j), "\"><c:v>", numberText(series.Values[j]), "</c:v></c:pt>");
    }
    out.append("</c:numCache></c:numRef></c:val></c:ser>");
  }
  if (axes) out.append("<c:axId val=\"100\"/><c:axId val=\"200\"/>");
  add(out, "</", element, ">");
  if (axes) {
    out.append(
        "<c:catAx><c:axId val=\"100\"/><c:scaling><c:orientation val=\"minMax\"/></c:scaling>"
        "<c:axPos val=\"b\"/><c:crossAx val=\"200\"/><c:crosses val=\"autoZero\"/></c:catAx>"
        "<c:valAx><c:axId val=\"200\"/><c:scaling><c:orientation val=\"minMax\"/></c:scaling>"
        "<c:axPos val=\"l\"/><c:numFmt formatCode=\"General\" sourceLinked=\"1\"/><c:crossAx val=\"100\"/>"
        "<c:crosses val=\"autoZero\"/></c:valAx>");
  }
  out.append(
      "</c:plotArea><c:legend><c:legendPos val=\"b\"/></c:legend><c:plotVisOnly val=\"1\"/></c:chart>"
      "</c:chartSpace>");
  return out;
}

Parts workbookParts(const Spec& spec) {
  std::vector<std::string> names = sheetNames(spec);
  const bool chart = spec.Chart.has_value();
  if (chart) names.emplace_back(kChartDataSheet);

  Parts parts;
  std::vector<Override> overrides = {{"xl/workbook.xml", "spreadsheetml.sheet.main"},
                                     {"xl/styles.xml", "spreadsheetml.styles"}};
  std::vector<std::string> workbookRels;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    const std::string part = "xl/worksheets/sheet" + n + ".xml";
    overrides.push_back({part, "spreadsheetml.worksheet"});
    workbookRels.push_back(rel("s" + n, "worksheet", "worksheets/sheet" + n + ".xml"));
    // The chart sits on the first sheet; its data is the last one.
    const bool drawing = chart && i == 0;
    parts[part] = i < spec.Sheets.size() ? sheetXML(spec.Sheets[i].Rows, drawing)
                                         : sheetXML(chartDataRows(*spec.Chart), drawing);
  }
  workbookRels.push_back(rel("styles", "styles", "styles.xml"));
  if (chart) {
    overrides.push_back({"xl/drawings/drawing1.xml", "drawing"});
    overrides.push_back({"xl/charts/chart1.xml", "drawingml.chart"});
    parts["xl/worksheets/_rels/sheet1.xml.rels"] =
        relationships({rel("drawing", "drawing", "../drawings/drawing1.xml")});
    parts["xl/drawings/drawing1.xml"] = drawingXML();
    parts["xl/drawings/_rels/drawing1.xml.rels"] = relationships({rel("chart", "chart", "../charts/chart1.xml")});
    parts["xl/charts/chart1.xml"] = chartXML(*spec.Chart);
  }
  parts["[Content_Types].xml"] = contentTypes(false, overrides);
  parts["_rels/.rels"] = relationships({rel("workbook", "officeDocument", "xl/workbook.xml")});
  parts["xl/workbook.xml"] = workbookXML(names);
  parts["xl/_rels/workbook.xml.rels"] = relationships(workbookRels);
  parts["xl/styles.xml"] = stylesXML();
  return parts;
}

zelt::Result<std::string> spreadsheet(const Spec& spec) { return zipParts(workbookParts(spec)); }

}  // namespace office
