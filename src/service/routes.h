#pragma once
// The route table: one row per endpoint, each served by an operation of Endpoints.
//
// Adding an endpoint: define the operation in its own file
// (service/handler_<name>.cpp, `void Endpoints::<name>(const Request&, Response&)`)
// and give it a row in routes.cpp: its path, whether the path is a prefix (the
// handler reads the rest of `req.path`, e.g. an id), and whether it can run long.
// A row without an operation answers "404 page not found".
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"

namespace zolt::service {

using platform::http::Request;
using platform::http::Response;

// The record whose operations are the endpoint handlers. `counters` starts with
// "i" and "j" at 0; no handler reads or changes it.
struct Endpoints {
  std::map<std::string, int> counters{{"i", 0}, {"j", 0}};

  void areyoubusy(const Request& req, Response& res);
  void training(const Request& req, Response& res);
  void plexapredict(const Request& req, Response& res);
  void algoinfo(const Request& req, Response& res);
  void movetodeploy(const Request& req, Response& res);
  void getalgokeys(const Request& req, Response& res);
  void tarsktraining(const Request& req, Response& res);
  void zoltoptimizer(const Request& req, Response& res);
  void tarskanomalytrainzolt(const Request& req, Response& res);
  void tarskanomalypredictzolt(const Request& req, Response& res);
  // Continuous scoring (handler_anomalysubscriptions.cpp).
  void anomalysubscriptions(const Request& req, Response& res);  // GET list, POST create
  void anomalysubscription(const Request& req, Response& res);   // /anomaly/subscriptions/<id>
  // The inference protocol (REST, version 2): server metadata, liveness,
  // readiness, and /v2/models/<key>[/versions/<v>][/ready|/infer].
  void v2server(const Request& req, Response& res);
  void v2live(const Request& req, Response& res);
  void v2ready(const Request& req, Response& res);
  void v2models(const Request& req, Response& res);
  // Prometheus metrics and the OpenAPI description.
  void metrics(const Request& req, Response& res);
  void openapi(const Request& req, Response& res);
  // Training jobs (handler_jobs.cpp).
  void trainingjob(const Request& req, Response& res);  // POST /jobs/training
  void joblist(const Request& req, Response& res);      // GET /jobs
  void job(const Request& req, Response& res);          // /jobs/<id>, /jobs/<id>/cancel
  void explain(const Request& req, Response& res);
  void ui(const Request& req, Response& res);
};

using HandlerMethod = void (Endpoints::*)(const Request&, Response&);

enum class Match { kExact, kPrefix };
enum class Pool { kShort, kLong };

struct Route {
  std::string_view path;
  HandlerMethod handler;  // nullptr: not served yet, answers 404
  // kLong: the handler can run for seconds or minutes (training, optimising,
  // deploying, the stream endpoints), so it is served on the server's bounded
  // worker pool and never holds up short requests.
  Pool pool = Pool::kShort;
  // kPrefix: the row serves every path that starts with `path` (which ends in "/").
  Match match = Match::kExact;
};

// The routes in registration order.
const std::vector<Route>& RouteTable();

// The row that serves `path`: an exact row first, else the longest prefix row;
// nullptr when none.
const Route* FindRoute(std::string_view path);

// Serves one request; unknown paths and rows without an operation get the 404 reply.
void Dispatch(Endpoints& endpoints, const Request& req, Response& res);

// Whether the row serving `path` runs on the long-request pool.
bool RunsLong(std::string_view path);

// Status 404, body "404 page not found".
void NotFound(Response& res);

}  // namespace zolt::service
