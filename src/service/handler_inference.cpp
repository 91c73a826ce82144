// The inference protocol of model-serving tools (REST, version 2): /v2,
// /v2/health/{live,ready} and /v2/models/<key>[/versions/<v>][/ready|/infer].
// Models are read from the working directory's models folder.
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "serving/inference.h"
#include "service/health.h"
#include "service/routes.h"

#ifndef ZOLT_VERSION
// Server version reported by /v2 unless the build defines ZOLT_VERSION.
#define ZOLT_VERSION "1.0.0"
#endif

namespace zolt::service {
namespace {

namespace inference = serving::inference;

constexpr const char* kModels = "./models";
constexpr std::string_view kModelsPrefix = "/v2/models/";

// Sets the status, the JSON content type and the whole body.
void Json(Response& res, int status, std::string body) {
  res.status = status;
  res.SetHeader("Content-Type", "application/json");
  res.body = std::move(body);
}

void Fail(Response& res, const inference::Status& s) { Json(res, s.code, inference::ErrorJson(s.message)); }

// HEAD is accepted wherever GET is.
bool Reads(const Request& req) { return req.method == "GET" || req.method == "HEAD"; }

// 405 for a method the call does not take.
bool WrongMethod(const Request& req, Response& res, bool post) {
  // With `post` only POST passes; otherwise only GET or HEAD.
  if (post ? req.method == "POST" : Reads(req)) return false;
  res.SetHeader("Allow", post ? "POST" : "GET, HEAD");
  Fail(res, {405, std::string("this call takes ") + (post ? "POST" : "GET")});
  return true;
}

// The path after /v2/models/ in pieces: <key>[/versions/<v>][/ready|/infer].
struct ModelPath {
  std::string key;
  std::string version;  // empty: none named
  std::string action;   // "", "ready" or "infer"
  bool valid = false;
};

ModelPath SplitModelPath(std::string_view rest) {
  std::vector<std::string_view> parts;
  // Splits on every slash and keeps empty pieces, so "m1/" gives "m1" and "", and the leftover
  // empty piece makes the path invalid.
  for (;;) {
    const size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  ModelPath p;
  size_t i = 0;
  // An empty key, as in "/v2/models/" or a leading double slash, is invalid.
  if (parts[i].empty()) return p;
  p.key = parts[i++];
  // "versions" counts only when another piece follows it. "m1/versions/2/infer" gives key m1,
  // version 2 and action infer.
  if (i + 1 < parts.size() && parts[i] == "versions") {
    if (parts[i + 1].empty()) return p;
    p.version = parts[i + 1];
    i += 2;
  }
  if (i < parts.size() && (parts[i] == "ready" || parts[i] == "infer")) p.action = parts[i++];
  // Any piece left over, as in "m1/infer/x", makes the path invalid.
  p.valid = i == parts.size();
  return p;
}

}  // namespace

void Endpoints::v2server(const Request& req, Response& res) {
  if (WrongMethod(req, res, false)) return;
  Json(res, 200, inference::ServerMetadataJson(ZOLT_VERSION));
}

void Endpoints::v2live(const Request& req, Response& res) {
  if (WrongMethod(req, res, false)) return;
  Json(res, 200, "{}");
}

void Endpoints::v2ready(const Request& req, Response& res) {
  if (WrongMethod(req, res, false)) return;
  std::string why;
  if (!ServiceReady(kModels, why)) return Fail(res, {503, why});
  Json(res, 200, "{}");
}

void Endpoints::v2models(const Request& req, Response& res) {
  // The path after the prefix is split; an invalid path gets 404 before the method is checked.
  const ModelPath p = SplitModelPath(std::string_view(req.path).substr(kModelsPrefix.size()));
  if (!p.valid) return Fail(res, {404, "unknown path " + req.path});
  // Infer takes POST; metadata and ready take GET or HEAD.
  if (WrongMethod(req, res, p.action == "infer")) return;

  inference::ModelView model;
  const inference::Status s = inference::Describe(kModels, p.key, model);
  // Only Describe's 404 stops here. Other failures are carried on, because metadata may still be
  // served.
  if (s.code == 404) return Fail(res, s);
  if (!p.version.empty() && !inference::AcceptsVersion(model, p.version))
    return Fail(res, {404, "unknown version \"" + p.version + "\" of model \"" + p.key + "\""});

  // Metadata needs only the info file; readiness and inference need the model.
  if (p.action.empty()) {
    // Metadata is served even after a failed Describe as long as a model file was named; otherwise
    // Describe's status is returned.
    if (!s.ok() && model.modelfile.empty()) return Fail(res, s);
    return Json(res, 200, inference::ModelMetadataJson(model));
  }
  // Ready and infer need a description that succeeded.
  if (!s.ok()) return Fail(res, s);
  if (p.action == "ready") {
    if (auto r = inference::Ready(kModels, model); !r.ok()) return Fail(res, r);
    return Json(res, 200, "{}");
  }
  inference::InferRequest request;
  // Each step's failure status is returned as the reply.
  if (auto r = inference::ParseInferRequest(req.body, request); !r.ok()) return Fail(res, r);
  inference::Outputs outputs;
  if (auto r = inference::Infer(kModels, model, request, outputs); !r.ok()) return Fail(res, r);
  res.status = 200;
  res.SetHeader("Content-Type", "application/json");
  // The reply is appended straight into the body.
  inference::AppendInferReply(res.body, model, request, outputs);
}

}  // namespace zolt::service
