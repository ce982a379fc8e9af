#include "xml.h"

#include "core/text.h"

namespace office {

std::string esc(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const unsigned char b = static_cast<unsigned char>(text.front());
    if (b < 0x80) {
      switch (b) {
        case '&': out.append("&amp;"); break;
        case '<': out.append("&lt;"); break;
        case '>': out.append("&gt;"); break;
        case '"': out.append("&#34;"); break;
        case '\'': out.append("&#39;"); break;
        case '\t': out.append("&#x9;"); break;
        case '\n': out.append("&#xA;"); break;
        case '\r': out.append("&#xD;"); break;
        default:
          if (b < 0x20) {
            zelt::appendUtf8(out, zelt::kReplacementChar);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      text.remove_prefix(1);
      continue;
    }
    const zelt::Rune r = zelt::decodeRune(text);
    // Invalid bytes decode as U+FFFD of size 1; surrogates never decode; U+FFFE and U+FFFF are
    // the only other characters above U+001F that XML 1.0 leaves out.
    if (r.size == 1 || r.value == 0xFFFE || r.value == 0xFFFF) {
      zelt::appendUtf8(out, zelt::kReplacementChar);
    } else {
      out.append(text.substr(0, r.size));
    }
    text.remove_prefix(r.size);
  }
  return out;
}

}  // namespace office
