/*
 * Shortest and Shortest32 write a double, or the double rounded to float, in the shortest text for
 * a chosen FloatStyle. Fixed writes a set number of decimals, and AppendFixed3 appends Fixed's
 * three-decimal form. JsonIndented and JsonCompact lay out Json values using these number forms.
 * Tables of value, style and expected text check each rule case by case.
 */
#include "platform/numfmt.h"

#include <gtest/gtest.h>

#include "platform/jsonw.h"

using namespace zolt;

namespace {

using platform::FloatStyle;

// single selects Shortest32, which works at float precision, so 1/3 shows as "0.33333334".
struct Case {
  double v;
  FloatStyle style;
  bool single;
  const char* want;
};

// Json style writes 1e20 in full but switches to an exponent at 1e21, and it uses one for 1e-7.
// General uses an exponent for 1234567, while Plain writes 1e-7 in full.
TEST(NumFmt, ShortestForms) {
  const Case cases[] = {
      {12.345, FloatStyle::Json, false, "12.345"},
      {0.1, FloatStyle::Json, false, "0.1"},
      {1e-7, FloatStyle::Json, false, "1e-07"},
      {1e21, FloatStyle::Json, false, "1e+21"},
      {1e20, FloatStyle::Json, false, "100000000000000000000"},
      {1234567, FloatStyle::General, false, "1.234567e+06"},
      {0.00001, FloatStyle::General, false, "1e-05"},
      {0.5, FloatStyle::General, false, "0.5"},
      {1.0 / 3, FloatStyle::General, true, "0.33333334"},
      {12.345, FloatStyle::ExpUpper, true, "1.2345E+01"},
      {0.1, FloatStyle::ExpUpper, true, "1E-01"},
      {1e-7, FloatStyle::Plain, false, "0.0000001"},
      {-0.125, FloatStyle::Plain, false, "-0.125"},
      {2.5, FloatStyle::Plain, false, "2.5"},
      {0, FloatStyle::General, false, "0"},
      {100, FloatStyle::General, false, "100"},
  };
  for (const auto& c : cases) {
    std::string got = c.single ? platform::Shortest32(c.v, c.style) : platform::Shortest(c.v, c.style);
    EXPECT_EQ(got, c.want) << c.v;
  }
}

TEST(NumFmt, FixedAndNonFinite) {
  EXPECT_EQ(platform::Fixed(1.5, 3), "1.500");
  EXPECT_EQ(platform::Fixed(-2, 3), "-2.000");
  EXPECT_EQ(platform::Shortest(std::nan("")), "NaN");
}

// The indented form adds one space per nesting level and ": " after each key. The compact form has
// no spaces, and both keep keys in insertion order.
TEST(JsonWriter, IndentedRecordLayout) {
  platform::Json j;
  j["Algokey"] = "iris_json";
  j["Forecastaccuracy"] = 0.912;
  j["Deployed"] = 0;
  EXPECT_EQ(platform::JsonIndented(j),
            "{\n \"Algokey\": \"iris_json\",\n \"Forecastaccuracy\": 0.912,\n \"Deployed\": 0\n}");
  EXPECT_EQ(platform::JsonCompact(j), "{\"Algokey\":\"iris_json\",\"Forecastaccuracy\":0.912,\"Deployed\":0}");
}

// ExpUpper keeps the exponent's sign and at least two digits, growing to three for 1e100. At float
// precision, -9999999999 becomes -1E+10, while Json style at double precision keeps every digit.
TEST(NumFmt, ExponentFormsKeepASignedTwoDigitExponent) {
  const std::pair<double, const char*> single[] = {
      {1e-7, "1E-07"}, {-9999999999.0, "-1E+10"}, {0, "0E+00"}, {0.912, "9.12E-01"}, {1.5e-5, "1.5E-05"}};
  for (const auto& [v, want] : single) EXPECT_EQ(platform::Shortest32(v, FloatStyle::ExpUpper), want) << v;
  EXPECT_EQ(platform::Shortest(1e100, FloatStyle::ExpUpper), "1E+100");
  EXPECT_EQ(platform::Shortest(-9999999999.0, FloatStyle::Json), "-9999999999");
  EXPECT_EQ(platform::Shortest(-999, FloatStyle::Json), "-999");
  EXPECT_EQ(platform::Fixed(0.0005, 3), "0.001");
  EXPECT_EQ(platform::Fixed(-999, 3), "-999.000");
}

// Each nested level indents one more space, and an empty object is written "{}". Quote, backslash,
// newline and tab are escaped, but <&> is not. Parsing the indented text restores the string, and
// malformed text makes JsonParse return false.
TEST(JsonWriter, NestedIndentationAndEscapes) {
  platform::Json j;
  j["a"] = platform::Json::array({1, "x"});
  j["b"] = platform::Json::object({{"c", 1e-7}});
  j["e"] = platform::Json::object();
  j["s"] = "q\"\\\n\t<&>";
  EXPECT_EQ(platform::JsonIndented(j),
            "{\n \"a\": [\n  1,\n  \"x\"\n ],\n \"b\": {\n  \"c\": 1e-07\n },\n \"e\": {},\n"
            " \"s\": \"q\\\"\\\\\\n\\t<&>\"\n}");
  platform::Json back;
  EXPECT_TRUE(platform::JsonParse(platform::JsonIndented(j), back));
  EXPECT_EQ(back["s"], "q\"\\\n\t<&>");
  EXPECT_FALSE(platform::JsonParse("{not json", back));
}

}  // namespace

namespace {

// The cases include negative zero, halfway-looking values such as 0.0015 and 2.675, large values
// and a tiny negative. For each, AppendFixed3 must append exactly what Fixed(v, 3) returns.
TEST(AppendFixed3, AppendsWhatFixedGivesWithThreeDecimals) {
  const double cases[] = {0, -0.0, 0.0005, 0.0015, 1.2345, -2.5, 999.9995, 123456.789, 1e15, 2.675, -1e-9};
  for (double v : cases) {
    std::string out = "x";
    platform::AppendFixed3(out, v);
    EXPECT_EQ(out, "x" + platform::Fixed(v, 3)) << v;
  }
}

}  // namespace
