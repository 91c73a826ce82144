#pragma once
// The OpenAPI 3.1 description of every endpoint (served at /openapi.json).
#include <string>

namespace zolt::service {

// The document as compact JSON, built once.
const std::string& OpenApiJson();

}  // namespace zolt::service
