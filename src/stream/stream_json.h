#pragma once
// Reading the texts that the stream endpoints receive from the stream platform:
// an HTML-escaped settings-file path, the training or observation JSON taken
// from a topic or from a topic-id file, and the variable objects inside it.
//
// Shape of the data (both /tarsktraining and the anomaly endpoints):
//   {"RowsAlignedData":[{"TrainingData":"[{...}\n{...}]", ...}, ...]}
// `TrainingData` is a text (a JSON string, or a raw array) holding variable
// objects such as {"Independentvariable":"temp","Values":[1,2,3],"rows":3}
// between one opening and one closing bracket, separated by commas or line
// breaks.
//
// Typical use:
//   auto obj = FirstJsonObject(consumed);            // lenient, first object only
//   for (const auto& element : obj.value["RowsAlignedData"]) {
//     auto vars = VariableObjects(TrainingDataText(element));
//     for (const auto& v : vars.value) ... ValueText(v["Values"][i]) ...
//   }
//
// Untrusted input: every reader here bounds its nesting depth and never reads
// past its text; nothing here prints console lines.
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/jsonw.h"

namespace zolt::stream {

// Deepest nesting of objects and arrays the readers accept.
inline constexpr int kMaxJsonDepth = 256;

// HTML unescaping: numeric entities (&#92; &#x5C;, the semicolon optional) and
// named ones (the XML five, the HTML Latin-1 set and the HTML names of ASCII
// punctuation such as &sol; and &bsol;). &amp, &lt, &gt, &quot and &nbsp are
// also read without their semicolon. Numeric entities 0x80-0x9F are read as
// Windows-1252 characters; 0, surrogates and values past U+10FFFF become
// U+FFFD. Unknown names stay as written.
std::string HtmlUnescape(std::string_view text);

// The first JSON object of a text, read leniently:
//   - reading starts at the first "{"; whatever precedes it is ignored;
//   - text after the end of that object is ignored (the comma the topic reader
//     appends, the texts of further partitions);
//   - a missing final brace is tolerated when only that brace is missing
//     (trailing blanks and commas before the end are dropped);
//   - a "{" where a member name is expected ends the object before the comma:
//     it is the start of the next partition's text, whose first object lost
//     its closing brace to the topic reader's comma.
// Error when there is no "{", the object is not valid JSON, or it nests deeper
// than kMaxJsonDepth.
platform::Result<platform::Json> FirstJsonObject(std::string_view text);

// The text of an element's `TrainingData`: a string's content, or the compact
// JSON of any other value (a raw array). Empty when the member is absent.
std::string TrainingDataText(const platform::Json& element);

// Splits a `TrainingData` text into the texts of its variable objects: the
// first and last characters (the brackets) are dropped, then each top-level
// {...} is one piece; commas and blanks or line breaks between pieces are
// skipped. Anything else between pieces comes back as a piece of its own (so
// the parse below refuses it). A text shorter than two characters has none.
// An object without its closing brace is returned up to the end of the text.
std::vector<std::string_view> SplitVariableObjects(std::string_view trainingdata);

// The parsed variable objects of a `TrainingData` text. Error when a piece is
// not a JSON object or nests deeper than kMaxJsonDepth.
platform::Result<std::vector<platform::Json>> VariableObjects(std::string_view trainingdata);

// A value as a text of a data row: a string's content; a number as a double in
// the shortest form that reads back to the same value (3.0 -> "3", 1e-07);
// true/false; "" for null; the compact JSON of arrays and objects.
std::string ValueText(const platform::Json& value);

// The content of a topic-id file: one double-quoted JSON string (backslash
// escapes, \uXXXX included), blanks and line breaks around it allowed. A file
// that is not such a string yields empty text.
std::string UnquoteTopicFile(std::string_view content);

// `path` with every backslash turned into a forward slash.
std::string ForwardSlashes(std::string path);

}  // namespace zolt::stream
