// Speed of batch inference through the inference protocol's handler: one
// request of 10,000 rows of 10 features, from the JSON body to the JSON reply
// (reading the body, the cached model, scaling, predicting, finishing and
// writing every value), without the network.
//
//   zolt_bench --benchmark_filter=BM_Infer
//
// Targets (one request, one core): <= 20 ms for the linear families
// (leastsquares, logistic), <= 100 ms for the program families (gp, boosting).
// BM_InferParse is the body reader alone.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "learners/programs.h"
#include "platform/consolelog.h"
#include "platform/fileio.h"
#include "platform/jsonw.h"
#include "platform/random.h"
#include "serving/inference.h"
#include "serving/prediction.h"
#include "service/routes.h"
#include "store/sealing.h"
#include "store/settings.h"
#include "stdout_to.h"
#include "temp_folder.h"

namespace {

namespace platform = zolt::platform;
constexpr int kFeatures = 10;
constexpr int kRows = 10000;

std::string Minmax() {
  std::string s;
  for (int i = 0; i < kFeatures; ++i) {
    if (i) s += ",";
    s += "0.000:" + std::to_string(20 + i * 5) + ".000";
  }
  return s;
}

std::string FieldNames() {
  std::string s;
  for (int i = 0; i < kFeatures; ++i) s += (i ? ",x" : "x") + std::to_string(i);
  return s;
}

// A working directory whose "models" folder (the protocol reads ./models)
// holds one model per family, each for 10 features.
struct Models {
  TempFolder temp{"zolt-bench-infer"};
  const std::string& cwd = temp.path();
  const std::string dir = cwd + "/models";
  std::string body;
  std::string error;

  void Info(const std::string& key, const std::string& algo) {
    platform::Json j;
    j["Algokey"] = key;
    j["Algo"] = algo;
    j["Fieldnames"] = FieldNames();
    j["Created"] = "2022-11-11T10:00:00-05:00";
    j["Minmax"] = Minmax();
    (void)platform::WriteFile(dir + "/" + key + "_.info", platform::JsonIndented(j));
    (void)platform::WriteFile(dir + "/" + key + "_.ymean", "30.000");
    (void)platform::WriteFile(dir + "/" + key + "_.ystd", "10.000");
  }

  Models() {
    std::filesystem::create_directory(dir);
    platform::Rng rng(7);
    const std::string pass = zolt::store::ModelPassphrase();
    // Linear models: intercept and one coefficient per feature.
    std::string coef = "1";
    for (int i = 0; i < kFeatures; ++i) coef += "," + std::to_string(rng.Float64() * 4 - 2);
    (void)zolt::store::sealing::EncryptFile(dir + "/ls_jsonlrg", coef, pass);
    std::string theta = "[";
    for (int i = 0; i <= kFeatures; ++i) theta += (i ? "," : "") + std::to_string(rng.Float64() * 4 - 2);
    (void)zolt::store::sealing::EncryptFile(dir + "/lg_jsonlgt", theta + "]", pass);
    Info("ls_json", "ls_jsonlrg");
    Info("lg_json", "lg_jsonlgt");

    // Programs trained on rows of the unit cube: y = 10 + 20 x0 x1 + 5 x2 + noise.
    std::vector<std::vector<double>> cols(kFeatures), tcols(kFeatures);
    std::vector<double> y, ty;
    for (int r = 0; r < 400; ++r) {
      std::vector<double> x(kFeatures);
      for (double& v : x) v = rng.Float64();
      const double t = 10 + 20 * x[0] * x[1] + 5 * x[2] + rng.Float64();
      for (int f = 0; f < kFeatures; ++f) (r < 300 ? cols : tcols)[f].push_back(x[f]);
      (r < 300 ? y : ty).push_back(t);
    }
    {
      StdoutTo quiet;
      auto gp = zolt::learners::programs::Run(cols, y, tcols, ty, "/b/gp.csv", "y", 1, 1, 0, 0.8, dir);
      auto gb = zolt::learners::programs::SearchBoosting(cols, y, tcols, ty, "/b/gb.csv", "y", 1, 1, 0, 0.8, dir);
      platform::FlushConsole();
      error = gp.err.text() + gb.err.text();
    }
    Info("gp_json", "gp_jsongp");
    Info("gb_json", "gb_jsongb");

    std::string numbers;
    for (int r = 0; r < kRows; ++r) {
      for (int f = 0; f < kFeatures; ++f) {
        if (!numbers.empty()) numbers += ",";
        numbers += platform::JsonCompact(platform::Json((20 + f * 5) * rng.Float64()));
      }
    }
    body = R"({"id":"bench","inputs":[{"name":"input","shape":[)" + std::to_string(kRows) + "," +
           std::to_string(kFeatures) + R"(],"datatype":"FP64","data":[)" + numbers + "]}]}";
    zolt::serving::prediction::SetRacyWindow(0);
  }
};

Models& Fixture() {
  static Models m;
  return m;
}

// The handler as the server calls it, in the fixture's working directory.
void InferBatch(benchmark::State& state, const char* key) {
  Models& m = Fixture();
  if (!m.error.empty()) return state.SkipWithError(m.error.c_str());
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(m.cwd);
  zolt::service::Endpoints endpoints;
  platform::http::Request req;
  req.method = "POST";
  req.path = std::string("/v2/models/") + key + "/infer";
  req.target = req.path;
  req.body = m.body;
  platform::http::Response res;
  {
    StdoutTo quiet;
    for (auto _ : state) {
      res.status = 200;
      res.body.clear();
      res.headers.clear();
      zolt::service::Dispatch(endpoints, req, res);
      if (res.status != 200) {
        state.SkipWithError(res.body.c_str());
        break;
      }
      benchmark::DoNotOptimize(res.body.data());
    }
    platform::FlushConsole();
  }
  std::filesystem::current_path(old);
  state.counters["rows_per_s"] = benchmark::Counter(kRows, benchmark::Counter::kIsIterationInvariantRate);
}

void InferParse(benchmark::State& state) {
  Models& m = Fixture();
  zolt::serving::inference::InferRequest req;
  for (auto _ : state) {
    auto s = zolt::serving::inference::ParseInferRequest(m.body, req);
    benchmark::DoNotOptimize(s.code);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.body.size()));
}

const bool registered = [] {
  benchmark::RegisterBenchmark("BM_InferParse", InferParse)->Unit(benchmark::kMillisecond);
  for (auto [name, key] : {std::pair{"leastsquares", "ls_json"}, std::pair{"logistic", "lg_json"},
                           std::pair{"gp", "gp_json"}, std::pair{"boosting", "gb_json"}}) {
    benchmark::RegisterBenchmark((std::string("BM_InferBatch/") + name).c_str(), InferBatch, key)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
