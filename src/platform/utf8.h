#pragma once
// UTF-8 rules shared by the readers: validity, Unicode case-insensitive
// comparison, a printable form of text that may hold invalid bytes, and the
// encoding of one code point (for readers that resolve escapes).
#include <string>
#include <string_view>

namespace zolt::platform::utf8 {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool Valid(std::string_view text);

// Equal ignoring letter case over all of Unicode (simple case folding, as in
// "Straße" / "STRAßE" or "Ä" / "ä"). An invalid byte matches only an invalid
// byte of the same value.
bool EqualFold(std::string_view a, std::string_view b);

// `text` with every byte that is not part of valid UTF-8 written as \xNN, so
// it can be quoted in an error message.
std::string Printable(std::string_view text);

// Appends the UTF-8 bytes of code point `cp` (at most U+10FFFF; the caller has
// refused or replaced surrogates).
void AppendCodePoint(std::string& out, char32_t cp);

}  // namespace zolt::platform::utf8
