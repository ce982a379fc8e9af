#include "core/numbers.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace zelt {
namespace {

struct NumberCase {
  double value;
  std::string json;
  std::string plain;
  std::string general;
};

const std::string kTinyPlain = "0." + std::string(323, '0') + "5";
const std::string kMaxPlain = "17976931348623157" + std::string(292, '0');

TEST(Numbers, StylesTable) {
  const double max = std::numeric_limits<double>::max();
  const NumberCase cases[] = {
      {0.0, "0", "0", "0"},
      {-0.0, "-0", "-0", "-0"},
      {1.0, "1", "1", "1"},
      {-1.0, "-1", "-1", "-1"},
      {0.1, "0.1", "0.1", "0.1"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004"},
      {1.0 / 3, "0.3333333333333333", "0.3333333333333333", "0.3333333333333333"},
      {-2.0 / 3, "-0.6666666666666666", "-0.6666666666666666", "-0.6666666666666666"},
      {62.5, "62.5", "62.5", "62.5"},
      {100.0, "100", "100", "100"},
      {0.0001, "0.0001", "0.0001", "0.0001"},
      {0.00001, "0.00001", "0.00001", "1e-05"},
      {0.000012345, "0.000012345", "0.000012345", "1.2345e-05"},
      {1e-6, "0.000001", "0.000001", "1e-06"},
      {9.99e-7, "9.99e-7", "0.000000999", "9.99e-07"},
      {1e-7, "1e-7", "0.0000001", "1e-07"},
      {1.5e-7, "1.5e-7", "0.00000015", "1.5e-07"},
      {-1e-7, "-1e-7", "-0.0000001", "-1e-07"},
      {123456.0, "123456", "123456", "123456"},
      {999999.0, "999999", "999999", "999999"},
      {999999.5, "999999.5", "999999.5", "999999.5"},
      {1e6, "1000000", "1000000", "1e+06"},
      {1234567.0, "1234567", "1234567", "1.234567e+06"},
      {-1234567.0, "-1234567", "-1234567", "-1.234567e+06"},
      {9007199254740992.0, "9007199254740992", "9007199254740992", "9.007199254740992e+15"},
      {1e20, "100000000000000000000", "100000000000000000000", "1e+20"},
      {123456789012345678901.0, "123456789012345680000", "123456789012345680000", "1.2345678901234568e+20"},
      {1e21, "1e+21", "1000000000000000000000", "1e+21"},
      {-1.5e21, "-1.5e+21", "-1500000000000000000000", "-1.5e+21"},
      {1e100, "1e+100", "1" + std::string(100, '0'), "1e+100"},
      {5e-324, "5e-324", kTinyPlain, "5e-324"},
      {-5e-324, "-5e-324", "-" + kTinyPlain, "-5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308",
       "0." + std::string(307, '0') + "22250738585072014", "2.2250738585072014e-308"},
      {max, "1.7976931348623157e+308", kMaxPlain, "1.7976931348623157e+308"},
      {-max, "-1.7976931348623157e+308", "-" + kMaxPlain, "-1.7976931348623157e+308"},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(formatJsonNumber(c.value), c.json);
    EXPECT_EQ(formatPlain(c.value), c.plain);
    EXPECT_EQ(formatGeneral(c.value), c.general);
  }
}

TEST(Numbers, NotFiniteValues) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(formatJsonNumber(nan), "null");
  EXPECT_EQ(formatJsonNumber(inf), "null");
  EXPECT_EQ(formatJsonNumber(-inf), "null");
  EXPECT_EQ(formatPlain(nan), "NaN");
  EXPECT_EQ(formatPlain(inf), "+Inf");
  EXPECT_EQ(formatGeneral(-inf), "-Inf");
}

TEST(Numbers, AppendKeepsWhatIsThere) {
  std::string out = "x=";
  appendNumber(out, 2.5, NumberStyle::plain);
  out += ",y=";
  appendNumber(out, 1e-7, NumberStyle::json);
  EXPECT_EQ(out, "x=2.5,y=1e-7");
}

// Integers of every width the writers hand over, at both ends of their range, each appended to
// what is already there.
TEST(Numbers, IntegersAreWrittenInPlainDecimal) {
  std::string out = "[";
  appendInteger(out, 0);
  out += ',';
  appendInteger(out, -1);
  out += ',';
  appendInteger(out, std::numeric_limits<std::int64_t>::min());
  out += ',';
  appendInteger(out, std::numeric_limits<std::int64_t>::max());
  out += ',';
  appendInteger(out, std::numeric_limits<std::uint64_t>::max());
  out += ',';
  appendInteger(out, static_cast<unsigned char>(0xff));  // a byte is a number, not a character
  out += ',';
  appendInteger(out, std::int64_t{1'800'000'000'123});
  out += ']';
  EXPECT_EQ(out, "[0,-1,-9223372036854775808,9223372036854775807,18446744073709551615,255,1800000000123]");
}

double readBack(const std::string& text) {
  double v = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  EXPECT_EQ(res.ec, std::errc()) << text;
  EXPECT_EQ(res.ptr, text.data() + text.size()) << text;
  return v;
}

// The decimal exponent of the first significant digit, read off the plain form.
int decimalExponent(std::string plain) {
  if (plain[0] == '-') plain.erase(0, 1);
  if (plain.starts_with("0.")) {
    const std::size_t first = plain.find_first_not_of('0', 2);
    return -static_cast<int>(first - 1);
  }
  const std::size_t dot = plain.find('.');
  return static_cast<int>((dot == std::string::npos ? plain.size() : dot) - 1);
}

// Random bit patterns cover every exponent; each text must read back to the same bits and use
// the exponent form exactly where its style says.
TEST(Numbers, EveryStyleReadsBackExactly) {
  std::mt19937_64 rng(20261022);
  int checked = 0;
  while (checked < 20000) {
    const std::uint64_t bits = rng();
    double v = 0;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v) || v == 0) continue;
    ++checked;
    const std::string json = formatJsonNumber(v);
    const std::string plain = formatPlain(v);
    const std::string general = formatGeneral(v);
    for (const std::string* text : {&json, &plain, &general}) {
      const double back = readBack(*text);
      ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << *text;
    }
    ASSERT_EQ(plain.find('e'), std::string::npos) << plain;
    const double a = std::fabs(v);
    ASSERT_EQ(json.find('e') == std::string::npos, a >= 1e-6 && a < 1e21) << json;
    const std::size_t e = general.find('e');
    if (e != std::string::npos) {
      // Exponent with a sign and at least two digits.
      ASSERT_TRUE(general[e + 1] == '+' || general[e + 1] == '-') << general;
      ASSERT_GE(general.size() - e - 2, 2u) << general;
    }
    const int exp10 = decimalExponent(plain);
    ASSERT_EQ(e == std::string::npos, exp10 >= -4 && exp10 < 6) << general;
    ASSERT_EQ(json.find('e') == std::string::npos, exp10 >= -6 && exp10 < 21) << json;
  }
}

}  // namespace
}  // namespace zelt
