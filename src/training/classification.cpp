#include "training/classification.h"

#include <algorithm>

#include "learners/numerics.h"
#include "learners/logistic.h"
#include "learners/validation.h"
#include "store/modelfiles.h"
#include "training/steps.h"
#include "platform/consolelog.h"
#include "platform/numfmt.h"

namespace zolt::training::classification {

using learners::logistic::LoadModel;
using learners::logistic::PredictLoaded;

namespace {

using platform::Level;
using platform::Stamp;

void Line(Level level, const std::string& m) { platform::Log(level, Stamp::Short, m); }

// The deploy step's texts of classification training.
constexpr training::steps::DeployTexts kDeployTexts = {Stamp::Short,
                                                  "Local Machine Models Folder",
                                                  "Local Machine Deploy Folder",
                                                  false,
                                                  "Runall Logisticregression deploying to remote machine",
                                                  "Runall Logisticregression deploying to remote machine folder",
                                                  false};

learners::families::TrainingSet Request(const ClassificationTrainingArgs& a) {
  learners::families::TrainingSet s;
  s.filename = a.filename;
  s.depvar = a.depvar;
  s.models = a.filepathtomodels;
  s.modelruns = std::max(a.modelruns, 1);  // at least one model to choose from
  s.searchtuner = a.searchtuner;
  return s;
}

ClassificationTrainingResult Failed(platform::Error err, const char* status) {
  ClassificationTrainingResult out;
  out.err = std::move(err);
  out.json = status;
  return out;
}

// A family's model predicts `rows` (scaled to the unit range) through the
// same loader and row predictor as served requests; -1 where it cannot.
std::vector<double> StoredModelProbabilities(const learners::families::Entry& family, const std::string& key,
                                             const std::string& models, std::span<const std::vector<double>> rows) {
  auto loaded = learners::families::Load(family.family, models, 0, key, store::modelfiles::ModelPath(models, key));
  std::vector<double> probs;
  probs.reserve(rows.size());
  for (const auto& row : rows)
    probs.push_back(loaded.err ? -1.0 : loaded.value->PredictText(RowText(row), "", "", true).value);
  return probs;
}

// Scores every family that produced a model: its boundary and accuracy on the
// validation rows (by a model that did not see them), then the stored model on
// the test rows at that boundary.
void ScoreFamilies(std::vector<training::steps::Candidate>& candidates, const training::steps::Prepared& p) {
  const auto split = learners::validation::TailSplit(p.set.trainRows, p.set.ytrain);
  const auto valX = split.validate ? split.valX : split.fitX;
  const auto valY = split.validate ? split.valY : split.fitY;
  for (auto& c : candidates) {
    if (c.trained.err || c.trained.key.empty()) continue;
    std::vector<double> val = c.trained.validationProbabilities;
    if (val.size() != valY.size()) val = StoredModelProbabilities(*c.family, c.trained.key, p.set.models, valX);
    const auto test = StoredModelProbabilities(*c.family, c.trained.key, p.set.models, p.set.testRows);
    training::steps::ClassScores s;
    s.boundary = learners::validation::ChooseBoundary(val, valY);
    s.validationAccuracy = learners::validation::Accuracy(val, valY, s.boundary);
    s.validationLogLoss = learners::validation::LogLoss(val, valY);
    s.testAccuracy = learners::validation::Accuracy(test, p.set.ytest, s.boundary);
    s.rocAuc = learners::validation::RocAuc(test, p.set.ytest);
    s.testLogLoss = learners::validation::LogLoss(test, p.set.ytest);
    c.classes = s;
  }
}

// The family with the lowest log-loss on the validation rows (the first among
// equals). Log-loss rather than accuracy: on a few hundred validation rows the
// accuracies of good families differ by a row or two, which is noise, while
// the log-loss weighs every row's probability; on the benchmark sets ranking by
// it chose the family with the better test accuracy more often.
const training::steps::Candidate* ChooseWinner(std::span<const training::steps::Candidate> candidates) {
  const training::steps::Candidate* best = nullptr;
  for (const auto& c : candidates)
    if (c.classes && (!best || c.classes->validationLogLoss < best->classes->validationLogLoss)) best = &c;
  return best;
}

// Stores the winner: predictions file, deploy, record, registry and info file.
ClassificationTrainingResult Store(const ClassificationTrainingArgs& a, const training::steps::Prepared& p,
                                   const training::steps::Candidate& w, double threshold) {
  const std::string& models = p.set.models;
  const learners::families::Trained& t = w.trained;
  training::steps::Record rec;
  rec.kind = learners::families::Kind::Classification;
  rec.algokey = store::modelfiles::AlgorithmKey(a.filename);
  rec.modelkey = t.key;
  rec.predictionsFile = training::steps::WritePredictions(
      p, rec.algokey, StoredModelProbabilities(*w.family, t.key, models, p.set.testRows));
  rec.fieldnames = learners::numerics::JoinLabels(p.data.labels);
  const training::steps::DeployTarget target{a.deploy, models, rec.algokey, t.key, a.zoltremotepath, a.credsfile};
  rec.deployedTo = training::steps::Deploy(target, kDeployTexts);

  rec.accuracy = learners::numerics::ToFixed(w.classes->testAccuracy, 3);
  rec.depvar = a.depvar;
  rec.filename = a.filename;
  rec.deploy = a.deploy;
  rec.models = models;
  rec.identifier = a.identifier;
  rec.threshold = threshold;
  rec.minmax = p.minmax;
  rec.algorithm = w.family->name;
  rec.estimates = t.estimates;
  // Only the logistic families have a constant term (θ0).
  rec.hasConstantTerm = t.estimates.empty() ? 0 : 1;
  rec.boundary = w.classes->boundary;
  ClassificationTrainingResult out;
  out.json = training::steps::RecordJson(rec);
  if (auto e = training::steps::StoreRecord(models, rec.algokey, out.json))
    Line(Level::Error, "Runall Logisticregression deploying - " + e.text());
  training::steps::SendInfoFile(target);
  out.algokey = rec.algokey;
  out.modelkey = t.key;
  out.estimates = t.estimates;
  out.rows = static_cast<int>(p.set.trainRows.size());
  return out;
}

}  // namespace

std::string RowText(std::span<const double> row) {
  std::string s;
  for (size_t i = 0; i < row.size(); ++i) {
    if (i) s += ',';
    s += platform::Fixed(row[i], 6);
  }
  return s;
}

ClassificationTrainingResult TrainClassifier(const ClassificationTrainingArgs& a) {
  platform::PrintRaw("Running Logistic Regression..." + std::to_string(a.modelruns) +
                     " Models Being Searched for Best Parameters\n\n");
  Line(Level::Info, "Runall Logisticregression");
  training::steps::Prepared p = training::steps::LoadAndScale(Request(a), /*withColumns=*/false);
  if (!training::steps::HasTrainingData(p.set)) {
    platform::PrintRaw(std::string(kStatusNoData) + "\n");
    Line(Level::Error, "Runall Logisticregression No X and Y data");
    return Failed(platform::Error::Of("No data - check if dependent variable exists."), kStatusNoData);
  }
  training::steps::MakeModelsFolder(p.set.models);

  auto skipped = [](const learners::families::Entry& f, const platform::Error& e) { Line(Level::Warn, f.skipText + e.text()); };
  auto candidates = training::steps::TrainFamilies(learners::families::Kind::Classification, p.set, skipped);
  // Stopped by its caller: nothing is stored or deployed.
  if (platform::progress::StopRequested()) return Failed(platform::Error::Of(training::steps::kCancelledText), "");
  ScoreFamilies(candidates, p);
  const std::string algokey = store::modelfiles::AlgorithmKey(a.filename);
  const training::steps::Candidate* winner = ChooseWinner(candidates);
  if (!winner) {
    training::steps::WriteLeaderboard(p.set.models, algokey, candidates, nullptr);
    return Failed(platform::Error::Of("MODEL Not Found in Logistics Runall"), "");
  }
  Line(Level::Info, "Runall Logisticregression Best Algorithm is " + std::string(winner->family->name) + " with key=" +
                        winner->trained.key + ", validation accuracy=" +
                        platform::Fixed(winner->classes->validationAccuracy, 3) + ", test accuracy=" +
                        platform::Fixed(winner->classes->testAccuracy, 3) + " at boundary " +
                        platform::Fixed(winner->classes->boundary, 4));
  const double minaccuracy = learners::numerics::ParseThreshold(a.minaccuracy);
  auto below = training::steps::CheckThreshold(winner->classes->testAccuracy, minaccuracy);
  training::steps::WriteLeaderboard(p.set.models, algokey, candidates, below ? nullptr : winner);
  if (below) {
    Line(Level::Warn, "Runall Logisticregression " + below.text());
    return Failed(std::move(below), "");
  }
  return Store(a, p, *winner, minaccuracy / 100);
}

}  // namespace zolt::training::classification
