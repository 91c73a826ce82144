// The request form parser: query text, URL escapes and integer fields.
#include "platform/form.h"
#include "fuzz_common.h"

using namespace zolt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = zoltfuzz::Text(data, size);
  std::map<std::string, std::string> out;
  (void)platform::ParseQueryText(text, out);
  (void)platform::QueryUnescape(text);
  // The first line is the query, the rest the body of a form post.
  const size_t nl = text.find('\n');
  platform::http::Request req;
  req.method = "POST";
  req.path = "/training";
  req.query = text.substr(0, nl);
  req.target = req.path + "?" + req.query;
  req.body = nl == std::string::npos ? "" : text.substr(nl + 1);
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  platform::http::Response res;
  std::string name;
  long long runs = 0;
  (void)platform::ParseRequest(req, res, {{"csvfile", &name}, {"modelruns", &runs}});
  (void)platform::RequestDump(req);
  return 0;
}
