#include "platform/http.h"

namespace platform::http {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool SameHeaderName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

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

}  // namespace platform::http
