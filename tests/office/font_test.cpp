#include "font.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "support/latch.h"

namespace office {
namespace {

// The glyph of a .hex bitmap text, for comparing with what the table holds.
Glyph glyphOf(std::string_view hex) {
  const GlyphTable t = GlyphTable::fromHex("41:" + std::string(hex) + "\n");
  const Glyph* g = t.find(U'A');
  return g != nullptr ? *g : Glyph{};
}

std::string gzip(std::string_view data) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Runs on 8 threads released together and returns the address each saw for "中".
std::vector<const Glyph*> concurrentLookups() {
  constexpr int kThreads = 8;
  zelt::test::Latch start(kThreads);
  std::vector<const Glyph*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[static_cast<std::size_t>(i)] = &fontGlyph(U'中');
    });
  }
  for (std::thread& t : threads) t.join();
  return seen;
}

TEST(FontFirstUse, ConcurrentFirstUseBuildsOneTable) {
  // "threadsafe" runs the statement in a freshly started copy of this program, so the table is
  // certainly not built yet when the 8 threads ask for their first glyph.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (detail::fontTableBuilds() != 0) std::exit(2);
        const std::vector<const Glyph*> seen = concurrentLookups();
        bool same = true;
        for (const Glyph* g : seen) same = same && g == seen[0];
        std::exit(detail::fontTableBuilds() == 1 && same && seen[0]->width == 16 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(FontFirstUse, ConcurrentUseSharesOneTable) {
  // Also in this process (under ThreadSanitizer this is the first use when the case runs alone).
  const std::vector<const Glyph*> seen = concurrentLookups();
  for (const Glyph* g : seen) EXPECT_EQ(g, seen[0]);
  EXPECT_EQ(detail::fontTableBuilds(), 1u);
  EXPECT_EQ(&fontTable(), &fontTable());
}

TEST(FontGlyph, KnownGlyphsOfTheEmbeddedFont) {
  const Glyph& a = fontGlyph(U'A');
  EXPECT_EQ(a.width, 8);
  EXPECT_EQ(a.bits, glyphOf("0000000018242442427E424242420000").bits);
  EXPECT_TRUE(a.pixel(4, 3));   // 0x18: the two middle pixels of the apex
  EXPECT_FALSE(a.pixel(4, 2));
  EXPECT_TRUE(a.pixel(9, 1));   // 0x7E: the crossbar
  EXPECT_TRUE(a.pixel(9, 6));
  EXPECT_FALSE(a.pixel(9, 7));

  const Glyph& zhong = fontGlyph(U'中');
  EXPECT_EQ(zhong.width, 16);
  EXPECT_TRUE(zhong.pixel(0, 7));    // 0100: the stroke through the middle
  EXPECT_FALSE(zhong.pixel(0, 8));
  EXPECT_TRUE(zhong.pixel(4, 2));    // 3FF8: the box's top edge
  EXPECT_TRUE(zhong.pixel(4, 12));
  EXPECT_FALSE(zhong.pixel(4, 13));

  EXPECT_EQ(fontGlyph(U'\u3000').width, 16);  // ideographic space: wide and blank
  EXPECT_EQ(fontGlyph(U'\uFF21').width, 16);  // fullwidth A
  EXPECT_EQ(fontGlyph(U'\uFFFD').width, 8);
  EXPECT_EQ(fontTable().size(), 57086u);
}

TEST(FontGlyph, CodePointsWithoutGlyphGiveTheQuestionMark) {
  const Glyph& question = fontGlyph(U'?');
  EXPECT_EQ(question.bits, glyphOf("000000003C4242020408080008080000").bits);
  for (char32_t c : {char32_t{0xD800}, char32_t{0xE000}, char32_t{0xFFFF}, char32_t{0x10000}, char32_t{0x1F600},
                     char32_t{0x10FFFF}, char32_t{0xFFFFFFFF}}) {
    EXPECT_EQ(fontTable().find(c), nullptr) << std::hex << static_cast<unsigned long>(c);
    EXPECT_EQ(&fontGlyph(c), &question) << std::hex << static_cast<unsigned long>(c);
  }
}

TEST(GlyphTable, ParsesOnlyWellFormedLines) {
  const std::string narrow(32, 'F');
  const std::string wide(64, '0');
  struct Case {
    const char* name;
    std::string line;
    char32_t code;
    int width;  // 0: the line is skipped
  };
  const std::vector<Case> cases = {
      {"narrow", "0041:" + narrow, 0x41, 8},
      {"wide", "4E2D:" + wide, 0x4E2D, 16},
      {"lower-case digits", "00e9:" + std::string(32, 'a'), 0xE9, 8},
      {"CR LF line end", "0042:" + narrow + "\r", 0x42, 8},
      {"beyond plane 0", "1F600:" + wide, 0x1F600, 16},
      {"leading zeros", "000000043:" + narrow, 0x43, 8},
      {"largest 32-bit value", "FFFFFFFF:" + narrow, 0xFFFFFFFF, 8},
      {"more than 32 bits", "100000044:" + narrow, 0x44, 0},
      {"empty code point", ":" + narrow, 0, 0},
      {"prefixed code point", "0x45:" + narrow, 0x45, 0},
      {"signed code point", "+46:" + narrow, 0x46, 0},
      {"15 bytes", "0047:" + std::string(30, 'F'), 0x47, 0},
      {"17 bytes", "0048:" + std::string(34, 'F'), 0x48, 0},
      {"24 bytes", "0049:" + std::string(48, 'F'), 0x49, 0},
      {"odd digit count", "004A:" + std::string(33, 'F'), 0x4A, 0},
      {"not hexadecimal", "004B:" + std::string(31, 'F') + "G", 0x4B, 0},
      {"trailing space", "004C:" + narrow + " ", 0x4C, 0},
      {"no colon", "004D" + narrow, 0x4D, 0},
  };
  std::string hex;
  for (const Case& c : cases) hex += c.line + "\n";
  hex += "\n# a comment line\n";
  const GlyphTable t = GlyphTable::fromHex(hex);
  std::size_t expected = 0;
  for (const Case& c : cases) {
    const Glyph* g = t.find(c.code);
    if (c.width == 0) {
      EXPECT_EQ(g, nullptr) << c.name;
      continue;
    }
    ++expected;
    ASSERT_NE(g, nullptr) << c.name;
    EXPECT_EQ(g->width, c.width) << c.name;
  }
  EXPECT_EQ(t.size(), expected);
}

TEST(GlyphTable, LaterLineReplacesEarlierAndLastLineNeedsNoNewline) {
  const GlyphTable t = GlyphTable::fromHex("0041:" + std::string(32, '0') + "\n0041:" + std::string(64, 'F') +
                                           "\n1F600:" + std::string(32, '0') + "\n1F600:" + std::string(32, 'F') +
                                           "\n0042:" + std::string(32, 'F'));
  EXPECT_EQ(t.size(), 3u);
  ASSERT_NE(t.find(U'A'), nullptr);
  EXPECT_EQ(t.find(U'A')->width, 16);
  ASSERT_NE(t.find(0x1F600), nullptr);
  EXPECT_TRUE(t.find(0x1F600)->pixel(0, 0));
  ASSERT_NE(t.find(U'B'), nullptr);
  EXPECT_EQ(t.find(U'C'), nullptr);
}

TEST(GlyphTable, ReadsGzipAndRefusesDamagedData) {
  const std::string hex = "0041:" + std::string(32, 'F') + "\n4E2D:" + std::string(64, '0') + "\n";
  const std::string gz = gzip(hex);
  const zelt::Result<GlyphTable> t = GlyphTable::fromGzip(gz);
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(t->size(), 2u);

  EXPECT_FALSE(GlyphTable::fromGzip(gz.substr(0, gz.size() / 2)).ok()) << "truncated";
  EXPECT_FALSE(GlyphTable::fromGzip(hex).ok()) << "not gzip";
  EXPECT_FALSE(GlyphTable::fromGzip("").ok()) << "empty";
  std::string corrupt = gz;
  corrupt[corrupt.size() - 5] ^= 0x55;  // the CRC-32 no longer matches
  EXPECT_FALSE(GlyphTable::fromGzip(corrupt).ok()) << "bad checksum";
}

TEST(WrapText, BreaksByGlyphWidthAndLineEnds) {
  struct Case {
    const char* name;
    std::string text;
    double width;
    double size;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"two half-width glyphs fit exactly", "ab", 11, 11, {"ab"}},
      {"a hair narrower", "ab", 10.9, 11, {"a", "b"}},
      {"empty text", "", 100, 16, {""}},
      {"a wide first glyph stays", "中", 5, 16, {"中"}},
      {"wide glyphs", "中中中", 32, 16, {"中中", "中"}},
      {"line feed", "a\nb", 100, 16, {"a", "b"}},
      {"trailing line feed", "a\n", 100, 16, {"a", ""}},
      {"blank line", "a\n\nb", 100, 16, {"a", "", "b"}},
      {"CR LF breaks once", "a\r\nb", 100, 16, {"a", "b"}},
      {"lone CR breaks", "a\rb", 100, 16, {"a", "b"}},
      {"trailing CR LF", "a\r\n", 100, 16, {"a", ""}},
      {"CR then CR LF", "\r\r\n", 100, 16, {"", "", ""}},
      {"LF CR is two breaks", "a\n\rb", 100, 16, {"a", "", "b"}},
      {"line ends restart the width", "aaaa\naaaa", 32, 16, {"aaaa", "aaaa"}},
      // A tab advances to the next multiple of 4 columns (8 pixels per column at size 16).
      {"tab after one column is 3 columns", "a\tb", 40, 16, {"a\tb"}},
      {"tab does not fit", "a\tb", 39.9, 16, {"a\t", "b"}},
      {"tab after a wide glyph is 2 columns", "中\tb", 40, 16, {"中\tb"}},
      {"tab after a wide glyph, narrower", "中\tb", 39, 16, {"中\t", "b"}},
      {"tab on a full column count is 4 columns", "abcd\tb", 72, 16, {"abcd\tb"}},
      {"tab moved to the next line is 4 columns", "abcd\tb", 39, 16, {"abcd", "\t", "b"}},
      {"size scales widths", "abcd", 16, 8, {"abcd"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wrapText(c.text, c.width, c.size), c.lines) << c.name;
  }
}

TEST(WrapText, KeepsInvalidBytesAsOneNarrowReplacement) {
  // An invalid byte measures as U+FFFD (8 wide) and is passed on unchanged.
  EXPECT_EQ(wrapText("a\xff" "b", 16, 16), (std::vector<std::string>{"a\xff", "b"}));
}

}  // namespace
}  // namespace office
