// /metrics (Prometheus text exposition format 0.0.4) and /openapi.json.
#include "platform/metrics.h"
#include "service/openapi.h"
#include "service/routes.h"

namespace zolt::service {

// Only the content type and body are set; the status stays whatever the Response starts with.
void Endpoints::metrics(const Request&, Response& res) {
  res.SetHeader("Content-Type", std::string(platform::metrics::kContentType));
  res.body = platform::metrics::Exposition();
}

// The OpenAPI document as JSON, with no CORS headers added here.
void Endpoints::openapi(const Request&, Response& res) {
  res.SetHeader("Content-Type", "application/json");
  res.body = OpenApiJson();
}

}  // namespace zolt::service
