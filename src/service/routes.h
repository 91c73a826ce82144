#pragma once
// The route table: ten exact paths, each served by an operation of CounterStore.
//
// Adding an endpoint: define the operation in its own file
// (entry/handler_<name>.cpp, `void CounterStore::<name>(const Request&, Response&)`)
// and put it into its row of the table in routes.cpp (replace the nullptr).
// A row without an operation answers "404 page not found".
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"

namespace entry {

using platform::http::Request;
using platform::http::Response;

// The record whose operations are the endpoint handlers. `counters` starts with
// "i" and "j" at 0; no handler reads or changes it.
struct CounterStore {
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
};

using HandlerMethod = void (CounterStore::*)(const Request&, Response&);

struct Route {
  std::string_view path;
  HandlerMethod handler;  // nullptr: not served yet, answers 404
};

// The ten routes in registration order.
const std::vector<Route>& RouteTable();

// Serves one request: exact path match (no trailing-slash or prefix matching);
// unknown paths and rows without an operation get the 404 reply.
void Dispatch(CounterStore& store, const Request& req, Response& res);

// Whether the handler of `path` can run for seconds or minutes (training,
// optimising, deploying, the stream endpoints). Such requests are served on the
// server's bounded worker pool so they never hold up short requests.
bool RunsLong(std::string_view path);

// Status 404, body "404 page not found".
void NotFound(Response& res);

}  // namespace entry
