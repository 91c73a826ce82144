/*
 * Tests the logistic-regression learner in layers: Evaluate's confusion counts, one tryValues
 * training call, the SearchBest keeper, then whole Run calls against a temporary folder, the text
 * parameter file (readparams, storeparams), the sealed JSON model (EncodeTheta, restoreFromFile)
 * and the Predict paths. Run derives the key churn_jsonlgt from the source path, writes the model
 * and parameter files when its result beats a stored one or none exists, and can normalise the
 * caller's rows in place, which is why Data is passed by reference. Stored files steer a later
 * run: model 1 can retry the stored rate, regularization and boundary, and the stored accuracy
 * decides whether the files are replaced.
 */
#include "learners/logistic.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <regex>

#include "store/sealing.h"
#include "store/settings.h"
#include "platform/consolelog.h"
#include "platform/fileio.h"

using namespace zolt;

namespace {

using learners::logistic::Row;
using learners::logistic::Rows;

// Inverse of the logistic function: with Parameters {0, 1}, a feature of Logit(p) is predicted as
// probability p.
double Logit(double p) { return std::log(p / (1 - p)); }

class LogisticFiles : public ::testing::Test {
 protected:
  // Each test gets its own folder from mkdtemp, removed with all its contents afterwards, so
  // stored files never carry over between tests.
  void SetUp() override {
    char tmpl[] = "/tmp/zolt-lgt-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // A failed read yields a marker text instead of an error, so comparisons against it simply fail.
  std::string Read(const std::string& name) const {
    auto r = platform::ReadFile(Path(name));
    return r.err ? std::string("<missing>") : r.value;
  }
  // Seals plaintext under the configured passphrase by default; another passphrase can be given to
  // plant a file the learner cannot open.
  void WriteModel(const std::string& name, const std::string& plain,
                  const std::string& passphrase = store::ModelPassphrase()) const {
    ASSERT_FALSE(store::sealing::EncryptFile(Path(name), plain, passphrase));
  }

  // One feature; label 1 above 0.5. The test rows all lie far on the label-1 side
  // and are labelled 1, so the first boundary (0.05) classifies every one of them
  // correctly: the best accuracy of any run is exactly 1.
  struct Data {
    Rows xTrain, xTest;
    std::vector<double> yTrain, yTest;
  };
  static Data OneFeature() {
    Data d;
    for (int i = 0; i < 200; ++i) {
      // Training x runs from 0 to 1 in steps of 1/199; test x runs from 0.90 to 0.99.
      const double x = i / 199.0;
      d.xTrain.push_back({x});
      d.yTrain.push_back(x > 0.5 ? 1 : 0);
    }
    for (int i = 0; i < 10; ++i) {
      d.xTest.push_back({0.9 + i * 0.01});
      d.yTest.push_back(1);
    }
    return d;
  }

  // Run gets empty values for its other inputs; its key comes from the base name of the
  // Windows-style path with the extension dropped.
  learners::logistic::RunResult RunOn(Data& d, int modelruns, std::string* console = nullptr) {
    platform::ConsoleCapture capture;
    auto r = learners::logistic::Run(d.xTrain, d.yTrain, d.xTest, {}, d.yTest, {}, {}, modelruns, "C:\\data\\churn.csv", dir_);
    if (console) *console = capture.Text();
    return r;
  }

  std::string dir_;
};

TEST(LogisticEvaluate, ConfusionCountsAtTwoBoundaries) {
  engine::logistic::Logistic m;
  m.Parameters = {0, 1};
  // With Parameters {0, 1}, these rows are predicted as 0.7 and 0.2.
  const Rows x = {{Logit(0.7)}, {Logit(0.2)}};
  const std::vector<double> y = {1, 0};

  // At 0.5, the 0.7 row is called 1 and the 0.2 row is called 0, matching both labels.
  auto half = learners::logistic::Evaluate(m, x, y, 0.5);
  ASSERT_FALSE(half.err);
  EXPECT_EQ(half.value.positive, 1);
  EXPECT_EQ(half.value.negative, 1);
  EXPECT_EQ(half.value.truePositive, 1);
  EXPECT_EQ(half.value.trueNegative, 1);
  EXPECT_EQ(half.value.falsePositive + half.value.falseNegative, 0);
  EXPECT_EQ(half.value.accuracy, 1.0);
  EXPECT_EQ(half.value.recall, 1.0);
  EXPECT_EQ(half.value.precision, 1.0);

  // At 0.75 the 0.7 row falls below the boundary and becomes a false negative, so accuracy is 1 of
  // 2 and nothing is called positive.
  auto high = learners::logistic::Evaluate(m, x, y, 0.75);
  ASSERT_FALSE(high.err);
  EXPECT_EQ(high.value.falseNegative, 1);
  EXPECT_EQ(high.value.trueNegative, 1);
  EXPECT_EQ(high.value.accuracy, 0.5);
  EXPECT_TRUE(std::isnan(high.value.precision));  // 0 / 0 is left as it comes
}

TEST(LogisticEvaluate, OtherLabelsCountByTheirWholePartOnly) {
  engine::logistic::Logistic m;
  m.Parameters = {0, 1};
  const Rows x = {{Logit(0.9)}, {Logit(0.1)}, {Logit(0.9)}};
  // Labels 1.5 and 0.4 are tallied as neither 1 nor 0, yet their whole parts 1 and 0 agree with
  // the calls at 0.9 and 0.1; the NaN label counts nowhere, and accuracy divides by positive +
  // negative, here 0.
  auto cm = learners::logistic::Evaluate(m, x, std::vector<double>{1.5, 0.4, NAN}, 0.5);
  ASSERT_FALSE(cm.err);
  EXPECT_EQ(cm.value.positive + cm.value.negative, 0);
  EXPECT_EQ(cm.value.truePositive, 1);
  EXPECT_EQ(cm.value.trueNegative, 1);
  EXPECT_TRUE(std::isinf(cm.value.accuracy));  // 2 / 0
}

TEST(LogisticTryValues, ZeroIterationsMeans250AndDivergenceIsReported) {
  Rows x = {{0.1, 0.2}, {0.9, 0.8}, {0.2, 0.1}, {0.8, 0.9}};
  std::vector<double> y = {0, 1, 0, 1};
  // The third argument is the iteration count, and 0 must train exactly like 250; two features
  // give three weights, the first being the constant term.
  auto a = learners::logistic::tryValues(0.01, 5, 0, 0.5, x, x, y, y);
  auto b = learners::logistic::tryValues(0.01, 5, 250, 0.5, x, x, y, y);
  ASSERT_FALSE(a.err);
  EXPECT_EQ(a.model.Parameters, b.model.Parameters);
  EXPECT_EQ(a.model.Parameters.size(), 3u);

  platform::ConsoleCapture console;
  // Huge values for the first two arguments make learning diverge within three iterations, which
  // must come back as an error and a log line rather than a model.
  auto bad = learners::logistic::tryValues(1e308, 1e308, 3, 0.5, x, x, y, y);
  ASSERT_TRUE(bad.err);
  EXPECT_NE(bad.err.text().find("Learning diverged"), std::string::npos);
  EXPECT_NE(console.Text().find("ERROR [tryValues Logisticregression - Sorry! Learning diverged"), std::string::npos);
}

TEST_F(LogisticFiles, FirstRunWritesBothFilesAndTheConsoleLines) {
  Data d = OneFeature();
  std::string console;
  // No parameter file exists, so this is a first run trying three models.
  auto r = RunOn(d, 3, &console);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.key, "churn_jsonlgt");
  EXPECT_EQ(r.accuracy, 1.0);
  EXPECT_EQ(r.model.Parameters.size(), 2u);

  // The parameter file is the accuracy line, then the winning rate, regularization and boundary,
  // each to four decimals.
  EXPECT_TRUE(
      std::regex_match(Read("churn_jsonlgt_.param"), std::regex(R"(mape,1\.000\n\d\.\d{4},\d+\.\d{4},\d\.\d{4})")))
      << Read("churn_jsonlgt_.param");
  auto plain = store::sealing::DecryptFile(Path("churn_jsonlgt"), store::ModelPassphrase());
  ASSERT_FALSE(plain.err);
  // Decrypted, the model is a compact JSON array holding the constant term and one weight.
  EXPECT_TRUE(std::regex_match(plain.value, std::regex(R"(\[[-0-9.e]+,[-0-9.e]+\])"))) << plain.value;

  for (const char* want :
       {"INFO [Run Logisticregression]", "...Analysing Model 1\n", "...Analysing Model 3\n",
        "INFO [Run Logisticregression - ...Accuracy ", " for Model 3\n]",
        "INFO [Run Logisticregression First Run Updating Mape and Program with Mape=1.000 for next run]",
        "INFO [storeparams ]"}) {
    EXPECT_NE(console.find(want), std::string::npos) << want;
  }
  // Each model's line shows its boundary to two decimals and its rate and regularization to three.
  EXPECT_TRUE(std::regex_search(
      console,
      std::regex(
          R"(\nModel 2\.\.\.Testing parameters \d\.\d\d up to 1\.0, Learning Rate: \d\.\d{3}, Regularization: \d\.\d{3}\n)")));
  // One feature: the rows are not divided by their lengths.
  EXPECT_EQ(d.xTest[1][0], 0.91);
}

// Every model trains the full 250 passes. Every model reaches the same (perfect)
// accuracy, so the one tried last wins. After one pass from θ = 0 the constant
// term is α·Σ(y − 0.5), exactly 0 for this balanced data; after 250 passes it is
// not, whichever model wins.
TEST_F(LogisticFiles, EveryModelTrainsTheFullPasses) {
  // Removing the parameter file each time makes every count a first run, so no stored values are
  // retried.
  for (int runs : {1, 2, 3}) {
    Data d = OneFeature();
    std::filesystem::remove(Path("churn_jsonlgt_.param"));
    auto r = RunOn(d, runs);
    ASSERT_FALSE(r.err) << r.err.text();
    ASSERT_EQ(r.model.Parameters.size(), 2u);
    EXPECT_NE(r.model.Parameters[0], 0.0) << runs;
    EXPECT_GT(r.model.Parameters[1], 0.0) << runs;
  }
}

// The parameter file carries the settings of the model it describes: the best,
// not the last one tried.
TEST(LogisticSearchBest, KeepsTheSettingsOfTheBestModel) {
  learners::logistic::SearchBest best;
  // Builds a model told apart only by its single parameter.
  auto model = [](double theta0) {
    engine::logistic::Logistic m;
    m.Parameters = {theta0};
    return m;
  };
  // A NaN accuracy is never taken, so have stays false.
  best.Offer(NAN, model(9), "nan");
  EXPECT_FALSE(best.have);
  best.Offer(0.9, model(1), "first");
  best.Offer(0.5, model(2), "worse");
  EXPECT_EQ(best.params, "first");
  EXPECT_EQ(best.model.Parameters, std::vector<double>{1});
  best.Offer(0.9, model(3), "equal");  // a later equal model wins
  EXPECT_EQ(best.params, "equal");
  EXPECT_EQ(best.model.Parameters, std::vector<double>{3});
  EXPECT_EQ(best.accuracy, 0.9);
}

TEST_F(LogisticFiles, LaterRunKeepsBetterOrEqualStoredModel) {
  Data d = OneFeature();
  // Stored accuracy 1.000 cannot be beaten here, since this data's best is exactly 1.
  const std::string params = "mape,1.000\n2.0000,5.0000,0.5000";
  ASSERT_FALSE(platform::WriteFile(Path("churn_jsonlgt_.param"), params));
  WriteModel("churn_jsonlgt", "[1,2]");
  const std::string model = Read("churn_jsonlgt");

  std::string console;
  auto r = RunOn(d, 2, &console);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.accuracy, 1.0);  // the new accuracy, though nothing was stored
  // The returned model is the new winner, not the stored [1, 2].
  EXPECT_NE(r.model.Parameters, (std::vector<double>{1, 2}));
  EXPECT_EQ(Read("churn_jsonlgt_.param"), params);
  EXPECT_EQ(Read("churn_jsonlgt"), model);
  EXPECT_NE(console.find("INFO [Run Logisticregression Not updating Mape and Program - older values are "
                         "better for next run: Old Mape=1.000 (New Mape=1.000)]"),
            std::string::npos);
  // Model 1 of a later run tries the stored values exactly.
  EXPECT_NE(console.find("Model 1...Testing parameters 0.50 up to 1.0, Learning Rate: 2.000, "
                         "Regularization: 5.000\n"),
            std::string::npos);
}

// Learning rates are per row now (the step is the rate times the mean
// gradient); a stored rate from before, far below that range, would barely move
// the weights, so the search draws from the range instead of around it.
TEST_F(LogisticFiles, StoredRateFromBeforeTheStepWasPerRowStartsAfresh) {
  Data d = OneFeature();
  // The stored rate 0.0003 is dropped, yet model 1 still tries the stored regularization and
  // boundary, as the expected line shows.
  ASSERT_FALSE(platform::WriteFile(Path("churn_jsonlgt_.param"), "mape,0.400\n0.0003,5.0000,0.5000"));
  std::string console;
  auto r = RunOn(d, 1, &console);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(console.find("Learning Rate: 0.000"), std::string::npos) << console;
  EXPECT_TRUE(std::regex_search(console, std::regex(R"(Model 1\.\.\.Testing parameters 0\.50 up to 1\.0, Learning Rate: [0-3]\.\d{3}, Regularization: 5\.000\n)"))) << console;
  EXPECT_EQ(r.accuracy, 1.0);
}

TEST_F(LogisticFiles, LaterRunReplacesWorseStoredModel) {
  Data d = OneFeature();
  // A stored accuracy of 0.400 loses to the new 1.000, so both files are replaced.
  ASSERT_FALSE(platform::WriteFile(Path("churn_jsonlgt_.param"), "mape,0.400\n0.0003,5.0000,0.5000"));
  WriteModel("churn_jsonlgt", "[1,2]");

  std::string console;
  auto r = RunOn(d, 2, &console);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_TRUE(Read("churn_jsonlgt_.param").starts_with("mape,1.000\n"));
  // Restoring the rewritten model file gives back exactly the returned weights.
  auto restored = learners::logistic::restoreFromFile(Path("churn_jsonlgt"));
  ASSERT_FALSE(restored.err);
  EXPECT_EQ(restored.value.Parameters, r.model.Parameters);
  EXPECT_NE(console.find("INFO [Run Logisticregression Found Better Values - Updating Mape and Storing "
                         "program with New Mape=1.000 (Old Mape=0.400) for next run]"),
            std::string::npos);
}

TEST_F(LogisticFiles, MalformedParameterFileCountsAsFirstRun) {
  Data d = OneFeature();
  // A values line with two numbers instead of three makes the file unreadable, and the run
  // proceeds as though none existed.
  ASSERT_FALSE(platform::WriteFile(Path("churn_jsonlgt_.param"), "mape,1.000\n0.0003,5.0000"));
  std::string console;
  auto r = RunOn(d, 1, &console);
  ASSERT_FALSE(r.err);
  EXPECT_NE(console.find("First Run Updating"), std::string::npos);
}

TEST_F(LogisticFiles, TwoFeaturesAreNormalisedInPlace) {
  Data d;
  // The second feature is constant; with two features Run divides every row by its length.
  for (int i = 0; i < 40; ++i) {
    d.xTrain.push_back({i % 2 ? 0.9 : 0.1, 0.5});
    d.yTrain.push_back(i % 2);
  }
  d.xTest = {{3, 4}, {0, 0}};
  d.yTest = {1, 0};
  auto r = RunOn(d, 1);
  ASSERT_FALSE(r.err) << r.err.text();
  // (3, 4) has length 5, giving (0.6, 0.8); the zero row has length 0 and is left as it is.
  EXPECT_EQ(d.xTest[0], (Row{0.6, 0.8}));
  EXPECT_EQ(d.xTest[1], (Row{0, 0}));
  EXPECT_DOUBLE_EQ(std::hypot(d.xTrain[0][0], d.xTrain[0][1]), 1.0);
}

TEST_F(LogisticFiles, NoTestRowsMeansNoModelAndNoFiles) {
  Data d = OneFeature();
  d.xTest.clear();
  d.yTest.clear();
  // Empty test data end the run with an error, an empty key and −1, before either file is written.
  auto r = RunOn(d, 2);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text(), "Error Run Logisticregression Cannot load model ");
  EXPECT_EQ(r.key, "");
  EXPECT_EQ(r.accuracy, -1);
  EXPECT_FALSE(platform::FileExists(Path("churn_jsonlgt")));
  EXPECT_FALSE(platform::FileExists(Path("churn_jsonlgt_.param")));
}

TEST_F(LogisticFiles, UnwritableModelFileFailsTheRun) {
  Data d = OneFeature();
  platform::ConsoleCapture capture;
  // A models folder that does not exist makes sealing the model fail, which fails the whole run.
  auto r = learners::logistic::Run(d.xTrain, d.yTrain, d.xTest, {}, d.yTest, {}, {}, 1, "churn.csv", Path("no-such-folder"));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text(), "Error: encrypting - logistics");
  EXPECT_NE(capture.Text().find("ERROR [Run Logisticregression - "), std::string::npos);
}

TEST_F(LogisticFiles, ReadAndStoreParams) {
  {
    platform::ConsoleCapture console;
    // Accuracy 0.8125 is written to three decimals as 0.812; the values text is written as given.
    ASSERT_FALSE(learners::logistic::storeparams("0.0003,5.1234,0.4321", "k_jsonlgt", dir_, 0.8125));
    EXPECT_NE(console.Text().find("INFO [storeparams ]"), std::string::npos);
  }
  EXPECT_EQ(Read("k_jsonlgt_.param"), "mape,0.812\n0.0003,5.1234,0.4321");

  struct Case {
    std::string text;
    bool ok;
    double mape;
    std::vector<double> params;
  };
  // An unparsable accuracy alone is no failure and reads as 0; an accuracy line without a comma,
  // two values, a NaN value or no values line are all reported as corrupt.
  const Case cases[] = {
      {"mape,0.812\n0.0003,5.1234,0.4321", true, 0.812, {0.0003, 5.1234, 0.4321}},
      {" mape,0.5 \n1,2,3\n", true, 0.5, {1, 2, 3}},    // blanks and a stray line end
      {"mape,x\nold,line\n1,2,3", true, 0, {1, 2, 3}},  // only the last line holds values
      {"mape0.5\n1,2,3", false, 0, {}},
      {"mape,0.5\n1,2", false, 0, {}},
      {"mape,0.5\n1,NaN,2", false, 0, {}},
      {"mape,0.5", false, 0, {}},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(platform::WriteFile(Path("t_jsonlgt_.param"), c.text));
    auto s = learners::logistic::readparams("t_jsonlgt", dir_);
    EXPECT_EQ(!s.err, c.ok) << c.text;
    if (!c.ok) {
      EXPECT_TRUE(s.err.IsCorrupt()) << c.text;
      continue;
    }
    EXPECT_EQ(s.value.mape, c.mape) << c.text;
    EXPECT_EQ(s.value.params, c.params) << c.text;
  }
  // A key with no file is reported as not found, distinct from corrupt.
  EXPECT_TRUE(learners::logistic::readparams("absent_jsonlgt", dir_).err.IsNotFound());
}

TEST(LogisticEncode, ShortestExactNumbers) {
  // Each weight is written with the fewest digits that read back to the same double, so 0.1 + 0.2
  // keeps all its digits; NaN has no JSON form and is an error.
  auto e = learners::logistic::EncodeTheta(std::vector<double>{0.12, -3.5, 0.004, 1e-7, 0.1 + 0.2});
  ASSERT_FALSE(e.err);
  EXPECT_EQ(e.value, "[0.12,-3.5,0.004,1e-07,0.30000000000000004]");
  EXPECT_TRUE(learners::logistic::EncodeTheta(std::vector<double>{NAN}).err);
}

TEST_F(LogisticFiles, RestoreFailuresAreErrorsNotCrashes) {
  WriteModel("good", "[0.5,-1]");
  WriteModel("wrongpass", "[0.5,-1]", "another passphrase");
  WriteModel("text", "{\"a\":1}");
  WriteModel("strings", "[\"a\"]");
  WriteModel("null", "null");
  std::string damaged = Read("good");
  // Flipping one bit in the middle corrupts the sealed bytes; short is three unsealed bytes.
  damaged[damaged.size() / 2] ^= 0x20;
  ASSERT_FALSE(platform::WriteFile(Path("damaged"), damaged));
  ASSERT_FALSE(platform::WriteFile(Path("short"), "abc"));

  auto good = learners::logistic::restoreFromFile(Path("good"));
  ASSERT_FALSE(good.err);
  EXPECT_EQ(good.value.Parameters, (std::vector<double>{0.5, -1}));
  // JSON null decodes without error to an empty weight list.
  auto none = learners::logistic::restoreFromFile(Path("null"));
  EXPECT_FALSE(none.err);
  EXPECT_TRUE(none.value.Parameters.empty());

  // Each bad file must fail with empty weights and an error log line.
  for (const char* name : {"wrongpass", "damaged", "short", "text", "strings", "missing"}) {
    platform::ConsoleCapture console;
    auto r = learners::logistic::restoreFromFile(Path(name));
    EXPECT_TRUE(r.err) << name;
    EXPECT_TRUE(r.value.Parameters.empty()) << name;
    EXPECT_NE(console.Text().find("ERROR [restoreFromFile Logisticregression- "), std::string::npos) << name;
  }
  platform::ConsoleCapture console;
  // A wrong passphrase surfaces as this JSON parse message rather than as a decryption error.
  EXPECT_EQ(learners::logistic::restoreFromFile(Path("wrongpass")).err.text(), "unexpected end of JSON input");

  // An empty path is refused with its own message and log line.
  auto empty = learners::logistic::restoreFromFile("");
  ASSERT_TRUE(empty.err);
  EXPECT_EQ(empty.err.text(),
            "ERROR: you just tried to restore your model from a file with no path! That's a no-no. "
            "Try it with a valid filepath");
  EXPECT_NE(console.Text().find("ERROR [restoreFromFile no path]"), std::string::npos);
}

TEST_F(LogisticFiles, PredictReadsTheDeployFolderWhenAsked) {
  ASSERT_EQ(::mkdir(Path("deploy").c_str(), 0755), 0);
  WriteModel("deploy/iris_jsonlgt", "[0,0,0]");
  // Flag 1 reads the deploy folder; all-zero weights give z = 0 and probability 0.5.
  auto p = learners::logistic::Predict("iris_jsonlgt", "1,2", 1, dir_, 0, "", "");
  ASSERT_FALSE(p.err) << p.err.text();
  EXPECT_EQ(p.value, 0.5);

  platform::ConsoleCapture console;
  // Flag 0 reads the models folder, where no such file exists.
  auto missing = learners::logistic::Predict("iris_jsonlgt", "1,2", 0, dir_, 0, "", "");
  EXPECT_TRUE(missing.err);
  EXPECT_EQ(missing.value, -1);
}

TEST_F(LogisticFiles, PredictChecksLengthsAndEmptyParameters) {
  WriteModel("m_jsonlgt", "[0.5,-1,2]");
  WriteModel("e_jsonlgt", "[]");
  // Raw input (fromplexa 0) is used as given: 0.5 − 0.25 + 2·1.5 = 3.25, and results are rounded
  // to three decimals.
  auto two = learners::logistic::Predict("m_jsonlgt", "0.25,1.5", 0, dir_, 0, "", "");
  ASSERT_FALSE(two.err);
  EXPECT_EQ(two.value, 0.963);  // 1 / (1 + e^-3.25) = 0.96267...
  // Three inputs would need four weights, one more than the input length.
  auto three = learners::logistic::Predict("m_jsonlgt", "1,2,3", 0, dir_, 0, "", "");
  ASSERT_TRUE(three.err);
  EXPECT_EQ(three.err.text(), "Error: Predict Logisticregression  - Parameter length is less than input data");
  EXPECT_EQ(three.value, -1);

  platform::ConsoleCapture console;
  // An empty weight list is refused after the INFO line has been logged.
  auto nil = learners::logistic::Predict("e_jsonlgt", "1", 0, dir_, 0, "", "");
  ASSERT_TRUE(nil.err);
  EXPECT_EQ(nil.err.text(), "Error: Predict Logisticregression  - Parameter is nil");
  EXPECT_NE(console.Text().find("INFO [Predict Logisticregression]"), std::string::npos);
}

TEST_F(LogisticFiles, RawInputIsScaledNormalisedAndLogged) {
  WriteModel("m_jsonlgt", "[0,1,1]");
  const std::string minmax = "0.000:10.000,0.000:10.000";
  struct Case {
    std::string input;
    int fromplexa;
    std::string transform;
    double z;  // θ·x the model should see
  };
  // Each range is 0 to 10, so 5 and 10 scale to 0.5 and 1, then are divided by the row length
  // √1.25.
  const double n1 = 0.5 / std::hypot(0.5, 1.0), n2 = 1.0 / std::hypot(0.5, 1.0);
  // Transform names match regardless of case; a longer name such as minmax-log-x scales and
  // normalises but skips the logarithm; fromplexa 0 skips all three, leaving 5 + 10.
  const Case cases[] = {
      {"5,10", 1, "", n1 + n2},
      {"5,10", 1, "MinMax-Log", std::log(n1) + std::log(n2)},
      {"5,10", 1, "minmax-log-x", n1 + n2},
      {"5,10", 0, "minmax-log", 15},
      {"0,0", 1, "", 0},  // a row of zeros stays zeros
  };
  for (const Case& c : cases) {
    auto p = learners::logistic::Predict("m_jsonlgt", c.input, 0, dir_, c.fromplexa, minmax, c.transform);
    ASSERT_FALSE(p.err) << c.input << " " << c.transform;
    // The expected value is the sigmoid of z rounded to three decimals, matching Predict's
    // rounding.
    EXPECT_DOUBLE_EQ(p.value, std::round(1000 / (1 + std::exp(-c.z))) / 1000) << c.input << " " << c.transform;
  }
  // A one-feature model was trained on rows not divided by their length; it is
  // served the same way (0.25 scaled, not divided to 1).
  WriteModel("one_jsonlgt", "[0,1]");
  // With range 0 to 10, 2.5 scales to 0.25.
  auto one = learners::logistic::Predict("one_jsonlgt", "2.5", 0, dir_, 1, "0.000:10.000", "");
  ASSERT_FALSE(one.err);
  EXPECT_DOUBLE_EQ(one.value, std::round(1000 / (1 + std::exp(-0.25))) / 1000);
  // The logarithm of a zero empties the row, which no longer fits θ.
  auto logZero = learners::logistic::Predict("m_jsonlgt", "0,10", 0, dir_, 1, minmax, "minmax-log");
  ASSERT_TRUE(logZero.err);
  EXPECT_EQ(logZero.value, -1);
}

TEST_F(LogisticFiles, NonFiniteInputsAreErrorsAndTextReadsAsZero) {
  WriteModel("m_jsonlgt", "[0.5,1,1]");
  // NaN, infinities in either spelling, and 1e999, which overflows to infinity, are refused for
  // raw and scaled input alike.
  for (const char* input : {"NaN,1", "1,inf", "-Infinity,0", "1e999,1"}) {
    for (int fromplexa : {0, 1}) {
      auto p = learners::logistic::Predict("m_jsonlgt", input, 0, dir_, fromplexa, "", "");
      ASSERT_TRUE(p.err) << input;
      EXPECT_EQ(p.value, -1);
    }
  }
  // Unparsable text and an empty field both read as 0, so only the constant term 0.5 counts.
  auto text = learners::logistic::Predict("m_jsonlgt", "abc,", 0, dir_, 0, "", "");
  ASSERT_FALSE(text.err);
  EXPECT_EQ(text.value, 0.622);  // 1 / (1 + e^-0.5)
}

TEST_F(LogisticFiles, LoadedModelPredictsLikeTheOneShotCall) {
  WriteModel("m_jsonlgt", "[0.3,-2,1.5]");
  // LoadModel takes the key, the folder flag and the folder; PredictLoaded then reuses those
  // weights and must round to the same value as Predict for each input.
  auto loaded = learners::logistic::LoadModel("m_jsonlgt", 0, dir_);
  ASSERT_FALSE(loaded.err);
  for (const char* input : {"1,2", "0.5,0.1", "-3,7"}) {
    auto once = learners::logistic::Predict("m_jsonlgt", input, 0, dir_, 1, "0.000:1.000,0.000:1.000", "");
    auto again = learners::logistic::PredictLoaded(loaded.value, input, 1, "0.000:1.000,0.000:1.000", "");
    ASSERT_FALSE(again.err);
    EXPECT_EQ(once.value, again.value) << input;
  }
}

}  // namespace
