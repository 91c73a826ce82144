// What following and stopping a training costs, and how soon a stop takes.
//
//   zolt_bench --benchmark_filter=BM_ProgressOverhead --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//   zolt_bench --benchmark_filter=BM_CancelLatency
//
// BM_ProgressOverhead/0 fits the same seeded genetic program (40 generations of
// 300 programs with polishing) without a watched training, /1 with one
// installed (every generation and polish iteration checks the stop flag and
// reports its step; a console listener is attached). Target: /1 at most 2 %
// slower than /0.
//
// BM_CancelLatency trains a regression on 200,000 rows x 10 features through
// the keyed run (25 model runs), asks it to stop after 3 s of searching and
// reports the seconds from the request to the training's return
// (cancel_s). Target: under 1 s.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "engine/ga/ga.h"
#include "engine/gp/gp.h"
#include "platform/fileio.h"
#include "platform/numfmt.h"
#include "platform/progress.h"
#include "platform/random.h"
#include "stdout_to.h"
#include "training/keyed_run.h"

using namespace zolt;

namespace {

engine::gp::Columns Columns(size_t rows, size_t cols, uint64_t seed) {
  platform::Rng rng(seed);
  engine::gp::Columns X(cols, std::vector<double>(rows));
  for (auto& col : X)
    for (double& v : col) v = rng.Float64() * 2 - 1;
  return X;
}

void BM_ProgressOverhead(benchmark::State& state) {
  const bool watched = state.range(0) != 0;
  const engine::gp::Columns X = Columns(1000, 5, 5);
  std::vector<double> y(1000);
  for (size_t i = 0; i < y.size(); ++i) y[i] = 2.5 * X[0][i] * X[0][i] - X[0][i] * X[2][i] + 3;
  engine::gp::GPConfig cfg = engine::gp::NewDefaultGPConfig(false);
  cfg.PolishBest = true;
  cfg.NIndividuals = 300;
  cfg.NGenerations = 40;
  platform::TrainingProgress progress;
  progress.OnChange([](const platform::ProgressSnapshot&) {});
  progress.BeginFamily("Gradient Program", 0, 1);
  progress.BeginRun(1, 1);
  platform::ProgressScope scope(watched ? &progress : nullptr);
  uint64_t seed = 1;
  for (auto _ : state) {
    cfg.RNG = std::make_shared<platform::Rng>(seed++);
    auto gp = cfg.NewGP().value;
    if (auto err = gp->Fit(X, y)) state.SkipWithError(err.text().c_str());
    benchmark::DoNotOptimize(gp->GA().HallOfFame[0].Fitness);
  }
  // The seeds repeat from 1 in every repetition, so both arms fit the same programs.
}
BENCHMARK(BM_ProgressOverhead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);

// A training CSV of `rows` x 10 features with a smooth target.
std::string WideCsv(size_t rows) {
  platform::Rng rng(9);
  std::string csv = "Id,F0,F1,F2,F3,F4,F5,F6,F7,F8,F9,Y\n";
  for (size_t i = 0; i < rows; ++i) {
    double f[10], y = 5;
    for (double& v : f) v = rng.Float64() * 10;
    for (int k = 0; k < 10; ++k) y += (k % 3 + 1) * f[k] + 0.1 * f[k] * f[(k + 1) % 10];
    csv += "r" + std::to_string(i);
    for (double v : f) csv += "," + platform::Fixed(v, 3);
    csv += "," + platform::Fixed(y, 3) + "\n";
  }
  return csv;
}

void BM_CancelLatency(benchmark::State& state) {
  char tmpl[] = "/tmp/zolt-bench-cancel-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  const std::string dir = tmpl;
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  std::filesystem::create_directory("models");
  if (platform::WriteFile("wide.csv", WideCsv(200000))) std::abort();
  double latency = 0;
  for (auto _ : state) {
    platform::TrainingProgress progress;
    training::regression::RegressionTrainingArgs a;
    a.filename = "wide.csv";
    a.depvar = "Y";
    a.modelruns = 25;
    a.trainingdatafilepath = "./models";
    a.progress = &progress;
    std::chrono::steady_clock::time_point asked;
    std::thread stopper([&] {
      // Searching begins once the file is loaded and scaled.
      while (progress.Snapshot().family.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::this_thread::sleep_for(std::chrono::seconds(3));
      asked = std::chrono::steady_clock::now();
      progress.RequestStop();
    });
    training::TrainingOutcome r;
    {
      StdoutTo quiet("/dev/null");
      r = training::RunRegressionTraining(a);
    }
    const auto ended = std::chrono::steady_clock::now();
    stopper.join();
    if (!r.cancelled) state.SkipWithError("the training was not cancelled");
    const double seconds = std::chrono::duration<double>(ended - asked).count();
    latency += seconds;
    state.SetIterationTime(seconds);
  }
  state.counters["cancel_s"] = latency / static_cast<double>(state.iterations());
  std::filesystem::current_path(cwd);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CancelLatency)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
