/*
 * Turns the texts the stream endpoints receive into strings and JSON. HtmlUnescape decodes
 * entities through a name table built once and through the numeric rules. One string-aware bracket
 * scanner, ScanObject, bounds every JSON piece before the recursive parser sees it.
 * FirstJsonObject uses it to find or close the first object, SplitVariableObjects uses it to cut a
 * TrainingData text into pieces, and IsWholeObject uses it to refuse unbalanced or too deep
 * pieces. The rest turns parsed values and file contents into plain text.
 */
#include "stream/stream_json.h"

#include <array>
#include <unordered_map>

#include "platform/numfmt.h"
#include "platform/utf8.h"

namespace zolt::stream {
namespace {

constexpr size_t npos = std::string_view::npos;

// ---------------------------------------------------------------------------
// HTML entities

// What browsers read for the numeric entities 0x80-0x9F (Windows-1252).
constexpr std::array<char32_t, 32> kWindows1252 = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                                   0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                                   0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                                   0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Names of U+00A0 ... U+00FF in code point order.
constexpr std::array<std::string_view, 96> kLatin1 = {
    "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",    "copy",   "ordf",
    "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn", "sup2",   "sup3",   "acute",  "micro",
    "para",   "middot", "cedil",  "sup1",   "ordm",   "raquo",  "frac14", "frac12", "frac34", "iquest", "Agrave",
    "Aacute", "Acirc",  "Atilde", "Auml",   "Aring",  "AElig",  "Ccedil", "Egrave", "Eacute", "Ecirc",  "Euml",
    "Igrave", "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde", "Ouml",
    "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",  "szlig",  "agrave", "aacute",
    "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil", "egrave", "eacute", "ecirc",  "euml",   "igrave",
    "iacute", "icirc",  "iuml",   "eth",    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide",
    "oslash", "ugrave", "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml"};

// name views point at string literals, which live for the whole program, so the table keys never
// dangle.
struct Named {
  std::string_view name;
  char32_t cp;
};

// The XML five and the HTML names of ASCII characters.
constexpr Named kAscii[] = {{"Tab", '\t'},         {"NewLine", '\n'},
                            {"excl", '!'},         {"quot", '"'},
                            {"QUOT", '"'},         {"num", '#'},
                            {"dollar", '$'},       {"percnt", '%'},
                            {"amp", '&'},          {"AMP", '&'},
                            {"apos", '\''},        {"lpar", '('},
                            {"rpar", ')'},         {"ast", '*'},
                            {"midast", '*'},       {"plus", '+'},
                            {"comma", ','},        {"period", '.'},
                            {"sol", '/'},          {"colon", ':'},
                            {"semi", ';'},         {"lt", '<'},
                            {"LT", '<'},           {"equals", '='},
                            {"gt", '>'},           {"GT", '>'},
                            {"quest", '?'},        {"commat", '@'},
                            {"lsqb", '['},         {"lbrack", '['},
                            {"bsol", '\\'},        {"rsqb", ']'},
                            {"rbrack", ']'},       {"Hat", '^'},
                            {"lowbar", '_'},       {"UnderBar", '_'},
                            {"grave", '`'},        {"DiacriticalGrave", '`'},
                            {"lcub", '{'},         {"lbrace", '{'},
                            {"verbar", '|'},       {"vert", '|'},
                            {"VerticalLine", '|'}, {"rcub", '}'},
                            {"rbrace", '}'}};

// Names that are also read without their semicolon.
constexpr std::string_view kLegacy[] = {"amp", "lt", "gt", "quot", "nbsp"};

// The table is built on the first call under the language's thread-safe static initialisation and
// never deleted, so every later lookup sees the same map.
const std::unordered_map<std::string_view, char32_t>& EntityTable() {
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string_view, char32_t>();
    for (const Named& n : kAscii) t->emplace(n.name, n.cp);
    // Position i stands for U+00A0 + i: "copy" at index 9 maps to U+00A9.
    for (size_t i = 0; i < kLatin1.size(); ++i) t->emplace(kLatin1[i], static_cast<char32_t>(0xA0 + i));
    return t;
  }();
  return *table;
}

bool IsAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char32_t NumericCodePoint(unsigned long long x) {
  // The 0x80-0x9F test comes first: &#150; (0x96) takes its character from kWindows1252[0x16].
  if (x >= 0x80 && x <= 0x9F) return kWindows1252[x - 0x80];
  // Zero, surrogate halves and values above U+10FFFF become U+FFFD, so AppendCodePoint only gets
  // scalar values.
  if (x == 0 || (x >= 0xD800 && x <= 0xDFFF) || x > 0x10FFFF) return 0xFFFD;
  return static_cast<char32_t>(x);
}

// Reads a numeric entity starting after "&#"; returns the characters used
// (0 when there are no digits, so the text stays as written).
size_t ReadNumeric(std::string_view text, size_t pos, std::string& out) {
  size_t i = pos;
  // An "x" or "X" right after "&#" selects hexadecimal; with no digits after it, the entity is
  // refused.
  const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
  if (hex) ++i;
  const size_t digits_at = i;
  unsigned long long x = 0;
  for (; i < text.size(); ++i) {
    const int d = hex ? HexDigit(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
    if (d < 0) break;
    // Once x passes 0x10FFFF it stops growing, so a long run of digits cannot overflow and still
    // ends as U+FFFD.
    if (x <= 0x10FFFF) x = x * (hex ? 16 : 10) + static_cast<unsigned>(d);  // saturates past the range
  }
  // "&#;" or "&#x;" have no digits, so returning 0 makes the caller copy the "&" and the rest as
  // plain text.
  if (i == digits_at) return 0;
  if (i < text.size() && text[i] == ';') ++i;
  platform::utf8::AppendCodePoint(out, NumericCodePoint(x));
  // The count starts at pos, just after "&#", and the caller adds one for the "#": "&#92;" returns
  // 3.
  return i - pos;
}

// Reads a named entity starting after "&"; returns the characters used (0: unknown).
size_t ReadNamed(std::string_view text, size_t pos, std::string& out) {
  size_t i = pos;
  while (i < text.size() && IsAlnum(text[i])) ++i;
  // The name is the whole run of letters and digits, so "&ampx;" looks up "ampx" and stays as
  // written.
  const std::string_view name = text.substr(pos, i - pos);
  if (name.empty()) return 0;
  const auto& table = EntityTable();
  auto it = table.find(name);
  if (it == table.end()) return 0;
  if (i < text.size() && text[i] == ';') {
    platform::utf8::AppendCodePoint(out, it->second);
    return i + 1 - pos;
  }
  // Without a semicolon only the five legacy names are read: "&lt" becomes "<", but "&copy" stays
  // as written.
  for (std::string_view legacy : kLegacy) {
    if (legacy == name) {
      platform::utf8::AppendCodePoint(out, it->second);
      return i - pos;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Brace matching

// What a string-aware scan of one object found.
struct Scan {
  size_t end = npos;  // one past the matching closing brace
  size_t cut = npos;  // a member-separating comma followed by "{" (only when asked)
  size_t open = 0;    // brackets still open when the text ended
  bool in_string = false;
  bool broken = false;  // too deep, or a closing bracket that does not match
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipBlanks(std::string_view text, size_t i) {
  while (i < text.size() && IsBlank(text[i])) ++i;
  return i;
}

// Scans from `start` (a "{") to its matching "}".
Scan ScanObject(std::string_view text, size_t start, bool cut_at_next_object) {
  Scan s;
  // Holds the closer each open bracket expects, innermost last; its size is the nesting depth.
  std::string stack;
  for (size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (s.in_string) {
      // A backslash skips the next character, so an escaped quote does not end the string. A
      // backslash at the very end leaves in_string set.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        s.in_string = false;
      }
      continue;
    }
    if (c == '"') {
      s.in_string = true;
    } else if (c == '{' || c == '[') {
      // At most kMaxJsonDepth brackets may be open at once; one more marks the scan broken.
      if (stack.size() >= static_cast<size_t>(kMaxJsonDepth)) {
        s.broken = true;
        return s;
      }
      stack.push_back(c == '{' ? '}' : ']');
    } else if (c == '}' || c == ']') {
      // A closer with nothing open, or of the other kind as in "{]", also marks it broken.
      if (stack.empty() || stack.back() != c) {
        s.broken = true;
        return s;
      }
      stack.pop_back();
      // Only the outermost closer ends the scan, with end one past it.
      if (stack.empty()) {
        s.end = i + 1;
        return s;
      }
    } else if (c == ',' && cut_at_next_object && stack.size() == 1) {
      const size_t next = SkipBlanks(text, i + 1);
      if (next < text.size() && text[next] == '{') {
        s.cut = i;
        return s;
      }
    }
  }
  // The text ran out: end and cut stay npos, and open tells how many brackets were never closed.
  s.open = stack.size();
  return s;
}

// One balanced object from the first to the last character, nested no deeper
// than the limit (the JSON parser recurses per level).
bool IsWholeObject(std::string_view piece) {
  if (piece.empty() || piece.front() != '{') return false;
  const Scan s = ScanObject(piece, 0, false);
  // end equal to the size means nothing follows the brace: "{}x" fails because end is 2 and the
  // size is 3.
  return !s.broken && s.end == piece.size();
}

platform::Result<platform::Json> ParseObject(std::string_view text) {
  platform::Result<platform::Json> r;
  // Arrays and scalars are refused like parse failures, and the value is reset to null on error.
  if (!platform::JsonParse(text, r.value) || !r.value.is_object()) {
    r.value = platform::Json();
    r.err = platform::Error::Of("not a JSON object");
  }
  return r;
}

}  // namespace

std::string HtmlUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Bytes other than "&" are copied unchanged, so UTF-8 sequences pass through untouched.
    if (text[i] != '&') {
      out.push_back(text[i]);
      continue;
    }
    size_t used = 0;  // characters after the "&"
    if (i + 1 < text.size() && text[i + 1] == '#') {
      const size_t n = ReadNumeric(text, i + 2, out);
      if (n != 0) used = n + 1;
    } else {
      used = ReadNamed(text, i + 1, out);
    }
    if (used == 0) {
      // An entity that was not read keeps its "&", and later iterations copy the characters after
      // it.
      out.push_back('&');
      continue;
    }
    // Moves i to the entity's last character, and the loop's increment steps past it: for "&#92;",
    // i goes from the "&" to the ";".
    i += used;
  }
  return out;
}

platform::Result<platform::Json> FirstJsonObject(std::string_view text) {
  const size_t start = text.find('{');
  if (start == npos) return {platform::Json(), platform::Error::Of("no JSON object")};
  const Scan s = ScanObject(text, start, true);
  if (s.broken) return {platform::Json(), platform::Error::Of("not a JSON object")};
  // A balanced object is parsed alone, so what follows it (the reader's comma, later partitions)
  // never reaches the parser.
  if (s.end != npos) return ParseObject(text.substr(start, s.end - start));
  std::string closed;
  if (s.cut != npos) {
    // Keeps the object up to the separating comma and closes it: {"a":1,{"b":2} becomes {"a":1}.
    closed = std::string(text.substr(start, s.cut - start));
  } else {
    // Only one missing brace can be supplied: {"a":[1,2 leaves two brackets open and fails, and so
    // does an unterminated string.
    if (s.in_string || s.open != 1) return {platform::Json(), platform::Error::Of("not a JSON object")};
    std::string_view rest = text.substr(start);
    while (!rest.empty() && (IsBlank(rest.back()) || rest.back() == ',')) rest.remove_suffix(1);
    closed = std::string(rest);
  }
  closed.push_back('}');
  return ParseObject(closed);
}

std::string TrainingDataText(const platform::Json& element) {
  if (!element.is_object()) return "";
  auto it = element.find("TrainingData");
  if (it == element.end()) return "";
  // A string member comes back as its decoded content; any other value, such as a raw array, comes
  // back as compact JSON.
  if (it->is_string()) return it->get<std::string>();
  return platform::JsonCompact(*it);
}

std::vector<std::string_view> SplitVariableObjects(std::string_view trainingdata) {
  std::vector<std::string_view> pieces;
  // Fewer than two characters cannot hold the brackets; the list is empty, and VariableObjects
  // reports no error.
  if (trainingdata.size() < 2) return pieces;
  // The first and last characters are dropped without checking that they are brackets. Pieces are
  // views into trainingdata, which must outlive them.
  const std::string_view inner = trainingdata.substr(1, trainingdata.size() - 2);
  size_t i = 0;
  while (i < inner.size()) {
    const char c = inner[i];
    if (IsBlank(c) || c == ',') {
      ++i;
      continue;
    }
    if (c == '{') {
      const Scan s = ScanObject(inner, i, false);
      // An unclosed or broken object runs to the end of the text, so it is the last piece and
      // fails the whole-object test.
      const size_t end = s.end != npos ? s.end : inner.size();
      pieces.push_back(inner.substr(i, end - i));
      i = end;
      continue;
    }
    // Something that is no object: up to the next separator or object.
    size_t end = i;
    while (end < inner.size() && !IsBlank(inner[end]) && inner[end] != ',' && inner[end] != '{') ++end;
    // For example, in [1,{"a":2}] the piece "1" is returned and later refused.
    pieces.push_back(inner.substr(i, end - i));
    i = end;
  }
  return pieces;
}

platform::Result<std::vector<platform::Json>> VariableObjects(std::string_view trainingdata) {
  platform::Result<std::vector<platform::Json>> r;
  for (std::string_view piece : SplitVariableObjects(trainingdata)) {
    // IsWholeObject checks depth and balance before the recursive parser runs. A refused piece
    // gets a placeholder error, and its text is replaced below.
    auto obj =
        IsWholeObject(piece) ? ParseObject(piece) : platform::Result<platform::Json>{{}, platform::Error::Of("")};
    if (obj.err) {
      // The count is one-based, so a failure in the third piece reports "variable object 3". No
      // partial list is kept.
      r.err = platform::Error::Of("variable object " + std::to_string(r.value.size() + 1) + " is not a JSON object");
      r.value.clear();
      return r;
    }
    r.value.push_back(std::move(obj.value));
  }
  return r;
}

std::string ValueText(const platform::Json& value) {
  using T = platform::Json::value_t;
  switch (value.type()) {
    case T::string: return value.get<std::string>();
    case T::number_integer:
      // Integers go through double, so 3 and 3.0 give the same text "3".
      return platform::Shortest(static_cast<double>(value.get<long long>()), platform::FloatStyle::Json);
    case T::number_unsigned:
      return platform::Shortest(static_cast<double>(value.get<unsigned long long>()), platform::FloatStyle::Json);
    case T::number_float: return platform::Shortest(value.get<double>(), platform::FloatStyle::Json);
    case T::boolean: return value.get<bool>() ? "true" : "false";
    // null gives empty text. Arrays, objects and any other type fall to compact JSON.
    case T::null: return "";
    default: return platform::JsonCompact(value);
  }
}

std::string UnquoteTopicFile(std::string_view content) {
  size_t b = 0;
  size_t e = content.size();
  while (b < e && IsBlank(content[b])) ++b;
  while (e > b && IsBlank(content[e - 1])) --e;
  const std::string_view quoted = content.substr(b, e - b);
  // After trimming blanks, the text needs at least two characters and a quote at each end.
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return "";
  platform::Json j;
  // The JSON parser decodes the escapes and refuses text such as "a" "b", which starts and ends
  // with a quote but is not one string.
  if (!platform::JsonParse(quoted, j) || !j.is_string()) return "";
  return j.get<std::string>();
}

// path is taken by value, and the changed copy is returned.
std::string ForwardSlashes(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

}  // namespace zolt::stream
