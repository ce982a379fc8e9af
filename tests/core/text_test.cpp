#include "core/text.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace zelt {
namespace {

using namespace std::string_view_literals;

const std::string kFFFD = "\xEF\xBF\xBD";

struct Utf8Case {
  std::string_view name;
  std::string_view text;
  bool valid;
  std::string replaced;  // replaceInvalidUtf8(text)
};

TEST(Utf8, ValidationAndReplacementTable) {
  const Utf8Case cases[] = {
      {"empty", "", true, ""},
      {"ascii", "abc", true, "abc"},
      {"nul byte", "a\0b"sv, true, std::string("a\0b", 3)},
      {"chinese", "中文", true, "中文"},
      {"emoji", "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"largest code point", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
      {"replacement char itself", "\xEF\xBF\xBD", true, kFFFD},
      {"lone trail byte", "a\x80z", false, "a" + kFFFD + "z"},
      {"byte FF", "\xFF", false, kFFFD},
      {"overlong slash (2 bytes)", "\xC0\xAF", false, kFFFD + kFFFD},
      {"overlong 3 bytes", "\xE0\x80\xAF", false, kFFFD + kFFFD + kFFFD},
      {"overlong 4 bytes", "\xF0\x80\x80\xAF", false, kFFFD + kFFFD + kFFFD + kFFFD},
      {"encoded surrogate", "\xED\xA0\x80", false, kFFFD + kFFFD + kFFFD},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, kFFFD + kFFFD + kFFFD + kFFFD},
      {"truncated at end", "ok\xE4\xB8", false, "ok" + kFFFD + kFFFD},
      {"truncated before ascii", "\xE4\xB8x中", false, kFFFD + kFFFD + "x中"},
      {"lead byte F5", "\xF5\x80\x80\x80", false, kFFFD + kFFFD + kFFFD + kFFFD},
  };
  for (const Utf8Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validUtf8(c.text), c.valid);
    EXPECT_EQ(replaceInvalidUtf8(c.text), c.replaced);
    EXPECT_TRUE(validUtf8(replaceInvalidUtf8(c.text)));
  }
}

TEST(Utf8, DecodeRune) {
  const struct {
    std::string_view text;
    char32_t value;
    std::size_t size;
  } cases[] = {
      {"", 0, 0},
      {"A", U'A', 1},
      {"\xC2\x80", 0x80, 2},
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},
      {"中", 0x4E2D, 3},
      {"\xEE\x80\x80", 0xE000, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xC1\xBF", kReplacementChar, 1},
      {"\xED\xBF\xBF", kReplacementChar, 1},
      {"\xE4\xB8", kReplacementChar, 1},
  };
  for (const auto& c : cases) {
    const Rune r = decodeRune(c.text);
    EXPECT_EQ(r.value, c.value) << c.text;
    EXPECT_EQ(r.size, c.size) << c.text;
  }
}

TEST(Utf8, AppendUtf8RefusesNonCharacters) {
  std::string out;
  appendUtf8(out, U'中');
  appendUtf8(out, 0x1F600);
  appendUtf8(out, 0xD800);
  appendUtf8(out, 0x110000);
  EXPECT_EQ(out, "中\xF0\x9F\x98\x80" + kFFFD + kFFFD);
}

TEST(Utf16, BothDirections) {
  const struct {
    std::string_view utf8;
    std::u16string utf16;
  } cases[] = {
      {"", u""},
      {"abc", u"abc"},
      {"A中文", u"A中文"},
      {"\xF0\x9F\x98\x80!", u"\U0001F600!"},
      {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toUtf16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(fromUtf16(c.utf16), c.utf8) << c.utf8;
  }
}

TEST(Utf16, InvalidInputBecomesReplacement) {
  EXPECT_EQ(toUtf16("a\xFF" "b"), u"a\uFFFDb");
  EXPECT_EQ(toUtf16("\xE4\xB8"), u"\uFFFD\uFFFD");
  const struct {
    std::u16string utf16;
    std::string utf8;
  } cases[] = {
      {std::u16string(1, char16_t(0xD800)), kFFFD},
      {u"a" + std::u16string(1, char16_t(0xDC00)) + u"b", "a" + kFFFD + "b"},
      {std::u16string{char16_t(0xD800), char16_t(0xD83D), char16_t(0xDE00)}, kFFFD + "\xF0\x9F\x98\x80"},
      {std::u16string{char16_t(0xD83D), char16_t(0xDE00), char16_t(0xDE00)}, "\xF0\x9F\x98\x80" + kFFFD},
      {u"x" + std::u16string(1, char16_t(0xDBFF)), "x" + kFFFD},
  };
  for (const auto& c : cases) EXPECT_EQ(fromUtf16(c.utf16), c.utf8);
}

TEST(TruncateUtf8, NeverCutsACharacter) {
  const struct {
    std::string_view text;
    std::size_t max;
    std::string_view want;
  } cases[] = {
      {"abc", 0, ""},
      {"abc", 2, "ab"},
      {"abc", 3, "abc"},
      {"abc", 100, "abc"},
      {"中文", 2, ""},
      {"中文", 3, "中"},
      {"中文", 5, "中"},
      {"中文", 6, "中文"},
      {"a\xF0\x9F\x98\x80", 4, "a"},
      {"a\xF0\x9F\x98\x80", 5, "a\xF0\x9F\x98\x80"},
      // An invalid byte counts as one character of its own.
      {"a\xFF中", 2, "a\xFF"},
      {"a\xE4\xB8", 2, "a\xE4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncateUtf8(c.text, c.max), c.want) << c.text << " / " << c.max;
  }
}

TEST(TrimSpace, AsciiAndUnicodeWhiteSpace) {
  const struct {
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"abc", "abc"},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r a \r\n", "a"},
      {"\xE3\x80\x80中文\xE3\x80\x80", "中文"},           // U+3000 ideographic space
      {"\xC2\xA0x\xC2\x85", "x"},                          // U+00A0, U+0085
      {"\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F", "x"},
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                  // U+FEFF is not white space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},                  // nor U+200B
      {"\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},                  // nor U+180E
      {" \xFF ", "\xFF"},                                  // invalid bytes stay
      {" \xC2 ", "\xC2"},                                  // a lone lead byte is not U+00A0
      {"\x1F" "a", "\x1F" "a"},                            // other control characters stay
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.text), c.want) << '"' << c.text << '"';
}

// The one case folding of the client (sheet names, search): each upper-case letter of the scripts
// with case maps to its one lower-case letter, also where that changes the byte length; pairs
// that alternate in a block fold by their parity, and letters without a pair stay.
TEST(FoldCase, OneLetterForOneLetter) {
  const struct {
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"", ""},
      {"Report-2024.PDF", "report-2024.pdf"},
      {"@[`{", "@[`{"},                                // the neighbours of A-Z and a-z
      {"ÀÖØÞ×÷ß", "àöøþ×÷ß"},                          // Latin-1; × and ß have no pair
      {"ĀāĲĳĹĺŁłŇňŊŋŶŷŸŹźŽž", "āāĳĳĺĺłłňňŋŋŷŷÿźźžž"},  // Latin Extended-A, both parities
      {"ĸŉſ", "ĸŉſ"},                                  // no simple pair
      {"İ", "i"},                                      // dotted capital I, one byte shorter
      {"ǍǎǓǔǕǖǗǘǙǚǛǜ", "ǎǎǔǔǖǖǘǘǚǚǜǜ"},                // pinyin's tone letters
      {"ȀȁȲȳ", "ȁȁȳȳ"},                                // Latin Extended-B pairs
      {"ẠạẾếỸỹẞ", "ạạếếỹỹß"},                          // Vietnamese; capital sharp s
      {"ΑΩΆΈΊΌΎΏΪΫ", "αωάέίόύώϊϋ"},                    // Greek with accents
      {"ΣΑΣ σας", "σασ σασ"},                          // the final sigma folds to sigma
      {"ЀЏАЯѠҊӀӁӂӐ", "ѐџаяѡҋӏӂӂӑ"},                    // Cyrillic and its extensions
      {"ＡＺａ", "ａｚａ"},                            // full-width Latin stays full-width
      {"合同 ２０２４ E\xCC\x81", "合同 ２０２４ e\xCC\x81"},  // no case, and a combining accent, stay
      {"\xFF\xFE" "DATA", "\xFF\xFE" "data"},          // bytes that are not UTF-8 stay bytes
      {"\xC3" "A", "\xC3" "a"},                        // a lone lead byte too
  };
  for (const auto& c : cases) EXPECT_EQ(foldedCase(c.text), c.want) << c.text;
  // appendFoldedCase appends: a search folds many names into one buffer.
  std::string out = "x";
  appendFoldedCase(out, "ÄB");
  EXPECT_EQ(out, "xäb");
  // Folding is idempotent: a folded text folds to itself.
  for (char32_t c = 0; c < 0x20000; ++c) {
    const char32_t f = foldCase(c);
    ASSERT_EQ(foldCase(f), f) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(Base64Encode, RfcVectorsAndEveryByte) {
  // RFC 4648, section 10, and bytes that need the last two letters of the alphabet.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},   {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"}, {std::string("\0\0", 2), "AAA="},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64Encode(bytes), text) << text;
    EXPECT_EQ(base64Decode(text), bytes) << text;
  }
  // Every byte value, in every position of a group, comes back.
  std::string all;
  for (int i = 0; i < 256 * 3 + 2; ++i) all += static_cast<char>(i * 7 % 256);
  for (std::size_t cut = all.size() - 3; cut <= all.size(); ++cut) {
    EXPECT_EQ(base64Decode(base64Encode(all.substr(0, cut))), all.substr(0, cut)) << cut;
  }
}

TEST(Base64Decode, RefusesAnythingButOneCanonicalText) {
  for (const char* bad : {"Zg", "Zg=", "Zg===", "Z===", "Zh==", "Zm9=", "Zm 9v", "Zm9v\n", "Zm9-", "Zm9_",
                          "Zg==Zg==", "=Zg=", "Zm9vYg=a"}) {
    EXPECT_EQ(base64Decode(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace zelt
