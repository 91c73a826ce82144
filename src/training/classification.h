#pragma once
// Classification training: load and scale a CSV file whose dependent column
// holds 0 and 1, search logistic-regression models, and when the best passes
// the threshold store it: predictions CSV, deploy copy or transfer, registry
// record and info file.
#include <span>
#include <string>
#include <vector>

#include "learners/families.h"
#include "training/steps.h"
#include "platform/error.h"
#include "platform/progress.h"

namespace zolt::training::classification {

// The arguments of a classification training, in the order callers know them.
struct ClassificationTrainingArgs {
  std::string filename;  // training CSV path
  std::string depvar;    // dependent column (values 0 or 1)
  int modelruns = 25;
  int deploy = 0;  // 0 none, 1 local deploy folder, 2 remote deploy folder, 3 remote models folder
  std::string zoltremotepath;
  std::string credsfile;
  double searchtuner = 0.8;  // accepted, not used
  std::string filepathtomodels;
  long long topicid = -999;  // accepted, not used
  std::string identifier;
  std::string minaccuracy;  // threshold percentage; empty or unparsable reads as 0
  // Follows the training and may stop it (RunClassificationTraining installs it
  // for the search); null: nobody watches.
  platform::TrainingProgress* progress = nullptr;
};

struct ClassificationTrainingResult {
  platform::Error err;
  std::string json;  // the record JSON, or a status text after an error
  std::string algokey;
  std::string modelkey;
  std::string estimates;  // θ, seven decimals each, joined by commas
  int rows = 0;           // training rows
};

inline constexpr const char* kStatusNoData = training::steps::kStatusNoData;

ClassificationTrainingResult TrainClassifier(const ClassificationTrainingArgs& args);

// The input text of one test row for the prediction operation: every value
// with six decimals, joined by commas.
std::string RowText(std::span<const double> row);

// θ as the record shows it: seven decimals each, joined by commas.
using learners::families::EstimatesText;

}  // namespace zolt::training::classification
