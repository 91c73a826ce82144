#include "service/routes.h"

namespace entry {

const std::vector<Route>& RouteTable() {
  // One row per endpoint, in registration order.
  static const std::vector<Route> table = {
      {"/areyoubusy", &CounterStore::areyoubusy},
      {"/training", &CounterStore::training},
      {"/plexapredict", &CounterStore::plexapredict},
      {"/algoinfo", &CounterStore::algoinfo},
      {"/movetodeploy", &CounterStore::movetodeploy},
      {"/getalgokeys", &CounterStore::getalgokeys},
      {"/tarsktraining", &CounterStore::tarsktraining},
      {"/zoltoptimize", &CounterStore::zoltoptimizer},
      {"/tarskanomalytrainzolt", &CounterStore::tarskanomalytrainzolt},
      {"/tarskanomalypredictzolt", &CounterStore::tarskanomalypredictzolt},
  };
  return table;
}

bool RunsLong(std::string_view path) {
  static constexpr std::string_view kLong[] = {"/training",      "/zoltoptimize",          "/movetodeploy",
                                               "/tarsktraining", "/tarskanomalytrainzolt", "/tarskanomalypredictzolt"};
  for (std::string_view p : kLong)
    if (p == path) return true;
  return false;
}

void NotFound(Response& res) {
  res.status = 404;
  res.body = "404 page not found";
}

void Dispatch(CounterStore& store, const Request& req, Response& res) {
  for (const Route& r : RouteTable()) {
    if (r.path != req.path) continue;
    if (r.handler == nullptr) break;
    (store.*r.handler)(req, res);
    return;
  }
  NotFound(res);
}

}  // namespace entry
