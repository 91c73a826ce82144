#pragma once
// The steps the regression and the classification training drivers share:
// load and scale the CSV, train the families of one kind, check the threshold,
// write the predictions file, deploy, build the record and publish it. The
// drivers differ in their console texts, which they pass in or print around
// these steps.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "data/dataset.h"
#include "learners/families.h"
#include "platform/consolelog.h"
#include "platform/error.h"
#include "platform/progress.h"
#include "store/logtopic.h"

namespace zolt::training::steps {

// The status text both drivers return when the file gave no training rows.
inline constexpr const char* kStatusNoData = "ERROR No data.  Check if you have correct dependent variable specified.";

// The error both drivers return when their caller stopped the training.
inline constexpr const char* kCancelledText = "Training cancelled";

// ---- load and scale ----------------------------------------------------------

struct Prepared {
  data::Dataset data;         // empty when the file could not be loaded
  learners::families::TrainingSet set;  // views into `data` stay valid when Prepared moves
  std::string minmax;         // the training rows' ranges, one "min:max" per feature
};

// Loads `request.filename` (three quarters train, the rest test) and fills the
// rows of `request`: the training rows define the ranges and the test rows are
// scaled with that same min/max string, exactly as every later prediction
// scales its raw inputs, so test scores and the predictions file describe the
// model as it will be used. `withColumns` also fills the column form (the
// genetic-programming families). Prints "Minmax= ...".
Prepared LoadAndScale(learners::families::TrainingSet request, bool withColumns);

// Whether the models stored by the last training of this file may compete with
// new ones: only when its info file records the same min/max string and
// features as this training (a model is served with the ranges of the info
// file, so a model kept across a change of ranges would be served inputs it
// was never trained on). No readable info file: they may not.
bool StoredModelsCompete(const std::string& models, const std::string& algokey, const std::string& minmax,
                         const std::string& fieldnames);

// Whether there is anything to train on (a failed load leaves no rows).
bool HasTrainingData(const learners::families::TrainingSet& set);

// Every family writes into the models folder: it is created when missing.
void MakeModelsFolder(const std::string& models);

// ---- train ---------------------------------------------------------------------

// What became of a family's stored model in this training.
enum class Outcome {
  New,   // the search wrote a new model
  Kept,  // the stored model stays (it was at least as accurate)
  None,  // no model: the search failed or found nothing scorable
};

// How a classification family did: on the validation rows (the boundary is
// chosen there) and on the test rows at that boundary.
struct ClassScores {
  double boundary = 0.5;
  double validationAccuracy = 0;
  double validationLogLoss = 0;
  double testAccuracy = 0;
  double rocAuc = 0.5;
  double testLogLoss = 0;
};

struct Candidate {
  const learners::families::Entry* family;
  learners::families::Trained trained;
  Outcome outcome = Outcome::None;
  double seconds = 0;  // wall time of the family's search
  std::optional<ClassScores> classes;  // classification, when the family has a model
  std::optional<double> r2;            // regression: R² of the stored model on the test rows
};
using SkipFn = std::function<void(const learners::families::Entry& family, const platform::Error& err)>;

// Trains every family of `kind` one after the other, in table order; `skipped`
// is told of each search that failed. Each family's start and end go to this
// thread's training progress; once the training is asked to stop, no further
// family begins (the caller checks platform::progress::StopRequested()).
std::vector<Candidate> TrainFamilies(learners::families::Kind kind, learners::families::TrainingSet& set,
                                     const SkipFn& skipped);

// "new", "kept" or "none".
const char* OutcomeText(Outcome outcome);

// The leaderboard of one training: the winner's family (null when no model was
// stored) and per family in training order its accuracy on the test rows (null
// when it has none), its accuracy on its own validation rows when it has such
// rows and stored a new model (else null), whether it kept its stored model,
// its model key and the seconds its search took; for a family with a front of
// formulas (genetic programming) every formula of it. Changes no reply or record.
std::string LeaderboardJson(const std::string& algokey, std::span<const Candidate> candidates,
                            const Candidate* winner);
// Writes it to the models folder (a failure is only logged). Called once the
// winner is known, whatever the outcome of the training.
void WriteLeaderboard(const std::string& models, const std::string& algokey, std::span<const Candidate> candidates,
                      const Candidate* winner);

// ---- accept ----------------------------------------------------------------------

// Set when `accuracy` stays below `thresholdPercent` / 100:
// "Prediction Accuracy below threshold skipping model: Prediction Accuracy of
// Model=0.42, Threshold Accuracy=0.50".
platform::Error CheckThreshold(double accuracy, double thresholdPercent);

// Writes the predictions file of the test rows (as scaled, actual, predicted)
// and returns its path.
std::string WritePredictions(const Prepared& p, const std::string& algokey, std::span<const double> ypred);

// ---- deploy --------------------------------------------------------------------------

struct DeployTarget {
  int mode = 0;  // 0 none, 1 local deploy folder, 2 remote deploy folder, 3 remote models folder
  std::string models;
  std::string algokey;
  std::string modelkey;  // the model file name
  std::string remotepath;
  std::string credsfile;
};

// What differs between the drivers' deploy steps.
struct DeployTexts {
  platform::Stamp stamp;
  const char* localModels;       // DeployedTo of mode 0; null: the models folder itself
  const char* localDeploy;       // DeployedTo of mode 1; null: the deploy folder itself
  bool warnWhenFolderExists;     // mode 1 warns about an existing deploy folder too
  const char* remoteDeployLine;  // console line when sending to the remote deploy folder failed
  const char* remoteModelsLine;  // likewise for the remote models folder
  bool lineWithError;            // the transfer's error text follows those lines
};

// Copies or sends the model file as `mode` asks; returns DeployedTo.
std::string Deploy(const DeployTarget& target, const DeployTexts& texts);

// Remote modes: the info file follows the model once the record is written.
void SendInfoFile(const DeployTarget& target);

// ---- record and publish ---------------------------------------------------------------

struct Record {
  learners::families::Kind kind = learners::families::Kind::Regression;
  std::string algokey;
  std::string modelkey;
  std::string depvar;
  double accuracy = 0;  // already rounded to three decimals
  std::string filename;
  std::string fieldnames;
  std::string predictionsFile;
  int deploy = 0;
  std::string deployedTo;
  std::string models;
  double ymean = 0;  // regression only
  double ystd = 0;   // regression only
  std::string identifier;
  double threshold = 0;  // as a fraction
  std::string minmax;
  std::string algorithm;  // the family's name
  std::string estimates;
  int hasConstantTerm = 0;
  double boundary = 0.5;  // classification: p >= boundary means class 1
};

// The record in the info file's layout. Classification records name the
// accuracy before the dependent variable, carry no y mean and spread, and end
// with "DecisionBoundary" (readers of older files without it take 0.5).
std::string RecordJson(const Record& r);

// Prints the record, writes it into the info file and, once the training's
// staged files are all in place (platform::AfterStagedWrites), to the registry
// under `algokey`; returns the info file's error.
platform::Error StoreRecord(const std::string& models, const std::string& algokey, const std::string& json);

// Writes the mean (or population standard deviation) of the raw training values
// with three decimals to M/K_.ymean (M/K_.ystd) and returns the exact value, or
// -999 when the file cannot be written (logged, and mirrored to the log topic).
double StoreYMean(std::span<const double> ytrain, const std::string& models, const std::string& algokey,
                  long long topicid, const store::logtopic::Target& log);
double StoreYStd(std::span<const double> ytrain, const std::string& models, const std::string& algokey,
                 long long topicid, const store::logtopic::Target& log);

}  // namespace zolt::training::steps
