/*
 * Trains five regression families on one CSV file and keeps the one that scores best on the
 * held-back test rows. Runallxp loads and scales the data, runs the families in a fixed order, and
 * picks a winner with ChooseBest against a percentage threshold. It then stores the training
 * target's mean and deviation and writes test predictions by reloading the winner through
 * PredictScaledRows. Finally it deploys locally or remotely, writes a JSON record to the registry
 * and to an info file, and publishes a summary to the log topic. The scores array index is shared
 * by ChooseBest, the formattype override and the least-squares fields of the record.
 */
#include "mainzol/kelvo.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "lumo/base.h"
#include "mainzol/algoutils.h"
#include "mainzol/deploycopy.h"
#include "mainzol/lineargradient.h"
#include "mainzol/linearregression.h"
#include "mainzol/modelfiles.h"
#include "mainzol/neuralzol.h"
#include "mainzol/ridgereg.h"
#include "mainzol/zoldb.h"
#include "mainzol/zolftp.h"
#include "platform/consolelog.h"
#include "platform/fileio.h"
#include "platform/jsonw.h"
#include "platform/numfmt.h"
#include "platform/timefmt.h"

namespace mainzol::kelvo {

namespace {

using platform::Level;
using platform::Stamp;
using algoutils::kNoAccuracy;
using algoutils::kNoStoredModel;

std::string TopicText(long long topicid) { return std::to_string(topicid); }

// A console line that is also mirrored to the log topic when one is set.
void Mirror(const logtopic::Target& log, Level level, const std::string& message) {
  platform::Log(level, Stamp::Long, message);
  logtopic::Publish(log, platform::FormatLine(level, Stamp::Long, message));
}

// Joins values with spaces inside brackets, for example "[a b]". The overload for rows nests these
// lists inside another pair of brackets.
std::string ListText(std::span<const double> values) {
  std::string s = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) s += ' ';
    s += platform::Shortest(values[i], platform::FloatStyle::General);
  }
  return s + "]";
}

std::string ListText(std::span<const std::vector<double>> rows) {
  std::string s = "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) s += ' ';
    s += ListText(rows[i]);
  }
  return s + "]";
}

bool Contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

}  // namespace

logtopic::Target RunallxpArgs::LogTarget() const {
  logtopic::Target t;
  t.servers = KAFKA_CONNECT_BOOTSTRAP_SERVERS;
  t.topic = LOGSTREAMTOPIC;
  t.producerconfig = Mainproducerconfig;
  t.host = ZOLTHOST;
  t.port = ZOLTPORT;
  return t;
}

// Needs at least five scores, indexed as in Runallxp. Index 2 is the starting winner, and 3, 1, 4
// and 0 replace it only with strictly higher accuracy. Ties therefore favour 2, then 3, 1, 4 and
// 0. Example: 0.9 at index 2 and 0.9 at index 3 keeps 2.
size_t ChooseBest(std::span<const FamilyScore> s) {
  size_t best = 2;  // genetic program
  for (size_t i : {size_t{3}, size_t{1}, size_t{4}, size_t{0}})
    if (s[i].accuracy > s[best].accuracy) best = i;
  return best;
}

// A single value is formatted with precision 6 and no comma. Several values are joined by commas
// with precision 5. This is the input text each family's predictor parses.
std::string RowText(std::span<const double> row) {
  if (row.size() == 1) return platform::Fixed(row[0], 6);
  std::string s;
  for (size_t i = 0; i < row.size(); ++i) {
    if (i) s += ',';
    s += platform::Fixed(row[i], 5);
  }
  return s;
}

// Returns one prediction per row, in row order. If the key carries none of the known tags, or its
// model fails to load, every row predicts -1. The "_jsongp" and "_jsongb" keys both load through
// readModel.
std::vector<double> PredictScaledRows(const std::string& modelkey, const std::string& models,
                                      std::span<const std::vector<double>> rows) {
  // Load once, then predict each row as the prediction operation would with
  // the row's text, no deploy folder and no further scaling.
  std::function<double(const std::string&)> predict = [](const std::string&) { return -1.0; };
  const std::string path = modelfiles::ModelPath(models, modelkey);
  if (Contains(modelkey, "_jsonlgr")) {
    auto m = lineargradient::LoadModel(path);
    if (!m.err)
      predict = [model = m.value](const std::string& t) {
        return lineargradient::PredictText(model, t, "", "").value;
      };
  } else if (Contains(modelkey, "_jsongp") || Contains(modelkey, "_jsongb")) {
    auto m = readModel(path);
    if (!m.err)
      predict = [model = m.value](const std::string& t) {
        return PredictRow(model, algoutils::ParseInputRow(t), "", "").value;
      };
  } else if (Contains(modelkey, "_jsonnn")) {
    auto m = neuralzol::LoadModel(modelkey, 0, models);
    if (!m.err)
      predict = [model = std::make_shared<neuralzol::LoadedModel>(std::move(m.value))](const std::string& t) {
        return neuralzol::PredictLoaded(*model, t, "", "").value;
      };
  } else if (Contains(modelkey, "_jsonrdg")) {
    auto m = ridgereg::LoadModel(path);
    if (!m.err)
      predict = [model = m.value](const std::string& t) { return ridgereg::PredictText(model, t, "", "").value; };
  } else if (Contains(modelkey, "_jsonlrg")) {
    auto m = linearregression::LoadModel(path);
    if (!m.err)
      predict = [model = m.value](const std::string& t) {
        return linearregression::PredictText(model, t, "", "").value;
      };
  }
  std::vector<double> out;
  out.reserve(rows.size());
  // Already-scaled rows are turned back into text, and empty minmax and tt arguments are passed,
  // so no second scaling is applied.
  for (const auto& row : rows) out.push_back(predict(RowText(row)));
  return out;
}

// Every return before the info record carries an error and a status JSON. On success it returns
// the record, the algorithm key, the model key and the least-squares estimates.
RunallxpResult Runallxp(const RunallxpArgs& a) {
  RunallxpResult out;
  const logtopic::Target log = a.LogTarget();
  const std::string& models = a.trainingdatafilepath;
  const std::string topic = TopicText(a.topicid);
  // Every family needs at least one model run to have a best model.
  const int modelruns = a.modelruns < 1 ? 1 : a.modelruns;

  // 1. Threshold and banner.
  const double minaccuracy = algoutils::ParseThreshold(a.minaccuracy);
  platform::Log(Level::Info, Stamp::Long, "Runallxp");
  platform::PrintRaw("ZOLT Performing Multi-Variate Deep Learning of Data...Total of " +
                     std::to_string(a.modelruns) + " Models Being Searched for Best Parameters\n\n");

  // 2. Load (a failed load leaves no rows and ends at step 5).
  auto loaded = lumo::LoadDataFromCSVCol(a.filename, a.depvar, 0.75);
  const lumo::Dataset& ds = loaded.value;

  // 3. Scale. The training rows define the ranges (the min/max string); the
  // test rows are scaled with that same string, exactly as every later
  // prediction scales its raw inputs, so that test scores and the predictions
  // file describe the model as it will be used.
  auto scaledTrain = algoutils::NormalizeBetween01(ds.XTrain());
  // Refers into scaledTrain, which lives for the whole function. The same string scales the test
  // rows and is written into the record as Minmax.
  const std::string& minmax = scaledTrain.minmax;
  auto scaledCols = algoutils::NormalizeBetween01Cols(ds.xcols);
  std::vector<std::vector<double>> testRows;
  testRows.reserve(ds.XTest().size());
  for (const auto& row : ds.XTest()) testRows.push_back(algoutils::NormalizeBetween01PointMinMax(row, minmax));
  // The program families take column-major data, so the scaled test rows are copied one column per
  // feature. Values beyond the feature count are dropped.
  Columns testCols(ds.Features());
  for (auto& col : testCols) col.reserve(testRows.size());
  for (const auto& row : testRows)
    for (size_t k = 0; k < row.size() && k < testCols.size(); ++k) testCols[k].push_back(row[k]);
  // With no test rows, the program families receive no columns at all, rather than one empty
  // column per feature.
  if (testRows.empty()) testCols.clear();

  platform::PrintRaw("Minmax= " + minmax + "\n");
  platform::PrintRaw("--------------------filename= " + a.filename + "\n");
  platform::PrintRaw("----------------Normalize XTrain= " + ListText(scaledTrain.rows) + "\n");
  platform::PrintRaw("----------------Normalize XCols= " + ListText(scaledCols.rows) + "\n");

  // 4-5. Training rows.
  out.rows = static_cast<int>(scaledTrain.rows.size());
  if (scaledTrain.rows.empty() || ds.YTrain().empty()) {
    platform::Log(Level::Error, Stamp::Long, "Runallxp No Ydata found");
    out.err = platform::Error::Of("No data - check if dependent variable exists.");
    out.json = kStatusNoData;
    out.rows = 0;
    return out;
  }

  // The models folder is created when missing: every family writes into it.
  if (!models.empty()) {
    std::error_code ec;
    // The error_code overload reports failure without throwing, and the code does not check it.
    std::filesystem::create_directories(models, ec);
  }

  const auto ytrain = ds.YTrain();
  const auto ytest = ds.YTest();

  // 6. The five families.
  FamilyScore scores[5] = {{kLinearRegression, "", kNoAccuracy},
                           {kLinearGradient, "", kNoAccuracy},
                           {kGradientProgram, "", kNoAccuracy},
                           {kGradientBoosting, "", kNoAccuracy},
                           {kRidgeRegression, "", kNoAccuracy}};
  // Logs a family's failure and leaves its accuracy at kNoAccuracy, so that family cannot be
  // counted as usable.
  auto skip = [&](const char* prefix, const platform::Error& e) {
    Mirror(log, Level::Error, std::string(prefix) + e.text() + " for topicid=" + topic);
  };

  std::string estimates;
  {
    auto r = linearregression::Run(scaledTrain.rows, ytrain, testRows, ytest, a.filename, a.depvar, modelruns,
                                   modelruns, a.searchtuner, models);
    // Estimates are kept even when linear regression fails. They reach the record only when index
    // 0 wins.
    estimates = r.estimates;
    scores[0].key = r.key;
    if (r.err)
      skip("Runallxp Skipping linearregression - ", r.err);
    else
      scores[0].accuracy = r.accuracy;
  }
  {
    auto r = lineargradient::Run(scaledTrain.rows, ytrain, testRows, ytest, a.filename, a.depvar, modelruns,
                                 modelruns, a.searchtuner, models);
    scores[1].key = r.key;
    if (r.err)
      skip("Runallxp Skipping lineargradient - ", r.err);
    else
      scores[1].accuracy = r.accuracy;
  }
  // The program run's run count is passed on to gradient boosting, so gradient boosting must run
  // after it. The program run itself is given 0 in that position.
  int gpruns = 0;
  {
    auto r = Run(scaledCols.rows, ytrain, testCols, ytest, a.filename, a.depvar, modelruns, modelruns, 0,
                 a.searchtuner, models);
    gpruns = r.runs;
    scores[2].key = r.key;
    if (r.err)
      skip("Runallxp Skipping KELVO - ", r.err);
    else
      scores[2].accuracy = r.accuracy;
  }
  {
    auto r = Rungb(scaledCols.rows, ytrain, testCols, ytest, a.filename, a.depvar, modelruns, modelruns, gpruns,
                   a.searchtuner, models);
    scores[3].key = r.key;
    if (r.err)
      skip("Runallxp Skipping XGB - ", r.err);
    else
      scores[3].accuracy = r.accuracy;
  }
  {
    auto r = ridgereg::Run(scaledTrain.rows, ytrain, testRows, ytest, a.filename, a.depvar, modelruns,
                           a.searchtuner, models);
    scores[4].key = r.key;
    if (r.err)
      skip("Runallxp Skipping Ridge Regressions - ", r.err);
    else
      scores[4].accuracy = r.accuracy;
  }

  // 7. Nothing usable at all.
  bool any = false;
  // One family with a real score is enough to go on.
  for (const auto& s : scores) any = any || s.accuracy != kNoAccuracy;
  if (!any) {
    Mirror(log, Level::Warn, "Runallxp No Model Found - you may want to reduce the Model Search Tuner and try again");
    out.err = platform::Error::Of("No Model Found.");
    out.json = kStatusNoModel;
    return out;
  }

  // 8-10. Selection and threshold.
  const double threshold = minaccuracy / 100;
  size_t win = ChooseBest(scores);
  if (threshold > scores[win].accuracy) {
    const std::string details = "Prediction Accuracy of Model=" + platform::Fixed(scores[win].accuracy, 2) +
                                ", Threshold Accuracy=" + platform::Fixed(threshold, 2);
    platform::Log(Level::Warn, Stamp::Long, "Runall Prediction Accuracy below threshold skipping model: " + details);
    out.err = platform::Error::Of("Prediction Accuracy below threshold skipping model: " + details);
    out.json = kStatusNoModel;
    return out;
  }
  // 11. A caller that needs the linear form gets least squares.
  if (!a.formattype.empty()) win = 0;
  const FamilyScore& w = scores[win];
  // 12.
  if (w.accuracy == kNoStoredModel || w.accuracy == kNoAccuracy) {
    out.err = platform::Error::Of("No Model Found. Try adjusting the modeltuner or wait for more data.");
    out.json = kStatusNoModel;
    return out;
  }
  // 13-14.
  platform::Log(Level::Info, Stamp::Long,
                "Runallxp Best Algorithm for topicid=" + topic + " is " + w.name + " with key=" + w.key +
                    " and with MAPE=" + platform::Fixed(w.accuracy, 3) + " Folderpath=" + models);
  if (w.key.empty()) {
    out.err = platform::Error::Of("No Model Found. Try adjusting the modeltuner.");
    out.json = kStatusNoModel;
    return out;
  }

  // From here on the run always completes; failures end up in the record.
  const std::string algokey = modelfiles::AlgorithmKey(a.filename);

  // 15.
  const double ymean = StoreYMean(ytrain, models, algokey, a.topicid, log);
  const double ystd = StoreYStd(ytrain, models, algokey, a.topicid, log);

  // 16-17.
  std::vector<double> ypred = PredictScaledRows(w.key, models, testRows);
  const std::string predictionsFile = modelfiles::PredictionsPath(models, algokey);
  (void)lumo::SaveDataToCSVCol(predictionsFile, testRows, ytest, ypred, false, ds.labels, ds.TestDates());

  // 18.
  const std::string fieldnames = algoutils::JoinLabels(ds.labels);

  // 19. Deploy.
  std::string deployedTo;
  // 0 records the local models folder. 1 copies the model into the local deploy folder. 2 and 3
  // send the model to a remote machine with mode 0. Any other value leaves DeployedTo empty.
  switch (a.deploy) {
    case 0: deployedTo = models; break;
    case 1: {
      const std::string folder = modelfiles::DeployFolder(models);
      // A mkdir failure is only logged, and the copy is attempted regardless.
      if (::mkdir(folder.c_str(), 0755) != 0) {
        const int e = errno;
        platform::Log(Level::Warn, Stamp::Long,
                      "Deploycopy Algoutils Cannot create directory:" + folder + " Error=mkdir " + folder + ": " +
                          platform::ErrnoText(e));
      }
      (void)Deploycopy(modelfiles::ModelPath(models, w.key), modelfiles::DeployPath(models, w.key));
      deployedTo = folder;
      break;
    }
    case 2:
    case 3: {
      // A failed send does not end the run; its error text goes into DeployedTo.
      auto sent = zolftp::Sftplogin(algokey, w.key, a.deploy, a.zoltremotepath, a.credsfile, 0);
      const char* where = a.deploy == 2 ? "Deploy Folder: " : "Models Folder: ";
      if (sent.err) {
        deployedTo = std::string("ERROR: Deploying to Remote Machine ") + where + sent.err.text();
        platform::Log(Level::Error, Stamp::Long,
                      std::string(a.deploy == 2 ? "Runallxp Remote machine deploy - "
                                                : "Runallxp Remote machine model folder - ") +
                          sent.err.text());
      } else {
        deployedTo = std::string("Remote Machine ") + where + sent.value;
      }
      break;
    }
    default: break;
  }

  // 20-21. Record, registry and info file.
  const double rounded = algoutils::ToFixed(w.accuracy, 3);
  const bool leastSquares = win == 0;
  platform::Json rec = platform::Json::object();
  rec["Algokey"] = algokey;
  rec["Algo"] = w.key;
  rec["DependentVariable"] = a.depvar;
  rec["Forecastaccuracy"] = rounded;
  rec["Filename"] = a.filename;
  rec["Fieldnames"] = fieldnames;
  rec["TestResultsFile"] = predictionsFile;
  rec["Deployed"] = a.deploy;
  rec["DeployedTo"] = deployedTo;
  rec["Created"] = platform::Rfc3339Nano();
  rec["Fullpathtomodels"] = models;
  rec["YMean"] = ymean;
  rec["YStd"] = ystd;
  rec["Identifier"] = a.identifier;
  rec["AccuracyThreshold"] = threshold;
  rec["Minmax"] = minmax;
  rec["MachineLearningAlgorithm"] = w.name;
  // Only a least-squares winner has parameter estimates and a constant term; other winners record
  // an empty string and 0.
  rec["ParameterEstimates"] = leastSquares ? estimates : std::string();
  rec["HasConstantTerm"] = leastSquares ? 1 : 0;
  const std::string json = platform::JsonIndented(rec);
  platform::PrintRaw(json + "\n");
  (void)zoldb::Opendb("zolt.db", algokey, zoldb::kWriteRecord, json);
  // The info file is written before the second remote send, which needs it to exist.
  if (auto e = modelfiles::WriteInfoFile(models, algokey, json))
    platform::Log(Level::Error, Stamp::Long, "Runallxp Remote machine deploy folder - " + e.text());

  // 22.
  if (log.Enabled()) {
    const std::string line = platform::FormatLine(
        Level::Info, Stamp::Long,
        std::string("Runallxp Algorithm Details: BEST Algorithm=") + w.name + ", Algokey=" + algokey +
            ", Algorithm=" + w.key + ", Dependent Variable=" + a.depvar + ", Independent Variables=" + fieldnames +
            ", Depoyedto=" + deployedTo + ", TestresultsFile=" + predictionsFile +
            ", ForecastAccruacy=" + platform::Fixed(rounded, 3) +
            ", Number of Rows for Training Data=" + std::to_string(out.rows) + " Pathtomodels=" + models);
    logtopic::Publish(log, line);
  }

  // 23. The info file follows the model to the remote machine.
  if (a.deploy == 2 || a.deploy == 3)
    (void)zolftp::Sftplogin(algokey, w.key, a.deploy, a.zoltremotepath, a.credsfile, 1);

  out.json = json;
  out.algokey = algokey;
  out.modelkey = w.key;
  out.estimates = estimates;
  return out;
}

}  // namespace mainzol::kelvo
