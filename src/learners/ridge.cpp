/*
 * Fits ridge regression over the feature columns, with no intercept term of its own, searches for
 * a penalty, stores the best coefficients encrypted, and predicts from them. RidgeRegression
 * scales and factorises the training matrix once, at construction. After that each Regress call
 * solves for one penalty in closed form and refreshes the coefficient, fitted, residual and error
 * vectors. Run draws candidate penalties and scores each coefficient set on the test rows with the
 * forecast accuracy. It writes the model and parameter files only when the best set should replace
 * what earlier trainings stored. LoadModel and PredictRow, or PredictPlexa for both, score an
 * input row as a plain dot product.
 */
#include "learners/ridge.h"

#include <Eigen/Dense>
#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "store/sealing.h"
#include "store/modelfiles.h"
#include "store/settings.h"
#include "platform/consolelog.h"
#include "platform/jsonw.h"
#include "platform/numfmt.h"
#include "platform/random.h"
#include "platform/progress.h"

namespace zolt::learners::ridge {

using store::ModelPassphrase;

namespace {

using platform::Level;
using platform::Stamp;

void Log(Level level, const std::string& m) { platform::Log(level, Stamp::Short, m); }

// Output longer than the 511 characters the buffer holds is cut off by vsnprintf, not grown.
std::string Format(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

const char* const kNoPath =
    "ERROR: you just tried to restore your model from a file with no path! That's a no-no. Try it "
    "with a valid filepath";
// Number of penalties drawn per training; each model run picks one of them at random.
constexpr int kCandidates = 1000;
// Range drawn from when there is no usable stored penalty.
constexpr double kPenaltyLow = 0.001;
constexpr double kPenaltyHigh = 10.106459;

}  // namespace

// ---------------------------------------------------------------------------
// RidgeRegression
// ---------------------------------------------------------------------------
struct RidgeRegression::Impl {
  // Kept unscaled so that Regress computes fitted values with the back-transformed coefficients.
  Eigen::MatrixXd X;  // rows x features, as given
  Eigen::VectorXd Y;
  // Root mean square of each column (not centred), exposed through Scales(); it is 0 for a column
  // of zeros.
  std::vector<double> scales;
  Eigen::VectorXd divisor;  // the scale, or 1 for a column of zeros
  // Set only when Factorise reached its end; otherwise Regress returns -1 and every result vector
  // stays empty.
  bool ok = false;
  // Thin SVD of XScaled = U diag(s) V': only s, V and U'Y are needed, so U itself
  // (rows x k) is never formed.
  Eigen::VectorXd s;
  Eigen::MatrixXd V;
  Eigen::VectorXd UtY;
  double penalty = 0;
  std::vector<double> coefficients, fitted, residuals, stderrs;

  void Factorise(std::span<const std::vector<double>> rows, std::span<const double> y) {
    const size_t n = rows.size();
    const size_t p = n ? rows.front().size() : 0;
    // Empty input or a target count unlike the row count leaves ok false.
    if (n == 0 || p == 0 || y.size() != n) return;
    X.resize(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(p));
    Y.resize(static_cast<Eigen::Index>(n));
    for (size_t i = 0; i < n; ++i) {
      // A ragged row or any non-finite value also aborts, leaving ok false with X partly filled.
      if (rows[i].size() != p || !std::isfinite(y[i])) return;
      for (size_t j = 0; j < p; ++j) {
        const double v = rows[i][j];
        if (!std::isfinite(v)) return;
        X(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = v;
      }
      Y(static_cast<Eigen::Index>(i)) = y[i];
    }
    const Eigen::Index pn = static_cast<Eigen::Index>(p);
    scales.assign(p, 0.0);
    divisor.resize(pn);
    for (Eigen::Index j = 0; j < pn; ++j) {
      // Example: column [3, 4] with n = 2 gives sqrt(25 / 2) ≈ 3.536.
      const double rms = std::sqrt(X.col(j).squaredNorm() / static_cast<double>(n));
      scales[static_cast<size_t>(j)] = rms;
      // A column of zeros carries no information; dividing it by its zero scale
      // would turn every coefficient and prediction into NaN.
      divisor(j) = rms > 0 ? rms : 1.0;
    }
    // Divides each column by its divisor, so every nonzero scaled column has a root mean square of
    // 1.
    Eigen::MatrixXd xs = X * divisor.cwiseInverse().asDiagonal();
    if (X.rows() >= X.cols()) {
      // QR first, then the SVD of the small triangular factor: XScaled = Q R,
      // R = Ur S V', so U = Q Ur and U'Y = Ur' (Q'Y).
      Eigen::HouseholderQR<Eigen::MatrixXd> qr(xs);
      // Only the top p×p upper triangle is the R factor; below it the matrix holds Householder
      // vectors, which triangularView drops.
      Eigen::MatrixXd R = qr.matrixQR().topRows(pn).triangularView<Eigen::Upper>();
      // Q'Y is n long, but only its first p entries lie in the column space; the rest are residual
      // and are not used.
      Eigen::VectorXd qty = qr.householderQ().adjoint() * Y;
      Eigen::JacobiSVD<Eigen::MatrixXd> svd(R, Eigen::ComputeFullU | Eigen::ComputeFullV);
      if (svd.info() != Eigen::Success) return;
      s = svd.singularValues();
      V = svd.matrixV();
      UtY = svd.matrixU().adjoint() * qty.head(pn);
    } else {
      // With fewer rows than columns the thin SVD keeps k = n singular values, so V is p×n.
      Eigen::JacobiSVD<Eigen::MatrixXd> svd(xs, Eigen::ComputeThinU | Eigen::ComputeThinV);
      if (svd.info() != Eigen::Success || svd.matrixU().cols() == 0) return;
      s = svd.singularValues();
      V = svd.matrixV();
      UtY = svd.matrixU().adjoint() * Y;
    }
    ok = true;
  }

  int Regress(double l2) {
    if (!ok) return -1;
    penalty = l2;
    const Eigen::Index k = s.size();
    Eigen::VectorXd d(k);
    // Ridge solution in SVD form, beta = V diag(s/(s²+λ)) U'Y. Example: s = 2 with λ = 1 gives d =
    // 0.4, and with λ = 0 it gives 0.5 = 1/s. Singular values below 1e-15 give 0, so λ = 0 on a
    // rank-deficient matrix does not divide by zero.
    for (Eigen::Index i = 0; i < k; ++i) d(i) = s(i) < 1e-15 ? 0.0 : s(i) / (s(i) * s(i) + l2);
    Eigen::VectorXd c = V * d.cwiseProduct(UtY);
    // Since xs = X / divisor, xs·c equals X·(c / divisor); these coefficients therefore apply to
    // raw columns.
    Eigen::VectorXd coef = c.cwiseQuotient(divisor);
    Eigen::VectorXd fit = X * coef;
    Eigen::VectorXd res = Y - fit;
    // Residual variance uses n − p degrees of freedom.
    const double dof = static_cast<double>(X.rows() - X.cols());
    const double sigma2 = res.squaredNorm() / dof;
    // Diagonal of sigma^2 (V D U')(V D U')' = sigma^2 V D^2 V'.
    Eigen::VectorXd se = sigma2 * (V.array().square().matrix() * d.array().square().matrix());
    // Every call overwrites the previous penalty's vectors, so the accessors always describe the
    // latest Regress.
    coefficients.assign(coef.data(), coef.data() + coef.size());
    fitted.assign(fit.data(), fit.data() + fit.size());
    residuals.assign(res.data(), res.data() + res.size());
    stderrs.assign(se.data(), se.data() + se.size());
    return 1;
  }
};

// A factorisation failure is not reported here; it shows up only as Regress returning -1.
RidgeRegression::RidgeRegression(std::span<const std::vector<double>> X, std::span<const double> Y)
    : impl_(std::make_unique<Impl>()) {
  impl_->Factorise(X, Y);
}
RidgeRegression::~RidgeRegression() = default;
// After a move the source holds no Impl, so none of its methods may be called.
RidgeRegression::RidgeRegression(RidgeRegression&&) noexcept = default;
RidgeRegression& RidgeRegression::operator=(RidgeRegression&&) noexcept = default;

int RidgeRegression::Regress(double l2penalty) { return impl_->Regress(l2penalty); }
const std::vector<double>& RidgeRegression::Scales() const { return impl_->scales; }
double RidgeRegression::L2Penalty() const { return impl_->penalty; }
const std::vector<double>& RidgeRegression::Coefficients() const { return impl_->coefficients; }
const std::vector<double>& RidgeRegression::Fitted() const { return impl_->fitted; }
const std::vector<double>& RidgeRegression::Residuals() const { return impl_->residuals; }
const std::vector<double>& RidgeRegression::StdErrs() const { return impl_->stderrs; }

// ---------------------------------------------------------------------------
// Scoring, files
// ---------------------------------------------------------------------------
double predict(std::span<const double> coefficients, std::span<const std::vector<double>> xtest,
               std::span<const double> ytest, double searchtuner) {
  // Exactly two test targets give kNoAccuracy without predicting.
  if (ytest.size() == 2) return learners::numerics::kNoAccuracy;
  std::vector<double> preds;
  preds.reserve(xtest.size());
  for (const auto& row : xtest) {
    double sum = 0;
    // Values beyond the shorter of the row and the coefficients are ignored.
    for (size_t j = 0; j < row.size() && j < coefficients.size(); ++j) sum += coefficients[j] * row[j];
    preds.push_back(sum);
  }
  return learners::numerics::Forecastaccuracy(ytest, preds, searchtuner);
}

platform::Result<std::string> MarshalText(std::span<const double> coefficients) {
  platform::Result<std::string> r;
  std::string out = "{\"rows\":" + std::to_string(coefficients.size()) + ",\"data\":[";
  for (size_t i = 0; i < coefficients.size(); ++i) {
    // JSON has no NaN or infinity, so any such coefficient fails the whole model.
    if (!std::isfinite(coefficients[i])) {
      r.err = platform::Error::Of("json: unsupported value: " + platform::Shortest(coefficients[i]));
      return r;
    }
    if (i) out.push_back(',');
    out += platform::Shortest(coefficients[i], platform::FloatStyle::Json);
  }
  out += "]}";
  r.value = std::move(out);
  return r;
}

platform::Result<std::vector<double>> UnmarshalText(std::string_view text) {
  platform::Result<std::vector<double>> r;
  std::vector<learners::numerics::NumberMember> members;
  // The fast numeric parser is tried first; "rows" is never read back, because the length of
  // "data" alone sets the coefficient count.
  if (learners::numerics::ParseNumberObject(text, members)) {
    const learners::numerics::NumberMember* data = learners::numerics::FindMember(members, "data");
    if (data && data->is_array) {
      r.value = data->values;
      return r;
    }
  }
  platform::Json j;
  // Falls back to the general JSON parser, which names what is missing.
  if (!platform::JsonParse(text, j) || !j.is_object()) {
    r.err = platform::Error::Corrupt("ridge model is not a JSON object");
  } else if (auto it = j.find("data"); it == j.end() || !it->is_array()) {
    r.err = platform::Error::Corrupt("ridge model has no \"data\" array");
  } else {
    for (const auto& v : *it) {
      if (!v.is_number()) {
        r.err = platform::Error::Corrupt("ridge model \"data\" holds a value that is not a number");
        // A single non-number discards all values parsed so far, so the caller never receives a
        // partial model.
        r.value.clear();
        break;
      }
      r.value.push_back(v.get<double>());
    }
  }
  if (r.err) Log(Level::Error, "UnMarshalText ridge - " + r.err.text());
  return r;
}

platform::Error writeProgram(const std::string& path, std::span<const double> coefficients) {
  auto text = MarshalText(coefficients);
  if (text.err) {
    Log(Level::Error, "MarshalText ridge - " + text.err.text());
    // Both failure paths return the same text; the cause is only in the log.
    return platform::Error::Of("Error: encrypting - rdg");
  }
  Log(Level::Info, "writeProgram ridge");
  if (auto e = store::sealing::EncryptFile(path, text.value, ModelPassphrase())) {
    Log(Level::Error, "writeProgram ridge - " + e.text());
    return platform::Error::Of("Error: encrypting - rdg");
  }
  return {};
}

platform::Result<std::vector<double>> readModel(const std::string& path) {
  platform::Result<std::vector<double>> r;
  if (path.empty()) {
    Log(Level::Error, "readModel ridge no path");
    r.err = platform::Error::Of(kNoPath);
    return r;
  }
  auto plain = store::sealing::DecryptFile(path, ModelPassphrase());
  // A decryption that returns no text without an error is treated as a corrupt file.
  if (!plain.err && plain.value.empty()) plain.err = platform::Error::Corrupt("cannot decrypt model file " + path);
  if (plain.err) {
    Log(Level::Error, "readModel ridge - " + plain.err.text());
    r.err = plain.err;
    return r;
  }
  r = UnmarshalText(plain.value);
  if (r.err) Log(Level::Error, "readModel ridge - " + r.err.text());
  return r;
}

platform::Result<learners::numerics::StoredParams> readparams(const std::string& pkey, const std::string& folder) {
  return learners::numerics::ReadParamFile(store::modelfiles::ParamPath(folder, pkey));
}

// Records the penalty under the name "penalty" together with the accuracy of its model, the pair
// readparams returns as value and accuracy.
platform::Error storealpha(const std::string& pkey, const std::string& folder, double penalty, double accuracy) {
  return learners::numerics::WriteParamFile(store::modelfiles::ParamPath(folder, pkey), "penalty", penalty, accuracy);
}

// ---------------------------------------------------------------------------
// Run
// ---------------------------------------------------------------------------
RunResult Run(std::span<const std::vector<double>> XTrain, std::span<const double> YTrain,
              std::span<const std::vector<double>> XTest, std::span<const double> YTest, const std::string& filename,
              const std::string& depvar, int modelruns, double searchtuner, const std::string& mainfilepath,
              bool storedCompetes) {
  (void)depvar;
  RunResult out;
  Log(Level::Info, "Run ridge");
  if (XTrain.empty() || XTrain.size() != YTrain.size() || XTest.empty() || XTest.size() != YTest.size()) {
    out.err = platform::Error::Of("Error: ridge needs test rows and one value per training and test row - rdg");
    return out;
  }
  // The same key names the model file and, through ParamPath, the parameter file.
  const std::string key = learners::numerics::AlgorithmKey(filename) + "rdg";
  const std::string modelpath = store::modelfiles::ModelPath(mainfilepath, key);

  // Factorised once here; the loop below only reruns Regress, which is cheap per penalty.
  RidgeRegression ridge(XTrain, YTrain);

  auto stored = readparams(key, mainfilepath);
  // A missing parameter file is the first training; a damaged or unreadable
  // one is treated the same way, and the first model stored replaces it.
  const bool firstrun = static_cast<bool>(stored.err);
  // The file keeps three decimals, so a penalty below 0.0005 comes back as 0 and
  // a search around it would only ever try 0: such a search draws from the
  // first-run range again, like the logistic learning rate.
  const bool storedUsable = !firstrun && stored.value.value > 0;
  // Example: a stored penalty of 2 draws the 1000 candidates from [1, 3].
  const std::vector<double> penalties =
      storedUsable ? learners::numerics::RandFloats(0.5 * stored.value.value, 1.5 * stored.value.value, kCandidates)
                   : learners::numerics::RandFloats(kPenaltyLow, kPenaltyHigh, kCandidates);

  std::vector<noder> results;
  results.reserve(modelruns > 0 ? static_cast<size_t>(modelruns) : 0);
  // A stop request ends the search early; models already scored still compete.
  for (int k = 0; k < modelruns && !platform::progress::StopRequested(); ++k) {
    platform::progress::BeginRun(k + 1, modelruns);
    const uint64_t u = platform::shared_rng::Intn(kCandidates - 1);
    // The first run of a repeat training re-scores the stored penalty exactly, so the stored
    // setting is measured on the current test rows.
    const double penalty = (k == 0 && storedUsable) ? stored.value.value : penalties[u + 1];
    // Regress fails only when the factorisation failed, so this aborts on the first run with
    // accuracy -1.
    if (ridge.Regress(penalty) != 1) {
      out.err = platform::Error::Of("Error: Problem regression - rdg");
      out.accuracy = -1;
      return out;
    }
    const double acc = predict(ridge.Coefficients(), XTest, YTest, searchtuner);
    Log(Level::Info, "Run ridge - " + Format("Sub-Model %d - Mape:%.5f, Penalty: %.5f", k + 1, acc, penalty));
    results.push_back({ridge.Coefficients(), acc, penalty});
  }
  // Reached when modelruns is at most 0 or a stop came before any run; no key is set and nothing
  // is written.
  if (results.empty()) {
    out.accuracy = learners::numerics::kNoAccuracy;
    return out;
  }

  // A higher score is better, so the best comes first. The sort is stable, so among equal scores
  // the earliest run wins, which is the stored penalty when it was re-tried.
  std::stable_sort(results.begin(), results.end(), [](const noder& a, const noder& b) { return a.Mape > b.Mape; });
  const noder& best = results.front();
  platform::PrintRaw("Best Ridge Mape:  " + platform::Shortest(best.Mape) + " " + platform::Shortest(best.Penalty) +
                     "\n");

  const std::string values = Format("Penalty=%.3f, Mape=%.3f", best.Penalty, best.Mape);
  bool store = false;
  if (firstrun) {
    Log(Level::Info, "Run Ridge First Run Updating Mape and Alpha to " + values + " for next run");
    // A best score that is only kNoAccuracy is not stored, yet the key is still returned with that
    // accuracy.
    store = best.Mape > learners::numerics::kNoAccuracy;
  } else if (!storedCompetes || learners::numerics::ReplacesStored(best.Mape, stored.value.accuracy)) {
    Log(Level::Info, "Run Ridge Found Better Values - Updating Mape and Alpha to " + values + " for next run");
    store = best.Mape > learners::numerics::kNoAccuracy;
  } else {
    Log(Level::Info, "Run Ridge Not updating Mape and Alpha older values better for next run: " +
                         Format("Penalty=%.3f, Mape=%.3f", stored.value.value, stored.value.accuracy));
    // Keeps the files as they are and reports the stored accuracy, not this training's.
    out.key = key;
    out.accuracy = stored.value.accuracy;
    return out;
  }
  if (store) {
    // The model file goes first so that a failed write leaves the parameter file
    // describing the model still on disk.
    if (auto e = writeProgram(modelpath, best.Coefficients)) {
      Log(Level::Error, "Run ridge - " + e.text());
      out.err = platform::Error::Of("Error: Cannot write algorithm - rdg");
      out.accuracy = -1;
      return out;
    }
    // A failed parameter write only warns; the new model file stays and the run still reports
    // success.
    if (auto e = storealpha(key, mainfilepath, best.Penalty, best.Mape))
      Log(Level::Warn, "Run ridge cannot write parameter file - " + e.text());
  }
  out.key = key;
  out.accuracy = best.Mape;
  return out;
}

// ---------------------------------------------------------------------------
// Prediction
// ---------------------------------------------------------------------------
platform::Result<Model> LoadModel(const std::string& path) {
  auto coef = readModel(path);
  // On a read error the returned Model holds no coefficients.
  if (coef.err) return {{}, coef.err};
  return {{std::move(coef.value)}, {}};
}

platform::Result<double> PredictRow(const Model& model, std::span<const double> raw, std::string_view Minmax,
                                    std::string_view Transformtype) {
  platform::Result<double> r;
  // -1 is the value returned alongside any error.
  r.value = -1;
  std::vector<double> x = learners::numerics::PrepareInput(raw, Minmax, Transformtype);
  // More inputs than coefficients is an error; fewer inputs use only the leading coefficients.
  if (x.size() > model.coefficients.size()) {
    r.err =
        platform::Error::InvalidInput("ridge: the input has " + std::to_string(x.size()) + " values, the model has " +
                                      std::to_string(model.coefficients.size()) + " coefficients");
    return r;
  }
  double sum = 0;
  for (size_t j = 0; j < x.size(); ++j) sum += model.coefficients[j] * x[j];
  r.value = sum;
  return r;
}

platform::Result<double> PredictText(const Model& model, std::string_view inputdata, std::string_view Minmax,
                                     std::string_view Transformtype) {
  return PredictRow(model, learners::numerics::ParseInputRow(inputdata), Minmax, Transformtype);
}

platform::Result<double> PredictPlexa(const std::string& pk, std::string_view inputdata, int usedeploy,
                                      const std::string& filepathtomodels, std::string_view Minmax,
                                      std::string_view Transformtype) {
  // The model file is read and decrypted on every call; callers predicting many rows should load
  // once and call PredictText or PredictRow.
  auto model = LoadModel(learners::numerics::ModelFilePath(filepathtomodels, pk, usedeploy));
  if (model.err) {
    Log(Level::Error, "PredictPlexa ridge - " + model.err.text());
    // A load failure returns -1 with the error; parse and size errors come from PredictRow.
    return {-1, model.err};
  }
  return PredictText(model.value, inputdata, Minmax, Transformtype);
}

}  // namespace zolt::learners::ridge
