/*
 * Builds the JSON description of one trained model for the explain endpoint: its formula or
 * summary, scores on the stored test rows, a predicted-against-actual plot, permutation importance
 * and the leaderboard. `Describe` picks a loader by the model file's name and fills a `Described`
 * record with a formula builder, a raw-row predictor, a stored-row batch predictor and a size.
 * `Explain` reads the algorithm's info record and, when present, its predictions file. It checks
 * two formula layouts against the model on sample rows, keeps one, and then adds scores and
 * importance computed through the same predictors. Every failure before the reply is built answers
 * 404 with an error object.
 */
#include "serving/explain.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <optional>

#include "data/dataset.h"
#include "engine/gp/boosting.h"
#include "engine/logistic/logistic.h"
#include "learners/families.h"
#include "learners/l2_logistic.h"
#include "learners/least_squares.h"
#include "learners/linear_gradient.h"
#include "learners/logistic.h"
#include "learners/neural.h"
#include "learners/numerics.h"
#include "learners/programs.h"
#include "learners/ridge.h"
#include "platform/fileio.h"
#include "platform/jsonw.h"
#include "platform/numfmt.h"
#include "platform/parse.h"
#include "platform/random.h"
#include "learners/formula.h"
#include "store/modelfiles.h"

namespace zolt::serving::explain {

namespace {

namespace families = zolt::learners::families;
namespace least_squares = zolt::learners::least_squares;
namespace linear_gradient = zolt::learners::linear_gradient;
namespace ridge = zolt::learners::ridge;
namespace logistic = zolt::learners::logistic;
namespace neural = zolt::learners::neural;
namespace programs = zolt::learners::programs;
namespace numerics = zolt::learners::numerics;
namespace modelfiles = zolt::store::modelfiles;
namespace gp = zolt::engine::gp;
namespace f = zolt::learners::formula;

using Columns = std::vector<std::vector<double>>;
using platform::Json;

// Files a description reads; the predictions file of a big training may be large.
constexpr size_t kMaxInfoBytes = 1 << 20;
// 512 MiB: the predictions file holds every test row with all its inputs.
constexpr size_t kMaxPredictionsBytes = size_t{512} << 20;
// Points of the predicted-against-actual plot.
constexpr size_t kMaxPlotPoints = 500;
// The readable formula is cut at a term beyond this many characters.
constexpr size_t kMaxReadableChars = 2000;
// Permutation importance evaluates the model (1 + inputs x repeats) times over
// its rows; beyond this many node-rows of work it uses evenly spaced rows.
constexpr double kImportanceWork = 3e7;
// Importance keeps at least this many rows, however large the model is.
constexpr size_t kMinImportanceRows = 200;
constexpr int kImportanceRepeats = 5;
// A fixed seed makes the shuffles and the random check rows the same on every call, so repeated
// descriptions of one model agree.
constexpr uint64_t kImportanceSeed = 20261214;
// A layout of the formula is kept when it reproduces the model to this
// relative deviation on the check rows.
constexpr double kFaithful = 1e-9;

// Each failure of `Explain` goes through here: status 404 and a body such as {"error":"no model
// for the algorithm key k"}.
Reply NotFound(const std::string& text) {
  Json j = Json::object();
  j["error"] = text;
  return {404, platform::JsonCompact(j)};
}

// A missing member or one that is not a string reads as the empty string.
std::string Text(const Json& info, const char* key) {
  auto it = info.find(key);
  return it != info.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing member gives a null `Json`, which the reply then writes as null.
Json Member(const Json& info, const char* key) {
  auto it = info.find(key);
  return it != info.end() ? *it : Json();
}

// Keeps empty pieces: "a,,b" gives a, "", b, and "" gives one empty piece.
std::vector<std::string> SplitCommas(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// ---- a model as this description needs it -----------------------------------------

struct Described {
  // The row of `families::All()` that `Describe` matched by file suffix; null when no row matched.
  const families::Entry* entry = nullptr;
  bool classification = false;
  // Set when the loaded model told its kind: a family that trains both kinds
  // (boosted trees) shares one file suffix between them.
  std::optional<bool> classifierByModel;
  // The formula in the given layout, or a summary text when the family has none.
  std::function<platform::Result<f::Expr>(const f::Builder&, const f::Scaling&)> formula;
  // Used only when `formula` is empty.
  std::string summary;
  // The model's own prediction of one raw row, before any rounding.
  std::function<std::optional<double>(std::span<const double> raw)> predictRaw;
  // Predictions for rows as the predictions file holds them.
  BatchPredictor predictStored;
  // Counted per family; importance uses it as the cost of one prediction when it sizes its sample.
  size_t size = 0;    // nodes or parameters
  size_t rounds = 0;  // boosting rounds
};

// Turns the column-major store into one row: entry j is column j at row i.
std::vector<double> RowOf(const Columns& cols, size_t i) {
  std::vector<double> row(cols.size());
  for (size_t j = 0; j < cols.size(); ++j) row[j] = cols[j][i];
  return row;
}

// Adapts a one-row predictor to a batch. The row count comes from the first column, so no columns
// means no rows, and a row the model cannot predict becomes NaN.
BatchPredictor RowByRow(std::function<std::optional<double>(std::span<const double>)> one) {
  return [one = std::move(one)](const Columns& cols) {
    const size_t n = cols.empty() ? 0 : cols[0].size();
    std::vector<double> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = one(RowOf(cols, i)).value_or(std::nan(""));
    return out;
  };
}

std::optional<double> Value(const platform::Result<double>& r) {
  if (r.err) return std::nullopt;
  return r.value;
}

// The model sits in a shared pointer so the three closures can share it and use it after this
// function returns.
platform::Result<Described> DescribeLeastSquares(const std::string& path, std::string minmax) {
  auto m = least_squares::LoadModel(path);
  if (m.err) return m.err;
  auto model = std::make_shared<least_squares::Model>(std::move(m.value));
  Described d;
  d.size = model->coefficients.size();
  d.formula = [model](const f::Builder& b, const f::Scaling& s) -> platform::Result<f::Expr> {
    return f::LeastSquares(b, model->coefficients, s);
  };
  // A raw row is scaled by the training ranges in `minmax`. The stored rows below are already
  // scaled, so they are passed with no range text.
  d.predictRaw = [model, minmax](std::span<const double> raw) {
    return Value(least_squares::PredictRow(*model, raw, minmax, ""));
  };
  d.predictStored = RowByRow([model](std::span<const double> row) {
    return Value(least_squares::PredictRow(*model, row, "", ""));
  });
  return d;
}

platform::Result<Described> DescribeLinearGradient(const std::string& path, std::string minmax) {
  auto m = linear_gradient::LoadModel(path);
  if (m.err) return m.err;
  auto model = std::make_shared<linear_gradient::Model>(std::move(m.value));
  Described d;
  d.size = model->Theta.size();
  d.formula = [model](const f::Builder& b, const f::Scaling& s) -> platform::Result<f::Expr> {
    return f::LinearGradient(b, model->Theta, model->M, model->S, s);
  };
  d.predictRaw = [model, minmax](std::span<const double> raw) {
    return Value(linear_gradient::PredictRow(*model, raw, minmax, ""));
  };
  d.predictStored = RowByRow([model](std::span<const double> row) {
    return Value(linear_gradient::PredictRow(*model, row, "", ""));
  });
  return d;
}

platform::Result<Described> DescribeRidge(const std::string& path, std::string minmax) {
  auto m = ridge::LoadModel(path);
  if (m.err) return m.err;
  auto model = std::make_shared<ridge::Model>(std::move(m.value));
  Described d;
  d.size = model->coefficients.size();
  d.formula = [model](const f::Builder& b, const f::Scaling& s) -> platform::Result<f::Expr> {
    return f::Ridge(b, model->coefficients, s);
  };
  d.predictRaw = [model, minmax](std::span<const double> raw) {
    return Value(ridge::PredictRow(*model, raw, minmax, ""));
  };
  d.predictStored =
      RowByRow([model](std::span<const double> row) { return Value(ridge::PredictRow(*model, row, "", "")); });
  return d;
}

// The first output of the logistic model; an error or an empty output gives no value.
std::optional<double> Hypothesis(const zolt::engine::logistic::Logistic& model, std::span<const double> row) {
  auto p = model.Predict(row);
  if (p.err || p.value.empty()) return std::nullopt;
  return p.value[0];
}

// Always a classifier: `classification` is set here, not taken from the file suffix.
platform::Result<Described> DescribeLogistic(const std::string& models, const std::string& modelfile,
                                             std::string minmax) {
  auto m = logistic::LoadModel(modelfile, 0, models);
  if (m.err) return m.err;
  auto model = std::make_shared<logistic::LoadedModel>(std::move(m.value));
  Described d;
  d.classification = true;
  d.size = model->model.Parameters.size();
  d.formula = [model](const f::Builder& b, const f::Scaling& s) -> platform::Result<f::Expr> {
    return f::Logistic(b, model->model.Parameters, s);
  };
  // The served row: scaled, then divided by its length when it has two or more
  // values (the prediction endpoint's path without its rounding).
  d.predictRaw = [model, minmax](std::span<const double> raw) {
    std::vector<double> x = numerics::NormalizeBetween01PointMinMax(raw, minmax);
    if (x.size() >= 2) zolt::engine::logistic::NormalizePoint(x);
    return Hypothesis(model->model, x);
  };
  // The predictions file holds the rows as the search left them (already divided).
  d.predictStored = RowByRow([model](std::span<const double> row) { return Hypothesis(model->model, row); });
  return d;
}

// Codes 1 to 5 map to names; any other code reads as "identity".
std::string ActivationName(int a) {
  switch (a) {
    case 1: return "sigmoid";
    case 2: return "tanh";
    case 3: return "ReLU";
    case 4: return "linear";
    case 5: return "softmax";
    default: return "identity";
  }
}

// Networks have no formula, only a summary such as "neural network: 3 inputs -> 4 (sigmoid) -> 1
// (linear)". `size` sums the sizes of every neuron's `In` list.
platform::Result<Described> DescribeNeural(const std::string& models, const std::string& modelfile,
                                           std::string minmax) {
  auto m = neural::LoadModel(modelfile, 0, models);
  if (m.err) return m.err;
  auto model = std::make_shared<neural::LoadedModel>(std::move(m.value));
  Described d;
  const auto& net = model->net;
  std::string text = "neural network: " + std::to_string(net.config.Inputs) + " inputs";
  for (const auto& layer : net.Layers) {
    text += " -> " + std::to_string(layer.Neurons.size()) + " (" + ActivationName(layer.A) + ")";
    for (const auto* neuron : layer.Neurons) d.size += neuron->In.size();
  }
  d.summary = text;
  d.predictRaw = [model, minmax](std::span<const double> raw) -> std::optional<double> {
    std::vector<double> x = numerics::NormalizeBetween01PointMinMax(raw, minmax);
    auto p = model->net.Evaluate(x);
    if (p.err || p.value.empty()) return std::nullopt;
    return p.value[0];
  };
  d.predictStored = RowByRow([model](std::span<const double> row) -> std::optional<double> {
    auto p = model->net.Evaluate(row);
    if (p.err || p.value.empty()) return std::nullopt;
    return p.value[0];
  });
  return d;
}

// Boosting: the starting value minus every round's step times its program.
platform::Result<f::Expr> BoostingFormula(const f::Builder& b, const gp::GradientBoosting& g, const f::Scaling& s) {
  // Each input is scaled once and shared by all rounds.
  std::vector<f::Expr> all;
  for (size_t j = 0; j < s.size(); ++j) all.push_back(f::Scaled(b, s, j));
  std::vector<f::Expr> parts = {b.Num(g.YMean)};
  for (size_t i = 0; i < g.Programs.size(); ++i) {
    std::vector<f::Expr> inputs;
    // A round with a `UsedCols` list sees only those columns, in that order. An index past the
    // scaled inputs becomes a plain variable. Rounds beyond the list see every input.
    if (!g.UsedCols.empty() && i < g.UsedCols.size()) {
      for (size_t c : g.UsedCols[i]) inputs.push_back(c < all.size() ? all[c] : b.Var(c));
    } else {
      inputs = all;
    }
    auto round = f::Program(b, g.Programs[i].op, inputs);
    if (round.err) return round.err;
    // With YMean 2, LearningRate 0.1 and Steps[i] 3, round i adds -0.3 times its program.
    parts.push_back(b.Mul(b.Num(-g.LearningRate * g.Steps[i]), round.value));
  }
  f::Expr sum = b.Sum(parts);
  // A classification loss turns the sum into a probability: 1 / (1 + exp(-sum)).
  if (g.Loss && g.Loss->Classification())
    sum = b.Call(f::Fn::Div, {b.Num(1), b.Add(b.Num(1), b.Call(f::Fn::Exp, {b.Neg(sum)}))});
  return sum;
}

// The file holds either one program or a boosting ensemble; an empty file is refused before either
// branch reads a null member.
platform::Result<Described> DescribePrograms(const std::string& path, std::string minmax) {
  auto m = programs::LoadModel(path);
  if (m.err) return m.err;
  if (m.value.Empty()) return platform::Error::Of("the model file holds no program");
  auto model = std::make_shared<programs::Model>(std::move(m.value));
  Described d;
  if (model->program) {
    d.size = model->program->op->Nodes();
    d.formula = [model](const f::Builder& b, const f::Scaling& s) -> platform::Result<f::Expr> {
      std::vector<f::Expr> inputs;
      for (size_t j = 0; j < s.size(); ++j) inputs.push_back(f::Scaled(b, s, j));
      return f::Program(b, model->program->op, inputs);
    };
    // If the batch prediction fails, every row of the batch becomes NaN, not just the failing one.
    d.predictStored = [model](const Columns& cols) {
      auto p = model->program->Predict(cols, false);
      return p.err ? std::vector<double>(cols.empty() ? 0 : cols[0].size(), std::nan("")) : p.value;
    };
  } else {
    // For boosting, `size` is the total node count over all rounds and `rounds` is the round
    // count.
    for (const auto& p : model->boosting->Programs) d.size += p.op->Nodes();
    d.rounds = model->boosting->Programs.size();
    d.formula = [model](const f::Builder& b, const f::Scaling& s) { return BoostingFormula(b, *model->boosting, s); };
    d.predictStored = [model](const Columns& cols) {
      auto p = model->boosting->Predict(cols, false);
      return p.err ? std::vector<double>(cols.empty() ? 0 : cols[0].size(), std::nan("")) : p.value;
    };
  }
  // Both branches share the raw-row path of the program loader.
  d.predictRaw = [model, minmax](std::span<const double> raw) {
    return Value(programs::PredictRow(*model, raw, minmax, ""));
  };
  return d;
}

// Scores, plot and importance through the family's own loaded model: one row
// at a time through its batch path (numbers in, no text between).
Described ThroughLoaded(std::shared_ptr<const families::Model> model, const std::string& minmax) {
  // Predicts one row through the family's batch interface, with the row's length as the width. A
  // truthy return from `PredictRows` counts as failure and gives no value.
  auto one = [model](std::span<const double> row, const std::string& scaling) -> std::optional<double> {
    double value = 0;
    if (model->PredictRows(row, row.size(), scaling, "", std::span<double>(&value, 1))) return std::nullopt;
    return value;
  };
  Described d;
  // Lets `Describe` pick the matching row when one suffix serves both kinds.
  d.classifierByModel = model->Classifier();
  d.predictRaw = [one, minmax](std::span<const double> raw) { return one(raw, minmax); };
  d.predictStored = RowByRow([one](std::span<const double> row) { return one(row, ""); });
  return d;
}

// Boosted trees have no closed formula: a summary instead.
platform::Result<Described> DescribeTrees(const std::string& models, const std::string& modelfile,
                                          const std::string& minmax) {
  // Boosted trees are loaded with index 0 from the model's path in the models folder.
  auto m = families::Load(families::Family::Trees, models, 0, modelfile, modelfiles::ModelPath(models, modelfile));
  if (m.err) return m.err;
  Described d = ThroughLoaded(m.value, minmax);
  d.summary = "boosted trees (a sum of decision trees: no closed formula)";
  return d;
}

platform::Result<Described> DescribeL2Logistic(const std::string& models, const std::string& modelfile,
                                               const std::string& minmax) {
  auto m = families::Load(families::Family::L2Logistic, models, 0, modelfile,
                          modelfiles::ModelPath(models, modelfile));
  if (m.err) return m.err;
  std::shared_ptr<const families::Model> model = m.value;
  // The loaded model must actually hold an L2 logistic regression, or the formula closure below
  // would have no theta to read.
  const learners::l2_logistic::Model* own = families::L2LogisticOf(*model);
  if (!own) return platform::Error::Of("the model file " + modelfile + " holds no L2 logistic regression");
  Described d = ThroughLoaded(model, minmax);
  d.size = own->theta.size();
  // The closure keeps the shared model alive and looks the theta up again when called.
  d.formula = [model](const f::Builder& b, const f::Scaling& s) -> platform::Result<f::Expr> {
    return f::L2Logistic(b, families::L2LogisticOf(*model)->theta, s);
  };
  return d;
}

platform::Result<Described> Describe(const std::string& models, const std::string& modelfile,
                                     const std::string& minmax) {
  // The family comes from the model file's name alone; the loaders then read the file.
  const families::Family family = families::SelectFamily(modelfile);
  const std::string path = modelfiles::ModelPath(models, modelfile);
  platform::Result<Described> d;
  switch (family) {
    case families::Family::LeastSquares: d = DescribeLeastSquares(path, minmax); break;
    case families::Family::LinearGradient: d = DescribeLinearGradient(path, minmax); break;
    case families::Family::Ridge: d = DescribeRidge(path, minmax); break;
    case families::Family::Logistic: d = DescribeLogistic(models, modelfile, minmax); break;
    case families::Family::Neural: d = DescribeNeural(models, modelfile, minmax); break;
    case families::Family::Gp: d = DescribePrograms(path, minmax); break;
    case families::Family::L2Logistic: d = DescribeL2Logistic(models, modelfile, minmax); break;
    case families::Family::Trees: d = DescribeTrees(models, modelfile, minmax); break;
    case families::Family::None: return platform::Error::Of("no learner family makes model files named " + modelfile);
  }
  // On a load error the error result is returned unchanged.
  if (d.err) return d;
  // The row of the family: boosting and plain programs share a loader, and
  // the kind the model told picks between the rows of one suffix.
  const auto kindFits = [&](const families::Entry& e) {
    return !d.value.classifierByModel || *d.value.classifierByModel == (e.kind == families::Kind::Classification);
  };
  // Among rows whose "_json" + suffix ends the file name and whose kind fits, the longest suffix
  // wins. A suffix that is the tail of a longer one therefore cannot take that longer one's files.
  for (const families::Entry& e : families::All())
    if (EndsWith(modelfile, std::string("_json") + e.suffix) && kindFits(e) &&
        (!d.value.entry || std::string_view(e.suffix).size() > std::string_view(d.value.entry->suffix).size()))
      d.value.entry = &e;
  // The kind the model reported overrides the kind of the matched row; with neither, the flag
  // keeps the loader's value.
  if (d.value.classifierByModel)
    d.value.classification = *d.value.classifierByModel;
  else if (d.value.entry)
    d.value.classification = d.value.entry->kind == families::Kind::Classification;
  return d;
}

// ---- scores ----------------------------------------------------------------------


double ClassificationAccuracy(std::span<const double> labels, std::span<const double> probabilities) {
  // Uses `Confuse`'s default boundary; no counted rows gives NaN, which the reply writes as null.
  Confusion c = Confuse(labels, probabilities);
  const size_t n = c.truePositive + c.trueNegative + c.falsePositive + c.falseNegative;
  return n == 0 ? std::nan("") : static_cast<double>(c.truePositive + c.trueNegative) / static_cast<double>(n);
}

// ---- the formula ------------------------------------------------------------------

// `most` row indices spread evenly over n rows (all of them when n <= most).
std::vector<size_t> EvenlySpaced(size_t n, size_t most) {
  // k * n / take spreads the picks evenly: n = 10 and most = 4 give rows 0, 2, 5 and 7. n = 0
  // gives none.
  std::vector<size_t> idx;
  const size_t take = std::min(n, most);
  for (size_t k = 0; k < take; ++k) idx.push_back(k * n / take);
  return idx;
}

// Raw rows the formula is checked on: the test rows taken back to their raw
// values (regression rows are stored scaled by the model's own ranges) and
// random points (fixed seed) of the training ranges.
std::vector<std::vector<double>> CheckRows(const f::Scaling& s, const TestRows* rows, bool storedRowsAreScaled) {
  // At most 32 test rows plus 24 random rows, 56 in all. A test row is used only when the stored
  // rows are scaled and their column count matches the ranges.
  std::vector<std::vector<double>> out;
  if (rows && storedRowsAreScaled && rows->cols.size() == s.size()) {
    for (size_t i : EvenlySpaced(rows->Rows(), 32)) {
      std::vector<double> raw(s.size());
      // Undoes the min-max scaling: with min 10, max 30 and stored 0.25, the raw value is 15.
      for (size_t j = 0; j < s.size(); ++j) raw[j] = s.min[j] + rows->cols[j][i] * (s.max[j] - s.min[j]);
      out.push_back(std::move(raw));
    }
  }
  // The same seed as importance, so the random check rows are fixed for a given set of ranges.
  platform::Rng rng(kImportanceSeed);
  for (int k = 0; k < 24; ++k) {
    std::vector<double> raw(s.size());
    for (size_t j = 0; j < s.size(); ++j) raw[j] = s.min[j] + rng.Float64() * (s.max[j] - s.min[j]);
    out.push_back(std::move(raw));
  }
  return out;
}

// The largest relative deviation of the formula from the model on the rows;
// rows the model cannot predict are left out.
double Deviation(const f::Expr& e, const Described& d, const std::vector<std::vector<double>>& rows) {
  // Rows the model cannot predict, or predicts as non-finite, are left out. With no usable row the
  // deviation is 0.
  std::vector<std::pair<double, double>> pairs;
  double scale = 0;
  for (const auto& raw : rows) {
    auto m = d.predictRaw(raw);
    if (!m || !std::isfinite(*m)) continue;
    pairs.emplace_back(f::Eval(e, raw), *m);
    scale = std::max(scale, std::fabs(*m));
  }
  double worst = 0;
  // A floor a millionth of the largest model value keeps near-zero model values from inflating the
  // ratio. With a largest value of 1000, the floor is 0.001, so formula 0.0006 against model
  // 0.0005 deviates by 0.1, not 0.2.
  const double floor = std::max(scale * 1e-6, 1e-300);
  for (auto [formula, model] : pairs) {
    const double dev = std::fabs(formula - model) / std::max(std::fabs(model), floor);
    // A NaN comparison (for example, the formula gives NaN) makes the deviation infinite, so that
    // layout loses.
    worst = std::isnan(dev) ? std::numeric_limits<double>::infinity() : std::max(worst, dev);
  }
  return worst;
}

struct Chosen {
  f::Expr expr;
  double deviation = 0;
};

// The distributed layout reads best; the grouped one is kept when distributing
// lost precision on these inputs or made the text much longer.
platform::Result<Chosen> ChooseFormula(const Described& d, const f::Scaling& s,
                                       const std::vector<std::vector<double>>& checkRows,
                                       std::span<const std::string> names) {
  // Both layouts are built before either error is looked at; an error in either one fails the
  // choice.
  auto spread = d.formula(f::Builder(f::Layout::Distributed), s);
  auto grouped = d.formula(f::Builder(f::Layout::Grouped), s);
  if (spread.err) return spread.err;
  if (grouped.err) return grouped.err;
  Chosen a{spread.value, Deviation(spread.value, d, checkRows)};
  Chosen b{grouped.value, Deviation(grouped.value, d, checkRows)};
  const size_t lengthA = f::Print(a.expr, f::Dialect::Readable, names).size();
  const size_t lengthB = f::Print(b.expr, f::Dialect::Readable, names).size();
  // The distributed layout may be up to a quarter longer plus 20 characters: against a grouped
  // text of 400, it is kept up to 520 characters.
  if (a.deviation <= kFaithful && lengthA <= lengthB + lengthB / 4 + 20) return a;
  if (b.deviation <= kFaithful) return b;
  // When neither layout is faithful, the smaller deviation wins, and a tie keeps the distributed
  // layout.
  return a.deviation <= b.deviation ? a : b;
}

// Text within 2000 characters is returned whole. Longer text is rebuilt from its top-level terms
// until the next one would pass the limit.
std::string Readable(const f::Expr& e, std::span<const std::string> names, const Described& d, size_t nodes) {
  std::string text = f::Print(e, f::Dialect::Readable, names);
  if (text.size() <= kMaxReadableChars) return text;
  std::vector<std::string> terms = f::ReadableTerms(e, names);
  std::string cut;
  size_t used = 0;
  for (const std::string& t : terms) {
    // The 3 counts the " + " or " - " joiner. The first term is always kept, even when it alone is
    // longer than the limit.
    if (!cut.empty() && cut.size() + t.size() + 3 > kMaxReadableChars) break;
    if (cut.empty())
      cut = t;
    else
      cut += t[0] == '-' ? " - " + t.substr(1) : " + " + t;
    ++used;
  }
  // The tail reads, for example, " + ... (12 more terms; 40 rounds; 900 nodes in all; ...)". The
  // rounds part appears only for boosting.
  std::string tail = " + ... (" + std::to_string(terms.size() - used) + " more terms";
  if (d.rounds) tail += "; " + std::to_string(d.rounds) + " rounds";
  tail += "; " + std::to_string(nodes) + " nodes in all; the whole expression is FormulaSyntax)";
  return cut + tail;
}

// ---- the test rows ------------------------------------------------------------------

TestRows Subset(const TestRows& rows, const std::vector<size_t>& idx) {
  // Keeps the feature names and the column count even when `idx` is empty.
  TestRows out;
  out.features = rows.features;
  out.cols.assign(rows.cols.size(), {});
  for (size_t i : idx) {
    for (size_t j = 0; j < rows.cols.size(); ++j) out.cols[j].push_back(rows.cols[j][i]);
    out.actual.push_back(rows.actual[i]);
    out.predicted.push_back(rows.predicted[i]);
  }
  return out;
}

// JSON has no NaN or infinity: such values are written as null.
Json Finite(double v) { return std::isfinite(v) ? Json(v) : Json(); }

void AddScores(Json& j, const TestRows& rows, bool classification) {
  // A regression reports only R2; a classification reports accuracy, AUC, the boundary and the
  // confusion counts.
  j["TestRows"] = rows.Rows();
  if (classification) {
    Confusion c = Confuse(rows.actual, rows.predicted);
    j["TestAccuracy"] = Finite(ClassificationAccuracy(rows.actual, rows.predicted));
    j["AUC"] = Finite(AreaUnderCurve(rows.actual, rows.predicted));
    j["Boundary"] = 0.5;
    j["Confusion"] = {{"TruePositive", c.truePositive},
                      {"FalsePositive", c.falsePositive},
                      {"TrueNegative", c.trueNegative},
                      {"FalseNegative", c.falseNegative}};
  } else {
    j["R2"] = Finite(learners::numerics::RSquared(rows.actual, rows.predicted));
  }
  Json plot = Json::object();
  Json row = Json::array(), actual = Json::array(), predicted = Json::array();
  // At most 500 evenly spaced rows; "Row" keeps each point's index in the full test set.
  for (size_t i : EvenlySpaced(rows.Rows(), kMaxPlotPoints)) {
    row.push_back(i);
    actual.push_back(Finite(rows.actual[i]));
    predicted.push_back(Finite(rows.predicted[i]));
  }
  plot["Row"] = std::move(row);
  plot["Actual"] = std::move(actual);
  plot["Predicted"] = std::move(predicted);
  j["Plot"] = std::move(plot);
}

void AddImportance(Json& j, const TestRows& rows, const Described& d, std::span<const std::string> names) {
  // Work per row is the model size (at least 1) times the number of evaluations. With 100 nodes
  // and 10 inputs that is 100 × (1 + 10 × 5) = 5100, so 3e7 / 5100 gives 5882 rows. With 100000
  // nodes the quotient is 5, and the 200-row floor applies.
  const double perRow = static_cast<double>(std::max<size_t>(d.size, 1)) *
                        static_cast<double>(1 + rows.cols.size() * kImportanceRepeats);
  const size_t most = std::max(kMinImportanceRows, static_cast<size_t>(kImportanceWork / perRow));
  const TestRows sample = rows.Rows() > most ? Subset(rows, EvenlySpaced(rows.Rows(), most)) : rows;
  // Classifiers are scored by accuracy and regressions by forecast accuracy; the drop is measured
  // in that score's units.
  const Score score = d.classification ? Score(ClassificationAccuracy) : Score(ForecastScore);
  Json list = Json::array();
  for (const Importance& imp : PermutationImportance(sample, d.predictStored, score, kImportanceRepeats)) {
    Json item = Json::object();
    // A feature index past the name list reads as x<index>.
    item["Feature"] = imp.feature < names.size() ? names[imp.feature] : "x" + std::to_string(imp.feature);
    item["Drop"] = Finite(imp.drop);
    list.push_back(std::move(item));
  }
  j["Importance"] = std::move(list);
  j["ImportanceRows"] = sample.Rows();
  j["ImportanceScore"] = d.classification ? "accuracy" : "forecast accuracy";
}

// A missing, oversized, unparsable or non-object leaderboard gives null. Otherwise the reply gets
// its "Families" member, which is null when absent.
Json Leaderboard(const std::string& models, const std::string& algokey) {
  auto text = platform::ReadRegularFile(modelfiles::LeaderboardPath(models, algokey), kMaxInfoBytes);
  Json board;
  if (text.err || !platform::JsonParse(text.value, board) || !board.is_object()) return Json();
  return Member(board, "Families");
}

// Feature names: the predictions file's header, else the record's field names
// without the identifier column.
std::vector<std::string> FeatureNames(const Json& info, const TestRows* rows, size_t inputs) {
  // The predictions header wins when it has exactly one name per input. Otherwise "Fieldnames"
  // without its first field is padded with x<k> and cut to the input count: "id,a,b" with 3 inputs
  // gives a, b and x2.
  if (rows && rows->features.size() == inputs) return rows->features;
  std::vector<std::string> fields = SplitCommas(Text(info, "Fieldnames"));
  if (!fields.empty()) fields.erase(fields.begin());
  while (fields.size() < inputs) fields.push_back("x" + std::to_string(fields.size()));
  fields.resize(inputs);
  return fields;
}

}  // namespace

// ---------------------------------------------------------------------------
// Public parts
// ---------------------------------------------------------------------------

platform::Result<TestRows> ParsePredictions(std::string_view text) {
  // Expected layout: a first column that is skipped, one column per input, then "Actuals" and
  // "Predicted". The header "id,a,b,Actuals,Predicted" gives two inputs named a and b.
  zolt::data::csv::Reader reader(text);
  std::vector<std::string_view> fields;
  platform::Error err;
  // A reader error on the header is returned as is; no header at all gives its own error.
  if (!reader.Next(fields, err)) return err ? err : platform::Error::Of("the predictions file is empty");
  if (fields.size() < 3 || fields[fields.size() - 2] != "Actuals" || fields.back() != "Predicted")
    return platform::Error::Of("the predictions file has no Actuals and Predicted columns");
  TestRows rows;
  const size_t inputs = fields.size() - 3;
  for (size_t j = 1; j <= inputs; ++j) rows.features.emplace_back(fields[j]);
  rows.cols.assign(inputs, {});
  while (reader.Next(fields, err)) {
    // Every data row must have the header's field count; one short or long row fails the whole
    // file.
    if (fields.size() != inputs + 3) return platform::Error::Of("a predictions row has " + std::to_string(fields.size()) + " fields");
    // A field that does not read as a number becomes NaN instead of failing the file.
    for (size_t j = 0; j < inputs; ++j) rows.cols[j].push_back(platform::ParseCReal(fields[j + 1]).value_or(std::nan("")));
    rows.actual.push_back(platform::ParseCReal(fields[inputs + 1]).value_or(std::nan("")));
    rows.predicted.push_back(platform::ParseCReal(fields[inputs + 2]).value_or(std::nan("")));
  }
  // A reader error stops the loop and is returned in place of the rows read so far.
  if (err) return err;
  return rows;
}

// Only a label exactly equal to 1 is positive; a probability at or above the boundary counts as a
// positive call. Extra entries of the longer span are ignored.
Confusion Confuse(std::span<const double> labels, std::span<const double> probabilities, double boundary) {
  Confusion c;
  const size_t n = std::min(labels.size(), probabilities.size());
  for (size_t i = 0; i < n; ++i) {
    const bool positive = labels[i] == 1;
    const bool said = probabilities[i] >= boundary;
    if (positive)
      ++(said ? c.truePositive : c.falseNegative);
    else
      ++(said ? c.falsePositive : c.trueNegative);
  }
  return c;
}

// Labels [0,1,1] with probabilities [0.2,0.2,0.9] give both 0.2 values rank 1.5 and the 0.9 value
// rank 3. The positives' rank sum is 4.5, so AUC = (4.5 - 3) / (2 × 1) = 0.75. Ties share their
// rank, so the unstable sort does not change the result.
double AreaUnderCurve(std::span<const double> labels, std::span<const double> probabilities) {
  const size_t n = std::min(labels.size(), probabilities.size());
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return probabilities[a] < probabilities[b]; });
  // Mann-Whitney: the mean rank of the positives, tied values sharing their mean rank.
  double rankSum = 0;
  size_t positives = 0;
  for (size_t i = 0; i < n;) {
    size_t k = i;
    while (k < n && probabilities[order[k]] == probabilities[order[i]]) ++k;
    const double rank = (static_cast<double>(i + 1) + static_cast<double>(k)) / 2;
    for (size_t t = i; t < k; ++t)
      if (labels[order[t]] == 1) {
        rankSum += rank;
        ++positives;
      }
    i = k;
  }
  const size_t negatives = n - positives;
  // With only one class present the area is undefined: NaN, written as null.
  if (positives == 0 || negatives == 0) return std::nan("");
  const double p = static_cast<double>(positives);
  return (rankSum - p * (p + 1) / 2) / (p * static_cast<double>(negatives));
}

// A shuffle that throws every forecast beyond 100 % of its actual value has
// lost all the accuracy there is: it scores 0, not "unknown", or the input
// that matters most would show no drop at all.
double ForecastScore(std::span<const double> actual, std::span<const double> predicted) {
  // A missing mean counts as 0 accuracy.
  return numerics::MeanForecastAccuracy(actual, predicted).value_or(0);
}

std::vector<Importance> PermutationImportance(const TestRows& rows, const BatchPredictor& predict, const Score& score,
                                              int repeats) {
  std::vector<Importance> out;
  // No rows gives an empty list, not one entry per feature.
  if (rows.Rows() == 0) return out;
  const double baseline = score(rows.actual, predict(rows.cols));
  platform::Rng rng(kImportanceSeed);
  // One working copy of the columns. Only column j is replaced at a time and put back before the
  // next column, so each drop measures a single feature.
  Columns cols = rows.cols;
  for (size_t j = 0; j < cols.size(); ++j) {
    double total = 0;
    int counted = 0;
    for (int r = 0; r < repeats; ++r) {
      // Each repeat shuffles a fresh copy of the original column, not the previous shuffle.
      std::vector<double> shuffled = rows.cols[j];
      std::shuffle(shuffled.begin(), shuffled.end(), rng.Engine());
      cols[j] = std::move(shuffled);
      const double s = score(rows.actual, predict(cols));
      if (std::isfinite(s)) {
        total += s;
        ++counted;
      }
    }
    cols[j] = rows.cols[j];
    // Drop = baseline minus the mean of the finite shuffled scores. A baseline of 0.9 with
    // shuffled scores of 0.7 and 0.8 gives 0.15. With no finite score the drop is NaN.
    out.push_back({j, counted ? baseline - total / counted : std::nan("")});
  }
  // Largest drop first and NaN drops last. The stable sort keeps feature order among equal drops.
  std::stable_sort(out.begin(), out.end(), [](const Importance& a, const Importance& b) {
    return (std::isnan(b.drop) && !std::isnan(a.drop)) || a.drop > b.drop;
  });
  return out;
}

Reply Explain(const std::string& models, const std::string& algokey, const std::string& requested) {
  // The key must be non-empty and pass `IsPlainKey` before it is used to build file paths.
  if (!modelfiles::IsPlainKey(algokey) || algokey.empty()) return NotFound("not an algorithm key: " + algokey);
  modelfiles::RecoverInfoFallback(models, algokey);
  // The info record is capped at 1 MiB and must be a JSON object.
  auto infoText = platform::ReadRegularFile(modelfiles::InfoPath(models, algokey), kMaxInfoBytes);
  Json info;
  if (infoText.err || !platform::JsonParse(infoText.value, info) || !info.is_object())
    return NotFound("no model for the algorithm key " + algokey);

  // By default the model named in the record's "Algo" member is described.
  std::string modelfile = Text(info, "Algo");
  if (!requested.empty()) {
    // A requested model must itself pass `IsPlainKey` and start with the algorithm key, so only
    // models of this algorithm can be described.
    if (!modelfiles::IsPlainKey(requested) || requested.rfind(algokey, 0) != 0)
      return NotFound("not a model of " + algokey + ": " + requested);
    modelfile = requested;
  }
  const std::string minmax = Text(info, "Minmax");
  auto described = Describe(models, modelfile, minmax);
  if (described.err) return NotFound("cannot read the model " + modelfile + ": " + described.err.text());
  const Described& d = described.value;

  // The predictions file is optional: a missing, oversized or malformed file only leaves out
  // scores, plot and importance.
  std::optional<TestRows> rows;
  if (auto text = platform::ReadRegularFile(modelfiles::PredictionsPath(models, algokey), kMaxPredictionsBytes);
      !text.err) {
    auto parsed = ParsePredictions(text.value);
    if (!parsed.err) rows = std::move(parsed.value);
  }

  // The number of ranges in "Minmax" sets the input count used for names, check rows and the
  // example row.
  const f::Scaling scaling = f::ParseScaling(minmax);
  const std::vector<std::string> names = FeatureNames(info, rows ? &*rows : nullptr, scaling.size());
  // Identifiers are derived from the names for use in the SymPy and spreadsheet texts.
  const std::vector<std::string> ids = f::Identifiers(names);

  Json j = Json::object();
  j["Algokey"] = algokey;
  j["Algo"] = modelfile;
  // Networks are only served, so their row has no record name.
  j["Family"] = d.entry && *d.entry->name ? d.entry->name : "Neural Network";
  j["Kind"] = d.classification ? "classification" : "regression";
  j["DependentVariable"] = Text(info, "DependentVariable");
  j["Features"] = names;
  j["Identifiers"] = ids;
  if (d.formula) {
    // Only the stored regression rows are on the model's own scale; the
    // logistic search divides its rows by their lengths before saving them.
    auto chosen = ChooseFormula(d, scaling, CheckRows(scaling, rows ? &*rows : nullptr, !d.classification), names);
    // Failing to build either layout fails the whole reply, not just its formula fields.
    if (chosen.err) return NotFound("cannot write the model " + modelfile + " as a formula: " + chosen.err.text());
    const size_t nodes = f::NodeCount(chosen.value.expr);
    j["Formula"] = Readable(chosen.value.expr, names, d, nodes);
    j["FormulaSyntax"] = f::Print(chosen.value.expr, f::Dialect::SymPy, ids);
    j["FormulaSpreadsheet"] = f::Print(chosen.value.expr, f::Dialect::Spreadsheet, ids);
    Json defs = Json::array();
    for (const f::Definition& def : f::FunctionDefinitions(chosen.value.expr))
      defs.push_back({{"Name", def.name}, {"Meaning", def.meaning}, {"SymPy", def.sympy}});
    j["FormulaFunctions"] = std::move(defs);
    j["FormulaDeviation"] = Finite(chosen.value.deviation);
    j["Complexity"] = nodes;
  } else {
    // Families without a formula fill the formula fields with empty values and report their size
    // as the complexity.
    j["Formula"] = d.summary;
    j["FormulaSyntax"] = "";
    j["FormulaSpreadsheet"] = "";
    j["FormulaFunctions"] = Json::array();
    j["FormulaDeviation"] = Json();
    j["Complexity"] = d.size;
  }
  j["ModelSize"] = d.size;
  if (d.rounds) j["Rounds"] = d.rounds;
  j["Accuracy"] = Member(info, "Forecastaccuracy");
  j["Created"] = Member(info, "Created");
  j["Deployed"] = Member(info, "Deployed");
  j["Minmax"] = minmax;
  j["Fullpathtomodels"] = Member(info, "Fullpathtomodels");
  Json example = Json::array();
  for (size_t k = 0; k < scaling.size(); ++k) {
    // Each input defaults to the middle of its range: min 2 and max 8 give 5. A regression with
    // stored rows instead uses the first test row with its scaling undone.
    double v = (scaling.min[k] + scaling.max[k]) / 2;
    if (rows && !d.classification && rows->Rows() > 0 && rows->cols.size() == scaling.size())
      v = scaling.min[k] + rows->cols[k][0] * (scaling.max[k] - scaling.min[k]);
    example.push_back(Finite(numerics::ToFixed(v, 3)));
  }
  j["Example"] = std::move(example);
  // Scores and importance need one stored column per range; otherwise the reply reports 0 test
  // rows, a null plot and an empty importance list.
  if (rows && rows->cols.size() == scaling.size()) {
    AddScores(j, *rows, d.classification);
    AddImportance(j, *rows, d, names);
  } else {
    j["TestRows"] = 0;
    j["Plot"] = Json();
    j["Importance"] = Json::array();
  }
  // Read last and independently of the model: a missing leaderboard only makes this member null.
  j["Leaderboard"] = Leaderboard(models, algokey);
  return {200, platform::JsonCompact(j)};
}

}  // namespace zolt::serving::explain
