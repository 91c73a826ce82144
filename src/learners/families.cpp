/*
 * Binds each learner family to one row of kTable, which holds the family's training adapter and
 * its loading adapter, and builds lookups and batch prediction on that table. A training adapter
 * reads a TrainingSet, calls the learner's search and folds the result into a Trained. A loading
 * adapter wraps the learner's loader result in a Model subclass held by a shared_ptr to const.
 * Lookups walk kTable in order, so the first row of a suffix or family wins. Model::PredictRows
 * refuses rows that no family can predict and hands the rest to the family's PredictBatch.
 */
#include "learners/families.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "learners/programs.h"
#include "learners/linear_gradient.h"
#include "learners/least_squares.h"
#include "learners/l2_logistic.h"
#include "learners/logistic.h"
#include "learners/trees.h"
#include "learners/validation.h"
#include "store/modelfiles.h"
#include "learners/neural.h"
#include "learners/ridge.h"
#include "platform/numfmt.h"

namespace zolt::learners::families {
namespace {

using platform::Error;
using platform::Result;

// ---- training adapters ---------------------------------------------------------

// The common part of every regression search's outcome.
template <typename R>
Trained Outcome(const R& r) {
  // key and err are copied even after a failure, so a failed search still names its model file,
  // while accuracy stays kNoAccuracy.
  Trained t;
  t.key = r.key;
  t.err = r.err;
  if (!r.err) t.accuracy = r.accuracy;
  return t;
}

Trained TrainLeastSquares(TrainingSet& s) {
  auto r = learners::least_squares::Run(s.trainRows, s.ytrain, s.testRows, s.ytest, s.filename, s.depvar, s.modelruns,
                                 s.modelruns, s.searchtuner, s.models, s.storedCompetes);
  Trained t = Outcome(r);
  // Of the regression adapters here, only least squares copies its estimates into the Trained.
  t.estimates = r.estimates;
  return t;
}

Trained TrainLinearGradient(TrainingSet& s) {
  return Outcome(learners::linear_gradient::Run(s.trainRows, s.ytrain, s.testRows, s.ytest, s.filename, s.depvar, s.modelruns,
                                     s.modelruns, s.searchtuner, s.models, s.storedCompetes));
}

Trained TrainGp(TrainingSet& s) {
  // The programs search reads the column views rather than the rows, plus the raw training columns
  // and the min/max text grouped in the last argument.
  auto r = learners::programs::Run(s.trainCols, s.ytrain, s.testCols, s.ytest, s.filename, s.depvar, s.modelruns,
                                   s.modelruns, 0, s.searchtuner, s.models, s.storedCompetes,
                                   {s.rawTrainCols, s.minmax});
  Trained t = Outcome(r);
  // The selected formula's score on the rows that chose it (what a new model was stored with).
  if (!r.err && r.selected) t.validation = r.front[*r.selected].validationAccuracy;
  // The first label names the row identifier column, the rest the inputs.
  const std::span<const std::string> names = s.labels.empty() ? s.labels : s.labels.subspan(1);
  // Front formulas are copied in the search's order, each rendered as text over the input names,
  // and only the index equal to r.selected is flagged.
  for (size_t i = 0; i < r.front.size(); ++i) {
    const learners::programs::FrontFormula& f = r.front[i];
    t.front.push_back({f.complexity, f.validationAccuracy, f.testAccuracy, f.validationR2, f.testR2,
                       learners::programs::FormulaText(f, s.minmax, names), r.selected == i});
  }
  return t;
}

Trained TrainBoosting(TrainingSet& s) {
  // The run count argument is not read by the boosting search.
  auto r = learners::programs::SearchBoosting(s.trainCols, s.ytrain, s.testCols, s.ytest, s.filename, s.depvar,
                                              s.modelruns, s.modelruns, 0, s.searchtuner, s.models, s.storedCompetes);
  Trained t = Outcome(r);
  // The best run's score on the rows its early stopping watched (what a new model was stored with).
  if (!r.err && !r.results.empty() && r.results.front().model) t.validation = r.results.front().validation;
  return t;
}

Trained TrainRidge(TrainingSet& s) {
  // Ridge takes the run count once, where the other positional regression searches take it twice.
  return Outcome(learners::ridge::Run(s.trainRows, s.ytrain, s.testRows, s.ytest, s.filename, s.depvar, s.modelruns,
                               s.searchtuner, s.models, s.storedCompetes));
}

Trained TrainTreesRegression(TrainingSet& s) {
  // The trees regression search takes its inputs through a RegressionArgs struct, and depvar and
  // the column views are not among the fields set.
  learners::trees::RegressionArgs a;
  a.trainRows = s.trainRows;
  a.testRows = s.testRows;
  a.ytrain = s.ytrain;
  a.ytest = s.ytest;
  a.filename = s.filename;
  a.models = s.models;
  a.modelruns = s.modelruns;
  a.searchtuner = s.searchtuner;
  a.storedCompetes = s.storedCompetes;
  return Outcome(learners::trees::RunRegression(a));
}

// The logistic search fits on the fit rows and ranks its models (and their
// boundaries) on the validation rows, never on the test rows; it divides the
// rows it gets by their lengths, so it gets copies. Its stored model never saw
// the validation rows, so the driver scores that model on them.
Trained TrainLogistic(TrainingSet& s) {
  const auto split = validation::TailSplit(s.trainRows, s.ytrain);
  Rows fit(split.fitX.begin(), split.fitX.end());
  // Without a validation part, the fit rows and their labels also judge the models, so the ranking
  // is then done on rows the models were fitted on.
  Rows judge = split.validate ? Rows(split.valX.begin(), split.valX.end()) : fit;
  const auto judgeY = split.validate ? split.valY : split.fitY;
  auto r = learners::logistic::Run(fit, split.fitY, judge, s.rawTestCols, judgeY, s.labels, s.dates, s.modelruns,
                                   s.filename, s.models, s.storedCompetes);
  Trained t = Outcome(r);
  // Estimates are filled from the model's parameters whether or not the search failed.
  t.estimates = EstimatesText(r.model.Parameters);
  return t;
}

Trained TrainL2Logistic(TrainingSet& s) {
  // Only the training rows reach this search, so its accuracy is its own validation accuracy, not
  // a score on the test rows.
  auto r = learners::l2_logistic::Run(s.trainRows, s.ytrain, s.filename, s.models);
  Trained t;
  t.key = r.key;
  t.err = r.err;
  if (!r.err) t.accuracy = r.validationAccuracy;
  t.estimates = EstimatesText(r.model.theta);
  t.validationProbabilities = std::move(r.validation);
  return t;
}

Trained TrainTreesClassification(TrainingSet& s) {
  // Like the L2 search, the trees classifier sees only the training rows, plus the run count.
  auto r = learners::trees::RunClassification(s.trainRows, s.ytrain, s.filename, s.models, s.modelruns);
  Trained t = Outcome(r);
  t.validationProbabilities = std::move(r.validation);
  return t;
}

// ---- loaded-model adapters ----------------------------------------------------------

Error RowError(size_t row, const Error& e) { return Error::Of(e.code(), "row " + std::to_string(row) + ": " + e.text()); }

// Each row prepared once by a RowPreparer (scaled, and log-transformed when
// asked) and handed to `predict` with no min/max string, which is what the
// row predictors do after their own PrepareInput. A min/max string that does
// not fit the width goes the row-by-row way.
template <typename F>
Error EachPrepared(const Model& model, std::span<const double> rows, size_t width, std::string_view minmax,
                   std::string_view tt, std::span<double> out, F predict) {
  const learners::numerics::RowPreparer prep(minmax, tt);
  // The base class is called explicitly because a virtual PredictBatch call would reach the
  // override that called this function and recurse.
  if (!prep.Fits(width)) return model.Model::PredictBatch(rows, width, minmax, tt, out);
  learners::numerics::Row x;
  for (size_t r = 0; r < out.size(); ++r) {
    // Row r is the width values starting at r*width. For example, width 3 makes row 2 span
    // rows[6..8]. rows must hold out.size()*width values.
    prep.Prepare(rows.subspan(r * width, width), x);
    Result<double> p = predict(x);
    // The first failing row stops the batch, and the row's index is prefixed to the learner's
    // error.
    if (p.err) return RowError(r, p.err);
    out[r] = p.value;
  }
  return {};
}

// ---- loaded-model adapters ----------------------------------------------------------
// Each holds what the learner's own loader produced and predicts with the
// learner's own row predictor.

class LinearGradientModel final : public Model {
 public:
  explicit LinearGradientModel(learners::linear_gradient::Model m) : m_(std::move(m)) {}
  Family family() const override { return Family::LinearGradient; }
  // The quiet flag is not read by this family.
  Result<double> PredictText(std::string_view text, std::string_view minmax, std::string_view tt, bool) const override {
    return learners::linear_gradient::PredictText(m_, text, minmax, tt);
  }

  Error PredictBatch(std::span<const double> rows, size_t width, std::string_view minmax, std::string_view tt,
                     std::span<double> out) const override {
    // The prepared row is passed with empty min/max and transform strings, so the row predictor
    // leaves it as it is.
    return EachPrepared(*this, rows, width, minmax, tt, out,
                        [&](const auto& x) { return learners::linear_gradient::PredictRow(m_, x, "", ""); });
  }

 private:
  learners::linear_gradient::Model m_;
};

class LeastSquaresModel final : public Model {
 public:
  explicit LeastSquaresModel(learners::least_squares::Model m) : m_(std::move(m)) {}
  Family family() const override { return Family::LeastSquares; }
  Result<double> PredictText(std::string_view text, std::string_view minmax, std::string_view tt, bool) const override {
    return learners::least_squares::PredictText(m_, text, minmax, tt);
  }

  Error PredictBatch(std::span<const double> rows, size_t width, std::string_view minmax, std::string_view tt,
                     std::span<double> out) const override {
    return EachPrepared(*this, rows, width, minmax, tt, out,
                        [&](const auto& x) { return learners::least_squares::PredictRow(m_, x, "", ""); });
  }

 private:
  learners::least_squares::Model m_;
};

class RidgeModel final : public Model {
 public:
  explicit RidgeModel(learners::ridge::Model m) : m_(std::move(m)) {}
  Family family() const override { return Family::Ridge; }
  Result<double> PredictText(std::string_view text, std::string_view minmax, std::string_view tt, bool) const override {
    return learners::ridge::PredictText(m_, text, minmax, tt);
  }

  Error PredictBatch(std::span<const double> rows, size_t width, std::string_view minmax, std::string_view tt,
                     std::span<double> out) const override {
    return EachPrepared(*this, rows, width, minmax, tt, out,
                        [&](const auto& x) { return learners::ridge::PredictRow(m_, x, "", ""); });
  }

 private:
  learners::ridge::Model m_;
};

class LogisticModel final : public Model {
 public:
  explicit LogisticModel(learners::logistic::LoadedModel m) : m_(std::move(m)) {}
  Family family() const override { return Family::Logistic; }
  bool Classifier() const override { return true; }
  Result<double> PredictText(std::string_view text, std::string_view minmax, std::string_view tt, bool) const override {
    // 1: the row comes raw from a caller outside training.
    return learners::logistic::PredictLoaded(m_, text, 1, minmax, tt);
  }

  // The logistic preparation (scaling, division by the row's length, logarithm)
  // is the learner's own; the rows skip only the text.
  Error PredictBatch(std::span<const double> rows, size_t width, std::string_view minmax, std::string_view tt,
                     std::span<double> out) const override {
    // The min/max and transform strings go to the learner for every row, so the logistic path
    // reads them once per row rather than once per batch.
    for (size_t r = 0; r < out.size(); ++r) {
      auto p = learners::logistic::PredictLoadedRow(m_, rows.subspan(r * width, width), 1, minmax, tt);
      if (p.err) return RowError(r, p.err);
      out[r] = p.value;
    }
    return {};
  }

 private:
  learners::logistic::LoadedModel m_;
};

class L2LogisticModel final : public Model {
 public:
  explicit L2LogisticModel(learners::l2_logistic::Model m) : m_(std::move(m)) {}
  Family family() const override { return Family::L2Logistic; }
  bool Classifier() const override { return true; }
  Result<double> PredictText(std::string_view text, std::string_view minmax, std::string_view tt, bool) const override {
    return learners::l2_logistic::PredictText(m_, text, minmax, tt);
  }

  Error PredictBatch(std::span<const double> rows, size_t width, std::string_view minmax, std::string_view tt,
                     std::span<double> out) const override {
    return EachPrepared(*this, rows, width, minmax, tt, out,
                        [&](const auto& x) { return learners::l2_logistic::PredictPrepared(m_, x); });
  }
  // Read by L2LogisticOf to expose the learner's own model.
  const learners::l2_logistic::Model& model() const { return m_; }

 private:
  learners::l2_logistic::Model m_;
};

class TreesModel final : public Model {
 public:
  explicit TreesModel(learners::trees::Model m) : m_(std::move(m)) {}
  Family family() const override { return Family::Trees; }
  // One suffix serves both kinds of trees, so whether the model classifies is read from the loaded
  // forest.
  bool Classifier() const override { return m_.forest.logistic; }
  Result<double> PredictText(std::string_view text, std::string_view minmax, std::string_view tt, bool) const override {
    return learners::trees::PredictText(m_, text, minmax, tt);
  }

  // A batch is prepared row by row (no text), then the forest walks it tree by
  // tree over blocks of rows (Forest::PredictRows).
  Error PredictBatch(std::span<const double> rows, size_t width, std::string_view minmax, std::string_view tt,
                     std::span<double> out) const override {
    const learners::numerics::RowPreparer prep(minmax, tt);
    // A min/max string of another width falls back to the text path through the base class.
    if (!prep.Fits(width)) return Model::PredictBatch(rows, width, minmax, tt, out);
    std::vector<double> prepared;
    prepared.reserve(out.size() * width);
    learners::numerics::Row x;
    for (size_t r = 0; r < out.size(); ++r) {
      prep.Prepare(rows.subspan(r * width, width), x);
      // A prepared row whose length differs from the forest's feature count is not batched;
      // PredictPrepared is called on it only to return the learner's own error for that row.
      if (x.size() != m_.forest.features) return RowError(r, learners::trees::PredictPrepared(m_, x).err);
      prepared.insert(prepared.end(), x.begin(), x.end());
    }
    // Once every row has passed the length check, the batch reports no error, and the forest
    // writes every out value.
    m_.forest.PredictRows(prepared, out);
    return {};
  }
  const learners::trees::Model& model() const { return m_; }

 private:
  learners::trees::Model m_;
};

class NeuralModel final : public Model {
 public:
  explicit NeuralModel(learners::neural::LoadedModel m) : m_(std::move(m)) {}
  Family family() const override { return Family::Neural; }
  Result<double> PredictText(std::string_view text, std::string_view minmax, std::string_view tt,
                             bool quiet) const override {
    // The learner's last argument is the opposite of quiet: it prints its diagnostics when true.
    return learners::neural::PredictLoaded(m_, text, minmax, tt, !quiet);
  }

  Error PredictBatch(std::span<const double> rows, size_t width, std::string_view minmax, std::string_view tt,
                     std::span<double> out) const override {
    for (size_t r = 0; r < out.size(); ++r) {
      // Batch rows are always predicted with diagnostics off.
      auto p = learners::neural::PredictLoadedRow(m_, rows.subspan(r * width, width), minmax, tt, false);
      if (p.err) return RowError(r, p.err);
      out[r] = p.value;
    }
    return {};
  }

 private:
  learners::neural::LoadedModel m_;
};

class GpModel final : public Model {
 public:
  explicit GpModel(learners::programs::Model m) : m_(std::move(m)) {}
  Family family() const override { return Family::Gp; }
  // A model file that decoded to nothing is read again on every request, so
  // its loader's console line appears each time, as without a cache.
  bool Cacheable() const override { return !m_.Empty(); }
  Result<double> PredictText(std::string_view text, std::string_view minmax, std::string_view tt, bool) const override {
    // The text is parsed into numbers first, and the row predictor scales and transforms the row
    // with the given strings.
    return learners::programs::PredictRow(m_, learners::numerics::ParseInputRow(text), minmax, tt);
  }

  // Rows are scaled once and evaluated column by column (the engine's batch
  // evaluation gives the values its row evaluation gives). A logarithm or a
  // min/max string of another width go the row-by-row way.
  Error PredictBatch(std::span<const double> rows, size_t width, std::string_view minmax, std::string_view tt,
                     std::span<double> out) const override {
    // Only the min/max string goes to the preparer; a logarithm transform is handled instead by
    // falling back.
    const learners::numerics::RowPreparer prep(minmax, "");
    // An empty model, a min/max string of another width, a logarithm transform or zero rows all
    // take the text path through the base class.
    if (m_.Empty() || !prep.Fits(width) || learners::numerics::IsLogTransform(tt) || out.empty())
      return Model::PredictBatch(rows, width, minmax, tt, out);
    // The input is transposed: cols[f][r] is feature f of row r. For example, 2 rows of width 3
    // give 3 columns of 2 values.
    engine::gp::Columns cols(width, std::vector<double>(out.size()));
    learners::numerics::Row x;
    for (size_t r = 0; r < out.size(); ++r) {
      prep.Prepare(rows.subspan(r * width, width), x);
      for (size_t f = 0; f < width; ++f) cols[f][r] = x[f];
    }
    // The single program is used when present, otherwise the boosting model.
    auto p = m_.program ? m_.program->Predict(cols, false) : m_.boosting->Predict(cols, false);
    if (p.err) return p.err;
    // The length is checked before copying, because std::copy would otherwise write past the end
    // of out.
    if (p.value.size() != out.size()) return Error::Of("the program predicted " + std::to_string(p.value.size()) + " rows of " + std::to_string(out.size()));
    std::copy(p.value.begin(), p.value.end(), out.begin());
    return {};
  }

 private:
  learners::programs::Model m_;
};

// A learner's loader result wrapped as a shared Model.
template <typename M, typename T>
Loaded Wrap(Result<T> loaded) {
  // On failure the loader's error moves into the result and value stays empty. On success the
  // learner's model moves into a new const M that every holder shares.
  Loaded r;
  if (loaded.err) {
    r.err = std::move(loaded.err);
    return r;
  }
  r.value = std::make_shared<const M>(std::move(loaded.value));
  return r;
}

// The path-based loaders ignore the folder, the deploy flag and the model file name; LoadLogistic
// and LoadNeural below do the opposite and ignore path.
Loaded LoadLinearGradient(const std::string&, long long, const std::string&, const std::string& path) {
  return Wrap<LinearGradientModel>(learners::linear_gradient::LoadModel(path));
}
Loaded LoadLeastSquares(const std::string&, long long, const std::string&, const std::string& path) {
  return Wrap<LeastSquaresModel>(learners::least_squares::LoadModel(path));
}
Loaded LoadRidge(const std::string&, long long, const std::string&, const std::string& path) {
  return Wrap<RidgeModel>(learners::ridge::LoadModel(path));
}
// Serves both the gp and the boosted suffixes, which share Family::Gp.
Loaded LoadGp(const std::string&, long long, const std::string&, const std::string& path) {
  return Wrap<GpModel>(learners::programs::LoadModel(path));
}
Loaded LoadL2Logistic(const std::string&, long long, const std::string&, const std::string& path) {
  return Wrap<L2LogisticModel>(learners::l2_logistic::LoadModel(path));
}
Loaded LoadTrees(const std::string&, long long, const std::string&, const std::string& path) {
  return Wrap<TreesModel>(learners::trees::LoadModel(path));
}
Loaded LoadLogistic(const std::string& folder, long long usedeploy, const std::string& modelfile, const std::string&) {
  return Wrap<LogisticModel>(learners::logistic::LoadModel(modelfile, usedeploy, folder));
}
Loaded LoadNeural(const std::string& folder, long long usedeploy, const std::string& modelfile, const std::string&) {
  return Wrap<NeuralModel>(learners::neural::LoadModel(modelfile, usedeploy, folder));
}

// ---- the table ----------------------------------------------------------------------

using store::modelfiles::kBoosted;
using store::modelfiles::kGp;
using store::modelfiles::kLeastSquares;
using store::modelfiles::kLinearGradient;
using store::modelfiles::kLogistic;
using store::modelfiles::kNeural;
using store::modelfiles::kL2Logistic;
using store::modelfiles::kRidge;
using store::modelfiles::kTrees;

// Row order matters. OfKind returns rows in this order, and BySuffix and ByFamily return the first
// match, so kTrees and Family::Trees resolve to the regression trees row, and Family::Gp to the gp
// row's texts. The neural row has no trainer and has empty name and skip text.
constexpr Entry kTable[] = {
    {kLeastSquares, Family::LeastSquares, Kind::Regression, "Linear Regression",
     "Runallxp Skipping linearregression - ", "Linear regression predict error", TrainLeastSquares, LoadLeastSquares},
    {kLinearGradient, Family::LinearGradient, Kind::Regression, "Linear Gradient",
     "Runallxp Skipping lineargradient - ", "LGRP predict error", TrainLinearGradient, LoadLinearGradient},
    {kGp, Family::Gp, Kind::Regression, "Gradient Program", "Runallxp Skipping KELVO - ", "Predict error", TrainGp,
     LoadGp},
    {kBoosted, Family::Gp, Kind::Regression, "Gradient Boosting", "Runallxp Skipping XGB - ", "Predict error",
     TrainBoosting, LoadGp},
    {kRidge, Family::Ridge, Kind::Regression, "Ridge Regression", "Runallxp Skipping Ridge Regressions - ",
     "Ridge regression predict error", TrainRidge, LoadRidge},
    {kTrees, Family::Trees, Kind::Regression, "Boosted Trees", "Runallxp Skipping trees - ", "Trees predict error",
     TrainTreesRegression, LoadTrees},
    {kLogistic, Family::Logistic, Kind::Classification, "Logistic Regression",
     "Runall Logisticregression skipping logisticregression - ", "LogisticPredict error", TrainLogistic, LoadLogistic},
    {kL2Logistic, Family::L2Logistic, Kind::Classification, "L2 Logistic Regression",
     "Runall Logisticregression skipping l2 logistic regression - ", "L2 logistic predict error", TrainL2Logistic,
     LoadL2Logistic},
    {kTrees, Family::Trees, Kind::Classification, "Boosted Trees", "Runall Logisticregression skipping trees - ",
     "Trees predict error", TrainTreesClassification, LoadTrees},
    {kNeural, Family::Neural, Kind::PredictionOnly, "", "", "Neural Net predict error", nullptr, LoadNeural},
};

// The trees family, the newest, wins a tie against none of the older ones.
constexpr const char* kTies[] = {kGp, kBoosted, kLinearGradient, kRidge, kLeastSquares, kTrees};

// The newer suffixes come last: no older suffix is the start of one of them
// ("lgn", "bt"), so older model names choose exactly as before.
constexpr const char* kPlexapredictOrder[] = {kBoosted, kGp,     kLogistic, kLinearGradient, kLeastSquares,
                                              kNeural,  kRidge,  kL2Logistic, kTrees};
// Holds the same suffixes as the default order, except that least squares comes after neural and
// ridge instead of before them.
constexpr const char* kOptimiserOrder[] = {kBoosted, kGp,    kLogistic,     kLinearGradient, kNeural,
                                           kRidge,   kLeastSquares, kL2Logistic, kTrees};
// The logistic and L2 logistic suffixes are absent, so this order never selects those families.
constexpr const char* kTrainingOrder[] = {kLinearGradient, kGp, kBoosted, kNeural, kRidge, kLeastSquares, kTrees};

// Order::Plexapredict, and any value not listed in the switch, get the default order.
std::span<const char* const> SuffixOrder(Order order) {
  switch (order) {
    case Order::Optimiser: return kOptimiserOrder;
    case Order::Training: return kTrainingOrder;
    case Order::Plexapredict: break;
  }
  return kPlexapredictOrder;
}

// Whether `name` contains "_json" + suffix.
bool HasSuffix(std::string_view name, std::string_view suffix) {
  // Every "_json" occurrence is tried, not just the first. For example, "a_jsonx_jsongb" fails at
  // the first occurrence and matches "gb" at the second. starts_with also lets a suffix match a
  // longer tail.
  constexpr std::string_view kJson = "_json";
  for (size_t at = name.find(kJson); at != std::string_view::npos; at = name.find(kJson, at + 1))
    if (name.substr(at + kJson.size()).starts_with(suffix)) return true;
  return false;
}

}  // namespace

std::span<const Entry> All() { return kTable; }

// The pointers point into the static table, so they stay valid for the life of the program.
std::vector<const Entry*> OfKind(Kind kind) {
  std::vector<const Entry*> out;
  for (const Entry& e : kTable)
    if (e.kind == kind) out.push_back(&e);
  return out;
}

// The comparison is on string content, not on pointer identity.
const Entry* BySuffix(std::string_view suffix) {
  for (const Entry& e : kTable)
    if (suffix == e.suffix) return &e;
  return nullptr;
}

const Entry* ByFamily(Family family) {
  for (const Entry& e : kTable)
    if (e.family == family) return &e;
  return nullptr;
}

// Every row of the family is scanned; a PredictionOnly row counts toward neither kind.
bool TrainsBothKinds(Family family) {
  bool regression = false, classification = false;
  for (const Entry& e : kTable) {
    if (e.family != family) continue;
    regression = regression || e.kind == Kind::Regression;
    classification = classification || e.kind == Kind::Classification;
  }
  return regression && classification;
}

std::span<const char* const> TieOrder() { return kTies; }

Family SelectFamily(std::string_view name, Order order) {
  for (const char* suffix : SuffixOrder(order))
    if (HasSuffix(name, suffix)) return BySuffix(suffix)->family;
  return Family::None;
}

const char* FamilyWords(Family family) {
  const Entry* e = ByFamily(family);
  return e ? e->predictWords : "";
}

Loaded Load(Family family, const std::string& folder, long long usedeploy, const std::string& modelfile,
            const std::string& path) {
  // Family::None has no row, so it gets an error naming the model file.
  if (const Entry* e = ByFamily(family)) return e->load(folder, usedeploy, modelfile, path);
  Loaded r;
  r.err = Error::Of("no learner for model file " + modelfile);
  return r;
}

const l2_logistic::Model* L2LogisticOf(const Model& model) {
  // dynamic_cast yields null for any other family, so callers get null rather than a wrong type.
  const auto* m = dynamic_cast<const L2LogisticModel*>(&model);
  return m ? &m->model() : nullptr;
}

const trees::Model* TreesOf(const Model& model) {
  const auto* m = dynamic_cast<const TreesModel*>(&model);
  return m ? &m->model() : nullptr;
}

// Commas go only between values, so an empty theta gives an empty string.
std::string EstimatesText(std::span<const double> theta) {
  std::string s;
  for (size_t i = 0; i < theta.size(); ++i) {
    if (i) s += ',';
    s += platform::Fixed(theta[i], 7);
  }
  return s;
}

namespace {

// Why the value `v` of feature `f` has no logarithm once scaled with `bounds`.
std::string NoLogarithm(size_t f, double v, std::pair<double, double> bounds, std::string_view transformtype) {
  const auto [min, max] = bounds;
  const std::string range = platform::Shortest(min) + ":" + platform::Shortest(max);
  const std::string transform = "the transform \"" + std::string(transformtype) + "\" takes the logarithm";
  // A constant feature scales every value to 0, which has no logarithm, so the message blames the
  // feature rather than the value.
  if (min == max)
    return "feature " + std::to_string(f) + " was constant in training (" + range + "), so it scales to 0 and " +
           transform + " of none of its values";
  return "feature " + std::to_string(f) + " = " + platform::Shortest(v) + " is at or below its training minimum (" +
         range + "), and " + transform + " of values above it only";
}

// The first row of the batch that no family can predict, with the reason.
Error UnpredictableRow(std::span<const double> rows, size_t width, size_t count, std::string_view minmax,
                       std::string_view transformtype) {
  // Every row is checked for non-finite values before any logarithm check, so a NaN in a later row
  // is reported ahead of a logarithm problem in an earlier row.
  for (size_t r = 0; r < count; ++r) {
    const auto row = rows.subspan(r * width, width);
    for (size_t f = 0; f < width; ++f)
      if (!std::isfinite(row[f]))
        return Error::InvalidInput("row " + std::to_string(r) + ": feature " + std::to_string(f) +
                                   " is not a finite number");
  }
  const learners::numerics::RowPreparer prep(minmax, transformtype);
  // Without a logarithm transform, or with a min/max string of another width, no row is refused
  // here and the family decides.
  if (!prep.TakesLogarithm() || !prep.Fits(width)) return {};
  for (size_t r = 0; r < count; ++r) {
    const auto row = rows.subspan(r * width, width);
    // FirstWithoutLogarithm returns width when every feature of the row has a logarithm.
    const size_t f = prep.FirstWithoutLogarithm(row);
    if (f < width)
      return Error::InvalidInput("row " + std::to_string(r) + ": " +
                                 NoLogarithm(f, row[f], prep.Bounds(f), transformtype));
  }
  return {};
}

}  // namespace

Error Model::PredictRows(std::span<const double> rows, size_t width, std::string_view minmax,
                         std::string_view transformtype, std::span<double> out) const {
  // PredictRows is not virtual, so every family's batch goes through this check before its
  // PredictBatch.
  if (Error e = UnpredictableRow(rows, width, out.size(), minmax, transformtype)) return e;
  return PredictBatch(rows, width, minmax, transformtype, out);
}

Error Model::PredictBatch(std::span<const double> rows, size_t width, std::string_view minmax,
                          std::string_view transformtype, std::span<double> out) const {
  // One text buffer is cleared and reused for every row.
  std::string text;
  for (size_t r = 0; r < out.size(); ++r) {
    text.clear();
    for (size_t f = 0; f < width; ++f) {
      if (f) text.push_back(',');
      // Shortest form reads back to the same double, so the text path predicts the same values as
      // the numbers.
      platform::AppendShortest(text, rows[r * width + f]);
    }
    // quiet is true, so no per-row diagnostics are printed during a batch.
    auto p = PredictText(text, minmax, transformtype, true);
    if (p.err) return RowError(r, p.err);
    out[r] = p.value;
  }
  return {};
}

}  // namespace zolt::learners::families
