#pragma once
// The gradient-descent predictor: theta with the training means and ranges.
#include <span>
#include <vector>

namespace zolt::engine::linear {

struct predictSlice {
  std::vector<double> Theta;           // constant term first, then one value per feature
  std::vector<double> M;               // per-feature means of the training inputs
  std::vector<double> S;               // per-feature ranges of the training inputs
  std::vector<std::vector<double>> X;  // the rows to predict

  size_t PredictLength() const { return X.size(); }
  // One prediction per row of X, in row order. With `donorm` each row is first
  // normalised with M and S; the rows themselves are left untouched.
  std::vector<double> Predict(bool donorm) const;
};

// theta0 + sum theta(j) * (x(j-1) - M) / S for one row (a zero range counts as 0).
double PredictRow(std::span<const double> theta, std::span<const double> means, std::span<const double> ranges,
                  std::span<const double> row);

}  // namespace zolt::engine::linear
