#pragma once
// The two genetic-programming learner families of regression training:
// plain symbolic regression (Run, model key <base>_jsongp) and gradient
// boosting over programs (SearchBoosting, <base>_jsongb). Each tries several model runs
// with different tuning parameters and picks its model (the plain family: the
// formula its front's rule selects on validation rows; boosting: the run best
// on the test rows), scores it on the test rows with the forecast accuracy,
// and replaces the model stored by earlier trainings of the same file only
// when the new one is strictly more accurate.
//
// Files in the models folder M:
//   M/<base>_jsongp         encrypted {"flavor":"vanilla","model":<program>}
//   M/<base>_jsongp_.param  "mape,0.912\n" + the GPConfig JSON
//   M/<base>_jsongb         encrypted {"flavor":"boosting","model":<boosting>}
//   M/<base>_jsongb_.param  "mape,0.912\n" + the boosting parameter text
//
// Prediction is split in two so that callers predicting many rows load once:
// LoadModel reads, decrypts and parses a model file into a Model, PredictRow
// predicts one raw row with it; Predict composes the two.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/gp/boosting.h"
#include "engine/gp/gp.h"
#include "learners/numerics.h"
#include "store/logtopic.h"
#include "platform/error.h"

namespace zolt::learners::programs {

// This driver namespace shares its last name with the engine's ::kelvo, where
// an unqualified kelvo:: would mean this one; the engine is named by the alias.

using Columns = engine::gp::Columns;

// ---- plain family -----------------------------------------------------------

// One model run of the plain family.
struct nodegp {
  std::optional<engine::gp::Program> model;  // absent when the run produced no program
  double mape = 0;
  engine::gp::GPConfig bestconfig;
};

// One formula of a training's Pareto front: no other formula the runs found
// is at once at most as large and at most as wrong on the validation rows.
struct FrontFormula {
  engine::gp::Program model;  // as the model file would hold it (reads scaled inputs)
  engine::gp::Op raw;         // the same over raw inputs when it evolved on them, else null
  size_t complexity = 0;      // nodes of the evolved tree, without its line a + b x tree
  double validationError = 0;  // mean squared error on the validation rows
  double validationAccuracy = learners::numerics::kNoAccuracy;  // forecast accuracy; kNoAccuracy without such rows
  double testAccuracy = learners::numerics::kNoAccuracy;
  double validationR2 = 0;  // NaN when it cannot be told
  double testR2 = 0;
  int run = 0;  // the model run that found it (1-based)
};

struct RunResult {
  std::vector<nodegp> results;  // each run's best program on its ranking rows, best on the test rows first
  platform::Error err;
  std::string key;  // <base>_jsongp
  int runs = 0;     // number of model runs made
  double accuracy = 0;
  // The Pareto front of every run's formulas by complexity against validation
  // error, in order of rising complexity, and the one the family selected
  // (SelectFormula): the program stored when it beats the stored model.
  std::vector<FrontFormula> front;
  std::optional<size_t> selected;  // index into front; none when no formula could be scored
};

// The rule that picks the stored program from a front (in order of rising
// complexity, validation errors falling): the simplest formula whose
// validation error is at most kSelectionTolerance above the lowest one (plus
// the level of rounding, `floor`). The lowest error alone would prefer a
// larger formula that fits the validation rows' noise slightly better.
inline constexpr double kSelectionTolerance = 0.05;
size_t SelectFormula(std::span<const FrontFormula> front, double floor);

// A front formula written over the raw inputs as the model reads them, with
// six significant digits; `names` are the inputs' names (missing ones are
// written x0, x1, ...). The error text when the program cannot be written.
std::string FormulaText(const FrontFormula& f, std::string_view minmax, std::span<const std::string> names);

// The raw training columns and the min/max text that scaled them. Programs
// evolve on raw values when both are given and agree with the scaled columns
// (a law such as x1*x2 needs no constants there, while over unit-scaled
// columns it needs four); the stored program reads scaled values as before.
struct RawColumns {
  std::span<const std::vector<double>> train;
  std::string_view minmax;
};

// `XCols`/`XTestCols` are the scaled training/test columns, `YTrain`/`YTest` the
// raw targets, `models` the models folder. `totruns` only shows in progress
// lines; `simple` is not read.
// With `storedCompetes` false the stored model was trained with other ranges or
// features than this training: the new model replaces it whatever the accuracies.
RunResult Run(const Columns& XCols, std::span<const double> YTrain, const Columns& XTestCols,
              std::span<const double> YTest, const std::string& filename, const std::string& depvar, int modelruns,
              int totruns, int simple, double searchtuner, const std::string& models, bool storedCompetes = true,
              const RawColumns& raw = {});

// ---- boosting family --------------------------------------------------------

// The boosting settings; the parameter text's JSON keys are the field names.
struct BoostingSettings {
  std::string flavor = "boosting";
  std::string lossName = "mse";
  std::string evalName;
  double parsimonyCoeff = 0;
  bool polishBest = true;
  // No division: a round's program is fitted on part of the rows, and a
  // quotient whose divisor nears zero between them spikes on other rows
  // (validation, test, served rows), ending runs early and spoiling scores.
  std::string funcs = "min,max,add,sub,mul";
  double constMin = -5;
  double constMax = 5;
  double pConst = 0;
  double pFull = 0;
  double pLeaf = 0;
  unsigned minHeight = 3;
  unsigned maxHeight = 5;
  unsigned nPops = 1;
  unsigned popSize = 0;
  unsigned nGenerations = 0;
  double pHoistMut = 0;
  double pSubtreeMut = 0;
  double pPointMut = 0;
  double pointMutRate = 0;
  double pSubtreeCross = 0;
  unsigned nRounds = 0;
  unsigned nEarlyStoppingRounds = 4;
  double learningRate = 0;
  bool lineSearch = true;
  double rowSampling = 1;
  double colSampling = 1;
  bool useBestRounds = true;
  unsigned monitorEvery = 1;
  int64_t seed = 0;
  bool verbose = false;
  std::string ignoredCols;
  std::string outputPath;
  std::string targetCol;
  std::string valPath;
};

// The parameter text of a settings record (the fixed layout of the parameter file).
std::string ParamText(const BoostingSettings& c);

struct NewFitCmdResult {
  BoostingSettings cmd;
  std::string text;  // ParamText(cmd)
  BoostingSettings copy;
};
// Fresh settings (perturb false) or settings drawn around `prev`.
NewFitCmdResult newFitCmd(bool perturb, const BoostingSettings& prev = {});

// One model run of the boosting family.
struct node {
  std::shared_ptr<engine::gp::GradientBoosting> model;  // null when the run failed
  double mape = 0;
  double validation = learners::numerics::kNoAccuracy;  // on the validation rows; kNoAccuracy without them
  BoostingSettings bestconfig;
  BoostingSettings fc;
  std::string sbfit;
};

struct RungbResult {
  std::vector<node> results;  // best first
  platform::Error err;
  std::string key;  // <base>_jsongb
  double accuracy = 0;
};

// The same arguments as Run; `runs` is not read.
// With `storedCompetes` false the stored model was trained with other ranges or
// features than this training: the new model replaces it whatever the accuracies.
RungbResult SearchBoosting(const Columns& XCols, std::span<const double> YTrain, const Columns& XTestCols,
                  std::span<const double> YTest, const std::string& filename, const std::string& depvar, int modelruns,
                  int totruns, int runs, double searchtuner, const std::string& models, bool storedCompetes = true);

// Fits one set of boosting settings and scores it on the test rows. Early
// stopping and the best-round cut validate on the last fifth of the training
// rows (the model is fitted on the rest), never on the test rows.
struct DogbResult {
  std::shared_ptr<engine::gp::GradientBoosting> model;
  double mape = -1;
  double validation = learners::numerics::kNoAccuracy;  // on the validation rows; kNoAccuracy without them
  platform::Error err;
};
DogbResult FitBoostingRun(const BoostingSettings& c, const Columns& XCols, std::span<const double> YTrain, const Columns& XTestCols,
                std::span<const double> YTest, double searchtuner);

// ---- parameter files ---------------------------------------------------------

// Reading a parameter file fails with kNotFound when it is missing (a first
// training), kCorrupt when its "mape,<accuracy>" line or its settings cannot be
// read, and kIo when the file cannot be read.

// The stored settings of the plain family and the accuracy of their model.
struct GPParams {
  engine::gp::GPConfig config;
  double accuracy = -1;
};
platform::Result<GPParams> readparams(const std::string& models, const std::string& key);
platform::Error storeparams(const std::string& models, const std::string& key, const engine::gp::GPConfig& config,
                            double accuracy);

// The stored boosting settings and the accuracy of their model; a JSON part
// that is not an object is kCorrupt.
struct GBParams {
  BoostingSettings cmd;
  double accuracy = -1;
};
platform::Result<GBParams> readparamsGB(const std::string& models, const std::string& key);
platform::Error storeparamsGB(const std::string& models, const std::string& key, const std::string& text,
                              double accuracy);

// ---- model files and prediction ----------------------------------------------

// A model file read into memory. Neither member is set for an unknown flavor
// or a model that could not be decoded ("empty").
struct Model {
  std::string flavor;
  std::optional<engine::gp::Program> program;                    // "vanilla"
  std::shared_ptr<const engine::gp::GradientBoosting> boosting;  // "boosting"
  bool Empty() const { return !program && !boosting; }
};

platform::Error writeProgram(const std::string& path, const engine::gp::Program& program);
platform::Error writeGradientBoosting(const std::string& path, const engine::gp::GradientBoosting& gb);

// Reads, decrypts and decodes a model file. Decryption and JSON errors are
// returned; an undecodable model or an unknown flavor gives an empty Model
// without error.
platform::Result<Model> readModel(const std::string& path);
// Same as readModel (the name the prediction service and the optimiser use).
inline platform::Result<Model> LoadModel(const std::string& path) { return readModel(path); }

// Predicts one raw row: min/max scaling when `minmax` is not empty, then the
// logarithm when `transformtype` (lower-cased, split at "-") has exactly two
// parts and the second is "log". An empty model predicts -1 without error.
platform::Result<double> PredictRow(const Model& model, std::span<const double> raw, std::string_view minmax,
                                    std::string_view transformtype);

// Loads `key` from the models folder (its "/deploy" subfolder when `deploy` is
// not 0) and predicts the comma-separated raw `inputdata`; -1 on failure.
platform::Result<double> Predict(const std::string& key, std::string_view inputdata, int deploy,
                                 const std::string& models, std::string_view minmax, std::string_view transformtype);

// ---- y mean and standard deviation files -------------------------------------


}  // namespace zolt::learners::programs
