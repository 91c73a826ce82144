/*
 * Gradient boosting with GP programs as the weak learners. Fit starts every prediction at the mean
 * target. Each round fits a fresh GP run to the loss gradients, on sampled rows and columns when
 * asked, takes its best program, chooses a step by optional line search and subtracts LearningRate
 * × step × the program's output. Predict repeats those sums from YMean, Programs, Steps and
 * UsedCols, which stay index-aligned, and a cached shape holds the input width the rounds need.
 * Classification losses score the logistic of the sums. Models serialise to JSON, load back, and
 * several can be averaged into one.
 */
#include "engine/gp/boosting.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "platform/consolelog.h"
#include "platform/jsonw.h"
#include "platform/numfmt.h"
#include "platform/timefmt.h"
#include "platform/progress.h"

namespace zolt::engine::gp {

namespace {

using SteadyClock = std::chrono::steady_clock;

double Logistic(double v) { return 1.0 / (1.0 + std::exp(-v)); }

std::vector<double> LogisticAll(const std::vector<double>& p) {
  std::vector<double> out(p.size());
  for (size_t i = 0; i < p.size(); ++i) out[i] = Logistic(p[i]);
  return out;
}

// The columns a program reads: a Var reads the column of its index.
size_t ColumnsNeeded(const Program& p) {
  size_t need = 0;
  // A null tree reads no columns.
  if (!p.op) return 0;
  // Example: a program reading Var 0 and Var 4 needs 5 columns.
  walk(p.op, [&need](const Op& node, size_t, size_t) {
    if (node && node->Kind() == OpKind::Var) {
      const uint64_t idx = node->Index();
      need = std::max<size_t>(need, static_cast<size_t>(idx) + 1);
    }
    return false;
  });
  return need;
}

// k distinct indexes of 0..n-1 by reservoir sampling, in reservoir order.
std::vector<size_t> ReservoirSample(size_t n, size_t k, platform::Rng& rng) {
  // Asking for more than n gives all n; the result is not sorted.
  k = std::min(k, n);
  std::vector<size_t> idx(k);
  for (size_t i = 0; i < k; ++i) idx[i] = i;
  for (size_t i = k; i < n; ++i) {
    const size_t j = static_cast<size_t>(rng.Intn(i + 1));
    if (j < k) idx[j] = i;
  }
  return idx;
}

// The columns are copied in the order of cols.
Columns PickColumns(const Columns& X, const std::vector<size_t>& cols) {
  Columns out;
  out.reserve(cols.size());
  for (size_t c : cols) out.push_back(X[c]);
  return out;
}

// Keeps the column-major layout, selecting the same rows from every column.
Columns PickRows(const Columns& X, const std::vector<size_t>& rows) {
  Columns out(X.size());
  for (size_t j = 0; j < X.size(); ++j) {
    out[j].reserve(rows.size());
    for (size_t r : rows) out[j].push_back(X[j][r]);
  }
  return out;
}

std::vector<double> PickValues(const std::vector<double>& v, const std::vector<size_t>& rows) {
  std::vector<double> out;
  out.reserve(rows.size());
  for (size_t r : rows) out.push_back(v[r]);
  return out;
}

// Predictions in the form the metric scores: probabilities or 0/1 labels for
// classification metrics, the raw values otherwise.
std::vector<double> ForMetric(const Metric& m, const std::vector<double>& p) {
  if (!m.Classification()) return p;
  std::vector<double> out(p.size());
  // A label is 1 exactly when the raw sum is positive, that is when its logistic exceeds one half.
  for (size_t i = 0; i < p.size(); ++i) out[i] = m.NeedsProbabilities() ? Logistic(p[i]) : (p[i] > 0 ? 1.0 : 0.0);
  return out;
}

// Scores are compared lower-is-better; a bigger-is-better metric is compared
// by its negation so that early stopping and the cut keep its best rounds.
double Comparable(const Metric& m, double score) { return m.BiggerIsBetter() ? -score : score; }

platform::Error RoundError(const std::string& text) { return platform::Error::Of(text); }

// Every column must hold `rows` values: evaluation reads each column up to
// the row count of the first one.
platform::Error CheckColumns(const Columns& X, size_t rows) {
  for (const auto& col : X)
    if (col.size() != rows) return errMismatchedLengths(static_cast<int64_t>(rows), static_cast<int64_t>(col.size()));
  return {};
}

}  // namespace

// ---- Line search ----

double GoldenLineSearch::Solve(const std::function<double(double)>& f) const {
  // φ2 = 1 − φ1 and φ1² = φ2, so after each shrink one interior point is reused and f is called
  // once per step.
  constexpr double phi1 = 0.6180339887498949;
  constexpr double phi2 = 0.3819660112501051;
  // Beyond this many shrinks the bracket is far below double precision; it
  // also bounds the loop for a zero or negative tolerance.
  constexpr double kMaxIterations = 200;
  double h = Max - Min;
  // A bracket already within tolerance returns its midpoint without calling f.
  if (Tol >= h) return (Min + Max) / 2;
  // The smallest n with h·φ1ⁿ ≤ Tol. Example: Min 0, Max 1 and Tol 0.01 give ln 0.01 / ln φ1 ≈
  // 9.6, so 10 steps.
  double steps = std::ceil(std::log(Tol / h) / std::log(phi1));
  // Written negated so that a NaN count (negative Tol) and an infinite one (zero Tol) are both
  // capped.
  if (!(steps <= kMaxIterations)) steps = kMaxIterations;
  const long n = static_cast<long>(steps);
  double a = Min, b = Max;
  double c = a + phi2 * h, d = a + phi1 * h;
  double fc = f(c), fd = f(d);
  for (long i = 0; i < n; ++i) {
    h *= phi1;
    // The minimum is kept in [a, d]; the old c becomes the new d because a + φ1·h_new equals a +
    // φ2·h_old.
    if (fc < fd) {
      b = d;
      d = c;
      fd = fc;
      c = a + phi2 * h;
      fc = f(c);
    } else {
      a = c;
      c = d;
      fc = fd;
      d = a + phi1 * h;
      fd = f(d);
    }
  }
  return fc < fd ? (a + d) / 2 : (c + b) / 2;
}

std::string fmtDuration(std::chrono::nanoseconds d) {
  // Rounds to the nearest second and clamps negatives; hours are not capped. Example: 3725.6 s
  // prints 01:02:06.
  long long secs = (d.count() + 500'000'000LL) / 1'000'000'000LL;
  if (secs < 0) secs = 0;
  return fmt::format("{:02d}:{:02d}:{:02d}", secs / 3600, (secs % 3600) / 60, secs % 60);
}

// ---- Fit ----

platform::Error GradientBoosting::Fit(const Columns& X, const std::vector<double>& Y, bool verbose,
                                      const std::optional<std::vector<double>>& W, const Columns& XVal,
                                      const std::vector<double>& YVal, const std::optional<std::vector<double>>& WVal) {
  const auto start = SteadyClock::now();
  // Without a differentiable loss there are no gradients to fit.
  if (!Loss) return RoundError("gradient boosting needs a differentiable loss");
  const bool classification = Loss->Classification();
  engine::gp::GPConfig roundConfig = GPConfig;
  // For classification each round's GP regresses on gradients, so it is scored with MSE rather
  // than the configured loss metric.
  if (classification) roundConfig.LossMetric = std::make_shared<MSE>();
  MetricPtr evalMetric = GPConfig.EvalMetric ? GPConfig.EvalMetric : std::make_shared<MSE>();

  // A fit builds a new model.
  Programs.clear();
  Steps.clear();
  UsedCols.clear();
  ValScores.clear();
  TrainScores.clear();

  const size_t nRows = Y.size();
  const size_t nCols = X.size();
  if (auto e = CheckColumns(X, nRows)) return e;
  if (W && W->size() != nRows)
    return errMismatchedLengths(static_cast<int64_t>(nRows), static_cast<int64_t>(W->size()));
  double sum = 0;
  for (double y : Y) sum += y;
  // With no rows YMean is NaN.
  YMean = nRows ? sum / static_cast<double>(nRows) : std::numeric_limits<double>::quiet_NaN();
  // Every row starts at YMean; for classification that is the mean label taken as a raw score
  // before the logistic.
  std::vector<double> P(nRows, YMean);

  // Validation runs only when both XVal and YVal are non-empty.
  const bool withVal = !XVal.empty() && !YVal.empty();
  const size_t nVal = withVal ? YVal.size() : 0;
  if (withVal) {
    if (auto e = CheckColumns(XVal, nVal)) return e;
  }
  // Validation predictions kept up to date round by round: the same sums, in
  // the same order, as Predict over the model as it stands.
  std::vector<double> PV(nVal, YMean);

  // Counts down the rounds left without a strict validation improvement.
  unsigned counter = NEarlyStoppingRounds;
  // The lowest comparable validation score so far; any finite score beats the start.
  double bestVal = std::numeric_limits<double>::infinity();
  const bool sampleRows = RowSampling < 1 && nRows > 0;
  const bool sampleCols = ColSampling < 1;
  // A source is created only when a round will sample and none was given.
  if ((sampleRows || sampleCols) && !RNG)
    RNG = std::make_shared<platform::Rng>(static_cast<uint64_t>(platform::NowNanos()));

  // One buffer reused by every line-search probe.
  std::vector<double> trial(nRows);
  platform::progress::StepLoop rounds("round", NRounds);
  for (unsigned r = 1; r <= NRounds; ++r) {
    // A training that is asked to stop ends with the rounds it has.
    if (platform::progress::StopRequested()) break;
    rounds.At(r);
    // 1. Gradients of the loss at the current predictions.
    std::vector<double> at = classification ? LogisticAll(P) : P;
    auto grads = Loss->Gradients(Y, at);
    if (grads.err) return grads.err;

    // 2. The round's columns (a sampled subset keeps its drawn order).
    std::vector<size_t> cols;
    const Columns* roundX = &X;
    Columns sampledX;
    if (sampleCols) {
      // k = floor(ColSampling × nCols). Example: 0.3 × 7 columns gives 2.
      size_t k = static_cast<size_t>(ColSampling * static_cast<double>(nCols));
      k = std::max<size_t>(k, std::min<size_t>(1, nCols));  // never a round without columns
      // The program's Var indexes refer to positions in cols, in drawn order, which UsedCols keeps
      // for Predict.
      cols = ReservoirSample(nCols, k, *RNG);
      sampledX = PickColumns(X, cols);
      roundX = &sampledX;
    }

    // 3. The round's program, fitted on a random subset of rows when asked.
    auto gp = roundConfig.NewGP();
    if (gp.err) return gp.err;
    platform::Error fitErr;
    if (sampleRows) {
      size_t k = static_cast<size_t>(RowSampling * static_cast<double>(nRows));
      // k = floor(RowSampling × nRows), at least 1. Example: 0.25 × 10 rows gives 2.
      k = std::max<size_t>(k, 1);
      std::vector<size_t> rows = ReservoirSample(nRows, k, *RNG);
      // Sorted so the subset keeps the rows' original order; the weights follow the same rows.
      std::sort(rows.begin(), rows.end());
      std::optional<std::vector<double>> wRows;
      if (W) wRows = PickValues(*W, rows);
      fitErr = gp.value->Fit(PickRows(*roundX, rows), PickValues(grads.value, rows), false, wRows);
    } else {
      // All rows, with the caller's weights unchanged.
      fitErr = gp.value->Fit(*roundX, grads.value, false, W);
    }
    // An error returns with the earlier rounds kept; checkShape notices the changed program count.
    if (fitErr) return fitErr;

    // 4. Its best program, without the round's training data.
    auto best = gp.value->BestProgram();
    if (best.err) return best.err;
    Program program = best.value.Detached();
    // The round's GP is released before the program is used.
    gp.value.reset();

    // 5. The program's values on every training row.
    auto U = program.Predict(*roundX, false);
    if (U.err) return U.err;

    // 6. The step along it.
    double step = 1;
    if (LineSearcher) {
      // The loss along P − LearningRate·t·U; a failing loss scores +infinity so that step loses
      // its comparisons.
      step = LineSearcher->Solve([&](double t) {
        for (size_t i = 0; i < nRows; ++i) trial[i] = P[i] - LearningRate * t * U.value[i];
        // A classification loss scores probabilities, as its gradients do.
        auto s = classification ? Loss->Apply(Y, LogisticAll(trial)) : Loss->Apply(Y, trial);
        return s.err ? std::numeric_limits<double>::infinity() : s.value;
      });
    }
    // The round joins the model whole, so a later failure leaves a model
    // that still predicts.
    Programs.push_back(std::move(program));
    Steps.push_back(step);
    if (sampleCols) UsedCols.push_back(cols);

    // 7. Move the predictions.
    for (size_t i = 0; i < nRows; ++i) P[i] -= LearningRate * step * U.value[i];

    // 8. Training score.
    auto trainScore = evalMetric->Apply(Y, ForMetric(*evalMetric, P));
    if (trainScore.err) return trainScore.err;
    TrainScores.push_back(trainScore.value);

    // Printed on round 1 and every MonitorEvery rounds.
    const bool monitor = verbose && (r == 1 || (MonitorEvery > 0 && r % MonitorEvery == 0));
    const std::string elapsed = fmtDuration(SteadyClock::now() - start);
    if (withVal) {
      // 9. Validation score of the model as it now stands.
      Columns valCols = sampleCols ? PickColumns(XVal, cols) : Columns{};
      auto uv = Programs.back().Predict(sampleCols ? valCols : XVal, false);
      if (uv.err) return uv.err;
      // The program must yield one value per validation row.
      if (uv.value.size() != nVal)
        return errMismatchedLengths(static_cast<int64_t>(nVal), static_cast<int64_t>(uv.value.size()));
      // Only the new program is predicted each round.
      for (size_t i = 0; i < nVal; ++i) PV[i] -= LearningRate * step * uv.value[i];
      std::vector<double> valPred;
      if (classification) {
        valPred.resize(nVal);
        // The same conversion as ForMetric, applied to the validation sums.
        for (size_t i = 0; i < nVal; ++i)
          valPred[i] = evalMetric->NeedsProbabilities() ? Logistic(PV[i]) : (PV[i] > 0 ? 1.0 : 0.0);
      } else {
        valPred = PV;
      }
      auto valScore = evalMetric->Apply(YVal, valPred);
      if (valScore.err) return valScore.err;
      ValScores.push_back(valScore.value);
      if (monitor) {
        platform::PrintRaw(elapsed + " -- train " + evalMetric->String() + ": " + platform::Fixed(trainScore.value, 5) +
                           " -- val " + evalMetric->String() + ": " + platform::Fixed(valScore.value, 5) +
                           " -- round " + std::to_string(r) + "\n");
      }
      const double cmp = Comparable(*evalMetric, valScore.value);
      // Example: NEarlyStoppingRounds 3 and a best score at round 4 followed by no strict
      // improvement stop the fit after round 7. A NaN score never counts as an improvement.
      if (cmp < bestVal) {
        bestVal = cmp;
        counter = NEarlyStoppingRounds;
      } else if (counter > 0) {
        --counter;
      }
      if (counter == 0) {
        if (verbose) platform::PrintRaw("Early stopping\n");
        break;
      }
    } else if (monitor) {
      // 10. Progress without validation data.
      platform::PrintRaw(elapsed + " -- train " + evalMetric->String() + ": " + platform::Fixed(trainScore.value, 5) +
                         " -- round " + std::to_string(r) + "\n");
    }
  }

  if (UseBestRounds) {
    // Validation scores when there are any, else training scores; NaN rounds are skipped and ties
    // keep the earliest. Example: MSE scores [0.5, 0.3, 0.4] keep 2 rounds.
    const std::vector<double>& scores = ValScores.empty() ? TrainScores : ValScores;
    size_t bestIdx = scores.size();
    double bestScore = 0;
    for (size_t i = 0; i < scores.size(); ++i) {
      if (std::isnan(scores[i])) continue;
      const double cmp = Comparable(*evalMetric, scores[i]);
      if (bestIdx == scores.size() || cmp < bestScore) {
        bestIdx = i;
        bestScore = cmp;
      }
    }
    if (bestIdx < scores.size()) {
      const size_t keep = bestIdx + 1;
      // Each list is cut only if it is longer, since UsedCols and ValScores may be empty.
      if (Programs.size() > keep) Programs.resize(keep);
      if (Steps.size() > keep) Steps.resize(keep);
      if (TrainScores.size() > keep) TrainScores.resize(keep);
      if (UsedCols.size() > keep) UsedCols.resize(keep);
      if (ValScores.size() > keep) ValScores.resize(keep);
    }
  }
  (void)WVal;  // validation scores are unweighted, like the training scores
  // The shape cache must match the final Programs before any Predict.
  refreshShape();
  return {};
}

// ---- Predict ----

namespace {

// The input columns every kept round needs, or why the model is inconsistent.
platform::Result<size_t> ColumnsRequired(const GradientBoosting& gb) {
  platform::Result<size_t> out;
  // Programs must not outnumber Steps, nor column lists when there are any.
  if (gb.Steps.size() < gb.Programs.size()) {
    out.err =
        platform::Error::Of(fmt::format("model has {} programs but {} steps", gb.Programs.size(), gb.Steps.size()));
    return out;
  }
  if (!gb.UsedCols.empty() && gb.UsedCols.size() < gb.Programs.size()) {
    out.err = platform::Error::Of(
        fmt::format("model has {} programs but {} column lists", gb.Programs.size(), gb.UsedCols.size()));
    return out;
  }
  for (size_t i = 0; i < gb.Programs.size(); ++i) {
    size_t need = ColumnsNeeded(gb.Programs[i]);
    if (!gb.UsedCols.empty()) {
      if (need > gb.UsedCols[i].size()) {
        out.err = platform::Error::Of(
            fmt::format("round {} reads {} columns but uses {}", i + 1, need, gb.UsedCols[i].size()));
        return out;
      }
      // With column lists the raw input must reach the largest listed column. Example: UsedCols
      // [4, 1] needs 5 input columns.
      need = 0;
      for (size_t c : gb.UsedCols[i]) need = std::max(need, c + 1);
    }
    out.value = std::max(out.value, need);
  }
  return out;
}

}  // namespace

// The program count is kept so checkShape can notice Programs changing after the cache was built.
void GradientBoosting::refreshShape() {
  auto req = ColumnsRequired(*this);
  shape_.programs = Programs.size();
  shape_.columns = req.value;
  shape_.err = req.err;
}

platform::Error GradientBoosting::checkShape(size_t nCols) const {
  size_t need = shape_.columns;
  // Only a change in program count forces a recompute; otherwise the cached error or width is
  // used.
  if (shape_.programs != Programs.size()) {
    auto req = ColumnsRequired(*this);
    if (req.err) return req.err;
    need = req.value;
  } else if (shape_.err) {
    return shape_.err;
  }
  if (need > nCols) return platform::Error::Of(fmt::format("the model needs {} input columns, got {}", need, nCols));
  return {};
}

platform::Result<double> GradientBoosting::PredictRow(std::span<const double> row, bool proba) const {
  platform::Result<double> out;
  // Zero columns is refused even for a model with no programs, whose shape check would pass.
  if (row.empty()) {
    out.err = platform::Error::Of("X has no columns");
    return out;
  }
  if (auto e = checkShape(row.size())) {
    out.err = e;
    return out;
  }
  double p = YMean;
  std::vector<double> sub;
  for (size_t i = 0; i < Programs.size(); ++i) {
    std::span<const double> in = row;
    // sub is reused across rounds and in points into it.
    if (!UsedCols.empty()) {
      sub.clear();
      for (size_t c : UsedCols[i]) sub.push_back(row[c]);
      in = sub;
    }
    auto u = Programs[i].PredictRow(in, false);
    if (u.err) {
      out.err = u.err;
      return out;
    }
    // The same subtraction as Fit, in the same round order.
    p -= LearningRate * Steps[i] * u.value;
  }
  if (Loss && Loss->Classification()) {
    const double prob = Logistic(p);
    p = proba ? prob : (p > 0 ? 1.0 : 0.0);
  }
  out.value = p;
  return out;
}

platform::Result<std::vector<double>> GradientBoosting::Predict(const Columns& X, bool proba) const {
  platform::Result<std::vector<double>> out;
  if (X.empty()) {
    out.err = platform::Error::Of("X has no columns");
    return out;
  }
  // The row count comes from the first column, and CheckColumns holds the rest to it.
  const size_t n = X[0].size();
  if (auto e = CheckColumns(X, n)) {
    out.err = e;
    return out;
  }
  // A single row goes through PredictRow, which applies the same sums.
  if (n == 1) {
    std::vector<double> row(X.size());
    for (size_t j = 0; j < X.size(); ++j) row[j] = X[j][0];
    auto p = PredictRow(row, proba);
    if (p.err) {
      out.err = p.err;
      return out;
    }
    out.value.assign(1, p.value);
    return out;
  }
  if (auto e = checkShape(X.size())) {
    out.err = e;
    return out;
  }
  // Whole columns per round, starting every row at YMean.
  std::vector<double> P(n, YMean);
  for (size_t i = 0; i < Programs.size(); ++i) {
    platform::Result<std::vector<double>> u;
    if (UsedCols.empty()) {
      u = Programs[i].Predict(X, false);
    } else {
      // Each round reads its own columns in the order drawn during Fit.
      u = Programs[i].Predict(PickColumns(X, UsedCols[i]), false);
    }
    if (u.err) {
      out.err = u.err;
      return out;
    }
    if (u.value.size() != n) {
      out.err = errMismatchedLengths(static_cast<int64_t>(n), static_cast<int64_t>(u.value.size()));
      return out;
    }
    for (size_t r = 0; r < n; ++r) P[r] -= LearningRate * Steps[i] * u.value[r];
  }
  if (Loss && Loss->Classification()) {
    // Probabilities or 0/1 labels, as in PredictRow.
    for (double& v : P) v = proba ? Logistic(v) : (v > 0 ? 1.0 : 0.0);
  }
  out.value = std::move(P);
  return out;
}

// ---- Serial form ----

platform::Json GradientBoosting::ToJson() const {
  platform::Json j = platform::Json::object();
  j["n_rounds"] = NRounds;
  j["n_early_stopping_round"] = NEarlyStoppingRounds;
  j["learning_rate"] = LearningRate;
  // The loss is written by name so FromJson can parse it back through ParseMetric.
  j["loss_metric"] = Loss ? Loss->String() : std::string();
  j["row_sampling"] = 0.0;
  j["col_sampling"] = 0.0;
  platform::Json progs = platform::Json::array();
  // Programs are written in round order, aligned with steps.
  for (const auto& p : Programs) progs.push_back(p.ToJson());
  j["programs"] = std::move(progs);
  j["steps"] = Steps;
  j["used_columns"] = nullptr;
  j["val_scores"] = ValScores;
  j["train_scores"] = TrainScores;
  j["y_mean"] = YMean;
  return j;
}

namespace {

// JSON has no NaN or infinity, so any such float anywhere in the tree fails the marshal; a model
// fitted on no rows, with YMean NaN, is one case.
platform::Error CheckFinite(const platform::Json& v) {
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) return platform::Error::Of("json: unsupported value: " + platform::Shortest(d));
    return {};
  }
  if (v.is_structured())
    for (const auto& item : v)
      if (auto e = CheckFinite(item)) return e;
  return {};
}

platform::Error FieldTypeError(const std::string& key, const char* want) {
  return platform::Error::Of("gradient boosting field '" + key + "' is not " + want);
}

platform::Error ReadNumber(const platform::Json& j, const std::string& key, double& out) {
  auto it = j.find(key);
  // An absent or null key keeps the field's current value.
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_number()) return FieldTypeError(key, "a number");
  out = it->get<double>();
  return {};
}

platform::Error ReadUnsigned(const platform::Json& j, const std::string& key, unsigned& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  // Negative numbers and fractions are refused.
  if (!it->is_number_unsigned()) return FieldTypeError(key, "an unsigned integer");
  out = it->get<unsigned>();
  return {};
}

platform::Error ReadNumbers(const platform::Json& j, const std::string& key, std::vector<double>& out) {
  // Cleared first, so an absent key leaves the list empty.
  out.clear();
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array()) return FieldTypeError(key, "a list of numbers");
  for (const auto& v : *it) {
    if (!v.is_number()) return FieldTypeError(key, "a list of numbers");
    out.push_back(v.get<double>());
  }
  return {};
}

}  // namespace

platform::Result<std::string> GradientBoosting::MarshalJSON() const {
  platform::Result<std::string> out;
  platform::Json j = ToJson();
  if (auto e = CheckFinite(j)) {
    out.err = e;
    return out;
  }
  out.value = platform::JsonCompact(j);
  return out;
}

platform::Result<GradientBoosting> GradientBoosting::FromJson(const platform::Json& j) {
  platform::Result<GradientBoosting> out;
  if (!j.is_object()) {
    out.err = platform::Error::Of("gradient boosting model is not a JSON object");
    return out;
  }
  GradientBoosting& gb = out.value;
  gb.RowSampling = 0;
  gb.ColSampling = 0;
  std::string lossName;
  if (auto it = j.find("loss_metric"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) {
      out.err = FieldTypeError("loss_metric", "a text");
      return out;
    }
    lossName = it->get<std::string>();
  }
  auto metric = ParseMetric(lossName, 1);
  if (metric.err) {
    out.err = metric.err;
    return out;
  }
  // Null when the parsed metric is not differentiable, which the error below reports.
  gb.Loss = AsDiffMetric(metric.value);
  if (!gb.Loss) {
    out.err = platform::Error::Of("The '" + metric.value->String() +
                                  "' metric can't be used for gradient boosting because it is not differentiable");
    return out;
  }
  platform::Error e;
  // The reads stop at the first error, which is returned.
  if (!e) e = ReadUnsigned(j, "n_rounds", gb.NRounds);
  if (!e) e = ReadUnsigned(j, "n_early_stopping_round", gb.NEarlyStoppingRounds);
  if (!e) e = ReadNumber(j, "learning_rate", gb.LearningRate);
  if (!e) e = ReadNumbers(j, "steps", gb.Steps);
  if (!e) e = ReadNumbers(j, "val_scores", gb.ValScores);
  if (!e) e = ReadNumbers(j, "train_scores", gb.TrainScores);
  if (!e) e = ReadNumber(j, "y_mean", gb.YMean);
  if (e) {
    out.err = e;
    return out;
  }
  if (auto it = j.find("programs"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) {
      out.err = FieldTypeError("programs", "a list of programs");
      return out;
    }
    // Programs are read in order, and the first that fails stops the load.
    for (const auto& pj : *it) {
      auto p = Program::FromJson(pj);
      if (p.err) {
        out.err = p.err;
        return out;
      }
      gb.Programs.push_back(std::move(p.value));
    }
  }
  // A steps list shorter than programs is not refused here; it is cached and returned by the next
  // predict.
  gb.refreshShape();
  return out;
}

platform::Result<GradientBoosting> GradientBoosting::Average(std::span<const GradientBoosting* const> models) {
  platform::Result<GradientBoosting> out;
  if (models.empty()) {
    out.err = platform::Error::Of("no models to average");
    return out;
  }
  const bool columnLists = !models.front()->UsedCols.empty();
  for (const GradientBoosting* m : models) {
    // Either every model has column lists or none has.
    if (m->UsedCols.empty() == columnLists) {
      out.err = platform::Error::Of("cannot average models with and without column lists");
      return out;
    }
    // Each model must be internally consistent before its rounds are copied.
    if (auto req = ColumnsRequired(*m); req.err) {
      out.err = req.err;
      return out;
    }
  }
  GradientBoosting& avg = out.value;
  avg.GPConfig = models.front()->GPConfig;
  avg.NEarlyStoppingRounds = models.front()->NEarlyStoppingRounds;
  avg.Loss = models.front()->Loss;
  avg.UseBestRounds = models.front()->UseBestRounds;
  // With LearningRate 1 and each step folded into share × LearningRate × step, the sum equals the
  // mean of the models' raw sums. Example: two models give share 0.5 and a YMean that is the mean
  // of both. For classification the mean is taken before the logistic.
  avg.LearningRate = 1;
  const double share = 1.0 / static_cast<double>(models.size());
  for (const GradientBoosting* m : models) {
    avg.YMean += share * m->YMean;
    for (size_t i = 0; i < m->Programs.size(); ++i) {
      avg.Programs.push_back(m->Programs[i]);
      avg.Steps.push_back(share * m->LearningRate * m->Steps[i]);
      if (columnLists) avg.UsedCols.push_back(m->UsedCols[i]);
    }
  }
  // NRounds counts all copied rounds.
  avg.NRounds = static_cast<unsigned>(avg.Programs.size());
  avg.refreshShape();
  return out;
}

platform::Result<GradientBoosting> GradientBoosting::UnmarshalJSON(std::string_view text) {
  platform::Json j;
  // A parse failure gives a fixed message without detail.
  if (!platform::JsonParse(text, j)) {
    platform::Result<GradientBoosting> out;
    out.err = platform::Error::Of("gradient boosting model is not valid JSON");
    return out;
  }
  return FromJson(j);
}

// Describes only the per-round GP configuration.
std::string GradientBoosting::String() const { return GPConfig.String(); }

}  // namespace zolt::engine::gp
