/*
 * Checks the UTF-8 helpers with tables of cases. The cases cover validation of well-formed and
 * broken sequences, case-insensitive comparison across Latin, Greek and Cyrillic letters, escaping
 * of invalid bytes for display, and encoding of one code point into bytes. Printable also serves
 * as the failure message in the other tests, so a failing case prints readable text even when its
 * input is invalid.
 */
#include "platform/utf8.h"

#include <gtest/gtest.h>

using namespace zolt;

namespace {

// Empty input counts as valid. The invalid rows cover a stray byte, truncated sequences, an
// overlong form, an encoded surrogate and a value above the Unicode maximum, all of which a UTF-8
// validator must reject.
TEST(Utf8, Validity) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"Temp", true},
      {"Temp\xc3\xa9", true},       // é
      {"\xf0\x9f\x98\x80", true},   // an emoji (4 bytes)
      {"Temp\xff", false},          // never valid
      {"\xc3", false},              // cut short
      {"\xc0\xaf", false},          // overlong "/"
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xe2\x82", false},          // cut short
  };
  for (const auto& [text, valid] : cases)
    EXPECT_EQ(platform::utf8::Valid(text), valid) << platform::utf8::Printable(text);
}

TEST(Utf8, EqualFoldBeyondAscii) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // Invalid bytes are compared as raw bytes. Identical invalid bytes still allow equality and
  // different ones do not, while the ASCII letters beside them are still folded.
  const Case cases[] = {
      {"Sales", "sALES", true},
      {"\xc3\x84pfel", "\xc3\xa4PFEL", true},          // Äpfel / äPFEL
      {"\xce\xa3\xce\x9f", "\xcf\x83\xce\xbf", true},  // ΣΟ / σο
      {"\xd0\x94\xd0\xb0", "\xd0\xb4\xd0\x90", true},  // Да / дА
      {"Sales", "Sale", false},
      {"\xc3\x84", "A", false},
      {"a\xff", "A\xff", true},  // same invalid byte
      {"a\xff", "a\xfe", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::utf8::EqualFold(c.a, c.b), c.equal)
        << platform::utf8::Printable(c.a) << " vs " << platform::utf8::Printable(c.b);
}

// The valid two-byte sequence and the control byte 0x01 pass through untouched. Only the stray
// byte becomes a four-character backslash escape.
TEST(Utf8, PrintableEscapesOnlyInvalidBytes) {
  EXPECT_EQ(platform::utf8::Printable("T\xc3\xa9mp\xff\x01"), "T\xc3\xa9mp\\xff\x01");
}

TEST(Utf8, AppendCodePointWritesOneToFourBytes) {
  struct Case {
    char32_t cp;
    const char* bytes;
  };
  // The cases sit on each side of every point where the encoded length grows (0x7F/0x80,
  // 0x7FF/0x800, 0xFFFF/0x10000), up to the largest code point 0x10FFFF.
  const Case cases[] = {{U'A', "A"},
                        {0x7F, "\x7f"},
                        {0x80, "\xc2\x80"},
                        {0xE9, "\xc3\xa9"},
                        {0x7FF, "\xdf\xbf"},
                        {0x800, "\xe0\xa0\x80"},
                        {0x20AC, "\xe2\x82\xac"},
                        {0xFFFF, "\xef\xbf\xbf"},
                        {0x10000, "\xf0\x90\x80\x80"},
                        {0x1F600, "\xf0\x9f\x98\x80"},
                        {0x10FFFF, "\xf4\x8f\xbf\xbf"}};
  for (const Case& c : cases) {
    // Starting from a non-empty string checks that the bytes are appended rather than replacing
    // the contents. The Valid check then ties the encoder and the validator together.
    std::string out = "x";
    platform::utf8::AppendCodePoint(out, c.cp);
    EXPECT_EQ(out, std::string("x") + c.bytes) << static_cast<unsigned>(c.cp);
    EXPECT_TRUE(platform::utf8::Valid(out)) << static_cast<unsigned>(c.cp);
  }
}

}  // namespace
