#pragma once
// The least-squares learner family: an ordinary-least-squares fit with a constant
// term, kept only when it scores better than the stored coefficients, and its
// prediction operation.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace zolt::learners::least_squares {

// Ordinary least squares with a constant term, solved by a column-pivoting QR
// factorisation (stable, and a constant or duplicated feature gets coefficient 0
// instead of breaking the solve).
class Ols {
 public:
  void AddObservation(double y, std::span<const double> x);
  // Refuses with fewer than three observations or fewer observations than
  // features + 1; after a refusal every coefficient reads as 0.
  platform::Error Fit();
  // constant + sum coefficient * value; fails with fewer than three observations, or
  // when the observations held values that are not finite numbers.
  platform::Result<double> Predict(std::span<const double> x) const;
  // 0 is the constant term, 1..features the feature coefficients.
  double Coefficient(size_t i) const;
  size_t Features() const { return features_; }
  size_t Observations() const { return ys_.size(); }
  bool Fitted() const { return !coefficients_.empty(); }
  const std::vector<double>& Coefficients() const { return coefficients_; }

 private:
  size_t features_ = 0;
  bool ragged_ = false;
  bool unusable_ = false;   // non-finite or ragged data: nothing can be predicted
  std::vector<double> xs_;  // row-major, features_ per observation
  std::vector<double> ys_;
  std::vector<double> coefficients_;  // empty until a successful fit
};

struct RunResult {
  platform::Error err;
  std::string key;  // <base name>_jsonlrg
  double accuracy = -1;
  std::string coefficients;  // the model file text of the new fit ("null" when refused)
  std::string estimates;     // the new coefficients with five decimals
};

// `inputs`, `xtestmain`: training and test rows scaled to the unit range; `y`, `ytest`:
// raw values; `mainfilepath`: the models folder. `depvar`, `modelruns`, `totruns` unused.
// With `storedCompetes` false the stored model was trained with other ranges or
// features than this training: the new model replaces it whatever the accuracies.
RunResult Run(std::span<const std::vector<double>> inputs, std::span<const double> y,
              std::span<const std::vector<double>> xtestmain, std::span<const double> ytest,
              const std::string& filename, const std::string& depvar, int modelruns, int totruns, double searchtuner,
              const std::string& mainfilepath, bool storedCompetes = true);

// Coefficients text: shortest exact numbers (exponent only below 1e-6 or from 1e21),
// joined by commas; "null" for a fit without coefficients.
std::string CoefficientsText(const Ols& fit);
// Parameter estimates text: five decimals each, joined by commas; empty without coefficients.
std::string EstimatesText(const Ols& fit);

// A model file read into memory: the constant term first, then one per feature.
struct Model {
  std::vector<double> coefficients;
};

// Reads and decrypts a model file (prints the readModel lines on failure).
platform::Result<Model> LoadModel(const std::string& path);
// Scales a raw row (min/max string, "-log" transform) and predicts. More input values
// than feature coefficients is an error, except for a constant-only model.
platform::Result<double> PredictRow(const Model& model, std::span<const double> raw, std::string_view Minmax,
                                    std::string_view Transformtype);
platform::Result<double> PredictText(const Model& model, std::string_view inputdata, std::string_view Minmax,
                                     std::string_view Transformtype);
// Loads `pk` from the models folder (or its "/deploy" subfolder) and predicts; -1 on failure.
platform::Result<double> PredictPlexa(const std::string& pk, std::string_view inputdata, int usedeploy,
                                      const std::string& filepathtomodels, std::string_view Minmax,
                                      std::string_view Transformtype);

}  // namespace zolt::learners::least_squares
