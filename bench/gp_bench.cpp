// Speed of the genetic-programming hot path: column-wise tree evaluation, the
// add loop that bounds it, one whole GP fit, and single-row prediction with a
// loaded program.
//
//   zolt_bench --benchmark_filter='BM_TreeEval|BM_AddLoop|BM_GPFit|BM_ProgramPredictRow'
//   zolt_bench --benchmark_filter=BM_PolishStoppingRule   (evaluations and fit of the constant polish)
//
// Targets: BM_TreeEval/1000 >= 4e9 node_rows_per_s on one thread and at least
// a quarter of BM_AddLoop/1000; BM_TreeEval/100000 must not collapse;
// BM_GPFit >= 2e9 node_rows_per_s end to end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <vector>

#include "engine/gp/cmaes.h"
#include "engine/gp/gp.h"
#include "engine/gp/op.h"
#include "platform/jsonw.h"
#include "platform/random.h"
#include "engine/ga/ga.h"

using namespace zolt;

namespace {

constexpr size_t kCols = 5;

engine::gp::Columns RandomColumns(size_t rows, uint64_t seed) {
  platform::Rng rng(seed);
  engine::gp::Columns X(kCols, std::vector<double>(rows));
  for (auto& col : X)
    for (double& v : col) v = rng.Float64() * 2 - 1;
  return X;
}

// A fixed set of random trees of heights 3 to 7 over add, sub, mul and div,
// half built full and half grown, with constants and variables as leaves.
std::vector<engine::gp::Op> RandomTrees(size_t count, uint64_t seed) {
  platform::Rng rng(seed);
  auto funcs = engine::gp::ParseFuncs("add,sub,mul,div", ",").value;
  engine::gp::NodeFactory node = [&funcs](bool leaf, platform::Rng& r) -> engine::gp::Op {
    if (!leaf) return funcs[r.Intn(funcs.size())];
    if (r.Float64() < 0.3) return engine::gp::MakeConst(r.Float64() * 10 - 5);
    return engine::gp::MakeVar(r.Intn(kCols));
  };
  engine::gp::RampedHaldAndHalfInit init(0.5, 0.3);
  std::vector<engine::gp::Op> trees;
  for (size_t i = 0; i < count; ++i) trees.push_back(init.Apply(3, 7, node, rng));
  return trees;
}

void BM_TreeEval(benchmark::State& state) {
  const size_t rows = static_cast<size_t>(state.range(0));
  const engine::gp::Columns X = RandomColumns(rows, 7);
  const auto trees = RandomTrees(200, 11);
  size_t nodes = 0;
  for (const auto& t : trees) nodes += engine::gp::NodeCount(t);
  engine::gp::BufferPool& pool = engine::gp::BufferPool::ForThread();
  for (auto _ : state) {
    for (const auto& t : trees) {
      double* out = t->EvalPooled(X, rows, pool);
      benchmark::DoNotOptimize(out[rows - 1]);
      pool.Release(out);
    }
  }
  state.counters["node_rows_per_s"] = benchmark::Counter(
      static_cast<double>(nodes * rows) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["nodes"] = static_cast<double>(nodes);
}
BENCHMARK(BM_TreeEval)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// The practical ceiling of a column kernel: one add per element, built the
// same way as the tree kernels (with an AVX2 clone where the CPU has it).
__attribute__((target_clones("avx2", "default"), noinline)) void AddColumns(double* __restrict c,
                                                                            const double* __restrict a,
                                                                            const double* __restrict b, size_t n) {
  for (size_t i = 0; i < n; ++i) c[i] = a[i] + b[i];
}

void BM_AddLoop(benchmark::State& state) {
  const size_t rows = static_cast<size_t>(state.range(0));
  const engine::gp::Columns X = RandomColumns(rows, 3);
  const double* a = X[0].data();
  const double* b = X[1].data();
  std::vector<double> out(rows);
  double* c = out.data();
  for (auto _ : state) {
    AddColumns(c, a, b, rows);
    benchmark::ClobberMemory();
  }
  state.counters["node_rows_per_s"] = benchmark::Counter(
      static_cast<double>(rows) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AddLoop)->Arg(1000)->Arg(100000);

// A stored program read once and asked for 70,000 single rows, as the
// optimiser does.
void BM_ProgramPredictRow(benchmark::State& state) {
  const auto trees = RandomTrees(1, 21);
  auto loaded = engine::gp::Program::UnmarshalJSON(
      R"({"op":)" + platform::JsonCompact(engine::gp::SerialOpToJson(engine::gp::SerializeOp(trees[0]))) +
      R"(,"loss_metric":"mse"})");
  if (loaded.err) state.SkipWithError(loaded.err.text().c_str());
  const engine::gp::Columns X = RandomColumns(70000, 9);
  std::vector<double> row(kCols);
  for (auto _ : state) {
    double sum = 0;
    for (size_t i = 0; i < 70000; ++i) {
      for (size_t j = 0; j < kCols; ++j) row[j] = X[j][i];
      sum += loaded.value.PredictRow(row, false).value;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["rows_per_s"] =
      benchmark::Counter(70000.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["nodes"] = static_cast<double>(engine::gp::NodeCount(trees[0]));
}
BENCHMARK(BM_ProgramPredictRow)->Unit(benchmark::kMillisecond);

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One plain GP fit (population 300, 40 generations, 1,000 rows x 5 columns)
// on the worker pool of both cores. The plain GP family carries no polishing.
void BM_GPFit(benchmark::State& state) {
  const engine::gp::Columns X = RandomColumns(1000, 5);
  std::vector<double> y(1000);
  for (size_t i = 0; i < y.size(); ++i) y[i] = 2.5 * X[0][i] * X[0][i] - X[0][i] * X[2][i] + 3;

  engine::gp::GPConfig cfg = engine::gp::NewDefaultGPConfig(false);
  cfg.PolishBest = false;
  cfg.ConstMin = -5;
  cfg.ConstMax = 5;
  cfg.PConst = 0.3;
  cfg.PFull = 0.5;
  cfg.PLeaf = 0.3;
  cfg.NIndividuals = 300;
  cfg.NGenerations = 40;
  cfg.PHoistMutation = 0.1;
  cfg.PSubtreeMutation = 0.2;
  cfg.PPointMutation = 0.1;
  cfg.PointMutationRate = 0.2;
  cfg.PSubtreeCrossover = 0.5;

  double nodeRows = 0, seconds = 0, cpuSeconds = 0, mse = 0;
  uint64_t seed = 1;
  for (auto _ : state) {
    cfg.RNG = std::make_shared<platform::Rng>(seed++);
    auto gp = cfg.NewGP().value;
    const uint64_t before = engine::gp::EvaluatedNodeRows();
    const double cpu0 = ProcessCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    auto err = gp->Fit(X, y);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpuSeconds += ProcessCpuSeconds() - cpu0;
    nodeRows += static_cast<double>(engine::gp::EvaluatedNodeRows() - before);
    if (err) state.SkipWithError(err.text().c_str());
    mse = gp->GA().HallOfFame[0].Fitness;
  }
  state.counters["node_rows_per_s"] = nodeRows / seconds;
  state.counters["fit_s"] = seconds / static_cast<double>(state.iterations());
  // On a shared machine the wall-clock rate depends on what else runs; the
  // rate per CPU-second of this process (both cores counted) does not.
  state.counters["node_rows_per_cpu_s"] = nodeRows / cpuSeconds;
  state.counters["cores_used"] = cpuSeconds / seconds;
  state.counters["best_fitness"] = mse;
}
BENCHMARK(BM_GPFit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The constant polish under the former stopping rule (no gain above 1e-10 over
// 100 iterations, 10,000-iteration cap) and the present one (relative tolerance
// 1e-6 over 10 + ceil(30 n / lambda) iterations, step tolerance, budget
// min(4,000, 1,000 + 100 n)), on the same 30 fixed random trees fitted to a
// nonlinear target. Counters: evaluations per tree under each rule, the
// geometric mean of (present MSE / former MSE) after polishing, and the share
// of trees whose present MSE is within 1 % of the former.
void BM_PolishStoppingRule(benchmark::State& state) {
  const size_t rows = 2000;
  const engine::gp::Columns X = RandomColumns(rows, 21);
  std::vector<double> y(rows);
  for (size_t i = 0; i < rows; ++i) y[i] = std::sin(3 * X[0][i]) * X[1][i] + X[2][i] * X[2][i] + 2;
  std::vector<engine::gp::Op> trees;
  for (const auto& t : RandomTrees(200, 13))
    if (!engine::gp::GetConsts(t).empty() && trees.size() < 30) trees.push_back(t);
  auto polish = [&](const engine::gp::Op& tree, bool present) {
    const std::vector<double> consts = engine::gp::GetConsts(tree);
    auto objective = [&](const std::vector<double>& c) {
      const std::vector<double> p = engine::gp::SetConsts(tree, c)->Eval(X);
      double s = 0;
      for (size_t i = 0; i < rows; ++i) s += (p[i] - y[i]) * (p[i] - y[i]);
      return s / static_cast<double>(rows);
    };
    engine::gp::CMAESSettings cs;
    cs.PopSize = 15 + static_cast<int>(std::floor(3 * std::log(static_cast<double>(consts.size()))));
    cs.Seed = 5;
    if (present) {
      cs.RelFunctionTol = 1e-6;
      cs.MaxEvaluations = std::min(4000L, 1000 + 100 * static_cast<long>(consts.size()));
    } else {
      cs.FunctionTol = 1e-10;
      cs.FunctionIterations = 100;
      cs.StepTol = 0;
    }
    return engine::gp::MinimizeCMAES(objective, consts, cs).value;
  };
  double evalsFormer = 0, evalsPresent = 0, logRatio = 0, close = 0;
  for (auto _ : state) {
    for (const auto& tree : trees) {
      const auto former = polish(tree, false);
      const auto present = polish(tree, true);
      evalsFormer += static_cast<double>(former.Evaluations);
      evalsPresent += static_cast<double>(present.Evaluations);
      const double ratio = former.F > 0 ? present.F / former.F : 1;
      logRatio += std::log(ratio);
      close += ratio <= 1.01 ? 1 : 0;
    }
  }
  const double n = static_cast<double>(trees.size());
  state.counters["evals_former"] = evalsFormer / n;
  state.counters["evals_present"] = evalsPresent / n;
  state.counters["mse_ratio_geomean"] = std::exp(logRatio / n);
  state.counters["within_1pct"] = close / n;
}
BENCHMARK(BM_PolishStoppingRule)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
