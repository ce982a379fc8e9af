#include "formula.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace office {
namespace {

constexpr std::size_t kMaxColumn = 16384;    // XFD
constexpr std::uint64_t kMaxRow = 1048576;
constexpr int kMaxNesting = 64;              // Excel's limit of nested functions

constexpr SheetFunction kFunctions[] = {
    {"SUM", 1, 255, {-1, -1}},   {"AVERAGE", 1, 255, {-1, -1}}, {"MIN", 1, 255, {-1, -1}},
    {"MAX", 1, 255, {-1, -1}},   {"COUNT", 1, 255, {-1, -1}},   {"COUNTA", 1, 255, {-1, -1}},
    {"ROUND", 2, 2, {-1, -1}},   {"ABS", 1, 1, {-1, -1}},       {"IF", 2, 3, {-1, -1}},
    {"SUMIF", 2, 3, {0, 2}},     {"COUNTIF", 2, 2, {0, -1}},
};

bool isUpperLetter(char c) { return c >= 'A' && c <= 'Z'; }
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// A recursive-descent reader of Excel's formula grammar, restricted to what validFormula lets
// through. It only answers whether the whole text reads; operands are classed as references
// (cells, ranges, intersections) or values, because ranges, intersections and the ranges of
// SUMIF and COUNTIF need references.
class FormulaReader {
public:
  explicit FormulaReader(std::string_view s) : s_(s) {}

  bool read() {
    skipSpaces();
    Kind k{};
    if (!expression(k)) return false;
    skipSpaces();
    return pos_ == s_.size();
  }

private:
  enum class Kind { value, reference };

  char peek(std::size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
  void skipSpaces() {
    while (peek() == ' ') ++pos_;
  }

  // Comparisons, the loosest binding operators.
  bool expression(Kind& k) {
    if (!additive(k)) return false;
    while (true) {
      const std::size_t save = pos_;
      skipSpaces();
      std::size_t len = 0;
      if (peek() == '=') {
        len = 1;
      } else if (peek() == '<') {
        len = (peek(1) == '>' || peek(1) == '=') ? 2 : 1;
      } else if (peek() == '>') {
        len = peek(1) == '=' ? 2 : 1;
      }
      if (len == 0) {
        pos_ = save;
        return true;
      }
      pos_ += len;
      skipSpaces();
      Kind right{};
      if (!additive(right)) return false;
      k = Kind::value;
    }
  }

  template <class Next>
  bool binary(Kind& k, std::string_view operators, Next next) {
    if (!(this->*next)(k)) return false;
    while (true) {
      const std::size_t save = pos_;
      skipSpaces();
      if (peek() == '\0' || operators.find(peek()) == std::string_view::npos) {
        pos_ = save;
        return true;
      }
      ++pos_;
      skipSpaces();
      Kind right{};
      if (!(this->*next)(right)) return false;
      k = Kind::value;
    }
  }

  bool additive(Kind& k) { return binary(k, "+-", &FormulaReader::multiplicative); }
  bool multiplicative(Kind& k) { return binary(k, "*/", &FormulaReader::power); }
  bool power(Kind& k) { return binary(k, "^", &FormulaReader::unary); }

  bool unary(Kind& k) {
    bool signed_ = false;
    while (peek() == '+' || peek() == '-') {
      ++pos_;
      skipSpaces();
      signed_ = true;
    }
    if (!percent(k)) return false;
    if (signed_) k = Kind::value;
    return true;
  }

  bool percent(Kind& k) {
    if (!intersection(k)) return false;
    while (peek() == '%') {
      ++pos_;
      k = Kind::value;
    }
    return true;
  }

  static bool startsOperand(char c) { return isLetter(c) || isDigit(c) || c == '$' || c == '(' || c == '.'; }

  // References separated by spaces: their intersection.
  bool intersection(Kind& k) {
    if (!range(k)) return false;
    while (true) {
      const std::size_t save = pos_;
      skipSpaces();
      if (pos_ == save || !startsOperand(peek())) {
        pos_ = save;
        return true;
      }
      Kind right{};
      if (!range(right) || k != Kind::reference || right != Kind::reference) return false;
    }
  }

  // References joined by ":", or a range of whole rows such as 1:3.
  bool range(Kind& k) {
    if (rowRange()) {
      k = Kind::reference;
      return true;
    }
    if (!primary(k)) return false;
    while (peek() == ':') {
      ++pos_;
      Kind right{};
      if (k != Kind::reference || !primary(right) || right != Kind::reference) return false;
    }
    return true;
  }

  // [$]row:[$]row, both rows in the grid; leaves the position unchanged when there is none.
  bool rowRange() {
    const std::size_t save = pos_;
    if (rowNumber() && peek() == ':') {
      ++pos_;
      if (rowNumber() && !isLetter(peek()) && !isDigit(peek()) && peek() != '.') return true;
    }
    pos_ = save;
    return false;
  }

  bool rowNumber() {
    if (peek() == '$') ++pos_;
    const std::size_t start = pos_;
    while (isDigit(peek())) ++pos_;
    const std::string_view digits = s_.substr(start, pos_ - start);
    return validRow(digits);
  }

  static bool validRow(std::string_view digits) {
    if (digits.empty() || digits.size() > 7 || digits[0] == '0') return false;
    std::uint64_t row = 0;
    for (char c : digits) row = row * 10 + static_cast<std::uint64_t>(c - '0');
    return row <= kMaxRow;
  }

  bool primary(Kind& k) {
    const char c = peek();
    if (c == '(') {
      if (++depth_ > kMaxNesting) return false;
      ++pos_;
      skipSpaces();
      if (!expression(k)) return false;
      skipSpaces();
      if (peek() != ')') return false;
      ++pos_;
      --depth_;
      return true;
    }
    if (isDigit(c) || c == '.') {
      k = Kind::value;
      return number();
    }
    if (c == '$' || isLetter(c)) return name(k);
    return false;
  }

  bool number() {
    const std::size_t start = pos_;
    while (isDigit(peek())) ++pos_;
    if (peek() == '.') {
      ++pos_;
      while (isDigit(peek())) ++pos_;
    }
    if (pos_ - start == 1 && s_[start] == '.') return false;  // a lone "."
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      const std::size_t digits = pos_;
      while (isDigit(peek())) ++pos_;
      if (pos_ == digits) return false;
    }
    // A number runs into no name or second decimal point: "1A1" and "1.2.3" do not read.
    if (isLetter(peek()) || peek() == '.' || peek() == '_' || peek() == '$') return false;
    // Excel refuses a literal beyond the range of a double.
    double v = 0;
    std::string text(s_.substr(start, pos_ - start));
    if (text.front() == '.') text.insert(text.begin(), '0');
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    return ec == std::errc() && end == text.data() + text.size();
  }

  // A cell reference ([$]letters[$]digits) or a function call (letters, directly "(").
  bool name(Kind& k) {
    const bool absoluteColumn = peek() == '$';
    if (absoluteColumn) ++pos_;
    const std::size_t start = pos_;
    while (isLetter(peek())) ++pos_;
    std::string letters(s_.substr(start, pos_ - start));
    for (char& ch : letters) ch = upper(ch);
    if (letters.empty()) return false;
    if (!absoluteColumn && peek() == '(') {
      k = Kind::value;
      return call(letters);
    }
    if (peek() == '$') ++pos_;
    const std::size_t digitsStart = pos_;
    while (isDigit(peek())) ++pos_;
    if (letters.size() > 3 || !validRow(s_.substr(digitsStart, pos_ - digitsStart))) return false;
    std::size_t column = 0;
    for (char ch : letters) column = column * 26 + static_cast<std::size_t>(ch - 'A' + 1);
    if (column > kMaxColumn) return false;
    if (isLetter(peek()) || isDigit(peek()) || peek() == '_' || peek() == '.' || peek() == '(' || peek() == '$') {
      return false;
    }
    k = Kind::reference;
    return true;
  }

  bool call(std::string_view fname) {
    const SheetFunction* f = findSheetFunction(fname);
    if (f == nullptr || ++depth_ > kMaxNesting) return false;
    ++pos_;  // "("
    skipSpaces();
    std::vector<Kind> args;
    if (peek() == ')') {
      ++pos_;
    } else {
      while (true) {
        skipSpaces();
        // Empty arguments ("ROUND(A1,)") are left out: not every function takes them.
        if (peek() == ',' || peek() == ')') return false;
        Kind k{};
        if (!expression(k)) return false;
        args.push_back(k);
        skipSpaces();
        if (peek() == ',') {
          ++pos_;
          continue;
        }
        if (peek() != ')') return false;
        ++pos_;
        break;
      }
    }
    --depth_;
    if (args.size() < f->minArgs || args.size() > f->maxArgs) return false;
    for (int index : f->references) {
      if (index >= 0 && static_cast<std::size_t>(index) < args.size() &&
          args[static_cast<std::size_t>(index)] != Kind::reference) {
        return false;
      }
    }
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

std::span<const SheetFunction> sheetFunctions() noexcept { return kFunctions; }

const SheetFunction* findSheetFunction(std::string_view name) noexcept {
  for (const SheetFunction& f : kFunctions) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool validFormula(std::string_view formula) {
  if (formula.empty() || formula.size() > 500) return false;
  for (char c : formula) {
    if (!isLetter(c) && !isDigit(c) && std::string_view("_.$:+*/(),% <>=^-").find(c) == std::string_view::npos) {
      return false;
    }
  }
  // "!" (a reference to another sheet) is outside the allowed characters already.
  std::string up;
  up.reserve(formula.size());
  for (char c : formula) {
    if (c != '$') up.push_back(upper(c));
  }
  const auto identStart = [](char c) { return isUpperLetter(c) || c == '_'; };
  const auto identPart = [&](char c) { return identStart(c) || isDigit(c) || c == '.'; };
  std::size_t i = 0;
  while (i < up.size()) {
    if (!identStart(up[i])) {
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < up.size() && identPart(up[end])) ++end;
    const std::string_view id(up.data() + i, end - i);
    i = end;
    if (findSheetFunction(id) != nullptr) continue;
    // A cell reference: one to three letters, then a row of one to seven digits without a
    // leading zero.
    std::size_t letters = 0;
    while (letters < id.size() && isUpperLetter(id[letters])) ++letters;
    const std::string_view row = id.substr(letters);
    const bool reference = letters >= 1 && letters <= 3 && !row.empty() && row.size() <= 7 && row[0] != '0' &&
                           std::all_of(row.begin(), row.end(), isDigit);
    if (!reference) return false;
  }
  return true;
}

bool excelFormula(std::string_view formula) { return FormulaReader(formula).read(); }

}  // namespace office
