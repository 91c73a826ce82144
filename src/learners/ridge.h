#pragma once
// The ridge learner family: ridge regression without a constant term, solved
// through the singular value decomposition of the column-scaled training matrix,
// a random search of the L2 penalty, its parameter and model files, and its
// prediction operation.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "learners/numerics.h"
#include "platform/error.h"

namespace zolt::learners::ridge {

// One training matrix with its factorisation; each Regress solves for one penalty
// and reuses the factorisation, so a penalty search factorises once.
class RidgeRegression {
 public:
  RidgeRegression(std::span<const std::vector<double>> X, std::span<const double> Y);
  ~RidgeRegression();
  RidgeRegression(RidgeRegression&&) noexcept;
  RidgeRegression& operator=(RidgeRegression&&) noexcept;

  // 1 on success, -1 when the matrix cannot be factorised (no rows or features,
  // ragged rows, values that are not finite, rows and values differing in number).
  int Regress(double l2penalty);

  // Per feature, the root mean square of its column (0 for a column of zeros).
  const std::vector<double>& Scales() const;
  double L2Penalty() const;
  // One coefficient per feature, on the features as given (the unit-range rows).
  // A column of zeros gets coefficient 0.
  const std::vector<double>& Coefficients() const;
  // X * Coefficients, Y - Fitted.
  const std::vector<double>& Fitted() const;
  const std::vector<double>& Residuals() const;
  // Per feature, the diagonal of the coefficient covariance sigma^2 * V D^2 V'.
  const std::vector<double>& StdErrs() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A search result.
struct noder {
  std::vector<double> Coefficients;
  double Mape = 0;
  double Penalty = 0;
};

struct RunResult {
  platform::Error err;
  std::string key;  // <base name>_jsonrdg
  double accuracy = -1;
};

// `XTrain` and `XTest` are rows scaled to the unit range, `YTrain`/`YTest` raw values,
// `mainfilepath` the models folder; `depvar` is not used. Each model is scored on the
// test rows exactly as the prediction operation sees them: XTest * Coefficients.
// With `storedCompetes` false the stored model was trained with other ranges or
// features than this training: the new model replaces it whatever the accuracies.
RunResult Run(std::span<const std::vector<double>> XTrain, std::span<const double> YTrain,
              std::span<const std::vector<double>> XTest, std::span<const double> YTest, const std::string& filename,
              const std::string& depvar, int modelruns, double searchtuner, const std::string& mainfilepath,
              bool storedCompetes = true);

// Forecast accuracy of rows * coefficients against `ytest` (exactly two test rows score
// "no usable accuracy").
double predict(std::span<const double> coefficients, std::span<const std::vector<double>> xtest,
               std::span<const double> ytest, double searchtuner);

// {"rows":2,"data":[0.5,-1.25]}; fails for values that are not finite numbers.
platform::Result<std::string> MarshalText(std::span<const double> coefficients);
// The numbers of the "data" array.
platform::Result<std::vector<double>> UnmarshalText(std::string_view text);
platform::Error writeProgram(const std::string& path, std::span<const double> coefficients);
platform::Result<std::vector<double>> readModel(const std::string& path);
// folder + "/" + pkey + "_.param": "penalty,<p>,mape,<a>".
platform::Result<learners::numerics::StoredParams> readparams(const std::string& pkey, const std::string& folder);
platform::Error storealpha(const std::string& pkey, const std::string& folder, double penalty, double accuracy);

// A model file read into memory.
struct Model {
  std::vector<double> coefficients;
};

platform::Result<Model> LoadModel(const std::string& path);
// Scales a raw row (min/max string, "-log" transform) and predicts sum coefficient * value,
// without a constant term. More input values than coefficients is an error.
platform::Result<double> PredictRow(const Model& model, std::span<const double> raw, std::string_view Minmax,
                                    std::string_view Transformtype);
platform::Result<double> PredictText(const Model& model, std::string_view inputdata, std::string_view Minmax,
                                     std::string_view Transformtype);
// Loads `pk` from the models folder (or its "/deploy" subfolder) and predicts; -1 on failure.
platform::Result<double> PredictPlexa(const std::string& pk, std::string_view inputdata, int usedeploy,
                                      const std::string& filepathtomodels, std::string_view Minmax,
                                      std::string_view Transformtype);

}  // namespace zolt::learners::ridge
