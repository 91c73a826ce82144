#pragma once
// Squared-error cost of a linear model with a constant term.
#include <span>
#include <vector>

#include "platform/error.h"

namespace zolt::engine::linear {

// h(row) = theta0 + sum theta(j) * x(j-1); cost = sum (h - y)^2 / (2 * rows).
platform::Result<double> ComputeCost(std::span<const std::vector<double>> rows, std::span<const double> y,
                                     std::span<const double> theta);
// h(row) for one row; `theta` holds one value more than the row.
double Hypothesis(std::span<const double> theta, std::span<const double> row);

}  // namespace zolt::engine::linear
