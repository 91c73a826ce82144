/*
 * Computes smoothed z-score signals: a window of the last lag filtered values gives a mean and
 * population deviation, and a sample further than threshold deviations from that mean is signalled
 * and enters the filtered copy damped by influence. WindowOf pairs the mean with Std, which hands
 * the deviation to learners::numerics::GetStd.
 */
#include "anomaly/zscore.h"

#include <cmath>

#include "learners/numerics.h"
#include "platform/consolelog.h"
#include "platform/numfmt.h"

namespace zolt::anomaly::zscore {
namespace {

struct Window {
  double mean = 0;
  double deviation = 0;
};

// Divides by the count, so the span must be non-empty; ZScore only passes L >= 1 values.
Window WindowOf(std::span<const double> values) {
  double sum = 0;
  for (double v : values) sum += v;
  return {sum / static_cast<double>(values.size()), Std(values)};
}

}  // namespace

double Std(std::span<const double> values) { return learners::numerics::GetStd(values); }

std::vector<int> ZScore(std::span<const double> samples, long long lag, double threshold, double influence) {
  platform::Log(platform::Level::Info, platform::Stamp::Long,
                "ZScore Using LAG=" + platform::Int(lag) + ", Threshold=" + platform::Fixed(threshold, 2) +
                    ", Influence=" + platform::Fixed(influence, 2));
  const size_t n = samples.size();
  std::vector<int> signals(n, 0);
  // Signals need at least lag + 2 samples: with lag = n or n - 1 the loop below never runs.
  if (lag < 1 || static_cast<unsigned long long>(lag) > n) return signals;
  const size_t L = static_cast<size_t>(lag);
  // The filtered series holds the samples up to and including position lag; later
  // positions are filled as the walk reaches them.
  std::vector<double> filtered(samples.begin(), samples.end());
  // filtered is never resized after this, so the view stays valid while its entries are rewritten.
  const std::span<const double> f(filtered);
  Window prev = WindowOf(samples.first(L));  // mean(lag), deviation(lag)
  for (size_t i = L + 1; i < n; ++i) {
    const double x = samples[i];
    // A window of zero deviation signals every sample that differs from its mean. Threshold 3,
    // mean 10, deviation 2: x = 17 gives |7| > 6, so +1.
    if (std::abs(x - prev.mean) > threshold * prev.deviation) {
      signals[i] = x > prev.mean ? 1 : -1;
      // Influence 0 repeats the previous filtered value, 1 keeps the raw sample; 0.5 with x = 17
      // after 10 gives 13.5.
      filtered[i] = influence * x + (1 - influence) * filtered[i - 1];
    }
    // The window covers filtered[i-L .. i-1], so sample i + 1 is judged against a window that ends
    // one position before it.
    prev = WindowOf(f.subspan(i - L, L));  // mean(i), deviation(i)
  }
  return signals;
}

}  // namespace zolt::anomaly::zscore
