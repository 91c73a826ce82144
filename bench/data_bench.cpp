// Speed of the dataset and classic-learner paths.
//
//   zolt_bench --benchmark_filter='BM_LoadCSV|BM_LeastSquaresFit|BM_RidgeRegress|BM_LinearGradientLearn|BM_Predict'
//
// Targets: BM_LoadCSV (100,000 rows x 10 numeric columns) >= 150 MB/s; BM_LeastSquaresFit and
// BM_RidgeRegress (20,000 x 10) <= 6 ms; BM_LinearGradientLearn (20,000 x 10, 800 iterations)
// <= 50 ms; one BM_PredictPlexa call (file read + decrypt + parse + predict) <= 30 us.
// BM_PredictLoaded is the same prediction on a model already in memory, the path a
// caller that caches loaded models pays per call.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/linear/dump.h"
#include "engine/linear/learn.h"
#include "data/dataset.h"
#include "store/sealing.h"
#include "learners/linear_gradient.h"
#include "learners/least_squares.h"
#include "learners/ridge.h"
#include "store/settings.h"
#include "platform/fileio.h"
#include "platform/numfmt.h"
#include "platform/random.h"

using namespace zolt;

namespace {

using Rows = std::vector<std::vector<double>>;
using Row = std::vector<double>;

// Every generated row and both prediction strings have this many columns, so the models
// WriteModels trains accept the Minmax and Input strings.
constexpr size_t kFeatures = 10;

// A private folder for generated files, removed at exit.
struct Scratch {
  // Holds the created folder's path, or stays empty when mkdtemp fails.
  std::string dir;
  Scratch() {
    char tmpl[] = "/tmp/zolt-databench-XXXXXX";
    // mkdtemp rewrites the trailing XXXXXX of tmpl in place, so the template must be a writable
    // array, not a string literal.
    if (::mkdtemp(tmpl)) dir = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    // The error_code overload keeps remove_all from throwing inside a destructor that runs at
    // program exit.
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};
Scratch& Tmp() {
  // A function-local static, so the folder is made on first use and removed only at exit, after
  // every benchmark has run.
  static Scratch s;
  return s;
}

struct Data {
  Rows x;
  Row y;
};

// Unit-range rows with a linear signal and a little noise.
const Data& Training() {
  // Built once on first call and shared by every fit and model-writing path, so no timed loop pays
  // for data generation; with every x_j = 1 the signal is 3 + 0.5 * (1 + 2 + ... + 10) = 3 + 27.5
  // = 30.5 before noise.
  static const Data d = [] {
    Data out;
    platform::Rng rng(42);
    out.x.assign(20000, Row(kFeatures));
    out.y.resize(20000);
    for (size_t i = 0; i < out.x.size(); ++i) {
      double s = 3;
      for (size_t j = 0; j < kFeatures; ++j) {
        out.x[i][j] = rng.Float64();
        s += (j + 1) * 0.5 * out.x[i][j];
      }
      out.y[i] = s + 0.1 * rng.NormFloat64();
    }
    return out;
  }();
  return d;
}

const std::string& CsvFile() {
  // The header names Date, X1 to X9 and Y, eleven columns, matching each row's timestamp plus
  // kFeatures values; the last value of a row sits under Y.
  static const std::string path = [] {
    platform::Rng rng(7);
    std::string text = "Date";
    for (size_t j = 1; j < kFeatures; ++j) {
      text += ",X";
      text += std::to_string(j);
    }
    text += ",Y\n";
    for (int i = 0; i < 100000; ++i) {
      text += "2022-01-01T00:00:";
      text += std::to_string(i);
      for (size_t j = 0; j < kFeatures; ++j) {
        text.push_back(',');
        // Each value is kept to four decimals: a draw of 0.123456789 gives round(12345678.9) / 1e4
        // = 1234.5679.
        text += platform::Shortest(std::round(rng.Float64() * 1e8) / 1e4);
      }
      text.push_back('\n');
    }
    std::string p = Tmp().dir + "/bench.csv";
    // A truthy result from WriteFile aborts the run, so BM_LoadCSV never times a missing file.
    if (platform::WriteFile(p, text)) std::abort();
    return p;
  }();
  return path;
}

void BM_LoadCSV(benchmark::State& state) {
  const std::string& path = CsvFile();
  // Measured once so SetBytesProcessed can report throughput in bytes per second.
  const auto size = static_cast<int64_t>(std::filesystem::file_size(path));
  for (auto _ : state) {
    auto r = data::LoadDataFromCSVCol(path, "y", 0.75);
    if (r.err) state.SkipWithError(r.err.text().c_str());
    benchmark::DoNotOptimize(r.value.x.data());
  }
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_LoadCSV)->Unit(benchmark::kMillisecond);

void BM_LeastSquaresFit(benchmark::State& state) {
  const Data& d = Training();
  for (auto _ : state) {
    learners::least_squares::Ols fit;
    // Observations are added inside the timed loop, so the time covers accumulating all 20,000
    // rows as well as the solve.
    for (size_t i = 0; i < d.x.size(); ++i) fit.AddObservation(d.y[i], d.x[i]);
    // A truthy Fit result marks this run as skipped.
    if (fit.Fit()) state.SkipWithError("fit refused");
    benchmark::DoNotOptimize(fit.Coefficient(1));
  }
}
BENCHMARK(BM_LeastSquaresFit)->Unit(benchmark::kMillisecond);

void BM_RidgeRegress(benchmark::State& state) {
  const Data& d = Training();
  for (auto _ : state) {
    learners::ridge::RidgeRegression fit(d.x, d.y);
    // Any return value other than 1 from Regress is reported as a failed run.
    if (fit.Regress(0.5) != 1) state.SkipWithError("regress failed");
    benchmark::DoNotOptimize(fit.Coefficients().data());
  }
}
BENCHMARK(BM_RidgeRegress)->Unit(benchmark::kMillisecond);

void BM_LinearGradientLearn(benchmark::State& state) {
  const Data& d = Training();
  engine::linear::SetDataDumps(false);  // the raw-data console dumps are not part of the learning cost
  engine::linear::LearnConfiguration cfg;
  cfg.Alpha = 1.2;
  cfg.NumberIteration = 800;
  // The first 100 training rows are reused as the test rows handed to Learn.
  const Rows xtest(d.x.begin(), d.x.begin() + 100);
  for (auto _ : state) {
    auto p = engine::linear::Learn(d.x, d.y, cfg, xtest);
    if (p.err) state.SkipWithError(p.err.text().c_str());
    benchmark::DoNotOptimize(p.value.Theta.data());
  }
  // Dumps are switched back on once timing ends so the setting does not carry over to other
  // benchmarks.
  engine::linear::SetDataDumps(true);
}
BENCHMARK(BM_LinearGradientLearn)->Unit(benchmark::kMillisecond);

// ---- prediction ---------------------------------------------------------------

std::string Minmax() {
  // Every column gets the same 0.000:100.000 range, joined by commas.
  std::string s;
  for (size_t j = 0; j < kFeatures; ++j) {
    if (j) s.push_back(',');
    s += "0.000:100.000";
  }
  return s;
}
std::string Input() {
  std::string s;
  for (size_t j = 0; j < kFeatures; ++j) {
    if (j) s.push_back(',');
    // Column j gets 10 + 7j, so column 2 is 24 and the last column is 73.
    s += platform::Fixed(10.0 + 7 * j, 5);
  }
  return s;
}

// Writes one model file per family, trained on the benchmark data.
void WriteModels() {
  // The static flag means the three files are trained and written only on the first call; later
  // prediction benchmarks reuse them.
  static bool done = false;
  if (done) return;
  done = true;
  const Data& d = Training();
  // The least-squares and linear-gradient models are sealed with this passphrase; the ridge model
  // goes through writeProgram instead.
  const std::string& pass = store::ModelPassphrase();
  learners::least_squares::Ols ols;
  for (size_t i = 0; i < d.x.size(); ++i) ols.AddObservation(d.y[i], d.x[i]);
  (void)ols.Fit();
  (void)store::sealing::EncryptFile(Tmp().dir + "/b_jsonlrg", learners::least_squares::CoefficientsText(ols),
                                         pass);
  learners::ridge::RidgeRegression ridge(d.x, d.y);
  ridge.Regress(0.5);
  (void)learners::ridge::writeProgram(Tmp().dir + "/b_jsonrdg", ridge.Coefficients());
  engine::linear::SetDataDumps(false);
  engine::linear::LearnConfiguration cfg;
  cfg.Alpha = 1.2;
  cfg.NumberIteration = 800;
  // No test rows are passed because only the learned model is written out.
  auto lg = engine::linear::Learn(d.x, d.y, cfg, Rows{});
  engine::linear::SetDataDumps(true);
  (void)store::sealing::EncryptFile(Tmp().dir + "/b_jsonlgr", learners::linear_gradient::ModelText(lg.value), pass);
}

// fn is called with the file key, the input row, the folder and the ranges on every iteration, so
// each timed call includes reading and parsing the model file.
template <typename PredictPlexaFn>
void BM_PredictPlexa(benchmark::State& state, PredictPlexaFn fn, const char* key) {
  WriteModels();
  const std::string input = Input(), minmax = Minmax();
  for (auto _ : state) {
    auto r = fn(key, input, 0, Tmp().dir, minmax, "");
    if (r.err) state.SkipWithError(r.err.text().c_str());
    benchmark::DoNotOptimize(r.value);
  }
}
// Each key names the file WriteModels wrote for that family.
BENCHMARK_CAPTURE(BM_PredictPlexa, leastsquares, learners::least_squares::PredictPlexa, "b_jsonlrg")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PredictPlexa, ridge, learners::ridge::PredictPlexa, "b_jsonrdg")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PredictPlexa, lineargradient, learners::linear_gradient::PredictPlexa, "b_jsonlgr")
    ->Unit(benchmark::kMicrosecond);

template <typename LoadFn, typename PredictFn>
void BM_PredictLoaded(benchmark::State& state, LoadFn load, PredictFn predict, const char* key) {
  WriteModels();
  // The model is loaded once before the loop, so the timed loop measures only predict on the
  // in-memory model.
  auto model = load(Tmp().dir + "/" + key);
  if (model.err) {
    state.SkipWithError(model.err.text().c_str());
    return;
  }
  const std::string input = Input(), minmax = Minmax();
  for (auto _ : state) {
    auto r = predict(model.value, input, minmax, "");
    benchmark::DoNotOptimize(r.value);
  }
}
BENCHMARK_CAPTURE(BM_PredictLoaded, leastsquares, learners::least_squares::LoadModel,
                  learners::least_squares::PredictText, "b_jsonlrg")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PredictLoaded, ridge, learners::ridge::LoadModel, learners::ridge::PredictText, "b_jsonrdg")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PredictLoaded, lineargradient, learners::linear_gradient::LoadModel,
                  learners::linear_gradient::PredictText, "b_jsonlgr")
    ->Unit(benchmark::kMicrosecond);

}  // namespace
