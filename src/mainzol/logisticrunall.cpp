/*
 * Trains a logistic regression on one CSV file, checks it against a percentage threshold and
 * publishes the result. Runall scales the training rows, scales the test rows with the same
 * min/max string, and runs the learner's search. It then reloads the stored model to get test-row
 * probabilities and writes them to the predictions file. It deploys locally or remotely and writes
 * a JSON record to the registry and to an info file. The info file must exist before the second
 * remote send.
 */
#include "mainzol/logisticrunall.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "lumo/base.h"
#include "mainzol/algoutils.h"
#include "mainzol/deploycopy.h"
#include "mainzol/logisticregression.h"
#include "mainzol/modelfiles.h"
#include "mainzol/zoldb.h"
#include "mainzol/zolftp.h"
#include "platform/consolelog.h"
#include "platform/fileio.h"
#include "platform/jsonw.h"
#include "platform/numfmt.h"
#include "platform/timefmt.h"

namespace mainzol::logisticregression {

namespace {

using platform::Level;
using platform::Stamp;

void Line(Level level, const std::string& m) { platform::Log(level, Stamp::Short, m); }

}  // namespace

// Always uses commas with precision 6, even for a single value. This differs from the kelvo
// RowText, which gives one value precision 6 and several values precision 5.
std::string RowText(std::span<const double> row) {
  std::string s;
  for (size_t i = 0; i < row.size(); ++i) {
    if (i) s += ',';
    s += platform::Fixed(row[i], 6);
  }
  return s;
}

// Joins the model parameters with commas at precision 7 for the ParameterEstimates field.
std::string EstimatesText(std::span<const double> theta) {
  std::string s;
  for (size_t i = 0; i < theta.size(); ++i) {
    if (i) s += ',';
    s += platform::Fixed(theta[i], 7);
  }
  return s;
}

RunallResult Runall(const RunallArgs& a) {
  RunallResult out;
  const std::string& models = a.filepathtomodels;

  // 1.
  platform::PrintRaw("Running Logistic Regression..." + std::to_string(a.modelruns) +
                     " Models Being Searched for Best Parameters\n\n");
  const double minaccuracy = algoutils::ParseThreshold(a.minaccuracy);
  Line(Level::Info, "Runall Logisticregression");

  // 2. Load (a failed load leaves no rows).
  auto loaded = lumo::LoadDataFromCSVCol(a.filename, a.depvar, 0.75);
  const lumo::Dataset& ds = loaded.value;

  // 3. Scale: the training rows define the ranges; the test rows are scaled
  // with that same min/max string, as every later prediction scales raw rows.
  auto scaled = algoutils::NormalizeBetween01(ds.XTrain());
  Rows xTrain = std::move(scaled.rows);
  const std::string minmax = scaled.minmax;
  Rows xTest;
  xTest.reserve(ds.XTest().size());
  for (const auto& row : ds.XTest()) xTest.push_back(algoutils::NormalizeBetween01PointMinMax(row, minmax));
  platform::PrintRaw("Minmax= " + minmax + "\n");

  // 4.
  const auto yTrain = ds.YTrain();
  const auto yTest = ds.YTest();
  // The emptiness test comes after scaling. out.rows is set only once data is known to exist, so
  // this early return reports 0 rows.
  if (xTrain.empty() || yTrain.empty()) {
    platform::PrintRaw(std::string(kStatusNoData) + "\n");
    Line(Level::Error, "Runall Logisticregression No X and Y data");
    out.err = platform::Error::Of("No data - check if dependent variable exists.");
    out.json = kStatusNoData;
    return out;
  }
  out.rows = static_cast<int>(xTrain.size());

  // The models folder is created when missing: the learner writes into it.
  if (!models.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(models, ec);
  }

  // 5. The search (divides the rows by their lengths in place with two or more features).
  const int modelruns = a.modelruns < 1 ? 1 : a.modelruns;  // at least one model to choose from
  auto run = Run(xTrain, yTrain, xTest, ds.xtestcols, yTest, ds.labels, ds.thedates, modelruns, a.filename,
                 models);
  // Search failure and threshold failure clear the JSON and zero the rows; no-data returns a
  // status string instead.
  if (run.err) {
    Line(Level::Warn, "Runall Logisticregression skipping logisticregression - " + run.err.text());
    out.err = platform::Error::Of("MODEL Not Found in Logistics Runall");
    out.json.clear();
    out.rows = 0;
    return out;
  }

  // 6. Threshold.
  const double threshold = minaccuracy / 100;
  // Example: minaccuracy 80 gives 0.8. An accuracy of 0.8 passes and 0.79 is rejected.
  if (run.accuracy < threshold) {
    const std::string details = "Prediction Accuracy of Model=" + platform::Fixed(run.accuracy, 2) +
                                ", Threshold Accuracy=" + platform::Fixed(threshold, 2);
    Line(Level::Warn, "Runall Logisticregression Prediction Accuracy below threshold skipping model: " + details);
    out.err = platform::Error::Of("Prediction Accuracy below threshold skipping model: " + details);
    out.json.clear();
    out.rows = 0;
    return out;
  }

  const std::string algokey = modelfiles::AlgorithmKey(a.filename);
  const std::string modelkey = run.key;

  // 7. Probabilities of the test rows, as they now stand, from the stored model.
  std::vector<double> probs;
  probs.reserve(xTest.size());
  {
    // Loaded once from the models folder, not the deploy folder. If loading fails, every
    // probability is -1. The 0 mode marks rows that come from training rather than from an outside
    // caller.
    auto model = LoadModel(modelkey, 0, models);
    for (const auto& row : xTest)
      probs.push_back(model.err ? -1.0 : PredictLoaded(model.value, RowText(row), 0, "", "").value);
  }

  // 8.
  const std::string predictionsFile = modelfiles::PredictionsPath(models, algokey);
  (void)lumo::SaveDataToCSVCol(predictionsFile, xTest, yTest, probs, false, ds.labels, ds.TestDates());

  // 9.
  const std::string fieldnames = algoutils::JoinLabels(ds.labels);

  // 10. Deploy.
  std::string deployedTo;
  switch (a.deploy) {
    // Unlike regression training, the record stores fixed descriptive text here rather than the
    // folder path.
    case 0: deployedTo = "Local Machine Models Folder"; break;
    case 1: {
      // The deploy folder is made here as in regression training; without it
      // the copy would fail while the record claims a deployed model.
      const std::string folder = modelfiles::DeployFolder(models);
      if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        const int e = errno;
        Line(Level::Warn, "Deploycopy Algoutils Cannot create directory:" + folder + " Error=mkdir " + folder +
                              ": " + platform::ErrnoText(e));
      }
      (void)Deploycopy(modelfiles::ModelPath(models, modelkey), modelfiles::DeployPath(models, modelkey));
      deployedTo = "Local Machine Deploy Folder";
      break;
    }
    case 2:
    case 3: {
      auto sent = zolftp::Sftplogin(algokey, modelkey, a.deploy, a.zoltremotepath, a.credsfile, 0);
      const char* where = a.deploy == 2 ? "Deploy Folder: " : "Models Folder: ";
      if (sent.err) {
        deployedTo = std::string("ERROR: Deploying to Remote Machine ") + where + sent.err.text();
        // The log line names only the operation; the error text goes into DeployedTo.
        Line(Level::Error, a.deploy == 2 ? "Runall Logisticregression deploying to remote machine"
                                         : "Runall Logisticregression deploying to remote machine folder");
      } else {
        deployedTo = std::string("Remote Machine ") + where + sent.value;
      }
      break;
    }
    default: break;
  }

  // 11.
  const std::string estimates = EstimatesText(run.model.Parameters);

  // 12. Record, registry and info file.
  platform::Json rec = platform::Json::object();
  rec["Algokey"] = algokey;
  rec["Algo"] = modelkey;
  rec["Forecastaccuracy"] = algoutils::ToFixed(run.accuracy, 3);
  rec["DependentVariable"] = a.depvar;
  rec["Filename"] = a.filename;
  rec["Fieldnames"] = fieldnames;
  rec["TestResultsFile"] = predictionsFile;
  rec["Deployed"] = a.deploy;
  rec["DeployedTo"] = deployedTo;
  rec["Created"] = platform::Rfc3339Nano();
  rec["Fullpathtomodels"] = models;
  rec["Identifier"] = a.identifier;
  rec["AccuracyThreshold"] = threshold;
  rec["Minmax"] = minmax;
  rec["MachineLearningAlgorithm"] = "Logistic Regression";
  rec["ParameterEstimates"] = estimates;
  // Logistic records always claim a constant term, unlike regression records, which claim one only
  // for least squares.
  rec["HasConstantTerm"] = 1;
  const std::string json = platform::JsonIndented(rec);
  platform::PrintRaw(json + "\n");
  (void)zoldb::Opendb("zolt.db", algokey, zoldb::kWriteRecord, json);
  if (auto e = modelfiles::WriteInfoFile(models, algokey, json))
    Line(Level::Error, "Runall Logisticregression deploying - " + e.text());

  // 13.
  if (a.deploy == 2 || a.deploy == 3)
    (void)zolftp::Sftplogin(algokey, modelkey, a.deploy, a.zoltremotepath, a.credsfile, 1);

  // 14.
  out.json = json;
  out.algokey = algokey;
  out.modelkey = modelkey;
  out.estimates = estimates;
  return out;
}

}  // namespace mainzol::logisticregression
