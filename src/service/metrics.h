#pragma once
// The service's Prometheus metrics (/metrics): requests by endpoint and status
// code with their durations, requests in flight, open connections, the
// long-request pool, trainings, the model caches, Kafka messages, anomaly
// requests, start time and build.
#include <cstdint>
#include <string_view>

#include "platform/http.h"

namespace zolt::service {

// Installs the collectors (once, at start-up); `long_workers` is the size of
// the long-request pool.
void InstallMetrics(int long_workers);

// The HTTP server's observer: one reply to a request for `path`. The endpoint
// is the route serving the path ("other" for none), so unknown paths cannot
// grow the page.
void ObserveReply(std::string_view path, int status, int64_t nanos);

// An anomaly request's outcome, told from its reply: "succeeded" when the
// reply carries the endpoint's result, "refused" for a status other than 200,
// "failed" otherwise.
enum class AnomalyEndpoint { kTrain, kPredict };
void CountAnomalyRequest(AnomalyEndpoint endpoint, const platform::http::Response& res);

}  // namespace zolt::service
