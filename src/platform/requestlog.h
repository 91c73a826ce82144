#pragma once
// Matching console lines to requests. The console writer (platform/consolelog)
// also writes every line printed while a RequestTag is alive on the printing
// thread, behind the tag's request id, to the request log.
#include <cstddef>
#include <string>
#include <string_view>

namespace zolt::platform {

// The request whose handler prints on this thread while alive: every line
// printed meanwhile also goes, behind the request id and a blank, to the
// request log (when one is set), so a line can be matched to its request.
// Standard output is not changed.
class RequestTag {
 public:
  explicit RequestTag(std::string_view request_id);
  ~RequestTag();
  RequestTag(const RequestTag&) = delete;
  RequestTag& operator=(const RequestTag&) = delete;

 private:
  std::string previous_;
};
// The request log: a file appended to with every tagged line; once it holds
// more than `max_bytes` it is renamed to path + ".1" (replacing that) and
// started afresh. An empty path switches the request log off (the default).
void SetRequestLog(const std::string& path, size_t max_bytes);

}  // namespace zolt::platform
