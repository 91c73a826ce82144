/*
 * Scores predictions for the GP estimator, which uses them as loss and evaluation metrics:
 * regression and probability losses, label metrics built over a weighted confusion matrix, and
 * lookup of a metric by name. Every Apply first checks that the true values, the predictions and
 * the optional weights have matching lengths. Row terms are then summed through an eight-way
 * unrolled, optionally weighted accumulator and divided by the total weight. A failure still
 * returns a score, paired with the error, chosen per metric. Label metrics build a ConfusionMatrix
 * keyed by true label, then predicted label, and derive per-class precision, recall and F1 from
 * it, averaged per class (macro), pooled (micro) or by support. ParseMetric maps a name to a fresh
 * metric and wraps it in Negative when the name has the neg_ prefix.
 */
#include "engine/gp/metrics.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zolt::engine::gp {

namespace {

// The score that minimised losses carry alongside a length error, so a caller that ranks by value
// without checking the error sees the worst possible loss.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The length checks every score starts with.
platform::Error CheckLengths(std::span<const double> yTrue, std::span<const double> yPred, const Weights& w) {
  if (yTrue.size() != yPred.size())
    return errMismatchedLengths(static_cast<int64_t>(yTrue.size()), static_cast<int64_t>(yPred.size()));
  if (w && w->size() != yTrue.size())
    return errMismatchedLengths(static_cast<int64_t>(yTrue.size()), static_cast<int64_t>(w->size()));
  return {};
}

// Sum of f(i) over n rows with eight independent partial sums, so the loop
// pipelines (and vectorises) instead of waiting on one running total.
template <typename F>
double SumRows(size_t n, F f) {
  double acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  // For n = 19 the unrolled loop covers rows 0 to 15 in two rounds and the tail loop covers rows
  // 16 to 18; with n below 8 every row goes to the tail. The summation order differs from a plain
  // running total, so results can differ from one in the last bits.
  size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (size_t k = 0; k < 8; ++k) acc[k] += f(i + k);
  double tail = 0;
  for (; i < n; ++i) tail += f(i);
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7])) + tail;
}

double TotalWeight(size_t n, const Weights& w) {
  // Without weights the total is the row count, so every weighted mean below reduces to a plain
  // mean.
  if (!w) return static_cast<double>(n);
  const double* wp = w->data();
  return SumRows(n, [wp](size_t i) { return wp[i]; });
}

// Weighted sum of f(i): w[i]*f(i), or f(i) without weights.
template <typename F>
double WeightedSum(size_t n, const Weights& w, F f) {
  if (!w) return SumRows(n, f);
  const double* wp = w->data();
  // f is captured by reference, which holds because the wrapping lambda is used only inside this
  // call.
  return SumRows(n, [wp, &f](size_t i) { return wp[i] * f(i); });
}

// The value is always set, so a caller that reads only the score still gets the number the metric
// chose for failure.
platform::Result<double> Fail(const platform::Error& err, double score) { return {score, err}; }

// ---- class scores over a confusion matrix ----

double PrecisionOf(const ConfusionMatrix& cm, double c) {
  double tp = cm.TruePositives(c), fp = cm.FalsePositives(c);
  // A class that is never predicted (tp + fp = 0) gets precision 0 instead of a division by zero.
  // RecallOf does the same for a class with no true-positive or false-negative weight.
  return tp + fp == 0 ? 0 : tp / (tp + fp);
}
double RecallOf(const ConfusionMatrix& cm, double c) {
  double tp = cm.TruePositives(c), fn = cm.FalseNegatives(c);
  return tp + fn == 0 ? 0 : tp / (tp + fn);
}
double F1Of(const ConfusionMatrix& cm, double c) {
  double p = PrecisionOf(cm, c), r = RecallOf(cm, c);
  // Harmonic mean of precision and recall, and 0 when either is 0. For example, p = 0.5 and r = 1
  // give 2·0.5·1/1.5 ≈ 0.667.
  return (p == 0 || r == 0) ? 0 : 2 * p * r / (p + r);
}

template <typename F>
double MacroAverage(const ConfusionMatrix& cm, F score) {
  // The classes are the outer keys, which are labels that occur in yTrue, so a label that is only
  // ever predicted is not averaged over. Each class counts equally, however many rows it has.
  auto classes = cm.Classes();
  double sum = 0;
  for (double c : classes) sum += score(cm, c);
  return sum / static_cast<double>(classes.size());
}

template <typename F>
double WeightedAverage(const ConfusionMatrix& cm, F score) {
  double sum = 0, support = 0;
  for (double c : cm.Classes()) {
    // Each class's score is weighted by its Support from the matrix, so classes with more support
    // dominate the average.
    double s = cm.Support(c);
    sum += score(cm, c) * s;
    support += s;
  }
  return sum / support;
}

double MicroPrecisionOf(const ConfusionMatrix& cm) {
  // Micro scores pool true and false positives over all classes before dividing, instead of
  // averaging per-class ratios.
  double tp = 0, fp = 0;
  for (double c : cm.Classes()) {
    tp += cm.TruePositives(c);
    fp += cm.FalsePositives(c);
  }
  return tp / (tp + fp);
}

double MicroRecallOf(const ConfusionMatrix& cm) {
  double tp = 0, fn = 0;
  for (double c : cm.Classes()) {
    tp += cm.TruePositives(c);
    fn += cm.FalseNegatives(c);
  }
  return tp / (tp + fn);
}

// Scores a classification metric through the confusion matrix; a length error
// scores 0.
template <typename F>
platform::Result<double> ScoreMatrix(std::span<const double> yTrue, std::span<const double> yPred, const Weights& w,
                                     F score) {
  auto cm = MakeConfusionMatrix(yTrue, yPred, w);
  if (cm.err) return Fail(cm.err, 0);
  // The matrix built without error is scored by the given function and returned with no error.
  return {score(cm.value), {}};
}

}  // namespace

// Both lengths are printed, so the message shows which side differs.
platform::Error errMismatchedLengths(int64_t yTrueLen, int64_t yPredLen) {
  return platform::Error::Of("Mismatched lengths: len(yTrue) != len(yPred) (" + std::to_string(yTrueLen) +
                             " != " + std::to_string(yPredLen) + ")");
}

// ParseMetric passes the name after stripping the neg_ prefix, so the message shows the bare name.
platform::Error errUnknownMetric(const std::string& metricName) {
  return platform::Error::Of("Unknown metric name: '" + metricName + "'");
}

// ---------------------------------------------------------------------------
// Confusion matrix
// ---------------------------------------------------------------------------

std::vector<double> ConfusionMatrix::Classes() const {
  // The outer keys of cells are true labels, one per distinct value in yTrue.
  std::vector<double> out;
  out.reserve(cells.size());
  for (const auto& [c, row] : cells) out.push_back(c);
  return out;
}

// The diagonal cell cells[c][c] holds this value. It is 0 when c never occurs as a true label or
// is never predicted correctly.
double ConfusionMatrix::TruePositives(double c) const {
  auto row = cells.find(c);
  if (row == cells.end()) return 0;
  auto cell = row->second.find(c);
  return cell == row->second.end() ? 0 : cell->second;
}

// Off-diagonal entries of column c: the weight of rows predicted as c whose true label differs.
// For rows (true, pred) = (1,1), (1,0), (0,1), FalsePositives(1) = 1 from the row (0,1).
double ConfusionMatrix::FalsePositives(double c) const {
  double sum = 0;
  for (const auto& [t, row] : cells) {
    if (t == c) continue;
    auto cell = row.find(c);
    if (cell != row.end()) sum += cell->second;
  }
  return sum;
}

// Off-diagonal entries of row c: the weight of rows whose true label is c but were predicted
// otherwise. In the same example, FalseNegatives(1) = 1 from the row (1,0), so both precision and
// recall of class 1 are 0.5.
double ConfusionMatrix::FalseNegatives(double c) const {
  auto row = cells.find(c);
  if (row == cells.end()) return 0;
  double sum = 0;
  for (const auto& [q, v] : row->second)
    if (q != c) sum += v;
  return sum;
}

platform::Result<ConfusionMatrix> MakeConfusionMatrix(std::span<const double> yTrue, std::span<const double> yPred,
                                                      Weights w) {
  if (auto err = CheckLengths(yTrue, yPred, w)) return {{}, err};
  ConfusionMatrix cm;
  // Each row adds its weight, or 1 without weights, to cells[true][pred]. Labels are compared as
  // exact doubles, so 1.0 and 0.9999 become different classes.
  for (size_t i = 0; i < yTrue.size(); ++i) cm.cells[yTrue[i]][yPred[i]] += w ? (*w)[i] : 1.0;
  return {cm, {}};
}

// ---------------------------------------------------------------------------
// Regression and probability metrics
// ---------------------------------------------------------------------------

platform::Result<double> LogLoss::Apply(std::span<const double> yTrue, std::span<const double> yPred, Weights w) const {
  if (auto err = CheckLengths(yTrue, yPred, w)) return Fail(err, kInf);
  const double* y = yTrue.data();
  const double* p = yPred.data();
  double sum = WeightedSum(yTrue.size(), w, [y, p](size_t i) {
    // Clamping keeps both logarithms finite. With p = 0 and y = 1 the term would be log 0 = -inf;
    // clamped, it is log(1e-5) ≈ -11.5.
    double q = std::clamp(p[i], 0.00001, 0.99999);
    return y[i] * std::log(q) + (1 - y[i]) * std::log(1 - q);
  });
  // Negated weighted mean, so a lower value means better probabilities.
  return {-sum / TotalWeight(yTrue.size(), w), {}};
}
platform::Result<std::vector<double>> LogLoss::Gradients(std::span<const double> yTrue,
                                                         std::span<const double> yPred) const {
  // The gradients take no weights, so only the lengths of yTrue and yPred are checked.
  if (auto err = CheckLengths(yTrue, yPred, std::nullopt)) return {{}, err};
  std::vector<double> g(yTrue.size());
  // The result is p - y per row, with no clamping.
  for (size_t i = 0; i < g.size(); ++i) g[i] = yPred[i] - yTrue[i];
  return {g, {}};
}
bool LogLoss::Classification() const { return true; }
bool LogLoss::NeedsProbabilities() const { return true; }
std::string LogLoss::String() const { return "logloss"; }

platform::Result<double> MAE::Apply(std::span<const double> yTrue, std::span<const double> yPred, Weights w) const {
  if (auto err = CheckLengths(yTrue, yPred, w)) return Fail(err, kInf);
  const double* y = yTrue.data();
  const double* p = yPred.data();
  double sum = WeightedSum(yTrue.size(), w, [y, p](size_t i) { return std::fabs(y[i] - p[i]); });
  return {sum / TotalWeight(yTrue.size(), w), {}};
}
platform::Result<std::vector<double>> MAE::Gradients(std::span<const double> yTrue,
                                                     std::span<const double> yPred) const {
  if (auto err = CheckLengths(yTrue, yPred, std::nullopt)) return {{}, err};
  std::vector<double> g(yTrue.size());
  // The sign of pred - true for each row; a tie (y == p) gives -1.
  for (size_t i = 0; i < g.size(); ++i) g[i] = yTrue[i] < yPred[i] ? 1.0 : -1.0;
  return {g, {}};
}
bool MAE::Classification() const { return false; }
bool MAE::NeedsProbabilities() const { return false; }
std::string MAE::String() const { return "mae"; }

platform::Result<double> MSE::Apply(std::span<const double> yTrue, std::span<const double> yPred, Weights w) const {
  if (auto err = CheckLengths(yTrue, yPred, w)) return Fail(err, kInf);
  const double* y = yTrue.data();
  const double* p = yPred.data();
  double sum = WeightedSum(yTrue.size(), w, [y, p](size_t i) {
    double d = y[i] - p[i];
    return d * d;
  });
  return {sum / TotalWeight(yTrue.size(), w), {}};
}
platform::Result<std::vector<double>> MSE::Gradients(std::span<const double> yTrue,
                                                     std::span<const double> yPred) const {
  if (auto err = CheckLengths(yTrue, yPred, std::nullopt)) return {{}, err};
  std::vector<double> g(yTrue.size());
  // The derivative of (y - p)^2 with respect to p for each row, not divided by the row count as
  // Apply's mean is.
  for (size_t i = 0; i < g.size(); ++i) g[i] = 2 * (yPred[i] - yTrue[i]);
  return {g, {}};
}
bool MSE::Classification() const { return false; }
bool MSE::NeedsProbabilities() const { return false; }
std::string MSE::String() const { return "mse"; }

platform::Result<double> RMSE::Apply(std::span<const double> yTrue, std::span<const double> yPred, Weights w) const {
  // Delegates to MSE, including its length checks; on error the score stays infinite.
  auto mse = MSE().Apply(yTrue, yPred, w);
  if (mse.err) return Fail(mse.err, kInf);
  return {std::sqrt(mse.value), {}};
}
bool RMSE::BiggerIsBetter() const { return false; }
bool RMSE::Classification() const { return false; }
bool RMSE::NeedsProbabilities() const { return false; }
std::string RMSE::String() const { return "rmse"; }

platform::Result<double> R2::Apply(std::span<const double> yTrue, std::span<const double> yPred, Weights w) const {
  if (auto err = CheckLengths(yTrue, yPred, w)) return Fail(err, kInf);
  const size_t n = yTrue.size();
  const double* y = yTrue.data();
  const double* p = yPred.data();
  // The weighted mean of yTrue is the baseline the residuals are compared with.
  const double mean = WeightedSum(n, w, [y](size_t i) { return y[i]; }) / TotalWeight(n, w);
  double res = WeightedSum(n, w, [y, p](size_t i) {
    double d = p[i] - y[i];
    return d * d;
  });
  double tot = WeightedSum(n, w, [y, mean](size_t i) {
    double d = y[i] - mean;
    return d * d;
  });
  // For y = [1, 2, 3] and p = [1, 2, 4]: the mean is 2, res = 1 and tot = 2, so R² = 1 - 1/2 =
  // 0.5.
  return {1 - res / tot, {}};
}
bool R2::BiggerIsBetter() const { return true; }
bool R2::Classification() const { return false; }
bool R2::NeedsProbabilities() const { return false; }
std::string R2::String() const { return "r2"; }

platform::Result<double> AbsolutePearson::Apply(std::span<const double> yTrue, std::span<const double> yPred,
                                                Weights w) const {
  // On a length error the score is 0, not infinity, matching the label metrics.
  if (auto err = CheckLengths(yTrue, yPred, w)) return Fail(err, 0);
  const size_t n = yTrue.size();
  const double* y = yTrue.data();
  const double* p = yPred.data();
  const double W = TotalWeight(n, w);
  const double my = WeightedSum(n, w, [y](size_t i) { return y[i]; }) / W;
  const double mp = WeightedSum(n, w, [p](size_t i) { return p[i]; }) / W;
  double cov = WeightedSum(n, w, [=](size_t i) { return (y[i] - my) * (p[i] - mp); });
  double vy = WeightedSum(n, w, [=](size_t i) { return (y[i] - my) * (y[i] - my); });
  double vp = WeightedSum(n, w, [=](size_t i) { return (p[i] - mp) * (p[i] - mp); });
  // The absolute value makes a perfectly anti-correlated prediction score 1, the same as a perfect
  // one. The scale and offset of the predictions do not change the score.
  return {std::fabs(cov / std::sqrt(vy * vp)), {}};
}
bool AbsolutePearson::BiggerIsBetter() const { return true; }
bool AbsolutePearson::Classification() const { return false; }
bool AbsolutePearson::NeedsProbabilities() const { return false; }
std::string AbsolutePearson::String() const { return "pearson"; }

// ---------------------------------------------------------------------------
// Label metrics
// ---------------------------------------------------------------------------

platform::Result<double> Accuracy::Apply(std::span<const double> yTrue, std::span<const double> yPred,
                                         Weights w) const {
  if (auto err = CheckLengths(yTrue, yPred, w)) return Fail(err, 0);
  const double* y = yTrue.data();
  const double* p = yPred.data();
  // Only exact equality counts as a hit, so predictions must already be labels, not probabilities.
  double hit = WeightedSum(yTrue.size(), w, [y, p](size_t i) { return y[i] == p[i] ? 1.0 : 0.0; });
  return {hit / TotalWeight(yTrue.size(), w), {}};
}

platform::Result<double> Precision::Apply(std::span<const double> yTrue, std::span<const double> yPred,
                                          Weights w) const {
  return ScoreMatrix(yTrue, yPred, w, [this](const ConfusionMatrix& cm) { return PrecisionOf(cm, Class); });
}
platform::Result<double> Recall::Apply(std::span<const double> yTrue, std::span<const double> yPred, Weights w) const {
  return ScoreMatrix(yTrue, yPred, w, [this](const ConfusionMatrix& cm) { return RecallOf(cm, Class); });
}
platform::Result<double> F1::Apply(std::span<const double> yTrue, std::span<const double> yPred, Weights w) const {
  return ScoreMatrix(yTrue, yPred, w, [this](const ConfusionMatrix& cm) { return F1Of(cm, Class); });
}

platform::Result<double> MacroPrecision::Apply(std::span<const double> yTrue, std::span<const double> yPred,
                                               Weights w) const {
  // MacroAverage receives the per-class function and applies it to each class in yTrue.
  return ScoreMatrix(yTrue, yPred, w, [](const ConfusionMatrix& cm) { return MacroAverage(cm, PrecisionOf); });
}
platform::Result<double> MicroPrecision::Apply(std::span<const double> yTrue, std::span<const double> yPred,
                                               Weights w) const {
  return ScoreMatrix(yTrue, yPred, w, MicroPrecisionOf);
}
platform::Result<double> WeightedPrecision::Apply(std::span<const double> yTrue, std::span<const double> yPred,
                                                  Weights w) const {
  return ScoreMatrix(yTrue, yPred, w, [](const ConfusionMatrix& cm) { return WeightedAverage(cm, PrecisionOf); });
}
platform::Result<double> MacroRecall::Apply(std::span<const double> yTrue, std::span<const double> yPred,
                                            Weights w) const {
  return ScoreMatrix(yTrue, yPred, w, [](const ConfusionMatrix& cm) { return MacroAverage(cm, RecallOf); });
}
platform::Result<double> MicroRecall::Apply(std::span<const double> yTrue, std::span<const double> yPred,
                                            Weights w) const {
  return ScoreMatrix(yTrue, yPred, w, MicroRecallOf);
}
platform::Result<double> WeightedRecall::Apply(std::span<const double> yTrue, std::span<const double> yPred,
                                               Weights w) const {
  return ScoreMatrix(yTrue, yPred, w, [](const ConfusionMatrix& cm) { return WeightedAverage(cm, RecallOf); });
}
platform::Result<double> MacroF1::Apply(std::span<const double> yTrue, std::span<const double> yPred, Weights w) const {
  return ScoreMatrix(yTrue, yPred, w, [](const ConfusionMatrix& cm) {
    double p = MacroAverage(cm, PrecisionOf), r = MacroAverage(cm, RecallOf);
    // Macro F1 is the harmonic mean of macro precision and macro recall, not the mean of per-class
    // F1 scores. WeightedF1 below averages per-class F1 instead.
    return 2 * p * r / (p + r);
  });
}
platform::Result<double> MicroF1::Apply(std::span<const double> yTrue, std::span<const double> yPred, Weights w) const {
  return ScoreMatrix(yTrue, yPred, w, [](const ConfusionMatrix& cm) {
    double p = MicroPrecisionOf(cm), r = MicroRecallOf(cm);
    return 2 * p * r / (p + r);
  });
}
platform::Result<double> WeightedF1::Apply(std::span<const double> yTrue, std::span<const double> yPred,
                                           Weights w) const {
  return ScoreMatrix(yTrue, yPred, w, [](const ConfusionMatrix& cm) { return WeightedAverage(cm, F1Of); });
}

// Defines the four traits shared by every label metric: bigger is better, classification, and
// scoring on labels rather than probabilities.
#define KELVO_LABEL_TRAITS(Name, text)                    \
  bool Name::BiggerIsBetter() const { return true; }      \
  bool Name::Classification() const { return true; }      \
  bool Name::NeedsProbabilities() const { return false; } \
  std::string Name::String() const { return text; }

KELVO_LABEL_TRAITS(Accuracy, "accuracy")
KELVO_LABEL_TRAITS(MacroPrecision, "macro_precision")
KELVO_LABEL_TRAITS(MicroPrecision, "micro_precision")
KELVO_LABEL_TRAITS(WeightedPrecision, "weighted_precision")
KELVO_LABEL_TRAITS(MacroRecall, "macro_recall")
KELVO_LABEL_TRAITS(MicroRecall, "micro_recall")
KELVO_LABEL_TRAITS(WeightedRecall, "weighted_recall")
KELVO_LABEL_TRAITS(MacroF1, "macro_f1")
KELVO_LABEL_TRAITS(MicroF1, "micro_f1")
KELVO_LABEL_TRAITS(WeightedF1, "weighted_f1")

#undef KELVO_LABEL_TRAITS

platform::Result<double> Negative::Apply(std::span<const double> yTrue, std::span<const double> yPred,
                                         Weights w) const {
  // An error from the inner metric is passed on with score 0; otherwise the sign flips, so a
  // bigger-is-better score becomes a value to minimise.
  auto inner = Inner->Apply(yTrue, yPred, w);
  if (inner.err) return Fail(inner.err, 0);
  return {-inner.value, {}};
}

// ---------------------------------------------------------------------------
// Lookup by name
// ---------------------------------------------------------------------------

platform::Result<MetricPtr> ParseMetric(const std::string& name, int cls) {
  std::string rest = name;
  // The prefix counts only at the very start of the name, so a name like mse_neg_ is not negated.
  const bool negate = rest.rfind("neg_", 0) == 0;
  if (negate) {
    // Strip every leading n, e, g and underscore: removes the prefix and any
    // repetition of it (no metric name starts with one of these).
    size_t k = rest.find_first_not_of("neg_");
    rest = k == std::string::npos ? std::string() : rest.substr(k);
  }
  // cls is the class that the single-class Precision, Recall and F1 score.
  const double c = static_cast<double>(cls);
  // A fresh instance of every metric is built on each call and matched by its String(), so callers
  // never share metric objects through this function.
  const MetricPtr metrics[] = {
      std::make_shared<LogLoss>(),
      std::make_shared<Accuracy>(),
      std::make_shared<Precision>(c),
      std::make_shared<MacroPrecision>(),
      std::make_shared<MicroPrecision>(),
      std::make_shared<WeightedPrecision>(),
      std::make_shared<Recall>(c),
      std::make_shared<MacroRecall>(),
      std::make_shared<MicroRecall>(),
      std::make_shared<WeightedRecall>(),
      std::make_shared<F1>(c),
      std::make_shared<MacroF1>(),
      std::make_shared<MicroF1>(),
      std::make_shared<WeightedF1>(),
      std::make_shared<MAE>(),
      std::make_shared<MSE>(),
      std::make_shared<RMSE>(),
      std::make_shared<R2>(),
      std::make_shared<AbsolutePearson>(),
  };
  for (const auto& m : metrics) {
    if (m->String() != rest) continue;
    // A match on a negated name comes back wrapped, so neg_r2 scores as -r2.
    if (negate) return {std::make_shared<Negative>(m), {}};
    return {m, {}};
  }
  // When no name matches, including when stripping left nothing, the result is nullptr with an
  // error.
  return {nullptr, errUnknownMetric(rest)};
}

// The result is null when m is null or does not derive from DiffMetric, so callers must check it
// before asking for gradients.
DiffMetricPtr AsDiffMetric(const MetricPtr& m) { return std::dynamic_pointer_cast<const DiffMetric>(m); }

}  // namespace zolt::engine::gp
