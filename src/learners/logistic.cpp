#include "learners/logistic.h"

#include <fast_float/fast_float.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

#include "learners/numerics.h"
#include "store/sealing.h"
#include "store/settings.h"
#include "platform/consolelog.h"
#include "platform/fileio.h"
#include "platform/numfmt.h"
#include "platform/parse.h"
#include "platform/random.h"
#include "platform/progress.h"

namespace zolt::learners::logistic {

using store::ModelPassphrase;
namespace {

using platform::Error;
using platform::Fixed;
using platform::Level;
using platform::Result;
using platform::Stamp;

constexpr int kCandidates = 100;
// Learning rates per row: the step is the rate times the mean gradient of the
// rows. Rows divided by their lengths keep the curvature of the log-likelihood
// below 1/4, so rates up to 4 still converge and 250 passes of them reach the
// optimum on tables of any size. (Rates were drawn from [0.00001, 0.00065) and
// multiplied by the summed gradient: on a few hundred rows they barely moved
// the weights.)
constexpr double kRateLow = 0.5;
constexpr double kRateHigh = 4;
constexpr double kFirstBoundary = 0.05;
// Passes of gradient ascent for every model tried (0 asks the learner's default, 250).
constexpr int kPasses = 0;

void Info(const std::string& message) { platform::Log(Level::Info, Stamp::Short, message); }
void Fail(const std::string& message) { platform::Log(Level::Error, Stamp::Short, message); }

// A piece of a parameter file as a number; false when it is not one.
bool ParseNumber(std::string_view piece, double& out) {
  const auto v = platform::ParseDecimalReal(piece);
  if (v) out = *v;
  return v.has_value();
}

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// "minmax-log" and the like: lower-cased, exactly two parts at "-", the second "log".
bool IsLogTransform(std::string_view transformtype) { return learners::numerics::IsLogTransform(transformtype); }

std::string ParamText(double lr, double reg, double boundary) {
  return Fixed(lr, 4) + "," + Fixed(reg, 4) + "," + Fixed(boundary, 4);
}

RunResult RunFailed(Error err) {
  RunResult r;
  r.err = std::move(err);
  return r;
}

Result<double> PredictFailed(std::string text, Error::Code code = Error::Code::kOther) {
  Result<double> r;
  r.value = -1;
  r.err = Error::Of(code, std::move(text));
  return r;
}

}  // namespace

Result<ConfusionMatrix> Evaluate(const engine::logistic::Logistic& model, std::span<const Row> xTest, std::span<const double> yTest,
                                 double decisionBoundary) {
  Result<ConfusionMatrix> r;
  ConfusionMatrix& cm = r.value;
  for (double y : yTest) {
    if (y == 1) ++cm.positive;
    if (y == 0) ++cm.negative;
  }
  for (size_t i = 0; i < xTest.size(); ++i) {
    auto p = model.Predict(std::span<const double>(xTest[i]));
    if (p.err) {
      r.err = p.err;
      return r;
    }
    if (i >= yTest.size() || !(std::fabs(yTest[i]) < 9e18)) continue;  // NaN or no whole number
    const long long label = static_cast<long long>(yTest[i]);
    const bool predictedOne = p.value[0] >= decisionBoundary;
    if (label == 1) {
      predictedOne ? ++cm.truePositive : ++cm.falseNegative;
    } else if (label == 0) {
      predictedOne ? ++cm.falsePositive : ++cm.trueNegative;
    }
  }
  // Divisions by zero are left to give inf or NaN: an empty test set yields
  // a NaN accuracy, which never wins the search.
  cm.recall = static_cast<double>(cm.truePositive) / cm.positive;
  cm.precision = static_cast<double>(cm.truePositive) / (cm.falsePositive + cm.truePositive);
  cm.accuracy = static_cast<double>(cm.trueNegative + cm.truePositive) / (cm.negative + cm.positive);
  return r;
}

void SearchBest::Offer(double acc, engine::logistic::Logistic&& m, std::string settings) {
  if (!(acc >= accuracy)) return;  // NaN compares false and never wins
  accuracy = acc;
  model = std::move(m);
  params = std::move(settings);
  have = true;
}

TryResult tryValues(double learningRate, double regularization, int iterations, double decisionBoundary,
                    std::span<const Row> xTrain, std::span<const Row> xTest, std::span<const double> yTrain,
                    std::span<const double> yTest) {
  TryResult t;
  const size_t features = xTrain.empty() ? 0 : xTrain.front().size();
  t.model = engine::logistic::Logistic(engine::logistic::kBatchGradientAscent, learningRate, regularization, iterations,
                           Rows(xTrain.begin(), xTrain.end()), std::vector<double>(yTrain.begin(), yTrain.end()),
                           std::vector<double>(features + 1, 0.0));
  Error err = t.model.Learn();
  if (!err) {
    auto scored = Evaluate(t.model, xTest, yTest, decisionBoundary);
    t.cm = scored.value;
    err = scored.err;
  }
  if (err) {
    Fail("tryValues Logisticregression - " + err.text());
    t.err = err;
  }
  return t;
}

Result<StoredParams> readparams(const std::string& pkey, const std::string& filepathtomodels) {
  auto text = platform::ReadFile(platform::JoinPath(filepathtomodels, pkey + "_.param"));
  if (text.err) return text.err;
  std::string_view all = text.value;
  const size_t nl = all.find('\n');
  std::string_view first = TrimSpace(all.substr(0, nl));
  auto head = Split(first, ',');
  if (head.size() < 2) return Error::Corrupt("malformed parameter file: no stored accuracy");
  StoredParams s;
  if (!ParseNumber(head[1], s.mape)) s.mape = 0;

  // The values sit on the last line; a stray line end after them is forgiven.
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : all.substr(nl + 1);
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.back()))) rest.remove_suffix(1);
  const size_t lastNl = rest.rfind('\n');
  std::string_view last = lastNl == std::string_view::npos ? rest : rest.substr(lastNl + 1);
  for (std::string_view piece : Split(last, ',')) {
    double v = 0;
    if (ParseNumber(piece, v) && std::isfinite(v)) s.params.push_back(v);
  }
  if (s.params.size() < 3) return Error::Corrupt("malformed parameter file: fewer than three parameters");
  return s;
}

Error storeparams(const std::string& params, const std::string& pkey, const std::string& filepathtomodels,
                  double mape) {
  Info("storeparams ");
  return platform::WriteFile(platform::JoinPath(filepathtomodels, pkey + "_.param"),
                             "mape," + Fixed(mape, 3) + "\n" + params);
}

Result<std::string> EncodeTheta(std::span<const double> theta) {
  Result<std::string> r;
  std::string s = "[";
  for (size_t i = 0; i < theta.size(); ++i) {
    if (!std::isfinite(theta[i])) {
      r.err = Error::Of("json: unsupported value: " + platform::Shortest(theta[i]));
      return r;
    }
    if (i) s += ",";
    s += platform::Shortest(theta[i], platform::FloatStyle::Json);
  }
  r.value = s + "]";
  return r;
}

RunResult Run(Rows& xTrain, std::span<const double> yTrain, Rows& xTest, std::span<const Row> /*xTestCols*/,
              std::span<const double> yTest, std::span<const std::string> /*labels*/,
              std::span<const std::string> /*thedates*/, int modelruns, const std::string& filename,
              const std::string& filepathtomodels, bool storedCompetes) {
  if (!xTrain.empty() && xTrain.front().size() >= 2) {
    engine::logistic::Normalize(xTrain);
    engine::logistic::Normalize(xTest);
  }
  Info("Run Logisticregression");
  const std::string key = learners::numerics::AlgorithmKey(filename) + "lgt";

  // A missing parameter file is the first run; a damaged or unreadable one is
  // treated the same way, and the first model stored replaces it.
  const auto stored = readparams(key, filepathtomodels);
  const bool firstRun = static_cast<bool>(stored.err);
  // A stored rate below the range was written before the step was divided by
  // the rows: it would barely move the weights, so the search starts afresh.
  const bool storedRateUsable = !firstRun && stored.value.params[0] >= kRateLow;
  std::vector<double> rates, regs, bounds;
  if (firstRun) {
    rates = learners::numerics::RandFloats(kRateLow, kRateHigh, kCandidates);
    regs = learners::numerics::RandFloats(4, 10, kCandidates);
    bounds = learners::numerics::RandFloats(0.01, 1, kCandidates);
  } else {
    const double lr = stored.value.params[0], reg = stored.value.params[1], bc = stored.value.params[2];
    rates = storedRateUsable ? learners::numerics::RandFloats(lr * 0.8, lr * 1.2, kCandidates)
                             : learners::numerics::RandFloats(kRateLow, kRateHigh, kCandidates);
    regs = learners::numerics::RandFloats(reg * 0.8, reg * 1.2, kCandidates);
    bounds = learners::numerics::RandFloats(bc * 0.8, bc * 1.2, kCandidates);
  }
  // The ascent adds the rate times the gradient summed over the rows.
  const double perRow = xTrain.empty() ? 1.0 : 1.0 / static_cast<double>(xTrain.size());

  SearchBest best;
  for (int k = 0; k < modelruns && !platform::progress::StopRequested(); ++k) {
    platform::progress::BeginRun(k + 1, modelruns);
    platform::PrintRaw("...Analysing Model " + std::to_string(k + 1) + "\n");
    const size_t i1 = 1 + platform::shared_rng::Intn(kCandidates - 1);
    const size_t i2 = 1 + platform::shared_rng::Intn(kCandidates - 1);
    const size_t i3 = 1 + platform::shared_rng::Intn(kCandidates - 1);
    double lr = rates[i1], reg = regs[i2], bc = bounds[i3];
    if (!firstRun && k == 0) {
      if (storedRateUsable) lr = stored.value.params[0];
      reg = stored.value.params[1];
      bc = stored.value.params[2];
    }
    platform::PrintRaw("Model " + std::to_string(k + 1) + "...Testing parameters " + Fixed(bc, 2) +
                       " up to 1.0, Learning Rate: " + Fixed(lr, 3) + ", Regularization: " + Fixed(reg, 3) + "\n");
    // The model does not depend on the boundary: it is trained once and then
    // scored at each boundary.
    double lastAccuracy = std::nan("");
    TryResult t = tryValues(lr * perRow, reg, kPasses, kFirstBoundary, xTrain, xTest, yTrain, yTest);
    if (t.err) {
      Fail("Run Logisticregression - " + t.err.text());
      return RunFailed(t.err);
    }
    for (double boundary = kFirstBoundary; boundary < 1; boundary += 0.1) {
      auto scored = Evaluate(t.model, xTest, yTest, boundary);
      if (scored.err) {
        Fail("Run Logisticregression - " + scored.err.text());
        return RunFailed(scored.err);
      }
      lastAccuracy = scored.value.accuracy;
      if (lastAccuracy >= best.accuracy) best.Offer(lastAccuracy, engine::logistic::Logistic(t.model), ParamText(lr, reg, bc));
    }
    Info("Run Logisticregression - ...Accuracy " + Fixed(lastAccuracy, 3) + " for Model " + std::to_string(k + 1) +
         "\n");
  }

  const double bestAccuracy = best.accuracy;
  if (!best.have) return RunFailed(Error::Of("Error Run Logisticregression Cannot load model "));
  auto encoded = EncodeTheta(best.model.Parameters);
  if (encoded.err) return RunFailed(Error::Of("Error Run Logisticregression : " + encoded.err.text()));

  if (!firstRun && storedCompetes && stored.value.mape >= bestAccuracy) {
    Info(
        "Run Logisticregression Not updating Mape and Program - older values are better for next run: "
        "Old Mape=" +
        Fixed(stored.value.mape, 3) + " (New Mape=" + Fixed(bestAccuracy, 3) + ")");
  } else {
    if (firstRun) {
      Info("Run Logisticregression First Run Updating Mape and Program with Mape=" + Fixed(bestAccuracy, 3) +
           " for next run");
    } else {
      Info("Run Logisticregression Found Better Values - Updating Mape and Storing program with New Mape=" +
           Fixed(bestAccuracy, 3) + " (Old Mape=" + Fixed(stored.value.mape, 3) + ") for next run");
    }
    (void)storeparams(best.params, key, filepathtomodels, bestAccuracy);  // not fatal
    if (Error e =
            store::sealing::EncryptFile(platform::JoinPath(filepathtomodels, key), encoded.value, ModelPassphrase())) {
      Fail("Run Logisticregression - " + e.text());
      return RunFailed(Error::Of("Error: encrypting - logistics"));
    }
  }

  RunResult r;
  r.key = key;
  r.accuracy = bestAccuracy;
  r.model = std::move(best.model);
  return r;
}

Result<engine::logistic::Logistic> restoreFromFile(const std::string& path) {
  Result<engine::logistic::Logistic> r;
  if (path.empty()) {
    Fail("restoreFromFile no path");
    r.err = Error::Of(
        "ERROR: you just tried to restore your model from a file with no path! That's a no-no. "
        "Try it with a valid filepath");
    return r;
  }
  auto plain = store::sealing::DecryptFile(path, ModelPassphrase());
  Error err = plain.err;
  if (!err) {
    // A wrong passphrase or a damaged file decrypts to nothing.
    const std::string& text = plain.value;
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (TrimSpace(text).empty()) {
      err = Error::Corrupt("unexpected end of JSON input");
    } else if (j.is_discarded()) {
      err = Error::Corrupt("invalid JSON in model file");
    } else if (j.is_array()) {
      for (const auto& v : j) {
        if (!v.is_number()) {
          err =
              Error::Corrupt("json: cannot unmarshal " + std::string(v.type_name()) + " into Go value of type float64");
          break;
        }
        r.value.Parameters.push_back(v.get<double>());
      }
    } else if (!j.is_null()) {
      err = Error::Corrupt("json: cannot unmarshal " + std::string(j.type_name()) + " into Go value of type []float64");
    }
  }
  if (err) {
    Fail("restoreFromFile Logisticregression- " + err.text());
    r.value = engine::logistic::Logistic();
    r.err = err;
  }
  return r;
}

Result<LoadedModel> LoadModel(const std::string& pk, long long usedeploy, const std::string& fullpathtomodels) {
  Result<LoadedModel> r;
  const std::string path = fullpathtomodels + (usedeploy != 0 ? "/deploy/" : "/") + pk;
  auto restored = restoreFromFile(path);
  if (restored.err) {
    r.err = restored.err;
    return r;
  }
  r.value.model = std::move(restored.value);
  return r;
}

Result<double> PredictLoaded(const LoadedModel& m, std::string_view inputdata, int fromplexa, std::string_view minmax,
                             std::string_view transformtype) {
  const Row row = learners::numerics::ParseInputRow(inputdata);
  return PredictLoadedRow(m, row, fromplexa, minmax, transformtype);
}

Result<double> PredictLoadedRow(const LoadedModel& m, std::span<const double> row, int fromplexa,
                                std::string_view minmax, std::string_view transformtype) {
  Row x(row.begin(), row.end());
  // "NaN" and "Inf" read as numbers; they would come back as a NaN probability
  // reported as a success (or, after the length division, as a silent row of zeros).
  for (double v : x) {
    if (!std::isfinite(v)) {
      return PredictFailed("Error: Predict Logisticregression  - Input data is not a finite number",
                           Error::Code::kInvalidInput);
    }
  }
  if (fromplexa == 1) {
    // Without a min/max string there is nothing to scale with; the row passes as given.
    if (!minmax.empty()) x = learners::numerics::NormalizeBetween01PointMinMax(x, minmax);
    // Training divides rows by their length only with two or more features
    // (a one-feature row would become 1); the served row is prepared the same way.
    if (x.size() >= 2) engine::logistic::NormalizePoint(x);
    if (IsLogTransform(transformtype)) x = learners::numerics::Dolog(x);
  }
  const auto& theta = m.model.Parameters;
  if (theta.empty()) {
    Info("Predict Logisticregression");
    return PredictFailed("Error: Predict Logisticregression  - Parameter is nil");
  }
  if (x.size() >= theta.size()) {
    return PredictFailed("Error: Predict Logisticregression  - Parameter length is less than input data");
  }
  auto p = m.model.Predict(std::span<const double>(x));
  if (p.err) return PredictFailed(p.err.text());
  Result<double> r;
  r.value = learners::numerics::ToFixed(p.value[0], 3);
  if (!std::isfinite(r.value)) {
    // The row's values drove the model out of range, not the model itself.
    return PredictFailed("Error: Predict Logisticregression  - Prediction is not a finite number",
                         Error::Code::kInvalidInput);
  }
  return r;
}

Result<double> Predict(const std::string& pk, std::string_view inputdata, long long usedeploy,
                       const std::string& fullpathtomodels, int fromplexa, std::string_view minmax,
                       std::string_view transformtype) {
  auto loaded = LoadModel(pk, usedeploy, fullpathtomodels);
  if (loaded.err) {
    Result<double> r;
    r.value = -1;
    r.err = loaded.err;
    return r;
  }
  return PredictLoaded(loaded.value, inputdata, fromplexa, minmax, transformtype);
}

}  // namespace zolt::learners::logistic
