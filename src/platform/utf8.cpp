/*
 * Reads UTF-8 one code point at a time through Decode, which turns any ill-formed sequence into
 * kInvalid with length 1, so every walker steps one byte and continues. Valid, EqualFold and
 * Printable all walk text this way. Case comparison maps ASCII directly and other code points
 * through the C.UTF-8 locale, which is opened once and leaves only ASCII folding when absent.
 * AppendCodePoint performs the reverse encoding.
 */
#include "platform/utf8.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

namespace zolt::platform::utf8 {
namespace {

// Above U+10FFFF, so no decoded code point can equal it.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one code point at `i`; `len` gets its length (1 for an invalid byte,
// whose value is kInvalid).
char32_t Decode(std::string_view s, size_t i, size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  int n;
  char32_t cp, min;
  // 0xC0 and 0xC1 could only start overlong two-byte forms, and leads above 0xF4 exceed U+10FFFF.
  // `n` is the count of continuation bytes, and `min` is the smallest code point that length may
  // carry.
  if (b0 >= 0xC2 && b0 <= 0xDF)
    n = 1, cp = b0 & 0x1F, min = 0x80;
  else if (b0 >= 0xE0 && b0 <= 0xEF)
    n = 2, cp = b0 & 0x0F, min = 0x800;
  else if (b0 >= 0xF0 && b0 <= 0xF4)
    n = 3, cp = b0 & 0x07, min = 0x10000;
  else
    return kInvalid;
  for (int k = 1; k <= n; ++k) {
    // A sequence cut off by the end of the text is invalid, because the byte at i + k does not
    // exist.
    if (i + k >= s.size()) return kInvalid;
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return kInvalid;
    // Each continuation byte adds six bits; E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (E0 80 80 decodes to 0, below 0x800), values past U+10FFFF and UTF-16
  // surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalid;
  len = static_cast<size_t>(n) + 1;
  return cp;
}

// The C.UTF-8 character classes, for case mapping beyond ASCII; null when the
// system has no such locale (then only ASCII letters fold).
locale_t Utf8Locale() {
  // A function-local static is set once, thread-safe; a null result stays null for the life of the
  // process.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

char32_t Lower(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  locale_t loc = Utf8Locale();
  return loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)) : c;
}

char32_t Upper(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z' ? c - 32 : c;
  locale_t loc = Utf8Locale();
  return loc ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), loc)) : c;
}

// Both the lower and upper mappings are compared, so a pair whose mappings coincide in only one
// direction still matches.
bool SameLetter(char32_t a, char32_t b) { return a == b || Lower(a) == Lower(b) || Upper(a) == Upper(b); }

}  // namespace

bool Valid(std::string_view text) {
  for (size_t i = 0, len = 0; i < text.size(); i += len)
    if (Decode(text, i, len) == kInvalid) return false;
  return true;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t la = 0, lb = 0;
    const char32_t x = Decode(a, i, la), y = Decode(b, j, lb);
    if (x == kInvalid || y == kInvalid) {
      // Two invalid bytes match only when they are the same byte; both lengths are then 1.
      if (x != y || a[i] != b[j]) return false;
    } else if (!SameLetter(x, y)) {
      return false;
    }
    i += la;
    j += lb;
  }
  // Both texts must be used up, so "ab" and "abc" differ.
  return i == a.size() && j == b.size();
}

std::string Printable(std::string_view text) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0, len = 0; i < text.size(); i += len) {
    if (Decode(text, i, len) != kInvalid) {
      out.append(text.substr(i, len));
      continue;
    }
    const auto b = static_cast<unsigned char>(text[i]);
    out += "\\x";
    // Each invalid byte becomes four characters, so 0xFF is written as \xff.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

void AppendCodePoint(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // Two bytes: U+00E9 gives 0xC0|3 = C3 and 0x80|0x29 = A9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace zolt::platform::utf8
