/*
 * Trains the regression families on a scaled CSV file and stores the one that wins.
 * TrainRegression loads and scales the data through the shared training steps. TrainAll trains the
 * families in table order and scores each stored model's R² on the test rows. ChooseWinner applies
 * the all-failed check, ChooseBest, the accuracy threshold and the formattype override, in that
 * order. Store then writes the y mean and y std, the predictions, the deploy copy, the record and
 * the info file. A stop request after training ends the run before anything is chosen, and the
 * leaderboard is written whether or not a winner exists.
 */
#include "training/regression.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "data/dataset.h"
#include "learners/numerics.h"
#include "learners/families.h"
#include "store/modelfiles.h"
#include "platform/consolelog.h"
#include "platform/numfmt.h"

namespace zolt::training::regression {


namespace {

using learners::numerics::kNoAccuracy;
using learners::numerics::kNoStoredModel;
using platform::Level;
using platform::Stamp;

std::string TopicText(long long topicid) { return std::to_string(topicid); }

using store::logtopic::LogAndPublish;

// Each value is written in its shortest general form, separated by single spaces, inside brackets.
std::string ListText(std::span<const double> values) {
  std::string s = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) s += ' ';
    s += platform::Shortest(values[i], platform::FloatStyle::General);
  }
  return s + "]";
}

// Nests the one-row form, so two rows read as an outer bracket holding two bracketed lists.
std::string ListText(std::span<const std::vector<double>> rows) {
  std::string s = "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) s += ' ';
    s += ListText(rows[i]);
  }
  return s + "]";
}

// Where a family of the regression table stands in the training order.
size_t TrainingIndex(const char* suffix) {
  const auto regression = learners::families::OfKind(learners::families::Kind::Regression);
  for (size_t i = 0; i < regression.size(); ++i)
    if (std::string_view(regression[i]->suffix) == suffix) return i;
  // A suffix missing from the regression table falls back to index 0, the first family of the
  // training order.
  return 0;
}

// The deploy step's texts of regression training.
constexpr training::steps::DeployTexts kDeployTexts = {
    Stamp::Long, nullptr, nullptr, true, "Runallxp Remote machine deploy - ", "Runallxp Remote machine model folder - ",
    true};

learners::families::TrainingSet Request(const RegressionTrainingArgs& a) {
  learners::families::TrainingSet s;
  s.filename = a.filename;
  s.depvar = a.depvar;
  s.models = a.trainingdatafilepath;
  // Every family needs at least one model run to have a best model.
  s.modelruns = std::max(a.modelruns, 1);
  s.searchtuner = a.searchtuner;
  return s;
}

// This prints a.modelruns as given, so a request of 0 reads "Total of 0" even though Request
// trains with 1 run.
void Announce(const RegressionTrainingArgs& a) {
  platform::Log(Level::Info, Stamp::Long, "Runallxp");
  platform::PrintRaw("ZOLT Performing Multi-Variate Deep Learning of Data...Total of " + std::to_string(a.modelruns) +
                     " Models Being Searched for Best Parameters\n\n");
}

void PrintScaled(const RegressionTrainingArgs& a, const learners::families::TrainingSet& s) {
  platform::PrintRaw("--------------------filename= " + a.filename + "\n");
  platform::PrintRaw("----------------Normalize XTrain= " + ListText(s.trainRows) + "\n");
  platform::PrintRaw("----------------Normalize XCols= " + ListText(s.trainCols) + "\n");
}

// After an error, json carries the status text instead of a record, and the keys and estimates
// stay empty.
RegressionTrainingResult Failed(platform::Error err, const char* status, int rows) {
  RegressionTrainingResult out;
  out.err = std::move(err);
  out.json = status;
  out.rows = rows;
  return out;
}

// The regression families' scores in training order, and the least-squares
// estimates (the record shows them when least squares wins).
struct Scores {
  std::vector<training::steps::Candidate> candidates;
  std::vector<FamilyScore> scores;
  std::string estimates;
};

// Only families that scored above kNoAccuracy and left a model key get an R². The others keep an
// empty r2, which becomes NaN in their FamilyScore, and ChooseBest reads NaN as unknown. The
// estimates are taken only from the least-squares candidate.
Scores TrainAll(learners::families::TrainingSet& set, const store::logtopic::Target& log, long long topicid) {
  auto skipped = [&](const learners::families::Entry& f, const platform::Error& e) {
    LogAndPublish(log, Level::Error, f.skipText + e.text() + " for topicid=" + TopicText(topicid));
  };
  Scores t;
  t.candidates = training::steps::TrainFamilies(learners::families::Kind::Regression, set, skipped);
  for (auto& c : t.candidates) {
    if (c.trained.accuracy > kNoAccuracy && !c.trained.key.empty())
      c.r2 = learners::numerics::RSquared(set.ytest, PredictScaledRows(c.trained.key, set.models, set.testRows));
    t.scores.push_back({c.family->name, c.trained.key, c.trained.accuracy, c.r2.value_or(std::nan(""))});
    if (c.family == learners::families::BySuffix(store::modelfiles::kLeastSquares)) t.estimates = c.trained.estimates;
  }
  return t;
}

// The index of the family to store, or the reason why there is none.
platform::Result<size_t> ChooseWinner(const RegressionTrainingArgs& a, std::span<const FamilyScore> scores,
                                      const store::logtopic::Target& log) {
  platform::Result<size_t> r;
  // This also holds for an empty score list, so a run with no trained families ends with "No Model
  // Found."
  if (std::all_of(scores.begin(), scores.end(), [](const FamilyScore& s) { return s.accuracy == kNoAccuracy; })) {
    LogAndPublish(log, Level::Warn,
                  "Runallxp No Model Found - you may want to reduce the Model Search Tuner and try again");
    r.err = platform::Error::Of("No Model Found.");
    return r;
  }
  const double minaccuracy = learners::numerics::ParseThreshold(a.minaccuracy);
  // Only the winner of ChooseBest is checked against the threshold. A lower-ranked family that
  // would pass the threshold is not tried.
  r.value = ChooseBest(scores);
  if (auto below = training::steps::CheckThreshold(scores[r.value].accuracy, minaccuracy)) {
    platform::Log(Level::Warn, Stamp::Long, "Runall " + below.text());
    r.err = std::move(below);
    return r;
  }
  // A caller that needs the linear form gets least squares.
  if (!a.formattype.empty()) r.value = TrainingIndex(store::modelfiles::kLeastSquares);
  const FamilyScore& w = scores[r.value];
  if (w.accuracy == kNoStoredModel || w.accuracy == kNoAccuracy) {
    r.err = platform::Error::Of("No Model Found. Try adjusting the modeltuner or wait for more data.");
    return r;
  }
  platform::Log(Level::Info, Stamp::Long,
                "Runallxp Best Algorithm for topicid=" + TopicText(a.topicid) + " is " + w.name + " with key=" + w.key +
                    " and with MAPE=" + platform::Fixed(w.accuracy, 3) + " Folderpath=" + a.trainingdatafilepath);
  // The best-algorithm line is logged before this check, so it can name an empty key.
  if (w.key.empty()) r.err = platform::Error::Of("No Model Found. Try adjusting the modeltuner.");
  return r;
}

void PublishSummary(const store::logtopic::Target& log, const training::steps::Record& r, int rows) {
  if (!log.Enabled()) return;
  store::logtopic::Publish(
      log, platform::FormatLine(
               Level::Info, Stamp::Long,
               "Runallxp Algorithm Details: BEST Algorithm=" + r.algorithm + ", Algokey=" + r.algokey +
                   ", Algorithm=" + r.modelkey + ", Dependent Variable=" + r.depvar +
                   ", Independent Variables=" + r.fieldnames + ", Depoyedto=" + r.deployedTo +
                   ", TestresultsFile=" + r.predictionsFile + ", ForecastAccruacy=" + platform::Fixed(r.accuracy, 3) +
                   ", Number of Rows for Training Data=" + std::to_string(rows) + " Pathtomodels=" + r.models));
}

// Stores the winner: y mean and spread, predictions file, deploy, record,
// registry and info file. From here on the run always completes; failures end
// up in the record.
RegressionTrainingResult Store(const RegressionTrainingArgs& a, const training::steps::Prepared& p, const FamilyScore& w, bool leastSquares,
                     const std::string& estimates, const store::logtopic::Target& log) {
  // Every step from here on logs its failure and carries on, so the caller gets a record even when
  // a file or the deploy failed.
  const std::string& models = p.set.models;
  training::steps::Record rec;
  rec.algokey = store::modelfiles::AlgorithmKey(a.filename);
  rec.modelkey = w.key;
  // StoreYMean and StoreYStd return -999 when their file cannot be written, and that value goes
  // into the record.
  rec.ymean = steps::StoreYMean(p.set.ytrain, models, rec.algokey, a.topicid, log);
  rec.ystd = steps::StoreYStd(p.set.ytrain, models, rec.algokey, a.topicid, log);
  rec.predictionsFile = training::steps::WritePredictions(p, rec.algokey, PredictScaledRows(w.key, models, p.set.testRows));
  rec.fieldnames = learners::numerics::JoinLabels(p.data.labels);
  const training::steps::DeployTarget target{a.deploy, models, rec.algokey, w.key, a.zoltremotepath, a.credsfile};
  // Deploy runs before the record is built because the record includes its result text, such as
  // the deploy folder or an error line.
  rec.deployedTo = training::steps::Deploy(target, kDeployTexts);

  rec.depvar = a.depvar;
  rec.accuracy = learners::numerics::ToFixed(w.accuracy, 3);
  rec.filename = a.filename;
  rec.deploy = a.deploy;
  rec.models = models;
  rec.identifier = a.identifier;
  // The threshold is stored as a fraction: a minaccuracy of "90" is recorded as 0.9, and an empty
  // or unparsable one as 0.
  rec.threshold = learners::numerics::ParseThreshold(a.minaccuracy) / 100;
  rec.minmax = p.minmax;
  rec.algorithm = w.name;
  // The record holds the estimates only when least squares is stored, but out.estimates below
  // always returns them to the caller.
  rec.estimates = leastSquares ? estimates : std::string();
  rec.hasConstantTerm = leastSquares ? 1 : 0;
  RegressionTrainingResult out;
  out.json = training::steps::RecordJson(rec);
  // A record or info-file failure is only logged. The result still has no error and carries the
  // JSON.
  if (auto e = training::steps::StoreRecord(models, rec.algokey, out.json))
    platform::Log(Level::Error, Stamp::Long, "Runallxp Remote machine deploy folder - " + e.text());
  out.rows = static_cast<int>(p.set.trainRows.size());
  PublishSummary(log, rec, out.rows);
  // The info file is sent only for the remote deploy modes, and only after the record has been
  // stored.
  training::steps::SendInfoFile(target);
  out.algokey = rec.algokey;
  out.modelkey = w.key;
  out.estimates = estimates;
  return out;
}

}  // namespace

// Copies the log settings from the arguments. The header notes that an empty topic means no
// log-topic messages.
store::logtopic::Target RegressionTrainingArgs::LogTarget() const {
  store::logtopic::Target t;
  t.servers = KAFKA_CONNECT_BOOTSTRAP_SERVERS;
  t.topic = LOGSTREAMTOPIC;
  t.producerconfig = Mainproducerconfig;
  t.host = ZOLTHOST;
  t.port = ZOLTPORT;
  return t;
}

// Computes the lowest squared-error share, 1 − R², over the finite R² values. A family stays
// eligible when its R² is unknown or its error is within kErrorGuard times that lowest error, with
// the lowest floored at 1e-12. For example, R² values of 0.9 and 0.7 give errors of 0.1 and 0.3.
// Since 0.3 is more than 1.5 × 0.1 = 0.15, the 0.7 family drops out. Eligible families are visited
// in TieOrder, and a later family replaces the current best only when ReplacesStored says its
// accuracy is better.
size_t ChooseBest(std::span<const FamilyScore> s) {
  double lowestError = std::numeric_limits<double>::infinity();
  for (const FamilyScore& f : s)
    if (std::isfinite(f.r2)) lowestError = std::min(lowestError, 1 - f.r2);
  auto eligible = [&](size_t i) {
    return i < s.size() && (!std::isfinite(s[i].r2) || 1 - s[i].r2 <= kErrorGuard * std::max(lowestError, 1e-12));
  };
  const auto order = learners::families::TieOrder();
  std::optional<size_t> best;
  for (const char* suffix : order) {
    const size_t i = TrainingIndex(suffix);
    if (!eligible(i)) continue;
    if (!best || learners::numerics::ReplacesStored(s[i].accuracy, s[*best].accuracy)) best = i;
  }
  // When no family is eligible, the first family of TieOrder is returned.
  return best.value_or(TrainingIndex(order[0]));
}

std::string RowText(std::span<const double> row) {
  // A single value such as 0.5 gives "0.500000". Two values, 0.5 and 1, give "0.50000,1.00000".
  if (row.size() == 1) return platform::Fixed(row[0], 6);
  std::string s;
  for (size_t i = 0; i < row.size(); ++i) {
    if (i) s += ',';
    s += platform::Fixed(row[i], 5);
  }
  return s;
}

std::vector<double> PredictScaledRows(const std::string& modelkey, const std::string& models,
                                      std::span<const std::vector<double>> rows) {
  // Load once, then predict each row as the prediction operation would with
  // the row's text, no deploy folder, no further scaling and no diagnostics.
  const auto family = learners::families::SelectFamily(modelkey, learners::families::Order::Training);
  std::shared_ptr<const learners::families::Model> model;
  // When the key's suffix names no family, or loading fails, the model stays null and every row
  // predicts -1.
  if (family != learners::families::Family::None) {
    auto loaded = learners::families::Load(family, models, 0, modelkey, store::modelfiles::ModelPath(models, modelkey));
    if (!loaded.err) model = std::move(loaded.value);
  }
  std::vector<double> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(model ? model->PredictText(RowText(row), "", "", true).value : -1.0);
  return out;
}

RegressionTrainingResult TrainRegression(const RegressionTrainingArgs& a) {
  const store::logtopic::Target log = a.LogTarget();
  Announce(a);
  // withColumns is true because some regression families read the data column-wise.
  training::steps::Prepared p = training::steps::LoadAndScale(Request(a), /*withColumns=*/true);
  PrintScaled(a, p.set);
  // With no rows or no targets, the run returns kStatusNoData with 0 rows before any folder is
  // made.
  if (!training::steps::HasTrainingData(p.set)) {
    platform::Log(Level::Error, Stamp::Long, "Runallxp No Ydata found");
    return Failed(platform::Error::Of("No data - check if dependent variable exists."), kStatusNoData, 0);
  }
  training::steps::MakeModelsFolder(p.set.models);

  Scores scored = TrainAll(p.set, log, a.topicid);
  // Stopped by its caller: nothing is chosen, stored or deployed.
  if (platform::progress::StopRequested())
    return Failed(platform::Error::Of(training::steps::kCancelledText), kStatusNoModel,
                  static_cast<int>(p.set.trainRows.size()));
  auto win = ChooseWinner(a, scored.scores, log);
  // The leaderboard is written before the error return, with a null winner when there is none, so
  // a failed choice still leaves its scores on disk.
  training::steps::WriteLeaderboard(p.set.models, store::modelfiles::AlgorithmKey(a.filename), scored.candidates,
                                    win.err ? nullptr : &scored.candidates[win.value]);
  if (win.err) return Failed(std::move(win.err), kStatusNoModel, static_cast<int>(p.set.trainRows.size()));
  // This uses the index after the formattype override, so a forced least squares also stores the
  // estimates and the constant term.
  const bool leastSquares = win.value == TrainingIndex(store::modelfiles::kLeastSquares);
  return Store(a, p, scored.scores[win.value], leastSquares, scored.estimates, log);
}

}  // namespace zolt::training::regression
