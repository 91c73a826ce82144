/*
 * Reads numbers from text and folds letter case for the rest of the service. Real numbers go
 * through strtod (ParseCReal), fast_float (ParseDecimalReal), or a grammar check followed by
 * fast_float (ParseFiniteDecimal); whole numbers are first checked to be digits, then converted by
 * std::from_chars, whose range error becomes an empty result. Each parser accepts a text only when
 * all of it is consumed, and case folding touches ASCII letters only.
 */
#include "platform/parse.h"

#include <fast_float/fast_float.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace zolt::platform {
namespace {

// One or more decimal digits and nothing else.
bool AllDigits(std::string_view text) {
  // Compares character codes directly, so the locale plays no part; the empty text fails.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::optional<double> ParseCReal(std::string_view text) {
  // strtod would skip leading whitespace by itself, so a leading blank is refused here to keep the
  // whole-text rule.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
  const std::string s(text);  // strtod needs the terminating NUL
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  // Trailing text such as "1.5x" leaves end short of the string's end. errno is not read, so
  // "1e999" comes back as an infinity.
  if (end != s.c_str() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> ParseDecimalReal(std::string_view text) {
  const char* first = text.data();
  const char* last = first + text.size();
  // fast_float reads no leading '+', so one is stepped over before the call.
  if (first != last && *first == '+') ++first;
  double v = 0;
  auto res = fast_float::from_chars(first, last, v);
  // A lone "+" fails here too, since fast_float finds no number in what is left.
  if (text.empty() || res.ec != std::errc() || res.ptr != last) return std::nullopt;
  return v;
}

std::optional<unsigned long long> ParseDigits(std::string_view text) {
  if (!AllDigits(text)) return std::nullopt;
  unsigned long long v = 0;
  // The digits check leaves only overflow to fail here: "20000000000000000000" exceeds unsigned
  // long long and gives none.
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec != std::errc()) return std::nullopt;
  return v;
}

std::optional<long long> ParseInteger(std::string_view text) {
  const bool hasSign = !text.empty() && (text.front() == '+' || text.front() == '-');
  // A lone "-" or "+" leaves an empty rest, which AllDigits refuses; so does "--1".
  if (!AllDigits(text.substr(hasSign ? 1 : 0))) return std::nullopt;
  // Safe to read front() because the check above has refused the empty text.
  if (text.front() == '+') text.remove_prefix(1);  // from_chars reads '-' only
  long long v = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec != std::errc()) return std::nullopt;
  return v;
}

// Different lengths never match; bytes outside A-Z are compared as they are.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

std::string Lower(std::string_view text) {
  std::string s(text);
  for (char& c : s) c = LowerAscii(c);
  return s;
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Length of the run of digits at `at`.
size_t Digits(std::string_view s, size_t at) {
  size_t n = 0;
  while (at + n < s.size() && IsDigit(s[at + n])) ++n;
  return n;
}

// Whether `s` is written as a decimal number (the grammar, not the value).
bool DecimalSyntax(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const size_t whole = Digits(s, i);
  i += whole;
  size_t fraction = 0;
  if (i < s.size() && s[i] == '.') {
    fraction = Digits(s, i + 1);
    i += 1 + fraction;
  }
  if (whole + fraction == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const size_t exp = Digits(s, i);
    if (exp == 0) return false;
    i += exp;
  }
  return i == s.size();
}

}  // namespace

std::optional<double> ParseFiniteDecimal(std::string_view text) {
  if (!DecimalSyntax(text)) return std::nullopt;
  const char* first = text.data();
  const char* last = first + text.size();
  // DecimalSyntax has refused the empty text, so *first is readable.
  if (*first == '+') ++first;
  double v = 0;
  auto res = fast_float::from_chars(first, last, v);
  // An out-of-range result such as "1e400" is refused here, whether fast_float reports it as an
  // error or as an infinity.
  if (res.ec != std::errc() || res.ptr != last || !std::isfinite(v)) return std::nullopt;
  return v;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace zolt::platform
