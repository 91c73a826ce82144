/*
 * Parses HTTP form input for the entry handlers and writes error texts in the shape of Go's
 * library messages. ParseRequest runs ParseForm, which reads a urlencoded body and then the query
 * string, each through ParseQueryText and QueryUnescape. A form error is answered with 400;
 * otherwise CORS headers are set and FillFields stores each non-empty value in its destination,
 * parsing numbers through ParseDecimal. RequestDump renders a request for logging with credential
 * headers redacted.
 */
#include "entry/request.h"

#include <cctype>
#include <charconv>
#include <limits>

#include "platform/parse.h"

namespace entry {
namespace {

// A Go-style quoted text: the value shown inside error texts.
std::string Quoted(std::string_view s) {
  // Escapes a quote and a backslash with a backslash, and control bytes and DEL as lowercase \xNN
  // (a tab becomes \x09). Bytes from 0x80 up pass unchanged.
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

bool IsUrlEncodedForm(const Request& req) {
  // Parameters after ';' are dropped and blanks are trimmed before comparing with the lowercase
  // type, so "x-www-form-urlencoded; charset=utf-8" still matches.
  std::string ct = platform::Lower(req.Header("Content-Type"));
  size_t semi = ct.find(';');
  if (semi != std::string::npos) ct.resize(semi);
  size_t b = ct.find_first_not_of(" \t");
  size_t e = ct.find_last_not_of(" \t");
  // An absent or blank header means the body is not parsed as a form.
  if (b == std::string::npos) return false;
  return ct.substr(b, e - b + 1) == "application/x-www-form-urlencoded";
}

}  // namespace

std::string Form::Get(const std::string& key) const {
  auto it = values.find(key);
  // A missing key and an empty value both yield "", and FillFields treats both as absent.
  return it == values.end() ? std::string() : it->second;
}

// '+' decodes to a space and %XY to one byte (for example, "%41" gives 0x41). A '%' without two
// hex digits after it, as in "%4" or "%zz", fails; the error quotes at most three characters
// starting at the '%'.
platform::Result<std::string> QueryUnescape(std::string_view s) {
  platform::Result<std::string> r;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      int hi = i + 1 < s.size() ? platform::HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? platform::HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        r.err = platform::Error::Of("invalid URL escape " + Quoted(s.substr(i, 3)));
        return r;
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  r.value = std::move(out);
  return r;
}

// Parsing continues past a bad pair, so the good pairs still reach `out`; only the first error is
// returned. A pair containing ';' is dropped whole. A key without '=' gets an empty value. Since
// emplace keeps an existing key, "a=1&a=2" leaves a=1.
platform::Error ParseQueryText(std::string_view text, std::map<std::string, std::string>& out) {
  platform::Error first;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = platform::Error::Of("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (key.err) {
      if (!first) first = key.err;
      continue;
    }
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (value.err) {
      if (!first) first = value.err;
      continue;
    }
    out.emplace(std::move(key.value), std::move(value.value));  // the first value stays
  }
  return first;
}

// Both sources fill one map, and emplace keeps the first value, so the body's values win. The
// query is parsed even after a body error, and a body error is reported ahead of a query error.
platform::Result<Form> ParseForm(const Request& req) {
  platform::Result<Form> r;
  platform::Error body_err;
  // Body first: its values win over the query's.
  if (IsUrlEncodedForm(req)) body_err = ParseQueryText(req.body, r.value.values);
  platform::Error query_err = ParseQueryText(req.query, r.value.values);
  if (body_err) {
    r.err = body_err;
  } else if (query_err) {
    r.err = query_err;
  }
  return r;
}

void setCors(Response& res) {
  res.SetHeader("Access-Control-Allow-Origin", "*");
  res.SetHeader("Access-Control-Allow-Credentials", "true");
  res.SetHeader("Access-Control-Allow-Methods", "GET,HEAD,OPTIONS,POST,PUT");
  res.SetHeader("Access-Control-Allow-Headers",
                "Access-Control-Allow-Headers, Access-Control-Allow-Origin,Accept, X-Requested-With, "
                "Content-Type, Access-Control-Request-Method, Access-Control-Request-Headers");
}

void BadRequest(Response& res, const std::string& text) {
  res.status = 400;
  res.body = text;
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
}

// An optional sign, then digits read as unsigned. An empty digit run ("+" alone) or trailing text
// ("12a") is a syntax error, while a magnitude beyond 64 bits is a range error. A negative value
// may reach 2^63, so "-9223372036854775808" gives the lowest long long through unsigned negation,
// avoiding signed overflow. The result must then lie within [min, max]; "3000000000" fails against
// int bounds.
platform::Result<long long> ParseDecimal(const std::string& text, long long min, long long max) {
  platform::Result<long long> r;
  const char* b = text.data();
  const char* e = b + text.size();
  bool neg = false;
  if (b != e && (*b == '+' || *b == '-')) {
    neg = *b == '-';
    ++b;
  }
  unsigned long long mag = 0;
  auto res = std::from_chars(b, e, mag);
  if (b == e || res.ptr != e || (res.ec != std::errc() && res.ec != std::errc::result_out_of_range)) {
    r.err = platform::Error::Of("strconv.Atoi: parsing " + Quoted(text) + ": invalid syntax");
    return r;
  }
  bool range = res.ec == std::errc::result_out_of_range;
  long long v = 0;
  if (!range) {
    if (neg) {
      if (mag > static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1ULL) range = true;
      else v = mag == 0 ? 0 : static_cast<long long>(0ULL - mag);
    } else {
      if (mag > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) range = true;
      else v = static_cast<long long>(mag);
    }
  }
  if (range || v < min || v > max) {
    r.err = platform::Error::Of("strconv.Atoi: parsing " + Quoted(text) + ": value out of range");
    return r;
  }
  r.value = v;
  return r;
}

// An empty value leaves the destination at its default. On the first bad number this writes the
// 400 and stops, after earlier fields have already been set. Destinations of other variant types
// are skipped.
bool FillFields(const Form& form, const std::vector<Field>& fields, Response& res) {
  for (const Field& f : fields) {
    std::string v = form.Get(f.key);
    if (v.empty()) continue;
    if (auto* s = std::get_if<std::string*>(&f.dest)) {
      **s = v;
    } else if (auto* i = std::get_if<int*>(&f.dest)) {
      auto n = ParseDecimal(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
      if (n.err) {
        BadRequest(res, n.err.text());
        return false;
      }
      **i = static_cast<int>(n.value);
    } else if (auto* l = std::get_if<long long*>(&f.dest)) {
      auto n = ParseDecimal(v, std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max());
      if (n.err) {
        BadRequest(res, n.err.text());
        return false;
      }
      **l = n.value;
    }
  }
  return true;
}

// A form parse failure returns before setCors, so that 400 carries no CORS headers, while a 400
// from FillFields does. form_out is filled even when a field fails.
bool ParseRequest(const Request& req, Response& res, const std::vector<Field>& fields, Form* form_out) {
  auto form = ParseForm(req);
  if (form.err) {
    BadRequest(res, form.err.text());
    return false;
  }
  setCors(res);
  bool ok = FillFields(form.value, fields, res);
  if (form_out) *form_out = std::move(form.value);
  return ok;
}

namespace {

// Header values that carry credentials never reach the console.
bool IsSecretHeader(const std::string& name) {
  // Names are matched case-insensitively through EqualFold.
  static const char* const kSecret[] = {"authorization", "cookie", "proxy-authorization"};
  for (const char* s : kSecret)
    if (platform::EqualFold(name, s)) return true;
  return false;
}

}  // namespace

std::string RequestDump(const Request& req) {
  // Laid out like Go's %+v printing of a request. Headers follow the map's order, each value in
  // brackets, and ContentLength is the body's byte count.
  std::string out = "&{Method:" + req.method + " URL:" + req.target + " Proto:" + req.version + " Header:map[";
  bool first = true;
  for (const auto& [k, v] : req.headers) {
    if (!first) out += " ";
    first = false;
    out += k + ":[" + (IsSecretHeader(k) ? std::string("[redacted]") : v) + "]";
  }
  out += "] ContentLength:" + std::to_string(req.body.size()) + " Host:" + req.Header("Host") +
         " RemoteAddr:" + req.remote_addr + " RequestURI:" + req.target + "}";
  return out;
}

}  // namespace entry
