/*
 * Trains the gradient-descent linear model over several learning rates and stores the best model
 * with its rate and accuracy. Run centres the candidate rates on the previous training's parameter
 * file and calls the linear engine once per model run. It ranks the runs by accuracy and, unless
 * the stored accuracy is better, writes the sealed Theta, M and S arrays and then the parameter
 * file. LoadModel reads that file back and checks the array lengths. PredictPlexa, PredictText and
 * PredictRow load it, parse and scale a raw row, and let the engine apply it.
 */
#include "learners/linear_gradient.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "engine/linear/dump.h"
#include "learners/numerics.h"
#include "store/sealing.h"
#include "store/modelfiles.h"
#include "store/settings.h"
#include "platform/consolelog.h"
#include "platform/jsonw.h"
#include "platform/random.h"
#include "platform/progress.h"

namespace zolt::learners::linear_gradient {

using store::ModelPassphrase;

namespace {

using platform::Level;
using platform::Stamp;

constexpr int kIterations = 800;
// Rate of the first model run when there is no readable parameter file, and the centre of the
// first-training candidate range.
constexpr double kStartRate = 1.2;
// Number of random candidate rates drawn once per Run.
constexpr int kCandidates = 5000;

// vsnprintf truncates anything longer than 511 characters, so a long configuration line is cut
// rather than overflowing the buffer.
std::string Format(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

void Info(const std::string& m) { platform::Log(Level::Info, Stamp::Short, m); }

platform::Json NumberArray(const std::vector<double>& v) {
  platform::Json a = platform::Json::array();
  for (double d : v) a.push_back(d);
  return a;
}

// Writes the model file; the error is "Error: encrypting - lineargradient".
platform::Error WriteModel(const std::string& path, const engine::linear::predictSlice& p) {
  if (auto e = store::sealing::EncryptFile(path, ModelText(p), ModelPassphrase())) {
    platform::Log(Level::Error, Stamp::Short, "writeProgram lineargradient - " + e.text());
    return platform::Error::Of("Error: encrypting - lineargradient");
  }
  return {};
}

// True only when key names an array whose every element is a number. A non-number element returns
// false and leaves out partly filled.
bool ReadNumbers(const platform::Json& obj, const char* key, std::vector<double>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return false;
  out.clear();
  out.reserve(it->size());
  for (const auto& v : *it) {
    if (!v.is_number()) return false;
    out.push_back(v.get<double>());
  }
  return true;
}

}  // namespace

std::string ModelText(const engine::linear::predictSlice& p) {
  platform::Json j = platform::Json::object();
  j["Theta"] = NumberArray(p.Theta);
  j["M"] = NumberArray(p.M);
  j["S"] = NumberArray(p.S);
  return platform::JsonIndented(j);
}

RunResult Run(std::span<const std::vector<double>> inputs, std::span<const double> y,
              std::span<const std::vector<double>> xtestmain, std::span<const double> ytest,
              const std::string& filename, const std::string& depvar, int modelruns, int totruns, double searchtuner,
              const std::string& mainfilepath, bool storedCompetes) {
  (void)totruns;
  RunResult out;
  Info("Run Lineargradient");
  engine::linear::LearnConfiguration config;
  config.Alpha = kStartRate;
  config.NumberIteration = kIterations;
  config.PrintCostFunction = false;
  config.Depvar = depvar;
  config.Modelruns = modelruns;
  config.Isdeploy = 1;

  const std::string key = learners::numerics::AlgorithmKey(filename) + "lgr";
  const std::string modelpath = store::modelfiles::ModelPath(mainfilepath, key);
  const std::string parampath = store::modelfiles::ParamPath(mainfilepath, key);

  // The stored value is the alpha of the previously stored best run, and its accuracy the score
  // that run had.
  auto stored = learners::numerics::ReadParamFile(parampath);
  // A missing parameter file is the first training; a damaged or unreadable
  // one is treated the same way, and the first model stored replaces it.
  const bool firstrun = static_cast<bool>(stored.err);
  std::vector<double> rates;
  double startrate = kStartRate;
  if (firstrun) {
    // With the start rate 1.2, the first-training candidates lie between 0.24 and 1.8.
    rates = learners::numerics::RandFloats(0.2 * kStartRate, 1.5 * kStartRate, kCandidates);
  } else {
    startrate = stored.value.value;
    // Later trainings centre on the stored alpha: a stored 0.8 gives candidates between 0.4 and
    // 1.2.
    rates = learners::numerics::RandFloats(0.5 * startrate, 1.5 * startrate, kCandidates);
  }

  Info(
      "Run Lineargradient- ZOLT Performing Linear Gradient Deep Learning of Data...Models Being "
      "Searched for Best Parameters");

  // With no model runs there is nothing to rank, so Run returns kNoAccuracy without a key.
  if (modelruns < 1) {
    out.accuracy = learners::numerics::kNoAccuracy;
    return out;
  }

  std::vector<nodegr> results;
  bool stopped = false;
  // A stop request ends the loop early; the runs already done are still ranked.
  for (int k = 0; k < modelruns && !platform::progress::StopRequested(); ++k) {
    platform::progress::BeginRun(k + 1, modelruns);
    const uint64_t t = platform::shared_rng::Intn(kCandidates - 1);
    // Run 0 uses the start rate itself, and each later run draws a candidate at random; index 0 of
    // the list is never used because of the t + 1.
    config.Alpha = k == 0 ? startrate : rates[t + 1];
    // Empty data ends Run with accuracy -1 and no write.
    if (y.empty() || inputs.empty() || xtestmain.empty()) {
      platform::Log(Level::Warn, Stamp::Short, "Run Lineargradient- Y, Input or XTEST data is empty.");
      stopped = true;
      break;
    }
    if (engine::linear::DataDumps()) {
      platform::PrintRaw(Format("Config= {%s %s %g %d %s %s %d %d}\n", config.TrainingFileName.c_str(),
                                config.PredictionFileName.c_str(), config.Alpha, config.NumberIteration,
                                config.PrintCostFunction ? "true" : "false", config.Depvar.c_str(), config.Modelruns,
                                config.Isdeploy));
      engine::linear::DumpRows("Inputs=", inputs);
      engine::linear::DumpRow("Y=", y);
      engine::linear::DumpRows("xtest=", xtestmain);
    }
    auto learned = engine::linear::Learn(inputs, y, config, xtestmain);
    if (learned.err) {
      platform::PrintRaw("Error: " + learned.err.text() + "\n");
      stopped = true;
      break;
    }
    std::vector<double> preds = learned.value.Predict(true);
    // A test set of exactly two values is not scored and gets kNoAccuracy.
    const double acc =
        ytest.size() == 2 ? learners::numerics::kNoAccuracy : learners::numerics::Forecastaccuracy(ytest, preds, searchtuner);
    platform::PrintRaw(Format("Sub-Model %d - MAPE: %.3f (alpha=%0.5f)\n", k + 1, acc, config.Alpha));
    // Each run keeps its learned predictor, so the winner can be written without learning it
    // again.
    results.push_back({std::move(learned.value), acc, config.Alpha});
  }
  if (stopped) {
    out.accuracy = -1;
    return out;
  }

  // Highest accuracy first. The stable sort keeps the earlier run on a tie, so run 0 with the
  // start rate wins a draw.
  std::stable_sort(results.begin(), results.end(), [](const nodegr& a, const nodegr& b) { return a.Mape > b.Mape; });
  const nodegr& best = results.front();
  platform::PrintRaw(Format("Best Model %d - MAPE: %.3f, Alpha: %.3f\n", modelruns, best.Mape, best.Alpha));

  // A first training always goes on to store its best. Otherwise a competing stored accuracy that
  // ReplacesStored does not beat leaves both files unchanged.
  if (firstrun) {
    Info("Run Lineargradient First Run Updating Mape and Alpha to " +
         Format("Alpha=%.3f, Mape=%.3f", best.Alpha, best.Mape) + " for next run");
  } else if (storedCompetes && !learners::numerics::ReplacesStored(best.Mape, stored.value.accuracy)) {
    Info("Run Lineargradient Not updating Mape and Alpha older values better for next run: " +
         Format("Alpha=%.3f, Mape=%.3f", stored.value.value, stored.value.accuracy));
    out.key = key;
    out.accuracy = stored.value.accuracy;
    out.results = std::move(results);
    return out;
  } else {
    Info("Run Lineargradient Found Better Values - Updating Mape and Alpha to " +
         Format("Alpha=%.3f, Mape=%.3f", best.Alpha, best.Mape) + " for next run");
  }

  // A best accuracy at or below kNoAccuracy writes nothing, yet the result still reports it with
  // the key.
  if (best.Mape > learners::numerics::kNoAccuracy) {
    // The model file goes first: if it cannot be written, the parameter file keeps
    // describing the model that is still on disk.
    if (auto e = WriteModel(modelpath, best.Predictor)) {
      out.err = platform::Error::Of("Error: Cannot write algorithm - lineargradient");
      out.accuracy = -1;
      return out;
    }
    // An unwritten parameter file is only warned about; the next Run then reads the older file, or
    // counts as a first training if none exists.
    if (auto e = learners::numerics::WriteParamFile(parampath, "alpha", best.Alpha, best.Mape))
      platform::Log(Level::Warn, Stamp::Short, "Run Lineargradient cannot write parameter file - " + e.text());
  }
  out.key = key;
  out.accuracy = best.Mape;
  out.results = std::move(results);
  return out;
}

platform::Result<Model> LoadModel(const std::string& path) {
  platform::Result<Model> r;
  auto plain = store::sealing::DecryptFile(path, ModelPassphrase());
  if (plain.err) {
    r.err = plain.err;
    return r;
  }
  if (plain.value.empty()) {
    r.err = platform::Error::Corrupt("cannot decrypt model file " + path);
    return r;
  }
  bool has_theta = false, has_ms = false;
  std::vector<learners::numerics::NumberMember> members;
  // The number-object reader is tried first, and only text it rejects goes to the general JSON
  // parser.
  if (learners::numerics::ParseNumberObject(plain.value, members)) {
    auto take = [&](const char* key, std::vector<double>& out) {
      const learners::numerics::NumberMember* m = learners::numerics::FindMember(members, key);
      if (!m || !m->is_array) return false;
      out = m->values;
      return true;
    };
    has_theta = take("Theta", r.value.Theta);
    has_ms = take("M", r.value.M) && take("S", r.value.S);
  } else {
    platform::Json j;
    if (!platform::JsonParse(plain.value, j) || !j.is_object()) {
      r.err = platform::Error::Corrupt("model file " + path + " is not a JSON object");
      return r;
    }
    has_theta = ReadNumbers(j, "Theta", r.value.Theta);
    has_ms = ReadNumbers(j, "M", r.value.M) && ReadNumbers(j, "S", r.value.S);
  }
  // Only this failure is also printed to the console.
  if (!has_theta) {
    r.err = platform::Error::Corrupt("model file " + path + " has no list of numbers \"Theta\"");
    platform::PrintRaw(r.err.text() + "\n");
    return r;
  }
  if (!has_ms) {
    r.err = platform::Error::Corrupt("model file " + path + " has no lists of numbers \"M\" and \"S\"");
    return r;
  }
  // One mean and one scale per feature, and one more Theta for the intercept: three features need
  // M and S of three and Theta of four.
  if (r.value.M.size() != r.value.S.size() || r.value.Theta.size() != r.value.M.size() + 1) {
    r.err = platform::Error::Corrupt("model file " + path + " has inconsistent lengths of \"Theta\", \"M\" and \"S\"");
    return r;
  }
  return r;
}

platform::Result<double> PredictRow(const Model& model, std::span<const double> raw, std::string_view Minmax,
                                    std::string_view Transformtype) {
  platform::Result<double> r;
  r.value = -1;
  std::vector<double> x = learners::numerics::PrepareInput(raw, Minmax, Transformtype);
  // An empty prepared row skips the length check and goes to the engine as it is. Any other row
  // must have exactly one value per feature.
  if (!x.empty() && x.size() != model.M.size()) {
    r.err = platform::Error::InvalidInput("lineargradient: the input has " + std::to_string(x.size()) +
                                          " values, the model expects " + std::to_string(model.M.size()));
    return r;
  }
  r.value = engine::linear::PredictRow(model.Theta, model.M, model.S, x);
  return r;
}

platform::Result<double> PredictText(const Model& model, std::string_view inputdata, std::string_view Minmax,
                                     std::string_view Transformtype) {
  return PredictRow(model, learners::numerics::ParseInputRow(inputdata), Minmax, Transformtype);
}

platform::Result<double> PredictPlexa(const std::string& pk, std::string_view predictData, int usedeploy,
                                      const std::string& filepathtomodels, std::string_view Minmax,
                                      std::string_view Transformtype) {
  auto model = LoadModel(learners::numerics::ModelFilePath(filepathtomodels, pk, usedeploy));
  // A load failure returns -1 with the error and is not logged here.
  if (model.err) return {-1, model.err};
  return PredictText(model.value, predictData, Minmax, Transformtype);
}

}  // namespace zolt::learners::linear_gradient
