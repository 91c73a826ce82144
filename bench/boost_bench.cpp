// Speed of gradient boosting over programs: one whole fit, and single-row
// prediction with a model read back from its serial form (the optimiser
// predicts tens of thousands of rows with one loaded model).
//
//   zolt_bench --benchmark_filter='BM_Boost'
//
// Targets (the shared 2-core machine, busy): BM_BoostFit (10 rounds, 1,000
// rows x 5 columns, settings in the middle of the driver's fresh-draw ranges,
// every round polished) under 2 s real time, most of it the constant polish;
// BM_BoostPredictRow under 2 us CPU a row, so 70,000 rows with one loaded
// model take a fraction of a second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "engine/gp/boosting.h"
#include "platform/random.h"

using namespace zolt;

namespace {

struct Data {
  engine::gp::Columns X;
  std::vector<double> Y;
};

// 5 columns in [0, 1), y = 2.5 x0^2 - x0 x2 + 3 + 0.5 sin(3 x3).
Data MakeData(size_t rows, uint64_t seed) {
  platform::Rng rng(seed);
  Data d;
  d.X.assign(5, std::vector<double>(rows));
  d.Y.resize(rows);
  for (size_t i = 0; i < rows; ++i) {
    for (auto& col : d.X) col[i] = rng.Float64();
    const double x0 = d.X[0][i], x2 = d.X[2][i], x3 = d.X[3][i];
    d.Y[i] = 2.5 * x0 * x0 - x0 * x2 + 3 + 0.5 * std::sin(3 * x3);
  }
  return d;
}

engine::gp::GradientBoosting MakeModel(unsigned rounds, uint64_t seed) {
  auto rng = std::make_shared<platform::Rng>(seed);
  engine::gp::GPConfig c;
  c.LossMetric = std::make_shared<engine::gp::MSE>();
  c.EvalMetric = std::make_shared<engine::gp::MSE>();
  c.ParsimonyCoeff = 0.0005;
  c.PolishBest = true;
  c.Funcs = "min,max,add,sub,mul,div";
  c.ConstMin = -5;
  c.ConstMax = 5;
  c.PConst = 0.4;
  c.PFull = 0.4;
  c.PLeaf = 0.4;
  c.MinHeight = 3;
  c.MaxHeight = 5;
  c.NPopulations = 1;
  c.NIndividuals = 35;
  c.NGenerations = 6;
  c.PHoistMutation = 0.3;
  c.PSubtreeMutation = 0.3;
  c.PPointMutation = 0.3;
  c.PointMutationRate = 0.4;
  c.PSubtreeCrossover = 0.4;
  c.RNG = rng;
  engine::gp::GradientBoosting gb;
  gb.GPConfig = c;
  gb.NRounds = rounds;
  gb.NEarlyStoppingRounds = 4;
  gb.LearningRate = 0.06;
  gb.LineSearcher = std::make_shared<engine::gp::GoldenLineSearch>(0, 10, 1e-10);
  gb.Loss = std::make_shared<engine::gp::MSE>();
  gb.UseBestRounds = true;
  gb.MonitorEvery = 1;
  gb.RNG = rng;
  return gb;
}

void BM_BoostFit(benchmark::State& state) {
  const Data train = MakeData(1000, 1);
  for (auto _ : state) {
    engine::gp::GradientBoosting gb = MakeModel(10, 42);
    auto err = gb.Fit(train.X, train.Y);
    if (err) state.SkipWithError(err.text().c_str());
    benchmark::DoNotOptimize(gb.Programs.data());
  }
  state.counters["rounds"] = 10;
}
BENCHMARK(BM_BoostFit)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BoostPredictRow(benchmark::State& state) {
  const Data train = MakeData(1000, 1);
  engine::gp::GradientBoosting fitted = MakeModel(10, 42);
  fitted.UseBestRounds = false;
  if (auto err = fitted.Fit(train.X, train.Y)) {
    state.SkipWithError(err.text().c_str());
    return;
  }
  auto text = fitted.MarshalJSON();
  auto loaded = engine::gp::GradientBoosting::UnmarshalJSON(text.value);
  if (loaded.err) {
    state.SkipWithError(loaded.err.text().c_str());
    return;
  }
  const engine::gp::GradientBoosting& gb = loaded.value;
  std::vector<double> row(5);
  size_t i = 0;
  for (auto _ : state) {
    for (size_t j = 0; j < 5; ++j) row[j] = train.X[j][i % 1000];
    auto p = gb.PredictRow(row, false);
    benchmark::DoNotOptimize(p.value);
    ++i;
  }
  state.counters["rounds"] = static_cast<double>(gb.Programs.size());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BoostPredictRow);

}  // namespace
