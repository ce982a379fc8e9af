// The document request (Spec) and its parts, their JSON form and validation. Generate
// (generate.h) turns a valid spec into file bytes.
//
// A Spec is one declarative request for one file. Field names follow the JSON keys in upper camel
// case; the jsonFields tables give the keys and their order, which is also the member order of
// the canonical encoding (canonicalJSON). Optional members are left out of that encoding when
// empty: empty text, empty list, absent object. Shape sizes and end points are plain numbers
// whose 0 means "none" and is left out too; a cell's number is std::optional because a present 0
// is a number cell and an absent one is not.
//
// The generator is a pure function of the Spec: no file, clock or locale is read, and equal specs
// give equal bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace office {

using zelt::Error;
using zelt::Result;

// The limits that are referred to outside validation.
inline constexpr std::size_t kMaxSpecJSON = 98304;     // canonical JSON of one spec
inline constexpr std::size_t kMaxSheetCells = 4000;    // cells of all rows of all sheets

// The name of the sheet that the workbook writer adds for a chart's data: no sheet of a spec may
// take it.
inline constexpr std::string_view kChartDataSheet = "图表数据";

struct Table {
  std::vector<std::string> Headers;
  std::vector<std::vector<std::string>> Rows;

  bool operator==(const Table&) const = default;
  static constexpr auto jsonFields =
      std::make_tuple(zelt::jsonField("headers", &Table::Headers), zelt::jsonField("rows", &Table::Rows));
};

struct Cell {
  std::string Text;
  std::optional<double> Number;  // absent and 0 differ: 0 is a number cell
  std::string Formula;           // without the leading "="
  std::string Format;            // "", "0", "0.00" or "0.00%"

  bool operator==(const Cell&) const = default;
  static constexpr auto jsonFields = std::make_tuple(
      zelt::jsonField("text", &Cell::Text, zelt::omitEmpty), zelt::jsonField("number", &Cell::Number, zelt::omitEmpty),
      zelt::jsonField("formula", &Cell::Formula, zelt::omitEmpty),
      zelt::jsonField("format", &Cell::Format, zelt::omitEmpty));
};

struct Sheet {
  std::string Name;
  std::vector<std::vector<Cell>> Rows;

  bool operator==(const Sheet&) const = default;
  static constexpr auto jsonFields =
      std::make_tuple(zelt::jsonField("name", &Sheet::Name), zelt::jsonField("rows", &Sheet::Rows));
};

struct Series {
  std::string Name;
  std::vector<double> Values;  // one per label

  bool operator==(const Series&) const = default;
  static constexpr auto jsonFields =
      std::make_tuple(zelt::jsonField("name", &Series::Name), zelt::jsonField("values", &Series::Values));
};

struct Chart {
  std::string Type;  // "bar", "line" or "pie"
  std::string Title;
  std::vector<std::string> Labels;  // the categories
  std::vector<office::Series> Series;

  bool operator==(const Chart&) const = default;
  static constexpr auto jsonFields = std::make_tuple(
      zelt::jsonField("type", &Chart::Type), zelt::jsonField("title", &Chart::Title, zelt::omitEmpty),
      zelt::jsonField("labels", &Chart::Labels), zelt::jsonField("series", &Chart::Series));
};

struct Slide {
  std::string Title;
  std::vector<std::string> Bullets;
  std::optional<office::Chart> Chart;

  bool operator==(const Slide&) const = default;
  static constexpr auto jsonFields = std::make_tuple(zelt::jsonField("title", &Slide::Title),
                                                     zelt::jsonField("bullets", &Slide::Bullets, zelt::omitEmpty),
                                                     zelt::jsonField("chart", &Slide::Chart, zelt::omitEmpty));
};

// An edge of a diagram: [from, to], indexes into Diagram::Nodes. In JSON exactly two integers.
using Edge = std::array<std::int64_t, 2>;

struct Diagram {
  std::vector<std::string> Nodes;
  std::vector<Edge> Edges;

  bool operator==(const Diagram&) const = default;
  static constexpr auto jsonFields =
      std::make_tuple(zelt::jsonField("nodes", &Diagram::Nodes), zelt::jsonField("edges", &Diagram::Edges));
};

// A free drawing element in a 1000 x 1000 design space.
struct Shape {
  std::string Type;  // "rect", "ellipse", "line" or "text"
  double X = 0;
  double Y = 0;
  double Width = 0;
  double Height = 0;
  double ToX = 0;  // end point of a line
  double ToY = 0;
  std::string Text;
  std::string Color;  // "#" and six hexadecimal digits, or empty for the default colour

  bool operator==(const Shape&) const = default;
  static constexpr auto jsonFields = std::make_tuple(
      zelt::jsonField("type", &Shape::Type), zelt::jsonField("x", &Shape::X), zelt::jsonField("y", &Shape::Y),
      zelt::jsonField("width", &Shape::Width, zelt::omitEmpty),
      zelt::jsonField("height", &Shape::Height, zelt::omitEmpty),
      zelt::jsonField("to_x", &Shape::ToX, zelt::omitEmpty), zelt::jsonField("to_y", &Shape::ToY, zelt::omitEmpty),
      zelt::jsonField("text", &Shape::Text, zelt::omitEmpty),
      zelt::jsonField("color", &Shape::Color, zelt::omitEmpty));
};

struct Source {
  std::string Title;
  std::string URL;

  bool operator==(const Source&) const = default;
  static constexpr auto jsonFields =
      std::make_tuple(zelt::jsonField("title", &Source::Title), zelt::jsonField("url", &Source::URL));
};

struct Spec {
  std::string Kind;      // "docx", "xlsx", "pptx", "pdf", "svg", "png", "txt", "md", "csv", "image"
  std::string Filename;  // bare file name with the kind's extension
  std::string Title;
  std::vector<std::string> Paragraphs;  // "\n" inside one is a line break
  std::vector<Table> Tables;
  std::vector<Sheet> Sheets;
  std::vector<Slide> Slides;
  std::optional<office::Chart> Chart;
  std::optional<office::Diagram> Diagram;
  std::vector<Shape> Shapes;
  std::string Prompt;  // picture description for kind "image"
  std::vector<Source> Sources;

  // Nothing when the spec may be generated, otherwise the first failing rule's message.
  Error Validate() const;

  bool operator==(const Spec&) const = default;
  static constexpr auto jsonFields = std::make_tuple(
      zelt::jsonField("kind", &Spec::Kind), zelt::jsonField("filename", &Spec::Filename),
      zelt::jsonField("title", &Spec::Title, zelt::omitEmpty),
      zelt::jsonField("paragraphs", &Spec::Paragraphs, zelt::omitEmpty),
      zelt::jsonField("tables", &Spec::Tables, zelt::omitEmpty),
      zelt::jsonField("sheets", &Spec::Sheets, zelt::omitEmpty),
      zelt::jsonField("slides", &Spec::Slides, zelt::omitEmpty),
      zelt::jsonField("chart", &Spec::Chart, zelt::omitEmpty),
      zelt::jsonField("diagram", &Spec::Diagram, zelt::omitEmpty),
      zelt::jsonField("shapes", &Spec::Shapes, zelt::omitEmpty),
      zelt::jsonField("prompt", &Spec::Prompt, zelt::omitEmpty),
      zelt::jsonField("sources", &Spec::Sources, zelt::omitEmpty));
};

// The rules of a file name for a kind (validation rules 1 to 3): the kind is one of the ten, the
// name is a bare name with that kind's extension and no character that a path, a reply header or
// a Windows name forbids, and not a reserved device name. The first failing rule's message, or
// nothing. Stored artifact records are held to the same rules when they are read back.
Error CheckFileName(std::string_view kind, std::string_view filename);

// Reads one spec from JSON text: exactly one object, unknown keys and trailing data refused.
// Text longer than a spec can be, or nested deeper than a spec is, fails with the size message
// ("作品内容过大") before it is parsed; invalid UTF-8, also as a lone surrogate escape, fails with
// the bad-text message ("作品包含无效的控制字符"); any other fault with "作品内容格式错误".
// The result is not validated.
Result<Spec> decodeSpec(std::string_view text);

// The canonical JSON text of spec: members in the jsonFields order, optional members left out
// when empty, no white space, numbers in the JSON style of core/numbers.h, "<", ">", "&",
// U+2028 and U+2029 escaped, invalid UTF-8 written as U+FFFD.
std::string canonicalJSON(const Spec& spec);

// SHA-256 of canonicalJSON(spec), 64 lower-case hexadecimal digits.
std::string specHash(const Spec& spec);

}  // namespace office

// Edges are [from, to] pairs in JSON.
template <>
struct zelt::JsonCodec<office::Edge> {
  static void write(zelt::Json& out, const office::Edge& v);
  static zelt::Error read(const zelt::Json& in, office::Edge& v);
};
