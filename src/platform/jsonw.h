#pragma once
// JSON texts as the service stores and returns them. Records keep their member
// order (ordered_json) and are written with one blank of indentation per level,
// one member per line and no line end after the closing brace.
#include <nlohmann/json.hpp>
#include <string>

namespace platform {

using Json = nlohmann::ordered_json;

// One-blank indented form used by every stored or returned record.
std::string JsonIndented(const Json& value);
// Compact form without blanks or line ends.
std::string JsonCompact(const Json& value);
// A JSON string literal with its quotes.
std::string JsonQuote(std::string_view text);
// Parses text; on failure returns false and leaves `out` discarded.
bool JsonParse(std::string_view text, Json& out);

}  // namespace platform
