/*
 * Trains a gradient-boosted tree model through the library's C API and returns the library's JSON
 * model text. Fit turns the row spans into library matrices, creates a booster bound to the fit
 * matrix (and the validation matrix when usable), and sets its parameters with a mean-label base
 * score. It then runs one boosting round at a time. With validation rows it parses each round's
 * reported loss, remembers the best round, stops after `patience` rounds without improvement, and
 * slices the booster down to the best round before saving. The Matrix and Booster handles free
 * themselves on every return path.
 */
#include "engine/trees/booster.h"

#include <xgboost/c_api.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace zolt::engine::trees {
namespace {

using platform::Error;

// Call only right after a failing library call, so that the library's last error text belongs to
// the stage named in `what`.
Error LibraryError(const char* what) { return Error::Of(std::string("trees: ") + what + ": " + XGBGetLastError()); }

// The library logs warnings to standard error unless told otherwise.
void QuietLibrary() {
  // The once_flag sets the global config at most once per process, even when Fit runs on several
  // threads at once; a failure to set it is ignored.
  static std::once_flag once;
  std::call_once(once, [] { (void)XGBSetGlobalConfig("{\"verbosity\":0}"); });
}

// Deleters that let unique_ptr<void> release library handles on every early return in Fit.
struct MatrixFree {
  void operator()(void* m) const { (void)XGDMatrixFree(m); }
};
struct BoosterFree {
  void operator()(void* b) const { (void)XGBoosterFree(b); }
};
using Matrix = std::unique_ptr<void, MatrixFree>;
using Booster = std::unique_ptr<void, BoosterFree>;

// Flattens the rows into one row-major float buffer; for example, 3 rows of 2 features give 6
// floats. NaN is passed as the missing-value marker, so a NaN in a row counts as missing. One row
// of the wrong length rejects the whole set.
platform::Result<Matrix> MakeMatrix(Rows rows, size_t features) {
  std::vector<float> x;
  x.reserve(rows.x.size() * features);
  for (const auto& r : rows.x) {
    if (r.size() != features) return Error::InvalidInput("trees: rows of different lengths");
    for (double v : r) x.push_back(static_cast<float>(v));
  }
  std::vector<float> y(rows.y.begin(), rows.y.end());
  DMatrixHandle h = nullptr;
  if (XGDMatrixCreateFromMat(x.data(), rows.x.size(), features, NAN, &h) != 0) return LibraryError("matrix");
  // The handle is owned before the labels are set, so a label failure still frees the matrix.
  Matrix m(h);
  if (XGDMatrixSetFloatInfo(h, "label", y.data(), y.size()) != 0) return LibraryError("labels");
  return m;
}

// Uses 9 significant digits without trailing zeros: 0.1 gives "0.1" and 1e-7 gives "1e-07".
std::string Text(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

// The mean label as the library's starting prediction (a probability for the
// logistic objective, kept away from 0 and 1).
double BaseScore(Objective objective, std::span<const double> y) {
  // Fit never passes empty labels here. For the logistic objective, all-one labels give a mean of
  // 1, which is clamped to 0.999.
  double mean = 0;
  for (double v : y) mean += v;
  mean = y.empty() ? 0 : mean / static_cast<double>(y.size());
  return objective == Objective::Logistic ? std::clamp(mean, 1e-3, 1 - 1e-3) : mean;
}

// Out-of-range settings are clamped rather than rejected: maxDepth 40 becomes 16, and subsample 0
// becomes 0.1. The seed is reduced modulo 2147483647, so 2147483648 becomes 1. The first parameter
// the library rejects aborts the setup.
Error Configure(void* b, Objective objective, const Settings& s, double base, int threads) {
  const std::pair<const char*, std::string> params[] = {
      {"objective", objective == Objective::Logistic ? "binary:logistic" : "reg:squarederror"},
      {"eval_metric", objective == Objective::Logistic ? "logloss" : "rmse"},
      {"tree_method", "hist"},
      {"max_depth", std::to_string(std::clamp(s.maxDepth, 1, 16))},
      {"eta", Text(s.learningRate)},
      {"subsample", Text(std::clamp(s.subsample, 0.1, 1.0))},
      {"colsample_bytree", Text(std::clamp(s.colsample, 0.1, 1.0))},
      {"min_child_weight", Text(std::max(0.0, s.minChildWeight))},
      {"lambda", Text(std::max(0.0, s.l2))},
      {"base_score", Text(base)},
      {"seed", std::to_string(s.seed % 2147483647)},
      {"nthread", std::to_string(std::max(1, threads))},
      {"verbosity", "0"},
  };
  for (const auto& [key, value] : params)
    if (XGBoosterSetParam(b, key, value.c_str()) != 0) return LibraryError("parameter");
  return {};
}

// The loss the library reports for the matrix named "val": "[3]\tval-rmse:0.51".
bool ReadLoss(const char* text, double& loss) {
  // Takes the number after the last colon, so "[3]\tval-rmse:0.51" yields 0.51. The check end !=
  // colon + 1 rejects text with no digits there, and NaN or infinite values are rejected.
  const char* colon = text ? std::strrchr(text, ':') : nullptr;
  if (!colon) return false;
  char* end = nullptr;
  loss = std::strtod(colon + 1, &end);
  return end != colon + 1 && std::isfinite(loss);
}

}  // namespace

platform::Result<Fitted> Fit(Objective objective, const Settings& s, Rows fit, Rows validation, int threads) {
  QuietLibrary();
  // The feature count comes from the first fit row; MakeMatrix then holds every fit and validation
  // row to it.
  if (fit.x.empty() || fit.x.size() != fit.y.size() || fit.x.front().empty())
    return Error::InvalidInput("trees: nothing to fit");
  const size_t features = fit.x.front().size();
  auto dfit = MakeMatrix(fit, features);
  if (dfit.err) return dfit.err;
  // Validation rows whose label count differs from their row count are ignored, and all rounds are
  // grown.
  const bool validate = !validation.x.empty() && validation.x.size() == validation.y.size();
  Matrix dval;
  if (validate) {
    auto m = MakeMatrix(validation, features);
    if (m.err) return m.err;
    dval = std::move(m.value);
  }
  // Without validation the second entry is null, but only the first is passed.
  DMatrixHandle cache[2] = {dfit.value.get(), dval.get()};
  BoosterHandle raw = nullptr;
  if (XGBoosterCreate(cache, validate ? 2 : 1, &raw) != 0) return LibraryError("booster");
  Booster booster(raw);
  if (Error e = Configure(raw, objective, s, BaseScore(objective, fit.y), threads)) return e;

  Fitted out;
  // A maxRounds below 1 still grows one tree.
  const int rounds = std::max(1, s.maxRounds);
  int best = 0;
  // HUGE_VAL makes the first finite loss the best.
  double bestLoss = HUGE_VAL;
  DMatrixHandle evalSet[1] = {dval.get()};
  const char* names[1] = {"val"};
  for (int it = 0; it < rounds; ++it) {
    if (XGBoosterUpdateOneIter(raw, it, dfit.value.get()) != 0) return LibraryError("round");
    if (!validate) continue;
    const char* text = nullptr;
    double loss = 0;
    if (XGBoosterEvalOneIter(raw, it, evalSet, names, 1, &text) != 0 || !ReadLoss(text, loss))
      return LibraryError("validation");
    // Only a strictly lower loss moves `best`. With patience 20 and the best at round 5, the loop
    // stops at round 25, when 26 trees exist.
    if (loss < bestLoss) {
      bestLoss = loss;
      best = it;
    } else if (it - best >= std::max(1, s.patience)) {
      break;
    }
  }
  // `best` counts from zero, so a best round of 5 keeps 6 trees.
  out.rounds = validate ? best + 1 : rounds;
  out.validationLoss = validate ? bestLoss : 0;
  BoosterHandle keep = raw;
  Booster sliced;
  if (validate) {
    BoosterHandle cut = nullptr;
    // Keeps the layers [0, out.rounds); `sliced` owns the cut handle, while `booster` still frees
    // the full one.
    if (XGBoosterSlice(raw, 0, out.rounds, 1, &cut) != 0) return LibraryError("slice");
    sliced.reset(cut);
    keep = cut;
  }
  bst_ulong length = 0;
  const char* bytes = nullptr;
  // The bytes are assigned into the string before either booster handle is freed on return.
  if (XGBoosterSaveModelToBuffer(keep, "{\"format\":\"json\"}", &length, &bytes) != 0) return LibraryError("save");
  out.modelJson.assign(bytes, length);
  return out;
}

}  // namespace zolt::engine::trees
