/*
 * Logistic exposes its learning rate, pass count, parameters and derivatives to two generic ascent
 * loops through the ascender interfaces. Learn checks the data and the method name, then sets
 * learning_ so that Dj may reuse residuals cached for an unchanged θ, runs one loop, and clears
 * the cache again. Both loops compute a full new θ from the current one and then copy it in,
 * stopping at the first non-finite value.
 */
#include "engine/logistic/logistic.h"

#include <cmath>
#include <utility>

#include "platform/consolelog.h"
#include "platform/numfmt.h"
#include "platform/progress.h"

namespace zolt::engine::logistic {
namespace {

using platform::Error;
using platform::Result;

// A MaxIterations of 0 selects this default; a negative one runs no passes at all.
constexpr int kDefaultPasses = 250;

Error Diverged() {
  return Error::Of("Sorry! Learning diverged. Some value of the parameter vector theta is ±Inf or NaN");
}

Error OutOfBounds(int j, size_t len) {
  return Error::Of("J (" + std::to_string(j) +
                   ") would index out of the bounds of the training set data (len: " + std::to_string(len) + ")");
}

// Copies the new values in one by one; stops at the first that is not finite.
Error CopyChecked(std::vector<double>& theta, const std::vector<double>& next) {
  // Values up to and including the first non-finite one are already written, so a diverged θ is
  // left partly updated.
  for (size_t j = 0; j < next.size() && j < theta.size(); ++j) {
    theta[j] = next[j];
    if (!std::isfinite(theta[j])) return Diverged();
  }
  return {};
}

double Hypothesis(const std::vector<double>& theta, std::span<const double> x) {
  // Expects θ to hold one more value than x; both callers pass through Predict, which checks that.
  double z = theta[0];
  for (size_t i = 0; i < x.size(); ++i) z += theta[i + 1] * x[i];
  return 1.0 / (1.0 + std::exp(-z));
}

}  // namespace

void NormalizePoint(std::vector<double>& x) {
  double sq = 0;
  for (double v : x) sq += v * v;
  // A zero row gives len 0 and every value becomes NaN, which the check below turns into 0.
  const double len = std::sqrt(sq);
  for (double& v : x) {
    v /= len;
    if (!std::isfinite(v)) v = 0;
  }
}

Rows& Normalize(Rows& rows) {
  for (auto& row : rows) NormalizePoint(row);
  return rows;
}

Error GradientAscent(BatchAscender& d) {
  const int passes = d.MaxIterations() == 0 ? kDefaultPasses : d.MaxIterations();
  const double alpha = d.LearningRate();
  std::vector<double> next;
  for (int pass = 0; pass < passes && !platform::progress::StopRequested(); ++pass) {
    std::vector<double>& theta = d.Theta();
    next.resize(theta.size());
    // All Dj of a pass are taken before θ changes, so they see one θ and the residual cache is hit
    // after the first. A Dj error aborts at once and leaves θ at the previous pass.
    for (size_t j = 0; j < theta.size(); ++j) {
      auto dj = d.Dj(static_cast<int>(j));
      if (dj.err) return dj.err;
      next[j] = theta[j] + alpha * dj.value;
    }
    if (Error e = CopyChecked(theta, next)) return e;
  }
  return {};
}

Error StochasticGradientAscent(StochasticAscender& d) {
  const int passes = d.MaxIterations() == 0 ? kDefaultPasses : d.MaxIterations();
  const double alpha = d.LearningRate();
  std::vector<double> next;
  for (int pass = 0; pass < passes && !platform::progress::StopRequested(); ++pass) {
    // Here θ is written after each example, so example i + 1 already sees the update from example
    // i.
    for (int i = 0; i < d.Examples(); ++i) {
      std::vector<double>& theta = d.Theta();
      next.resize(theta.size());
      for (size_t j = 0; j < theta.size(); ++j) {
        auto dij = d.Dij(i, static_cast<int>(j));
        if (dij.err) return dij.err;
        next[j] = theta[j] + alpha * dij.value;
      }
      if (Error e = CopyChecked(theta, next)) return e;
    }
  }
  return {};
}

// No sizes are checked here; mismatches surface later in Predict, Dj or Dij.
Logistic::Logistic(std::string method_, double alpha_, double regularization_, int maxIterations_, Rows trainingSet_,
                   std::vector<double> expectedResults_, std::vector<double> params)
    : alpha(alpha_),
      regularization(regularization_),
      maxIterations(maxIterations_),
      method(std::move(method_)),
      trainingSet(std::move(trainingSet_)),
      expectedResults(std::move(expectedResults_)),
      Parameters(std::move(params)) {}

Result<std::vector<double>> Logistic::Predict(std::span<const double> x) const {
  Result<std::vector<double>> r;
  // An empty parameter vector fails every prediction, so learning from an empty θ ends in this
  // error.
  if (Parameters.size() != x.size() + 1) {
    r.err =
        Error::Of("Error: Parameter vector should be 1 longer than input vector!\n\tLength of x given: " +
                  std::to_string(x.size()) + "\n\tLength of parameters: " + std::to_string(Parameters.size()) + "\n");
    return r;
  }
  r.value.push_back(Hypothesis(Parameters, x));
  return r;
}

Result<std::vector<double>> Logistic::Predict(std::vector<double>& x, bool normalize) const {
  // The caller's vector is changed in place and stays normalised after the call.
  if (normalize) NormalizePoint(x);
  return Predict(std::span<const double>(x));
}

Error Logistic::Residuals() {
  // The cache is hit only when θ equals, value for value, the θ it was built from.
  if (residValid_ && residTheta_ == Parameters) return {};
  residValid_ = false;
  // More labels than rows is allowed; the extra labels are ignored.
  if (expectedResults.size() < trainingSet.size()) {
    return Error::Of("ERROR: " + std::to_string(trainingSet.size()) + " training examples but only " +
                     std::to_string(expectedResults.size()) + " expected results");
  }
  resid_.resize(trainingSet.size());
  for (size_t i = 0; i < trainingSet.size(); ++i) {
    auto p = Predict(std::span<const double>(trainingSet[i]));
    if (p.err) return p.err;
    // Residual = label − probability; a row of the wrong length fails in Predict and aborts the
    // whole computation.
    resid_[i] = expectedResults[i] - p.value[0];
  }
  residTheta_ = Parameters;
  residValid_ = true;
  return {};
}

Result<double> Logistic::Dj(int j) {
  Result<double> r;
  if (j < 0 || static_cast<size_t>(j) >= Parameters.size()) {
    r.err = OutOfBounds(j, Parameters.size());
    return r;
  }
  // Outside Learn every call recomputes the residuals, since rows or labels may have been edited
  // between calls.
  if (!learning_) residValid_ = false;  // outside Learn the data may have changed
  if (Error e = Residuals()) {
    r.err = e;
    return r;
  }
  double sum = 0;
  for (size_t i = 0; i < trainingSet.size(); ++i) {
    // Parameter 0 pairs with the constant 1; the index j − 1 is in range because Residuals already
    // checked each row's length through Predict.
    const double x = j == 0 ? 1.0 : trainingSet[i][static_cast<size_t>(j - 1)];
    sum += x * resid_[i];
  }
  // The penalty λ/2·θj² is subtracted from the log-likelihood being ascended,
  // so its derivative pulls θj toward 0.
  if (j != 0) sum -= regularization * Parameters[static_cast<size_t>(j)];
  r.value = sum;
  return r;
}

Result<double> Logistic::Dij(int i, int j) {
  Result<double> r;
  if (j < 0 || static_cast<size_t>(j) >= Parameters.size()) {
    r.err = OutOfBounds(j, Parameters.size());
    return r;
  }
  // i must index both the rows and the labels, though the message reports only the row count.
  if (i < 0 || static_cast<size_t>(i) >= trainingSet.size() || static_cast<size_t>(i) >= expectedResults.size()) {
    r.err = Error::Of("I (" + std::to_string(i) + ") would index out of the bounds of the training set data (len: " +
                      std::to_string(trainingSet.size()) + ")");
    return r;
  }
  const auto& row = trainingSet[static_cast<size_t>(i)];
  auto p = Predict(std::span<const double>(row));
  if (p.err) {
    r.err = p.err;
    return r;
  }
  const double x = j == 0 ? 1.0 : row[static_cast<size_t>(j - 1)];
  // Example: label 1, probability 0.8 and x = 2 give 0.4 before the penalty.
  double term = x * (expectedResults[static_cast<size_t>(i)] - p.value[0]);
  if (j != 0) term -= regularization * Parameters[static_cast<size_t>(j)];
  r.value = term;
  return r;
}

Error Logistic::Learn() {
  // Only the first row is checked for being empty; shorter or longer rows fail later through
  // Predict.
  if (trainingSet.empty() || trainingSet[0].empty()) {
    const std::string text = "ERROR: Attempting to learn with no training examples!\n";
    platform::PrintRaw(text);
    return Error::Of(text);
  }
  if (expectedResults.empty()) {
    const std::string text =
        "ERROR: Attempting to learn with no expected results! This isn't an unsupervised model!! "
        "You'll need to include data before you learn :)\n";
    platform::PrintRaw(text);
    return Error::Of(text);
  }
  // The method must match one of the two name constants exactly; the stochastic name runs
  // StochasticGradientAscent.
  const bool batch = method == kBatchGradientAscent;
  if (!batch && method != kStochasticGradientDescent) {
    return Error::Of("Chose a training method not implemented for Logistic regression");
  }
  // Clearing the cache before and after ensures no residuals from outside this run are reused, and
  // none from it survive later edits.
  residValid_ = false;
  learning_ = true;
  Error err = batch ? GradientAscent(*this) : StochasticGradientAscent(*this);
  learning_ = false;
  residValid_ = false;
  if (err) {
    // On error θ keeps whatever values the ascent had reached.
    platform::PrintRaw("ERROR: Error while learning –" + err.text() + "\n");
    return err;
  }
  return {};
}

std::string Logistic::String() const {
  std::string s = "h(θ,x) = 1 / (1 + exp(-θx))\nθx = ";
  if (Parameters.empty()) {
    if (Output) {
      *Output << "ERROR: Attempting to print model with the 0 vector as it's parameter vector! "
                 "Train first!\n";
    }
    return s;
  }
  // The constant term comes first; each later term labels its feature with the 1-based index i,
  // matching θi.
  s += platform::Fixed(Parameters[0], 3) + " + ";
  for (size_t i = 1; i < Parameters.size(); ++i) {
    if (i > 1) s += " + ";
    s += platform::Fixed(Parameters[i], 5) + "(x[" + std::to_string(i) + "])";
  }
  return s;
}

}  // namespace zolt::engine::logistic
