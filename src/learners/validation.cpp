/*
 * Splits training rows into fit rows and tail validation rows, and scores class-1 probabilities
 * against labels by accuracy at a boundary, log loss and ROC AUC. Each measure reads only the
 * first min(probs, labels) entries, so extra values in the longer span are ignored. ChooseBoundary
 * runs Accuracy over candidate boundaries, then compares the winner with 0.5 row by row through
 * Right before it accepts it.
 */
#include "learners/validation.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

namespace zolt::learners::validation {
namespace {

bool IsOne(double label) { return label == 1; }
bool IsZero(double label) { return label == 0; }

// Whether row i is classified right at `boundary`.
bool Right(double p, double label, double boundary) {
  // A p at or above the boundary predicts class 1. A NaN p compares false, so it predicts class 0.
  // A label that is neither 0 nor 1 is never counted right.
  const bool one = p >= boundary;
  return one ? IsOne(label) : IsZero(label);
}

constexpr double kValidationShare = 0.2;
constexpr size_t kMinValidationRows = 2;

}  // namespace

Split TailSplit(std::span<const std::vector<double>> rows, std::span<const double> y) {
  const size_t n = std::min(rows.size(), y.size());
  // The cast truncates. With 12 rows, 0.2 × 12 = 2.4 gives 2 validation rows (indices 10 and 11).
  // With 9 rows, 1.8 gives 1, which is below the minimum, so there are none.
  size_t nval = static_cast<size_t>(kValidationShare * static_cast<double>(n));
  if (nval < kMinValidationRows || nval >= n) nval = 0;
  Split s;
  s.fitX = rows.first(n - nval);
  s.fitY = y.first(n - nval);
  s.valX = rows.subspan(n - nval, nval);
  s.valY = y.subspan(n - nval, nval);
  s.validate = nval > 0;
  return s;
}

double Accuracy(std::span<const double> probs, std::span<const double> labels, double boundary) {
  const size_t n = std::min(probs.size(), labels.size());
  // Empty input returns 0 instead of dividing 0 by 0.
  if (n == 0) return 0;
  size_t right = 0;
  for (size_t i = 0; i < n; ++i) right += Right(probs[i], labels[i], boundary);
  return static_cast<double>(right) / static_cast<double>(n);
}

double LogLoss(std::span<const double> probs, std::span<const double> labels) {
  const size_t n = std::min(probs.size(), labels.size());
  if (n == 0) return 0;
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    // A NaN probability is scored as 0.5 and adds log 2 ≈ 0.693. The clamp keeps the logarithm
    // finite when p is exactly 0 or 1.
    const double p = std::clamp(std::isnan(probs[i]) ? 0.5 : probs[i], 1e-15, 1 - 1e-15);
    sum -= IsOne(labels[i]) ? std::log(p) : std::log(1 - p);
  }
  return sum / static_cast<double>(n);
}

double RocAuc(std::span<const double> probs, std::span<const double> labels) {
  const size_t n = std::min(probs.size(), labels.size());
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return probs[a] < probs[b]; });
  // For every positive, the negatives ranked below it; a tie counts half.
  double pairs = 0, positives = 0, negatives = 0;
  // Rows are walked in groups of equal probability. Example: probs 0.2, 0.4, 0.4, 0.9 with labels
  // 0, 1, 0, 1 give pairs 0, then 1 × (1 + 0.5) = 1.5, then 1 × 2 = 2. The result is 3.5 / (2 × 2)
  // = 0.875.
  for (size_t i = 0; i < n;) {
    double posHere = 0, negHere = 0;
    size_t j = i;
    for (; j < n && probs[order[j]] == probs[order[i]]; ++j) {
      posHere += IsOne(labels[order[j]]);
      negHere += IsZero(labels[order[j]]);
    }
    pairs += posHere * (negatives + negHere / 2);
    positives += posHere;
    negatives += negHere;
    i = j;
  }
  return positives == 0 || negatives == 0 ? 0.5 : pairs / (positives * negatives);
}

double ChooseBoundary(std::span<const double> probs, std::span<const double> labels) {
  const size_t n = std::min(probs.size(), labels.size());
  if (n == 0) return kDefaultBoundary;
  std::vector<double> sorted(probs.begin(), probs.begin() + static_cast<std::ptrdiff_t>(n));
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  // Every distinct split of the rows: midpoints between neighbouring probabilities.
  std::vector<double> candidates = {kDefaultBoundary};
  for (size_t i = 0; i + 1 < sorted.size(); ++i) candidates.push_back((sorted[i] + sorted[i + 1]) / 2);
  double best = kDefaultBoundary, bestAcc = -1;
  for (double b : candidates) {
    const double a = Accuracy(probs, labels, b);
    const bool nearer = std::fabs(b - kDefaultBoundary) < std::fabs(best - kDefaultBoundary);
    // Candidate 0.5 comes first against bestAcc -1, so it is always taken first. A later candidate
    // replaces it only with accuracy higher by more than 1e-12, or with equal accuracy and a
    // position nearer 0.5.
    if (a > bestAcc + 1e-12 || (std::fabs(a - bestAcc) <= 1e-12 && nearer)) {
      bestAcc = a;
      best = b;
    }
  }
  int gained = 0, lost = 0;
  for (size_t i = 0; i < n; ++i) {
    const bool before = Right(probs[i], labels[i], kDefaultBoundary), after = Right(probs[i], labels[i], best);
    gained += after && !before;
    lost += before && !after;
  }
  const double net = gained - lost;
  // Example: 9 rows gained and 0 lost give net 9 ≥ 2 × 3, so best is returned. 5 gained and 1 lost
  // give 4 < 2 × √6 ≈ 4.9, so 0.5 is returned. When best is 0.5 both counts are 0 and 0.5 is
  // returned anyway.
  return net >= 1 && net >= 2 * std::sqrt(static_cast<double>(gained + lost)) ? best : kDefaultBoundary;
}

}  // namespace zolt::learners::validation
