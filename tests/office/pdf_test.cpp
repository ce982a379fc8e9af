#include "pdf.h"

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "core/text.h"
#include "drawing.h"
#include "font.h"
#include "generate.h"
#include "spec.h"

// Specs are written with designated initialisers that name only the members a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace office {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

Spec pdfSpec(std::string title = "", std::vector<std::string> paragraphs = {}) {
  Spec s;
  s.Kind = "pdf";
  s.Filename = "doc.pdf";
  s.Title = std::move(title);
  s.Paragraphs = std::move(paragraphs);
  return s;
}

std::string utf8(char32_t c) {
  std::string s;
  zelt::appendUtf8(s, c);
  return s;
}

// n distinct full-width characters from U+4E00 on, each once.
std::string distinctHanzi(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += utf8(static_cast<char32_t>(0x4E00 + i));
  return s;
}

std::string inflate(std::string_view data) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return "<inflateInit failed>";
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof buffer;
    rc = ::inflate(&zs, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - zs.avail_out);
  }
  const bool complete = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  return complete ? out : "<broken zlib stream>";
}

// ---------------------------------------------------------------------------------------------
// A reader of the files this writer makes, through their cross-reference table. It checks the
// layout of the file as it goes (header, contiguous objects, 20-byte entries, trailer) and
// reports every departure as a test failure.

struct Object {
  std::string body;   // between "obj\n" and "\nendobj" (for a stream: its dictionary only)
  bool stream = false;
  std::string raw;    // the stream's bytes as stored
  std::string data;   // decoded (inflated when the dictionary names FlateDecode)
};

struct Pdf {
  std::vector<Object> objects;  // objects[0] is object 1
  std::vector<std::size_t> offsets;
  std::size_t xref = 0;

  const Object& operator[](int number) const { return objects.at(static_cast<std::size_t>(number - 1)); }
};

constexpr std::string_view kHeader = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";

Pdf parse(const std::string& file) {
  Pdf pdf;
  EXPECT_THAT(file, StartsWith(kHeader));
  const std::size_t start = file.rfind("startxref\n");
  if (start == std::string::npos) {
    ADD_FAILURE() << "no startxref";
    return pdf;
  }
  pdf.xref = std::stoul(file.substr(start + 10));
  EXPECT_EQ(file.substr(start), "startxref\n" + std::to_string(pdf.xref) + "\n%%EOF\n");
  static const std::regex head("xref\n0 ([0-9]+)\n0000000000 65535 f \n");
  std::smatch m;
  const std::string tail = file.substr(pdf.xref);
  if (!std::regex_search(tail, m, head, std::regex_constants::match_continuous)) {
    ADD_FAILURE() << "no xref table at " << pdf.xref;
    return pdf;
  }
  const std::size_t size = std::stoul(m[1]);
  static const std::regex entry("([0-9]{10}) 00000 n \n");
  std::size_t at = static_cast<std::size_t>(m.length(0));
  for (std::size_t i = 1; i < size; ++i, at += 20) {
    const std::string e = tail.substr(at, 20);
    std::smatch em;
    if (!std::regex_match(e, em, entry)) {
      ADD_FAILURE() << "entry " << i << " is not a 20-byte in-use entry: " << e;
      return pdf;
    }
    pdf.offsets.push_back(std::stoul(em[1]));
  }
  EXPECT_EQ(tail.substr(at), "trailer\n<< /Size " + std::to_string(size) + " /Root 1 0 R >>\nstartxref\n" +
                                 std::to_string(pdf.xref) + "\n%%EOF\n");

  // Objects in number order, each starting where the previous one ended.
  std::size_t expected = kHeader.size();
  for (std::size_t i = 0; i < pdf.offsets.size(); ++i) {
    const std::size_t off = pdf.offsets[i];
    EXPECT_EQ(off, expected) << "object " << i + 1;
    const std::string open = std::to_string(i + 1) + " 0 obj\n";
    if (file.compare(off, open.size(), open) != 0) {
      ADD_FAILURE() << "offset of object " << i + 1 << " does not point at its obj line";
      return pdf;
    }
    Object o;
    const std::size_t body = off + open.size();
    if (file.compare(body, 11, "<< /Length ") == 0 && file.find(">>\nstream\n", body) < file.find("\nendobj\n", body)) {
      o.stream = true;
      const std::size_t dictEnd = file.find(">>\nstream\n", body) + 2;
      o.body = file.substr(body, dictEnd - body);
      const std::size_t length = std::stoul(file.substr(body + 11));
      const std::size_t dataStart = dictEnd + 8;
      o.raw = file.substr(dataStart, length);
      EXPECT_EQ(file.substr(dataStart + length, 18), "\nendstream\nendobj\n") << "object " << i + 1;
      expected = dataStart + length + 18;
      o.data = o.body.find("/Filter /FlateDecode") != std::string::npos ? inflate(o.raw) : o.raw;
    } else {
      const std::size_t end = file.find("\nendobj\n", body);
      o.body = file.substr(body, end - body);
      expected = end + 8;
    }
    pdf.objects.push_back(std::move(o));
  }
  EXPECT_EQ(pdf.xref, expected) << "the xref table follows the last object";
  return pdf;
}

std::vector<int> references(const std::string& text, const std::string& prefix) {
  std::vector<int> out;
  const std::regex re(prefix + "([0-9]+) 0 R");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
    out.push_back(std::stoi((*it)[it->size() - 1]));
  }
  return out;
}

// The page objects in /Kids order.
std::vector<int> pages(const Pdf& pdf) {
  const std::string& tree = pdf[2].body;
  return references(tree.substr(0, tree.find(']')), "");
}

// The page's content stream number.
int contentsOf(const Pdf& pdf, int page) { return references(pdf[page].body, "/Contents ").at(0); }

// One drawn glyph of a text page.
struct Placed {
  int font = 0;
  std::string size, x, y;
  int code = 0;
};

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == separator) {
      out.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// The glyphs of a text page's content stream; every line must be exactly
// "BT /F%d %g Tf 1 0 0 1 %g %g Tm <%02X> Tj ET".
std::vector<Placed> placed(const std::string& content) {
  std::vector<Placed> out;
  if (content.empty()) return out;
  EXPECT_EQ(content.back(), '\n');
  std::vector<std::string> lines = split(content, '\n');
  lines.pop_back();  // after the last line feed
  for (const std::string& line : lines) {
    const std::vector<std::string> t = split(line, ' ');
    if (t.size() != 14 || t[1].size() < 3 || t[1].substr(0, 2) != "/F" || t[11].size() != 4) {
      ADD_FAILURE() << "not a glyph: " << line;
      continue;
    }
    Placed p{std::stoi(t[1].substr(2)), t[2], t[8], t[9], std::stoi(t[11].substr(1, 2), nullptr, 16)};
    char code[8];
    std::snprintf(code, sizeof code, "<%02X>", static_cast<unsigned>(p.code));
    EXPECT_EQ(line, "BT /F" + std::to_string(p.font) + " " + p.size + " Tf 1 0 0 1 " + p.x + " " + p.y + " Tm " +
                        code + " Tj ET");
    out.push_back(std::move(p));
  }
  return out;
}

// The fonts named by a page: font number -> dictionary object.
std::map<int, int> fontsOf(const Pdf& pdf, int page) {
  std::map<int, int> out;
  const std::regex re("/F([0-9]+) ([0-9]+) 0 R ");
  const std::string& body = pdf[page].body;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), re); it != std::sregex_iterator(); ++it) {
    out[std::stoi((*it)[1])] = std::stoi((*it)[2]);
  }
  return out;
}

// A ToUnicode map: code -> UTF-8 text, from its "<%02X> <hex>" lines.
std::map<int, std::string> unicodeMap(const std::string& cmap) {
  std::map<int, std::string> out;
  for (const std::string& line : split(cmap, '\n')) {
    if (line.size() < 11 || line[0] != '<' || line[3] != '>' || line[5] != '<' || line.back() != '>') continue;
    const std::string hex = line.substr(6, line.size() - 7);
    std::u16string units;
    for (std::size_t i = 0; i + 4 <= hex.size(); i += 4) {
      units += static_cast<char16_t>(std::stoul(hex.substr(i, 4), nullptr, 16));
    }
    out[std::stoi(line.substr(1, 2), nullptr, 16)] = zelt::fromUtf16(units);
  }
  return out;
}

// The text of every page as a reader would copy it: glyphs decoded through the fonts' ToUnicode
// maps, one line per baseline, lines in drawing order.
std::vector<std::vector<std::string>> pageTexts(const Pdf& pdf) {
  std::vector<std::vector<std::string>> out;
  for (int page : pages(pdf)) {
    std::map<int, std::map<int, std::string>> maps;
    for (const auto& [font, dict] : fontsOf(pdf, page)) {
      maps[font] = unicodeMap(pdf[references(pdf[dict].body, "/ToUnicode ").at(0)].data);
    }
    std::vector<std::string> lines;
    std::string lastY;
    for (const Placed& p : placed(pdf[contentsOf(pdf, page)].data)) {
      if (lines.empty() || p.y != lastY) lines.emplace_back();
      lastY = p.y;
      lines.back() += maps[p.font][p.code];
    }
    out.push_back(std::move(lines));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Lines

TEST(PdfLines, ItemsInOrderEachFollowedByAGap) {
  Spec s = pdfSpec("标题", {"first", "second\nline"});
  s.Tables = {{.Headers = {"名称", "数量"}, .Rows = {{"a", "1"}, {}}}, {.Headers = {}, .Rows = {}}};
  s.Sources = {{.Title = "来源", .URL = "https://example.com/x"}};
  const PdfLine gap{"", 6};
  EXPECT_THAT(pdfLines(s),
              ElementsAre(PdfLine{"标题", 20}, gap, PdfLine{"first", 11}, gap, PdfLine{"second", 11},
                          PdfLine{"line", 11}, gap, PdfLine{"名称 | 数量", 11}, gap, PdfLine{"a | 1", 10}, gap,
                          PdfLine{"", 10}, gap, PdfLine{"", 11}, gap, PdfLine{"参考来源", 14}, gap,
                          PdfLine{"来源  https://example.com/x", 9}, gap));
  // An empty spec is one empty title line and its gap; no sources, no heading.
  EXPECT_THAT(pdfLines(pdfSpec()), ElementsAre(PdfLine{"", 20}, gap));
}

TEST(PdfLines, WrappedAt499Points) {
  // 45 full-width characters of 11 points are 495 points: one line; the 46th wraps. At size 10,
  // 49 fit (490) and the 50th wraps.
  const std::vector<PdfLine> a = pdfLines(pdfSpec("", {distinctHanzi(45), distinctHanzi(46)}));
  ASSERT_EQ(a.size(), 7u);
  EXPECT_EQ(a[2].text, distinctHanzi(45));
  EXPECT_EQ(a[4].text, distinctHanzi(45));
  EXPECT_EQ(a[5].text, utf8(0x4E00 + 45));
  Spec t = pdfSpec();
  t.Tables = {{.Headers = {}, .Rows = {{distinctHanzi(50)}}}};
  const std::vector<PdfLine> b = pdfLines(t);
  ASSERT_EQ(b.size(), 7u);
  EXPECT_EQ(b[4], (PdfLine{distinctHanzi(49), 10}));
  EXPECT_EQ(b[5], (PdfLine{utf8(0x4E00 + 49), 10}));
}

TEST(PdfUtf16Hex, CodeUnits) {
  const std::vector<std::pair<char32_t, std::string>> cases = {
      {0x0, "0000"},         {0x9, "0009"},         {0x41, "0041"},        {0x4E2D, "4E2D"},
      {0xFFFD, "FFFD"},      {0xFFFF, "FFFF"},      {0x10000, "D800DC00"}, {0x1F600, "D83DDE00"},
      {0x20000, "D840DC00"}, {0x10FFFF, "DBFFDFFF"}, {0xD800, "FFFD"},     {0xDFFF, "FFFD"},
      {0x110000, "FFFD"},
  };
  for (const auto& [c, hex] : cases) EXPECT_EQ(utf16Hex(c), hex) << std::hex << static_cast<std::uint32_t>(c);
}

// ---------------------------------------------------------------------------------------------
// File structure

TEST(PdfFile, TitleOnlyHasNPlusSixObjectsInTheirOrder) {
  // "AB一" has three distinct code points: A, B, U+4E00, in that order.
  const std::string file = pdfDocument(pdfSpec("BA一A"), PdfStreams::plain);
  const Pdf pdf = parse(file);
  ASSERT_EQ(pdf.objects.size(), 3u + 6u);
  EXPECT_EQ(pdf[1].body, "<< /Type /Catalog /Pages 2 0 R /Lang (zh-CN) >>");
  EXPECT_EQ(pdf[2].body, "<< /Type /Pages /Kids [9 0 R ] /Count 1 >>");
  for (int n : {3, 4, 5}) EXPECT_TRUE(pdf[n].stream) << n;  // glyph procedures
  EXPECT_THAT(pdf[3].data, StartsWith("500 0 0 0 500 1000 d1\n"));   // A
  EXPECT_THAT(pdf[5].data, StartsWith("1000 0 0 0 1000 1000 d1\n"));  // 一
  EXPECT_EQ(pdf[6].body, "<< /Length " + std::to_string(pdf[6].raw.size()) + "  >>");  // ToUnicode
  EXPECT_EQ(pdf[7].body,
            "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] /FontMatrix [.001 0 0 .001 0 0] "
            "/CharProcs << /g1 3 0 R /g2 4 0 R /g3 5 0 R  >> /Encoding << /Type /Encoding /Differences [1 /g1 /g2 "
            "/g3 ] >> /FirstChar 1 /LastChar 3 /Widths [500 500 1000 ] /Resources << >> /ToUnicode 6 0 R >>");
  EXPECT_EQ(pdf[8].data,
            "BT /F0 20 Tf 1 0 0 1 48 790 Tm <02> Tj ET\n"
            "BT /F0 20 Tf 1 0 0 1 58 790 Tm <01> Tj ET\n"
            "BT /F0 20 Tf 1 0 0 1 68 790 Tm <03> Tj ET\n"
            "BT /F0 20 Tf 1 0 0 1 88 790 Tm <01> Tj ET\n");
  EXPECT_EQ(pdf[9].body,
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F0 7 0 R  >> >> "
            "/Contents 8 0 R >>");
  // Every line break is a single LF.
  EXPECT_EQ(file.find('\r'), std::string::npos);
}

TEST(PdfFile, EmptySpecIsOneBlankPageWithoutFonts) {
  const Pdf pdf = parse(pdfDocument(pdfSpec(), PdfStreams::plain));
  ASSERT_EQ(pdf.objects.size(), 4u);
  EXPECT_EQ(pdf[2].body, "<< /Type /Pages /Kids [4 0 R ] /Count 1 >>");
  EXPECT_EQ(pdf[3].body, "<< /Length 0  >>");
  EXPECT_EQ(pdf[3].data, "");
  EXPECT_EQ(pdf[4].body,
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font <<  >> >> /Contents 3 0 R >>");
}

TEST(PdfFile, XrefEntriesAreTwentyBytesPointingAtObjLines) {
  Spec s = pdfSpec("Report 报告", {std::string(3000, 'x'), "中文 and English"});
  s.Shapes = {{.Type = "rect", .X = 10, .Y = 10, .Width = 100, .Height = 100}};
  for (PdfStreams streams : {PdfStreams::plain, PdfStreams::flate}) {
    const std::string file = pdfDocument(s, streams);
    const Pdf pdf = parse(file);  // checks every entry, offset, the trailer and startxref
    ASSERT_GT(pdf.objects.size(), 10u);
    const std::size_t table = file.find("xref\n0 ");
    EXPECT_EQ(pdf.xref, table);
    const std::string entries = file.substr(table, file.find("trailer\n") - table);
    const std::string first = "xref\n0 " + std::to_string(pdf.objects.size() + 1) + "\n";
    ASSERT_THAT(entries, StartsWith(first));
    EXPECT_EQ(entries.size() - first.size(), 20 * (pdf.objects.size() + 1)) << "every entry is 20 bytes";
    // An offset with ten digits and leading zeros, e.g. "0000000015 00000 n \n" for object 1.
    EXPECT_EQ(entries.substr(first.size() + 20, 20), "0000000015 00000 n \n");
  }
}

TEST(PdfFile, StreamLengthsAndFlateDecodeTheSameStreams) {
  Spec s = pdfSpec("标题 Title", {"一段中文 with Latin.", "😀 emoji"});
  s.Chart = Chart{.Type = "bar", .Labels = {"a", "b"}, .Series = {{.Name = "s", .Values = {1, 2}}}};
  const Pdf plain = parse(pdfDocument(s, PdfStreams::plain));
  const Pdf flate = parse(pdfDocument(s, PdfStreams::flate));
  ASSERT_EQ(plain.objects.size(), flate.objects.size());
  const std::size_t n = plain.objects.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Object& p = plain.objects[i];
    const Object& f = flate.objects[i];
    ASSERT_EQ(p.stream, f.stream) << i + 1;
    EXPECT_EQ(p.data, f.data) << "object " << i + 1 << " decodes to the same bytes";
    if (!p.stream) {
      EXPECT_EQ(p.body, f.body) << i + 1;
      continue;
    }
    const bool image = p.body.find("/Subtype /Image") != std::string::npos;
    const bool cmap = p.data.starts_with("/CIDInit");
    if (image) {
      EXPECT_EQ(p.body, f.body);
    } else if (cmap) {
      EXPECT_EQ(f.body, "<< /Length " + std::to_string(f.raw.size()) + "  >>") << "ToUnicode maps stay plain";
    } else {
      EXPECT_EQ(p.body, "<< /Length " + std::to_string(p.raw.size()) + "  >>") << i + 1;
      EXPECT_EQ(f.body, "<< /Length " + std::to_string(f.raw.size()) + " /Filter /FlateDecode >>") << i + 1;
    }
  }
}

TEST(PdfFile, DeterministicAndWhatGenerateWrites) {
  Spec s = pdfSpec("确定 Deterministic", {distinctHanzi(300), "tail 😀"});
  s.Diagram = Diagram{.Nodes = {"开始", "End"}, .Edges = {{0, 1}}};
  const std::string a = pdfDocument(s);
  EXPECT_EQ(a, pdfDocument(s));
  EXPECT_EQ(pdfDocument(s, PdfStreams::plain), pdfDocument(s, PdfStreams::plain));
  const Result<std::string> generated = Generate(s);
  ASSERT_TRUE(generated.ok()) << generated.error().message();
  EXPECT_EQ(*generated, a) << "Generate writes the compressed form";
  EXPECT_THAT(a, HasSubstr("/Filter /FlateDecode >>"));
}

// ---------------------------------------------------------------------------------------------
// Glyphs and fonts

TEST(PdfGlyphs, ProceduresAreOneSquarePerSetPixel) {
  // U+2588 is a full 8 x 16 block; "_" sets columns 1-7 of row 14; U+4E00 columns 0-14 of row 7;
  // a space sets nothing. Squares go row by row from the top, y = (15 - row) x 62.5.
  const Pdf pdf = parse(pdfDocument(pdfSpec("\u2588_ 一"), PdfStreams::plain));
  ASSERT_EQ(pdf.objects.size(), 4u + 6u);
  const auto at = [](int k) { return std::to_string(k * 625 / 10) + (k % 2 ? ".5" : ""); };  // k x 62.5
  std::string block = "500 0 0 0 500 1000 d1\n";
  for (int r = 0; r < 16; ++r) {
    for (int c = 0; c < 8; ++c) block += at(c) + " " + at(15 - r) + " 62.5 62.5 re f\n";
  }
  std::string hanzi = "1000 0 0 0 1000 1000 d1\n";
  for (int c = 0; c < 15; ++c) hanzi += at(c) + " 500 62.5 62.5 re f\n";
  // Code order is code point order: space, "_", U+2588, U+4E00.
  EXPECT_EQ(pdf[3].data, "500 0 0 0 500 1000 d1\n");
  EXPECT_EQ(pdf[4].data,
            "500 0 0 0 500 1000 d1\n62.5 62.5 62.5 62.5 re f\n125 62.5 62.5 62.5 re f\n187.5 62.5 62.5 62.5 re f\n"
            "250 62.5 62.5 62.5 re f\n312.5 62.5 62.5 62.5 re f\n375 62.5 62.5 62.5 re f\n"
            "437.5 62.5 62.5 62.5 re f\n");
  EXPECT_EQ(pdf[5].data, block);
  EXPECT_THAT(pdf[5].data, StartsWith("500 0 0 0 500 1000 d1\n0 937.5 62.5 62.5 re f\n62.5 937.5 62.5 62.5 re f\n"));
  EXPECT_EQ(pdf[6].data, hanzi);
  EXPECT_THAT(pdf[8].body, HasSubstr("/Widths [500 500 500 1000 ]"));
}

TEST(PdfGlyphs, MissingCharactersDrawQuestionMarkButCopyAsThemselves) {
  // U+1F600 and U+20000 have no glyph: both are drawn with the glyph of "?" and their own codes.
  const Pdf pdf = parse(pdfDocument(pdfSpec("?😀𠀀"), PdfStreams::plain));
  ASSERT_EQ(pdf.objects.size(), 3u + 6u);
  EXPECT_EQ(pdf[4].data, pdf[3].data);
  EXPECT_EQ(pdf[5].data, pdf[3].data);
  EXPECT_THAT(pdf[6].data, HasSubstr("3 beginbfchar\n<01> <003F>\n<02> <D83DDE00>\n<03> <D840DC00>\nendbfchar\n"));
  EXPECT_THAT(pageTexts(pdf), ElementsAre(ElementsAre("?😀𠀀")));
  // Advances: "?" and both stand-ins are half-width (10 points at size 20).
  EXPECT_THAT(pdf[8].data, HasSubstr(" 58 790 Tm <02>"));
  EXPECT_THAT(pdf[8].data, HasSubstr(" 68 790 Tm <03>"));
}

TEST(PdfGlyphs, ToUnicodeMapInBlocksOfAHundred) {
  const Pdf pdf = parse(pdfDocument(pdfSpec(distinctHanzi(240)), PdfStreams::plain));
  ASSERT_EQ(pdf.objects.size(), 240u + 6u);
  const std::string& cmap = pdf[243].data;
  std::string expected =
      "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
      "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
      "/CMapName /ZELTUnicode def\n/CMapType 2 def\n1 begincodespacerange\n<00> <FF>\nendcodespacerange\n";
  const char* hex = "0123456789ABCDEF";
  for (int start : {0, 100, 200}) {
    const int n = std::min(100, 240 - start);
    expected += std::to_string(n) + " beginbfchar\n";
    for (int i = start; i < start + n; ++i) {
      if (i > start) expected += '\n';
      const int code = i + 1;
      expected += std::string("<") + hex[code >> 4] + hex[code & 15] + "> <" + utf16Hex(0x4E00 + i) + ">";
    }
    expected += "\nendbfchar\n";
  }
  expected += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend";
  EXPECT_EQ(cmap, expected);
}

TEST(PdfGlyphs, TwoHundredFortyOneCharactersMakeTwoFontsNamedOnEveryPage) {
  // 241 distinct characters, and enough lines for a second page.
  std::string many;
  for (int i = 0; i < 30; ++i) many += "\n";
  const Pdf pdf = parse(pdfDocument(pdfSpec(distinctHanzi(241), {many, "一"}), PdfStreams::plain));
  // Font 0: 240 glyphs, ToUnicode, dictionary (objects 3-244); font 1: objects 245-247.
  EXPECT_THAT(pdf[244].body, HasSubstr("/FirstChar 1 /LastChar 240 "));
  EXPECT_THAT(pdf[247].body, HasSubstr("/CharProcs << /g1 245 0 R  >>"));
  EXPECT_THAT(pdf[247].body, HasSubstr("/Differences [1 /g1 ] >> /FirstChar 1 /LastChar 1 /Widths [1000 ] "));
  EXPECT_THAT(pdf[246].data, HasSubstr("1 beginbfchar\n<01> <4EF0>\nendbfchar\n"));
  const std::vector<int> kids = pages(pdf);
  ASSERT_EQ(kids.size(), 2u);
  for (int page : kids) {
    EXPECT_THAT(pdf[page].body, HasSubstr("/Font << /F0 244 0 R /F1 247 0 R  >>"));
  }
  // The 241st character is code 1 of /F1; "一" on page 2 is code 1 of /F0.
  const std::vector<Placed> first = placed(pdf[contentsOf(pdf, kids[0])].data);
  ASSERT_EQ(first.size(), 241u);
  EXPECT_EQ(first.back().font, 1);
  EXPECT_EQ(first.back().code, 1);
  EXPECT_EQ(first[239].font, 0);
  EXPECT_EQ(first[239].code, 240);
  const std::vector<Placed> second = placed(pdf[contentsOf(pdf, kids[1])].data);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].font, 0);
  EXPECT_EQ(second[0].code, 1);
}

TEST(PdfGlyphs, TabIsBlankAndAdvancesToTheNextFourColumns) {
  // "a\tb": the tab after one column advances three half-width columns (16.5 points at size 11),
  // as wrapText measures it; its glyph is blank and it copies as a tab.
  const Pdf pdf = parse(pdfDocument(pdfSpec("", {"a\tb"}), PdfStreams::plain));
  ASSERT_EQ(pdf.objects.size(), 3u + 6u);
  EXPECT_EQ(pdf[3].data, "500 0 0 0 500 1000 d1\n");  // tab (code 1)
  const std::vector<Placed> glyphs = placed(pdf[8].data);
  ASSERT_EQ(glyphs.size(), 3u);
  EXPECT_EQ(glyphs[0].x, "48");
  EXPECT_EQ(glyphs[1].x, "53.5");
  EXPECT_EQ(glyphs[2].x, "70");
  EXPECT_THAT(pageTexts(pdf), ElementsAre(ElementsAre("a\tb")));
}

// ---------------------------------------------------------------------------------------------
// Pages

TEST(PdfPages, TextContinuesOnANewPageAtTheTop) {
  // Title at 790 (32 points), gap (9.6): the paragraph's lines of 17.6 points start at 748.4;
  // a line is placed while its baseline minus 17.6 stays at or above 50, so lines 1-39 fit on
  // the first page (the 39th at 79.6) and line 40 starts the second page at 790.
  std::string para;
  for (int i = 1; i <= 60; ++i) para += (i > 1 ? "\n" : "") + std::to_string(i);
  const Pdf pdf = parse(pdfDocument(pdfSpec("T", {para}), PdfStreams::plain));
  const std::vector<std::vector<std::string>> texts = pageTexts(pdf);
  ASSERT_EQ(texts.size(), 2u);
  ASSERT_EQ(texts[0].size(), 40u);
  EXPECT_EQ(texts[0][0], "T");
  EXPECT_EQ(texts[0][39], "39");
  ASSERT_EQ(texts[1].size(), 21u);
  EXPECT_EQ(texts[1][0], "40");
  EXPECT_EQ(texts[1][20], "60");
  const std::vector<int> kids = pages(pdf);
  const std::vector<Placed> first = placed(pdf[contentsOf(pdf, kids[0])].data);
  // The baselines are 790 - 32 - 9.6 - k x 17.6 in binary floating point, written with the
  // shortest digits that read back: 748.4 exactly, the 39th line just below 79.6.
  EXPECT_EQ(first[1].y, "748.4");
  EXPECT_NEAR(std::stod(first.back().y), 79.6, 1e-9);
  const std::vector<Placed> second = placed(pdf[contentsOf(pdf, kids[1])].data);
  EXPECT_EQ(second.front().y, "790");
}

TEST(PdfPages, EveryBaselineLeavesItsLineAboveTheBottomMargin) {
  Spec s = pdfSpec("标题 Title", {distinctHanzi(600), "short", std::string(2500, 'w')});
  s.Tables = {{.Headers = {"h1", "h2"}, .Rows = std::vector<std::vector<std::string>>(40, {"x", "y"})}};
  s.Sources = std::vector<Source>(12, Source{.Title = "来源", .URL = "https://example.com/"});
  const Pdf pdf = parse(pdfDocument(s, PdfStreams::plain));
  const std::vector<int> kids = pages(pdf);
  ASSERT_GE(kids.size(), 3u);
  std::vector<std::string> all;
  for (const std::vector<std::string>& page : pageTexts(pdf)) all.insert(all.end(), page.begin(), page.end());
  std::vector<std::string> expected;
  for (const PdfLine& l : pdfLines(s)) {
    if (!l.text.empty()) expected.push_back(l.text);
  }
  EXPECT_EQ(all, expected) << "every non-empty line, in order, copies back as its text";
  for (std::size_t k = 0; k < kids.size(); ++k) {
    const std::vector<Placed> glyphs = placed(pdf[contentsOf(pdf, kids[k])].data);
    ASSERT_FALSE(glyphs.empty()) << "page " << k;
    for (const Placed& g : glyphs) {
      EXPECT_GE(std::stod(g.y) - 1.6 * std::stod(g.size), 50 - 1e-9) << "page " << k;
      EXPECT_LE(std::stod(g.y), 790);
      EXPECT_LE(std::stod(g.x), 48 + 499);
    }
  }
}

TEST(PdfPages, FigureIsTheLastPageOfItsOwn) {
  Spec s = pdfSpec("图 Figure");
  s.Shapes = {{.Type = "rect", .X = 100, .Y = 100, .Width = 800, .Height = 800, .Color = "#FF0000"}};
  const Pdf pdf = parse(pdfDocument(s, PdfStreams::plain));
  const std::vector<int> kids = pages(pdf);
  ASSERT_EQ(kids.size(), 2u);
  const int n = static_cast<int>(pdf.objects.size());
  EXPECT_EQ(kids.back(), n);
  EXPECT_EQ(pdf[n].body,
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /XObject << /Figure " +
                std::to_string(n - 2) + " 0 R >> >> /Contents " + std::to_string(n - 1) + " 0 R >>");
  EXPECT_EQ(pdf[n - 1].data, "q 499 0 0 332.667 48 420 cm /Figure Do Q");
  EXPECT_EQ(pdf[n - 1].data.size(), 40u);
  const Object& image = pdf[n - 2];
  EXPECT_EQ(image.body, "<< /Length " + std::to_string(image.raw.size()) +
                            " /Type /XObject /Subtype /Image /Width 1200 /Height 800 /ColorSpace /DeviceRGB "
                            "/BitsPerComponent 8 /Filter /FlateDecode >>");
  const Raster r = drawingImage(s);
  ASSERT_EQ(image.data.size(), 1200u * 800u * 3u);
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{{0, 0}, {600, 400}, {1199, 799}, {119, 79}, {120, 80}}) {
    const Rgba c = r.at(x, y);
    const std::size_t at = (static_cast<std::size_t>(y) * 1200 + static_cast<std::size_t>(x)) * 3;
    EXPECT_EQ(static_cast<unsigned char>(image.data[at]), c.r) << x << "," << y;
    EXPECT_EQ(static_cast<unsigned char>(image.data[at + 1]), c.g) << x << "," << y;
    EXPECT_EQ(static_cast<unsigned char>(image.data[at + 2]), c.b) << x << "," << y;
  }
  EXPECT_EQ(r.at(600, 400), (Rgba{255, 0, 0, 255}));

  // Without a chart, diagram or shape there is no figure page; each of them makes one.
  Spec text = pdfSpec("图 Figure");
  EXPECT_EQ(pages(parse(pdfDocument(text))).size(), 1u);
  Spec chart = text;
  chart.Chart = Chart{.Type = "pie", .Labels = {"a"}, .Series = {{.Name = "s", .Values = {1}}}};
  Spec diagram = text;
  diagram.Diagram = Diagram{.Nodes = {"a"}};
  for (const Spec* with : {&chart, &diagram}) {
    const Pdf p = parse(pdfDocument(*with));
    ASSERT_EQ(pages(p).size(), 2u);
    EXPECT_THAT(p[pages(p).back()].body, HasSubstr("/XObject << /Figure "));
  }
}

// ---------------------------------------------------------------------------------------------
// Limits and inputs the writer must survive

TEST(PdfLimits, LargestSpecOfCommonTextStaysFarBelowTheOutputLimit) {
  // About 1,900 distinct characters in a spec filled to its JSON limit: about 6 MiB written
  // plain, about 1 MiB compressed.
  Spec s = pdfSpec("大 Large");
  std::string para;
  for (int i = 0; para.size() < 11900; ++i) {
    para += utf8(static_cast<char32_t>(0x4E00 + (i * 7) % 1900));
    if (i % 20 == 19) para += " Latin words, 123. ";
  }
  while (canonicalJSON(s).size() + para.size() + 3 < kMaxSpecJSON) s.Paragraphs.push_back(para);
  ASSERT_FALSE(s.Validate());
  const Result<std::string> out = Generate(s);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_LT(out->size(), kMaxOutput / 4);
  EXPECT_GT(pdfDocument(s, PdfStreams::plain).size(), kMaxOutput / 2);
}

TEST(PdfLimits, TwentyThousandDistinctCharactersPassTheOutputLimit) {
  // Within the spec's limits but more than 8 MiB even compressed: Generate refuses it.
  Spec s = pdfSpec();
  for (int p = 0; p < 6; ++p) {
    std::string para;
    for (int i = 0; i < 3500; ++i) para += utf8(static_cast<char32_t>(0x4E00 + p * 3500 + i));
    s.Paragraphs.push_back(std::move(para));
  }
  ASSERT_FALSE(s.Validate());
  const Result<std::string> out = Generate(s);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "生成文件超过8MiB");
}

TEST(PdfLimits, NeverFailsOnTextThatIsNotUtf8) {
  // Not a valid spec, but the writer still writes: each stray byte is a replacement character.
  Spec s = pdfSpec(std::string("bad \xff\xfe byte"), {std::string("\xe4\xb8", 2), "\r\n\r"});
  const Pdf pdf = parse(pdfDocument(s, PdfStreams::plain));
  EXPECT_THAT(pageTexts(pdf), ElementsAre(ElementsAre("bad \uFFFD\uFFFD byte", "\uFFFD\uFFFD")));
}

}  // namespace
}  // namespace office
