// Speed of the prediction layer and of the /plexapredict handler without the
// network: what one request costs the service's CPU besides HTTP.
//
//   zolt_bench --benchmark_filter='BM_Plexapredict|BM_Prediction'
//
// Targets (per call, one core): BM_PlexapredictHandler <= 5 us per request with
// debug lines off (cached model, nothing changed in its folder), so the HTTP
// front is not held back by the handler; BM_PredictionCached well below BM_PredictionUncached (the
// learner's own read-decrypt-parse on every call). The end-to-end figure under
// load comes from bench/plexapredict_wrk.sh.
//
// Standard output is sent to /dev/null while the loops run: the figures include
// formatting and writing the console lines but not a terminal's speed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "service/metrics.h"
#include "service/routes.h"
#include "store/sealing.h"
#include "learners/least_squares.h"
#include "serving/prediction.h"
#include "store/settings.h"
#include "platform/consolelog.h"
#include "platform/requestlog.h"
#include "platform/fileio.h"
#include "platform/filewatch.h"
#include "stdout_to.h"
#include "temp_folder.h"

using namespace zolt;

namespace {

constexpr const char* kMinmax = "0.000:10.000,0.000:4.000,0.000:1.000,0.000:1.000";
constexpr const char* kInput = "5,2,0.5,0.25";

// A models folder with one least-squares model of four features, its info file
// and y mean / y std files, aged so the caches keep them.
struct Folder {
  TempFolder temp{"zolt-bench-pred"};
  const std::string& dir = temp.path();
  Folder() {
    if (store::sealing::EncryptFile(dir + "/b_jsonlrg", "2,3,1,0.5,-0.25", store::ModelPassphrase()))
      std::abort();
    (void)platform::WriteFile(dir + "/b_json_.info", "{\n \"Algokey\": \"b_json\",\n \"Algo\": \"b_jsonlrg\"\n}");
    (void)platform::WriteFile(dir + "/b_json_.ymean", "4.000");
    (void)platform::WriteFile(dir + "/b_json_.ystd", "2.000");
    serving::prediction::SetRacyWindow(0);
  }
};

const Folder& TheFolder() {
  static Folder f;
  return f;
}

// The /plexapredict request of the benchmarks: the folder's model, one row.
platform::http::Request PlexapredictRequest(const std::string& dir) {
  platform::http::Request req;
  req.method = "GET";
  req.path = "/plexapredict";
  req.query = "algokey=b_json&inputdata=5%2C2%2C0.5%2C0.25&islogistic=0&fieldnames=a,b,c,d&fullpathtomodels=" + dir +
              "&minmax=" + kMinmax;
  req.target = req.path + "?" + req.query;
  return req;
}

void BM_PredictionCached(benchmark::State& state) {
  const std::string& dir = TheFolder().dir;
  StdoutTo mute;
  for (auto _ : state) {
    auto out = serving::prediction::Predict(dir, 0, "b_jsonlrg", kInput, kMinmax, "");
    benchmark::DoNotOptimize(out.value);
  }
}
BENCHMARK(BM_PredictionCached);

void BM_PredictionUncached(benchmark::State& state) {
  const std::string& dir = TheFolder().dir;
  StdoutTo mute;
  for (auto _ : state) {
    auto out = learners::least_squares::PredictPlexa("b_jsonlrg", kInput, 0, dir, kMinmax, "");
    benchmark::DoNotOptimize(out.value);
  }
}
BENCHMARK(BM_PredictionUncached);

// The optimiser's way: one handle, many rows.
void BM_PredictionHandleRow(benchmark::State& state) {
  auto handle = serving::prediction::OpenModel(TheFolder().dir, 0, "b_jsonlrg");
  if (handle.err) {
    state.SkipWithError(handle.err.text().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = handle.value.model->PredictText("5.123,2.456,0.500,0.250", "", "", true);
    benchmark::DoNotOptimize(r.value);
  }
}
BENCHMARK(BM_PredictionHandleRow);

// The whole handler (form parsing, info and model from the caches, check,
// reply JSON, console line) as the server runs it at the end of one turn of an
// I/O thread's loop: one shared look at the folder changes, `batch` requests,
// one console flush. "per_request" is the CPU time of one request; batch:1 is
// a lone request, which pays both system calls by itself.
void BM_PlexapredictHandler(benchmark::State& state) {
  const bool debug = state.range(0) != 0;
  const int batch = static_cast<int>(state.range(1));
  const std::string& dir = TheFolder().dir;
  service::Endpoints store;
  platform::http::Request req = PlexapredictRequest(dir);
  const bool was = platform::DebugLines();
  platform::SetDebugLines(debug);
  StdoutTo mute;
  platform::http::Response res;  // a connection reuses its reply's storage
  for (auto _ : state) {
    platform::filewatch::BeginSharedLook();
    for (int i = 0; i < batch; ++i) {
      res.status = 200;
      res.body.clear();
      res.headers.clear();
      store.plexapredict(req, res);
      benchmark::DoNotOptimize(res.body.data());
    }
    platform::filewatch::EndSharedLook();
    platform::FlushConsole();
  }
  state.counters["per_request"] =
      benchmark::Counter(batch, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  platform::SetDebugLines(was);
}
BENCHMARK(BM_PlexapredictHandler)->ArgsProduct({{0, 1}, {1, 16}})->ArgNames({"debug", "batch"});

// What the server adds around the handler for metrics: the clock at dispatch
// and at the reply, the in-flight gauge and the observer (route lookup, one
// counter and one histogram bucket). counted:0 is the same request served
// without them; the difference is the cost of counting. Both tag the console
// with the request id as the service does.
void BM_PlexapredictServed(benchmark::State& state) {
  const bool counted = state.range(0) != 0;
  const std::string& dir = TheFolder().dir;
  service::Endpoints store;
  platform::http::Request req = PlexapredictRequest(dir);
  req.id = platform::http::RequestId({});
  const bool was = platform::DebugLines();
  platform::SetDebugLines(false);
  service::InstallMetrics(16);
  platform::SetRequestLog(dir + "/requests.txt", 16 << 20);  // as the service tags its console
  platform::http::Activity& activity = platform::http::CurrentActivity();
  StdoutTo mute;
  platform::http::Response res;
  constexpr int kBatch = 16;
  for (auto _ : state) {
    platform::filewatch::BeginSharedLook();
    for (int i = 0; i < kBatch; ++i) {
      std::chrono::steady_clock::time_point start;
      if (counted) {
        start = std::chrono::steady_clock::now();
        activity.in_flight.fetch_add(1, std::memory_order_relaxed);
      }
      res.status = 200;
      res.body.clear();
      res.headers.clear();
      {
        platform::RequestTag tag(req.id);
        service::Dispatch(store, req, res);
      }
      if (counted) {
        const auto nanos = std::chrono::steady_clock::now() - start;
        service::ObserveReply(req.path, res.status, std::chrono::duration_cast<std::chrono::nanoseconds>(nanos).count());
        activity.in_flight.fetch_sub(1, std::memory_order_relaxed);
      }
      benchmark::DoNotOptimize(res.body.data());
    }
    platform::filewatch::EndSharedLook();
    platform::FlushConsole();
  }
  state.counters["per_request"] =
      benchmark::Counter(kBatch, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  platform::SetRequestLog("", 0);
  platform::SetDebugLines(was);
}
BENCHMARK(BM_PlexapredictServed)->Arg(0)->Arg(1)->ArgName("counted");

}  // namespace
