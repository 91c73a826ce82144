// The classification training driver, called directly inside a temp folder
// (it writes the registry into the working directory).
#include "training/classification.h"
#include "training/keyed_run.h"
#include "support/small_search.h"

#include <gtest/gtest.h>

#include <map>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/learner_fixture.h"
#include "learners/families.h"
#include "learners/logistic.h"
#include "store/registry.h"
#include "platform/fileio.h"
#include "platform/jsonw.h"
#include "platform/numfmt.h"

using namespace zolt;

namespace {


// Id, P, Q, Label: label 1 when p + q is large, with a few flipped labels.
std::string ChurnCsv(int rows, unsigned seed) {
  // The fixed seed makes the CSV deterministic. Label is 1 when P + 2Q > 90 (P=50, Q=25 gives 100,
  // so label 1), then flipped with probability 0.05.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> p(0, 100), q(0, 40);
  std::uniform_real_distribution<double> u(0, 1);
  std::string s = "Id,P,Q,Label\n";
  for (int i = 0; i < rows; ++i) {
    int vp = p(rng), vq = q(rng);
    int label = vp + 2 * vq > 90 ? 1 : 0;
    if (u(rng) < 0.05) label = 1 - label;
    // Ids run r0, r1, ...; the label is the last column.
    s += "r" + std::to_string(i) + "," + std::to_string(vp) + "," + std::to_string(vq) + "," + std::to_string(label) +
         "\n";
  }
  return s;
}

class ClassificationDriver : public learnertest::WorkingFolder {
 protected:
  void SetUp() override {
    learnertest::WorkingFolder::SetUp();
    // Each test starts from the same 120-row CSV, written into the fixture's working folder; the
    // test expects WriteFile to return a false value.
    csv_ = ChurnCsv(120, 5);
    ASSERT_FALSE(platform::WriteFile("churn.csv", csv_));
  }
  // Base arguments that each test adjusts: depvar "label", two model runs, models under ./models.
  training::classification::ClassificationTrainingArgs Args() const {
    training::classification::ClassificationTrainingArgs a;
    a.filename = "churn.csv";
    a.depvar = "label";
    a.modelruns = 2;
    a.filepathtomodels = "./models";
    return a;
  }
  std::string csv_;
};

// Through the keyed run (files staged until the end) the leaderboard marks each
// family's model new in the first training, and in a retraining new exactly
// when its model file changed; the winner is the stored family.
TEST_F(ClassificationDriver, LeaderboardMarksNewAndKeptModelsUnderStagedWrites) {
  // Before each round, snapshots the model files for the suffixes lgt, lgn and bt, so every "new"
  // or "kept" mark can be checked against a real byte change.
  for (int round = 1; round <= 2; ++round) {
    std::map<std::string, std::string> before;
    for (const char* suffix : {"lgt", "lgn", "bt"})
      before[suffix] = platform::ReadFile(std::string("models/churn_json") + suffix).value;
    auto r = training::RunClassificationTraining(Args());
    ASSERT_FALSE(r.err) << r.err.text();
    platform::Json board, record;
    ASSERT_TRUE(platform::JsonParse(platform::ReadFile("models/churn_json_leaderboard.json").value, board));
    ASSERT_TRUE(platform::JsonParse(r.json, record));
    EXPECT_EQ(board["Winner"], record["MachineLearningAlgorithm"]) << "training " << round;
    ASSERT_EQ(board["Families"].size(), 3u);
    for (const auto& row : board["Families"]) {
      const std::string key = row["Key"];
      // The suffix is the key minus "churn_json": "churn_jsonbt" gives "bt", the key used in the
      // before map.
      const std::string suffix = key.substr(std::string("churn_json").size());
      const bool changed = platform::ReadFile("models/" + key).value != before[suffix];
      EXPECT_EQ(row["Model"], changed ? "new" : "kept") << key << " in training " << round;
      if (round == 1) {
        EXPECT_EQ(row["Model"], "new") << key;
      }
      EXPECT_TRUE(row["Accuracy"].is_number()) << key;
    }
  }
}

// The registry record announces the training's files: inside the training's
// batch it waits until they are all renamed into place.
TEST_F(ClassificationDriver, RegistryRecordFollowsTheFinalRenames) {
  // The batch is open before training, so the .info file and the registry record must stay absent
  // until Commit, which the test expects to return false.
  platform::StagedWrites batch;
  auto r = training::classification::TrainClassifier(Args());
  ASSERT_FALSE(r.err) << r.err.text();
  // The lambda re-reads the registry on each call, so the values before and after Commit both come
  // from disk.
  auto record = [] { return store::registry::Opendb("zolt.db", "churn_json", store::registry::kReadRecord, ""); };
  EXPECT_FALSE(std::filesystem::exists("models/churn_json_.info"));
  EXPECT_EQ(record().value, "");
  ASSERT_FALSE(batch.Commit());
  EXPECT_TRUE(std::filesystem::exists("models/churn_json_.info"));
  EXPECT_NE(record().value.find("\"Algo\": \"" + r.modelkey + "\""), std::string::npos);
}

TEST_F(ClassificationDriver, StoresRecordInfoRegistryAndPredictionsThatMatchLaterPredictions) {
  auto a = Args();
  a.deploy = 1;
  a.identifier = "plant-3";
  auto r = training::classification::TrainClassifier(a);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.algokey, "churn_json");
  const std::vector<std::string> families = {"churn_jsonlgt", "churn_jsonlgn", "churn_jsonbt"};
  EXPECT_NE(std::find(families.begin(), families.end(), r.modelkey), families.end()) << r.modelkey;
  // 90 of the 120 data rows are training rows; the prediction file below holds the other 30.
  EXPECT_EQ(r.rows, 90);

  platform::Json rec;
  ASSERT_TRUE(platform::JsonParse(r.json, rec));
  std::vector<std::string> keys;
  for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> want{
      "Algokey",           "Algo",       "Forecastaccuracy",         "DependentVariable",
      "Filename",          "Fieldnames", "TestResultsFile",          "Deployed",
      "DeployedTo",        "Created",    "Fullpathtomodels",         "Identifier",
      "AccuracyThreshold", "Minmax",     "MachineLearningAlgorithm", "ParameterEstimates",
      "HasConstantTerm",   "DecisionBoundary"};
  // The comparison is on the ordered key list, so the record's field order is part of what is
  // checked.
  EXPECT_EQ(keys, want);
  // The dependent variable is left out of the field names.
  EXPECT_EQ(rec["Fieldnames"], "Id,P,Q");
  EXPECT_EQ(rec["TestResultsFile"], "./models/churn_json_predictions.csv");
  const auto* family = learners::families::BySuffix(r.modelkey.substr(std::string("churn_json").size()));
  ASSERT_NE(family, nullptr);
  EXPECT_EQ(rec["MachineLearningAlgorithm"], family->name);
  EXPECT_EQ(rec["DeployedTo"], "Local Machine Deploy Folder");
  EXPECT_EQ(rec["Identifier"], "plant-3");
  EXPECT_EQ(rec["ParameterEstimates"], r.estimates);
  // Tree families have no constant term and an empty estimates text. The others have three
  // estimates, so exactly two commas.
  if (family->family == learners::families::Family::Trees) {
    EXPECT_EQ(rec["HasConstantTerm"], 0);
    EXPECT_EQ(r.estimates, "");
  } else {
    EXPECT_EQ(rec["HasConstantTerm"], 1);
    EXPECT_EQ(std::count(r.estimates.begin(), r.estimates.end(), ','), 2);  // θ0, θ1, θ2
  }
  // The .info file must be the record JSON byte for byte.
  EXPECT_EQ(Read("models/churn_json_.info"), r.json);
  EXPECT_FALSE(Exists("models/churn_json_.ymean"));
  // The deploy folder is created and holds a byte copy of the model.
  EXPECT_EQ(Read("models/deploy/" + r.modelkey), Read("models/" + r.modelkey));

  auto stored = store::registry::Opendb("zolt.db", "churn_json", store::registry::kReadRecord, "");
  ASSERT_FALSE(stored.err);
  platform::Json reg;
  ASSERT_TRUE(platform::JsonParse(stored.value, reg)) << stored.value;
  EXPECT_EQ(reg["Algo"], r.modelkey);
  // The registry copy must carry the same creation value and accuracy as the returned record.
  EXPECT_EQ(reg["Created"], rec["Created"]);
  EXPECT_DOUBLE_EQ(reg["Forecastaccuracy"].get<double>(), rec["Forecastaccuracy"].get<double>());

  // The predictions file holds, for each test row, what a later prediction of
  // the raw row (scaled with the record's min/max string) returns.
  const auto raw = zolttest::SplitCsv(csv_);
  const auto pred = zolttest::SplitCsv(Read("models/churn_json_predictions.csv"));
  // 31 lines: a header plus the 30 test rows.
  ASSERT_EQ(pred.size(), 31u);
  EXPECT_EQ(pred[0], (std::vector<std::string>{"Id", "P", "Q", "Actuals", "Predicted"}));
  const std::string minmax = rec["Minmax"];
  auto model = learners::families::Load(family->family, "./models", 0, r.modelkey, "./models/" + r.modelkey);
  ASSERT_FALSE(model.err) << model.err.text();
  // Forecastaccuracy is the accuracy of these test rows at the stored boundary.
  const double boundary = rec["DecisionBoundary"];
  int right = 0;
  for (size_t i = 1; i < pred.size(); ++i) {
    // raw[0] is the header, so i=1 maps to raw[91], which is data row r90, the first test row.
    const auto& src = raw[90 + i];
    ASSERT_EQ(pred[i][0], src[0]);
    // The raw P and Q text is scaled with the record's Minmax string, as a later prediction would
    // be.
    auto later = model.value->PredictText(src[1] + "," + src[2], minmax, "", true);
    ASSERT_FALSE(later.err) << later.err.text();
    EXPECT_NEAR(std::stod(pred[i][4]), later.value, 1.5e-3) << "row " << src[0];
    // A row counts as right when predicted >= boundary matches actual == 1. With boundary 0.5,
    // predicted 0.7 and actual 1, the row is right.
    right += (std::stod(pred[i][4]) >= boundary) == (std::stod(pred[i][3]) == 1);
    // The stored feature values are the test rows scaled with the training ranges.
    EXPECT_NEAR(std::stod(pred[i][1]), std::stod(src[1]) / 100.0, 0.05) << "row " << src[0];
  }
  // The stored accuracy is right/30; 27 correct rows give 0.9.
  EXPECT_NEAR(rec["Forecastaccuracy"].get<double>(), right / 30.0, 0.0005);
}

// Every family is judged on the validation rows (the boundary is chosen there)
// and on the test rows at that boundary; the leaderboard shows all of it.
TEST_F(ClassificationDriver, LeaderboardShowsValidationAndTestFiguresPerFamily) {
  auto r = training::classification::TrainClassifier(Args());
  ASSERT_FALSE(r.err) << r.err.text();
  platform::Json board;
  ASSERT_TRUE(platform::JsonParse(Read("models/churn_json_leaderboard.json"), board));
  ASSERT_EQ(board["Families"].size(), 3u);
  std::vector<std::string> names;
  for (const auto& f : board["Families"]) {
    names.push_back(f["Family"]);
    for (const char* k : {"ValidationAccuracy", "TestAccuracy", "RocAuc", "LogLoss", "DecisionBoundary"})
      EXPECT_TRUE(f.contains(k)) << f["Family"] << " " << k;
    for (const char* k : {"ValidationAccuracy", "TestAccuracy", "RocAuc"}) {
      EXPECT_GE(f[k].get<double>(), 0) << f["Family"] << " " << k;
      EXPECT_LE(f[k].get<double>(), 1) << f["Family"] << " " << k;
    }
  }
  // Family order on the leaderboard is fixed.
  EXPECT_EQ(names, (std::vector<std::string>{"Logistic Regression", "L2 Logistic Regression", "Boosted Trees"}));
  platform::Json rec;
  ASSERT_TRUE(platform::JsonParse(r.json, rec));
  // The winner has the lowest validation log-loss.
  double lowest = 1e9;
  std::string best;
  for (const auto& f : board["Families"])
    if (f["ValidationLogLoss"].get<double>() < lowest) {
      lowest = f["ValidationLogLoss"].get<double>();
      best = f["Key"];
    }
  EXPECT_EQ(rec["Algo"], best);
  EXPECT_GE(rec["Forecastaccuracy"].get<double>(), 0.8);
}

TEST_F(ClassificationDriver, FailuresReturnTheirErrorsAndStoreNothing) {
  struct Case {
    std::string depvar, minaccuracy, file, wantPrefix, wantStatus;
  };
  // Each case expects an error with the given prefix, the given status text in json and zero rows;
  // the threshold case expects an empty json.
  const Case cases[] = {
      {"nosuch", "", "churn.csv", "No data - check if dependent variable exists.", training::classification::kStatusNoData},
      {"label", "", "missing.csv", "No data - check if dependent variable exists.", training::classification::kStatusNoData},
      {"label", "100.5", "churn.csv",
       "Prediction Accuracy below threshold skipping model: Prediction Accuracy of Model=", ""},
  };
  for (const Case& c : cases) {
    auto a = Args();
    a.depvar = c.depvar;
    a.minaccuracy = c.minaccuracy;
    a.filename = c.file;
    auto r = training::classification::TrainClassifier(a);
    ASSERT_TRUE(r.err) << c.depvar;
    // rfind with position 0 matches only at the start, so this tests that the text begins with the
    // prefix.
    EXPECT_EQ(r.err.text().rfind(c.wantPrefix, 0), 0u) << r.err.text();
    EXPECT_EQ(r.json, c.wantStatus);
    EXPECT_EQ(r.rows, 0);
  }
  // None of the failing cases may leave the record file or the predictions file behind.
  EXPECT_FALSE(Exists("models/churn_json_.info"));
  EXPECT_FALSE(Exists("models/churn_json_predictions.csv"));
}

TEST(ClassificationTexts, InputAndEstimateTexts) {
  // RowText prints six decimals per value, joined by commas; EstimatesText prints seven.
  EXPECT_EQ(training::classification::RowText(std::vector<double>{0.6}), "0.600000");
  EXPECT_EQ(training::classification::RowText(std::vector<double>{0.6, 0.8}), "0.600000,0.800000");
  EXPECT_EQ(learners::families::EstimatesText(std::vector<double>{0.5, -1.25, 3}), "0.5000000,-1.2500000,3.0000000");
}

}  // namespace
