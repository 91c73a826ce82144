// The boosted-trees family: searched on the validation rows, grown again on all
// training rows, stored sealed with its settings, served natively.
#include "learners/trees.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "learners/families.h"
#include "platform/consolelog.h"
#include "platform/fileio.h"
#include "store/sealing.h"
#include "store/settings.h"
#include "support/learner_fixture.h"

namespace {

namespace tr = learners::trees;
using Rows = std::vector<std::vector<double>>;

// Each row of x pairs with the target at the same index in y.
struct Data {
  Rows x;
  std::vector<double> y;
};

// A step and an interaction on unit-range rows; targets well above 0.
Data Steps(int n, bool classes, unsigned seed) {
  // A fixed seed makes every run draw the same rows, so the accuracy bounds below hold run after
  // run.
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::normal_distribution<double> noise(0, 0.1);
  Data d;
  for (int i = 0; i < n; ++i) {
    std::vector<double> r = {u(g), u(g), u(g)};
    // Targets run from about 10 to 15: a step of 3 when r[0] passes 0.5, plus an interaction
    // 2*r[1]*r[2] between 0 and 2, plus noise of spread 0.1; for example (0.9, 0.5, 0.5) gives 10
    // + 3 + 0.5 = 13.5.
    const double t = 10 + (r[0] > 0.5 ? 3 : 0) + 2 * r[1] * r[2] + noise(g);
    d.x.push_back(r);
    // With the cut at 11.5, a row with r[0] > 0.5 is always class 1 apart from noise, and one with
    // r[0] ≤ 0.5 needs r[1]*r[2] above about 0.75.
    d.y.push_back(classes ? (t > 11.5 ? 1 : 0) : t);
  }
  return d;
}

class TreesFamily : public learnertest::ModelsFolder {};

TEST_F(TreesFamily, RegressionStoresItsBestAndKeepsABetterStoredModel) {
  const Data d = Steps(800, false, 3);
  tr::RegressionArgs a;
  // The first 600 rows train and the last 200 test; training itself validates on the last fifth of
  // its 600 rows, hence 120 validation values below.
  a.trainRows = std::span(d.x).first(600);
  a.ytrain = std::span(d.y).first(600);
  a.testRows = std::span(d.x).subspan(600);
  a.ytest = std::span(d.y).subspan(600);
  // Only the base name without its folder and extension enters the key, as the check on r.key
  // shows.
  a.filename = "C:\\data\\sales.csv";
  a.models = dir();
  a.modelruns = 2;
  platform::ConsoleCapture quiet;
  const auto r = tr::RunRegression(a);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.key, "sales_jsonbt");
  EXPECT_GT(r.accuracy, 0.97);
  EXPECT_EQ(r.validation.size(), 120u);
  const std::string param = Read("sales_jsonbt_.param");
  // The parameter file holds the measure name and score on its first line, then the settings JSON
  // after the first newline.
  ASSERT_TRUE(param.starts_with("mape,")) << param;
  const auto settings = tr::ReadSettingsJson(param.substr(param.find('\n') + 1));
  ASSERT_FALSE(settings.err) << settings.err.text();

  // Served from the raw row: the model file is the library's model, sealed.
  const auto loaded = tr::LoadModel(Path("sales_jsonbt"));
  ASSERT_FALSE(loaded.err) << loaded.err.text();
  EXPECT_FALSE(loaded.value.forest.logistic);
  // The rounds found on the fit rows, grown in proportion on all training rows.
  EXPECT_GE(loaded.value.forest.Trees(), static_cast<size_t>(settings.value.maxRounds));
  // The ranges map the raw row (90, 5, 5) to (0.9, 0.5, 0.5), whose target is 13.5.
  const auto high = tr::PredictText(loaded.value, "90,5,5", "0.000:100.000,0.000:10.000,0.000:10.000", "");
  ASSERT_FALSE(high.err) << high.err.text();
  EXPECT_NEAR(high.value, 10 + 3 + 0.5, 0.5);
  EXPECT_TRUE(tr::PredictText(loaded.value, "1,2", "", "").err) << "one value short";

  // A stored model scoring higher stays; its accuracy is reported.
  ASSERT_FALSE(platform::WriteFile(Path("sales_jsonbt_.param"), "mape,0.999\n" + tr::SettingsJson(settings.value)));
  const std::string model = Read("sales_jsonbt");
  const auto again = tr::RunRegression(a);
  ASSERT_FALSE(again.err);
  EXPECT_EQ(again.accuracy, 0.999);
  EXPECT_EQ(Read("sales_jsonbt"), model);
}

TEST_F(TreesFamily, ClassificationStoresProbabilities) {
  const Data d = Steps(600, true, 5);
  platform::ConsoleCapture quiet;
  const auto r = tr::RunClassification(d.x, d.y, "churn.csv", dir(), 2);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.key, "churn_jsonbt");
  // The classifier splits its 600 rows the same way, validating on the last 120.
  EXPECT_EQ(r.validation.size(), 120u);
  EXPECT_GT(r.accuracy, 0.85);
  for (double p : r.validation) {
    EXPECT_GE(p, 0);
    EXPECT_LE(p, 1);
  }
  auto loaded = learners::families::Load(learners::families::Family::Trees, dir(), 0, r.key, Path(r.key));
  ASSERT_FALSE(loaded.err) << loaded.err.text();
  EXPECT_TRUE(loaded.value->Classifier());
  ASSERT_NE(learners::families::TreesOf(*loaded.value), nullptr);
  // r[0] = 0.9 puts this row on the high side of the step, so its target is at least 13 and its
  // class is 1.
  const auto p = loaded.value->PredictText("0.9,0.9,0.9", "", "", true);
  ASSERT_FALSE(p.err);
  EXPECT_GT(p.value, 0.8);
  // A batch walks the forest from the prepared rows, as each row's text does.
  const Rows raw = {{90, 5, 5}, {10, 1, 9}, {55, 9.5, 0.5}, {0.1, 0.1, 0.1}};
  // These rows are already in unit range, so no ranges are passed.
  learnertest::ExpectBatchEqualsEachRow(*loaded.value, d.x, "", "");
  learnertest::ExpectBatchEqualsEachRow(*loaded.value, raw, "0.000:100.000,0.000:10.000,0.000:10.000", "");
  learnertest::ExpectBatchEqualsEachRow(*loaded.value, raw, "0.000:100.000,0.000:10.000,0.000:10.000", "minmax-log");
  // 120 and 11 lie beyond the stated maxima of 100 and 10, so batch and single-row scoring must
  // also agree outside the ranges.
  const Rows beyondTheRanges = {{90, 5, 5}, {10, 1, 9}, {55, 9.5, 0.5}, {120, 11, 2}};
  for (const char* transformtype : {"", "minmax-log"})
    learnertest::ExpectBatchEqualsEachRow(*loaded.value, beyondTheRanges, "0.000:100.000,0.000:10.000,0.000:10.000",
                                          transformtype);
}

TEST_F(TreesFamily, SettingsTextsAndDamagedFiles) {
  engine::trees::Settings s;
  s.maxDepth = 5;
  s.learningRate = 0.07;
  s.maxRounds = 123;
  const auto back = tr::ReadSettingsJson(tr::SettingsJson(s));
  ASSERT_FALSE(back.err);
  EXPECT_EQ(back.value.maxDepth, 5);
  EXPECT_EQ(back.value.learningRate, 0.07);
  EXPECT_EQ(back.value.maxRounds, 123);
  // Empty text, a JSON array, an object with only the depth, and a depth of 0 must all be refused.
  for (const char* bad : {"", "[]", "{\"maxDepth\":5}", "{\"maxDepth\":0,\"learningRate\":0.1,\"subsample\":1,"
                                                         "\"colsample\":1,\"minChildWeight\":1,\"l2\":1,\"rounds\":5}"})
    EXPECT_TRUE(tr::ReadSettingsJson(bad).err) << bad;
  platform::ConsoleCapture quiet;
  // A correctly sealed file whose content has an empty learner still fails to load, as does a
  // missing file.
  ASSERT_FALSE(store::sealing::EncryptFile(Path("x_jsonbt"), "{\"learner\":{}}", store::ModelPassphrase()));
  EXPECT_TRUE(tr::LoadModel(Path("x_jsonbt")).err);
  EXPECT_TRUE(tr::LoadModel(Path("absent_jsonbt")).err);
}

// Every machine gets at least one fitting thread.
TEST(TreesThreads, FitsShareTheCores) { EXPECT_GE(tr::FitThreads(), 1); }

}  // namespace
