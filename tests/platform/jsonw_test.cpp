// Records written member by member read exactly like the indented form of the
// same record built as a Json value.
#include "platform/jsonw.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>

using namespace zolt;

namespace {

// Every number, text and integer goes both into a Json value and through JsonRecordWriter, in the
// same order, and the two outputs must match byte for byte. The cases cover exponents, NaN, quotes
// and backslashes in keys and values, control characters, UTF-8 and the integer extremes.
TEST(JsonRecordWriter, WritesTheIndentedLayout) {
  platform::Json j;
  std::string out;
  platform::JsonRecordWriter w(out);
  const struct {
    const char* key;
    double value;
  } numbers[] = {{"zero", 0}, {"tenth", 0.1}, {"tiny", 1e-7}, {"neg", -4}, {"huge", 1e21}, {"nan", std::nan("")}};
  for (const auto& n : numbers) {
    j[n.key] = n.value;
    w.Number(n.key, n.value);
  }
  const struct {
    const char* key;
    const char* value;
  } texts[] = {{"plain", "b_json"},
               {"empty", ""},
               {"quote\"key", "a\"b\\c"},
               {"controls", "l1\nl2\r\t\x01\x1f"},
               {"utf8", "caf\xc3\xa9"}};
  for (const auto& t : texts) {
    j[t.key] = t.value;
    w.Text(t.key, t.value);
  }
  // Each key is built from its value, so each of the four integers gets its own member.
  for (long long v : {0LL, -3LL, LLONG_MIN, LLONG_MAX}) {
    const std::string key = "int" + std::to_string(v);
    j[key] = v;
    w.Integer(key, v);
  }
  w.End();
  EXPECT_EQ(out, platform::JsonIndented(j));

  std::string empty;
  // A writer ended with no members must still produce the indented empty object.
  platform::JsonRecordWriter(empty).End();
  EXPECT_EQ(empty, platform::JsonIndented(platform::Json::object()));
}

}  // namespace
