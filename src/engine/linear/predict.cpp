/*
 * PredictRow scales each test feature with the training means and ranges before applying theta;
 * Predict maps X either through that or through the raw Hypothesis.
 */
#include "engine/linear/predict.h"

#include "engine/linear/cost.h"

namespace zolt::engine::linear {

double PredictRow(std::span<const double> theta, std::span<const double> means, std::span<const double> ranges,
                  std::span<const double> row) {
  double h = theta.empty() ? 0 : theta[0];
  for (size_t j = 0; j < row.size() && j + 1 < theta.size(); ++j) {
    // A feature without a mean or range, or with a zero range, adds nothing. Example: theta {1,
    // 2}, mean 3, range 4 and x = 5 give 1 + 2*0.5 = 2.
    const double m = j < means.size() ? means[j] : 0;
    const double s = j < ranges.size() ? ranges[j] : 0;
    const double v = s == 0 ? 0 : (row[j] - m) / s;
    h += theta[j + 1] * v;
  }
  return h;
}

std::vector<double> predictSlice::Predict(bool donorm) const {
  std::vector<double> out;
  out.reserve(X.size());
  for (const auto& row : X) out.push_back(donorm ? PredictRow(Theta, M, S, row) : Hypothesis(Theta, row));
  return out;
}

}  // namespace zolt::engine::linear
