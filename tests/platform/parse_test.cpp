// The reading rules of platform/parse.
#include "platform/parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

using namespace zolt;

namespace {

// nullopt means the text is refused. Both rules need the whole text to be a number, with no
// surrounding spaces or trailing letters. Only ParseCReal accepts hexadecimal.
TEST(ParseReal, TheTwoRulesAgreeOnDecimalsAndDifferOnlyWhereTheirWritersDo) {
  struct Case {
    const char* text;
    std::optional<double> c;        // ParseCReal
    std::optional<double> decimal;  // ParseDecimalReal
  };
  const Case cases[] = {
      {"12.5", 12.5, 12.5},
      {"-3", -3, -3},
      {"+7", 7, 7},
      {"1e3", 1000, 1000},
      {".5", 0.5, 0.5},
      {"0x10", 16, std::nullopt},  // hexadecimal only by the C library's rule
      {"", std::nullopt, std::nullopt},
      {" 5", std::nullopt, std::nullopt},
      {"5 ", std::nullopt, std::nullopt},
      {"5abc", std::nullopt, std::nullopt},
      {"abc", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::ParseCReal(c.text), c.c) << c.text;
    EXPECT_EQ(platform::ParseDecimalReal(c.text), c.decimal) << c.text;
  }
  // Neither refuses what is not finite; callers decide.
  ASSERT_TRUE(platform::ParseCReal("inf"));
  EXPECT_TRUE(std::isinf(*platform::ParseCReal("inf")));
  ASSERT_TRUE(platform::ParseDecimalReal("nan"));
  EXPECT_TRUE(std::isnan(*platform::ParseDecimalReal("nan")));
}

// ParseFiniteDecimal also refuses nan, infinities, hexadecimal, and values that overflow to
// infinity such as 1e999. "5." is accepted, but a lone "." is not.
TEST(ParseReal, FiniteDecimalRefusesWhatIsNotWrittenAsDigits) {
  EXPECT_EQ(platform::ParseFiniteDecimal("2.5e-3"), 2.5e-3);
  EXPECT_EQ(platform::ParseFiniteDecimal("5."), 5);
  for (const char* text : {"nan", "Inf", "0x10", " 1", "1e999", "", "."})
    EXPECT_EQ(platform::ParseFiniteDecimal(text), std::nullopt) << text;
}

// ParseDigits takes only unsigned digits, up to 18446744073709551615. ParseInteger allows one
// leading sign and the long long range. One past either end of either range gives nullopt.
TEST(ParseWhole, DigitsAndSignedIntegersReadTheWholeTextWithinTheirType) {
  EXPECT_EQ(platform::ParseDigits("007"), 7u);
  EXPECT_EQ(platform::ParseDigits("18446744073709551615"), 18446744073709551615ull);
  EXPECT_EQ(platform::ParseInteger("+42"), 42);
  EXPECT_EQ(platform::ParseInteger("-9223372036854775808"), std::numeric_limits<long long>::min());
  for (const char* text : {"", "+5", "-5", " 5", "5 ", "5.0", "0x5", "18446744073709551616"})
    EXPECT_EQ(platform::ParseDigits(text), std::nullopt) << text;
  for (const char* text : {"", "+", "-", "+-5", "--5", "5a", "9223372036854775808", "-9223372036854775809"})
    EXPECT_EQ(platform::ParseInteger(text), std::nullopt) << text;
}

// EqualFold and Lower change only ASCII letters. Different punctuation never matches, and bytes
// above 127 are compared as they are.
TEST(LetterCase, OnlyAsciiLettersFold) {
  EXPECT_TRUE(platform::EqualFold("Sales", "sALES"));
  EXPECT_FALSE(platform::EqualFold("Sales", "Sale"));
  EXPECT_FALSE(platform::EqualFold("a-b", "a_b"));
  EXPECT_FALSE(platform::EqualFold("\xC4", "\xE4"));  // Latin-1 letters are not folded
  EXPECT_EQ(platform::Lower("MinMax-LOG 1"), "minmax-log 1");
}

}  // namespace
