// Peer-group anomaly detection: speed and detection quality.
//
//   zolt_bench --benchmark_filter='BM_Peergroupanalysis|BM_ZScore|BM_Checkanomaly'
//   zolt_bench --benchmark_filter='BM_AnomalyQuality'
//
// Speed targets: Peergroupanalysis of 100,000 values in one field <= 50 ms plus the
// console writing (BM_ZScore is the analysis without the per-value lines);
// ScoreObservations >= 50 million value-peer comparisons per second per core (items/s),
// console lines going to a file.
//
// Quality: fixed generated streams, a training window and a test window each with
// injected anomalies; precision and recall of Peergroupanalysis + ScoreObservations with
// the flags given in each benchmark's name/labels, beside a median/MAD robust z-score
// at 3.5 fitted on the same training window (counters pg_* and mad_*).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "anomaly/peer_groups.h"
#include "anomaly/zscore.h"
#include "platform/consolelog.h"
#include "platform/numfmt.h"
#include "stdout_to.h"

using namespace zolt;

namespace {

namespace pg = zolt::anomaly::peer_groups;
using Numbers = std::vector<double>;
using Strings = std::vector<std::string>;

// Switches the per-value dumps (debug lines) on or off while alive.
class Detail {
 public:
  explicit Detail(bool on) : saved_(platform::DebugLines()) { platform::SetDebugLines(on); }
  ~Detail() { platform::SetDebugLines(saved_); }

 private:
  bool saved_;
};

constexpr const char* kConsoleFile = "/tmp/zolt-anomaly-bench-console.txt";

Numbers Gaussian(size_t n, double mean, double sd, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> d(mean, sd);
  Numbers v(n);
  for (double& x : v) x = d(rng);
  return v;
}

// ---- speed --------------------------------------------------------------------

void BM_Peergroupanalysis(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const pg::NumberColumns obs{{"v", Gaussian(n, 50, 5, 1)}};
  const pg::FlagsMap flags{{"v", {"numeric", "300", "5", "3.5", "0.5"}}};
  StdoutTo file(kConsoleFile);
  for (auto _ : state) benchmark::DoNotOptimize(pg::Peergroupanalysis(obs, {}, flags));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_Peergroupanalysis)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ZScore(benchmark::State& state) {
  const Numbers v = Gaussian(static_cast<size_t>(state.range(0)), 50, 5, 1);
  StdoutTo file(kConsoleFile);
  for (auto _ : state) benchmark::DoNotOptimize(anomaly::zscore::ZScore(v, 5, 3.5, 0.5));
}
BENCHMARK(BM_ZScore)->Arg(100000)->Unit(benchmark::kMillisecond);

// Args: peers, test values, debug lines (1: per-value dumps printed).
void BM_CheckanomalyNumbers(benchmark::State& state) {
  const size_t peers = static_cast<size_t>(state.range(0)), tests = static_cast<size_t>(state.range(1));
  auto flags = pg::ParseScoringFlags("topic=v,topictype=numeric,sc>0.0009", -999);
  const pg::NumberColumns peermap{{"v", Gaussian(peers, 50, 5, 2)}};
  const pg::NumberColumns testmap{{"v", Gaussian(tests, 50, 8, 3)}};
  {
    Detail detail(state.range(2) != 0);
    StdoutTo file(kConsoleFile);
    for (auto _ : state) benchmark::DoNotOptimize(pg::ScoreObservations(flags.value, testmap, {}, peermap, {}));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * peers * tests));
}
BENCHMARK(BM_CheckanomalyNumbers)
    ->Args({1000, 1000, 0})
    ->Args({1000, 1000, 1})
    ->Args({50, 20000, 0})
    ->Unit(benchmark::kMillisecond);

Strings Vocabulary() {
  return {"PARIS",  "LONDON", "BERLIN",  "MADRID",   "ROME",     "VIENNA",      "PRAGUE",    "LISBON",
          "DUBLIN", "OSLO",   "ATHENS",  "WARSAW",   "ZURICH",   "GENEVA",      "MUNICH",    "MILAN",
          "NAPLES", "PORTO",  "SEVILLE", "VALENCIA", "NEW YORK", "LOS ANGELES", "SAN DIEGO", "LAS VEGAS"};
}

void BM_CheckanomalyTexts(benchmark::State& state) {
  auto flags = pg::ParseScoringFlags("topic=c,topictype=string,sc=1", -999);
  const Strings vocab = Vocabulary();
  Strings words;
  for (const auto& v : vocab)
    for (size_t at = 0, next; at <= v.size(); at = next + 1) {
      next = std::min(v.find(' ', at), v.size());
      words.push_back(v.substr(at, next - at));
    }
  Strings tests;
  for (int i = 0; i < 2000; ++i) tests.push_back(vocab[static_cast<size_t>(i * 7) % vocab.size()]);
  {
    Detail detail(state.range(0) != 0);
    StdoutTo file(kConsoleFile);
    for (auto _ : state)
      benchmark::DoNotOptimize(pg::ScoreObservations(flags.value, {}, {{"c", tests}}, {}, {{"c", words}}));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * tests.size() * words.size()));
}
BENCHMARK(BM_CheckanomalyTexts)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// ---- quality ------------------------------------------------------------------

struct Labelled {
  Numbers values;
  std::vector<bool> anomaly;
};

// Normal values from `draw`, with `rate` of them replaced by centre +- U(lo, hi) x scale.
template <typename Draw>
Labelled Stream(size_t n, double rate, double centre, double scale, double lo, double hi, Draw draw,
                std::mt19937_64& rng) {
  Labelled s;
  std::uniform_real_distribution<double> u(0, 1), far(lo, hi);
  for (size_t i = 0; i < n; ++i) {
    const bool bad = u(rng) < rate;
    const double sign = u(rng) < 0.5 ? -1 : 1;
    s.values.push_back(bad ? centre + sign * far(rng) * scale : draw(rng));
    s.anomaly.push_back(bad);
  }
  return s;
}

struct Score {
  int tp = 0, fp = 0, fn = 0;
  void Add(bool flagged, bool truth) {
    tp += flagged && truth;
    fp += flagged && !truth;
    fn += !flagged && truth;
  }
  double Precision() const { return tp + fp ? static_cast<double>(tp) / (tp + fp) : 1; }
  double Recall() const { return tp + fn ? static_cast<double>(tp) / (tp + fn) : 1; }
};

double Median(Numbers v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

Score MadScore(const Labelled& train, const Labelled& test) {
  const double med = Median(train.values);
  Numbers dev;
  for (double v : train.values) dev.push_back(std::abs(v - med));
  const double mad = Median(dev);
  Score s;
  for (size_t i = 0; i < test.values.size(); ++i)
    s.Add(std::abs(0.6745 * (test.values[i] - med) / mad) > 3.5, test.anomaly[i]);
  return s;
}

// Trains with `trainflags`, scores with sc = k / (number of peers).
Score PeerScore(const Labelled& train, const Labelled& test, const std::string& trainflags, double k, size_t& npeers) {
  StdoutTo quiet;
  Detail off(false);
  auto tf = pg::ParseTrainingFlags(trainflags, -999);
  auto peers = pg::Peergroupanalysis({{"v", train.values}}, {}, tf.value);
  npeers = peers.numeric["v"].size();
  const std::string sc = platform::Shortest(k / static_cast<double>(npeers));
  auto sf = pg::ParseScoringFlags("riskscore=0.7~topic=v,topictype=numeric,sc>" + sc, -999);
  auto r = pg::ScoreObservations(sf.value, {{"v", test.values}}, {}, peers.numeric, {});
  std::multiset<double> flagged(r.anomalous_numbers["v"].begin(), r.anomalous_numbers["v"].end());
  Score s;
  for (size_t i = 0; i < test.values.size(); ++i) {
    auto it = flagged.find(test.values[i]);
    const bool hit = it != flagged.end();
    if (hit) flagged.erase(it);
    s.Add(hit, test.anomaly[i]);
  }
  return s;
}

// Args: stream kind (0 Gaussian N(50, 5), 1 heavy-tailed 50 + 5 t with 3 degrees of
// freedom), anomaly percentage, k x 100 (sc = k / peers). Anomalies lie 4 to 8 scale
// units (5) from the centre, in both windows.
void BM_AnomalyQualityNumbers(benchmark::State& state) {
  const bool heavy = state.range(0) == 1;
  const double rate = static_cast<double>(state.range(1)) / 100, k = static_cast<double>(state.range(2)) / 100;
  std::mt19937_64 rng(42 + static_cast<uint64_t>(state.range(0) * 100 + state.range(1)));
  std::normal_distribution<double> normal(50, 5);
  std::student_t_distribution<double> t3(3);
  auto draw = [&](std::mt19937_64& g) { return heavy ? 50 + 5 * t3(g) : normal(g); };
  // Anomalies 4 to 8 scale units from the centre.
  const Labelled train = Stream(2000, rate, 50, 5, 4, 8, draw, rng);
  const Labelled test = Stream(5000, rate, 50, 5, 4, 8, draw, rng);
  const std::string flags = "topic=v,topictype=numeric,lag=30,zthresh=3.5,influence=0.5";
  Score p, m;
  size_t npeers = 0;
  for (auto _ : state) {
    p = PeerScore(train, test, flags, k, npeers);
    m = MadScore(train, test);
  }
  state.counters["pg_precision"] = p.Precision();
  state.counters["pg_recall"] = p.Recall();
  state.counters["mad_precision"] = m.Precision();
  state.counters["mad_recall"] = m.Recall();
  state.counters["peers"] = static_cast<double>(npeers);
  state.SetLabel(std::string(heavy ? "t3" : "gauss") + " lag=30 zthresh=3.5 influence=0.5 riskscore=0.7");
}
BENCHMARK(BM_AnomalyQualityNumbers)
    ->ArgsProduct({{0, 1}, {1, 5}, {80, 85, 90}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A misspelling: two neighbouring letters of one word swapped.
std::string Misspell(std::string w, std::mt19937_64& rng) {
  std::uniform_int_distribution<size_t> at(0, w.size() - 2);
  size_t i = at(rng);
  if (w[i] == ' ' || w[i + 1] == ' ') i = 0;
  std::swap(w[i], w[i + 1]);
  return w;
}

struct Texts {
  Strings values;
  std::vector<bool> anomaly;
};

// Zipf-distributed city names; `rate` of the texts are unseen names or misspellings.
Texts TextStream(size_t n, double rate, std::mt19937_64& rng) {
  const Strings vocab = Vocabulary();
  const Strings unseen{"TOKYO", "LIMA", "CAIRO", "DELHI", "SEOUL", "QUITO", "HANOI", "DAKAR"};
  std::vector<double> w;
  for (size_t i = 0; i < vocab.size(); ++i) w.push_back(1.0 / static_cast<double>(i + 1));
  std::discrete_distribution<size_t> zipf(w.begin(), w.end());
  std::uniform_real_distribution<double> u(0, 1);
  std::uniform_int_distribution<size_t> pick(0, unseen.size() - 1);
  Texts t;
  for (size_t i = 0; i < n; ++i) {
    const bool bad = u(rng) < rate;
    if (!bad)
      t.values.push_back(vocab[zipf(rng)]);
    else if (u(rng) < 0.5)
      t.values.push_back(unseen[pick(rng)]);
    else
      t.values.push_back(Misspell(vocab[zipf(rng)], rng));
    t.anomaly.push_back(bad);
  }
  return t;
}

// Args: anomaly percentage. Training flags threshnumber=0.995 (a word is a peer when it
// makes up at least 0.5 % of the window's words).
void BM_AnomalyQualityTexts(benchmark::State& state) {
  std::mt19937_64 rng(7 + static_cast<uint64_t>(state.range(0)));
  const double rate = static_cast<double>(state.range(0)) / 100;
  const Texts train = TextStream(2000, rate, rng), test = TextStream(5000, rate, rng);
  Score s;
  size_t npeers = 0;
  for (auto _ : state) {
    StdoutTo quiet;
    Detail off(false);
    auto tf = pg::ParseTrainingFlags("topic=c,topictype=string,threshnumber=0.995", -999);
    auto peers = pg::Peergroupanalysis({}, {{"c", train.values}}, tf.value);
    npeers = peers.words["c"].size();
    auto sf = pg::ParseScoringFlags("topic=c,topictype=string,sc=1", -999);
    auto r = pg::ScoreObservations(sf.value, {}, {{"c", test.values}}, {}, peers.words);
    std::multiset<std::string> flagged(r.anomalous_texts["c"].begin(), r.anomalous_texts["c"].end());
    s = {};
    for (size_t i = 0; i < test.values.size(); ++i) {
      auto it = flagged.find(test.values[i]);
      const bool hit = it != flagged.end();
      if (hit) flagged.erase(it);
      s.Add(hit, test.anomaly[i]);
    }
  }
  state.counters["pg_precision"] = s.Precision();
  state.counters["pg_recall"] = s.Recall();
  state.counters["peers"] = static_cast<double>(npeers);
  state.SetLabel("threshnumber=0.995 riskscore=0.7");
}
BENCHMARK(BM_AnomalyQualityTexts)->Arg(1)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
