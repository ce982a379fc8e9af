#include "core/text.h"

#include <cstdint>
#include <iterator>

#include <utf8.h>

namespace zelt {

void appendUtf8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementChar;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | c >> 6));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | c >> 12));
    out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | c >> 18));
    out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool validUtf8(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Rune r = decodeRune(s.substr(i));
    if (r.size == 1) return false;
    i += r.size;
  }
  return true;
}

std::string replaceInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s.substr(i));
    if (r.value == kReplacementChar && r.size == 1) {
      appendUtf8(out, kReplacementChar);
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

std::u16string toUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  if (validUtf8(s)) {
    utf8::unchecked::utf8to16(s.begin(), s.end(), std::back_inserter(out));
  } else {
    const std::string repaired = replaceInvalidUtf8(s);
    utf8::unchecked::utf8to16(repaired.begin(), repaired.end(), std::back_inserter(out));
  }
  return out;
}

std::string fromUtf16(std::u16string_view s) {
  // Pair up surrogates first, so that the conversion only ever sees well-formed UTF-16.
  std::u16string repaired;
  bool changed = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i];
    const bool high = c >= 0xD800 && c <= 0xDBFF;
    const bool low = c >= 0xDC00 && c <= 0xDFFF;
    if (high && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      if (changed) {
        repaired.push_back(c);
        repaired.push_back(s[i + 1]);
      }
      ++i;
      continue;
    }
    if (high || low) {
      if (!changed) {
        repaired.assign(s.substr(0, i));
        changed = true;
      }
      repaired.push_back(static_cast<char16_t>(kReplacementChar));
      continue;
    }
    if (changed) repaired.push_back(c);
  }
  const std::u16string_view whole = changed ? std::u16string_view(repaired) : s;
  std::string out;
  out.reserve(whole.size() * 3);
  utf8::unchecked::utf16to8(whole.begin(), whole.end(), std::back_inserter(out));
  return out;
}

std::string truncateUtf8(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  std::size_t end = 0;
  while (end < s.size()) {
    const Rune r = decodeRune(s.substr(end));
    if (end + r.size > maxBytes) break;
    end += r.size;
  }
  return std::string(s.substr(0, end));
}

bool isSpace(char32_t c) noexcept {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string trimSpace(std::string_view s) {
  std::size_t begin = 0;
  std::size_t end = 0;  // end of the last character that is not white space
  bool seen = false;
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s.substr(i));
    // An invalid byte decodes as U+FFFD, which is not white space: trimming stops there.
    if (!isSpace(r.value)) {
      if (!seen) begin = i;
      seen = true;
      end = i + r.size;
    }
    i += r.size;
  }
  return seen ? std::string(s.substr(begin, end - begin)) : std::string();
}

namespace {

bool inRange(char32_t c, char32_t first, char32_t last) noexcept { return c >= first && c <= last; }

}  // namespace

// Ranges where upper and lower case alternate state which parity is the upper-case one.
char32_t foldCase(char32_t c) noexcept {
  if (c < 0x80) return inRange(c, 'A', 'Z') ? c + 32 : c;
  if (c < 0x100) return inRange(c, 0xC0, 0xDE) && c != 0xD7 ? c + 32 : c;
  const bool even = c % 2 == 0;
  if (c < 0x180) {
    if (c == 0x130) return 'i';   // İ
    if (c == 0x178) return 0xFF;  // Ÿ
    if (inRange(c, 0x100, 0x12F) || inRange(c, 0x132, 0x137) || inRange(c, 0x14A, 0x177)) return even ? c + 1 : c;
    if (inRange(c, 0x139, 0x148) || inRange(c, 0x179, 0x17E)) return even ? c : c + 1;
    return c;
  }
  if (c < 0x250) {
    // Pinyin's tone letters (Ǎ ... Ǜ) and the regular pairs of Latin Extended-B.
    if (inRange(c, 0x1CD, 0x1DC)) return even ? c : c + 1;
    if (c == 0x1F4 || inRange(c, 0x1DE, 0x1EF) || inRange(c, 0x1F8, 0x21F) || inRange(c, 0x222, 0x233)) {
      return even ? c + 1 : c;
    }
    return c;
  }
  if (c < 0x400) {
    if (c == 0x386) return 0x3AC;
    if (inRange(c, 0x388, 0x38A)) return c + 37;
    if (c == 0x38C) return 0x3CC;
    if (inRange(c, 0x38E, 0x38F)) return c + 63;
    if (inRange(c, 0x391, 0x3A1) || inRange(c, 0x3A3, 0x3AB)) return c + 32;
    if (c == 0x3C2) return 0x3C3;  // final sigma
    return c;
  }
  if (c < 0x530) {
    if (inRange(c, 0x400, 0x40F)) return c + 80;
    if (inRange(c, 0x410, 0x42F)) return c + 32;
    if (c == 0x4C0) return 0x4CF;
    if (inRange(c, 0x4C1, 0x4CE)) return even ? c : c + 1;
    if (inRange(c, 0x460, 0x481) || inRange(c, 0x48A, 0x4BF) || inRange(c, 0x4D0, 0x52F)) return even ? c + 1 : c;
    return c;
  }
  if (inRange(c, 0x1E00, 0x1EFF)) {
    // Latin Extended Additional: Vietnamese and other accented letters.
    if (c == 0x1E9E) return 0xDF;  // ẞ
    if (inRange(c, 0x1E00, 0x1E95) || inRange(c, 0x1EA0, 0x1EFF)) return even ? c + 1 : c;
    return c;
  }
  if (inRange(c, 0xFF21, 0xFF3A)) return c + 32;  // full-width Ａ-Ｚ
  return c;
}

void appendFoldedCase(std::string& out, std::string_view text) {
  while (!text.empty()) {
    const auto first = static_cast<unsigned char>(text.front());
    if (first < 0x80) {
      out.push_back(first >= 'A' && first <= 'Z' ? static_cast<char>(first + 32) : text.front());
      text.remove_prefix(1);
      continue;
    }
    const Rune r = decodeRune(text);
    if (r.size == 1) {
      out.push_back(text.front());  // not UTF-8: kept as it is
    } else {
      appendUtf8(out, foldCase(r.value));
    }
    text.remove_prefix(r.size);
  }
}

std::string foldedCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendFoldedCase(out, text);
  return out;
}

std::filesystem::path pathFromUtf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string pathToUtf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const int pad = last ? (text[i + 3] == '=' ? (text[i + 2] == '=' ? 2 : 1) : 0) : 0;
    std::uint32_t n = 0;
    for (int k = 0; k < 4; ++k) {
      if (k >= 4 - pad) {
        n <<= 6;
        continue;
      }
      const int v = value(text[i + static_cast<std::size_t>(k)]);
      if (v < 0) return std::nullopt;
      n = n << 6 | static_cast<std::uint32_t>(v);
    }
    // The bits after the last whole byte must be zero: every text has one encoding.
    if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0)) return std::nullopt;
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

}  // namespace zelt
