// Speed of one prediction call of the logistic and the neural-network learners:
// read the model file, decrypt it, decode it and predict one raw row.
//
//   zolt_bench --benchmark_filter='BM_PredictPlexa|BM_PredictLoaded|BM_NeuralStep'
//
// Target: BM_PredictPlexa/logistic and BM_PredictPlexa/neural <= 30 us per call.
// BM_PredictLoaded/* show the per-row cost once a model is loaded (what the
// optimiser and a model cache pay per candidate).
//
// The network call prints its three diagnostic console lines on every call;
// standard output is sent to /dev/null while the loop runs, so the figure
// includes formatting and writing them but not a terminal's speed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "store/sealing.h"
#include "learners/logistic.h"
#include "learners/neural.h"
#include "store/settings.h"
#include "engine/neural/neural.h"
#include "platform/fileio.h"
#include "platform/random.h"
#include "stdout_to.h"

using namespace zolt;

namespace {

constexpr int kFeatures = 10;

// A models folder with one logistic model (10 features) and one network
// (10 inputs, 16 sigmoid hidden neurons, linear output, with bias).
struct Models {
  std::string dir;
  std::string input;
  std::string minmax;

  Models() {
    char tmpl[] = "/tmp/zolt-bench-learners-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    platform::Rng rng(42);
    std::string theta = "[";
    for (int i = 0; i <= kFeatures; ++i) {
      if (i) theta += ",";
      theta += std::to_string(rng.Float64() * 4 - 2);
    }
    theta += "]";
    if (store::sealing::EncryptFile(dir + "/bench_jsonlgt", theta, store::ModelPassphrase())) {
      std::abort();
    }

    engine::neural::Config c;
    c.Inputs = kFeatures;
    c.Layout = {16, 1};
    c.Activation = engine::neural::ActivationSigmoid;
    c.Mode = engine::neural::ModeRegression;
    c.Bias = true;
    c.Weight = [&rng] { return rng.Float64() - 0.5; };
    auto net = engine::neural::NewNeural(c);
    if (net.err) std::abort();
    if (store::sealing::EncryptFile(dir + "/bench_jsonnn", engine::neural::Marshal(net.value.ToDump()),
                                         store::ModelPassphrase())) {
      std::abort();
    }

    for (int i = 0; i < kFeatures; ++i) {
      if (i) {
        input += ",";
        minmax += ",";
      }
      input += std::to_string(10 + i * 3.5);
      minmax += "0.000:" + std::to_string(20 + i * 5) + ".000";
    }
  }
  ~Models() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Models& Fixture() {
  static Models m;
  return m;
}

void PredictPlexaLogistic(benchmark::State& state) {
  Models& m = Fixture();
  StdoutTo quiet;
  for (auto _ : state) {
    auto p = learners::logistic::Predict("bench_jsonlgt", m.input, 0, m.dir, 1, m.minmax, "");
    if (p.err) state.SkipWithError(p.err.text().c_str());
    benchmark::DoNotOptimize(p.value);
  }
}

void PredictPlexaNeural(benchmark::State& state) {
  Models& m = Fixture();
  StdoutTo quiet;
  for (auto _ : state) {
    auto p = learners::neural::PredictPlexa("bench_jsonnn", m.input, 0, m.dir, m.minmax, "");
    if (p.err) state.SkipWithError(p.err.text().c_str());
    benchmark::DoNotOptimize(p.value);
  }
}

void PredictLoadedLogistic(benchmark::State& state) {
  Models& m = Fixture();
  auto loaded = learners::logistic::LoadModel("bench_jsonlgt", 0, m.dir);
  if (loaded.err) state.SkipWithError(loaded.err.text().c_str());
  for (auto _ : state) {
    auto p = learners::logistic::PredictLoaded(loaded.value, m.input, 1, m.minmax, "");
    benchmark::DoNotOptimize(p.value);
  }
}

void PredictLoadedNeural(benchmark::State& state) {
  Models& m = Fixture();
  auto loaded = learners::neural::LoadModel("bench_jsonnn", 0, m.dir);
  if (loaded.err) state.SkipWithError(loaded.err.text().c_str());
  for (auto _ : state) {
    auto p = learners::neural::PredictLoaded(loaded.value, m.input, m.minmax, "");
    benchmark::DoNotOptimize(p.value);
  }
}

// The steps of BM_PredictPlexa/neural one at a time, to tell where a call's
// time goes: reading the file, unsealing it, building the network from its
// text, and the prediction with its three console lines.
void NeuralStepRead(benchmark::State& state) {
  Models& m = Fixture();
  for (auto _ : state) {
    auto r = platform::ReadFile(m.dir + "/bench_jsonnn");
    benchmark::DoNotOptimize(r.value.data());
  }
}

void NeuralStepUnseal(benchmark::State& state) {
  Models& m = Fixture();
  const auto sealed = platform::ReadFile(m.dir + "/bench_jsonnn");
  for (auto _ : state) {
    std::string plain = store::sealing::decrypt(sealed.value, store::ModelPassphrase());
    benchmark::DoNotOptimize(plain.data());
  }
}

void NeuralStepBuild(benchmark::State& state) {
  Models& m = Fixture();
  const auto plain = store::sealing::DecryptFile(m.dir + "/bench_jsonnn", store::ModelPassphrase());
  for (auto _ : state) {
    std::string text;
    auto net = engine::neural::Unmarshal(plain.value, &text);
    if (net.err) state.SkipWithError(net.err.text().c_str());
    benchmark::DoNotOptimize(text.data());
  }
}

void NeuralStepPredictWithLines(benchmark::State& state) {
  Models& m = Fixture();
  auto loaded = learners::neural::LoadModel("bench_jsonnn", 0, m.dir);
  if (loaded.err) state.SkipWithError(loaded.err.text().c_str());
  StdoutTo quiet;
  for (auto _ : state) {
    auto p = learners::neural::PredictLoaded(loaded.value, m.input, m.minmax, "", true);
    benchmark::DoNotOptimize(p.value);
  }
}

const bool registered = [] {
  benchmark::RegisterBenchmark("BM_PredictPlexa/logistic", PredictPlexaLogistic)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_PredictPlexa/neural", PredictPlexaNeural)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_PredictLoaded/logistic", PredictLoadedLogistic)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_PredictLoaded/neural", PredictLoadedNeural)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_NeuralStep/read", NeuralStepRead)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_NeuralStep/unseal", NeuralStepUnseal)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_NeuralStep/build", NeuralStepBuild)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_NeuralStep/predict_with_lines", NeuralStepPredictWithLines)
      ->Unit(benchmark::kMicrosecond);
  return true;
}();

}  // namespace
