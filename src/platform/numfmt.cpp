/*
 * Turns doubles into text by taking the shortest round-trip scientific form from std::to_chars,
 * splitting it into a digit string and a decimal exponent, and laying those out plainly or with an
 * exponent as FloatStyle asks. Shortest and Shortest32 go through Decompose and Lay with temporary
 * strings, while AppendShortest repeats the same split and layout on stack buffers and appends
 * straight to the caller's string, so the two paths must change together. Fixed is "%.*f" through
 * snprintf, and AppendFixed3 takes an integer shortcut for three decimals, falling back to Fixed
 * when the rounding is close.
 */
#include "platform/numfmt.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace zolt::platform {
namespace {

// Digits without the point and the decimal exponent of the first digit,
// taken from the shortest scientific form.
struct Decimal {
  bool negative = false;
  std::string digits;  // at least one digit, no leading zero unless the value is 0
  int exp10 = 0;       // value = 0.d1d2d3... * 10^(exp10+1)
};

// Takes the scientific text apart: 1234.5 is written "1.2345e+03", giving digits "12345" and exp10
// 3; -0.05 is written "-5e-02", giving negative, digits "5" and exp10 -2. atoi accepts the
// exponent's leading '+'.
template <typename T>
Decimal Decompose(T v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, res.ptr);
  Decimal d;
  size_t i = 0;
  if (s[i] == '-') {
    d.negative = true;
    ++i;
  }
  size_t e = s.find('e');
  for (size_t k = i; k < e; ++k)
    if (s[k] != '.') d.digits.push_back(s[k]);
  d.exp10 = std::atoi(s.c_str() + e + 1);
  return d;
}

// Any NaN gives "NaN" whatever its sign bit; infinities keep their sign.
std::string NonFinite(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

// The sign is always written and the exponent has at least two digits, as printf's %e does: -5
// gives "e-05", 123 gives "e+123".
std::string ExponentText(int e, char mark) {
  std::string out(1, mark);
  out.push_back(e < 0 ? '-' : '+');
  int a = std::abs(e);
  if (a < 10) out.push_back('0');
  out += std::to_string(a);
  return out;
}

// One digit before the point, and the point only when more digits follow: digits "12345" with
// exp10 1 and mark 'E' give "1.2345E+01"; digits "1" with exp10 -1 give "1E-01".
std::string LayExponent(const Decimal& d, char mark) {
  std::string out = d.negative ? "-" : "";
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1, std::string::npos);
  }
  return out + ExponentText(d.exp10, mark);
}

// Places the point from exp10: digits "5" with exp10 -2 give point -1, so "0." plus one zero plus
// "5" is "0.05"; digits "1" with exp10 20 get twenty zeros after them; digits "12345" with exp10 1
// split after two digits as "12.345".
std::string LayPlain(const Decimal& d) {
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  const int point = d.exp10 + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += d.digits;
  } else if (point >= n) {
    out += d.digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(d.digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(d.digits, static_cast<size_t>(point), std::string::npos);
  }
  return out;
}

std::string Lay(const Decimal& d, double v, FloatStyle style) {
  switch (style) {
    // 1e-05 (exp10 -5) takes the exponent while 0.0001 (exp10 -4) stays plain; 123456 (exp10 5) is
    // plain and 1234567 (exp10 6) becomes "1.234567e+06".
    case FloatStyle::General: return (d.exp10 < -4 || d.exp10 >= 6) ? LayExponent(d, 'e') : LayPlain(d);
    case FloatStyle::Json: {
      double a = std::fabs(v);
      // Json decides by magnitude, not by exp10; zero is excluded from the small-value test so it
      // prints "0".
      return (a != 0 && (a < 1e-6 || a >= 1e21)) ? LayExponent(d, 'e') : LayPlain(d);
    }
    case FloatStyle::Plain: return LayPlain(d);
    case FloatStyle::ExpUpper: return LayExponent(d, 'E');
  }
  // Reached only for a style value outside the named cases.
  return LayPlain(d);
}

}  // namespace

std::string Shortest(double v, FloatStyle style) {
  if (!std::isfinite(v)) return NonFinite(v);
  return Lay(Decompose(v), v, style);
}

// Narrowing first makes to_chars pick the float overload, so the digits are the shortest for the
// 32-bit value: 0.1 prints "0.1" and not the long decimal of the widened float. A double beyond
// float range becomes an infinity and prints "+Inf" or "-Inf".
std::string Shortest32(double v, FloatStyle style) {
  float f = static_cast<float>(v);
  if (!std::isfinite(f)) return NonFinite(f);
  return Lay(Decompose(f), f, style);
}

std::string Fixed(double v, int decimals) {
  if (!std::isfinite(v)) return NonFinite(v);
  char buf[400];
  // Returns the length the full text needs, so a text longer than the buffer shows as n >= 400 and
  // is answered by std::to_string's six-decimal form instead.
  int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  if (n < 0 || n >= static_cast<int>(sizeof buf)) return std::to_string(v);
  return std::string(buf, static_cast<size_t>(n));
}

std::string Int(long long v) { return std::to_string(v); }

// Same result as Shortest(v, style): the shortest form of a double has at most 17 significant
// digits, which digits[32] holds.
void AppendShortest(std::string& out, double v, FloatStyle style) {
  if (!std::isfinite(v)) {
    out += NonFinite(v);
    return;
  }
  char sci[64];
  const char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  const char* p = sci;
  const bool negative = *p == '-';
  if (negative) ++p;
  char digits[32];
  int n = 0;
  for (; p != end && *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  int exp10 = 0;
  if (p != end) {
    const char* e = p + 1;
    // Unlike atoi in Decompose, from_chars does not accept a leading '+', so it is skipped here.
    if (e != end && *e == '+') ++e;
    std::from_chars(e, end, exp10);
  }
  bool exponent = false;
  char mark = 'e';
  switch (style) {
    // The same thresholds as Lay, case by case.
    case FloatStyle::General: exponent = exp10 < -4 || exp10 >= 6; break;
    case FloatStyle::Json: {
      const double a = std::fabs(v);
      exponent = a != 0 && (a < 1e-6 || a >= 1e21);
      break;
    }
    case FloatStyle::Plain: break;
    case FloatStyle::ExpUpper:
      exponent = true;
      mark = 'E';
      break;
  }
  if (negative) out.push_back('-');
  if (exponent) {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<size_t>(n - 1));
    }
    out.push_back(mark);
    out.push_back(exp10 < 0 ? '-' : '+');
    const int a = std::abs(exp10);
    if (a < 10) out.push_back('0');
    char eb[8];
    out.append(eb, std::to_chars(eb, eb + sizeof eb, a).ptr);
    return;
  }
  // The same three placements of the point as LayPlain.
  const int point = exp10 + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits, static_cast<size_t>(n));
  } else if (point >= n) {
    out.append(digits, static_cast<size_t>(n));
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits + point, static_cast<size_t>(n - point));
  }
}

void AppendFixed3(std::string& out, double v) {
  // Fast path: |v|·1000 is within half an ulp of the exact product, so unless it
  // lies within an ulp of a half the rounded integer is the one "%.3f" rounds
  // the exact binary value to.
  const double ax = std::fabs(v) * 1000.0;
  // Below 1e15 the scaled value fits uint64_t and the spacing of doubles is at most 0.125, so frac
  // can still tell a half apart.
  if (ax < 1e15) {
    const double whole = std::floor(ax);
    const double frac = ax - whole;  // exact
    // Example: v = 1.2344 gives ax about 1234.4, whole 1234 and frac about 0.4, far from 0.5
    // compared with one ulp, so n = 1234 and the text is "1.234"; an ax lying within an ulp of a
    // half falls through to Fixed.
    if (std::fabs(frac - 0.5) > std::nextafter(ax, HUGE_VAL) - ax) {
      const uint64_t n = static_cast<uint64_t>(whole) + (frac > 0.5 ? 1 : 0);
      // signbit rather than v < 0, so -0.0 and small negatives such as -0.0001 print "-0.000", as
      // "%.3f" does.
      if (std::signbit(v)) out.push_back('-');
      char buf[24];
      // n = 1234 splits into "1" and ".234"; n = 5 into "0" and ".005", the three digits
      // zero-padded.
      out.append(buf, std::to_chars(buf, buf + sizeof buf, n / 1000).ptr);
      const unsigned f = static_cast<unsigned>(n % 1000);
      const char digits[4] = {'.', static_cast<char>('0' + f / 100), static_cast<char>('0' + f / 10 % 10),
                              static_cast<char>('0' + f % 10)};
      out.append(digits, 4);
      return;
    }
  }
  out += Fixed(v, 3);
}

}  // namespace zolt::platform
