#pragma once
// Least-squares fitting of a program's constants: Levenberg-Marquardt over
// the constants of the tree and the line a + b x tree through the target,
// with derivatives from one forward-mode pass over the tree.
#include <cstddef>
#include <span>
#include <vector>

#include "engine/gp/op.h"

namespace zolt::engine::gp {

// The tree's values over n rows into `value` (n doubles) and, for each of its
// constants in pre-order (GetConsts order), the derivative of the value with
// respect to that constant into `jac` (row j at jac + j * n). The constants are
// read from `consts` (one per Const node). Returns false when the tree has a
// node this pass does not differentiate.
bool EvalWithJacobian(const Operator& root, std::span<const double> consts, const Columns& X, size_t n,
                      double* value, double* jac);

struct ConstFitSettings {
  unsigned MaxIterations = 10;
  // Stop once an iteration improves the sum of squares by less than this share.
  double RelTol = 1e-9;
};

struct ConstFit {
  std::vector<double> consts;  // the fitted constants (GetConsts order)
  double a = 0, b = 1;         // the line through the target
  double sse = 0;              // sum of squared errors of a + b x tree on the rows
  unsigned evaluations = 0;    // tree passes made (a Jacobian pass counts as one)
  bool improved = false;       // consts differ from the start and fit better
};

// Fits the constants of `tree` (starting from `start`) and the line to y over
// the rows of X.
ConstFit FitConstants(const Operator& tree, std::span<const double> start, const Columns& X,
                      std::span<const double> y, const ConstFitSettings& settings);

}  // namespace zolt::engine::gp
