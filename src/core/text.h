// UTF-8 text helpers. Text is UTF-8 in std::string throughout the client; UTF-16 appears only at
// the edge to the operating system's wide APIs. Invalid UTF-8 is never passed on: it is replaced
// by U+FFFD, one replacement per byte that does not start a valid sequence (overlong forms,
// encoded surrogates and values above U+10FFFF are invalid).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zelt {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// One decoded character and the number of bytes it took.
struct Rune {
  char32_t value = 0;
  std::size_t size = 0;
};

// Decodes the first character of s: {0, 0} for empty s, {U+FFFD, 1} when the first byte does not
// begin a valid sequence.
inline Rune decodeRune(std::string_view s) noexcept {
  if (s.empty()) return {};
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  const Rune bad{kReplacementChar, 1};
  const auto trail = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  if (c0 < 0xC2) return bad;  // a trail byte, or a lead byte of an overlong two-byte form
  if (c0 < 0xE0) {
    if (!trail(1)) return bad;
    return {static_cast<char32_t>((c0 & 0x1F) << 6 | (b(1) & 0x3F)), 2};
  }
  if (c0 < 0xF0) {
    if (!trail(1) || !trail(2)) return bad;
    const char32_t v = static_cast<char32_t>((c0 & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F));
    if (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF)) return bad;
    return {v, 3};
  }
  if (c0 < 0xF5) {
    if (!trail(1) || !trail(2) || !trail(3)) return bad;
    const char32_t v = static_cast<char32_t>((c0 & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 |
                                             (b(3) & 0x3F));
    if (v < 0x10000 || v > 0x10FFFF) return bad;
    return {v, 4};
  }
  return bad;
}

// Appends the UTF-8 form of c; surrogates and values above U+10FFFF become U+FFFD.
void appendUtf8(std::string& out, char32_t c);

// True when s is well-formed UTF-8.
bool validUtf8(std::string_view s) noexcept;

// s with every byte that does not begin a valid sequence replaced by U+FFFD.
std::string replaceInvalidUtf8(std::string_view s);

// UTF-16 form of s (invalid bytes become U+FFFD).
std::u16string toUtf16(std::string_view s);

// UTF-8 form of s (unpaired surrogates become U+FFFD).
std::string fromUtf16(std::u16string_view s);

// The longest prefix of s of at most maxBytes bytes that does not end inside a character.
std::string truncateUtf8(std::string_view s, std::size_t maxBytes);

// White space as Unicode defines it (ASCII tab, LF, VT, FF, CR, space; U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool isSpace(char32_t c) noexcept;

// s without leading and trailing white space (isSpace).
std::string trimSpace(std::string_view s);

// Simple one-for-one case folding: the upper-case letters of Latin (ASCII, Latin-1, Latin
// Extended-A and -B with pinyin's tone letters, Latin Extended Additional with Vietnamese),
// Greek (accented letters included), Cyrillic (with its extensions) and full-width Latin map to
// their lower-case letter, and the Greek final sigma to sigma; every other code point maps to
// itself. No full folding ("ß" is not "ss", "ẞ" becomes "ß"), no normalisation (a decomposed "é"
// is not a composed one) and no width folding ("Ａ" is not "A"). Two texts that differ only in
// the case of such letters fold to the same text: names compared "ignoring case" (sheet names,
// search keywords) compare their folded forms.
char32_t foldCase(char32_t c) noexcept;

// Appends text with every character folded (foldCase). Bytes that do not begin a valid UTF-8
// sequence are copied as they are, so text that is not UTF-8 (a file name on Linux is bytes)
// still compares byte for byte.
void appendFoldedCase(std::string& out, std::string_view text);

// text folded (appendFoldedCase).
std::string foldedCase(std::string_view text);

// bytes in standard Base64 (RFC 4648 alphabet with "+" and "/", padded with "=").
std::string base64Encode(std::string_view bytes);
// The bytes of standard, padded Base64 text; none when the text is anything else (other
// characters, line breaks, missing padding, or bits set after the last byte).
std::optional<std::string> base64Decode(std::string_view text);

// A path from UTF-8 text, and the UTF-8 text of a path (Windows paths are UTF-16 inside).
std::filesystem::path pathFromUtf8(std::string_view text);
std::string pathToUtf8(const std::filesystem::path& path);

}  // namespace zelt
