#pragma once
// The product's classifier: a random search over learning rate and
// regularisation for logistic regression, with a parameter file that carries
// the best accuracy and the search centre from one training run to the next,
// the encrypted model file (θ as a JSON array), and the prediction operation.
//
// Prediction comes in two steps so that callers who predict many rows with one
// model (the prediction endpoint's cache, the optimiser) read and decrypt the
// file once: LoadModel, then PredictLoaded as often as needed. Predict composes
// the two.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/logistic/logistic.h"
#include "platform/error.h"

namespace zolt::learners::logistic {

using Row = std::vector<double>;
using Rows = std::vector<Row>;

struct ConfusionMatrix {
  int positive = 0;
  int negative = 0;
  int truePositive = 0;
  int trueNegative = 0;
  int falsePositive = 0;
  int falseNegative = 0;
  double recall = 0;
  double precision = 0;
  double accuracy = 0;
};

// Counts and rates of `model` on the test rows: a row counts as predicted 1
// when its probability is at least `decisionBoundary`. Labels are read as whole
// numbers; only exactly 0 and 1 count as negative and positive.
platform::Result<ConfusionMatrix> Evaluate(const engine::logistic::Logistic& model, std::span<const Row> xTest,
                                           std::span<const double> yTest, double decisionBoundary);

struct TryResult {
  ConfusionMatrix cm;
  engine::logistic::Logistic model;
  platform::Error err;
};

// Trains one model (batch ascent, `iterations` passes, 0 meaning 250) and
// scores it on the test rows at `decisionBoundary`.
TryResult tryValues(double learningRate, double regularization, int iterations, double decisionBoundary,
                    std::span<const Row> xTrain, std::span<const Row> xTest, std::span<const double> yTrain,
                    std::span<const double> yTest);

// The best model of a search so far and the parameter text of the settings it
// was trained with (what the parameter file stores for the next search).
struct SearchBest {
  double accuracy = 0;  // a model must reach at least this to be taken
  bool have = false;
  engine::logistic::Logistic model;
  std::string params;
  // Takes the model when its accuracy is at least the best so far, so a later
  // equal one wins; NaN never wins.
  void Offer(double acc, engine::logistic::Logistic&& m, std::string settings);
};

struct RunResult {
  std::string key;  // model file name: base name of the training file + "_jsonlgt"
  double accuracy = -1;
  platform::Error err;
  engine::logistic::Logistic model;  // the best model of this run
};

// The search. `xTrain` and `xTest` are scaled to the unit range; with two or
// more features every row of both is divided by its length in place. Writes
// the parameter and model files when this is the first run or the new model is
// strictly more accurate than the stored one. `xTestCols`, `labels` and
// `thedates` are not used.
// With `storedCompetes` false the stored model was trained with other ranges or
// features than this training: the new model replaces it whatever the accuracies.
RunResult Run(Rows& xTrain, std::span<const double> yTrain, Rows& xTest, std::span<const Row> xTestCols,
              std::span<const double> yTest, std::span<const std::string> labels, std::span<const std::string> thedates,
              int modelruns, const std::string& filename, const std::string& filepathtomodels,
              bool storedCompetes = true);

// The parameter file pkey + "_.param": the accuracy of the stored model and the
// settings it was trained with.
struct StoredParams {
  std::vector<double> params;  // learning rate, regularisation, boundary candidate
  double mape = 0;             // accuracy of the stored model
};
// Fails with kNotFound when the file is missing (a first run), kCorrupt when it
// has no stored accuracy or fewer than three finite parameters, kIo when it
// cannot be read.
platform::Result<StoredParams> readparams(const std::string& pkey, const std::string& filepathtomodels);
// Writes pkey + "_.param": "mape,<mape %.3f>" and `params` on the second line.
platform::Error storeparams(const std::string& params, const std::string& pkey, const std::string& filepathtomodels,
                            double mape);

// θ as the model file's plain text, e.g. [0.12,-3.5,0.004].
platform::Result<std::string> EncodeTheta(std::span<const double> theta);
// Reads and decrypts a model file into a learner holding only θ.
platform::Result<engine::logistic::Logistic> restoreFromFile(const std::string& path);

// A model file read once; read-only afterwards, so it may be shared between threads.
struct LoadedModel {
  engine::logistic::Logistic model;  // only Parameters is set
};
// Reads fullpathtomodels + "/" + pk, or fullpathtomodels + "/deploy/" + pk when
// `usedeploy` is not 0.
platform::Result<LoadedModel> LoadModel(const std::string& pk, long long usedeploy,
                                        const std::string& fullpathtomodels);
// Probability of class 1 for one comma-separated input row, rounded to three
// decimals. With `fromplexa` 1 the row is raw: it is scaled with `minmax` (when
// given), divided by its length, and log-transformed when `transformtype` asks
// for it. On an error the value is −1.
platform::Result<double> PredictLoaded(const LoadedModel& m, std::string_view inputdata, int fromplexa,
                                       std::string_view minmax, std::string_view transformtype);
// The same for a row given as its numbers (what the text's pieces read as).
platform::Result<double> PredictLoadedRow(const LoadedModel& m, std::span<const double> row, int fromplexa,
                                          std::string_view minmax, std::string_view transformtype);
// LoadModel followed by PredictLoaded.
platform::Result<double> Predict(const std::string& pk, std::string_view inputdata, long long usedeploy,
                                 const std::string& fullpathtomodels, int fromplexa, std::string_view minmax,
                                 std::string_view transformtype);

}  // namespace zolt::learners::logistic
