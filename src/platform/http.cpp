/*
 * Holds the parts of the HTTP layer that need no socket: the process-wide Activity counters,
 * request ids, and case-insensitive header lookup and replacement on requests and replies. A
 * request id is the caller's own when it is 1 to 128 letters, digits or "-_.:". Otherwise it is 32
 * hex digits from a per-thread splitmix64 generator.
 */
#include "platform/http.h"

#include <random>

#include "platform/parse.h"

namespace zolt::platform::http {

Activity& CurrentActivity() {
  static Activity* a = new Activity;  // read by metrics until the process ends
  return *a;
}

namespace {

bool IdChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == ':';
}

// splitmix64 over a per-thread state seeded from the system's random source:
// ids only need to be unlikely to repeat, not secret, and must cost little.
uint64_t NextRandom() {
  // Each thread seeds its own state once from two random_device draws, so drawing ids needs no
  // lock.
  thread_local uint64_t state = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace

void AssignRequestId(std::string& id, std::string_view sent) {
  bool sane = !sent.empty() && sent.size() <= 128;
  for (size_t i = 0; sane && i < sent.size(); ++i) sane = IdChar(sent[i]);
  if (sane) {
    id.assign(sent);
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  id.assign(32, '0');
  // Two 64-bit draws fill 16 hex digits each, lowest nibble first.
  for (int half = 0; half < 2; ++half) {
    uint64_t r = NextRandom();
    for (int i = 0; i < 16; ++i, r >>= 4) id[half * 16 + i] = kHex[r & 15];
  }
}

std::string RequestId(std::string_view sent) {
  std::string id;
  AssignRequestId(id, sent);
  return id;
}

bool SameHeaderName(std::string_view a, std::string_view b) { return EqualFold(a, b); }

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (SameHeaderName(k, name)) return v;
  return {};
}

void Response::SetHeader(const std::string& name, const std::string& value) {
  // Every earlier value of the name is removed, whatever its case, and the new value is then
  // appended at the end.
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
