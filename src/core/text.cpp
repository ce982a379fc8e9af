#include "core/text.h"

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

std::filesystem::path pathFromUtf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string pathToUtf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace zelt
