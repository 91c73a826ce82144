#include "training/classification.h"

#include <algorithm>

#include "learners/numerics.h"
#include "learners/logistic.h"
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

// Probabilities of the test rows, as the search left them, from the stored model.
std::vector<double> TestProbabilities(const std::string& modelkey, const training::steps::Prepared& p) {
  std::vector<double> probs;
  probs.reserve(p.set.testRows.size());
  auto model = LoadModel(modelkey, 0, p.set.models);
  for (const auto& row : p.set.testRows)
    probs.push_back(model.err ? -1.0 : PredictLoaded(model.value, RowText(row), 0, "", "").value);
  return probs;
}

// Stores the model the search kept: predictions file, deploy, record, registry
// and info file.
ClassificationTrainingResult Store(const ClassificationTrainingArgs& a, const training::steps::Prepared& p, const learners::families::Trained& t, double threshold) {
  const std::string& models = p.set.models;
  training::steps::Record rec;
  rec.kind = learners::families::Kind::Classification;
  rec.algokey = store::modelfiles::AlgorithmKey(a.filename);
  rec.modelkey = t.key;
  rec.predictionsFile = training::steps::WritePredictions(p, rec.algokey, TestProbabilities(t.key, p));
  rec.fieldnames = learners::numerics::JoinLabels(p.data.labels);
  const training::steps::DeployTarget target{a.deploy, models, rec.algokey, t.key, a.zoltremotepath, a.credsfile};
  rec.deployedTo = training::steps::Deploy(target, kDeployTexts);

  rec.accuracy = learners::numerics::ToFixed(t.accuracy, 3);
  rec.depvar = a.depvar;
  rec.filename = a.filename;
  rec.deploy = a.deploy;
  rec.models = models;
  rec.identifier = a.identifier;
  rec.threshold = threshold;
  rec.minmax = p.minmax;
  rec.algorithm = learners::families::BySuffix(store::modelfiles::kLogistic)->name;
  rec.estimates = t.estimates;
  rec.hasConstantTerm = 1;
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
  const auto candidates = training::steps::TrainFamilies(learners::families::Kind::Classification, p.set, skipped);
  // Stopped by its caller: nothing is stored or deployed.
  if (platform::progress::StopRequested()) return Failed(platform::Error::Of(training::steps::kCancelledText), "");
  const learners::families::Trained& t = candidates.front().trained;
  const std::string algokey = store::modelfiles::AlgorithmKey(a.filename);
  if (t.err) {
    training::steps::WriteLeaderboard(p.set.models, algokey, candidates, nullptr);
    return Failed(platform::Error::Of("MODEL Not Found in Logistics Runall"), "");
  }
  const double minaccuracy = learners::numerics::ParseThreshold(a.minaccuracy);
  auto below = training::steps::CheckThreshold(t.accuracy, minaccuracy);
  training::steps::WriteLeaderboard(p.set.models, algokey, candidates, below ? nullptr : &candidates.front());
  if (below) {
    Line(Level::Warn, "Runall Logisticregression " + below.text());
    return Failed(std::move(below), "");
  }
  return Store(a, p, t, minaccuracy / 100);
}

}  // namespace zolt::training::classification
