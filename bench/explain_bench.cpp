// Speed of GET /explain's work without the network: reading the info, model
// and predictions files, the formula with its check, the scores, the plot
// points and the permutation importance.
//
//   zolt_bench --benchmark_filter=BM_Explain
//
// Target: <= 50 ms per call for a 20,000-row predictions file, for a program
// and for boosting over 100 programs (one core).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "engine/gp/op.h"
#include "platform/fileio.h"
#include "platform/jsonw.h"
#include "platform/random.h"
#include "serving/explain.h"
#include "store/sealing.h"
#include "store/settings.h"
#include "temp_folder.h"

namespace {

namespace gp = zolt::engine::gp;
namespace platform = zolt::platform;

constexpr size_t kRows = 20000;
constexpr int kInputs = 4;
constexpr int kRounds = 100;

// A full tree of the given height over the inputs.
gp::Op Tree(platform::Rng& rng, int height) {
  if (height == 0)
    return rng.Float64() < 0.3 ? gp::MakeConst(rng.Float64() * 4 - 2) : gp::MakeVar(rng.Intn(kInputs));
  static const gp::OpKind kinds[] = {gp::OpKind::Add, gp::OpKind::Sub, gp::OpKind::Mul, gp::OpKind::Max,
                                     gp::OpKind::Min};
  return gp::MakeFunc(kinds[rng.Intn(5)], Tree(rng, height - 1), Tree(rng, height - 1));
}

platform::Json Program(platform::Rng& rng, int height) {
  return {{"op", gp::SerialOpToJson(gp::SerializeOp(Tree(rng, height)))}, {"loss_metric", "mse"}};
}

void Seal(const std::string& path, const platform::Json& model, const char* flavor) {
  platform::Json file = {{"flavor", flavor}, {"varcolumns", "index"}, {"model", model}};
  if (zolt::store::sealing::EncryptFile(path, platform::JsonCompact(file), zolt::store::ModelPassphrase()))
    std::abort();
}

// A models folder with one key: a program (height 5) and boosting over 100
// programs (height 4), the info file and a predictions file of kRows rows.
struct Folder {
  TempFolder temp{"zolt-bench-explain"};
  const std::string& dir = temp.path();
  Folder() {
    platform::Rng rng(5);
    Seal(dir + "/b_jsongp", Program(rng, 5), "vanilla");
    platform::Json boost = {{"n_rounds", kRounds}, {"n_early_stopping_round", 4}, {"learning_rate", 0.1},
                            {"loss_metric", "mse"}, {"row_sampling", 0}, {"col_sampling", 0}};
    platform::Json programs = platform::Json::array(), steps = platform::Json::array();
    for (int r = 0; r < kRounds; ++r) {
      programs.push_back(Program(rng, 4));
      steps.push_back(0.5 + rng.Float64());
    }
    boost["programs"] = programs;
    boost["steps"] = steps;
    boost["used_columns"] = nullptr;
    boost["val_scores"] = platform::Json::array();
    boost["train_scores"] = platform::Json::array();
    boost["y_mean"] = 50;
    Seal(dir + "/b_jsongb", boost, "boosting");
    (void)platform::WriteFile(dir + "/b_json_.info",
                              "{\n \"Algokey\": \"b_json\",\n \"Algo\": \"b_jsongp\",\n \"DependentVariable\": \"y\",\n"
                              " \"Forecastaccuracy\": 0.9,\n \"Fieldnames\": \"day,p,q,r,s\",\n"
                              " \"Minmax\": \"0.000:10.000,0.000:4.000,-1.000:1.000,5.000:9.000\"\n}");
    std::string csv = "day,p,q,r,s,Actuals,Predicted\n";
    for (size_t i = 0; i < kRows; ++i) {
      csv += "d" + std::to_string(i);
      for (int j = 0; j < kInputs; ++j) csv += "," + std::to_string(rng.Float64()).substr(0, 8);
      csv += "," + std::to_string(40 + rng.Float64() * 20) + "," + std::to_string(40 + rng.Float64() * 20) + "\n";
    }
    (void)platform::WriteFile(dir + "/b_json_predictions.csv", csv);
  }
};

const Folder& TheFolder() {
  static Folder f;
  return f;
}

void BM_ExplainProgram(benchmark::State& state) {
  const Folder& f = TheFolder();
  for (auto _ : state) {
    auto r = zolt::serving::explain::Explain(f.dir, "b_json");
    if (r.status != 200) state.SkipWithError(r.body.c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ExplainProgram)->Unit(benchmark::kMillisecond);

void BM_ExplainBoosting(benchmark::State& state) {
  const Folder& f = TheFolder();
  for (auto _ : state) {
    auto r = zolt::serving::explain::Explain(f.dir, "b_json", "b_jsongb");
    if (r.status != 200) state.SkipWithError(r.body.c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ExplainBoosting)->Unit(benchmark::kMillisecond);

}  // namespace
