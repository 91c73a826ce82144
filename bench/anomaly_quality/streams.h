#pragma once
// Labelled streams generated from fixed seeds (5,000 values, five anomalies each,
// none in the first 1,000): Gaussian noise with spikes and dips; a daily cycle of 144
// values with spikes and pattern changes (twelve values held near the cycle's middle,
// inside the normal range); a trend with spikes; level shifts; variance changes;
// sparse counts (mostly zeros) with bursts; words with misspellings (normal) and
// unseen words (the anomalies).
#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace streams {

struct Window { size_t begin, end; };  // labelled anomaly window [begin, end)

struct Stream {
  std::string kind;
  std::vector<double> values;
  std::vector<std::string> words;  // text streams
  std::vector<size_t> starts;      // anomaly starts
  std::vector<size_t> lengths;
};

constexpr double kTwoPi = 6.283185307179586;

inline std::vector<size_t> Starts(std::mt19937_64& rng, size_t n, size_t warm, size_t count, size_t gap) {
  std::vector<size_t> s;
  std::uniform_int_distribution<size_t> pos(warm + gap, n - gap);
  while (s.size() < count) {
    size_t p = pos(rng);
    bool ok = true;
    for (size_t q : s) ok = ok && (p > q ? p - q : q - p) > gap;
    if (ok) s.push_back(p);
  }
  std::sort(s.begin(), s.end());
  return s;
}

inline Stream Make(const std::string& kind, uint64_t seed, size_t n = 5000, size_t warm = 1000, size_t period = 144) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> z(0, 1);
  std::uniform_real_distribution<double> u(0, 1);
  Stream s;
  s.kind = kind;
  s.values.resize(n);
  const size_t count = 5, gap = 300;
  s.starts = Starts(rng, n, warm, count, gap);
  s.lengths.assign(count, 1);
  auto sign = [&] { return u(rng) < 0.5 ? -1.0 : 1.0; };
  if (kind == "noise") {
    for (auto& v : s.values) v = 100 + 5 * z(rng);
    for (size_t a : s.starts) s.values[a] = 100 + sign() * 5 * (6 + 3 * u(rng));
  } else if (kind == "cyclic") {
    // a working-day shape: low nights, a broad day plateau, noise proportional
    const double amp = 30;
    for (size_t t = 0; t < n; ++t) {
      double ph = std::fmod(t, period) / period;
      double shape = 0.5 - 0.5 * std::cos(kTwoPi * ph);
      s.values[t] = 60 + amp * shape + 2 * z(rng);
    }
    for (size_t i = 0; i < s.starts.size(); ++i) {
      size_t a = s.starts[i];
      if (i % 2 == 0) {
        // pattern change: values held near the cycle's middle, within the normal range
        size_t len = 12;
        s.lengths[i] = len;
        for (size_t t = a; t < a + len && t < n; ++t) s.values[t] = 60 + amp * 0.5 + 2 * z(rng) + (sign() > 0 ? 8 : -8);
      } else {
        s.values[a] += sign() * 16;
      }
    }
  } else if (kind == "trend") {
    for (size_t t = 0; t < n; ++t) s.values[t] = 50 + 0.02 * t + 2 * z(rng);
    for (size_t a : s.starts) s.values[a] += sign() * 2 * (6 + 3 * u(rng));
  } else if (kind == "levelshift") {
    double level = 50;
    size_t next = 0;
    for (size_t t = 0; t < n; ++t) {
      if (next < s.starts.size() && t == s.starts[next]) {
        level += sign() * 2 * (4 + 2 * u(rng));
        s.lengths[next] = 20;
        ++next;
      }
      s.values[t] = level + 2 * z(rng);
    }
  } else if (kind == "variance") {
    for (size_t t = 0; t < n; ++t) s.values[t] = 50 + 2 * z(rng);
    for (size_t i = 0; i < s.starts.size(); ++i) {
      s.lengths[i] = 40;
      for (size_t t = s.starts[i]; t < s.starts[i] + 40 && t < n; ++t) s.values[t] = 50 + 10 * z(rng);
    }
  } else if (kind == "counts") {
    std::poisson_distribution<int> base(0.08);
    for (auto& v : s.values) v = base(rng);
    std::poisson_distribution<int> burst(5);
    for (size_t i = 0; i < s.starts.size(); ++i) {
      s.lengths[i] = 4;
      for (size_t t = s.starts[i]; t < s.starts[i] + 4; ++t) s.values[t] = burst(rng);
    }
  } else if (kind == "text") {
    static const char* vocab[] = {"PAYMENT", "REFUND", "TRANSFER", "DEPOSIT", "WITHDRAWAL", "PURCHASE",
                                  "TRANSFER", "PAYMENT", "PAYMENT", "INVOICE", "CHARGEBACK", "SUBSCRIPTION"};
    static const char* unseen[] = {"OVERRIDE", "ROOTKIT", "SWEEPSTAKE", "XQZZV", "ADMINGRANT", "MULE"};
    const size_t V = sizeof vocab / sizeof *vocab;
    std::uniform_int_distribution<size_t> pick(0, V - 1);
    s.words.resize(n);
    for (auto& w : s.words) {
      w = vocab[pick(rng)];
      if (u(rng) < 0.03) {  // a misspelling: one letter changed or swapped
        size_t p = 1 + static_cast<size_t>(u(rng) * (w.size() - 2));
        if (u(rng) < 0.5) std::swap(w[p], w[p + 1]);
        else w[p] = static_cast<char>('A' + static_cast<int>(u(rng) * 26));
      }
    }
    for (size_t i = 0; i < s.starts.size(); ++i) s.words[s.starts[i]] = unseen[i % 6];
  }
  return s;
}

inline const std::vector<std::string>& Kinds() {
  static const std::vector<std::string> k{"noise", "cyclic", "trend", "levelshift", "variance", "counts", "text"};
  return k;
}

}  // namespace streams
