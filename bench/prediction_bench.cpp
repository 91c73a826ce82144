// Speed of the prediction layer and of the /plexapredict handler without the
// network: what one request costs the service's CPU besides HTTP.
//
//   zolt_bench --benchmark_filter='BM_Plexapredict|BM_Prediction'
//
// Targets (per call, one core): BM_PlexapredictHandler <= 5 us with debug lines
// off (cached model, nothing changed in its folder), so the HTTP front is not
// held back by the handler; BM_PredictionCached well below BM_PredictionUncached (the
// learner's own read-decrypt-parse on every call). The end-to-end figure under
// load comes from bench/plexapredict_wrk.sh.
//
// Standard output is sent to /dev/null while the loops run: the figures include
// formatting and writing the console lines but not a terminal's speed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "stdout_to.h"
#include "entry/routes.h"
#include "mainzol/encryption.h"
#include "mainzol/linearregression.h"
#include "mainzol/prediction.h"
#include "mainzol/settings.h"
#include "platform/consolelog.h"
#include "platform/fileio.h"

namespace {

constexpr const char* kMinmax = "0.000:10.000,0.000:4.000,0.000:1.000,0.000:1.000";
constexpr const char* kInput = "5,2,0.5,0.25";

// A models folder with one least-squares model of four features, its info file
// and y mean / y std files, aged so the caches keep them.
struct Folder {
  std::string dir;
  Folder() {
    char tmpl[] = "/tmp/zolt-bench-pred-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    if (mainzol::encryption::EncryptFile(dir + "/b_jsonlrg", "2,3,1,0.5,-0.25", mainzol::ModelPassphrase()))
      std::abort();
    (void)platform::WriteFile(dir + "/b_json_.info", "{\n \"Algokey\": \"b_json\",\n \"Algo\": \"b_jsonlrg\"\n}");
    (void)platform::WriteFile(dir + "/b_json_.ymean", "4.000");
    (void)platform::WriteFile(dir + "/b_json_.ystd", "2.000");
    mainzol::prediction::SetRacyWindow(0);
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

const Folder& TheFolder() {
  static Folder f;
  return f;
}

void BM_PredictionCached(benchmark::State& state) {
  const std::string& dir = TheFolder().dir;
  StdoutTo mute;
  for (auto _ : state) {
    auto out = mainzol::prediction::Predict(dir, 0, "b_jsonlrg", kInput, kMinmax, "");
    benchmark::DoNotOptimize(out.value);
  }
}
BENCHMARK(BM_PredictionCached);

void BM_PredictionUncached(benchmark::State& state) {
  const std::string& dir = TheFolder().dir;
  StdoutTo mute;
  for (auto _ : state) {
    auto out = mainzol::linearregression::PredictPlexa("b_jsonlrg", kInput, 0, dir, kMinmax, "");
    benchmark::DoNotOptimize(out.value);
  }
}
BENCHMARK(BM_PredictionUncached);

// The optimiser's way: one handle, many rows.
void BM_PredictionHandleRow(benchmark::State& state) {
  auto handle = mainzol::prediction::OpenModel(TheFolder().dir, 0, "b_jsonlrg");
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

// The whole handler: form parsing, info and model (cached), check, reply JSON.
void BM_PlexapredictHandler(benchmark::State& state) {
  const bool debug = state.range(0) != 0;
  const std::string& dir = TheFolder().dir;
  entry::CounterStore store;
  platform::http::Request req;
  req.method = "GET";
  req.path = "/plexapredict";
  req.query = "algokey=b_json&inputdata=5%2C2%2C0.5%2C0.25&islogistic=0&fieldnames=a,b,c,d&fullpathtomodels=" +
              dir + "&minmax=" + kMinmax;
  req.target = req.path + "?" + req.query;
  const bool was = platform::DebugLines();
  platform::SetDebugLines(debug);
  StdoutTo mute;
  for (auto _ : state) {
    platform::http::Response res;
    store.plexapredict(req, res);
    platform::FlushConsole();  // as the server does before each reply
    benchmark::DoNotOptimize(res.body.data());
  }
  platform::SetDebugLines(was);
}
BENCHMARK(BM_PlexapredictHandler)->Arg(0)->Arg(1)->ArgName("debug");

}  // namespace
