/*
 * Maps request paths to Endpoints operations and serves one request. RouteTable builds its rows
 * once, on first use; FindRoute scans them in order, returning the first exact match at once and
 * otherwise keeping the longest matching prefix row. RunsLong and Dispatch both go through
 * FindRoute, so a path's pool and its handler always come from the same row. Dispatch bounds
 * console output, checks authorization, then calls the row's member handler.
 */
#include "service/routes.h"

#include "platform/consolelog.h"
#include "service/auth.h"

namespace zolt::service {

const std::vector<Route>& RouteTable() {
  static const std::vector<Route> table = {
      {"/areyoubusy", &Endpoints::areyoubusy},
      {"/training", &Endpoints::training, Pool::kLong},
      {"/plexapredict", &Endpoints::plexapredict},
      {"/algoinfo", &Endpoints::algoinfo},
      {"/movetodeploy", &Endpoints::movetodeploy, Pool::kLong},
      {"/getalgokeys", &Endpoints::getalgokeys},
      {"/tarsktraining", &Endpoints::tarsktraining, Pool::kLong},
      {"/zoltoptimize", &Endpoints::zoltoptimizer, Pool::kLong},
      {"/tarskanomalytrainzolt", &Endpoints::tarskanomalytrainzolt, Pool::kLong},
      {"/tarskanomalypredictzolt", &Endpoints::tarskanomalypredictzolt, Pool::kLong},
      // Creating checks that the cluster answers (up to 10 s); stopping leaves a group.
      {"/anomaly/subscriptions", &Endpoints::anomalysubscriptions, Pool::kLong},
      {"/anomaly/subscriptions/", &Endpoints::anomalysubscription, Pool::kLong, Match::kPrefix},
      {"/v2", &Endpoints::v2server},
      {"/v2/health/live", &Endpoints::v2live},
      {"/v2/health/ready", &Endpoints::v2ready},
      {"/v2/models/", &Endpoints::v2models, Pool::kShort, Match::kPrefix},
      {"/metrics", &Endpoints::metrics},
      {"/openapi.json", &Endpoints::openapi},
      {"/jobs/training", &Endpoints::trainingjob},
      {"/jobs", &Endpoints::joblist},
      {"/jobs/", &Endpoints::job, Pool::kShort, Match::kPrefix},
      // Reads a whole predictions file, which a big training makes large.
      {"/explain", &Endpoints::explain, Pool::kLong},
      {"/ui", &Endpoints::ui},
      {"/ui/", &Endpoints::ui, Pool::kShort, Match::kPrefix},
  };
  return table;
}

// Example: "/jobs/42/cancel" matches no exact row and only the "/jobs/" prefix row, while
// "/jobs/training" returns its exact row before any prefix is weighed.
const Route* FindRoute(std::string_view path) {
  const Route* best = nullptr;
  for (const Route& r : RouteTable()) {
    if (r.match == Match::kExact) {
      if (r.path == path) return &r;
    } else if (path.starts_with(r.path) && (best == nullptr || r.path.size() > best->path.size())) {
      best = &r;
    }
  }
  return best;
}

bool RunsLong(std::string_view path) {
  const Route* r = FindRoute(path);
  return r != nullptr && r->pool == Pool::kLong;
}

void NotFound(Response& res) {
  res.status = 404;
  res.body = "404 page not found";
}

void Dispatch(Endpoints& endpoints, const Request& req, Response& res) {
  // One request's console output is bounded, whatever its data makes it print.
  platform::RequestConsole console;
  // Checked before lookup, so a refused caller never reaches a handler or the 404 reply.
  if (!Authorized(req, res)) return;
  const Route* r = FindRoute(req.path);
  // Rows with a null handler answer exactly like unknown paths.
  if (r == nullptr || r->handler == nullptr) return NotFound(res);
  (endpoints.*r->handler)(req, res);
}

}  // namespace zolt::service
