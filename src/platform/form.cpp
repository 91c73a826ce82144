/*
 * Parses a request's URL query and url-encoded body into a Form, then copies the values a
 * handler's field table names into its record, writing a 400 reply on the first problem.
 * ParseRequest is the usual entry point. ParseForm runs EachPair over the body and then the query,
 * appending every decoded pair. KeepFirstValues then drops later duplicates, so a body value beats
 * a query value. After the form parses, CORS headers are set, and Fill checks path-naming keys
 * against the data roots and parses integer fields with ParseDecimal. RequestDump builds a
 * one-line text of a request with credential headers hidden.
 */
#include "platform/form.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <type_traits>
#include <utility>

#include "platform/fileio.h"
#include "platform/parse.h"

namespace zolt::platform {
namespace {

// A Go-style quoted text: the value shown inside error texts.
std::string Quoted(std::string_view s) {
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
  // Only the media type is compared: the lowered value is cut at the first ';' and trimmed of
  // blanks and tabs, so " Application/X-WWW-Form-Urlencoded; charset=utf-8" matches. An absent
  // header is empty and gives false.
  std::string ct = platform::Lower(req.Header("Content-Type"));
  size_t semi = ct.find(';');
  if (semi != std::string::npos) ct.resize(semi);
  size_t b = ct.find_first_not_of(" \t");
  size_t e = ct.find_last_not_of(" \t");
  if (b == std::string::npos) return false;
  return ct.substr(b, e - b + 1) == "application/x-www-form-urlencoded";
}

}  // namespace

const std::string* Form::Find(std::string_view key) const {
  // The binary search is valid only once KeepFirstValues has sorted the pairs by key and removed
  // duplicates. Otherwise the linear scan returns the first pair with the key.
  if (sorted_) {
    auto it = std::lower_bound(values.begin(), values.end(), key,
                               [](const auto& pair, std::string_view k) { return pair.first < k; });
    return it != values.end() && it->first == key ? &it->second : nullptr;
  }
  for (const auto& [k, v] : values)
    if (k == key) return &v;
  return nullptr;
}

std::string Form::Get(std::string_view key) const {
  const std::string* v = Find(key);
  return v ? *v : std::string();
}

void Form::KeepFirstValues() {
  // A few keys: a linear pass. A form of thousands of keys must not cost a
  // quadratic pass: sorted (stably, so the first value of a key stays first).
  constexpr size_t kLinear = 32;
  // Once sorted_ is set, even a small form takes the sorted branch, so lookups stay binary. The
  // linear pass compacts in place, moving each pair whose key is not yet kept to the front:
  // a=1,b=2,a=3 becomes a=1,b=2, at most 32*31/2 key comparisons.
  if (values.size() <= kLinear && !sorted_) {
    size_t kept = 0;
    for (size_t i = 0; i < values.size(); ++i) {
      bool seen = false;
      for (size_t j = 0; j < kept && !seen; ++j) seen = values[j].first == values[i].first;
      if (seen) continue;
      if (kept != i) values[kept] = std::move(values[i]);
      ++kept;
    }
    values.resize(kept);
    return;
  }
  // stable_sort keeps equal keys in arrival order and unique keeps the first of each run, so the
  // first value given for a key survives.
  std::stable_sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  values.erase(
      std::unique(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
      values.end());
  sorted_ = true;
}

// Each run of ordinary bytes is appended in one piece, then the '+' or '%' that ended it is
// handled. A '%' needs two hex digits after it. Otherwise the partial result is cleared and the
// error quotes up to three bytes from the '%', such as "%zz" or a trailing "%4".
platform::Result<std::string> QueryUnescape(std::string_view s) {
  platform::Result<std::string> r;
  std::string& out = r.value;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t special = i;
    while (special < s.size() && s[special] != '+' && s[special] != '%') ++special;
    out.append(s.substr(i, special - i));  // plain text in one piece
    if (special == s.size()) break;
    i = special;
    if (s[i] == '+') {
      out.push_back(' ');
      ++i;
      continue;
    }
    int hi = i + 1 < s.size() ? platform::HexValue(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? platform::HexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      r.value.clear();
      r.err = platform::Error::Of("invalid URL escape " + Quoted(s.substr(i, 3)));
      return r;
    }
    // "%2F" gives 2*16+15 = 47, the byte '/'. Any byte value can come out, a zero byte included.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 3;
  }
  return r;
}

namespace {

// Calls add(key, value) for each well-formed pair of "a=1&b=2", decoded, in
// order. Malformed pairs are skipped; the first problem is returned.
template <typename Add>
platform::Error EachPair(std::string_view text, Add add) {
  // Pairs are split on '&' only. A pair holding ';' is rejected whole, an empty pair as in
  // "a=1&&b=2" is skipped without an error, and a pair without '=' gives its key an empty value.
  // Only the first error is kept, and good pairs after it are still added.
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
    add(std::move(key.value), std::move(value.value));
  }
  return first;
}

}  // namespace

platform::Error ParseQueryText(std::string_view text, std::map<std::string, std::string>& out) {
  return EachPair(text, [&out](std::string k, std::string v) {
    out.emplace(std::move(k), std::move(v));  // the first value stays
  });
}

platform::Result<Form> ParseForm(const Request& req) {
  // Both parts are always scanned, so r.value holds every good pair even when r.err is set. A body
  // error is reported ahead of a query error.
  platform::Result<Form> r;
  Form& form = r.value;
  form.values.reserve(16);
  auto add = [&form](std::string k, std::string v) { form.Append(std::move(k), std::move(v)); };
  platform::Error body_err;
  // Body first: its values win over the query's.
  if (IsUrlEncodedForm(req)) body_err = EachPair(req.body, add);
  platform::Error query_err = EachPair(req.query, add);
  form.KeepFirstValues();
  if (body_err) {
    r.err = body_err;
  } else if (query_err) {
    r.err = query_err;
  }
  return r;
}

void setCors(Response& res) {
  // SetHeader removes earlier values of the same names before appending, so calling this twice
  // still leaves one of each header.
  res.headers.reserve(res.headers.size() + 4);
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

// The single leading sign is removed by hand so from_chars parses an unsigned magnitude. An empty
// text, a lone sign, a second sign, blanks or trailing bytes are invalid syntax. A magnitude too
// large for unsigned long long is reported as out of range, not as invalid syntax.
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
    // A negative magnitude may reach LLONG_MAX+1, so "-9223372036854775808" becomes LLONG_MIN
    // through unsigned negation without signed overflow. A positive magnitude must stay at or
    // below LLONG_MAX.
    if (neg) {
      if (mag > static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1ULL)
        range = true;
      else
        v = mag == 0 ? 0 : static_cast<long long>(0ULL - mag);
    } else {
      if (mag > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
        range = true;
      else
        v = static_cast<long long>(mag);
    }
  }
  // min and max narrow the result further: an int field passes the int limits, so "2147483648" is
  // out of range there.
  if (range || v < min || v > max) {
    r.err = platform::Error::Of("strconv.Atoi: parsing " + Quoted(text) + ": value out of range");
    return r;
  }
  r.value = v;
  return r;
}

namespace {

// The form keys that name files or folders on this machine. Each is checked
// against the data roots (CheckDataRoots) before a handler sees it, so a new
// endpoint with one of these keys is covered without a check of its own.
bool NamesAPath(std::string_view key) {
  static constexpr std::string_view kPathKeys[] = {
      "csvfile",          "credsfile",       "tarskconfigfile",          "fullpathtomodels",
      "fullpathtotrainingdata", "trainingdatafilepath", "trainingdatafilepathonly", "maintrainingfile",
      "fullpathtotestdata", "fullpathtopeergroupdata"};
  for (std::string_view k : kPathKeys)
    if (k == key) return true;
  return false;
}

// Fills the fields from `form`; texts are moved out of a form that is not const.
template <typename FormRef>
bool Fill(FormRef& form, const std::vector<Field>& fields, Response& res) {
  for (const Field& f : fields) {
    auto* v = form.Find(f.key);
    if (v == nullptr || v->empty()) continue;
    // Absent or empty values were skipped above, so only a path that was actually given is
    // checked. A failure writes the 400 and leaves later fields unset.
    if (NamesAPath(f.key)) {
      if (Error e = CheckDataRoots(*v)) {
        BadRequest(res, e.text());
        return false;
      }
    }
    // The variant's alternative picks the conversion. A string field takes the text as is, moved
    // out only when the form is not const. An integer field is written only after ParseDecimal
    // succeeds, so on error it keeps its default.
    if (auto* s = std::get_if<std::string*>(&f.dest)) {
      if constexpr (std::is_const_v<FormRef>) {
        **s = *v;
      } else {
        **s = std::move(*v);
      }
    } else if (auto* i = std::get_if<int*>(&f.dest)) {
      auto n = ParseDecimal(*v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
      if (n.err) {
        BadRequest(res, n.err.text());
        return false;
      }
      **i = static_cast<int>(n.value);
    } else if (auto* l = std::get_if<long long*>(&f.dest)) {
      auto n = ParseDecimal(*v, std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max());
      if (n.err) {
        BadRequest(res, n.err.text());
        return false;
      }
      **l = n.value;
    }
  }
  return true;
}

}  // namespace

bool FillFields(const Form& form, const std::vector<Field>& fields, Response& res) { return Fill(form, fields, res); }

bool ParseRequest(const Request& req, Response& res, const std::vector<Field>& fields, Form* form_out) {
  auto form = ParseForm(req);
  if (form.err) {
    BadRequest(res, form.err.text());
    return false;
  }
  // CORS headers are set only after the form parses: a malformed form's 400 has none, but a 400
  // from a field error carries them.
  setCors(res);
  // Without form_out the form is discarded afterwards, so Fill may move texts out of it. With
  // form_out it is filled through a const view so the texts stay whole, then the form is moved to
  // the caller.
  if (form_out == nullptr) return Fill(form.value, fields, res);
  bool ok = Fill(std::as_const(form.value), fields, res);
  *form_out = std::move(form.value);
  return ok;
}

namespace {

// Header values that carry credentials never reach the console.
bool IsSecretHeader(const std::string& name) {
  static const char* const kSecret[] = {"authorization", "cookie", "proxy-authorization"};
  // Names are compared ignoring case, and any other header is copied as sent.
  for (const char* s : kSecret)
    if (platform::EqualFold(name, s)) return true;
  return false;
}

}  // namespace

std::string RequestDump(const Request& req) {
  // Headers appear in arrival order as name:[value]. The body is left out, and only its byte count
  // appears as ContentLength.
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

}  // namespace zolt::platform
