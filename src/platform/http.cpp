#include "platform/http.h"
#include "platform/parse.h"

namespace zolt::platform::http {
bool SameHeaderName(std::string_view a, std::string_view b) { return EqualFold(a, b); }

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (SameHeaderName(k, name)) return v;
  return {};
}

void Response::SetHeader(const std::string& name, const std::string& value) {
  for (auto it = headers.begin(); it != headers.end();) {
    if (SameHeaderName(it->first, name)) {
      it = headers.erase(it);
    } else {
      ++it;
    }
  }
  headers.emplace_back(name, value);
}

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (SameHeaderName(k, name)) return v;
  return {};
}

}  // namespace zolt::platform::http
