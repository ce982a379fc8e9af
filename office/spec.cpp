#include "spec.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/text.h"
#include "core/token.h"
#include "formula.h"
#include "kinds.h"

namespace office {
namespace {

// ---- Messages ----

constexpr char kBadKind[] = "不支持的作品类型";
constexpr char kBadFilename[] = "作品需要带正确扩展名的文件名，不能包含路径";
constexpr char kReservedName[] = "不能使用系统保留文件名";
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
constexpr char kTooLarge[] = "作品内容过大";
constexpr char kBadText[] = "作品包含无效的控制字符";
constexpr char kMalformed[] = "作品内容格式错误";

// Raw JSON may be longer than its canonical form (white space, "\u4e2d" escapes, members that
// are null or empty), so the text limit is a multiple of the canonical one; it only keeps the
// parser's work bounded, the canonical limit is applied by Validate.
constexpr std::size_t kMaxSpecText = 4 * kMaxSpecJSON;
// The deepest nesting of a spec is 7 (spec, slides, slide, chart, series list, series, values);
// anything much deeper cannot decode, and is refused before it is parsed.
constexpr int kMaxSpecDepth = 8;

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view trimDotsAndSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == '.' || s.front() == ' ')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

// Rule 2. The name needs no path test of its own: slash, backslash and colon (the only
// separators of a folder or drive part on either system) are refused characters.
bool validFilename(std::string_view name, std::string_view extension) {
  if (name.empty() || name.size() > 180) return false;
  for (char c : name) {
    switch (c) {
      case '/': case '\\': case ':': case '\0': case '\r': case '\n': case '\t':
      case '<': case '>': case '"': case '|': case '?': case '*':
        return false;
      default: break;
    }
  }
  if (trimDotsAndSpaces(name).empty()) return false;
  if (name.back() == '.' || name.back() == ' ') return false;
  // Only ASCII letters can end in an ASCII extension, so an ASCII lower-casing is enough.
  std::string suffix = ".";
  suffix += extension;
  if (name.size() < suffix.size()) return false;
  const std::string_view tail = name.substr(name.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    if (asciiLower(tail[i]) != suffix[i]) return false;
  }
  // The stem before the extension must name something: "...docx" or ". .txt" would leave a
  // file that shows as its extension alone.
  return !trimDotsAndSpaces(name.substr(0, name.size() - suffix.size())).empty();
}

// Rule 3: CON, PRN, AUX, NUL, COM1..COM9, LPT1..LPT9 before the first dot, in any case.
bool reservedName(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem) c = asciiUpper(c);
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' &&
         stem[3] <= '9';
}

std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(zelt::decodeRune(s).size);
    ++n;
  }
  return n;
}

bool validSheetName(std::string_view name) {
  const std::size_t n = codePoints(name);
  if (n < 1 || n > 31) return false;
  for (char c : name) {
    switch (c) {
      case '[': case ']': case ':': case '*': case '?': case '/': case '\\': case '\0': case '\r': case '\n':
        return false;
      default: break;
    }
  }
  return name != kChartDataSheet;
}

bool validFormat(std::string_view format) {
  return format.empty() || format == "0" || format == "0.00" || format == "0.00%";
}

bool validCell(const Cell& cell) {
  if (cell.Text.size() > 8000) return false;
  if (!cell.Formula.empty() && !validFormula(cell.Formula)) return false;
  if (cell.Number) {
    if (!std::isfinite(*cell.Number)) return false;
    if (!cell.Text.empty() || !cell.Formula.empty()) return false;
  }
  return cell.Text.empty() || cell.Formula.empty();
}

Error validateSheets(const std::vector<Sheet>& sheets) {
  std::vector<std::string> seen;
  std::size_t cells = 0;
  for (const Sheet& sheet : sheets) {
    std::string folded = zelt::foldedCase(sheet.Name);
    const bool repeated = std::find(seen.begin(), seen.end(), folded) != seen.end();
    if (!validSheetName(sheet.Name) || repeated || sheet.Rows.size() > 500) return Error(kBadSheet);
    seen.push_back(std::move(folded));
    for (const std::vector<Cell>& row : sheet.Rows) {
      if (row.size() > 64) return Error(kSheetTooWide);
      for (const Cell& cell : row) {
        if (!validCell(cell)) return Error(kBadCell);
        if (!validFormat(cell.Format)) return Error(kBadFormat);
      }
      cells += row.size();
    }
  }
  if (cells > kMaxSheetCells) return Error(kTooManyCells);
  return Error();
}

Error validateChart(const Chart& chart) {
  const bool pie = chart.Type == "pie";
  if ((chart.Type != "bar" && chart.Type != "line" && !pie) || chart.Labels.empty() || chart.Labels.size() > 30 ||
      chart.Series.empty() || chart.Series.size() > 6) {
    return Error(kBadChart);
  }
  if (pie && chart.Series.size() != 1) return Error(kPieSeries);
  double total = 0;
  for (const Series& series : chart.Series) {
    if (series.Values.size() != chart.Labels.size()) return Error(kChartCounts);
    for (double v : series.Values) {
      if (!std::isfinite(v) || std::fabs(v) > 1e15 || (pie && v < 0)) return Error(kChartValue);
      total += v;
    }
  }
  if (pie && !(total > 0)) return Error(kPieTotal);
  return Error();
}

bool validColor(std::string_view color) {
  if (color.size() != 7 || color[0] != '#') return false;
  return std::all_of(color.begin() + 1, color.end(), [](char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool inDesignSpace(double v) { return std::isfinite(v) && v >= 0 && v <= 1000; }

Error validateShape(const Shape& shape) {
  const bool known = shape.Type == "rect" || shape.Type == "ellipse" || shape.Type == "line" || shape.Type == "text";
  if (!known || (!shape.Color.empty() && !validColor(shape.Color)) || shape.Text.size() > 500) {
    return Error(kBadShape);
  }
  for (double v : {shape.X, shape.Y, shape.Width, shape.Height, shape.ToX, shape.ToY}) {
    if (!inDesignSpace(v)) return Error(kBadCoordinate);
  }
  return Error();
}

// Rule 16 for one text: well-formed UTF-8 without control characters other than TAB, LF and CR,
// and without the non-characters U+FFFE and U+FFFF.
bool cleanText(std::string_view s) {
  while (!s.empty()) {
    const unsigned char b = static_cast<unsigned char>(s.front());
    if (b < 0x80) {
      if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') return false;
      s.remove_prefix(1);
      continue;
    }
    const zelt::Rune r = zelt::decodeRune(s);
    if (r.size == 1 || r.value == 0xFFFE || r.value == 0xFFFF) return false;  // size 1: invalid byte
    s.remove_prefix(r.size);
  }
  return true;
}

bool cleanTexts(const std::vector<std::string>& texts) {
  return std::all_of(texts.begin(), texts.end(), [](const std::string& t) { return cleanText(t); });
}

bool cleanChart(const Chart& chart) {
  if (!cleanText(chart.Type) || !cleanText(chart.Title) || !cleanTexts(chart.Labels)) return false;
  return std::all_of(chart.Series.begin(), chart.Series.end(), [](const Series& s) { return cleanText(s.Name); });
}

// Every text value of the spec. The texts are checked as they are rather than after a round
// trip through the canonical encoding: that encoding would turn invalid UTF-8 into U+FFFD and so
// let it pass, while here it is refused.
bool cleanSpec(const Spec& spec) {
  if (!cleanText(spec.Kind) || !cleanText(spec.Filename) || !cleanText(spec.Title) ||
      !cleanTexts(spec.Paragraphs) || !cleanText(spec.Prompt)) {
    return false;
  }
  for (const Table& table : spec.Tables) {
    if (!cleanTexts(table.Headers)) return false;
    for (const auto& row : table.Rows) {
      if (!cleanTexts(row)) return false;
    }
  }
  for (const Sheet& sheet : spec.Sheets) {
    if (!cleanText(sheet.Name)) return false;
    for (const auto& row : sheet.Rows) {
      for (const Cell& cell : row) {
        if (!cleanText(cell.Text) || !cleanText(cell.Formula) || !cleanText(cell.Format)) return false;
      }
    }
  }
  for (const Slide& slide : spec.Slides) {
    if (!cleanText(slide.Title) || !cleanTexts(slide.Bullets)) return false;
    if (slide.Chart && !cleanChart(*slide.Chart)) return false;
  }
  if (spec.Chart && !cleanChart(*spec.Chart)) return false;
  if (spec.Diagram && !cleanTexts(spec.Diagram->Nodes)) return false;
  for (const Shape& shape : spec.Shapes) {
    if (!cleanText(shape.Type) || !cleanText(shape.Text) || !cleanText(shape.Color)) return false;
  }
  for (const Source& source : spec.Sources) {
    if (!cleanText(source.Title) || !cleanText(source.URL)) return false;
  }
  return true;
}

// ---- Reading ----

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at s[i] (s[i] == '\\'), or -1.
long escapedUnit(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int h = hexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

enum class Scan { ok, tooDeep, badText };

// One linear pass before parsing: the nesting depth of arrays and objects outside strings, and
// "\u" escapes of surrogates that do not form a pair. Malformed JSON is left to the parser.
Scan scanSpecText(std::string_view s) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (inString) {
      if (c == '"') {
        inString = false;
      } else if (c == '\\' && i + 1 < s.size()) {
        const long unit = escapedUnit(s, i);
        if (unit >= 0xDC00 && unit <= 0xDFFF) return Scan::badText;  // a low half on its own
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          const long low = escapedUnit(s, i + 6);
          if (low < 0xDC00 || low > 0xDFFF) return Scan::badText;
          i += 11;
        } else {
          ++i;  // the escaped character; a "\u" escape's hex digits are ordinary bytes
        }
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxSpecDepth) return Scan::tooDeep;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return Scan::ok;
}

}  // namespace

// ---- Validation ----

Error CheckFileName(std::string_view kind, std::string_view filename) {
  const FileKind* found = findKind(kind);
  if (found == nullptr) return Error(kBadKind);
  if (!validFilename(filename, found->extension)) return Error(kBadFilename);
  if (reservedName(filename)) return Error(kReservedName);
  return Error();
}

Error Spec::Validate() const {
  // 1, 2, 3: kind, file name, reserved names.
  if (Error e = CheckFileName(Kind, Filename)) return e;
  const FileKind* kind = findKind(Kind);

  // 4, 5: counts and paragraphs.
  if (Title.size() > 512 || Paragraphs.size() > 100 || Tables.size() > 12 || Sheets.size() > 12 ||
      Slides.size() > 30 || Shapes.size() > 150 || Sources.size() > 12) {
    return Error(kTooMuch);
  }
  for (const std::string& p : Paragraphs) {
    if (p.size() > 12000) return Error(kLongParagraph);
  }

  // 6: tables.
  for (const Table& table : Tables) {
    if (table.Headers.size() > 32 || table.Rows.size() > 200) return Error(kTableTooLarge);
    for (const auto& row : table.Rows) {
      if (row.size() > 32) return Error(kTableTooWide);
    }
  }

  // 7: sheets, then the cell total.
  if (Error e = validateSheets(Sheets)) return e;

  // 8: slides.
  for (const Slide& slide : Slides) {
    if (slide.Title.size() > 512 || slide.Bullets.size() > 15) return Error(kBadSlide);
  }

  // 9: the spec's chart, then the slides' charts.
  if (Chart) {
    if (Error e = validateChart(*Chart)) return e;
  }
  for (const Slide& slide : Slides) {
    if (!slide.Chart) continue;
    if (Error e = validateChart(*slide.Chart)) return e;
  }

  // 10: diagram.
  if (Diagram) {
    const std::size_t nodes = Diagram->Nodes.size();
    if (nodes < 1 || nodes > 20 || Diagram->Edges.size() > 40) return Error(kBadDiagram);
    for (const Edge& edge : Diagram->Edges) {
      for (std::int64_t end : edge) {
        if (end < 0 || static_cast<std::uint64_t>(end) >= nodes) return Error(kBadEdge);
      }
    }
  }

  // 11: shapes.
  for (const Shape& shape : Shapes) {
    if (Error e = validateShape(shape)) return e;
  }

  // 12, 13, 14: what the kind needs.
  if (kind->needs != nullptr) {
    if (Error e = kind->needs(*this)) return e;
  }

  // 15, 16: size of the canonical form, then the texts.
  if (canonicalJSON(*this).size() > kMaxSpecJSON) return Error(kTooLarge);
  if (!cleanSpec(*this)) return Error(kBadText);
  return Error();
}

// ---- JSON ----

Result<Spec> decodeSpec(std::string_view text) {
  if (text.size() > kMaxSpecText) return Error(kTooLarge);
  if (!zelt::validUtf8(text)) return Error(kBadText);
  switch (scanSpecText(text)) {
    case Scan::tooDeep: return Error(kTooLarge);
    case Scan::badText: return Error(kBadText);
    case Scan::ok: break;
  }
  Result<zelt::Json> doc = zelt::parseJson(text, kMaxSpecText);
  if (!doc || !doc->is_object()) return Error(kMalformed);
  Spec spec;
  if (zelt::fromJson(*doc, spec, zelt::UnknownKeys::refuse)) return Error(kMalformed);
  return spec;
}

std::string canonicalJSON(const Spec& spec) { return zelt::encodeJson(zelt::toJson(spec)); }

std::string specHash(const Spec& spec) { return zelt::sha256Hex(canonicalJSON(spec)); }

}  // namespace office

// ---- Edge pairs ----

void zelt::JsonCodec<office::Edge>::write(zelt::Json& out, const office::Edge& v) {
  out = zelt::Json::array({v[0], v[1]});
}

zelt::Error zelt::JsonCodec<office::Edge>::read(const zelt::Json& in, office::Edge& v) {
  if (!in.is_array() || in.size() != 2) return Error("expected a pair of integers");
  for (std::size_t i = 0; i < 2; ++i) {
    const zelt::Json& end = in[i];
    if (end.is_number_unsigned()) {
      const std::uint64_t u = end.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return Error("integer out of range");
      v[i] = static_cast<std::int64_t>(u);
    } else if (end.is_number_integer()) {
      v[i] = end.get<std::int64_t>();
    } else {
      return Error("expected an integer");
    }
  }
  return Error();
}
