// Small readers of generated markup for the document tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "zip.h"

namespace office::test {

// How often needle occurs in haystack (overlapping occurrences counted).
inline std::size_t count(std::string_view haystack, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// The text between the first start and the following end marker (both excluded), or a marker
// text that names what is missing.
inline std::string between(std::string_view s, std::string_view start, std::string_view end) {
  const std::size_t a = s.find(start);
  if (a == std::string_view::npos) return "<missing " + std::string(start) + ">";
  const std::size_t b = s.find(end, a + start.size());
  if (b == std::string_view::npos) return "<unclosed " + std::string(start) + ">";
  return std::string(s.substr(a + start.size(), b - a - start.size()));
}

// The part names of a package, in its order.
inline std::vector<std::string> names(const Parts& parts) {
  std::vector<std::string> out;
  for (const auto& [name, data] : parts) out.push_back(name);
  return out;
}

}  // namespace office::test
