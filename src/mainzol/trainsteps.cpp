/*
 * Carries out the steps of training and publishing models. LoadAndScale turns a request into a
 * Prepared set: training rows are min-max scaled, and test rows and optional column forms are
 * scaled with the same training bounds. TrainFamilies then trains every family of one kind on that
 * set. The other steps act on each result: a threshold check, a predictions CSV, deployment chosen
 * by the target's mode, and an info JSON record that StoreRecord prints, writes to the database
 * and saves as the info file.
 */
#include "mainzol/trainsteps.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "mainzol/algoutils.h"
#include "mainzol/deploycopy.h"
#include "mainzol/modelfiles.h"
#include "mainzol/zoldb.h"
#include "mainzol/zolftp.h"
#include "platform/fileio.h"
#include "platform/jsonw.h"
#include "platform/timefmt.h"

namespace mainzol::trainsteps {
namespace {

using platform::Level;

// The test rows as columns, for the families that read columns.
algoutils::Rows TestColumns(const algoutils::Rows& rows, size_t features) {
  // Empty test rows give no columns at all, not `features` empty columns.
  if (rows.empty()) return {};
  algoutils::Rows cols(features);
  for (auto& col : cols) col.reserve(rows.size());
  for (const auto& row : rows)
    for (size_t k = 0; k < row.size() && k < cols.size(); ++k) cols[k].push_back(row[k]);
  return cols;
}

std::string DeployLocally(const DeployTarget& t, const DeployTexts& x) {
  const std::string folder = modelfiles::DeployFolder(t.models);
  // A mkdir failure because the folder exists is logged only when warnWhenFolderExists is set; any
  // other failure is always logged, and the copy is attempted either way.
  if (::mkdir(folder.c_str(), 0755) != 0 && (x.warnWhenFolderExists || errno != EEXIST)) {
    // errno is saved before the message is built, because the string and log calls may overwrite
    // it.
    const int e = errno;
    platform::Log(Level::Warn, x.stamp,
                  "Deploycopy Algoutils Cannot create directory:" + folder + " Error=mkdir " + folder + ": " +
                      platform::ErrnoText(e));
  }
  (void)Deploycopy(modelfiles::ModelPath(t.models, t.modelkey), modelfiles::DeployPath(t.models, t.modelkey));
  // A non-null localDeploy text replaces the folder path in the reply.
  return x.localDeploy ? x.localDeploy : folder;
}

std::string DeployRemotely(const DeployTarget& t, const DeployTexts& x) {
  auto sent = zolftp::Sftplogin(t.algokey, t.modelkey, t.mode, t.remotepath, t.credsfile, 0);
  // Mode 2 reports the deploy folder and mode 3 the models folder, both on success and in the
  // error text.
  const char* where = t.mode == 2 ? "Deploy Folder: " : "Models Folder: ";
  if (!sent.err) return std::string("Remote Machine ") + where + sent.value;
  std::string line = t.mode == 2 ? x.remoteDeployLine : x.remoteModelsLine;
  // lineWithError only decides whether the log line carries the transfer error; the returned text
  // always carries it.
  if (x.lineWithError) line += sent.err.text();
  platform::Log(Level::Error, x.stamp, line);
  return std::string("ERROR: Deploying to Remote Machine ") + where + sent.err.text();
}

}  // namespace

Prepared LoadAndScale(families::TrainingSet request, bool withColumns) {
  Prepared p;
  auto loaded = lumo::LoadDataFromCSVCol(request.filename, request.depvar, 0.75);
  p.data = std::move(loaded.value);
  // ds refers to p.data after the move, so the request can then be moved into p.set without
  // affecting the dataset.
  const lumo::Dataset& ds = p.data;
  p.set = std::move(request);

  // Training rows are scaled with their own min/max, which is kept in p.minmax; test rows reuse
  // those bounds, so both sets share one scale.
  auto train = algoutils::NormalizeBetween01(ds.XTrain());
  p.minmax = train.minmax;
  p.set.trainRows = std::move(train.rows);
  // Column-form training data is scaled by its own call on ds.xcols, separately from the row
  // scaling above.
  if (withColumns) p.set.trainCols = algoutils::NormalizeBetween01Cols(ds.xcols).rows;
  p.set.testRows.reserve(ds.XTest().size());
  for (const auto& row : ds.XTest()) p.set.testRows.push_back(algoutils::NormalizeBetween01PointMinMax(row, p.minmax));
  // Test columns are the transposed, already scaled test rows, so they carry the training bounds.
  if (withColumns) p.set.testCols = TestColumns(p.set.testRows, ds.Features());

  p.set.ytrain = ds.YTrain();
  p.set.ytest = ds.YTest();
  p.set.rawTestCols = ds.xtestcols;
  p.set.labels = ds.labels;
  p.set.dates = ds.thedates;
  platform::PrintRaw("Minmax= " + p.minmax + "\n");
  return p;
}

// Only the training inputs and targets are checked; empty test data still passes.
bool HasTrainingData(const families::TrainingSet& set) { return !set.trainRows.empty() && !set.ytrain.empty(); }

void MakeModelsFolder(const std::string& models) {
  if (models.empty()) return;
  std::error_code ec;
  // Failures are absorbed into ec, and an empty path is skipped before the call.
  std::filesystem::create_directories(models, ec);
}

std::vector<Candidate> TrainFamilies(families::Kind kind, families::TrainingSet& set, const SkipFn& skipped) {
  std::vector<Candidate> out;
  for (const families::Entry* family : families::OfKind(kind)) {
    // Families are trained one after another on the same mutable set; a failed family stays in the
    // result with its error and is also passed to skipped.
    out.push_back({family, family->train(set)});
    if (out.back().trained.err) skipped(*family, out.back().trained.err);
  }
  return out;
}

platform::Error CheckThreshold(double accuracy, double thresholdPercent) {
  // An empty Error means the accuracy passes.
  if (algoutils::MeetsThreshold(accuracy, thresholdPercent)) return {};
  return platform::Error::Of("Prediction Accuracy below threshold skipping model: " +
                             algoutils::ThresholdDetails(accuracy, thresholdPercent));
}

std::string WritePredictions(const Prepared& p, const std::string& algokey, std::span<const double> ypred) {
  const std::string path = modelfiles::PredictionsPath(p.set.models, algokey);
  (void)lumo::SaveDataToCSVCol(path, p.set.testRows, p.set.ytest, ypred, false, p.data.labels, p.data.TestDates());
  // The path is returned whatever the save's result was.
  return path;
}

std::string Deploy(const DeployTarget& t, const DeployTexts& x) {
  switch (t.mode) {
    // Mode 0 copies nothing and reports the models folder, or localModels when that is set.
    case 0: return x.localModels ? x.localModels : t.models;
    case 1: return DeployLocally(t, x);
    case 2:
    case 3: return DeployRemotely(t, x);
    // Any other mode reports an empty destination.
    default: return "";
  }
}

void SendInfoFile(const DeployTarget& t) {
  // Only the remote modes send anything; this call differs from DeployRemotely's only in its last
  // argument, 1 here against 0 there.
  if (t.mode == 2 || t.mode == 3) (void)zolftp::Sftplogin(t.algokey, t.modelkey, t.mode, t.remotepath, t.credsfile, 1);
}

std::string RecordJson(const Record& r) {
  // Classification places Forecastaccuracy before DependentVariable and other kinds place it
  // after; only non-classification records get YMean and YStd.
  const bool classification = r.kind == families::Kind::Classification;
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
  // Created is the time the JSON is built, not the time training ran.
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
  return platform::JsonIndented(rec);
}

platform::Error StoreRecord(const std::string& models, const std::string& algokey, const std::string& json) {
  // The record goes to the console, then the database, then the info file, and only the info-file
  // write's error is returned.
  platform::PrintRaw(json + "\n");
  (void)zoldb::Opendb("zolt.db", algokey, zoldb::kWriteRecord, json);
  return modelfiles::WriteInfoFile(models, algokey, json);
}

}  // namespace mainzol::trainsteps
