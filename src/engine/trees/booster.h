#pragma once
// Training gradient-boosted trees with the tree library (libxgboost's C API).
// A fit grows trees on the fit rows; with validation rows it stops when their
// loss has not improved for `patience` rounds and keeps the trees up to the
// best round. The result is the library's own JSON model text (read natively
// by forest.h for prediction).
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/error.h"

namespace zolt::engine::trees {

enum class Objective { SquaredError, Logistic };

struct Settings {
  int maxDepth = 6;
  double learningRate = 0.1;
  double subsample = 1;        // share of rows per tree
  double colsample = 1;        // share of columns per tree
  double minChildWeight = 1;
  double l2 = 1;               // L2 penalty on leaf values
  int maxRounds = 500;
  int patience = 20;           // rounds without a better validation loss before stopping
  uint64_t seed = 0;
};

// Rows as given (one vector per row, all of one length); labels beside them.
struct Rows {
  std::span<const std::vector<double>> x;
  std::span<const double> y;
};

struct Fitted {
  std::string modelJson;
  int rounds = 0;                 // trees kept
  double validationLoss = 0;      // at the best round; 0 without validation rows
};

// Fits on `fit`; with rows in `validation` stops early on them, otherwise grows
// exactly `settings.maxRounds` trees. `threads` >= 1.
platform::Result<Fitted> Fit(Objective objective, const Settings& settings, Rows fit, Rows validation, int threads);

}  // namespace zolt::engine::trees
