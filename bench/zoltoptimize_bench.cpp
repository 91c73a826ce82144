// The optimiser in process: one whole Dooptimize run (50,000 + 20,000
// single-row predictions) per family, and its parts, on models trained by the
// drivers on a 1,000-row x 5-feature CSV.
//
//   zolt_bench --benchmark_filter='BM_Optimize'
//
// Target: BM_Optimize/<family> <= 250 ms for leastsquares, gp, boosting and
// logistic (the end-to-end figure over HTTP comes from
// bench/zoltoptimize_bench.sh). The BM_OptimizePart benchmarks split a run:
// drawing the 50,000-row search, writing candidate texts, and writing plus
// predicting them with one or two scoring threads. The models are trained
// afresh by every run of the binary, and a program's size (so its prediction
// cost) varies from one training to the next: compare figures of one run.
//
// The drivers' and the optimiser's console output goes to /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "training/regression.h"
#include "training/classification.h"
#include "serving/prediction.h"
#include "serving/optimizer.h"
#include "platform/fileio.h"
#include "platform/jsonw.h"
#include "platform/numfmt.h"
#include "stdout_to.h"

using namespace zolt;

namespace {

namespace zo = zolt::serving::optimizer;

// Runs in the folder while alive (the registry file and the CSV paths are
// relative to the working directory, as in the service).
class InDir {
 public:
  explicit InDir(const std::string& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InDir() { std::filesystem::current_path(saved_); }

 private:
  std::filesystem::path saved_;
};

// A working folder with a regression model of every family under its own key
// (benchlrg_json, benchgp_json, benchgb_json) and a logistic model (benchc_json).
struct Models {
  std::string dir;
  bool ok = false;
  Models() {
    char tmpl[] = "/tmp/zolt-bench-opt-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    std::filesystem::create_directories(dir + "/models");
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> x(0, 100);
    std::uniform_real_distribution<double> noise(-2, 2);
    std::string reg = "Date,X0,X1,X2,X3,X4,Target\n", cls = "Date,X0,X1,X2,X3,X4,Label\n";
    for (int i = 0; i < 1000; ++i) {
      std::string row = "t" + std::to_string(10000 + i);
      double y = 5;
      int v[5];
      for (int k = 0; k < 5; ++k) {
        v[k] = x(rng);
        row += "," + std::to_string(v[k]);
        y += (k + 1) * v[k] / 10.0;
      }
      reg += row + "," + platform::Fixed(y + noise(rng), 3) + "\n";
      cls += row + "," + (v[0] + v[1] > 100 ? "1" : "0") + "\n";
    }
    InDir in(dir);
    StdoutTo mute;
    if (platform::WriteFile("bench.csv", reg, 0644) || platform::WriteFile("benchc.csv", cls, 0644)) return;
    training::regression::RegressionTrainingArgs r;
    r.filename = "bench.csv";
    r.depvar = "Target";
    r.modelruns = 2;
    r.trainingdatafilepath = "./models";
    if (training::regression::TrainRegression(r).err) return;
    training::classification::ClassificationTrainingArgs c;
    c.filename = "benchc.csv";
    c.depvar = "Label";
    c.modelruns = 2;
    c.filepathtomodels = "./models";
    if (training::classification::TrainClassifier(c).err) return;
    auto info = platform::ReadFile("models/bench_json_.info");
    platform::Json j;
    if (info.err || !platform::JsonParse(info.value, j)) return;
    for (const char* fam : {"lrg", "gp", "gb"}) {
      const std::string key = std::string("bench") + fam + "_json";
      j["Algokey"] = key;
      j["Algo"] = std::string("bench_json") + fam;
      if (platform::WriteFile("models/" + key + "_.info", platform::JsonIndented(j), 0644)) return;
      for (const char* ext : {"_.ymean", "_.ystd"}) {
        auto t = platform::ReadFile(std::string("models/bench_json") + ext);
        if (t.err || platform::WriteFile("models/" + key + ext, t.value, 0644)) return;
      }
    }
    ok = true;
  }
  ~Models() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

const Models& TheModels() {
  static Models m;
  return m;
}

void BM_Optimize(benchmark::State& state, const char* key) {
  const Models& m = TheModels();
  if (!m.ok) {
    state.SkipWithError("training the models failed");
    return;
  }
  InDir in(m.dir);
  zo::Request req;
  req.algokey = key;
  req.constraints = "Best";
  std::string reply;
  {
    StdoutTo mute;
    for (auto _ : state) {
      reply.clear();
      zo::Dooptimize(reply, req);
      benchmark::DoNotOptimize(reply.data());
    }
  }
  if (reply.find("\"ObjectiveFunctionValue\"") == std::string::npos) state.SkipWithError("no result");
}
BENCHMARK_CAPTURE(BM_Optimize, leastsquares, "benchlrg_json")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Optimize, gp, "benchgp_json")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Optimize, boosting, "benchgb_json")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Optimize, logistic, "benchc_json")->Unit(benchmark::kMillisecond)->UseRealTime();

// The parts of the first search, 50,000 rows each.
const char* const kStats =
    R"({"Constraints":[{"Max":100,"Min":0,"Variable":"X0"},{"Max":100,"Min":0,"Variable":"X1"},)"
    R"({"Max":100,"Min":0,"Variable":"X2"},{"Max":100,"Min":0,"Variable":"X3"},{"Max":100,"Min":0,"Variable":"X4"}],)"
    R"("DescriptiveStats":[{"Max":100,"Mean":50,"Min":0,"STD":29,"Variable":"X0"},)"
    R"({"Max":100,"Mean":50,"Min":0,"STD":29,"Variable":"X1"},{"Max":100,"Mean":50,"Min":0,"STD":29,"Variable":"X2"},)"
    R"({"Max":100,"Mean":50,"Min":0,"STD":29,"Variable":"X3"},{"Max":100,"Mean":50,"Min":0,"STD":29,"Variable":"X4"}]})";

void BM_OptimizePartDraw(benchmark::State& state) {
  for (auto _ : state) {
    zo::Generated g = zo::Generatevars(kStats, 1, 0, zo::kFirstSearchCount, "");
    benchmark::DoNotOptimize(g.columns.data());
  }
}
BENCHMARK(BM_OptimizePartDraw)->Unit(benchmark::kMillisecond);

void BM_OptimizePartText(benchmark::State& state) {
  const zo::Generated g = zo::Generatevars(kStats, 1, 0, zo::kFirstSearchCount, "");
  std::string text;
  for (auto _ : state) {
    for (size_t i = 0; i < g.columns[0].size(); ++i) {
      zo::CandidateText(g.columns, i, g.columns.size(), text);
      benchmark::DoNotOptimize(text.data());
    }
  }
}
BENCHMARK(BM_OptimizePartText)->Unit(benchmark::kMillisecond);

void BM_OptimizePartPredict(benchmark::State& state, const char* key, const char* modelfile) {
  const Models& m = TheModels();
  if (!m.ok) {
    state.SkipWithError("training the models failed");
    return;
  }
  const std::string models = m.dir + "/models";
  auto handle = serving::prediction::OpenModel(models, 0, modelfile, serving::prediction::Order::Optimiser);
  auto info = platform::ReadFile(models + "/" + key + "_.info");
  platform::Json j;
  if (handle.err || info.err || !platform::JsonParse(info.value, j)) {
    state.SkipWithError("cannot load the model");
    return;
  }
  zo::Scorer scorer;
  scorer.handle = handle.value;
  scorer.modelfile = modelfile;
  scorer.minmax = j.value("Minmax", "");
  scorer.logistic = handle.value.family == serving::prediction::Family::Logistic;
  scorer.ymean = 60;
  scorer.ystd = 20;
  const zo::Generated g = zo::Generatevars(kStats, 1, 0, zo::kFirstSearchCount, "");
  const size_t workers = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    zo::Scan scan = zo::ScoreCandidates(g.columns, g.columns.size(), scorer, true, false, workers);
    benchmark::DoNotOptimize(scan.best.Get().value);
  }
}
// Argument: the number of scoring threads (the service uses one per processor).
BENCHMARK_CAPTURE(BM_OptimizePartPredict, leastsquares, "benchlrg_json", "bench_jsonlrg")
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_OptimizePartPredict, gp, "benchgp_json", "bench_jsongp")
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_OptimizePartPredict, boosting, "benchgb_json", "bench_jsongb")
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_OptimizePartPredict, logistic, "benchc_json", "benchc_jsonlgt")
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
