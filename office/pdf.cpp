#include "pdf.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <new>
#include <optional>

#include <zlib.h>

#include "core/numbers.h"
#include "core/text.h"
#include "deflate.h"
#include "drawing.h"
#include "font.h"

namespace office {

namespace {

constexpr double kGapSize = 6;
constexpr double kLineHeight = 1.6;  // times the font size

constexpr char kHexDigits[] = "0123456789ABCDEF";

void appendHex(std::string& out, unsigned value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHexDigits[(value >> shift) & 0xF];
}

void appendNumber(std::string& out, double v) { zelt::appendNumber(out, v, zelt::NumberStyle::plain); }

void appendInt(std::string& out, long long v) { out += std::to_string(v); }

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// libdeflate's level for glyph procedures and page contents. They are thousands of small
// streams (one per distinct character): level 1 takes about a third of the time of zlib's
// default level for about 12 % more compressed bytes, 8 % more file (bench/README.md).
constexpr int kStreamLevel = 1;

// The figure's picture: one zlib stream at zlib's default level, as it always was. zlib fails
// here only when memory runs out, which is reported the way C++ reports it everywhere else.
class Deflater {
public:
  Deflater() {
    if (deflateInit(&zs_, Z_DEFAULT_COMPRESSION) != Z_OK) throw std::bad_alloc();
  }
  ~Deflater() { deflateEnd(&zs_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  std::string operator()(std::string_view data) {
    deflateReset(&zs_);
    // zlib takes a non-const pointer but does not write through next_in.
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs_.avail_in = 0;
    std::size_t left = data.size();
    std::string out(data.size() / 2 + 64, '\0');  // enough for glyphs and pages in one call
    std::size_t produced = 0;
    for (;;) {
      if (zs_.avail_in == 0 && left > 0) {
        zs_.avail_in = static_cast<uInt>(std::min<std::size_t>(left, UINT_MAX));
        left -= zs_.avail_in;
      }
      if (produced == out.size()) out.resize(out.size() * 2);
      zs_.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
      zs_.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - produced, UINT_MAX));
      const uInt room = zs_.avail_out;
      const int rc = deflate(&zs_, left == 0 ? Z_FINISH : Z_NO_FLUSH);
      produced += room - zs_.avail_out;
      if (rc == Z_STREAM_END) break;
      if (rc != Z_OK && rc != Z_BUF_ERROR) throw std::bad_alloc();
    }
    out.resize(produced);
    return out;
  }

private:
  z_stream zs_{};
};

// The text of every set-pixel square, by row and column: "%g %g 62.5 62.5 re f\n".
const std::array<std::string, 256>& squareOps() {
  static const std::array<std::string, 256> ops = [] {
    std::array<std::string, 256> t;
    for (int r = 0; r < 16; ++r) {
      for (int c = 0; c < 16; ++c) {
        std::string& s = t[static_cast<std::size_t>(r * 16 + c)];
        appendNumber(s, c * 62.5);
        s += ' ';
        appendNumber(s, (15 - r) * 62.5);
        s += " 62.5 62.5 re f\n";
      }
    }
    return t;
  }();
  return ops;
}

// The width value of a code point's glyph in glyph space (1000 = the font size): 500 for
// half-width glyphs, 1000 for full-width ones.
int glyphWidth(char32_t c) { return c == U'\t' ? 500 : fontGlyph(c).width * 1000 / 16; }

// The glyph procedure of one code point: its advance and box, then one filled square per set
// pixel, row by row from the top. A tab is drawn as blank space (its advance is set by the
// layout, as wrapText measures it), like a tab in pictures.
std::string glyphProcedure(char32_t c) {
  const Glyph& g = fontGlyph(c);
  const int w = glyphWidth(c);
  std::string out;
  appendInt(out, w);
  out += " 0 0 0 ";
  appendInt(out, w);
  out += " 1000 d1\n";
  if (c == U'\t') return out;
  const auto& ops = squareOps();
  for (int r = 0; r < 16; ++r) {
    for (int col = 0; col < g.width; ++col) {
      if (g.pixel(r, col)) out += ops[static_cast<std::size_t>(r * 16 + col)];
    }
  }
  return out;
}

constexpr std::string_view kCMapStart =
    "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
    "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
    "/CMapName /ZELTUnicode def\n/CMapType 2 def\n1 begincodespacerange\n<00> <FF>\nendcodespacerange\n";
constexpr std::string_view kCMapEnd = "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend";

// The ToUnicode map of one font: code i + 1 stands for points[i].
std::string toUnicodeMap(const char32_t* points, std::size_t n) {
  std::string out(kCMapStart);
  for (std::size_t start = 0; start < n; start += 100) {
    const std::size_t end = std::min(n, start + 100);
    appendInt(out, static_cast<long long>(end - start));
    out += " beginbfchar\n";
    for (std::size_t i = start; i < end; ++i) {
      if (i > start) out += '\n';
      out += '<';
      appendHex(out, static_cast<unsigned>(i + 1), 2);
      out += "> <";
      out += utf16Hex(points[i]);
      out += '>';
    }
    out += "\nendbfchar\n";
  }
  out += kCMapEnd;
  return out;
}

// The distinct code points of all line texts, ascending.
std::vector<char32_t> codePoints(const std::vector<PdfLine>& lines) {
  std::vector<bool> seen(0x10000, false);
  std::vector<char32_t> points;
  for (const PdfLine& line : lines) {
    std::string_view t = line.text;
    while (!t.empty()) {
      const zelt::Rune r = zelt::decodeRune(t);
      t.remove_prefix(r.size);
      if (r.value < 0x10000) {
        if (seen[r.value]) continue;
        seen[r.value] = true;
      }
      points.push_back(r.value);
    }
  }
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());  // beyond plane 0
  return points;
}

class Writer {
public:
  Writer(const Spec& spec, PdfStreams streams) : spec_(spec), streams_(streams) {}

  std::string write() {
    const std::vector<PdfLine> lines = pdfLines(spec_);
    points_ = codePoints(lines);
    writeFonts();
    writePages(lines);
    if (spec_.Chart || spec_.Diagram || !spec_.Shapes.empty()) writeFigure();

    objects_.set(1, "<< /Type /Catalog /Pages 2 0 R /Lang (zh-CN) >>");
    std::string tree = "<< /Type /Pages /Kids [";
    for (int page : pages_) {
      appendInt(tree, page);
      tree += " 0 R ";
    }
    tree += "] /Count ";
    appendInt(tree, static_cast<long long>(pages_.size()));
    tree += " >>";
    objects_.set(2, std::move(tree));
    return objects_.finish(1);
  }

private:
  // A glyph procedure or page content stream, compressed unless plain streams were asked for.
  // One compressor serves every stream of the document.
  int addContent(std::string_view data) {
    if (streams_ == PdfStreams::plain) return objects_.addStream(data);
    if (!compressor_) compressor_.emplace(kStreamLevel);
    return objects_.addStream(compressor_->compress(data), "/Filter /FlateDecode");
  }

  void writeFonts() {
    for (std::size_t first = 0, font = 0; first < points_.size(); first += kPdfFontGroup, ++font) {
      const std::size_t n = std::min(kPdfFontGroup, points_.size() - first);
      const char32_t* group = points_.data() + first;
      std::string procs, names = "1 ", widths;
      for (std::size_t i = 0; i < n; ++i) {
        const int code = static_cast<int>(i + 1);
        const int proc = addContent(glyphProcedure(group[i]));
        procs += "/g";
        appendInt(procs, code);
        procs += ' ';
        appendInt(procs, proc);
        procs += " 0 R ";
        names += "/g";
        appendInt(names, code);
        names += ' ';
        appendInt(widths, glyphWidth(group[i]));
        widths += ' ';
      }
      const int cmap = objects_.addStream(toUnicodeMap(group, n));
      std::string dict =
          "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] /FontMatrix [.001 0 0 .001 0 0] /CharProcs << ";
      dict += procs;
      dict += " >> /Encoding << /Type /Encoding /Differences [";
      dict += names;
      dict += "] >> /FirstChar 1 /LastChar ";
      appendInt(dict, static_cast<long long>(n));
      dict += " /Widths [";
      dict += widths;
      dict += "] /Resources << >> /ToUnicode ";
      appendInt(dict, cmap);
      dict += " 0 R >>";
      const int dictNumber = objects_.add(std::move(dict));
      fontResources_ += "/F";
      appendInt(fontResources_, static_cast<long long>(font));
      fontResources_ += ' ';
      appendInt(fontResources_, dictNumber);
      fontResources_ += " 0 R ";
    }
  }

  void writePages(const std::vector<PdfLine>& lines) {
    double y = kPdfTop;
    std::string content;
    for (const PdfLine& line : lines) {
      const double d = kLineHeight * line.size;
      if (y - d < kPdfBottom) {
        finishTextPage(content);
        y = kPdfTop;
      }
      if (!line.text.empty()) appendLine(content, line, y);
      y -= d;
    }
    finishTextPage(content);
  }

  // "BT /F%d %g Tf 1 0 0 1 %g %g Tm <%02X> Tj ET\n" for every code point of the line, each glyph
  // placed on its own so that the advance is exactly the layout's.
  void appendLine(std::string& content, const PdfLine& line, double y) {
    std::string size, baseline;
    appendNumber(size, line.size);
    appendNumber(baseline, y);
    double x = kPdfLeft;
    int column = 0;
    std::string_view t = line.text;
    while (!t.empty()) {
      const zelt::Rune r = zelt::decodeRune(t);
      t.remove_prefix(r.size);
      const std::size_t index =
          static_cast<std::size_t>(std::lower_bound(points_.begin(), points_.end(), r.value) - points_.begin());
      content += "BT /F";
      appendInt(content, static_cast<long long>(index / kPdfFontGroup));
      content += ' ';
      content += size;
      content += " Tf 1 0 0 1 ";
      appendNumber(content, x);
      content += ' ';
      content += baseline;
      content += " Tm <";
      appendHex(content, static_cast<unsigned>(index % kPdfFontGroup + 1), 2);
      content += "> Tj ET\n";
      // Advances as wrapText measures: the glyph's pixel width / 16 of the size, a tab up to the
      // next multiple of 4 columns of half-width.
      const int columns = r.value == U'\t' ? tabColumns(column) : fontGlyph(r.value).width / 8;
      x += columns * 8 / 16.0 * line.size;
      column += columns;
    }
  }

  void finishTextPage(std::string& content) {
    const int stream = addContent(content);
    std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << ";
    page += fontResources_;
    page += " >> >> /Contents ";
    appendInt(page, stream);
    page += " 0 R >>";
    pages_.push_back(objects_.add(std::move(page)));
    content.clear();
  }

  // The scene as a picture of raw RGB rows (alpha dropped), 499 points wide with its lower left
  // corner at (48, 420).
  void writeFigure() {
    const Raster r = drawingImage(spec_);
    std::string rgb;
    rgb.reserve(static_cast<std::size_t>(r.width()) * static_cast<std::size_t>(r.height()) * 3);
    const std::vector<std::uint8_t>& px = r.pixels();
    for (std::size_t i = 0; i + 3 < px.size(); i += 4) {
      rgb += static_cast<char>(px[i]);
      rgb += static_cast<char>(px[i + 1]);
      rgb += static_cast<char>(px[i + 2]);
    }
    const int image = objects_.addStream(
        Deflater()(rgb),
        "/Type /XObject /Subtype /Image /Width 1200 /Height 800 /ColorSpace /DeviceRGB /BitsPerComponent 8 "
        "/Filter /FlateDecode");
    const int content = addContent("q 499 0 0 332.667 48 420 cm /Figure Do Q");
    std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /XObject << /Figure ";
    appendInt(page, image);
    page += " 0 R >> >> /Contents ";
    appendInt(page, content);
    page += " 0 R >>";
    pages_.push_back(objects_.add(std::move(page)));
  }

  const Spec& spec_;
  const PdfStreams streams_;
  std::vector<char32_t> points_;  // distinct code points, ascending: index i is font i / 240, code i % 240 + 1
  std::string fontResources_;
  std::vector<int> pages_;
  PdfObjects objects_;
  std::optional<ZlibCompressor> compressor_;
};

}  // namespace

std::vector<PdfLine> pdfLines(const Spec& spec) {
  std::vector<PdfLine> lines;
  const auto wrapped = [&](std::string_view text, double size) {
    for (std::string& l : wrapText(text, kPdfTextWidth, size)) lines.push_back({std::move(l), size});
  };
  const auto gap = [&] { lines.push_back({"", kGapSize}); };
  wrapped(spec.Title, 20);
  gap();
  for (const std::string& p : spec.Paragraphs) {
    wrapped(p, 11);
    gap();
  }
  for (const Table& t : spec.Tables) {
    wrapped(joined(t.Headers, " | "), 11);
    gap();
    for (const std::vector<std::string>& row : t.Rows) {
      wrapped(joined(row, " | "), 10);
      gap();
    }
  }
  if (!spec.Sources.empty()) {
    wrapped("参考来源", 14);
    gap();
    for (const Source& s : spec.Sources) {
      wrapped(s.Title + "  " + s.URL, 9);
      gap();
    }
  }
  return lines;
}

std::string utf16Hex(char32_t c) {
  std::string out;
  if (c >= 0x10000 && c <= 0x10FFFF) {
    const char32_t v = c - 0x10000;
    appendHex(out, 0xD800 + (v >> 10), 4);
    appendHex(out, 0xDC00 + (v & 0x3FF), 4);
  } else if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    out = "FFFD";
  } else {
    appendHex(out, c, 4);
  }
  return out;
}

std::string pdfDocument(const Spec& spec, PdfStreams streams) { return Writer(spec, streams).write(); }

PdfObjects::PdfObjects() : bodies_(2) {}

int PdfObjects::add(std::string body) {
  bodies_.push_back(std::move(body));
  return count();
}

int PdfObjects::addStream(std::string_view data, std::string_view extra) {
  std::string body = "<< /Length ";
  appendInt(body, static_cast<long long>(data.size()));
  body += ' ';
  body += extra;
  body += " >>\nstream\n";
  body += data;
  body += "\nendstream";
  return add(std::move(body));
}

void PdfObjects::set(int number, std::string body) {
  if (number >= 1 && number <= count()) bodies_[static_cast<std::size_t>(number - 1)] = std::move(body);
}

std::string PdfObjects::finish(int root) const {
  std::size_t total = 64 + 20 * (bodies_.size() + 1) + 64;
  for (const std::string& b : bodies_) total += b.size() + 32;
  std::string out;
  out.reserve(total);
  out += "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  offsets.reserve(bodies_.size());
  for (std::size_t i = 0; i < bodies_.size(); ++i) {
    offsets.push_back(out.size());
    appendInt(out, static_cast<long long>(i + 1));
    out += " 0 obj\n";
    out += bodies_[i];
    out += "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 ";
  appendInt(out, static_cast<long long>(bodies_.size() + 1));
  out += "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    const std::string digits = std::to_string(offset);
    out.append(digits.size() < 10 ? 10 - digits.size() : 0, '0');
    out += digits;
    out += " 00000 n \n";
  }
  out += "trailer\n<< /Size ";
  appendInt(out, static_cast<long long>(bodies_.size() + 1));
  out += " /Root ";
  appendInt(out, root);
  out += " 0 R >>\nstartxref\n";
  appendInt(out, static_cast<long long>(xref));
  out += "\n%%EOF\n";
  return out;
}

}  // namespace office
