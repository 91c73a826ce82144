/*
 * Fits theta by batch gradient descent. It first checks the data, then folds all rows once into
 * the sums G and b and runs every step from those sums alone, optionally printing the cost after
 * each step. A stop request ends the loop early, and the theta reached so far is returned without
 * error.
 */
#include "engine/linear/gradient.h"

#include "engine/linear/cost.h"
#include "engine/linear/dump.h"
#include "platform/consolelog.h"
#include "platform/numfmt.h"
#include "platform/progress.h"

namespace zolt::engine::linear {

platform::Result<std::vector<double>> LinearGradient(std::span<const std::vector<double>> rows,
                                                     std::span<const double> y, std::vector<double> theta, double alpha,
                                                     int iterations, bool printCost) {
  platform::Result<std::vector<double>> r;
  // The dump runs before any check, so even an empty or mismatched data set is printed.
  DumpRows("LinearGradient Data=", rows);
  if (rows.empty()) {
    r.err = platform::Error::Of("Lineargradient: Error no data ");
    return r;
  }
  const size_t p = theta.size();
  if (y.size() != rows.size()) {
    r.err = platform::Error::Of("Lineargradient: rows and values differ in number");
    return r;
  }
  for (const auto& row : rows) {
    if (row.size() + 1 != p) {
      r.err = platform::Error::Of("Lineargradient: theta needs one value more than each row");
      return r;
    }
  }

  // The summed gradient over all rows is G * theta - b with G = sum z z' and
  // b = sum y z, z = (1, x). Both sums are fixed, so they are formed once and each
  // step costs p*p operations instead of rows*p.
  std::vector<double> G(p * p, 0.0), b(p, 0.0), z(p);
  // z prepends the constant 1 to each row. Only the upper triangle (c >= a) is summed here and
  // mirrored below, since G is symmetric. Example: p = 2, one row x = 3, y = 5 gives z = (1, 3), G
  // = [[1, 3], [3, 9]] and b = (5, 15).
  for (size_t i = 0; i < rows.size(); ++i) {
    z[0] = 1.0;
    for (size_t j = 1; j < p; ++j) z[j] = rows[i][j - 1];
    const double yi = y[i];
    for (size_t a = 0; a < p; ++a) {
      const double za = z[a];
      b[a] += yi * za;
      double* g = &G[a * p];
      for (size_t c = a; c < p; ++c) g[c] += za * z[c];
    }
  }
  for (size_t a = 0; a < p; ++a)
    for (size_t c = 0; c < a; ++c) G[a * p + c] = G[c * p + a];

  // Dividing by the row count turns the summed gradient into its mean, so alpha does not have to
  // shrink as the data grows.
  const double step = alpha / static_cast<double>(rows.size());
  std::vector<double> grad(p);
  // StopRequested is checked before each step; theta is never left half-updated by a stop.
  for (int it = 0; it < iterations && !platform::progress::StopRequested(); ++it) {
    // The whole gradient is formed before theta changes, so every component uses the theta of the
    // step's start.
    for (size_t a = 0; a < p; ++a) {
      const double* g = &G[a * p];
      double s = -b[a];
      for (size_t c = 0; c < p; ++c) s += g[c] * theta[c];
      grad[a] = s;
    }
    for (size_t a = 0; a < p; ++a) theta[a] -= step * grad[a];
    if (printCost) {
      // The cost is recomputed from the raw rows, costing rows*p per step; it cannot fail here
      // because the same checks already passed above.
      auto cost = ComputeCost(rows, y, theta);
      platform::PrintRaw("Iteration " + std::to_string(it + 1) + " - Cost: " + platform::Shortest(cost.value) + "\n");
    }
  }
  r.value = std::move(theta);
  return r;
}

}  // namespace zolt::engine::linear
