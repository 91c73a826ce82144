#pragma once
// A compact covariance-matrix-adaptation evolution strategy (Cholesky form)
// for minimising a function of a few real variables without gradients. Used
// to polish the constants of a program after the evolutionary search.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace zolt::engine::gp {

struct CMAESSettings {
  // Offspring per iteration; 0 means the textbook default 4 + floor(3 ln n).
  int PopSize = 0;
  // Initial step size; 0 means 0.5.
  double InitStepSize = 0;
  // Seed of the sampling source.
  uint64_t Seed = 1;
  // Stops when the log-determinant of the sampling covariance falls below this
  // (the distribution has collapsed); 0 means n * ln(1e-16).
  double StopLogDet = 0;
  // Stops when the best value has not improved by more than
  // FunctionTol + RelFunctionTol * |best| over FunctionIterations iterations;
  // 0 iterations means the usual history length 10 + ceil(30 n / lambda).
  double FunctionTol = 1e-12;
  double RelFunctionTol = 0;
  int FunctionIterations = 0;
  // Stops when the step in every coordinate (sigma times the root of each
  // diagonal element of the covariance, and sigma times the evolution path) is
  // below StepTol times the initial step size: the search no longer moves.
  double StepTol = 1e-12;
  // Evaluate the offspring of an iteration concurrently on the shared worker
  // pool; f must then be safe to call from several threads at once. Results
  // are identical to a sequential run (samples are drawn before evaluation
  // and the best is taken in sample order).
  bool Parallel = false;
  // Safety caps (0 = none); they bound a run on a function that never settles.
  // MaxEvaluations is the evaluation budget; a run stops before an iteration
  // that would exceed it.
  int MaxIterations = 10000;
  long MaxEvaluations = 0;
};

struct CMAESResult {
  std::vector<double> X;  // best point ever evaluated (the start included)
  double F = 0;           // its value
  long Evaluations = 0;
  int Iterations = 0;
  std::string Status;  // why it stopped: "logdet", "function", "step", "iterations", "evaluations"
};

// Minimises f from x0. NaN values of f count as +infinity. Fails only for an
// empty x0 or invalid settings.
platform::Result<CMAESResult> MinimizeCMAES(const std::function<double(const std::vector<double>&)>& f,
                                            const std::vector<double>& x0, const CMAESSettings& settings = {});

}  // namespace zolt::engine::gp
