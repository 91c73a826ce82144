#pragma once
// Batch gradient descent on the squared error of a linear model with a constant term.
#include <span>
#include <vector>

#include "platform/error.h"

namespace zolt::engine::linear {

// Runs `iterations` steps theta(t) -= alpha / rows * sum_rows (h - y) * (1, x0, x1, ...),
// each step using the theta of its start. Prints "LinearGradient Data=" with the rows
// (a data dump). With no rows: the error "Lineargradient: Error no data ".
platform::Result<std::vector<double>> LinearGradient(std::span<const std::vector<double>> rows,
                                                     std::span<const double> y, std::vector<double> theta, double alpha,
                                                     int iterations, bool printCost);

}  // namespace zolt::engine::linear
