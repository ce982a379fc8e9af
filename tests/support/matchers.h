// Matchers that mean the same on every platform.
#pragma once

#include <regex>
#include <string>

#include <gmock/gmock.h>

namespace zelt::test {

// The whole text matches an ECMAScript regular expression, as ::testing::MatchesRegex does on
// Linux; GoogleTest's own expressions on Windows are a small subset without brackets or counts
// ("[0-9a-f]{64}" is a syntax error there).
MATCHER_P(MatchesPattern, pattern,
          std::string(negation ? "doesn't match" : "matches") + " the regular expression \"" + pattern + "\"") {
  return std::regex_match(std::string(arg), std::regex(pattern));
}

}  // namespace zelt::test
