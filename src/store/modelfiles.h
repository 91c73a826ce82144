#pragma once
// Names and small files of a model in a models folder M. With algorithm key K
// and model file name A (K + learner suffix):
//   M/A                 encrypted model (written by the learner)
//   M/A_.param          learner parameter file
//   M/K_.info           info file (M/K_.infow when writing the info file failed)
//   M/K_.ymean, _.ystd  y mean / y standard deviation, three decimals, no line end
//   M/K_predictions.csv test rows with actual and predicted values
//   M/deploy/A          local deploy copy
// Paths are joined with "/".
#include <optional>
#include <string>

#include "platform/error.h"

namespace zolt::store::modelfiles {

// Learner suffixes of model file names.
inline constexpr const char* kLogistic = "lgt";        // logistic regression
inline constexpr const char* kLinearGradient = "lgr";  // linear regression by gradient descent
inline constexpr const char* kLeastSquares = "lrg";    // least-squares linear regression
inline constexpr const char* kRidge = "rdg";           // ridge regression
inline constexpr const char* kNeural = "nn";           // feed-forward network (prediction only)
inline constexpr const char* kGp = "gp";               // genetic program
inline constexpr const char* kBoosted = "gb";          // gradient boosting over programs
inline constexpr const char* kL2Logistic = "lgn";      // L2 logistic regression by Newton's method
inline constexpr const char* kTrees = "bt";            // gradient-boosted trees

// Last path element of the CSV path (after the last '/' or '\'), without its
// extension, followed by "_json": C:\data\iris.csv -> iris_json,
// ./in/sales.2022.csv -> sales.2022_json, readings -> readings_json.
std::string AlgorithmKey(const std::string& csvpath);
// K + suffix, e.g. ModelFileName("iris_json", kLogistic) == "iris_jsonlgt".
std::string ModelFileName(const std::string& algokey, const std::string& suffix);

std::string ModelPath(const std::string& models, const std::string& modelfile);
std::string ParamPath(const std::string& models, const std::string& modelfile);
std::string DeployFolder(const std::string& models);  // M + "/deploy"
std::string DeployPath(const std::string& models, const std::string& modelfile);
std::string InfoPath(const std::string& models, const std::string& algokey);
std::string InfoFallbackPath(const std::string& models, const std::string& algokey);
std::string YMeanPath(const std::string& models, const std::string& algokey);
std::string YStdPath(const std::string& models, const std::string& algokey);
std::string PredictionsPath(const std::string& models, const std::string& algokey);
// Every family's outcome of the last training: K_leaderboard.json.
std::string LeaderboardPath(const std::string& models, const std::string& algokey);

// Writes M/K_.info (created or truncated, 0644); when that fails writes the same
// bytes to M/K_.infow. The error is set only when both writes failed (it is the
// fallback's error); `used_fallback` tells whether the fallback was written.
platform::Error WriteInfoFile(const std::string& models, const std::string& algokey, const std::string& bytes,
                              bool* used_fallback = nullptr);

// Whether `key` names a file inside one folder: no "/", "\" or NUL. Endpoints
// whose folder is fixed refuse other keys, so a key cannot reach outside it.
bool IsPlainKey(const std::string& key);

// Run by every reader of an info file before reading it: when M/K_.infow exists
// it replaces M/K_.info. Failures are ignored (the read then reports them).
void RecoverInfoFallback(const std::string& models, const std::string& algokey);

// The y mean / y standard deviation files: the value with three decimals and
// no line end. Reads return the whole text.
platform::Error WriteYMean(const std::string& models, const std::string& algokey, double mean);
platform::Error WriteYStd(const std::string& models, const std::string& algokey, double stddev);
platform::Result<std::string> ReadYMean(const std::string& models, const std::string& algokey);
platform::Result<std::string> ReadYStd(const std::string& models, const std::string& algokey);

// What prediction and the optimiser need from the info file.
struct InfoPlexa {
  platform::Error err;
  std::string modelfile;  // Algo
  std::string ymean;      // y mean text, filled only when islogistic == "0"
  std::string ystd;       // y std text, likewise
  std::string depvar;     // DependentVariable
  std::string csvpath;    // Filename
  // What the inference protocol reads besides (empty or absent when not stored).
  std::string fieldnames;                  // Fieldnames
  std::string minmax;                      // Minmax: the training ranges
  std::string created;                     // Created
  std::optional<double> decision_boundary;  // DecisionBoundary of classifiers
};

// Reads the info file of `algokey` from `fullpathtomodels` (never from its deploy
// folder: `usedeploy` is accepted and not used). With islogistic exactly "0" the
// y mean and y std files are read first and must exist. Console lines use the
// short time form.
InfoPlexa ReadModelInfo(const std::string& algokey, long long usedeploy, long long topicid,
                            const std::string& fullpathtomodels, const std::string& islogistic);

}  // namespace zolt::store::modelfiles
