#pragma once
// JSON texts as the service stores and returns them. Records keep their member
// order (ordered_json) and are written with one blank of indentation per level,
// one member per line and no line end after the closing brace.
#include <nlohmann/json.hpp>
#include <string>

namespace zolt::platform {

using Json = nlohmann::ordered_json;

// One-blank indented form used by every stored or returned record.
std::string JsonIndented(const Json& value);
// Compact form without blanks or line ends.
std::string JsonCompact(const Json& value);
// A JSON string literal with its quotes.
std::string JsonQuote(std::string_view text);
// Appends JsonQuote(text) to `out`.
void AppendJsonQuoted(std::string& out, std::string_view text);

// Writes a record of plain members (texts and numbers) straight into `out`, in
// exactly the JsonIndented layout, without building a Json value first: for
// replies written on every request.
//   JsonRecordWriter w(out);
//   w.Number("Plexaprediction", 4.5);
//   w.Text("Algo", algo);
//   w.End();
class JsonRecordWriter {
 public:
  explicit JsonRecordWriter(std::string& out) : out_(out) {}
  void Text(std::string_view key, std::string_view value);
  void Number(std::string_view key, double value);
  void Integer(std::string_view key, long long value);
  // Closes the record; no member may be added after.
  void End();
  // The start of a member whose value the caller appends to `out` itself.
  std::string& Key(std::string_view key);

 private:
  std::string& out_;
  bool empty_ = true;
};
// Parses text; on failure returns false and leaves `out` discarded.
bool JsonParse(std::string_view text, Json& out);

}  // namespace zolt::platform
