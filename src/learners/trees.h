#pragma once
// The boosted-trees family, for regression and for classification: gradient-
// boosted trees grown by the tree library. Each model run draws settings (max
// depth, learning rate, row and column shares, min child weight, L2 penalty),
// grows trees on the fit rows and stops when the validation rows (the last
// fifth of the training rows) stop improving; the run with the lowest
// validation loss (squared error, or log-loss for classes) wins, and its
// settings are grown again on all training rows, with the rounds scaled to
// their number, and stored. The first run of a training repeats the settings
// stored by the last one.
//
// Files in the models folder M, with K the algorithm key:
//   M/K + "bt"          sealed: the library's JSON model
//   M/K + "bt_.param"   "mape,<accuracy>\n" + the settings as JSON
// A served row walks the trees natively (engine/trees/forest.h): no library
// object is made per prediction.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/trees/booster.h"
#include "engine/trees/forest.h"
#include "platform/error.h"

namespace zolt::learners::trees {

struct Model {
  engine::trees::Forest forest;  // forest.logistic: a classifier
};

struct RunResult {
  platform::Error err;
  std::string key;                // model file name
  double accuracy = 0;            // regression: forecast accuracy on the test rows; classes: validation accuracy
  std::vector<double> validation; // predictions of the validation rows by the fit-rows model
};

struct RegressionArgs {
  std::span<const std::vector<double>> trainRows, testRows;  // unit range
  std::span<const double> ytrain, ytest;
  std::string filename;
  std::string models;
  int modelruns = 1;
  double searchtuner = 0.8;
  bool storedCompetes = true;
};
RunResult RunRegression(const RegressionArgs& a);

// Classification always stores the model of this training: the driver judges
// it on this training's validation rows.
RunResult RunClassification(std::span<const std::vector<double>> rows, std::span<const double> labels,
                            const std::string& filename, const std::string& models, int modelruns);

// The threads one fit may use: the machine's cores shared among the fits
// running at the same time, at least one.
int FitThreads();

// The settings as the parameter file keeps them, and back.
std::string SettingsJson(const engine::trees::Settings& s);
platform::Result<engine::trees::Settings> ReadSettingsJson(std::string_view text);

platform::Result<Model> LoadModel(const std::string& path);
// One raw row: scaled with `minmax` when given, the logarithm when
// `transformtype` asks for it; one value per feature. A classifier returns the
// probability of class 1.
platform::Result<double> PredictRow(const Model& m, std::span<const double> raw, std::string_view minmax,
                                    std::string_view transformtype);
// A row already scaled and transformed as PredictRow does it.
platform::Result<double> PredictPrepared(const Model& m, std::span<const double> x);
platform::Result<double> PredictText(const Model& m, std::string_view inputdata, std::string_view minmax,
                                     std::string_view transformtype);

}  // namespace zolt::learners::trees
