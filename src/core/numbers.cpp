#include "core/numbers.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace zelt {
namespace {

// The shortest round-trip digits of a finite, non-zero magnitude: value = 0.d1d2d3... × 10^(exponent+1),
// that is d1 is the digit of 10^exponent.
struct Decimal {
  char digits[24];
  int count = 0;
  int exponent = 0;
};

Decimal decompose(double magnitude) {
  // Scientific shortest form: "d[.ddd]e±XX[X]"; at most 17 significant digits.
  char buf[40];
  const auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  if (res.ec != std::errc()) std::abort();  // cannot happen: the buffer fits every double
  Decimal d;
  const char* p = buf;
  d.digits[d.count++] = *p++;
  if (*p == '.') {
    for (++p; *p != 'e'; ++p) d.digits[d.count++] = *p;
  }
  ++p;  // 'e'
  const bool negative = *p == '-';
  ++p;
  int e = 0;
  for (; p < res.ptr; ++p) e = e * 10 + (*p - '0');
  d.exponent = negative ? -e : e;
  return d;
}

void appendPlain(std::string& out, const Decimal& d) {
  if (d.exponent >= 0) {
    const int whole = d.exponent + 1;
    if (d.count <= whole) {
      out.append(d.digits, static_cast<std::size_t>(d.count));
      out.append(static_cast<std::size_t>(whole - d.count), '0');
    } else {
      out.append(d.digits, static_cast<std::size_t>(whole));
      out.push_back('.');
      out.append(d.digits + whole, static_cast<std::size_t>(d.count - whole));
    }
  } else {
    out.append("0.");
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out.append(d.digits, static_cast<std::size_t>(d.count));
  }
}

void appendExponent(std::string& out, const Decimal& d, int minExponentDigits) {
  out.push_back(d.digits[0]);
  if (d.count > 1) {
    out.push_back('.');
    out.append(d.digits + 1, static_cast<std::size_t>(d.count - 1));
  }
  out.push_back('e');
  out.push_back(d.exponent < 0 ? '-' : '+');
  const int e = d.exponent < 0 ? -d.exponent : d.exponent;
  char buf[8];
  int n = 0;
  for (int rest = e; rest > 0 || n == 0; rest /= 10) buf[n++] = static_cast<char>('0' + rest % 10);
  for (; n < minExponentDigits; ++n) buf[n] = '0';
  while (n > 0) out.push_back(buf[--n]);
}

}  // namespace

void appendNumber(std::string& out, double v, NumberStyle style) {
  if (std::isnan(v)) {
    out.append(style == NumberStyle::json ? "null" : "NaN");
    return;
  }
  if (std::isinf(v)) {
    if (style == NumberStyle::json) {
      out.append("null");
    } else {
      out.append(v < 0 ? "-Inf" : "+Inf");
    }
    return;
  }
  if (std::signbit(v)) out.push_back('-');
  if (v == 0) {
    out.push_back('0');
    return;
  }
  const Decimal d = decompose(std::fabs(v));
  switch (style) {
    case NumberStyle::json:
      // Every double from 1e-6 up to but excluding 1e21 has shortest digits with a decimal
      // exponent in [-6, 20], and no other double has (both bounds round-trip exactly).
      if (d.exponent >= -6 && d.exponent < 21) {
        appendPlain(out, d);
      } else {
        appendExponent(out, d, 1);
      }
      return;
    case NumberStyle::plain:
      appendPlain(out, d);
      return;
    case NumberStyle::general:
      if (d.exponent >= -4 && d.exponent < 6) {
        appendPlain(out, d);
      } else {
        appendExponent(out, d, 2);
      }
      return;
  }
}

}  // namespace zelt
