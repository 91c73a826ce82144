#pragma once
// Request conventions shared by every handler:
//   1. parse the form (URL query + application/x-www-form-urlencoded body; the
//      body's value wins over the query's, the first value of a key wins);
//      a malformed form -> status 400, plain text with the error, no CORS headers;
//   2. set the CORS headers;
//   3. fill the handler's request record from its field table: absent or empty
//      values keep the default, integer fields take a decimal integer with an
//      optional sign; otherwise status 400 with a text quoting the value.
//
// Typical handler:
//   Training t;                       // defaults set in the record
//   if (!ParseRequest(req, res, {{"csvfile", &t.Filename}, {"modelruns", &t.Modelruns}})) return;
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "platform/http.h"

namespace zolt::platform {

using platform::http::Request;
using platform::http::Response;

// The parsed form: one value per key (the first one given). A flat list: a
// request carries a handful of keys, and a map costs an allocation per key.
struct Form {
  std::vector<std::pair<std::string, std::string>> values;
  // The value of `key`, nullptr when absent.
  const std::string* Find(std::string_view key) const;
  std::string* Find(std::string_view key) {
    return const_cast<std::string*>(static_cast<const Form&>(*this).Find(key));
  }
  // The value of `key`, empty when absent.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const { return Find(key) != nullptr; }

  // Appends every pair as given, then keeps only the first value of each key.
  void Append(std::string key, std::string value) { values.emplace_back(std::move(key), std::move(value)); }
  void KeepFirstValues();

 private:
  bool sorted_ = false;  // many keys are kept sorted for lookup
};

// URL query-component decoding: "+" is a blank, "%XX" a byte. A bad escape
// gives the error `invalid URL escape "%zz"`.
platform::Result<std::string> QueryUnescape(std::string_view text);

// Parses "a=1&b=2" into `out`, keeping the first value of a key (keys already in
// `out` keep theirs). Malformed pairs are skipped; the first problem is returned.
platform::Error ParseQueryText(std::string_view text, std::map<std::string, std::string>& out);

// Parses the form of a request (body wins over query).
platform::Result<Form> ParseForm(const Request& req);

// Sets the four CORS headers, replacing earlier values.
void setCors(Response& res);

// Status 400 with `text` as the plain-text body.
void BadRequest(Response& res, const std::string& text);

// One row of a field table: the form key (a literal) and where its value goes.
struct Field {
  std::string_view key;
  std::variant<std::string*, int*, long long*> dest;
};

// Decimal integer with an optional sign, as a request field reads it. The error
// quotes the text: strconv.Atoi: parsing "abc": invalid syntax (or: value out of range).
platform::Result<long long> ParseDecimal(const std::string& text, long long min, long long max);

// Fills the fields in table order; on the first integer error writes the 400
// reply and returns false (later fields stay untouched).
bool FillFields(const Form& form, const std::vector<Field>& fields, Response& res);

// Steps 1-3 above in one call. Returns false when the reply (400) is already
// written and the handler must end. `form_out` receives the parsed form.
bool ParseRequest(const Request& req, Response& res, const std::vector<Field>& fields, Form* form_out = nullptr);

// A one-line text of the request (method, target, protocol, headers, host,
// remote address, body length) for the handlers' debug lines.
std::string RequestDump(const Request& req);

}  // namespace zolt::platform
