#pragma once
// Optional caller authentication: when a token is configured, every request
// except the liveness/readiness probes must carry "Authorization: Bearer
// <token>". Off by default (the existing callers send no token).
#include <string>
#include <string_view>

#include "platform/http.h"

namespace zolt::service {

// The token in force ("" = no authentication). Start-up sets it once.
void SetApiToken(std::string token);
bool AuthenticationRequired();

// True when `req` may be served: no token configured, a probe path, or the
// right bearer token (compared in constant time). Otherwise fills `res` with
// 401 and a plain-text reason.
bool Authorized(const platform::http::Request& req, platform::http::Response& res);

// Equal texts, in time that depends only on the length of `expected`.
bool ConstantTimeEqual(std::string_view given, std::string_view expected);

}  // namespace zolt::service
