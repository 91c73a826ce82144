#pragma once
// The learner families in one table. A row per model-file suffix says what the
// family is (regression, classification, prediction only), its name in records,
// the console text when its training fails, how to train it and how to load a
// stored model of it. The training drivers, the choice of a loader by model file
// name and the prediction layer all read this table, so adding or changing a
// family means editing its row and its adapter in families.cpp.
//
// The adapters only call the learners' own Run, LoadModel and row predictors;
// the table adds no arithmetic.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "learners/numerics.h"
#include "platform/error.h"

namespace zolt::learners::l2_logistic {
struct Model;
}
namespace zolt::learners::trees {
struct Model;
}

namespace zolt::learners::families {

using learners::numerics::Rows;

// What a loader yields; gp and gb models share one loader (Gp).
enum class Family {
  None,            // no known suffix: nothing is predicted
  Gp,              // "_jsongb" or "_jsongp": genetic program or boosting over programs
  Logistic,        // "_jsonlgt"
  LinearGradient,  // "_jsonlgr"
  LeastSquares,    // "_jsonlrg"
  Neural,          // "_jsonnn"
  Ridge,           // "_jsonrdg"
  L2Logistic,      // "_jsonlgn"
  Trees,           // "_jsonbt": boosted trees, a regressor or a classifier
};

enum class Kind { Regression, Classification, PredictionOnly };

// ---- training -----------------------------------------------------------------

// Everything a family's search reads. The rows are scaled to the unit range with
// the training rows' min/max string (the test rows with that same string); the
// columns are the same data column by column for the genetic-programming
// families. Classification families fit on the training rows before the last
// fifth and judge their settings on that fifth (learners/validation.h).
struct TrainingSet {
  Rows trainRows;
  Rows testRows;
  Rows trainCols;
  Rows testCols;
  std::span<const double> ytrain;  // raw dependent values
  std::span<const double> ytest;
  // The training rows' raw feature columns and the min/max text that scales
  // them (the programs family evolves on raw values; empty when not given).
  std::span<const std::vector<double>> rawTrainCols;
  std::string minmax;
  std::span<const std::vector<double>> rawTestCols;  // passed to the logistic search, not read
  std::span<const std::string> labels;               // likewise
  std::span<const std::string> dates;                // likewise
  std::string filename;                              // training CSV path: names the model files
  std::string depvar;
  std::string models;  // the models folder
  int modelruns = 1;   // at least 1
  double searchtuner = 0.8;
  // False when the models stored by an earlier training were trained with other
  // ranges or features: they are then replaced instead of competing.
  bool storedCompetes = true;
};

// One formula of a family's Pareto front: no other formula its search found is
// at once at most as complex and at most as wrong on the validation rows.
struct FrontFormula {
  size_t complexity = 0;  // nodes of the formula's tree
  double validationAccuracy = learners::numerics::kNoAccuracy;
  double testAccuracy = learners::numerics::kNoAccuracy;
  double validationR2 = 0;  // NaN when it cannot be told
  double testR2 = 0;
  std::string formula;    // over the raw inputs, named as in the training file
  bool selected = false;  // the one the family chose to store
};

// The outcome of one family's search. `key` is the model file name (set even
// when the search failed); `accuracy` is kNoAccuracy after a failure.
struct Trained {
  platform::Error err;
  std::string key;
  double accuracy = learners::numerics::kNoAccuracy;
  // On the family's own validation rows (held out of the training rows), for
  // the families that have them; kNoAccuracy otherwise.
  double validation = learners::numerics::kNoAccuracy;
  std::string estimates;  // least squares: coefficients; logistic: θ (EstimatesText)
  // Classification: the probabilities of the validation rows from a model that
  // did not see them, when the stored model did (it was fitted again on all
  // training rows); empty when the stored model itself never saw them.
  std::vector<double> validationProbabilities;
  // The genetic-programming family's front in order of rising complexity;
  // empty for the other families.
  std::vector<FrontFormula> front;
};

using TrainFn = Trained (*)(TrainingSet& set);

// ---- loaded models ------------------------------------------------------------

// A model loaded by its learner's own loader; read-only and safe to use from
// several threads at once.
class Model {
 public:
  virtual ~Model() = default;
  virtual Family family() const = 0;
  // Whether the model may be kept for later requests.
  virtual bool Cacheable() const { return true; }
  // Whether it predicts the probability of class 1 (the classification reply).
  virtual bool Classifier() const { return false; }
  // Predicts one row from the comma-separated raw input text in feature order
  // (pieces that are not numbers read as 0). The row is scaled with `minmax` and
  // transformed by `transformtype` exactly as the learner does. Logistic models
  // return the probability of class 1 (the row taken as raw input from outside
  // training). Console lines the learner prints for a single prediction (the
  // neural network's diagnostics) are left out when `quiet`.
  virtual platform::Result<double> PredictText(std::string_view inputdata, std::string_view minmax,
                                               std::string_view transformtype, bool quiet = false) const = 0;
  // Predicts `out.size()` rows given one after the other in `rows` (raw
  // values, `width` per row) into `out`, each exactly as PredictText predicts
  // the row from its text, quietly. Stops at the first row that fails; the
  // error names the row, and its code says whose the failure is:
  // kInvalidInput when the row's own values cannot be predicted, any other
  // code when the model (or reading it) failed. Rows every family refuses are
  // refused here, before the family sees them: a value that is not a finite
  // number, and, when the min/max string fits the width and `transformtype`
  // asks for the logarithm, a value whose scaled value has none (at or below
  // the feature's training minimum, or any value of a feature that was
  // constant in training), which PredictText would predict from a row of
  // nothing.
  platform::Error PredictRows(std::span<const double> rows, size_t width, std::string_view minmax,
                              std::string_view transformtype, std::span<double> out) const;
  // The family's batch predictor behind PredictRows, for rows it has checked.
  // The default writes each row as text (shortest form, which reads back to
  // the same numbers); the families whose row predictor takes numbers override
  // it and read the min/max string once per batch.
  virtual platform::Error PredictBatch(std::span<const double> rows, size_t width, std::string_view minmax,
                                       std::string_view transformtype, std::span<double> out) const;
};

using Loaded = platform::Result<std::shared_ptr<const Model>>;
// `path` is the model file; the learners that take the folder and the deploy
// flag instead get those. On failure the learner has printed its console lines.
using LoadFn = Loaded (*)(const std::string& folder, long long usedeploy, const std::string& modelfile,
                          const std::string& path);

// ---- the table ----------------------------------------------------------------

struct Entry {
  const char* suffix;  // model file = algorithm key + suffix (store::modelfiles::k...)
  Family family;
  Kind kind;
  const char* name;          // MachineLearningAlgorithm of the record; "" when never trained
  const char* skipText;      // console text before the error when the search failed
  const char* predictWords;  // names the family in the prediction service's error lines
  TrainFn train;             // null for families that are only predicted
  LoadFn load;
};

// Every family, regression ones in their training order first.
std::span<const Entry> All();
// The families of one kind, in table order (regression: least squares, linear
// gradient, genetic program, boosting, ridge, trees; classification: logistic,
// L2 logistic, trees). The trees family has a row of each kind.
std::vector<const Entry*> OfKind(Kind kind);
// The first row of a suffix, or null.
const Entry* BySuffix(std::string_view suffix);
// The first row whose loader is `family`, or null for Family::None.
const Entry* ByFamily(Family family);
// True when `family` has rows of both kinds (the trees): only its loaded
// model tells whether a file is a classifier.
bool TrainsBothKinds(Family family);

// The suffixes of the regression families in the order ties are broken: the
// first listed stays the winner unless a later one is strictly better.
std::span<const char* const> TieOrder();

// ---- choosing a loader by model file name ---------------------------------------

// The order in which "_json" + suffix is looked for in a model file name; the
// first one the name contains wins. Each caller keeps its own order, which only
// matters for names that contain two suffixes.
enum class Order {
  Plexapredict,  // gb/gp, lgt, lgr, lrg, nn, rdg
  Optimiser,     // gb/gp, lgt, lgr, nn, rdg, lrg
  Training,      // lgr, gp/gb, nn, rdg, lrg (test rows of a regression training)
};
Family SelectFamily(std::string_view modelfile, Order order = Order::Plexapredict);

// The words that name a family in the prediction service's error lines, e.g.
// "Linear regression predict error"; empty for Family::None.
const char* FamilyWords(Family family);

// Loads `modelfile` with the loader of `family`; an error for Family::None.
Loaded Load(Family family, const std::string& folder, long long usedeploy, const std::string& modelfile,
            const std::string& path);

// The learner's own model behind a loaded one, for callers that show what a
// model computes; null when `model` belongs to another family.
const l2_logistic::Model* L2LogisticOf(const Model& model);
const trees::Model* TreesOf(const Model& model);

// θ as the classification record shows it: seven decimals each, joined by commas.
std::string EstimatesText(std::span<const double> theta);

}  // namespace zolt::learners::families
