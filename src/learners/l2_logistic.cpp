/*
 * Trains, stores and applies the L2 logistic model. Run splits the rows with TailSplit and lets
 * ChoosePenalty fit each penalty of the list and keep the lowest-loss one. It then refits that
 * penalty on all rows from the chosen weights, seals the text ModelText writes and writes a
 * parameter file. LoadModel undoes the sealing and hands the text to ReadModelText. PredictText
 * and PredictRow parse and scale a raw row before PredictPrepared applies the sigmoid of the
 * margin.
 */
#include "learners/l2_logistic.h"

#include <cmath>
#include <limits>

#include "engine/logistic/newton.h"
#include "learners/numerics.h"
#include "learners/validation.h"
#include "platform/consolelog.h"
#include "platform/jsonw.h"
#include "platform/numfmt.h"
#include "store/modelfiles.h"
#include "store/sealing.h"
#include "store/settings.h"

namespace zolt::learners::l2_logistic {
namespace {

using platform::Error;
using platform::Level;
using platform::Stamp;
namespace newton = engine::logistic;

void Info(const std::string& m) { platform::Log(Level::Info, Stamp::Short, m); }
void Fail(const std::string& m) { platform::Log(Level::Error, Stamp::Short, m); }

// λ of (λ/2)|w|² against the summed log-loss; the grid spans "almost none"
// (separable data still ends finite) to "strong" (many weak features).
constexpr double kPenalties[] = {100, 30, 10, 3, 1, 0.3, 0.1, 0.03, 0.01, 1e-3, 1e-4};

// One probability of class 1 per row, in row order, so the vector lines up with the labels that
// LogLoss and Accuracy compare it to.
std::vector<double> Probabilities(std::span<const double> theta, std::span<const std::vector<double>> rows) {
  std::vector<double> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(newton::Sigmoid(newton::Margin(theta, r)));
  return out;
}

struct Choice {
  // Starts at the first, largest penalty with no weights. It stays so only when no loss is below
  // infinity, for example when every loss is NaN, and Run then refits that penalty from an empty
  // start.
  double penalty = kPenalties[0];
  std::vector<double> theta;
  std::vector<double> validation;
};

// Each penalty fitted on the fit rows; the one with the lowest validation
// log-loss wins (without validation rows, the last and weakest penalty's fit
// is scored on the fit rows themselves).
Choice ChoosePenalty(const validation::Split& s) {
  Choice best;
  double bestLoss = std::numeric_limits<double>::infinity();
  // Empty for the first penalty; afterwards each fit starts from the weights of the previous,
  // larger penalty.
  std::vector<double> start;
  for (double penalty : kPenalties) {
    newton::NewtonOptions o;
    o.penalty = penalty;
    auto fit = newton::FitNewton(s.fitX, s.fitY, o, start);
    start = fit.theta;
    // Without validation rows the fit rows are scored, so the probabilities kept in the result are
    // then in-sample.
    auto probs = Probabilities(fit.theta, s.validate ? s.valX : s.fitX);
    const double loss = validation::LogLoss(probs, s.validate ? s.valY : s.fitY);
    Info("Run L2 logistic - penalty " + platform::Fixed(penalty, 4) + " validation log-loss " +
         platform::Fixed(loss, 5) + " after " + std::to_string(fit.iterations) + " Newton steps");
    // Strict comparison: on an equal loss the earlier, larger penalty is kept.
    if (loss < bestLoss) {
      bestLoss = loss;
      best = {penalty, fit.theta, std::move(probs)};
    }
  }
  return best;
}

}  // namespace

std::span<const double> Penalties() { return kPenalties; }

RunResult Run(std::span<const std::vector<double>> rows, std::span<const double> labels, const std::string& filename,
              const std::string& models) {
  RunResult r;
  Info("Run L2 logistic");
  r.key = store::modelfiles::ModelFileName(store::modelfiles::AlgorithmKey(filename), store::modelfiles::kL2Logistic);
  // Refused before any fit when the set is empty, the label count differs from the row count or
  // the first row has no features. r.key is already set at this point.
  if (rows.empty() || rows.size() != labels.size() || rows.front().empty()) {
    r.err = Error::Of("Error: L2 logistic needs rows with features and one label per row");
    return r;
  }
  const validation::Split split = validation::TailSplit(rows, labels);
  Choice chosen = ChoosePenalty(split);
  r.validation = std::move(chosen.validation);
  // Scored on the same rows the kept probabilities came from. This fit-rows accuracy, not the
  // refitted model's, is what the parameter file stores.
  r.validationAccuracy =
      validation::Accuracy(r.validation, split.validate ? split.valY : split.fitY, validation::kDefaultBoundary);

  // The penalty chosen, the model is fitted again on every training row.
  newton::NewtonOptions o;
  o.penalty = chosen.penalty;
  // The refit's weights are the ones stored, while the validation figures above still describe the
  // fit-rows model.
  auto refit = newton::FitNewton(rows, labels, o, chosen.theta);
  r.model = {std::move(refit.theta), chosen.penalty};
  // A non-finite weight stops Run before the model file is written, so a file already on disk
  // stays as it was.
  for (double v : r.model.theta)
    if (!std::isfinite(v)) {
      r.err = Error::Of("Error: L2 logistic fit is not finite");
      return r;
    }
  if (Error e = store::sealing::EncryptFile(store::modelfiles::ModelPath(models, r.key), ModelText(r.model),
                                            store::ModelPassphrase())) {
    Fail("Run L2 logistic - " + e.text());
    r.err = Error::Of("Error: encrypting - l2 logistic");
    return r;
  }
  // A parameter file that cannot be written is only logged: the sealed model is already stored and
  // r.err stays clear.
  if (Error e = numerics::WriteParamFile(store::modelfiles::ParamPath(models, r.key), "penalty", chosen.penalty,
                                         r.validationAccuracy))
    Fail("Run L2 logistic cannot write parameter file - " + e.text());
  Info("Run L2 logistic stored penalty " + platform::Fixed(chosen.penalty, 4) + " with validation accuracy " +
       platform::Fixed(r.validationAccuracy, 3));
  return r;
}

std::string ModelText(const Model& m) {
  std::string s = "{\"penalty\":" + platform::Shortest(m.penalty, platform::FloatStyle::Json) + ",\"theta\":[";
  for (size_t i = 0; i < m.theta.size(); ++i) {
    if (i) s += ',';
    s += platform::Shortest(m.theta[i], platform::FloatStyle::Json);
  }
  return s + "]}";
}

platform::Result<Model> ReadModelText(std::string_view text) {
  std::vector<numerics::NumberMember> members;
  if (!numerics::ParseNumberObject(text, members)) return Error::Corrupt("L2 logistic model is not a number object");
  const auto* theta = numerics::FindMember(members, "theta");
  const auto* penalty = numerics::FindMember(members, "penalty");
  // At least two values are required: an intercept and one weight. A missing penalty reads as 0
  // and plays no part in prediction.
  if (!theta || !theta->is_array || theta->values.size() < 2)
    return Error::Corrupt("L2 logistic model has no \"theta\" with an intercept and a weight");
  Model m;
  m.theta = theta->values;
  m.penalty = penalty && !penalty->values.empty() ? penalty->values.front() : 0;
  for (double v : m.theta)
    if (!std::isfinite(v)) return Error::Corrupt("L2 logistic model holds a value that is not finite");
  return m;
}

platform::Result<Model> LoadModel(const std::string& path) {
  auto plain = store::sealing::DecryptFile(path, store::ModelPassphrase());
  if (plain.err) {
    Fail("LoadModel L2 logistic - " + plain.err.text());
    return plain.err;
  }
  auto m = ReadModelText(plain.value);
  if (m.err) Fail("LoadModel L2 logistic - " + m.err.text());
  return m;
}

platform::Result<double> PredictRow(const Model& m, std::span<const double> raw, std::string_view minmax,
                                    std::string_view transformtype) {
  return PredictPrepared(m, numerics::PrepareInput(raw, minmax, transformtype));
}

platform::Result<double> PredictPrepared(const Model& m, std::span<const double> x) {
  // theta holds the intercept plus one weight per feature, so a theta of four values needs exactly
  // three inputs. Each failure returns -1 beside its error.
  if (x.size() + 1 != m.theta.size())
    return {-1, Error::InvalidInput("L2 logistic: the input has " + std::to_string(x.size()) +
                                    " values, the model has " + std::to_string(m.theta.size() - 1) + " features")};
  for (double v : x)
    if (!std::isfinite(v)) return {-1, Error::InvalidInput("L2 logistic: the input holds a value that is not finite")};
  return newton::Sigmoid(newton::Margin(m.theta, x));
}

platform::Result<double> PredictText(const Model& m, std::string_view inputdata, std::string_view minmax,
                                     std::string_view transformtype) {
  // The feature-count check happens in PredictPrepared, on the row that PrepareInput returns.
  return PredictRow(m, numerics::ParseInputRow(inputdata), minmax, transformtype);
}

}  // namespace zolt::learners::l2_logistic
