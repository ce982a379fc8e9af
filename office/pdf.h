// The PDF writer: the prose of a Spec as a self-contained PDF 1.4 file.
//
// No reader font is relied on. Every character used is drawn from the embedded bitmap font as a
// Type 3 glyph made of filled 62.5 x 62.5 squares (one per set pixel of its 16 x 16 cell), and
// every font carries a ToUnicode map, so the text can still be searched and copied. Text is laid
// out on A4 pages with fixed sizes per element; a chart, diagram or shapes of the spec follow as
// a full-width picture on a last page of their own.
//
// Glyph procedures and page contents are Flate-compressed. Written plain, every distinct
// character costs about 2 KiB of glyph procedure, so a document of about 4,000 distinct Chinese
// characters passes the 8 MiB output limit, and the longest prose a spec may hold comes close to
// it; compressed, a character costs about 450 bytes and a whole page of text a fifth of its plain
// size (bench/pdf_bench.cpp). The decoded streams are exactly the plain ones, so drawing and
// text extraction do not change.
//
// Everything is a pure function of the spec: equal specs give equal bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "spec.h"

namespace office {

// Page geometry in PDF points: A4 portrait; text starts at x = 48; the first baseline of a page
// is at y = 790; a line whose baseline would fall below y = 50 starts the next page; lines are
// wrapped at 499 points.
inline constexpr double kPdfPageWidth = 595;
inline constexpr double kPdfPageHeight = 842;
inline constexpr double kPdfLeft = 48;
inline constexpr double kPdfTop = 790;
inline constexpr double kPdfBottom = 50;
inline constexpr double kPdfTextWidth = 499;
// Code points per Type 3 font (character codes 1 to 240).
inline constexpr std::size_t kPdfFontGroup = 240;

// One laid-out line: its text (may be empty) and font size in points. Each line takes
// 1.6 x size of height; an empty line of size 6 is the gap after a title, paragraph, table row
// or source.
struct PdfLine {
  std::string text;
  double size = 0;

  bool operator==(const PdfLine&) const = default;
};

// The lines of a spec, in order, each item followed by a gap: the title wrapped at size 20 (one
// empty line when there is none); each paragraph at size 11; each table's headers joined by
// " | " at size 11, then each row's cells joined by " | " at size 10; when there are sources,
// "参考来源" at size 14, then each source's title, two spaces and address at size 9.
std::vector<PdfLine> pdfLines(const Spec& spec);

// The UTF-16 code units of code point c as upper-case hexadecimal, four digits each: "4E2D",
// "D83DDE00" for U+1F600. A surrogate or a value above U+10FFFF (never decoded from UTF-8) gives
// "FFFD".
std::string utf16Hex(char32_t c);

// How content and glyph procedure streams are stored. The picture of the figure page is always
// Flate-compressed; the ToUnicode maps are always plain.
enum class PdfStreams {
  flate,  // FlateDecode (deflate.h, level 1): what documents are written with
  plain,  // uncompressed, for comparison and for reading the streams in tests
};

// The bytes of the PDF file of spec. Never fails; spec is expected to be validated (text that
// is not UTF-8 is drawn with the replacement character).
std::string pdfDocument(const Spec& spec, PdfStreams streams = PdfStreams::flate);

// The numbered objects of a PDF file. Objects 1 (the catalog) and 2 (the page tree) are
// reserved and set last; the others are numbered from 3 in the order in which they are added.
class PdfObjects {
public:
  PdfObjects();

  // Adds an object with the given body (the text between "obj" and "endobj") and returns its
  // number.
  int add(std::string body);
  // Adds a stream: "<< /Length N EXTRA >>", the data between "stream" and "endstream".
  int addStream(std::string_view data, std::string_view extra = {});
  // Sets the body of an object added or reserved before.
  void set(int number, std::string body);
  // Number of objects, reserved ones included.
  int count() const noexcept { return static_cast<int>(bodies_.size()); }

  // The complete file: header, every object in number order, the cross-reference table (one
  // 20-byte entry per object) and the trailer naming root as the document catalog.
  std::string finish(int root) const;

private:
  std::vector<std::string> bodies_;
};

}  // namespace office
