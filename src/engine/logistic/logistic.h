#pragma once
// Two-class logistic regression trained by gradient ascent on the log-likelihood.
// Labels are 0 and 1; the model predicts the probability of 1.
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "platform/error.h"

namespace zolt::engine::logistic {

using Rows = std::vector<std::vector<double>>;

// What the batch ascent needs to see of a learner.
class BatchAscender {
 public:
  virtual ~BatchAscender() = default;
  virtual double LearningRate() const = 0;
  virtual int MaxIterations() const = 0;
  // The parameter vector itself (shared, not a copy): the ascent writes into it.
  virtual std::vector<double>& Theta() = 0;
  // Partial derivative of the regularised log-likelihood for parameter j.
  virtual platform::Result<double> Dj(int j) = 0;
};

// The stochastic ascent additionally walks the examples one at a time.
class StochasticAscender : public BatchAscender {
 public:
  virtual int Examples() const = 0;
  // The term of Dj for example i alone.
  virtual platform::Result<double> Dij(int i, int j) = 0;
};

// Runs MaxIterations passes (250 when that is 0) of full-batch ascent.
platform::Error GradientAscent(BatchAscender& d);
// Same, updating the parameters after every example.
platform::Error StochasticGradientAscent(StochasticAscender& d);

// Divides every row, in place, by its Euclidean length; values that come out
// infinite or NaN (a zero row) become 0. Returns `rows`.
Rows& Normalize(Rows& rows);
// The single-row form of Normalize.
void NormalizePoint(std::vector<double>& x);

inline constexpr const char* kBatchGradientAscent = "Batch Gradient Ascent";
inline constexpr const char* kStochasticGradientDescent = "Stochastic Gradient Descent";

class Logistic final : public StochasticAscender {
 public:
  Logistic() = default;
  // `params` must have one more value than each row has features; θ0 is the constant.
  Logistic(std::string method, double alpha, double regularization, int maxIterations, Rows trainingSet,
           std::vector<double> expectedResults, std::vector<double> params);

  double LearningRate() const override { return alpha; }
  int Examples() const override { return static_cast<int>(trainingSet.size()); }
  int MaxIterations() const override { return maxIterations; }

  // Probability of class 1 for one row (a one-element list).
  platform::Result<std::vector<double>> Predict(std::span<const double> x) const;
  // As above; when `normalize` is true `x` is first divided by its length in place.
  platform::Result<std::vector<double>> Predict(std::vector<double>& x, bool normalize) const;

  platform::Error Learn();
  std::string String() const;

  platform::Result<double> Dj(int j) override;
  platform::Result<double> Dij(int i, int j) override;
  std::vector<double>& Theta() override { return Parameters; }

  double alpha = 0;
  double regularization = 0;
  int maxIterations = 0;
  std::string method;
  Rows trainingSet;
  std::vector<double> expectedResults;
  std::vector<double> Parameters;
  // Where the learner writes its own notices; null discards them.
  std::ostream* Output = nullptr;

 private:
  // Residuals label(i) − h(row i) for the θ they were computed with. Every Dj of
  // one batch pass sees the same θ, so the hypothesis is evaluated once per pass
  // instead of once per parameter.
  platform::Error Residuals();
  std::vector<double> residTheta_;
  std::vector<double> resid_;
  bool residValid_ = false;
  bool learning_ = false;
};

}  // namespace zolt::engine::logistic
