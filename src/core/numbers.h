// Text forms of 64-bit floats. Every form starts from the shortest decimal digits that read back
// to the same double (std::to_chars round-trip digits) and differs only in where the exponent
// form begins and how it is written:
//
//   style     exponent form when            exponent written as   example
//   json      |v| < 1e-6 or |v| >= 1e21     e-7, e+21             1e-7, 1.5e+21, 0.000001
//   plain     never                         -                     0.0000001, 1000000000000000000000
//   general   exponent < -4 or >= 6         e-05, e+06            1.234567e+06, 1e-05, 123456
//
// Integral values carry no ".0" and -0 keeps its sign ("-0") in every style.
//
// Integers have one form, plain decimal with a "-" for negative values, written by appendInteger.
#pragma once

#include <charconv>
#include <concepts>
#include <string>

namespace zelt {

enum class NumberStyle {
  // JSON numbers: the form that JSON peers and canonical hashes expect.
  json,
  // Plain decimal notation, never an exponent: SVG/PDF coordinates and CSV cells.
  plain,
  // Spreadsheet number text: exponent from a decimal exponent below -4 or from 6 up, with at
  // least two exponent digits.
  general,
};

// Appends v in the given style. JSON has no NaN or infinity: in the json style they are written
// as null (decoded JSON never holds them; writers of canonical documents refuse them first). The
// other styles write "NaN", "+Inf" and "-Inf".
void appendNumber(std::string& out, double v, NumberStyle style);

inline std::string formatNumber(double v, NumberStyle style) {
  std::string out;
  appendNumber(out, v, style);
  return out;
}

inline std::string formatJsonNumber(double v) { return formatNumber(v, NumberStyle::json); }
inline std::string formatPlain(double v) { return formatNumber(v, NumberStyle::plain); }
inline std::string formatGeneral(double v) { return formatNumber(v, NumberStyle::general); }

// Appends the decimal text of an integer: "0", "-42", "18446744073709551615". The same text as
// std::to_string, without making a string of its own.
template <std::integral I>
  requires(!std::same_as<I, bool>)
void appendInteger(std::string& out, I v) {
  char digits[24];  // 20 digits and a sign at most
  const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.append(digits, end);
}

}  // namespace zelt
