// Reading stream texts: HTML unescaping, the lenient first object, the
// variable objects of TrainingData, value texts and topic-id files.
#include "stream/stream_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zolt;

namespace {

using platform::Json;

// Numeric references take decimal or hex with x or X and an optional ";". Decoding is one pass, so
// "&amp;lt;" stays "&lt;". Some legacy names work without ";" but "&sol" does not. Each of the
// four invalid numbers (zero, a surrogate, above the largest code point, an overflowing value)
// turns into the same three-byte sequence. Unknown or empty references, and a trailing "&", are
// left as they are.
TEST(HtmlUnescape, NamedAndNumericEntities) {
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"C:&#92;tarsk&#x5C;tarsk.env", "C:\\tarsk\\tarsk.env"},
      {"C:&bsol;tarsk&sol;tarsk.env", "C:\\tarsk/tarsk.env"},
      {"a&amp;b &lt;c&gt; &quot;d&quot; &apos;e&#39;", "a&b <c> \"d\" 'e'"},
      {"&amp;lt;", "&lt;"},                                // one pass only
      {"&amp b &lt&gt &quot&nbsp;", "& b <> \"\xC2\xA0"},  // legacy names without ";"
      {"&sol x", "&sol x"},                                // other names need their ";"
      {"&copy;&eacute;&yuml;&AElig;", "\xC2\xA9\xC3\xA9\xC3\xBF\xC3\x86"},
      {"&#65&#x42;&#X43;", "ABC"},               // semicolon optional, x or X
      {"&#128;&#x9F;", "\xE2\x82\xAC\xC5\xB8"},  // Windows-1252 range
      {"&#0;&#xD800;&#1114112;&#99999999999999999999999;", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"&#x1F600;", "\xF0\x9F\x98\x80"},
      {"&bogus; & &# &#x; &;", "&bogus; & &# &#x; &;"},  // unknown or empty stays
      {"ends with &", "ends with &"},
      {"plain/path.env", "plain/path.env"},
  };
  // The input is printed with a failure because the expected outputs hold raw bytes that are hard
  // to match back to a row.
  for (const auto& c : cases) EXPECT_EQ(stream::HtmlUnescape(c.in), c.out) << c.in;
}

// Reading starts at the first "{". Braces and escaped quotes inside strings are skipped, and
// reading stops where the object closes. A missing final brace, or a comma in its place, is
// accepted. When two cut partitions follow each other only the first object is kept, and a lone
// "{" gives an empty object.
TEST(FirstJsonObject, ReadsTheFirstObjectLeniently) {
  struct Case {
    const char* in;
    const char* compact;
  } cases[] = {
      {R"({"a":1})", R"({"a":1})"},
      {R"(noise {"a":1}, trailing text)", R"({"a":1})"},
      {R"({"a":1},)", R"({"a":1})"},              // the topic reader's comma
      {"{\"a\":1, \n", R"({"a":1})"},             // final brace replaced by the comma
      {R"({"a":1)", R"({"a":1})"},                // final brace missing
      {R"({"a":"}{,{"},)", R"({"a":"}{,{"})"},    // braces inside strings
      {R"({"a":"q\"}"})", R"({"a":"q\"}"})"},     // escaped quote
      {R"({"a":[1],{"a":[2],)", R"({"a":[1]})"},  // two partitions, both cut
      {R"({"a":{"b":[1,2]},"c":3}{"a":2})", R"({"a":{"b":[1,2]},"c":3})"},
      {R"([1,{"a":1}])", R"({"a":1})"},  // starts at the first "{"
      {"{", "{}"},
  };
  for (const auto& c : cases) {
    auto r = stream::FirstJsonObject(c.in);
    ASSERT_FALSE(r.err) << c.in << ": " << r.err.text();
    // Both sides are compared in compact form, so spacing in the input does not matter.
    EXPECT_EQ(platform::JsonCompact(r.value), c.compact) << c.in;
  }
}

// Refused: no "{" at all, more than the final closer missing, input that ends inside a string, a
// mismatched bracket, invalid JSON, and nesting beyond kMaxJsonDepth.
TEST(FirstJsonObject, RefusesWhatIsNoObject) {
  // Five array levels beyond kMaxJsonDepth inside one object.
  std::string deep =
      "{\"a\":" + std::string(stream::kMaxJsonDepth + 5, '[') + std::string(stream::kMaxJsonDepth + 5, ']') + "}";
  const std::string cases[] = {
      "",
      "[1,2,3]",
      "just text",
      R"({"a":[1,2)",   // more than the final brace missing
      R"({"a":"open)",  // inside a string at the end
      R"({"a":1])",     // mismatched bracket
      R"({"a" 1})",     // not JSON
      R"({"a":1,"b":})",
      deep,
  };
  for (const auto& c : cases) EXPECT_TRUE(stream::FirstJsonObject(c).err) << c.substr(0, 40);
}

// The outer brackets are removed and top-level pieces are split on commas and line breaks, with
// braces inside strings skipped. Text between objects becomes a piece of its own ("junk"), and an
// unclosed object runs to the end. "[]", "[" and the empty text give no pieces.
TEST(VariableObjects, SplitsOnCommasAndLineBreaks) {
  struct Case {
    const char* in;
    std::vector<std::string> pieces;
  } cases[] = {
      {"[{\"a\":1}\n{\"b\":2}]", {R"({"a":1})", R"({"b":2})"}},
      {"[{\"a\":1},\r\n {\"b\":\"x}\"},{\"c\":[{}]}]", {R"({"a":1})", R"({"b":"x}"})", R"({"c":[{}]})"}},
      {"[{\"a\":1} junk {\"b\":2}]", {R"({"a":1})", "junk", R"({"b":2})"}},
      {"[{\"a\":1]", {R"({"a":1)"}},  // unclosed: up to the end
      {"[]", {}},
      {"[", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto pieces = stream::SplitVariableObjects(c.in);
    // Copied into std::string so the comparison with the expected vector works whatever element
    // type the split returns.
    std::vector<std::string> got(pieces.begin(), pieces.end());
    EXPECT_EQ(got, c.pieces) << c.in;
  }

  // Each piece is parsed into its own object, in order, so member values can be read by index and
  // key.
  auto ok = stream::VariableObjects("[{\"Independentvariable\":\"x\",\"Values\":[1,2]}\n{\"rows\":\"2\"}]");
  ASSERT_FALSE(ok.err) << ok.err.text();
  ASSERT_EQ(ok.value.size(), 2u);
  EXPECT_EQ(ok.value[0]["Independentvariable"], "x");
  EXPECT_EQ(ok.value[1]["rows"], "2");

  // Only one level beyond kMaxJsonDepth here, which is already enough to be refused.
  std::string deep =
      "[{\"a\":" + std::string(stream::kMaxJsonDepth + 1, '[') + std::string(stream::kMaxJsonDepth + 1, ']') + "}]";
  // A single bad piece fails the whole call, and the returned list is empty rather than partial.
  for (const std::string& bad :
       {std::string("[{\"a\":1} junk]"), std::string("[{\"a\":1]"), std::string("[{\"a\" 1}]"), deep}) {
    auto r = stream::VariableObjects(bad);
    EXPECT_TRUE(r.err) << bad.substr(0, 40);
    EXPECT_TRUE(r.value.empty());
  }
}

// A string member is returned as it is. An array member is written out compact, so 1.0 becomes 1.
// A missing member, or an element that is not an object, gives "".
TEST(VariableObjects, TrainingDataIsATextOrARawArray) {
  Json element = Json::parse(R"({"TrainingData":"[{\"a\":1}\n{\"b\":2}]"})");
  EXPECT_EQ(stream::TrainingDataText(element), "[{\"a\":1}\n{\"b\":2}]");
  element = Json::parse(R"({"TrainingData":[{"a":1.0},{"b":"x"}]})");
  EXPECT_EQ(stream::TrainingDataText(element), R"([{"a":1},{"b":"x"}])");
  EXPECT_EQ(stream::TrainingDataText(Json::parse(R"({"Other":1})")), "");
  EXPECT_EQ(stream::TrainingDataText(Json::parse("[1]")), "");
}

// Strings lose their quotes and numbers print in shortest form with a two-digit exponent
// ("1e-07"), while null gives "". The largest unsigned 64-bit value comes back rounded, so
// integers are formatted through a double.
TEST(ValueText, StringsAsTheyAreNumbersShortest) {
  struct Case {
    const char* json;
    const char* text;
  } cases[] = {
      {R"("a,b")", "a,b"}, {"3", "3"},        {"3.0", "3"},         {"-2.50", "-2.5"},
      {"0.1", "0.1"},      {"1e-7", "1e-07"}, {"1e21", "1e+21"},    {"123456.789", "123456.789"},
      {"true", "true"},    {"null", ""},      {"[1,2.0]", "[1,2]"}, {"18446744073709551615", "18446744073709552000"},
  };
  for (const auto& c : cases) EXPECT_EQ(stream::ValueText(Json::parse(c.json)), c.text) << c.json;
}

// Surrounding whitespace, including "\r\n", is trimmed, and exactly one JSON string must remain;
// its escapes are then decoded. Anything else, such as an object, an unterminated string, a number
// or the empty text, gives "".
TEST(TopicFile, UnquotesOneJsonString) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {R"("{\"a\":1}")", R"({"a":1})"},
      {"  \"{\\\"a\\\":1}\"\r\n", R"({"a":1})"},
      {R"("C:\\data\\x \u003c\n")", "C:\\data\\x <\n"},
      {R"({"a":1})", ""},  // not a quoted string
      {R"("open)", ""},
      {R"("a"b")", ""},
      {"42", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(stream::UnquoteTopicFile(c.in), c.out) << c.in;
  // Each backslash is replaced by a forward slash.
  EXPECT_EQ(stream::ForwardSlashes("C:\\data\\topicid7_x.json"), "C:/data/topicid7_x.json");
}

}  // namespace
