/*
 * Holds the API token as a shared pointer to an immutable string, replaced under a mutex. Each
 * request copies the pointer once and checks against that copy without the lock, while SetApiToken
 * swaps in a new one. An empty token turns checking off.
 */
#include "service/auth.h"

#include <memory>
#include <mutex>

#include "platform/parse.h"

namespace zolt::service {
namespace {

std::mutex g_mu;
// Starts empty, so authentication stays off until SetApiToken gives a non-empty token.
std::shared_ptr<const std::string> g_token = std::make_shared<const std::string>();

std::shared_ptr<const std::string> Token() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_token;
}

// Probes of an orchestrator carry no credentials.
bool IsProbe(std::string_view path) { return path.starts_with("/v2/health/"); }

}  // namespace

void SetApiToken(std::string token) {
  auto t = std::make_shared<const std::string>(std::move(token));
  std::lock_guard<std::mutex> lock(g_mu);
  g_token = std::move(t);
}

bool AuthenticationRequired() { return !Token()->empty(); }

bool ConstantTimeEqual(std::string_view given, std::string_view expected) {
  // A length mismatch is recorded up front, and the loop still covers all of `expected`, using 0
  // past the end of `given`.
  unsigned char diff = given.size() == expected.size() ? 0 : 1;
  for (size_t i = 0; i < expected.size(); ++i)
    diff |= static_cast<unsigned char>((i < given.size() ? given[i] : 0) ^ expected[i]);
  return diff == 0;
}

bool Authorized(const platform::http::Request& req, platform::http::Response& res) {
  const auto token = Token();
  // With no token configured, or for a /v2/health/ probe, the request passes without reading the
  // header.
  if (token->empty() || IsProbe(req.path)) return true;
  constexpr std::string_view kScheme = "Bearer ";
  const std::string header = req.Header("Authorization");
  // The scheme's name is case-insensitive; the token is not.
  const bool bearer =
      header.size() > kScheme.size() && platform::EqualFold(std::string_view(header).substr(0, kScheme.size()), kScheme);
  // The token is what follows the seven-character scheme, so "bearer abc" checks "abc". The size
  // test above refuses a header holding only the scheme.
  if (bearer && ConstantTimeEqual(std::string_view(header).substr(kScheme.size()), *token)) return true;
  res.status = 401;
  res.SetHeader("WWW-Authenticate", "Bearer");
  // The reason depends on whether a Bearer scheme was present at all.
  res.body = bearer ? "401 the bearer token is not valid" : "401 this service needs an Authorization: Bearer token";
  return false;
}

}  // namespace zolt::service
