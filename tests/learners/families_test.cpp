// The learner families table and the training steps both drivers share.
#include "learners/families.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "learners/numerics.h"
#include "training/regression.h"
#include "store/modelfiles.h"
#include "training/steps.h"
#include "platform/jsonw.h"

using namespace zolt;

namespace {

namespace fam = zolt::learners::families;
namespace ts = zolt::training::steps;
using fam::Family;
using fam::Kind;

// Turns table rows into their suffixes, so that a whole order can be compared as one vector.
std::vector<std::string> Suffixes(const std::vector<const fam::Entry*>& rows) {
  std::vector<std::string> out;
  for (const auto* e : rows) out.push_back(e->suffix);
  return out;
}

// OfKind gives rows in training order. "bt" is listed under both Regression and Classification,
// which is why suffixes alone do not identify a row.
TEST(FamiliesTable, KindsComeInTrainingOrderAndEveryTrainedFamilyHasItsTexts) {
  EXPECT_EQ(Suffixes(fam::OfKind(Kind::Regression)),
            (std::vector<std::string>{"lrg", "lgr", "gp", "gb", "rdg", "bt"}));
  EXPECT_EQ(Suffixes(fam::OfKind(Kind::Classification)), (std::vector<std::string>{"lgt", "lgn", "bt"}));
  EXPECT_EQ(Suffixes(fam::OfKind(Kind::PredictionOnly)), (std::vector<std::string>{"nn"}));

  // A suffix has one row per kind (the trees family trains for both), and all
  // rows of a suffix share their family, name and loader.
  std::set<std::pair<std::string, Kind>> seen;
  // BySuffix returns one row for a suffix. Comparing every row against it checks that each
  // repeated suffix agrees on family, name and loader, whichever row is found.
  for (const fam::Entry& e : fam::All()) {
    EXPECT_TRUE(seen.insert({e.suffix, e.kind}).second) << "suffix twice in one kind: " << e.suffix;
    const fam::Entry* first = fam::BySuffix(e.suffix);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->family, e.family) << e.suffix;
    EXPECT_STREQ(first->name, e.name) << e.suffix;
    EXPECT_EQ(first->load, e.load) << e.suffix;
    EXPECT_NE(e.load, nullptr) << e.suffix;
    EXPECT_NE(std::string(e.predictWords), "") << e.suffix;
    // Only prediction-only rows (here nn) lack a train function, a name and a skip text. A trained
    // row must have all three, while every row needs a loader and prediction words.
    const bool trained = e.kind != Kind::PredictionOnly;
    EXPECT_EQ(e.train != nullptr, trained) << e.suffix;
    EXPECT_EQ(std::string(e.name).empty(), !trained) << e.suffix;
    EXPECT_EQ(std::string(e.skipText).empty(), !trained) << e.suffix;
  }
  // An unknown suffix and Family::None both give a null row rather than a default.
  EXPECT_EQ(fam::BySuffix("xyz"), nullptr);
  EXPECT_EQ(fam::ByFamily(Family::None), nullptr);
  EXPECT_STREQ(fam::BySuffix("rdg")->name, "Ridge Regression");
  EXPECT_STREQ(fam::BySuffix("gb")->skipText, "Runallxp Skipping XGB - ");
}

TEST(FamiliesTable, TieOrderNamesEveryRegressionFamilyOnce) {
  // The tie order differs from the training order (gp comes first, lrg fifth), and each regression
  // suffix must appear exactly once.
  std::vector<std::string> ties(fam::TieOrder().begin(), fam::TieOrder().end());
  EXPECT_EQ(ties, (std::vector<std::string>{"gp", "gb", "lgr", "rdg", "lrg", "bt"}));
}

// In each case the expected family is the one whose suffix ends the name, whatever suffixes appear
// earlier. gb maps to Gp, the family whose loader it shares; lgt and a bare "_json" select nothing
// in training order.
TEST(FamiliesTable, TrainingOrderSelectsTheLoaderOfTheFirstSuffixFound) {
  struct Case {
    const char* name;
    Family want;
  };
  const Case cases[] = {
      {"sales_jsonlrg", Family::LeastSquares},
      {"sales_jsongb", Family::Gp},
      {"x_jsonlrg_jsonlgr", Family::LinearGradient},
      {"x_jsonlrg_jsongp", Family::Gp},
      {"x_jsonrdg_jsonnn", Family::Neural},
      {"x_jsonlrg_jsonrdg", Family::Ridge},
      {"x_json_jsonrdg", Family::Ridge},
      {"x_jsonlgt", Family::None},
      {"sales_jsonbt", Family::Trees},
      {"x_jsonbt_jsonrdg", Family::Ridge},
      {"sales_json", Family::None},
  };
  for (const Case& c : cases) EXPECT_EQ(fam::SelectFamily(c.name, fam::Order::Training), c.want) << c.name;
}

// With no family there is nothing to load. The error names the model file, and the value stays
// null.
TEST(FamiliesTable, LoadingWithoutAFamilyIsAnError) {
  auto r = fam::Load(Family::None, "/tmp", 0, "odd_json", "/tmp/odd_json");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text(), "no learner for model file odd_json");
  EXPECT_EQ(r.value, nullptr);
}

// Values are joined by commas with seven digits after the point. An empty vector gives an empty
// text, not a lone separator.
TEST(FamiliesTable, EstimatesTextUsesSevenDecimals) {
  EXPECT_EQ(fam::EstimatesText(std::vector<double>{0.5, -1.25}), "0.5000000,-1.2500000");
  EXPECT_EQ(fam::EstimatesText(std::vector<double>{}), "");
}

// ---- shared training steps -------------------------------------------------------

TEST(TrainSteps, ThresholdPassesUnlessTheAccuracyStaysBelow) {
  // CheckThreshold returns an error when a model is refused, so "pass" means no error. The percent
  // is compared as a fraction: 95 means 0.95, and an equal accuracy passes.
  struct Case {
    double accuracy, percent;
    bool pass;
  };
  // The no-stored-model mark fails even a threshold of 0, so a missing score is never accepted.
  const Case cases[] = {
      {0.95, 95, true},
      {0.94, 95, false},
      {0.1, 0, true},
      {learners::numerics::kNoStoredModel, 0, false},
      // A threshold that is not a number never refuses a model.
      {0.2, std::nan(""), true},
  };
  for (const Case& c : cases) EXPECT_EQ(!ts::CheckThreshold(c.accuracy, c.percent), c.pass) << c.accuracy;
  // Both values are printed with two decimals, and the percent 50 appears as 0.50.
  EXPECT_EQ(ts::CheckThreshold(0.4166, 50).text(),
            "Prediction Accuracy below threshold skipping model: Prediction Accuracy of Model=0.42, "
            "Threshold Accuracy=0.50");
}

// Returns the keys in iteration order. The expected lists below are not sorted, so this depends on
// the parsed JSON keeping the written order.
std::vector<std::string> Keys(const std::string& json) {
  platform::Json j;
  EXPECT_TRUE(platform::JsonParse(json, j)) << json;
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// A default Record has the regression layout, which includes YMean and YStd.
TEST(TrainSteps, RecordLayoutFollowsTheKind) {
  ts::Record r;
  EXPECT_EQ(Keys(ts::RecordJson(r)),
            (std::vector<std::string>{"Algokey", "Algo", "DependentVariable", "Forecastaccuracy", "Filename",
                                      "Fieldnames", "TestResultsFile", "Deployed", "DeployedTo", "Created",
                                      "Fullpathtomodels", "YMean", "YStd", "Identifier", "AccuracyThreshold", "Minmax",
                                      "MachineLearningAlgorithm", "ParameterEstimates", "HasConstantTerm"}));
  // The classification layout drops YMean and YStd, puts Forecastaccuracy before DependentVariable
  // and appends DecisionBoundary.
  r.kind = Kind::Classification;
  EXPECT_EQ(Keys(ts::RecordJson(r)),
            (std::vector<std::string>{"Algokey", "Algo", "Forecastaccuracy", "DependentVariable", "Filename",
                                      "Fieldnames", "TestResultsFile", "Deployed", "DeployedTo", "Created",
                                      "Fullpathtomodels", "Identifier", "AccuracyThreshold", "Minmax",
                                      "MachineLearningAlgorithm", "ParameterEstimates", "HasConstantTerm",
                                      "DecisionBoundary"}));
}

// Without a deploy mode, the own texts yield the models path itself and the named texts yield
// their name instead.
TEST(TrainSteps, WithoutDeployTheRecordNamesTheDriversLocalFolder) {
  ts::DeployTarget t;
  t.models = "./models";
  const ts::DeployTexts own{platform::Stamp::Long, nullptr, nullptr, true, "", "", true};
  const ts::DeployTexts named{platform::Stamp::Short, "Local Machine Models Folder", "", false, "", "", false};
  EXPECT_EQ(ts::Deploy(t, own), "./models");
  EXPECT_EQ(ts::Deploy(t, named), "Local Machine Models Folder");
  // With mode 7 and the own texts, the result is empty.
  t.mode = 7;
  EXPECT_EQ(ts::Deploy(t, own), "");
}

}  // namespace
