/*
 * Chains Normalize and LinearGradient and packs the fitted theta with the training means and
 * ranges and a copy of the test rows, so that Predict(true) scales the test rows exactly as the
 * training rows were scaled.
 */
#include "engine/linear/learn.h"

#include "engine/linear/gradient.h"
#include "engine/linear/normalize.h"

namespace zolt::engine::linear {

platform::Result<predictSlice> Learn(std::span<const std::vector<double>> inputs, std::span<const double> y,
                                     const LearnConfiguration& config, std::span<const std::vector<double>> xtest) {
  platform::Result<predictSlice> r;
  // The feature count comes from the first row; theta starts as nf + 1 zeros.
  const size_t nf = inputs.empty() ? 0 : inputs.front().size();
  // A normalisation error is not reported by itself: its empty rows stop the descent.
  Normalized norm = Normalize(inputs);
  auto theta = LinearGradient(norm.rows, y, std::vector<double>(nf + 1, 0.0), config.Alpha, config.NumberIteration,
                              config.PrintCostFunction);
  // On error the predictor is left default-constructed and only the error is returned.
  if (theta.err) {
    r.err = theta.err;
    return r;
  }
  r.value.Theta = std::move(theta.value);
  r.value.M = std::move(norm.means);
  r.value.S = std::move(norm.ranges);
  r.value.X.assign(xtest.begin(), xtest.end());
  return r;
}

}  // namespace zolt::engine::linear
