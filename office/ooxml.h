// Office Open XML packages made from prose: the Word document ("docx") and the PowerPoint deck
// ("pptx"), and the package pieces that the workbook writer (workbook.h) shares with them.
//
// Every part is a string built from fixed fragments: the XML declaration directly followed by
// the root element, no line breaks or indentation. Charts, diagrams and shapes appear in Word
// and PowerPoint as PNG pictures (drawingPNG); only the workbook carries a native chart.
//
// Beyond the fixed layout of parts, a few things are written only because the Office Open XML
// schemas require them and Office repairs (or refuses) a file without them:
//   - the deck has a theme part, "ppt/theme/theme1.xml", related from the slide master;
//   - a text box without paragraphs (a slide without bullets) holds one empty paragraph;
//   - a Word table row without cells holds one empty cell, and the table grid has a column for
//     each cell of the widest row (at least one);
//   - table header shading carries its pattern (w:val "clear"), and the page margins carry the
//     header, footer and gutter distances.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "spec.h"
#include "xml.h"
#include "zip.h"

namespace office {

// Namespace names, each used under the standard prefix of the schemas.
namespace ns {
inline constexpr std::string_view kPackageRelationships = "http://schemas.openxmlformats.org/package/2006/relationships";
inline constexpr std::string_view kContentTypes = "http://schemas.openxmlformats.org/package/2006/content-types";
inline constexpr std::string_view kRelationships =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";  // r
inline constexpr std::string_view kWord = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";  // w
inline constexpr std::string_view kWordDrawing =
    "http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing";  // wp
inline constexpr std::string_view kDrawing = "http://schemas.openxmlformats.org/drawingml/2006/main";        // a
inline constexpr std::string_view kPicture = "http://schemas.openxmlformats.org/drawingml/2006/picture";     // pic
inline constexpr std::string_view kPresentation =
    "http://schemas.openxmlformats.org/presentationml/2006/main";  // p
inline constexpr std::string_view kSpreadsheet = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline constexpr std::string_view kSpreadsheetDrawing =
    "http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing";  // xdr
inline constexpr std::string_view kChart = "http://schemas.openxmlformats.org/drawingml/2006/chart";  // c
}  // namespace ns

// One Relationship element: Id = escaped id, Type = the officeDocument relationships namespace,
// "/" and typeWord ("officeDocument", "styles", "image", "theme", ...), Target = escaped target.
std::string rel(std::string_view id, std::string_view typeWord, std::string_view target);

// A relationships part holding the given Relationship elements in order.
std::string relationships(const std::vector<std::string>& rels);

// An Override of the content-types part: the part name without its leading "/", and the suffix
// that follows "application/vnd.openxmlformats-officedocument." in its content type (before
// "+xml"), such as "wordprocessingml.document.main".
struct Override {
  std::string part;
  std::string suffix;
};

// "[Content_Types].xml": the rels and xml defaults, the png default when png is set, then one
// Override per entry, in order.
std::string contentTypes(bool png, const std::vector<Override>& overrides);

// One Word paragraph (w:p) with the style (none when empty); every "\n" in text becomes a break
// between two text runs, and an empty text gives one run with an empty w:t.
std::string wordParagraph(std::string_view text, std::string_view style);

// The parts of the Word document of a validated spec, or drawingPNG's error.
zelt::Result<Parts> wordParts(const Spec& spec);
// The zipped Word document.
zelt::Result<std::string> word(const Spec& spec);

// The slides of a deck: the spec's slides, then, when it has sources, the slide "参考来源" with
// one bullet per source ("title  address").
std::vector<Slide> deckSlides(const Spec& spec);

// The parts of the PowerPoint deck of a validated spec, or drawingPNG's error.
zelt::Result<Parts> presentationParts(const Spec& spec);
// The zipped PowerPoint deck.
zelt::Result<std::string> presentation(const Spec& spec);

// One text-box shape (p:sp) at x, y with extent cx, cy (EMU), one paragraph per text (a single
// empty paragraph when there are none), runs of the given size in hundredths of a point.
std::string slideText(int id, std::string_view name, const std::vector<std::string>& paragraphs, std::int64_t x,
                      std::int64_t y, std::int64_t cx, std::int64_t cy, int size);

}  // namespace office
