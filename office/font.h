// The bitmap font of pictures and PDF text: GNU Unifont (plane 0), embedded as its gzip-compressed
// .hex text and turned into a glyph table once, on first use.
//
// Every glyph is 16 pixels high and 8 (half-width) or 16 (full-width) pixels wide, so text can be
// measured and drawn without any installed font, the same way on every machine.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace office {

struct Glyph {
  // 8 or 16 pixels.
  int width = 8;
  // 16 rows of width / 8 bytes each; the most significant bit of a byte is its leftmost pixel.
  std::array<std::uint8_t, 32> bits{};

  // True when the pixel at row (0-15) and column (0 to width - 1) is set.
  bool pixel(int row, int column) const noexcept {
    const int perRow = width / 8;
    return ((bits[static_cast<std::size_t>(row * perRow + column / 8)] >> (7 - column % 8)) & 1) != 0;
  }
};

// Glyphs by code point, read from Unifont .hex text: one glyph per line, "<code point in hex>:<bitmap
// in hex>". Lines whose code point is not a hexadecimal number of at most 32 bits, or whose bitmap
// is not exactly 16 or 32 bytes, are skipped; a later line for the same code point replaces an
// earlier one.
class GlyphTable {
public:
  GlyphTable();

  // The table of .hex text.
  static GlyphTable fromHex(std::string_view hex);
  // The table of gzip-compressed .hex text; an error when the data does not inflate.
  static zelt::Result<GlyphTable> fromGzip(std::string_view gzip);

  // The glyph of code point c, or nullptr when the table has none.
  const Glyph* find(char32_t c) const noexcept;
  // Number of glyphs.
  std::size_t size() const noexcept { return glyphs_.size(); }
  // Bytes the table holds on the heap (glyphs and indexes).
  std::size_t memoryBytes() const noexcept;

private:
  class Builder;
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;
  // Plane 0 is looked up directly; the rare glyphs beyond it through a sorted list.
  std::vector<std::uint32_t> plane0_;  // 65536 indexes into glyphs_, kNone when absent
  std::vector<std::pair<char32_t, std::uint32_t>> beyond_;
  std::vector<Glyph> glyphs_;
};

// The glyph of code point c from the embedded font, or the glyph of "?" when it has none. The
// table is built on the first call (safe when that happens on several threads at once) and kept
// for the life of the process.
const Glyph& fontGlyph(char32_t c);

// The embedded font's table itself (built on first use like fontGlyph).
const GlyphTable& fontTable();

// Breaks text into lines no wider than width when drawn at the given size. A code point is as
// wide as its glyph scaled by size / 16. A code point that would make the current line wider than
// width starts the next line (a first code point always stays, however wide). Line feed, a lone
// carriage return and a CR LF pair each end a line once; they are not part of any line. A tab
// advances to the next multiple of 4 columns (a half-width glyph is one column, a full-width one
// two), as wide as that many spaces, and stays in the line as a tab. An empty text gives one empty
// line; a text ending in a line break ends with an empty line.
std::vector<std::string> wrapText(std::string_view text, double width, double size);

// Columns of a tab that starts at the given column: 1 to 4, up to the next multiple of 4.
inline int tabColumns(int column) noexcept { return 4 - column % 4; }

namespace detail {
// How many times the embedded table has been built in this process (0 or 1), for tests.
std::size_t fontTableBuilds() noexcept;
}  // namespace detail

}  // namespace office
