// Continuous scoring: the cost of one single-value observation message, from its
// text to its risk result text (read, score against a warm rolling reference,
// update the reference, write the result), on one core.
//
//   zolt_bench --benchmark_filter='BM_SubscriptionScore'
//
// Target: well under 20 us per message, so one scoring thread leaves room for the
// Kafka clients at 50,000 messages/s (bench/subscription_bench.sh measures that
// end to end on the mock cluster).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "stream/subscriptions.h"

namespace {

namespace subs = zolt::stream::subscriptions;

std::string Message(double value) {
  return R"({"RowsAlignedData":[{"TrainingData":"[{\"Independentvariable\":\"Temp\",\"Values\":[)" +
         std::to_string(value) + R"(]}]","Kafkakey":"k"}]})";
}

void BM_SubscriptionScore(benchmark::State& state) {
  subs::SubscriptionRequest r;
  r.consumefrom = "obs";
  r.produceto = "risk";
  r.groupid = "g";
  r.tarskconfigfile = "tarsk.env";
  r.trainingflags = "topic=temp,topictype=numeric,method=robust";
  r.flags = "topic=Temp,type=or,topictype=numeric,sc>0.9";
  auto form = subs::CheckForm(r);
  if (form.err) return state.SkipWithError(form.err.text().c_str());
  subs::Limits limits;
  limits.reference.values = static_cast<size_t>(state.range(0));
  subs::KeyBudget budget;
  subs::Scorer scorer({"sub-bench", "obs", "risk", "bench"}, form.value, limits, budget);
  const int keys = static_cast<int>(state.range(1));
  // Generated values: a daily cycle of 96 steps with noise, precomputed as texts.
  std::mt19937_64 rng(7);
  std::normal_distribution<double> noise(0, 1);
  std::vector<std::string> messages(4096);
  for (size_t i = 0; i < messages.size(); ++i)
    messages[i] = Message(50 + 10 * std::sin(6.283185307 * static_cast<double>(i % 96) / 96) + noise(rng));
  std::vector<std::string> names(static_cast<size_t>(keys));
  for (int k = 0; k < keys; ++k) names[static_cast<size_t>(k)] = "key-" + std::to_string(k);
  int64_t offset = 0;
  // Warm references: every key holds a full window before timing starts.
  for (int64_t i = 0; i < state.range(0) * keys; ++i, ++offset)
    (void)scorer.Score({0, offset, names[static_cast<size_t>(offset % keys)], messages[static_cast<size_t>(offset) % messages.size()]});
  size_t bytes = 0;
  for (auto _ : state) {
    auto scored = scorer.Score({0, offset, names[static_cast<size_t>(offset % keys)], messages[static_cast<size_t>(offset) % messages.size()]});
    bytes += scored.message.size();
    benchmark::DoNotOptimize(scored);
    ++offset;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["result_bytes"] = static_cast<double>(bytes) / static_cast<double>(std::max<int64_t>(1, state.iterations()));
}
// {values per reference, keys}
BENCHMARK(BM_SubscriptionScore)->Args({1000, 1})->Args({1000, 100})->Args({10000, 10})->Unit(benchmark::kMicrosecond);

}  // namespace
