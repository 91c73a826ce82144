/*
 * Writes nlohmann ordered JSON values as text, either indented by one blank per level or compact,
 * and escapes strings itself. Write picks a writer by value type. Objects and arrays recurse with
 * depth plus one, and NewLine adds a line break and indentation only when indent is positive, so
 * an indent of 0 gives the compact form. JsonRecordWriter appends members straight into a caller's
 * string in the same layout as JsonIndented: Key opens the record before the first member and puts
 * a comma before each later one, and End closes it. JsonParse reports bad text through its result
 * instead of throwing.
 */
#include "platform/jsonw.h"

#include <charconv>

#include "platform/numfmt.h"

namespace zolt::platform {
namespace {

// Declared ahead because WriteObject and WriteArray recurse into it.
void Write(const Json& v, int indent, int depth, std::string& out);

// With indent 1 and depth 2 this appends a line break and two blanks. With indent 0 it appends
// nothing, which is what makes the output compact.
void NewLine(int indent, int depth, std::string& out) {
  if (indent <= 0) return;
  out.push_back('\n');
  out.append(static_cast<size_t>(indent * depth), ' ');
}

void WriteObject(const Json& v, int indent, int depth, std::string& out) {
  // An empty object is written as {} with no line break inside, which matches
  // JsonRecordWriter::End for a record with no members.
  if (v.empty()) {
    out += "{}";
    return;
  }
  out.push_back('{');
  bool first = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!first) out.push_back(',');
    first = false;
    NewLine(indent, depth + 1, out);
    AppendJsonQuoted(out, it.key());
    out += indent > 0 ? ": " : ":";
    Write(it.value(), indent, depth + 1, out);
  }
  // The closing brace goes back to the parent's depth, so at depth 0 it starts its own line with
  // no blank before it.
  NewLine(indent, depth, out);
  out.push_back('}');
}

void WriteArray(const Json& v, int indent, int depth, std::string& out) {
  if (v.empty()) {
    out += "[]";
    return;
  }
  out.push_back('[');
  bool first = true;
  for (const auto& item : v) {
    if (!first) out.push_back(',');
    first = false;
    NewLine(indent, depth + 1, out);
    Write(item, indent, depth + 1, out);
  }
  NewLine(indent, depth, out);
  out.push_back(']');
}

void Write(const Json& v, int indent, int depth, std::string& out) {
  switch (v.type()) {
    case Json::value_t::object: WriteObject(v, indent, depth, out); break;
    case Json::value_t::array: WriteArray(v, indent, depth, out); break;
    case Json::value_t::string: AppendJsonQuoted(out, v.get_ref<const std::string&>()); break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    // Signed and unsigned integers are kept apart, so an unsigned value above the largest long
    // long keeps its exact digits.
    case Json::value_t::number_integer: out += std::to_string(v.get<long long>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<unsigned long long>()); break;
    case Json::value_t::number_float: AppendShortest(out, v.get<double>(), FloatStyle::Json); break;
    // Null, and any kind not listed above, such as a discarded value, is written as null.
    default: out += "null"; break;
  }
}

}  // namespace

void AppendJsonQuoted(std::string& out, std::string_view text) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  size_t plain = 0;  // start of the run of characters copied as they are
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes from 0x20 upward other than quote and backslash are copied unchanged in runs. The cast
    // to unsigned char keeps UTF-8 bytes of 0x80 and above in this path.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // The pending run is flushed before the escape, so the output keeps the input's order.
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
  }
  out.append(text.substr(plain));
  out.push_back('"');
}

std::string JsonQuote(std::string_view text) {
  std::string out;
  // This reserves a lower bound: the text plus its two quotes. Escapes can make the result longer.
  out.reserve(text.size() + 2);
  AppendJsonQuoted(out, text);
  return out;
}

// The first member opens the record and each later one is preceded by a comma. The caller must
// append exactly one value after the returned string.
std::string& JsonRecordWriter::Key(std::string_view key) {
  out_.append(empty_ ? "{\n " : ",\n ");
  empty_ = false;
  AppendJsonQuoted(out_, key);
  out_.append(": ");
  return out_;
}

void JsonRecordWriter::Text(std::string_view key, std::string_view value) { AppendJsonQuoted(Key(key), value); }

void JsonRecordWriter::Number(std::string_view key, double value) { AppendShortest(Key(key), value, FloatStyle::Json); }

void JsonRecordWriter::Integer(std::string_view key, long long value) {
  char buf[24];
  Key(key).append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

// A record with no members becomes {}, exactly as JsonIndented writes an empty object.
void JsonRecordWriter::End() { out_.append(empty_ ? "{}" : "\n}"); }

std::string JsonIndented(const Json& value) {
  std::string out;
  Write(value, 1, 0, out);
  return out;
}

std::string JsonCompact(const Json& value) {
  std::string out;
  Write(value, 0, 0, out);
  return out;
}

bool JsonParse(std::string_view text, Json& out) {
  // No callback is passed and exceptions are off, so invalid text yields a discarded value instead
  // of throwing.
  out = Json::parse(text.begin(), text.end(), nullptr, false);
  return !out.is_discarded();
}

}  // namespace zolt::platform
