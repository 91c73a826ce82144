#pragma once
// Gradient boosting over genetic programs: starting from the target's mean,
// every round evolves one program that fits the loss gradient at the current
// predictions, optionally finds the best step along it by a golden-section
// line search, and moves the predictions against it.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/gp/gp.h"
#include "engine/gp/metrics.h"
#include "engine/gp/op.h"
#include "platform/error.h"
#include "platform/random.h"

namespace zolt::engine::gp {

// Chooses a step from a function of the step to a loss value.
class LineSearcher {
 public:
  virtual ~LineSearcher() = default;
  virtual double Solve(const std::function<double(double)>& f) const = 0;
};

// Golden-section search for a minimum on [Min, Max] to within Tol.
struct GoldenLineSearch : LineSearcher {
  double Min = 0;
  double Max = 0;
  double Tol = 0;
  GoldenLineSearch() = default;
  GoldenLineSearch(double min, double max, double tol) : Min(min), Max(max), Tol(tol) {}
  double Solve(const std::function<double(double)>& f) const override;
};

struct GradientBoosting {
  engine::gp::GPConfig GPConfig;  // settings of each round's program (EvalMetric, RNG included)
  unsigned NRounds = 0;
  unsigned NEarlyStoppingRounds = 0;
  double LearningRate = 0;
  std::shared_ptr<const engine::gp::LineSearcher> LineSearcher;  // absent: every step is 1
  DiffMetricPtr Loss;
  double RowSampling = 1;         // fraction of rows each round's program is fitted on
  double ColSampling = 1;         // fraction of columns each round's program sees
  std::vector<Program> Programs;  // one per kept round (estimator state dropped)
  std::vector<double> Steps;
  std::vector<std::vector<size_t>> UsedCols;  // per round, only when columns are sampled
  std::vector<double> ValScores;
  std::vector<double> TrainScores;
  double YMean = 0;
  bool UseBestRounds = false;
  unsigned MonitorEvery = 0;
  std::shared_ptr<platform::Rng> RNG;  // row and column sampling

  // Fits round after round on the caller's thread. The first error ends the
  // fit and is returned; the rounds kept so far stay in the model.
  platform::Error Fit(const Columns& X, const std::vector<double>& Y, bool verbose = false,
                      const std::optional<std::vector<double>>& W = std::nullopt, const Columns& XVal = {},
                      const std::vector<double>& YVal = {},
                      const std::optional<std::vector<double>>& WVal = std::nullopt);
  // One prediction per row (X needs at least one column). A one-row data set
  // takes the row path below.
  platform::Result<std::vector<double>> Predict(const Columns& X, bool proba) const;
  // One row given as its variable values, without any column buffers: a loaded
  // model predicts many single rows cheaply.
  platform::Result<double> PredictRow(std::span<const double> row, bool proba) const;

  // Serial form: n_rounds, n_early_stopping_round, learning_rate, loss_metric,
  // row_sampling and col_sampling (written as 0), programs, steps,
  // used_columns (written as null), val_scores, train_scores, y_mean.
  nlohmann::ordered_json ToJson() const;
  // Fails on a value JSON cannot hold (an infinite or NaN score or step).
  platform::Result<std::string> MarshalJSON() const;
  // A model read this way predicts with all columns in every round.
  static platform::Result<GradientBoosting> FromJson(const nlohmann::ordered_json& j);
  static platform::Result<GradientBoosting> UnmarshalJSON(std::string_view text);

  // One model predicting the mean of the models' raw predictions (before the
  // logistic map of a classifier): their rounds one after the other, each
  // step scaled by its model's learning rate over the model count, at a
  // learning rate of 1 and the mean of their starting values. Per-round
  // scores are dropped; column lists are kept when every model has them.
  static platform::Result<GradientBoosting> Average(std::span<const GradientBoosting* const> models);
  // The round settings' text (GPConfig::String).
  std::string String() const;

 private:
  // What the kept rounds need of a row (input columns, consistent lists),
  // worked out once by Fit and FromJson for the program count it was made
  // for, so that single-row prediction does not walk every tree each call.
  struct Shape {
    size_t programs = static_cast<size_t>(-1);
    size_t columns = 0;
    platform::Error err;
  };
  Shape shape_;
  void refreshShape();
  platform::Error checkShape(size_t nCols) const;
};

// "hh:mm:ss" of a duration rounded to the nearest second.
std::string fmtDuration(std::chrono::nanoseconds d);

}  // namespace zolt::engine::gp
