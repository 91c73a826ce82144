#pragma once
// The training entry points that the /training endpoint and stream training
// call: regression (all learner families) and classification (logistic).
#include <string>

#include "training/regression.h"
#include "training/classification.h"
#include "platform/error.h"
#include "platform/metrics.h"

namespace zolt::training {

// What a training hands back to its caller. After an error the texts are
// empty and `rows` is 0 (regression keeps the least-squares estimates).
struct TrainingOutcome {
  platform::Error err;
  std::string json;  // the record JSON (the info file's text)
  std::string algokey;
  std::string modelkey;  // the winning model file name
  std::string estimates;
  int rows = 0;
  bool cancelled = false;  // the caller stopped it through its progress
};

// The trainings this process finished, by kind and outcome, and how long
// they took (for /metrics). Index 0 is regression, 1 classification.
struct TrainingCounts {
  platform::metrics::Counter succeeded[2];
  platform::metrics::Counter failed[2];
  platform::metrics::Histogram seconds[2] = {platform::metrics::Histogram(platform::metrics::TrainingBuckets()),
                                             platform::metrics::Histogram(platform::metrics::TrainingBuckets())};
};
const TrainingCounts& Trainings();

// At start, before any training: finishes or removes what a killed process left
// of its trainings in `models` and its deploy folder (every key), and of every
// key the registry file `registry` knows in that key's own models folder.
void FinishInterruptedTrainings(const std::string& models, const std::string& registry = "zolt.db");

// Both wait for other trainings of the same algorithm key, stage every file and
// rename them into place only when the training succeeds: a failed or stopped
// training leaves the models folder and the registry as they were. With
// `progress` in the arguments, the searches report to it and stop when asked.

// Regression: runs the driver with the arguments unchanged; an error is
// printed as "doallxptraining - " + error text.
TrainingOutcome RunRegressionTraining(const training::regression::RegressionTrainingArgs& args);

// Classification: prints the debug line "dotraininglogistic", runs the driver;
// an error is printed as "dotraininglogistic - " + error text.
TrainingOutcome RunClassificationTraining(const training::classification::ClassificationTrainingArgs& args);

}  // namespace zolt::training
