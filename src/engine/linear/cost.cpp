/*
 * Computes half the mean squared error of a linear model, after checking that rows and labels
 * match in number and that theta holds exactly one value more than every row; Hypothesis supplies
 * each row's prediction and is also used unnormalised by predictSlice.
 */
#include "engine/linear/cost.h"

namespace zolt::engine::linear {

double Hypothesis(std::span<const double> theta, std::span<const double> row) {
  double h = theta.empty() ? 0 : theta[0];
  // The loop stops at whichever of the row or theta runs out first, so an empty theta gives 0.
  // Example: theta {1, 2} and row {3} give 1 + 2*3 = 7.
  for (size_t j = 0; j < row.size() && j + 1 < theta.size(); ++j) h += theta[j + 1] * row[j];
  return h;
}

platform::Result<double> ComputeCost(std::span<const std::vector<double>> rows, std::span<const double> y,
                                     std::span<const double> theta) {
  platform::Result<double> r;
  if (rows.empty()) {
    r.err = platform::Error::Of("ComputeCost: no data");
    return r;
  }
  if (y.size() != rows.size()) {
    r.err = platform::Error::Of("ComputeCost: rows and values differ in number");
    return r;
  }
  for (const auto& row : rows) {
    if (row.size() + 1 != theta.size()) {
      r.err = platform::Error::Of("ComputeCost: theta needs one value more than each row");
      return r;
    }
  }
  double sum = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const double d = Hypothesis(theta, rows[i]) - y[i];
    sum += d * d;
  }
  // Example: two rows with residuals 1 and 3 give (1 + 9) / (2*2) = 2.5.
  r.value = sum / (2 * static_cast<double>(rows.size()));
  return r;
}

}  // namespace zolt::engine::linear
