#pragma once
// Regression training: load and scale a CSV file, train the five learner
// families one after the other, keep the family with the best forecast
// accuracy on the test rows and, when it passes the threshold, store it: y mean
// and y std files, predictions CSV, deploy copy or transfer, registry record
// and info file.
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "learners/programs.h"
#include "store/logtopic.h"
#include "training/steps.h"
#include "platform/error.h"
#include "platform/progress.h"

namespace zolt::training::regression {

// Status texts returned beside an error.
inline constexpr const char* kStatusNoData = training::steps::kStatusNoData;
inline constexpr const char* kStatusNoModel = "ERROR No Model";

// The arguments of a regression training, in the order callers know them.
struct RegressionTrainingArgs {
  std::string filename;  // training CSV path
  std::string depvar;    // dependent column name
  int modelruns = 25;    // model runs per searching family
  int deploy = 0;        // 0 none, 1 local deploy folder, 2 remote deploy folder, 3 remote models folder
  std::string zoltremotepath;
  std::string credsfile;
  int istarsk = 0;           // accepted, not used
  double searchtuner = 0.8;  // only reported
  std::string KAFKA_CONNECT_BOOTSTRAP_SERVERS;
  std::string LOGSTREAMTOPIC;  // empty: no log-topic messages
  store::logtopic::ProducerConfig Mainproducerconfig;
  std::string ZOLTHOST;
  int ZOLTPORT = -1;
  long long topicid = -999;
  std::string trainingdatafilepath;  // the models folder: every file of the run goes there
  std::string identifier;
  std::string minaccuracy;  // threshold percentage; empty or unparsable reads as 0
  std::string formattype;   // not empty: least squares is taken whatever won
  // Follows the training and may stop it (RunRegressionTraining installs it for
  // the searches); null: nobody watches.
  platform::TrainingProgress* progress = nullptr;

  store::logtopic::Target LogTarget() const;
};

struct RegressionTrainingResult {
  platform::Error err;
  std::string json;  // the record JSON, or a status text after an error
  std::string algokey;
  std::string modelkey;   // the winning model file name
  std::string estimates;  // least-squares parameter estimates
  int rows = 0;           // training rows
};

RegressionTrainingResult TrainRegression(const RegressionTrainingArgs& args);

// A regression family's outcome as the winner is chosen from it.
struct FamilyScore {
  const char* name;
  std::string key;
  double accuracy;
  double r2 = std::numeric_limits<double>::quiet_NaN();  // of the stored model on the test rows; NaN: unknown
};
// The index of the best of the regression families' scores, given in training
// order (0 least squares, 1 linear gradient, 2 genetic program, 3 boosting,
// 4 ridge, 5 trees): the first of learners::families::TieOrder() stays the best unless a later one
// is strictly better (genetic program, boosting, linear gradient, ridge, least
// squares, trees). Families beyond the scores given are left out, and so is a
// family whose squared error on the test rows is more than kErrorGuard times
// the lowest (by its R²): the forecast accuracy leaves out rows with a zero
// target or an error above 100 % and weighs small targets most, so a model
// with a few huge errors can score well on it.
inline constexpr double kErrorGuard = 1.5;
size_t ChooseBest(std::span<const FamilyScore> scores);

// The input text the driver hands a prediction operation for one scaled row:
// one value with six decimals, or several with five decimals joined by commas.
std::string RowText(std::span<const double> row);

// Predicts scaled rows with the learner named by `modelkey`'s suffix (tested in
// learners::families::Order::Training), loading the model once. A row that cannot be
// predicted gets -1.
std::vector<double> PredictScaledRows(const std::string& modelkey, const std::string& models,
                                      std::span<const std::vector<double>> rows);

}  // namespace zolt::training::regression
