/*
 * Fits ordinary least squares with a constant term and decides whether the fit replaces the sealed
 * coefficients on disk. Run feeds the training rows to an Ols and fits it. It scores that fit and
 * the stored coefficients on the test rows, and writes the new comma-separated coefficients only
 * when they win. LoadModel decrypts that text into a Model, and PredictPlexa, PredictText and
 * PredictRow load it, parse and scale a raw row, and sum constant plus coefficient times value.
 * Ols needs all its observations before Fit.
 */
#include "learners/least_squares.h"

#include <Eigen/Dense>
#include <cmath>

#include "learners/numerics.h"
#include "store/sealing.h"
#include "store/modelfiles.h"
#include "store/settings.h"
#include "platform/consolelog.h"
#include "platform/numfmt.h"

namespace zolt::learners::least_squares {

using store::ModelPassphrase;

namespace {

using platform::Level;
using platform::Stamp;

void Log(Level level, const std::string& m) { platform::Log(level, Stamp::Short, m); }

const char* const kNoPath =
    "ERROR: you just tried to restore your model from a file with no path! That's a no-no. Try it "
    "with a valid filepath";

// Logs the sealing failure's own text and returns a fixed message; Run checks only whether an
// error came back.
platform::Error WriteModel(const std::string& path, const std::string& text) {
  if (auto e = store::sealing::EncryptFile(path, text, ModelPassphrase())) {
    Log(Level::Error, "writeModel linearregression - " + e.text());
    return platform::Error::Of("Error: encrypting - Linearregression");
  }
  return {};
}

// Scores stored coefficients on test rows: each row with a leading 1, summed over
// the positions both have.
std::vector<double> PredictStored(const std::vector<double>& coef, std::span<const std::vector<double>> rows) {
  std::vector<double> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    // An empty coefficient list scores 0, and only positions present in both the row and the
    // coefficients count. Coefficients {2, 3} on row {1, 5} give 2 + 3·1 = 5.
    double s = coef.empty() ? 0 : coef[0];
    for (size_t i = 0; i < row.size() && i + 1 < coef.size(); ++i) s += coef[i + 1] * row[i];
    out.push_back(s);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Ols
// ---------------------------------------------------------------------------
void Ols::AddObservation(double y, std::span<const double> x) {
  // The first observation fixes the feature count. A later row of another length is dropped and
  // marks the data ragged, which Fit turns into a lasting refusal for both Fit and Predict.
  if (ys_.empty()) features_ = x.size();
  if (x.size() != features_) {
    ragged_ = true;
    return;
  }
  ys_.push_back(y);
  xs_.insert(xs_.end(), x.begin(), x.end());
}

platform::Error Ols::Fit() {
  // Cleared first, so every refusal below leaves Fitted() false and each Coefficient at 0.
  coefficients_.clear();
  const size_t n = ys_.size();
  const size_t p = features_ + 1;
  if (ragged_) {
    unusable_ = true;
    return platform::Error::Of("observations differ in their number of variables");
  }
  bool finite = true;
  for (double v : xs_) finite = finite && std::isfinite(v);
  for (double v : ys_) finite = finite && std::isfinite(v);
  if (!finite) {
    unusable_ = true;
    return platform::Error::Of("observations hold values that are not finite numbers");
  }
  // Unlike the checks above, these two refusals leave unusable_ unset. With 3 rows of 4 features,
  // Fit refuses, yet Predict succeeds and returns 0 for every row.
  if (n < 3) return platform::Error::Of("not enough data");
  if (n < p)
    return platform::Error::Of("not enough observations to support " + std::to_string(features_) + " variables");

  // Design matrix whose first column of ones carries the constant; column j + 1 holds feature j.
  Eigen::MatrixXd a(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(p));
  Eigen::VectorXd b(static_cast<Eigen::Index>(n));
  for (size_t i = 0; i < n; ++i) {
    const auto r = static_cast<Eigen::Index>(i);
    a(r, 0) = 1.0;
    const double* row = &xs_[i * features_];
    for (size_t j = 0; j < features_; ++j) a(r, static_cast<Eigen::Index>(j + 1)) = row[j];
    b(r) = ys_[i];
  }
  // A solution with any non-finite value is discarded whole.
  Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(a);
  Eigen::VectorXd c = qr.solve(b);
  coefficients_.assign(c.data(), c.data() + c.size());
  for (double v : coefficients_) {
    if (!std::isfinite(v)) {
      coefficients_.clear();
      return platform::Error::Of("the least-squares solution is not finite");
    }
  }
  return {};
}

platform::Result<double> Ols::Predict(std::span<const double> x) const {
  platform::Result<double> r;
  // Checks the observation count, not whether Fit succeeded: unfitted coefficients read as 0
  // through Coefficient, so the prediction is then 0.
  if (ys_.size() < 3) {
    r.err = platform::Error::Of("not enough data");
    return r;
  }
  if (unusable_) {
    r.err = platform::Error::Of("the observations cannot be fitted");
    return r;
  }
  double s = Coefficient(0);
  // Inputs beyond the feature count are ignored and missing ones contribute nothing, so a short or
  // long row never fails here.
  for (size_t i = 0; i < x.size() && i < features_; ++i) s += Coefficient(i + 1) * x[i];
  r.value = s;
  return r;
}

double Ols::Coefficient(size_t i) const { return i < coefficients_.size() ? coefficients_[i] : 0.0; }

std::string CoefficientsText(const Ols& fit) {
  // The literal null is what Run stores for a refused fit that still wins; LoadModel later reads
  // it as a single constant.
  if (!fit.Fitted()) return "null";
  std::string out;
  for (size_t i = 0; i < fit.Coefficients().size(); ++i) {
    if (i) out.push_back(',');
    out += platform::Shortest(fit.Coefficients()[i], platform::FloatStyle::Json);
  }
  return out;
}

std::string EstimatesText(const Ols& fit) {
  std::string out;
  for (size_t i = 0; i < fit.Coefficients().size(); ++i) {
    if (i) out.push_back(',');
    out += platform::Fixed(fit.Coefficients()[i], 5);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Run
// ---------------------------------------------------------------------------
RunResult Run(std::span<const std::vector<double>> inputs, std::span<const double> y,
              std::span<const std::vector<double>> xtestmain, std::span<const double> ytest,
              const std::string& filename, const std::string& depvar, int modelruns, int totruns, double searchtuner,
              const std::string& mainfilepath, bool storedCompetes) {
  (void)depvar;
  (void)modelruns;
  (void)totruns;
  RunResult out;
  out.key = learners::numerics::AlgorithmKey(filename) + "lrg";
  const std::string path = store::modelfiles::ModelPath(mainfilepath, out.key);
  Log(Level::Info,
      "Run Linearregression- ZOLT Performing Linear Regression Deep Learning of Data...Models Being "
      "Searched for Best Parameters filepath=" +
          path);

  // A missing or unreadable file only means there is no stored model.
  auto stored = LoadModel(path);

  Ols fit;
  // Rows and labels are paired up to the shorter of the two; ragged rows are dropped inside
  // AddObservation.
  const size_t n = std::min(inputs.size(), y.size());
  for (size_t i = 0; i < n; ++i) fit.AddObservation(y[i], inputs[i]);
  (void)fit.Fit();  // a refused fit leaves every coefficient at 0

  double newacc = 0;
  // Stays at kNoStoredModel when no stored model could be read or storedCompetes is false;
  // ReplacesStored then receives that value.
  double storedacc = learners::numerics::kNoStoredModel;
  std::vector<double> preds;
  preds.reserve(xtestmain.size());
  platform::Error predicterr;
  // The first failing row stops scoring. With fewer than three observations or unusable data every
  // row fails, so the first row decides.
  for (const auto& row : xtestmain) {
    auto p = fit.Predict(row);
    if (p.err) {
      predicterr = p.err;
      break;
    }
    preds.push_back(p.value);
  }
  if (predicterr) {
    Log(Level::Error, "predict Linearregression -" + predicterr.text());
    newacc = -1;
    storedacc = -1;
  } else {
    newacc = learners::numerics::Forecastaccuracy(ytest, preds, searchtuner);
    if (!stored.err && storedCompetes)
      storedacc = learners::numerics::Forecastaccuracy(ytest, PredictStored(stored.value.coefficients, xtestmain), searchtuner);
  }

  const std::string coeftext = CoefficientsText(fit);
  const std::string estimates = EstimatesText(fit);

  // Nothing is written when neither side reached a usable accuracy. The result then carries the
  // key and kNoAccuracy but no coefficient text.
  if (newacc <= learners::numerics::kNoAccuracy && storedacc <= learners::numerics::kNoAccuracy) {
    Log(Level::Info, "Run Linearregression- Model parameters not updated - model quality too low!");
    out.accuracy = learners::numerics::kNoAccuracy;
    return out;
  }
  if (learners::numerics::ReplacesStored(newacc, storedacc)) {
    Log(Level::Info,
        "Run Linearregression- Model parameters updated with new coefficients and MAPE=" + platform::Fixed(newacc, 3));
    // A failed write returns accuracy -1 and no coefficient text.
    if (WriteModel(path, coeftext)) {
      out.err = platform::Error::Of("Error: Cannot write algorithm - Linearregression");
      out.accuracy = -1;
      return out;
    }
    out.accuracy = newacc;
    out.coefficients = coeftext;
    out.estimates = estimates;
    return out;
  }
  Log(Level::Info, "Run Linearregression- Model parameters not updated - older coefficients are better.");
  // The stored model stays on disk and its accuracy is reported, while the text fields describe
  // the new, unstored fit.
  out.accuracy = storedacc;
  out.coefficients = coeftext;
  out.estimates = estimates;
  return out;
}

// ---------------------------------------------------------------------------
// Prediction
// ---------------------------------------------------------------------------
platform::Result<Model> LoadModel(const std::string& path) {
  platform::Result<Model> r;
  if (path.empty()) {
    Log(Level::Warn, "readModel linearregression no path");
    r.err = platform::Error::Of(kNoPath);
    return r;
  }
  auto plain = store::sealing::DecryptFile(path, ModelPassphrase());
  // A decryption that succeeds but yields no text counts as a corrupt file, so an empty model
  // never reaches parsing.
  if (!plain.err && plain.value.empty()) plain.err = platform::Error::Corrupt("cannot decrypt model file " + path);
  if (plain.err) {
    Log(Level::Warn, "readModel linearregression - " + plain.err.text());
    r.err = plain.err;
    return r;
  }
  // A piece that does not parse (such as "null") reads as 0.
  r.value.coefficients = learners::numerics::ParseInputRow(plain.value);
  return r;
}

platform::Result<double> PredictRow(const Model& model, std::span<const double> raw, std::string_view Minmax,
                                    std::string_view Transformtype) {
  platform::Result<double> r;
  r.value = -1;
  std::vector<double> x = learners::numerics::PrepareInput(raw, Minmax, Transformtype);
  const auto& c = model.coefficients;
  // A one-coefficient model (what a refused fit stores) is a constant.
  if (c.size() <= 1) {
    r.value = c.empty() ? 0 : c[0];
    return r;
  }
  // Fewer inputs than features are accepted, and only the leading coefficients are used. With {c0,
  // c1, c2, c3}, a two-value row uses c0..c2, while a four-value row is refused.
  if (x.size() + 1 > c.size()) {
    r.err = platform::Error::InvalidInput("Linearregression: the input has " + std::to_string(x.size()) +
                                          " values, the model has " + std::to_string(c.size() - 1) +
                                          " feature coefficients");
    return r;
  }
  double s = c.empty() ? 0 : c[0];
  for (size_t i = 0; i < x.size(); ++i) s += c[i + 1] * x[i];
  r.value = s;
  return r;
}

platform::Result<double> PredictText(const Model& model, std::string_view inputdata, std::string_view Minmax,
                                     std::string_view Transformtype) {
  return PredictRow(model, learners::numerics::ParseInputRow(inputdata), Minmax, Transformtype);
}

platform::Result<double> PredictPlexa(const std::string& pk, std::string_view inputdata, int usedeploy,
                                      const std::string& filepathtomodels, std::string_view Minmax,
                                      std::string_view Transformtype) {
  // usedeploy chooses the folder through ModelFilePath. A load failure is logged here and returned
  // with -1.
  auto model = LoadModel(learners::numerics::ModelFilePath(filepathtomodels, pk, usedeploy));
  if (model.err) {
    Log(Level::Error, "PredictPlexa Linearregression -" + model.err.text());
    return {-1, model.err};
  }
  return PredictText(model.value, inputdata, Minmax, Transformtype);
}

}  // namespace zolt::learners::least_squares
