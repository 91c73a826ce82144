// What following and stopping a training costs, and how soon a stop takes.
//
//   zolt_bench --benchmark_filter=BM_ProgressOverhead
//   zolt_bench --benchmark_filter=BM_CancelLatency
//
// BM_ProgressOverhead runs one fixed training workload (every loop that checks
// the stop flag: a genetic-program fit with its constant polish, a boosting
// fit, linear gradient descent, logistic gradient ascent; fixed settings, seeds
// and generated data) twice per iteration: once with no training on the thread
// (every hook is a thread-local load that finds nothing) and once watched as a
// synchronous training is (console progress lines, a stop watch asking its
// condition every 200 ms, a reader taking a snapshot every 100 ms as a job
// poller does). The two arms alternate which goes first and must reach the
// same result. Counters: overhead_pct is the median over the iterations of
// (watched / unwatched - 1) x 100, overhead_p25_pct and overhead_p75_pct its
// spread, unwatched_s and watched_s the median seconds of one arm;
// overhead_cpu_pct and its quartiles compare the process's CPU time instead
// (the watch and reader threads included), which other load on a shared
// machine disturbs less than wall time. Target: overhead_pct and
// overhead_cpu_pct at most 2.
//
// BM_CancelLatency trains a regression on 200,000 rows x 10 features through
// the keyed run (25 model runs), asks it to stop after 3 s of searching and
// reports the seconds from the request to the training's return
// (cancel_s). Target: under 1 s.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/ga/ga.h"
#include "engine/gp/boosting.h"
#include "engine/gp/gp.h"
#include "engine/linear/gradient.h"
#include "engine/logistic/logistic.h"
#include "platform/fileio.h"
#include "platform/numfmt.h"
#include "platform/progress.h"
#include "platform/random.h"
#include "stdout_to.h"
#include "training/keyed_run.h"
#include "training/progress_lines.h"

using namespace zolt;

namespace {

using Clock = std::chrono::steady_clock;

// Columns of `rows` values in [-1, 1) and y = 2.5 x0^2 - x0 x2 + 3 + 0.5 sin(3 x3).
struct Data {
  engine::gp::Columns X;
  std::vector<double> y;
  std::vector<std::vector<double>> rows;  // the same values row by row
  std::vector<double> labels;             // y above its median: 1
};

Data MakeData(size_t rows, size_t cols, uint64_t seed) {
  platform::Rng rng(seed);
  Data d;
  d.X.assign(cols, std::vector<double>(rows));
  for (auto& col : d.X)
    for (double& v : col) v = rng.Float64() * 2 - 1;
  d.y.resize(rows);
  d.rows.assign(rows, std::vector<double>(cols));
  for (size_t i = 0; i < rows; ++i) {
    const double x0 = d.X[0][i], x2 = d.X[2][i], x3 = d.X[3][i];
    d.y[i] = 2.5 * x0 * x0 - x0 * x2 + 3 + 0.5 * std::sin(3 * x3);
    for (size_t j = 0; j < cols; ++j) d.rows[i][j] = d.X[j][i];
  }
  std::vector<double> sorted = d.y;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(rows / 2), sorted.end());
  const double median = sorted[rows / 2];
  for (double v : d.y) d.labels.push_back(v > median ? 1 : 0);
  return d;
}

// Settings in the middle of the driver's fresh-draw ranges, fixed.
engine::gp::GPConfig ProgramSettings(unsigned individuals, unsigned generations, uint64_t seed) {
  engine::gp::GPConfig c;
  c.LossMetric = std::make_shared<engine::gp::MSE>();
  c.EvalMetric = std::make_shared<engine::gp::MSE>();
  c.ParsimonyCoeff = 0.0005;
  c.PolishBest = true;
  c.Funcs = "add,sub,mul,div";
  c.ConstMin = -5;
  c.ConstMax = 5;
  c.PConst = 0.4;
  c.PFull = 0.4;
  c.PLeaf = 0.4;
  c.MinHeight = 3;
  c.MaxHeight = 5;
  c.NPopulations = 1;
  c.NIndividuals = individuals;
  c.NGenerations = generations;
  c.PHoistMutation = 0.3;
  c.PSubtreeMutation = 0.3;
  c.PPointMutation = 0.3;
  c.PointMutationRate = 0.4;
  c.PSubtreeCrossover = 0.4;
  c.RNG = std::make_shared<platform::Rng>(seed);
  return c;
}

// One run of each family kind whose loops check the stop flag, as the driver
// runs them: the family begins, its run begins, the run ends. `watched` is the
// training the driver would report to (null: none). A number that depends on
// every result, so both arms can be compared.
double Workload(const Data& d, platform::TrainingProgress* watched) {
  double result = 0;
  size_t index = 0;
  auto family = [&](const char* name, const std::function<double()>& run) {
    if (watched) watched->BeginFamily(name, index, 4);
    platform::progress::BeginRun(1, 1);
    const double r = run();
    if (watched) watched->EndFamily({name, r, "new", 0});
    ++index;
    result += r;
  };
  family("Gradient Program", [&] {
    auto gp = ProgramSettings(300, 60, 7).NewGP().value;
    if (gp->Fit(d.X, d.y)) std::abort();
    return gp->GA().HallOfFame[0].Fitness;
  });
  family("Boosted Programs", [&] {
    engine::gp::GradientBoosting gb;
    gb.GPConfig = ProgramSettings(50, 8, 11);
    gb.NRounds = 20;
    gb.NEarlyStoppingRounds = 20;
    gb.LearningRate = 0.1;
    gb.LineSearcher = std::make_shared<engine::gp::GoldenLineSearch>(0, 10, 1e-10);
    gb.Loss = std::make_shared<engine::gp::MSE>();
    gb.MonitorEvery = 1;
    gb.RNG = gb.GPConfig.RNG;
    if (gb.Fit(d.X, d.y)) std::abort();
    double sum = 0;
    for (double s : gb.Steps) sum += s;
    return sum;
  });
  family("Linear Gradient", [&] {
    auto theta =
        engine::linear::LinearGradient(d.rows, d.y, std::vector<double>(d.X.size() + 1, 0.0), 0.01, 1000000, false);
    if (theta.err) std::abort();
    double sum = 0;
    for (double t : theta.value) sum += t;
    return sum;
  });
  family("Logistic Regression", [&] {
    engine::logistic::Logistic model(engine::logistic::kBatchGradientAscent, 0.05, 0.01, 600, d.rows, d.labels,
                                     std::vector<double>(d.X.size() + 1, 0.0));
    if (model.Learn()) std::abort();
    double sum = 0;
    for (double t : model.Parameters) sum += t;
    return sum;
  });
  return result;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const double at = q * static_cast<double>(v.size() - 1);
  const size_t lo = static_cast<size_t>(at);
  const size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

double ProcessCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct ArmTime {
  double wall = 0;
  double cpu = 0;  // of the whole process: the work, the watch and the reader
};

// One arm: the workload on this thread, watched or not; its seconds.
ArmTime TimeArm(const Data& d, bool watched, double& result) {
  platform::TrainingProgress progress;
  progress.OnChange(training::ProgressLines());
  std::optional<platform::StopWhen> watch;
  std::atomic<bool> reading{watched};
  std::thread reader;
  if (watched) {
    watch.emplace(progress, [] { return false; });
    reader = std::thread([&] {
      while (reading.load()) {
        benchmark::DoNotOptimize(progress.Snapshot().fraction);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  const auto begun = Clock::now();
  const double cpuBegun = ProcessCpuSeconds();
  {
    platform::ProgressScope scope(watched ? &progress : nullptr);
    result = Workload(d, watched ? &progress : nullptr);
  }
  ArmTime t{std::chrono::duration<double>(Clock::now() - begun).count(), 0};
  reading = false;
  if (reader.joinable()) reader.join();
  watch.reset();
  t.cpu = ProcessCpuSeconds() - cpuBegun;
  return t;
}

void BM_ProgressOverhead(benchmark::State& state) {
  const Data d = MakeData(1000, 5, 5);
  StdoutTo quiet("/dev/null");
  std::vector<double> unwatched, watched, overhead, overheadCpu;
  bool watchedFirst = false;
  for (auto _ : state) {
    ArmTime plain, followed;
    double r0 = 0, r1 = 0;
    if (watchedFirst) followed = TimeArm(d, true, r1);
    plain = TimeArm(d, false, r0);
    if (!watchedFirst) followed = TimeArm(d, true, r1);
    watchedFirst = !watchedFirst;
    if (r0 != r1) {
      state.SkipWithError("the two arms reached different results: they did not do the same work");
      return;
    }
    unwatched.push_back(plain.wall);
    watched.push_back(followed.wall);
    overhead.push_back((followed.wall / plain.wall - 1) * 100);
    overheadCpu.push_back((followed.cpu / plain.cpu - 1) * 100);
    state.SetIterationTime(plain.wall + followed.wall);
  }
  state.counters["overhead_pct"] = Median(overhead);
  state.counters["overhead_p25_pct"] = Quantile(overhead, 0.25);
  state.counters["overhead_p75_pct"] = Quantile(overhead, 0.75);
  state.counters["overhead_cpu_pct"] = Median(overheadCpu);
  state.counters["overhead_cpu_p25_pct"] = Quantile(overheadCpu, 0.25);
  state.counters["overhead_cpu_p75_pct"] = Quantile(overheadCpu, 0.75);
  state.counters["unwatched_s"] = Median(unwatched);
  state.counters["watched_s"] = Median(watched);
}
BENCHMARK(BM_ProgressOverhead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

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
