// Speed of serving a boosted-trees model, for forests of 50 and 200 trees of
// depth 6 on 9 features:
//   BM_TreesRow    the native walk of one prepared row (Forest::Predict);
//   BM_TreesText   one row from its text through the loaded model: what a
//                  cached /plexapredict pays besides HTTP;
//   BM_TreesBatch  1,024 rows through the loaded model's PredictRows: what the
//                  batch protocol and the optimiser pay per row.
//
//   zolt_bench --benchmark_filter=BM_Trees
//
// Targets: BM_TreesText <= 5 us per row, BM_TreesBatch <= 1 us per row (its
// "per_row" counter). The forests are grown once, on generated rows, with a
// fixed number of rounds (no early stopping), so every run walks the same trees.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "engine/trees/booster.h"
#include "learners/families.h"
#include "learners/trees.h"
#include "platform/numfmt.h"
#include "store/modelfiles.h"
#include "store/sealing.h"
#include "store/settings.h"
#include "temp_folder.h"

using namespace zolt;

namespace {

constexpr size_t kFeatures = 9;
constexpr size_t kRows = 1024;

// Steps, an interaction and a smooth term over nine unit-range columns, so
// that depth-6 trees fill most of their levels.
double Law(const std::vector<double>& x, std::mt19937_64& g) {
  std::normal_distribution<double> noise(0, 0.3);
  return (x[0] > 0.4 ? 3 : 0) + (x[1] > 0.7 && x[2] < 0.5 ? 2 : 0) + 4 * x[3] * x[4] + std::sin(6 * x[5]) +
         x[6] - 2 * x[7] * x[7] + (x[8] > 0.5 ? x[6] : -x[6]) + noise(g);
}

std::vector<std::vector<double>> Rows(size_t n, std::mt19937_64& g) {
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<std::vector<double>> rows(n, std::vector<double>(kFeatures));
  for (auto& r : rows)
    for (double& v : r) v = u(g);
  return rows;
}

// One sealed model of `trees` trees in a folder, loaded as the service loads it.
struct Served {
  TempFolder temp{"zolt-bench-trees"};
  learners::families::Loaded model;
  std::vector<std::vector<double>> rows;
  std::vector<double> flat;
  std::vector<std::string> texts;
  std::string minmax;

  explicit Served(int trees) {
    std::mt19937_64 g(7);
    const auto fitRows = Rows(4000, g);
    std::vector<double> y;
    for (const auto& r : fitRows) y.push_back(Law(r, g));
    engine::trees::Settings s;
    s.maxDepth = 6;
    s.learningRate = 0.1;
    s.subsample = 0.8;
    s.maxRounds = trees;
    s.seed = 1;
    auto fit = engine::trees::Fit(engine::trees::Objective::SquaredError, s, {fitRows, y}, {}, 1);
    if (fit.err) std::abort();
    const std::string key = "b" + std::to_string(trees) + "_json" + store::modelfiles::kTrees;
    const std::string path = temp.path() + "/" + key;
    if (store::sealing::EncryptFile(path, fit.value.modelJson, store::ModelPassphrase())) std::abort();
    model = learners::families::Load(learners::families::Family::Trees, temp.path(), 0, key, path);
    if (model.err) std::abort();

    rows = Rows(kRows, g);
    for (const auto& r : rows) {
      flat.insert(flat.end(), r.begin(), r.end());
      std::string text;
      for (double v : r) {
        if (!text.empty()) text += ',';
        text += platform::Fixed(v, 6);
      }
      texts.push_back(std::move(text));
    }
    for (size_t k = 0; k < kFeatures; ++k) minmax += k ? ",0.000:1.000" : "0.000:1.000";
  }

  const engine::trees::Forest& forest() const { return learners::families::TreesOf(*model.value)->forest; }
};

const Served& ServedOf(int trees) {
  static Served fifty(50), twoHundred(200);
  return trees == 50 ? fifty : twoHundred;
}

void Describe(benchmark::State& state, const Served& s) {
  double depth = 0;
  for (int32_t d : s.forest().depths) depth += d;
  state.counters["trees"] = static_cast<double>(s.forest().Trees());
  state.counters["depth"] = depth / static_cast<double>(s.forest().Trees());
}

void BM_TreesRow(benchmark::State& state) {
  const Served& s = ServedOf(static_cast<int>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.forest().Predict(s.rows[i]));
    i = (i + 1) % kRows;
  }
  state.SetItemsProcessed(state.iterations());
  Describe(state, s);
}
BENCHMARK(BM_TreesRow)->Arg(50)->Arg(200);

void BM_TreesText(benchmark::State& state) {
  const Served& s = ServedOf(static_cast<int>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    auto p = s.model.value->PredictText(s.texts[i], s.minmax, "", true);
    benchmark::DoNotOptimize(p.value);
    i = (i + 1) % kRows;
  }
  state.SetItemsProcessed(state.iterations());
  Describe(state, s);
}
BENCHMARK(BM_TreesText)->Arg(50)->Arg(200);

void BM_TreesBatch(benchmark::State& state) {
  const Served& s = ServedOf(static_cast<int>(state.range(0)));
  std::vector<double> out(kRows);
  for (auto _ : state) {
    if (s.model.value->PredictRows(s.flat, kFeatures, s.minmax, "", out)) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["per_row"] = benchmark::Counter(static_cast<double>(state.iterations() * kRows),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  Describe(state, s);
}
BENCHMARK(BM_TreesBatch)->Arg(50)->Arg(200);

}  // namespace
