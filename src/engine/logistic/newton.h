#pragma once
// L2-regularised two-class logistic regression fitted by Newton's method
// (iteratively reweighted least squares) with a backtracking line search,
// until the largest gradient component per row is below a tolerance. The
// penalty keeps the weights finite on separable data and the Hessian positive
// definite on constant columns.
#include <span>
#include <vector>

namespace zolt::engine::logistic {

struct NewtonOptions {
  double penalty = 1;       // λ of (λ/2)·|w|²; the intercept is not penalised
  int maxIterations = 100;
  double tolerance = 1e-8;  // on max |gradient| / rows
};

struct NewtonFit {
  std::vector<double> theta;  // intercept first, then one weight per feature
  int iterations = 0;
  bool converged = false;
  double gradient = 0;  // max |gradient| / rows at the end
};

// Fits rows (all of one length) against labels 0/1. `start`, when it has the
// right length, is the first θ (a warm start from a nearby penalty).
NewtonFit FitNewton(std::span<const std::vector<double>> rows, std::span<const double> labels,
                    const NewtonOptions& options, std::span<const double> start = {});

// θ0 + Σ θ(j+1)·x(j) and its logistic function, computed without overflow.
double Margin(std::span<const double> theta, std::span<const double> x);
double Sigmoid(double z);

}  // namespace zolt::engine::logistic
