/*
 * Holds the training steps shared by regression and classification. LoadAndScale builds the
 * training set; TrainFamilies trains each family with timing, progress reports and a file stamp
 * that tells whether the family left a new model. The leaderboard and record JSON, the threshold
 * check, the predictions file, the local or remote deploy and the y mean and y std files come
 * after. Callers run them in this order: load and scale, train, choose, then Deploy, RecordJson
 * and StoreRecord, because the record carries the deploy result. The record write also defers the
 * registry update until the staged files are in place.
 */
#include "training/steps.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <numeric>

#include "learners/numerics.h"
#include "store/deploycopy.h"
#include "store/logtopic.h"
#include "store/modelfiles.h"
#include "store/registry.h"
#include "store/sftp.h"
#include "platform/fileio.h"
#include "platform/jsonw.h"
#include "platform/timefmt.h"

namespace zolt::training::steps {

using store::Deploycopy;
namespace {

using platform::Level;

// The test rows as columns, for the families that read columns.
learners::numerics::Rows TestColumns(const learners::numerics::Rows& rows, size_t features) {
  // Transposes the rows: rows {1,2} and {3,4} become columns {1,3} and {2,4}. Values beyond
  // `features` in a row are dropped.
  if (rows.empty()) return {};
  learners::numerics::Rows cols(features);
  for (auto& col : cols) col.reserve(rows.size());
  for (const auto& row : rows)
    for (size_t k = 0; k < row.size() && k < cols.size(); ++k) cols[k].push_back(row[k]);
  return cols;
}

// Enough of a file's identity to tell whether it was written in between
// (writes replace the file, so its inode or modification time changes).
struct FileStamp {
  bool exists = false;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// Inside a training's batch of staged writes a new model waits under a
// temporary name until the end: the stamp is of the file as this thread sees it.
FileStamp StampOf(const std::string& path) {
  struct stat st;
  // A failed stat, such as a missing file, gives a stamp with exists false. The modification time
  // is stored as seconds × 10⁹ + nanoseconds.
  if (::stat(platform::CurrentPath(path).c_str(), &st) != 0) return {};
  return {true, st.st_ino, st.st_size, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

Outcome OutcomeOf(const learners::families::Trained& t, const FileStamp& before, const FileStamp& after) {
  // The outcome is None on an error, on accuracy at or below kNoAccuracy, or when no file exists
  // after training. It is Kept when the stamp did not change, meaning the family left the earlier
  // model in place, and New otherwise.
  if (t.err || t.accuracy <= learners::numerics::kNoAccuracy || !after.exists) return Outcome::None;
  return before == after ? Outcome::Kept : Outcome::New;
}

// What a finished family shows in its training's progress.
platform::FamilyProgress FamilyProgressOf(const Candidate& c) {
  platform::FamilyProgress f;
  f.family = c.family->name;
  // A family with no score leaves accuracy unset in its progress entry.
  if (c.trained.accuracy > learners::numerics::kNoAccuracy) f.accuracy = c.trained.accuracy;
  f.model = OutcomeText(c.outcome);
  f.seconds = c.seconds;
  return f;
}

// A number of the front as it is (shortest exact form), null when not finite
// or when there was nothing to score.
platform::Json Exact(double v) {
  return std::isfinite(v) && v > learners::numerics::kNoAccuracy ? platform::Json(v) : platform::Json();
}

platform::Json FrontJson(std::span<const learners::families::FrontFormula> front) {
  platform::Json out = platform::Json::array();
  for (const auto& f : front) {
    platform::Json m = platform::Json::object();
    m["Complexity"] = f.complexity;
    m["ValidationAccuracy"] = Exact(f.validationAccuracy);
    m["TestAccuracy"] = Exact(f.testAccuracy);
    m["ValidationR2"] = Exact(f.validationR2);
    m["TestR2"] = Exact(f.testR2);
    m["Formula"] = f.formula;
    m["Selected"] = f.selected;
    out.push_back(std::move(m));
  }
  return out;
}

std::string DeployLocally(const DeployTarget& t, const DeployTexts& x) {
  const std::string folder = store::modelfiles::DeployFolder(t.models);
  // An existing folder is normally silent, but it also warns when warnWhenFolderExists is set.
  // errno is saved first so the message shows the error from mkdir.
  if (::mkdir(folder.c_str(), 0755) != 0 && (x.warnWhenFolderExists || errno != EEXIST)) {
    const int e = errno;
    platform::Log(Level::Warn, x.stamp,
                  "Deploycopy Algoutils Cannot create directory:" + folder + " Error=mkdir " + folder + ": " +
                      platform::ErrnoText(e));
  }
  (void)Deploycopy(store::modelfiles::ModelPath(t.models, t.modelkey), store::modelfiles::DeployPath(t.models, t.modelkey));
  // The copy's result is not checked. The returned text is the localDeploy label when one is
  // given, otherwise the deploy folder path.
  return x.localDeploy ? x.localDeploy : folder;
}

std::string DeployRemotely(const DeployTarget& t, const DeployTexts& x) {
  auto sent = store::sftp::Sftplogin(t.algokey, t.modelkey, t.mode, t.remotepath, t.credsfile, 0);
  // Mode 2 sends to the remote deploy folder and mode 3 to the remote models folder, and the
  // result text names which one.
  const char* where = t.mode == 2 ? "Deploy Folder: " : "Models Folder: ";
  if (!sent.err) return std::string("Remote Machine ") + where + sent.value;
  std::string line = t.mode == 2 ? x.remoteDeployLine : x.remoteModelsLine;
  if (x.lineWithError) line += sent.err.text();
  platform::Log(Level::Error, x.stamp, line);
  return std::string("ERROR: Deploying to Remote Machine ") + where + sent.err.text();
}

}  // namespace

Prepared LoadAndScale(learners::families::TrainingSet request, bool withColumns) {
  Prepared p;
  auto loaded = data::LoadDataFromCSVCol(request.filename, request.depvar, 0.75);
  p.data = std::move(loaded.value);
  const data::Dataset& ds = p.data;
  p.set = std::move(request);

  // The training rows set the min-max ranges, and the test rows are scaled with those same ranges.
  // That way a model sees both sets on one scale.
  auto train = learners::numerics::NormalizeBetween01(ds.XTrain());
  p.minmax = train.minmax;
  p.set.trainRows = std::move(train.rows);
  // The training columns are scaled on their own by NormalizeBetween01Cols, not from train.minmax.
  if (withColumns) p.set.trainCols = learners::numerics::NormalizeBetween01Cols(ds.xcols).rows;
  p.set.testRows.reserve(ds.XTest().size());
  for (const auto& row : ds.XTest()) p.set.testRows.push_back(learners::numerics::NormalizeBetween01PointMinMax(row, p.minmax));
  if (withColumns) p.set.testCols = TestColumns(p.set.testRows, ds.Features());

  p.set.rawTrainCols = ds.xcols;
  p.set.minmax = p.minmax;
  p.set.ytrain = ds.YTrain();
  p.set.ytest = ds.YTest();
  p.set.rawTestCols = ds.xtestcols;
  p.set.labels = ds.labels;
  p.set.dates = ds.thedates;
  platform::PrintRaw("Minmax= " + p.minmax + "\n");
  // Stored models compete only when the stored info file has the same ranges and feature labels as
  // this run.
  p.set.storedCompetes = StoredModelsCompete(p.set.models, store::modelfiles::AlgorithmKey(p.set.filename), p.minmax,
                                             learners::numerics::JoinLabels(ds.labels));
  return p;
}

// Both rows and targets must be present, since a dataset with features but no dependent values
// cannot be trained.
bool HasTrainingData(const learners::families::TrainingSet& set) { return !set.trainRows.empty() && !set.ytrain.empty(); }

void MakeModelsFolder(const std::string& models) {
  if (models.empty()) return;
  std::error_code ec;
  // Errors are ignored through ec. An existing folder is fine.
  std::filesystem::create_directories(models, ec);
}

// Returns false when the info file is missing, is not a JSON object, lacks either member as a
// string, or differs in Minmax or Fieldnames.
bool StoredModelsCompete(const std::string& models, const std::string& algokey, const std::string& minmax,
                         const std::string& fieldnames) {
  auto text = platform::ReadFile(store::modelfiles::InfoPath(models, algokey));
  if (text.err) return false;
  platform::Json info;
  if (!platform::JsonParse(text.value, info) || !info.is_object()) return false;
  auto same = [&info](const char* member, const std::string& want) {
    auto it = info.find(member);
    return it != info.end() && it->is_string() && it->get<std::string>() == want;
  };
  const bool competes = same("Minmax", minmax) && same("Fieldnames", fieldnames);
  if (!competes)
    platform::Log(Level::Info, platform::Stamp::Long,
                  "Training stored models of " + algokey +
                      " were trained with other ranges or features: new models replace them");
  return competes;
}

std::vector<Candidate> TrainFamilies(learners::families::Kind kind, learners::families::TrainingSet& set,
                                     const SkipFn& skipped) {
  std::vector<Candidate> out;
  const auto families = learners::families::OfKind(kind);
  platform::TrainingProgress* progress = platform::progress::Current();
  // The stop request is checked before each family. A stop leaves the remaining families out of
  // the result, while a family already training finishes first.
  for (size_t i = 0; i < families.size() && !platform::progress::StopRequested(); ++i) {
    const learners::families::Entry* family = families[i];
    Candidate c;
    c.family = family;
    const std::string path =
        store::modelfiles::ModelPath(set.models, store::modelfiles::AlgorithmKey(set.filename) + family->suffix);
    // The stamp is taken before training so OutcomeOf can tell whether this family wrote a new
    // file at its algokey plus suffix.
    const FileStamp before = StampOf(path);
    if (progress) progress->BeginFamily(family->name, i, families.size());
    const auto start = std::chrono::steady_clock::now();
    c.trained = family->train(set);
    c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    c.outcome = OutcomeOf(c.trained, before, StampOf(path));
    // The skip callback reports the error, but the candidate is still kept so the leaderboard
    // lists it.
    if (c.trained.err) skipped(*family, c.trained.err);
    if (progress) progress->EndFamily(FamilyProgressOf(c));
    out.push_back(std::move(c));
  }
  return out;
}

void WriteLeaderboard(const std::string& models, const std::string& algokey, std::span<const Candidate> candidates,
                      const Candidate* winner) {
  // A failed leaderboard write is only a warning, so the training goes on.
  if (auto e = platform::WriteFile(store::modelfiles::LeaderboardPath(models, algokey),
                                   LeaderboardJson(algokey, candidates, winner)))
    platform::Log(Level::Warn, platform::Stamp::Long, "Training cannot write the leaderboard - " + e.text());
}

const char* OutcomeText(Outcome o) { return o == Outcome::New ? "new" : o == Outcome::Kept ? "kept" : "none"; }

std::string LeaderboardJson(const std::string& algokey, std::span<const Candidate> candidates,
                            const Candidate* winner) {
  auto accuracy = [](double a) { return a > learners::numerics::kNoAccuracy ? platform::Json(a) : platform::Json(); };
  platform::Json board = platform::Json::object();
  board["Algokey"] = algokey;
  board["Winner"] = winner ? platform::Json(winner->family->name) : platform::Json();
  platform::Json rows = platform::Json::array();
  for (const Candidate& c : candidates) {
    platform::Json row = platform::Json::object();
    row["Family"] = c.family->name;
    row["Accuracy"] = accuracy(c.trained.accuracy);
    // Validation accuracy is shown only for a new model. For classification it is overwritten
    // below with the class metric.
    row["ValidationAccuracy"] = c.outcome == Outcome::New ? accuracy(c.trained.validation) : platform::Json();
    row["Model"] = OutcomeText(c.outcome);
    row["Key"] = c.trained.key;
    row["Seconds"] = learners::numerics::ToFixed(c.seconds, 3);
    // R2 appears only for candidates whose R² was computed, and Front only when the family
    // returned a front.
    if (c.r2) row["R2"] = learners::numerics::ToFixed(*c.r2, 4);
    if (!c.trained.front.empty()) row["Front"] = FrontJson(c.trained.front);
    if (c.classes) {
      row["ValidationAccuracy"] = learners::numerics::ToFixed(c.classes->validationAccuracy, 4);
      row["TestAccuracy"] = learners::numerics::ToFixed(c.classes->testAccuracy, 4);
      row["RocAuc"] = learners::numerics::ToFixed(c.classes->rocAuc, 4);
      row["LogLoss"] = learners::numerics::ToFixed(c.classes->testLogLoss, 4);
      row["ValidationLogLoss"] = learners::numerics::ToFixed(c.classes->validationLogLoss, 4);
      row["DecisionBoundary"] = c.classes->boundary;
    }
    rows.push_back(std::move(row));
  }
  board["Families"] = std::move(rows);
  return platform::JsonIndented(board);
}

platform::Error CheckThreshold(double accuracy, double thresholdPercent) {
  // An empty error means the accuracy meets the threshold percentage.
  if (learners::numerics::MeetsThreshold(accuracy, thresholdPercent)) return {};
  return platform::Error::Of("Prediction Accuracy below threshold skipping model: " +
                             learners::numerics::ThresholdDetails(accuracy, thresholdPercent));
}

std::string WritePredictions(const Prepared& p, const std::string& algokey, std::span<const double> ypred) {
  const std::string path = store::modelfiles::PredictionsPath(p.set.models, algokey);
  (void)data::SaveDataToCSVCol(path, p.set.testRows, p.set.ytest, ypred, false, p.data.labels, p.data.TestDates());
  return path;
}

std::string Deploy(const DeployTarget& t, const DeployTexts& x) {
  switch (t.mode) {
    // Mode 0 returns the localModels label when one is set, otherwise the models path. Modes
    // outside 0–3 return an empty text.
    case 0: return x.localModels ? x.localModels : t.models;
    case 1: return DeployLocally(t, x);
    case 2:
    case 3: return DeployRemotely(t, x);
    default: return "";
  }
}

void SendInfoFile(const DeployTarget& t) {
  if (t.mode == 2 || t.mode == 3) (void)store::sftp::Sftplogin(t.algokey, t.modelkey, t.mode, t.remotepath, t.credsfile, 1);
}

std::string RecordJson(const Record& r) {
  // YMean and YStd are written only for regression, and DecisionBoundary only for classification.
  // Forecastaccuracy is set once in either case.
  const bool classification = r.kind == learners::families::Kind::Classification;
  platform::Json rec = platform::Json::object();
  rec["Algokey"] = r.algokey;
  rec["Algo"] = r.modelkey;
  if (classification) rec["Forecastaccuracy"] = r.accuracy;
  rec["DependentVariable"] = r.depvar;
  if (!classification) rec["Forecastaccuracy"] = r.accuracy;
  rec["Filename"] = r.filename;
  rec["Fieldnames"] = r.fieldnames;
  rec["TestResultsFile"] = r.predictionsFile;
  rec["Deployed"] = r.deploy;
  rec["DeployedTo"] = r.deployedTo;
  // Created is the time the JSON is built, not the time training started.
  rec["Created"] = platform::Rfc3339Nano();
  rec["Fullpathtomodels"] = r.models;
  if (!classification) {
    rec["YMean"] = r.ymean;
    rec["YStd"] = r.ystd;
  }
  rec["Identifier"] = r.identifier;
  rec["AccuracyThreshold"] = r.threshold;
  rec["Minmax"] = r.minmax;
  rec["MachineLearningAlgorithm"] = r.algorithm;
  rec["ParameterEstimates"] = r.estimates;
  rec["HasConstantTerm"] = r.hasConstantTerm;
  if (classification) rec["DecisionBoundary"] = r.boundary;
  return platform::JsonIndented(rec);
}

platform::Error StoreRecord(const std::string& models, const std::string& algokey, const std::string& json) {
  platform::PrintRaw(json + "\n");
  // The record announces the new files, so it is written once they are all in
  // place: a crash before the final renames leaves the old record beside the old
  // files, and one after them leaves an info file newer than its record, which
  // /algoinfo and /movetodeploy copy into the registry before they use it.
  platform::AfterStagedWrites([algokey, json] { (void)store::registry::Opendb("zolt.db", algokey, store::registry::kWriteRecord, json); });
  // Only the info file's error is returned. The deferred registry write's result is dropped.
  return store::modelfiles::WriteInfoFile(models, algokey, json);
}

// The y mean and standard deviation files of a regression training.

double StoreYMean(std::span<const double> ytrain, const std::string& models, const std::string& algokey,
                  long long topicid, const store::logtopic::Target& log) {
  platform::Log(platform::Level::Info, platform::Stamp::Long, "StoreYMean Store mean value of dependent variable");
  // An empty ytrain gives a mean of 0. Targets 2, 4 and 9 give 15 / 3 = 5.
  double mean =
      ytrain.empty() ? 0 : std::accumulate(ytrain.begin(), ytrain.end(), 0.0) / static_cast<double>(ytrain.size());
  if (store::modelfiles::WriteYMean(models, algokey, mean)) {
    const std::string msg = "StoreYMean Cannot create Y mean file for topicid=" + std::to_string(topicid);
    platform::Log(platform::Level::Error, platform::Stamp::Long, msg);
    store::logtopic::Publish(log, platform::FormatLine(platform::Level::Error, platform::Stamp::Long, msg));
    // -999 marks the failed write, and the caller stores it in the record.
    return -999;
  }
  return mean;
}

double StoreYStd(std::span<const double> ytrain, const std::string& models, const std::string& algokey,
                 long long topicid, const store::logtopic::Target& log) {
  platform::Log(platform::Level::Info, platform::Stamp::Long, "StoreYStd Store standard deviation value of dependent variable");
  double sd = learners::numerics::GetStd(ytrain);
  if (store::modelfiles::WriteYStd(models, algokey, sd)) {
    const std::string msg = "StoreYStd Cannot create Y std file for topicid=" + std::to_string(topicid);
    platform::Log(platform::Level::Error, platform::Stamp::Long, msg);
    store::logtopic::Publish(log, platform::FormatLine(platform::Level::Error, platform::Stamp::Long, msg));
    return -999;
  }
  return sd;
}

}  // namespace zolt::training::steps
