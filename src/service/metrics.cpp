/*
 * Counts the service's activity and writes it as Prometheus families whenever the metrics page is
 * collected. Replies are counted per route and status code, with their durations, in a table sized
 * to the route table plus one and filled by ObserveReply through atomics and histograms; anomaly
 * outcomes are counted by CountAnomalyRequest; the remaining families read counters kept by the
 * HTTP server, training, prediction and stream code. InstallMetrics has to run before collection:
 * it stores the long-pool size and start time and registers the six writers, each emitting one
 * group of families.
 */
#include "service/metrics.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/metrics.h"
#include "serving/prediction.h"
#include "service/routes.h"
#include "stream/kafka/producer.h"
#include "training/keyed_run.h"

#ifndef ZOLT_VERSION
#define ZOLT_VERSION "1.0.0"
#endif

namespace zolt::service {
namespace {

namespace metrics = platform::metrics;

// Statuses 0 to 599 each get a counter slot; any status outside that range is counted as code 0.
constexpr int kCodes = 600;

// Counts of one route: replies by status code, and their durations.
struct EndpointStats {
  // Relaxed atomics suffice since each count is only added to and read on its own.
  std::atomic<uint64_t> codes[kCodes] = {};
  metrics::Histogram seconds{metrics::RequestBuckets()};
};

// One entry per route row, then one for paths no row serves.
struct RequestStats {
  // One stats slot per route row plus a last slot for paths no route serves; with 10 routes size
  // is 11 and Label names index 10 other.
  RequestStats() : size(RouteTable().size() + 1), stats(new EndpointStats[size]) {}
  const size_t size;
  std::unique_ptr<EndpointStats[]> stats;
  std::string_view Label(size_t i) const { return i + 1 == size ? std::string_view("other") : RouteTable()[i].path; }
};

RequestStats& Requests() {
  static RequestStats* r = new RequestStats;  // counted into until the process ends
  return *r;
}

// Both dimensions are fixed: two endpoints times three outcomes.
struct AnomalyCounts {
  metrics::Counter outcomes[2][3];  // [train, predict][succeeded, failed, refused]
};

AnomalyCounts& Anomalies() {
  static AnomalyCounts* a = new AnomalyCounts;
  return *a;
}

// Written once by InstallMetrics and only read by the collectors after that.
int g_long_workers = 0;
double g_start_seconds = 0;

void WriteRequests(metrics::Writer& w) {
  RequestStats& r = Requests();
  w.Family("zolt_requests_total", "counter", "HTTP requests answered, by endpoint and status code.");
  // Only nonzero counters are written, so each route shows just the codes it has answered with.
  for (size_t i = 0; i < r.size; ++i) {
    for (int code = 0; code < kCodes; ++code) {
      const uint64_t n = r.stats[i].codes[code].load(std::memory_order_relaxed);
      if (n == 0) continue;
      const std::string c = std::to_string(code);
      w.Sample("zolt_requests_total", {{"endpoint", r.Label(i)}, {"code", c}}, n);
    }
  }
  w.Family("zolt_request_duration_seconds", "histogram",
           "Time from the end of a request's headers to its reply, by endpoint.");
  for (size_t i = 0; i < r.size; ++i) {
    // A histogram whose last cumulative bucket is zero has no observations, and its route is left
    // out.
    if (r.stats[i].seconds.Read().cumulative.back() == 0) continue;
    w.HistogramSamples("zolt_request_duration_seconds", {{"endpoint", r.Label(i)}}, r.stats[i].seconds);
  }
}

void WriteServer(metrics::Writer& w) {
  // These counters belong to the HTTP server; only the long-pool size is kept here.
  const platform::http::Activity& a = platform::http::CurrentActivity();
  w.Family("zolt_requests_in_flight", "gauge", "Requests read and not yet answered.");
  w.Sample("zolt_requests_in_flight", {}, a.in_flight.load(std::memory_order_relaxed));
  w.Family("zolt_open_connections", "gauge", "Open client connections.");
  w.Sample("zolt_open_connections", {}, a.connections.load(std::memory_order_relaxed));
  w.Family("zolt_connections_refused_total", "counter", "Connections refused over the connection cap.");
  w.Sample("zolt_connections_refused_total", {}, a.connections_refused.load(std::memory_order_relaxed));
  w.Family("zolt_long_workers", "gauge", "Workers of the pool that serves long-running requests.");
  w.Sample("zolt_long_workers", {}, static_cast<int64_t>(g_long_workers));
  w.Family("zolt_long_workers_busy", "gauge", "Workers of the long-request pool running a request.");
  w.Sample("zolt_long_workers_busy", {}, a.long_running.load(std::memory_order_relaxed));
  w.Family("zolt_long_requests_refused_total", "counter",
           "Long-running requests refused with 503 because every worker was busy.");
  w.Sample("zolt_long_requests_refused_total", {}, a.long_refused.load(std::memory_order_relaxed));
}

void WriteTrainings(metrics::Writer& w) {
  const training::TrainingCounts& t = training::Trainings();
  // kKinds[k] labels index k of the training counters.
  static constexpr const char* kKinds[2] = {"regression", "classification"};
  w.Family("zolt_trainings_total", "counter", "Trainings finished, by kind and outcome.");
  for (int k = 0; k < 2; ++k) {
    w.Sample("zolt_trainings_total", {{"kind", kKinds[k]}, {"outcome", "succeeded"}}, t.succeeded[k].Value());
    w.Sample("zolt_trainings_total", {{"kind", kKinds[k]}, {"outcome", "failed"}}, t.failed[k].Value());
  }
  w.Family("zolt_training_duration_seconds", "histogram", "Duration of the trainings, by kind.");
  for (int k = 0; k < 2; ++k) w.HistogramSamples("zolt_training_duration_seconds", {{"kind", kKinds[k]}}, t.seconds[k]);
}

void WriteCaches(metrics::Writer& w) {
  const serving::prediction::CacheStats s = serving::prediction::Stats();
  w.Family("zolt_model_cache_hits_total", "counter", "Predictions served from the loaded models and info files.");
  w.Sample("zolt_model_cache_hits_total", {{"cache", "model"}}, s.model_hits);
  w.Sample("zolt_model_cache_hits_total", {{"cache", "info"}}, s.info_hits);
  w.Family("zolt_model_cache_misses_total", "counter", "Model and info files read because not cached or changed.");
  w.Sample("zolt_model_cache_misses_total", {{"cache", "model"}}, s.model_loads);
  w.Sample("zolt_model_cache_misses_total", {{"cache", "info"}}, s.info_loads);
}

void WriteStream(metrics::Writer& w) {
  const stream::kafka::MessageCounts& m = stream::kafka::Messages();
  w.Family("zolt_kafka_messages_produced_total", "counter", "Messages delivered to Kafka.");
  w.Sample("zolt_kafka_messages_produced_total", {}, m.produced.Value());
  w.Family("zolt_kafka_messages_failed_total", "counter", "Messages that could not be delivered to Kafka.");
  w.Sample("zolt_kafka_messages_failed_total", {}, m.failed.Value());
  w.Family("zolt_kafka_messages_read_total", "counter", "Messages read from Kafka topics.");
  w.Sample("zolt_kafka_messages_read_total", {}, m.read.Value());
  // In the order of AnomalyCounts' first index, as CountAnomalyRequest fills it.
  static constexpr const char* kEndpoints[2] = {"/tarskanomalytrainzolt", "/tarskanomalypredictzolt"};
  static constexpr const char* kOutcomes[3] = {"succeeded", "failed", "refused"};
  w.Family("zolt_anomaly_requests_total", "counter", "Anomaly requests, by endpoint and outcome.");
  for (int e = 0; e < 2; ++e) {
    for (int o = 0; o < 3; ++o) {
      w.Sample("zolt_anomaly_requests_total", {{"endpoint", kEndpoints[e]}, {"outcome", kOutcomes[o]}},
               Anomalies().outcomes[e][o].Value());
    }
  }
}

void WriteProcess(metrics::Writer& w) {
  w.Family("zolt_process_start_time_seconds", "gauge", "Start time of the process since the Unix epoch.");
  w.Sample("zolt_process_start_time_seconds", {}, g_start_seconds);
  // The version label comes from ZOLT_VERSION, which falls back to 1.0.0 when the build leaves it
  // undefined.
  w.Family("zolt_build_info", "gauge", "The running build: always 1, with its version.");
  w.Sample("zolt_build_info", {{"version", ZOLT_VERSION}}, int64_t{1});
}

}  // namespace

// A second call returns at once, keeping the first pool size and start time. Requests is called
// here so the table is built before the first reply is observed.
void InstallMetrics(int long_workers) {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  g_long_workers = long_workers;
  // Seconds since the epoch as a double, fraction included.
  g_start_seconds =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  (void)Requests();
  metrics::AddCollector(WriteRequests);
  metrics::AddCollector(WriteServer);
  metrics::AddCollector(WriteTrainings);
  metrics::AddCollector(WriteCaches);
  metrics::AddCollector(WriteStream);
  metrics::AddCollector(WriteProcess);
}

void ObserveReply(std::string_view path, int status, int64_t nanos) {
  RequestStats& r = Requests();
  const Route* route = path.empty() ? nullptr : FindRoute(path);
  // An empty or unmatched path counts under the last slot; a route's slot is its offset in the
  // route table, e.g. the third row gives 2.
  const size_t i = route ? static_cast<size_t>(route - RouteTable().data()) : r.size - 1;
  const int code = status >= 0 && status < kCodes ? status : 0;
  r.stats[i].codes[code].fetch_add(1, std::memory_order_relaxed);
  r.stats[i].seconds.ObserveNanos(nanos);
}

void CountAnomalyRequest(AnomalyEndpoint endpoint, const platform::http::Response& res) {
  const int e = endpoint == AnomalyEndpoint::kTrain ? 0 : 1;
  const std::string_view mark = e == 0 ? "\"TrainingData_Partition\":" : "\"Riskresults\"";
  // The body is searched for a fixed key text per endpoint; index 2 is refused, 0 succeeded and 1
  // failed, matching kOutcomes.
  const int outcome = res.status != 200 ? 2 : res.body.find(mark) != std::string::npos ? 0 : 1;
  Anomalies().outcomes[e][outcome].Add();
}

}  // namespace zolt::service
