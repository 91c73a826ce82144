/*
 * Declares the scoring interface for the gp engine. A Metric turns true and predicted values, with
 * optional row weights, into one score. It also reports whether bigger scores are better, whether
 * it is a classification metric and whether predictions must be probabilities. DiffMetric adds
 * per-row gradients. Two macros declare the concrete metrics. ClassMetric scores one chosen class,
 * and Negative wraps another metric to flip its direction. ParseMetric builds a metric from its
 * name, and AsDiffMetric gives back the differentiable interface of a metric.
 */
#pragma once
// Scores of predictions against true values. Metrics are stateless and shared
// through MetricPtr; any thread may score with the same metric at once.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/error.h"

namespace zolt::engine::gp {

// Row weights; absent means every row weighs 1.
using Weights = std::optional<std::span<const double>>;

// Every method is const and the interface holds no state, so one instance can serve all callers
// through a MetricPtr. Apply returns a platform::Result, which carries an error in place of a
// score.
class Metric {
 public:
  virtual ~Metric() = default;
  // Weights default to absent, meaning every row weighs 1. When present they are a span over the
  // caller's data, which must stay alive for the call.
  virtual platform::Result<double> Apply(std::span<const double> yTrue, std::span<const double> yPred,
                                         Weights w = std::nullopt) const = 0;
  virtual bool BiggerIsBetter() const = 0;
  virtual bool Classification() const = 0;
  virtual bool NeedsProbabilities() const = 0;
  virtual std::string String() const = 0;
};

// A metric with per-row gradients (LogLoss, MAE, MSE).
class DiffMetric : public Metric {
 public:
  // Unlike Apply, Gradients takes no row weights.
  virtual platform::Result<std::vector<double>> Gradients(std::span<const double> yTrue,
                                                          std::span<const double> yPred) const = 0;
};

using MetricPtr = std::shared_ptr<const Metric>;
using DiffMetricPtr = std::shared_ptr<const DiffMetric>;

// "Mismatched lengths: len(yTrue) != len(yPred) (%d != %d)"
platform::Error errMismatchedLengths(int64_t yTrueLen, int64_t yPredLen);
// "Unknown metric name: '%s'"
platform::Error errUnknownMetric(const std::string& metricName);

// ---- Confusion matrix ----

struct ConfusionMatrix {
  // true class -> predicted class -> summed weight
  std::map<double, std::map<double, double>> cells;

  // The true classes, ascending.
  std::vector<double> Classes() const;
  // Class labels are map keys of type double and are compared exactly, so 1.0 and 1.0000001 are
  // two different classes.
  double TruePositives(double c) const;
  double FalsePositives(double c) const;
  double FalseNegatives(double c) const;
  double Support(double c) const { return TruePositives(c) + FalseNegatives(c); }
};

platform::Result<ConfusionMatrix> MakeConfusionMatrix(std::span<const double> yTrue, std::span<const double> yPred,
                                                      Weights w = std::nullopt);

// ---- The metrics ----

#define KELVO_METRIC(Name, Base)                                                                 \
  class Name : public Base {                                                                     \
   public:                                                                                       \
    platform::Result<double> Apply(std::span<const double> yTrue, std::span<const double> yPred, \
                                   Weights w = std::nullopt) const override;                     \
    bool BiggerIsBetter() const override;                                                        \
    bool Classification() const override;                                                        \
    bool NeedsProbabilities() const override;                                                    \
    std::string String() const override;                                                         \
  }

// The macro fixes BiggerIsBetter to false for every differentiable metric, so LogLoss, MAE and MSE
// are losses to minimise. Metrics built with KELVO_METRIC declare the direction for themselves.
#define KELVO_DIFF_METRIC(Name)                                                                    \
  class Name : public DiffMetric {                                                                 \
   public:                                                                                         \
    platform::Result<double> Apply(std::span<const double> yTrue, std::span<const double> yPred,   \
                                   Weights w = std::nullopt) const override;                       \
    platform::Result<std::vector<double>> Gradients(std::span<const double> yTrue,                 \
                                                    std::span<const double> yPred) const override; \
    bool BiggerIsBetter() const override { return false; }                                         \
    bool Classification() const override;                                                          \
    bool NeedsProbabilities() const override;                                                      \
    std::string String() const override;                                                           \
  }

// Each line expands to one metric class. Among the classes declared here, only LogLoss, MAE and
// MSE derive from DiffMetric and offer Gradients.
KELVO_DIFF_METRIC(LogLoss);
KELVO_METRIC(Accuracy, Metric);
KELVO_METRIC(MacroPrecision, Metric);
KELVO_METRIC(MicroPrecision, Metric);
KELVO_METRIC(WeightedPrecision, Metric);
KELVO_METRIC(MacroRecall, Metric);
KELVO_METRIC(MicroRecall, Metric);
KELVO_METRIC(WeightedRecall, Metric);
KELVO_METRIC(MacroF1, Metric);
KELVO_METRIC(MicroF1, Metric);
KELVO_METRIC(WeightedF1, Metric);
KELVO_DIFF_METRIC(MAE);
KELVO_DIFF_METRIC(MSE);
KELVO_METRIC(RMSE, Metric);
KELVO_METRIC(R2, Metric);
KELVO_METRIC(AbsolutePearson, Metric);

#undef KELVO_METRIC
#undef KELVO_DIFF_METRIC

// Scores of one class: precision, recall and F1 of `Class`.
class ClassMetric : public Metric {
 public:
  // The class is kept as a double so that it compares directly with label values. The int that
  // ParseMetric receives converts to it exactly.
  explicit ClassMetric(double cls) : Class(cls) {}
  // All three per-class metrics are scores to maximise, for classification, taken on hard labels
  // rather than on probabilities.
  bool BiggerIsBetter() const override { return true; }
  bool Classification() const override { return true; }
  bool NeedsProbabilities() const override { return false; }
  double Class;
};

class Precision : public ClassMetric {
 public:
  using ClassMetric::ClassMetric;
  platform::Result<double> Apply(std::span<const double> yTrue, std::span<const double> yPred,
                                 Weights w = std::nullopt) const override;
  std::string String() const override { return "precision"; }
};

class Recall : public ClassMetric {
 public:
  using ClassMetric::ClassMetric;
  platform::Result<double> Apply(std::span<const double> yTrue, std::span<const double> yPred,
                                 Weights w = std::nullopt) const override;
  std::string String() const override { return "recall"; }
};

class F1 : public ClassMetric {
 public:
  using ClassMetric::ClassMetric;
  platform::Result<double> Apply(std::span<const double> yTrue, std::span<const double> yPred,
                                 Weights w = std::nullopt) const override;
  std::string String() const override { return "f1"; }
};

// The inner metric with its sign flipped, so that a bigger-is-better score can
// be minimised.
class Negative : public Metric {
 public:
  // Inner must not be null, because every query below dereferences it without a check.
  explicit Negative(MetricPtr inner) : Inner(std::move(inner)) {}
  platform::Result<double> Apply(std::span<const double> yTrue, std::span<const double> yPred,
                                 Weights w = std::nullopt) const override;
  // The direction flips along with the sign. For example, Negative over R2 reports false here, so
  // a search that minimises treats the negated R2 as a loss.
  bool BiggerIsBetter() const override { return !Inner->BiggerIsBetter(); }
  bool Classification() const override { return Inner->Classification(); }
  bool NeedsProbabilities() const override { return Inner->NeedsProbabilities(); }
  // The prefix matches names such as "neg_r2" that ParseMetric reads.
  std::string String() const override { return "neg_" + Inner->String(); }
  MetricPtr Inner;
};

// A metric by name ("mse", "neg_r2", ...); Precision, Recall and F1 get `cls`.
platform::Result<MetricPtr> ParseMetric(const std::string& name, int cls);
// The metric as a differentiable one, or null.
DiffMetricPtr AsDiffMetric(const MetricPtr& m);

}  // namespace zolt::engine::gp
