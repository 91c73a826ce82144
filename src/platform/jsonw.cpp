#include "platform/jsonw.h"

#include "platform/numfmt.h"

namespace platform {
namespace {

void Write(const Json& v, int indent, int depth, std::string& out);

void NewLine(int indent, int depth, std::string& out) {
  if (indent <= 0) return;
  out.push_back('\n');
  out.append(static_cast<size_t>(indent * depth), ' ');
}

void WriteObject(const Json& v, int indent, int depth, std::string& out) {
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
    out += JsonQuote(it.key());
    out += indent > 0 ? ": " : ":";
    Write(it.value(), indent, depth + 1, out);
  }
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
    case Json::value_t::string: out += JsonQuote(v.get_ref<const std::string&>()); break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(v.get<long long>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<unsigned long long>()); break;
    case Json::value_t::number_float: out += Shortest(v.get<double>(), FloatStyle::Json); break;
    default: out += "null"; break;
  }
}

}  // namespace

std::string JsonQuote(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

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
  out = Json::parse(text.begin(), text.end(), nullptr, false);
  return !out.is_discarded();
}

}  // namespace platform
