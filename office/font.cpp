#include "font.h"

#include <algorithm>
#include <atomic>
#include <map>

#include <zlib.h>

#include "core/text.h"
#include "office_font_data.h"

namespace office {

namespace {

int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A hexadecimal number of at most 32 bits (leading zeros allowed, no sign or prefix).
bool parseCodePoint(std::string_view s, char32_t& out) noexcept {
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    const int d = hexValue(c);
    if (d < 0) return false;
    v = v * 16 + static_cast<std::uint64_t>(d);
    if (v > 0xFFFFFFFFu) return false;
  }
  out = static_cast<char32_t>(v);
  return true;
}

// A bitmap of exactly 16 or 32 bytes.
bool parseBitmap(std::string_view s, Glyph& out) noexcept {
  if (s.size() != 32 && s.size() != 64) return false;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    const int hi = hexValue(s[i]);
    const int lo = hexValue(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.bits[i / 2] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  out.width = static_cast<int>(s.size() / 2 / 2);  // 16 bytes: 8 wide, 32 bytes: 16 wide
  return true;
}

std::atomic<std::size_t> gBuilds{0};

}  // namespace

// Collects lines of .hex text as they arrive (the inflater hands over arbitrary chunks).
class GlyphTable::Builder {
public:
  Builder() {
    table_.plane0_.assign(0x10000, kNone);
    table_.glyphs_.reserve(60000);  // plane 0 of Unifont holds about 57,000 glyphs
  }

  void feed(std::string_view chunk) {
    while (!chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        carry_.append(chunk);
        return;
      }
      if (carry_.empty()) {
        line(chunk.substr(0, nl));
      } else {
        carry_.append(chunk.substr(0, nl));
        line(carry_);
        carry_.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
  }

  GlyphTable finish() {
    if (!carry_.empty()) line(carry_);
    carry_.clear();
    table_.beyond_.assign(beyond_.begin(), beyond_.end());  // std::map: already sorted
    table_.glyphs_.shrink_to_fit();
    return std::move(table_);
  }

private:
  void line(std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    const std::size_t colon = l.find(':');
    if (colon == std::string_view::npos) return;
    char32_t c = 0;
    Glyph g;
    if (!parseCodePoint(l.substr(0, colon), c) || !parseBitmap(l.substr(colon + 1), g)) return;
    std::uint32_t* slot = nullptr;
    if (c < 0x10000) {
      slot = &table_.plane0_[c];
    } else {
      slot = &beyond_.try_emplace(c, kNone).first->second;
    }
    if (*slot != kNone) {
      table_.glyphs_[*slot] = g;  // a later line replaces an earlier one
      return;
    }
    *slot = static_cast<std::uint32_t>(table_.glyphs_.size());
    table_.glyphs_.push_back(g);
  }

  GlyphTable table_;
  std::map<char32_t, std::uint32_t> beyond_;
  std::string carry_;
};

GlyphTable::GlyphTable() = default;

GlyphTable GlyphTable::fromHex(std::string_view hex) {
  Builder b;
  b.feed(hex);
  return b.finish();
}

zelt::Result<GlyphTable> GlyphTable::fromGzip(std::string_view gzip) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return zelt::Error("字体数据无法解压");
  Builder b;
  std::string out(64 * 1024, '\0');
  // zlib takes a non-const pointer but does not write through next_in.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gzip.data()));
  zs.avail_in = static_cast<uInt>(gzip.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return zelt::Error("字体数据无法解压");
    }
    const std::size_t produced = out.size() - zs.avail_out;
    if (produced == 0 && rc == Z_OK && zs.avail_in == 0) {
      inflateEnd(&zs);
      return zelt::Error("字体数据无法解压");  // truncated stream
    }
    b.feed(std::string_view(out.data(), produced));
  }
  inflateEnd(&zs);
  return b.finish();
}

const Glyph* GlyphTable::find(char32_t c) const noexcept {
  if (c < 0x10000) {
    if (plane0_.empty()) return nullptr;
    const std::uint32_t i = plane0_[c];
    return i == kNone ? nullptr : &glyphs_[i];
  }
  const auto it = std::lower_bound(beyond_.begin(), beyond_.end(), c,
                                   [](const std::pair<char32_t, std::uint32_t>& e, char32_t v) { return e.first < v; });
  if (it == beyond_.end() || it->first != c) return nullptr;
  return &glyphs_[it->second];
}

std::size_t GlyphTable::memoryBytes() const noexcept {
  return plane0_.capacity() * sizeof(std::uint32_t) + beyond_.capacity() * sizeof(beyond_[0]) +
         glyphs_.capacity() * sizeof(Glyph);
}

const GlyphTable& fontTable() {
  // A function-local static: C++ guarantees one initialisation even when the first calls race.
  static const GlyphTable table = [] {
    gBuilds.fetch_add(1, std::memory_order_relaxed);
    zelt::Result<GlyphTable> t = GlyphTable::fromGzip(embedded::unifontHexGz());
    return t ? std::move(t).value() : GlyphTable();
  }();
  return table;
}

const Glyph& fontGlyph(char32_t c) {
  const GlyphTable& t = fontTable();
  if (const Glyph* g = t.find(c)) return *g;
  if (const Glyph* q = t.find(U'?')) return *q;
  static const Glyph blank;  // only when the embedded data is damaged
  return blank;
}

std::vector<std::string> wrapText(std::string_view text, double width, double size) {
  std::vector<std::string> lines;
  std::string line;
  double lineWidth = 0;
  int column = 0;
  const double scale = size * 0.0625;
  const auto endLine = [&] {
    lines.push_back(std::move(line));
    line.clear();
    lineWidth = 0;
    column = 0;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const zelt::Rune r = zelt::decodeRune(text.substr(i));
    const std::string_view bytes = text.substr(i, r.size);
    i += r.size;
    if (r.value == U'\n') {
      endLine();
      continue;
    }
    if (r.value == U'\r') {
      endLine();
      if (i < text.size() && text[i] == '\n') ++i;  // CR LF is one break
      continue;
    }
    int columns = 0;
    double w = 0;
    const auto measure = [&] {
      if (r.value == U'\t') {
        columns = tabColumns(column);
        w = columns * 8 * scale;
      } else {
        const int g = fontGlyph(r.value).width;
        columns = g / 8;
        w = g * scale;
      }
    };
    measure();
    if (!line.empty() && lineWidth + w > width) {
      endLine();
      measure();  // a tab is wider at the start of a line
    }
    line.append(bytes);
    lineWidth += w;
    column += columns;
  }
  lines.push_back(std::move(line));
  return lines;
}

namespace detail {
std::size_t fontTableBuilds() noexcept { return gBuilds.load(std::memory_order_relaxed); }
}  // namespace detail

}  // namespace office
