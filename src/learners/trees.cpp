/*
 * Trains and serves gradient-boosted tree models for regression and classification. A training
 * splits its rows with TailSplit, Search fits one model per drawn settings (the stored settings
 * first) and keeps the lowest validation loss, Refit regrows the winner on all training rows, and
 * StoreModel seals the model JSON and writes the parameter file. Regression stores only when there
 * is no stored model, the stored one does not compete, or ReplacesStored prefers the new accuracy;
 * classification stores whenever it grows a model. A process-wide count of running fits, kept by
 * FitSlot and read by FitThreads, shares the cores among fits that run at the same time.
 */
#include "learners/trees.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "learners/numerics.h"
#include "learners/validation.h"
#include "platform/consolelog.h"
#include "platform/fileio.h"
#include "platform/numfmt.h"
#include "store/modelfiles.h"
#include "store/sealing.h"
#include "store/settings.h"

namespace zolt::learners::trees {
namespace {

using engine::trees::Objective;
using engine::trees::Settings;
using platform::Error;
using platform::Level;
using platform::Stamp;
namespace mf = store::modelfiles;

void Info(const std::string& m) { platform::Log(Level::Info, Stamp::Long, m); }
void Fail(const std::string& m) { platform::Log(Level::Error, Stamp::Long, m); }

// Number of fits running right now in this process; FitSlot raises and lowers it, and FitThreads
// divides the cores by it.
std::atomic<int> gFits{0};

// Counts a fit while it runs, so that fits at the same time share the cores.
class FitSlot {
 public:
  // The destructor lowers the count on every exit from the enclosing scope, early returns
  // included; copying is deleted so that one slot is counted once.
  FitSlot() { ++gFits; }
  ~FitSlot() { --gFits; }
  FitSlot(const FitSlot&) = delete;
  FitSlot& operator=(const FitSlot&) = delete;
};

// Rounds are capped; early stopping on the validation rows ends most runs well
// before. Patience: rounds without a lower validation loss.
constexpr int kMaxRounds = 500;
constexpr int kPatience = 20;

// Uniform in log space, so each factor is equally likely: a rate between 0.03 and 0.3 falls below
// about 0.095 (their geometric mean) half the time.
double LogUniform(std::mt19937_64& g, double lo, double hi) {
  return std::exp(std::uniform_real_distribution<double>(std::log(lo), std::log(hi))(g));
}

// Depth is drawn from 2 to 8 inclusive, both shares from 0.6 to 1, and the seed is below one
// million; rounds and patience are not drawn.
Settings Draw(std::mt19937_64& g) {
  Settings s;
  s.maxDepth = std::uniform_int_distribution<int>(2, 8)(g);
  s.learningRate = LogUniform(g, 0.03, 0.3);
  s.subsample = std::uniform_real_distribution<double>(0.6, 1)(g);
  s.colsample = std::uniform_real_distribution<double>(0.6, 1)(g);
  s.minChildWeight = LogUniform(g, 1, 20);
  s.l2 = LogUniform(g, 0.1, 10);
  s.maxRounds = kMaxRounds;
  s.patience = kPatience;
  s.seed = g() % 1000000;
  return s;
}

std::vector<double> PredictAll(const engine::trees::Forest& f, std::span<const std::vector<double>> rows) {
  std::vector<double> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(f.Predict(r));
  return out;
}

// With no rows it returns 0 rather than dividing by zero; `pred` must hold at least as many values
// as `y`.
double MeanSquaredError(std::span<const double> pred, std::span<const double> y) {
  double s = 0;
  for (size_t i = 0; i < y.size(); ++i) s += (pred[i] - y[i]) * (pred[i] - y[i]);
  return y.empty() ? 0 : s / static_cast<double>(y.size());
}

// The best run of a search: its settings (with its number of rounds) and its
// predictions of the validation rows.
struct Best {
  Settings settings;
  // Starts at infinity, so the first fit that scores replaces it, however large its loss.
  double loss = std::numeric_limits<double>::infinity();
  std::vector<double> validation;
  // Stays false when every fit or model read fails; both callers then return an error.
  bool found = false;
};

// Draws `runs` settings (the stored ones first), fits each on the fit rows
// with early stopping on the validation rows, keeps the lowest validation loss.
Best Search(Objective objective, const validation::Split& split, int runs, const platform::Result<Settings>& stored) {
  Best best;
  std::mt19937_64 g(std::random_device{}());
  const engine::trees::Rows fit{split.fitX, split.fitY};
  const engine::trees::Rows val{split.valX, split.valY};
  // A `runs` of zero or less still fits once.
  for (int k = 0; k < std::max(1, runs); ++k) {
    // The stored settings are used only for the first run and only if the parameter file was read;
    // their round count is then reset, so early stopping searches the rounds again.
    Settings s = (k == 0 && !stored.err) ? stored.value : Draw(g);
    s.maxRounds = kMaxRounds;
    s.patience = kPatience;
    // Declared before the Fit call, so FitThreads already counts this fit: with 8 cores and one
    // other fit running, each gets 4 threads.
    const FitSlot slot;
    // Without a validation split, empty rows are passed as the validation set.
    auto fitted = engine::trees::Fit(objective, s, fit, split.validate ? val : engine::trees::Rows{}, FitThreads());
    // A failed draw is logged and skipped; the remaining draws still run.
    if (fitted.err) {
      Fail("Run trees - " + fitted.err.text());
      continue;
    }
    auto forest = engine::trees::ReadModelJson(fitted.value.modelJson);
    if (forest.err) {
      Fail("Run trees - " + forest.err.text());
      continue;
    }
    // Without a validation split, the loss is measured on the fit rows themselves.
    const auto rows = split.validate ? split.valX : split.fitX;
    const auto ys = split.validate ? split.valY : split.fitY;
    std::vector<double> pred = PredictAll(forest.value, rows);
    const double loss =
        objective == Objective::Logistic ? validation::LogLoss(pred, ys) : MeanSquaredError(pred, ys);
    Info("Run trees - model " + std::to_string(k + 1) + " depth " + std::to_string(s.maxDepth) + " rate " +
         platform::Fixed(s.learningRate, 3) + " rounds " + std::to_string(fitted.value.rounds) +
         " validation loss " + platform::Fixed(loss, 5));
    if (loss < best.loss) {
      best.loss = loss;
      best.settings = s;
      // Keeps the rounds this fit actually grew, which Refit scales up.
      best.settings.maxRounds = fitted.value.rounds;
      best.validation = std::move(pred);
      best.found = true;
    }
  }
  return best;
}

// The winning settings grown on every training row; the rounds grow with the
// rows, as each round's step covers a larger sample.
platform::Result<std::string> Refit(Objective objective, Settings s, const validation::Split& split,
                                    std::span<const std::vector<double>> rows, std::span<const double> y) {
  // Example: 120 rounds on 800 fit rows with 1000 training rows gives lround(120 * 1000 / 800) =
  // 150 rounds; without validation the rounds are kept, and the result is at least 1.
  if (split.validate && !split.fitX.empty())
    s.maxRounds = std::max(1, static_cast<int>(std::lround(s.maxRounds * static_cast<double>(rows.size()) /
                                                           static_cast<double>(split.fitX.size()))));
  const FitSlot slot;
  auto fitted = engine::trees::Fit(objective, s, {rows, y}, {}, FitThreads());
  if (fitted.err) return fitted.err;
  return std::move(fitted.value.modelJson);
}

struct ParamFile {
  double accuracy = 0;
  Settings settings;
};

// The first line must start with "mape," and be followed by a newline; an accuracy that does not
// parse reads as 0, and the rest of the file must be valid settings JSON.
platform::Result<ParamFile> ReadParams(const std::string& models, const std::string& key) {
  auto text = platform::ReadFile(mf::ParamPath(models, key));
  if (text.err) return text.err;
  const std::string& all = text.value;
  const size_t nl = all.find('\n');
  const std::string first = all.substr(0, nl);
  if (nl == std::string::npos || first.rfind("mape,", 0) != 0)
    return Error::Corrupt("trees parameter file has no accuracy line");
  ParamFile p;
  p.accuracy = platform::ParseCReal(std::string_view(first).substr(5)).value_or(0);
  auto s = ReadSettingsJson(std::string_view(all).substr(nl + 1));
  if (s.err) return s.err;
  p.settings = s.value;
  return p;
}

// A sealing failure is logged and returned under a generic message; a failed parameter write is
// only logged, and the call still succeeds.
Error StoreModel(const std::string& models, const std::string& key, const std::string& json, const Settings& s,
                 double accuracy) {
  if (Error e = store::sealing::EncryptFile(mf::ModelPath(models, key), json, store::ModelPassphrase())) {
    Fail("Run trees - " + e.text());
    return Error::Of("Error: encrypting - trees");
  }
  if (Error e = platform::WriteFile(mf::ParamPath(models, key),
                                    "mape," + platform::Fixed(accuracy, 3) + "\n" + SettingsJson(s)))
    Fail("Run trees cannot write parameter file - " + e.text());
  return {};
}

// Passes a read error through, so Search draws its first settings instead of reusing stored ones.
platform::Result<Settings> StoredSettings(const platform::Result<ParamFile>& p) {
  if (p.err) return p.err;
  return p.value.settings;
}

}  // namespace

// Example: 16 cores with 3 fits running gives 5 threads; a hardware_concurrency of 0 counts as one
// core.
int FitThreads() {
  const int cores = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  return std::max(1, cores / std::max(1, gFits.load()));
}

RunResult RunRegression(const RegressionArgs& a) {
  RunResult r;
  Info("Run trees");
  r.key = mf::ModelFileName(mf::AlgorithmKey(a.filename), mf::kTrees);
  // Test rows may be empty, but their count must match `ytest`.
  if (a.trainRows.empty() || a.trainRows.size() != a.ytrain.size() || a.testRows.size() != a.ytest.size()) {
    r.err = Error::Of("Error: trees need rows and one value per row");
    return r;
  }
  // A missing or unreadable parameter file sets `stored.err`, which makes the new model replace it
  // below.
  const auto stored = ReadParams(a.models, r.key);
  const validation::Split split = validation::TailSplit(a.trainRows, a.ytrain);
  Best best = Search(Objective::SquaredError, split, a.modelruns, StoredSettings(stored));
  if (!best.found) {
    r.err = Error::Of("Error: no trees model could be grown");
    return r;
  }
  // These predictions come from the winning fit-rows model, not from the refit on all rows.
  r.validation = std::move(best.validation);
  auto json = Refit(Objective::SquaredError, best.settings, split, a.trainRows, a.ytrain);
  if (json.err) {
    r.err = json.err;
    return r;
  }
  auto forest = engine::trees::ReadModelJson(json.value);
  if (forest.err) {
    r.err = forest.err;
    return r;
  }
  // Scored on the test rows with the model grown on all training rows.
  const double acc = numerics::Forecastaccuracy(a.ytest, PredictAll(forest.value, a.testRows), a.searchtuner);
  // When the stored model wins, its file is left untouched and its accuracy is returned without an
  // error.
  const bool replace = stored.err || !a.storedCompetes || numerics::ReplacesStored(acc, stored.value.accuracy);
  if (!replace) {
    Info("Run trees Not updating Mape and Model - older values are better for next run: Old Mape=" +
         platform::Fixed(stored.value.accuracy, 3) + " (New Mape=" + platform::Fixed(acc, 3) + ")");
    r.accuracy = stored.value.accuracy;
    return r;
  }
  // A new model without usable accuracy is not stored, even when it would replace the stored one.
  if (acc <= numerics::kNoAccuracy) {
    r.accuracy = numerics::kNoAccuracy;
    return r;
  }
  if (Error e = StoreModel(a.models, r.key, json.value, best.settings, acc)) {
    r.err = e;
    return r;
  }
  Info("Run trees Updating Mape and Model with Mape=" + platform::Fixed(acc, 3) + " for next run");
  r.accuracy = acc;
  return r;
}

RunResult RunClassification(std::span<const std::vector<double>> rows, std::span<const double> labels,
                            const std::string& filename, const std::string& models, int modelruns) {
  RunResult r;
  Info("Run trees");
  r.key = mf::ModelFileName(mf::AlgorithmKey(filename), mf::kTrees);
  if (rows.empty() || rows.size() != labels.size()) {
    r.err = Error::Of("Error: trees need rows and one label per row");
    return r;
  }
  const auto stored = ReadParams(models, r.key);
  const validation::Split split = validation::TailSplit(rows, labels);
  Best best = Search(Objective::Logistic, split, modelruns, StoredSettings(stored));
  if (!best.found) {
    r.err = Error::Of("Error: no trees model could be grown");
    return r;
  }
  r.validation = std::move(best.validation);
  // Measured on the validation predictions before the refit, at the default class boundary.
  r.accuracy = validation::Accuracy(r.validation, split.validate ? split.valY : split.fitY,
                                    validation::kDefaultBoundary);
  auto json = Refit(Objective::Logistic, best.settings, split, rows, labels);
  if (json.err) {
    r.err = json.err;
    return r;
  }
  // The result's error is whatever storing returns; the accuracy is set even when storing fails.
  r.err = StoreModel(models, r.key, json.value, best.settings, r.accuracy);
  return r;
}

// The "rounds" key holds maxRounds; ReadSettingsJson reads it back into the same field.
std::string SettingsJson(const Settings& s) {
  nlohmann::json j = {{"maxDepth", s.maxDepth},   {"learningRate", s.learningRate},
                      {"subsample", s.subsample}, {"colsample", s.colsample},
                      {"minChildWeight", s.minChildWeight}, {"l2", s.l2},
                      {"rounds", s.maxRounds},    {"seed", s.seed}};
  return j.dump();
}

platform::Result<Settings> ReadSettingsJson(std::string_view text) {
  // Parses without exceptions; malformed text yields a discarded value.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error::Corrupt("trees settings are not a JSON object");
  // Fails for a missing key, a non-number, or a value that is not finite.
  auto number = [&j](const char* key, double& out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number()) return false;
    out = it->get<double>();
    return std::isfinite(out);
  };
  // Only `seed` has a default: it is optional, while the other keys must all be present before any
  // of them is used.
  double depth, rate, sub, col, child, l2, rounds, seed = 0;
  if (!number("maxDepth", depth) || !number("learningRate", rate) || !number("subsample", sub) ||
      !number("colsample", col) || !number("minChildWeight", child) || !number("l2", l2) ||
      !number("rounds", rounds))
    return Error::Corrupt("trees settings lack a value");
  (void)number("seed", seed);
  // Accepted ranges: depth 1 to 16, rate and both shares in (0, 1], child weight and L2 not
  // negative, rounds at least 1.
  if (depth < 1 || depth > 16 || !(rate > 0 && rate <= 1) || !(sub > 0 && sub <= 1) || !(col > 0 && col <= 1) ||
      child < 0 || l2 < 0 || rounds < 1)
    return Error::Corrupt("trees settings out of range");
  Settings s;
  // Truncates, so a stored depth of 3.7 becomes 3.
  s.maxDepth = static_cast<int>(depth);
  s.learningRate = rate;
  s.subsample = sub;
  s.colsample = col;
  s.minChildWeight = child;
  s.l2 = l2;
  // Caps the rounds at 100000 before the cast to int.
  s.maxRounds = static_cast<int>(std::min(rounds, 100000.0));
  // A negative seed becomes 0.
  s.seed = static_cast<uint64_t>(std::max(0.0, seed));
  return s;
}

// Decrypts with the model passphrase and parses the forest; each failure is logged and returned.
platform::Result<Model> LoadModel(const std::string& path) {
  auto plain = store::sealing::DecryptFile(path, store::ModelPassphrase());
  if (plain.err) {
    Fail("LoadModel trees - " + plain.err.text());
    return plain.err;
  }
  auto forest = engine::trees::ReadModelJson(plain.value);
  if (forest.err) {
    Fail("LoadModel trees - " + forest.err.text());
    return forest.err;
  }
  return Model{std::move(forest.value)};
}

platform::Result<double> PredictRow(const Model& m, std::span<const double> raw, std::string_view minmax,
                                    std::string_view transformtype) {
  // PrepareInput applies the min/max scaling and the transform before the forest sees the row.
  return PredictPrepared(m, numerics::PrepareInput(raw, minmax, transformtype));
}

platform::Result<double> PredictPrepared(const Model& m, std::span<const double> x) {
  // The row must have exactly as many values as the forest has features; otherwise -1 is returned
  // together with the error.
  if (x.size() != m.forest.features)
    return {-1, Error::InvalidInput("trees: the input has " + std::to_string(x.size()) + " values, the model has " +
                                    std::to_string(m.forest.features) + " features")};
  return m.forest.Predict(x);
}

platform::Result<double> PredictText(const Model& m, std::string_view inputdata, std::string_view minmax,
                                     std::string_view transformtype) {
  // The text is parsed into numbers first and then takes the same path as a raw row.
  return PredictRow(m, numerics::ParseInputRow(inputdata), minmax, transformtype);
}

}  // namespace zolt::learners::trees
