#pragma once
// The linear-gradient learner family: a random search of the learning rate over
// gradient-descent fits, its parameter file and encrypted model file, and its
// prediction operation.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/linear/learn.h"
#include "platform/error.h"

namespace zolt::learners::linear_gradient {

// One fit of the search.
struct nodegr {
  engine::linear::predictSlice Predictor;
  double Mape = 0;
  double Alpha = 0;
};

struct RunResult {
  std::vector<nodegr> results;
  platform::Error err;
  std::string key;  // <base name>_jsonlgr, empty when the search produced nothing
  double accuracy = -1;
};

// `inputs` and `xtestmain` are the training and test rows scaled to the unit range,
// `y` and `ytest` the raw values, `mainfilepath` the models folder. `totruns` is not used.
// With `storedCompetes` false the stored model was trained with other ranges or
// features than this training: the new model replaces it whatever the accuracies.
RunResult Run(std::span<const std::vector<double>> inputs, std::span<const double> y,
              std::span<const std::vector<double>> xtestmain, std::span<const double> ytest,
              const std::string& filename, const std::string& depvar, int modelruns, int totruns, double searchtuner,
              const std::string& mainfilepath, bool storedCompetes = true);

// A model file read into memory, ready for many predictions.
struct Model {
  std::vector<double> Theta;
  std::vector<double> M;
  std::vector<double> S;
};

// The model file's plain text: {"Theta": [...], "M": [...], "S": [...]}, one-blank indented.
std::string ModelText(const engine::linear::predictSlice& p);
// Reads, decrypts and parses a model file.
platform::Result<Model> LoadModel(const std::string& path);
// Scales a raw row as at training (min/max string, "-log" transform) and predicts.
// An empty prepared row (the logarithm of a non-positive value) predicts theta0.
platform::Result<double> PredictRow(const Model& model, std::span<const double> raw, std::string_view Minmax,
                                    std::string_view Transformtype);
// The same from the comma-separated raw input text.
platform::Result<double> PredictText(const Model& model, std::string_view inputdata, std::string_view Minmax,
                                     std::string_view Transformtype);
// Loads `pk` from the models folder (or its "/deploy" subfolder when `usedeploy` is not 0)
// and predicts; on failure the value is -1.
platform::Result<double> PredictPlexa(const std::string& pk, std::string_view predictData, int usedeploy,
                                      const std::string& filepathtomodels, std::string_view Minmax,
                                      std::string_view Transformtype);

}  // namespace zolt::learners::linear_gradient
