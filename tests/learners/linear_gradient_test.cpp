/*
 * Exercises the linear-gradient learner end to end: search runs on a tiny data set lying exactly
 * on y = 1 + 2x, the sealed model file and the text parameter file a run leaves in the fixture's
 * folder, and prediction from those files in the models or deploy folder. Runs go through
 * RunQuiet, which captures console output so tests can look for expected log lines. Steps within a
 * test depend on order: a first run must create both files before a later run can compare its
 * accuracy with the stored one and keep or replace them.
 */
#include "learners/linear_gradient.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/learner_fixture.h"
#include "learners/numerics.h"
#include "store/sealing.h"
#include "store/settings.h"
#include "platform/consolelog.h"

using namespace zolt;

namespace {

namespace lg = zolt::learners::linear_gradient;
namespace au = zolt::learners::numerics;
using Rows = std::vector<std::vector<double>>;
using Row = std::vector<double>;

class LinearGradient : public learnertest::ModelsFolder {
 protected:
  // Training and test rows all lie on y = 1 + 2x, so a fitted line scores perfectly; with M 0.5
  // and S 1 the model is Theta [2, 2], e.g. x = 1 gives 2 + 2·(1 − 0.5) = 3.
  const Rows x{{0}, {0.5}, {1}};
  const Row y{1, 2, 3};
  const Rows xt{{0.25}, {0.75}, {1}};
  const Row yt{1.5, 2.5, 3};

  // Passes the same count for both model-run arguments, and a source path whose base name yields
  // the key line_jsonlgr. The capture lives only for this call, so console text is copied out
  // before it ends.
  lg::RunResult RunQuiet(const Rows& inputs, const Row& values, const Rows& xtest, const Row& ytest, int modelruns,
                         std::string* console = nullptr) {
    platform::ConsoleCapture cap;
    auto r = lg::Run(inputs, values, xtest, ytest, "./in/line.csv", "y", modelruns, modelruns, 0.8, dir());
    if (console) *console = cap.Text();
    return r;
  }
};

TEST_F(LinearGradient, FirstRunStoresTheStartingRateModel) {
  std::string console;
  auto r = RunQuiet(x, y, xt, yt, 1, &console);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.key, "line_jsonlgr");
  // Every test point lies on the fitted line, so the reported accuracy is 1.
  EXPECT_NEAR(r.accuracy, 1, 1e-12);
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_EQ(r.results[0].Alpha, 1.2);  // model 0 of a first run
  EXPECT_NEAR(r.results[0].Predictor.Theta[0], 2, 1e-12);
  EXPECT_NEAR(r.results[0].Predictor.Theta[1], 2, 1e-12);
  // The parameter file holds the winning rate and accuracy, each to three decimals.
  EXPECT_EQ(Read("line_jsonlgr_.param"), "alpha,1.200,mape,1.000");
  EXPECT_NE(console.find("Sub-Model 1 - MAPE: 1.000 (alpha=1.20000)\n"), std::string::npos) << console;
  EXPECT_NE(console.find("Best Model 1 - MAPE: 1.000, Alpha: 1.200\n"), std::string::npos);
  EXPECT_NE(console.find(
                "INFO [Run Lineargradient First Run Updating Mape and Alpha to Alpha=1.200, Mape=1.000 for next run]"),
            std::string::npos);

  // The model file is sealed with the configured passphrase; decrypted, it is indented JSON
  // holding Theta, M and S.
  auto plain = store::sealing::DecryptFile(Path("line_jsonlgr"), store::ModelPassphrase());
  ASSERT_FALSE(plain.err);
  EXPECT_EQ(plain.value.rfind("{\n \"Theta\": [\n  2", 0), 0u) << plain.value;
  EXPECT_NE(plain.value.find("\"M\": [\n  0.5\n ],\n \"S\": [\n  1\n ]\n}"), std::string::npos) << plain.value;

  // The third argument 0 reads the models folder; input 1 maps to 2 + 2·(1 − 0.5) = 3.
  auto p = lg::PredictPlexa("line_jsonlgr", "1", 0, dir(), "", "");
  ASSERT_FALSE(p.err) << p.err.text();
  EXPECT_NEAR(p.value, 3, 1e-12);
}

TEST_F(LinearGradient, LaterRunsKeepOrReplaceByStoredAccuracy) {
  // Creates both files with accuracy 1.000 so the following runs have something to compare
  // against.
  ASSERT_FALSE(RunQuiet(x, y, xt, yt, 1).err);
  const std::string model = Read("line_jsonlgr");
  const std::string param = Read("line_jsonlgr_.param");

  // Stored 1.000 is at least as good as anything new: both files stay.
  std::string console;
  auto again = RunQuiet(x, y, xt, yt, 3, &console);
  ASSERT_FALSE(again.err);
  EXPECT_EQ(again.accuracy, 1.0);
  EXPECT_EQ(again.key, "line_jsonlgr");
  EXPECT_EQ(again.results[0].Alpha, 1.2);  // model 0 starts from the stored rate
  EXPECT_EQ(Read("line_jsonlgr"), model);
  EXPECT_EQ(Read("line_jsonlgr_.param"), param);
  EXPECT_NE(
      console.find(
          "Run Lineargradient Not updating Mape and Alpha older values better for next run: Alpha=1.200, Mape=1.000]"),
      std::string::npos)
      << console;

  // A worse stored accuracy is replaced.
  ASSERT_FALSE(platform::WriteFile(Path("line_jsonlgr_.param"), "alpha,1.200,mape,0.500"));
  // With the stored accuracy lowered to 0.500, the new result wins, so the model is rewritten and
  // the stored accuracy becomes 1.000.
  auto better = RunQuiet(x, y, xt, yt, 2, &console);
  ASSERT_FALSE(better.err);
  EXPECT_GT(better.accuracy, 0.99);
  EXPECT_NE(Read("line_jsonlgr"), model);
  // Only the accuracy part is compared, since the winning rate can differ from run to run.
  EXPECT_EQ(Read("line_jsonlgr_.param").substr(Read("line_jsonlgr_.param").find(",mape,")), ",mape,1.000");
  EXPECT_NE(console.find("Run Lineargradient Found Better Values - Updating Mape and Alpha to "), std::string::npos);
}

TEST_F(LinearGradient, SearchesThatProduceNothing) {
  // Two test rows still give the key but leave accuracy at kNoAccuracy; a constant feature or
  // empty test data give an empty key and −1; zero model runs give an empty key and kNoAccuracy.
  const struct {
    const char* name;
    Rows inputs;
    Row values;
    Rows xtest;
    Row ytest;
    int modelruns;
    std::string key;
    double accuracy;
    std::string line;
  } cases[] = {
      {"exactly two test rows",
       x,
       y,
       {{0.25}, {0.75}},
       {1.5, 2.5},
       2,
       "line_jsonlgr",
       au::kNoAccuracy,
       "Sub-Model 2 - MAPE: -9999999999.000"},
      {"constant feature", {{1}, {1}, {1}}, y, xt, yt, 2, "", -1, "Error: Lineargradient: Error no data \n"},
      {"no test rows", x, y, {}, {}, 2, "", -1, "WARN [Run Lineargradient- Y, Input or XTEST data is empty.]"},
      {"no model runs", x, y, xt, yt, 0, "", au::kNoAccuracy, "Run Lineargradient- ZOLT Performing"},
  };
  // Each case ends without an error result, yet neither file may be written; only the key, the
  // accuracy and the console line differ.
  for (const auto& c : cases) {
    std::string console;
    auto r = RunQuiet(c.inputs, c.values, c.xtest, c.ytest, c.modelruns, &console);
    EXPECT_FALSE(r.err) << c.name;
    EXPECT_EQ(r.key, c.key) << c.name;
    EXPECT_EQ(r.accuracy, c.accuracy) << c.name;
    EXPECT_NE(console.find(c.line), std::string::npos) << c.name << "\n" << console;
    EXPECT_FALSE(Exists("line_jsonlgr")) << c.name;
    EXPECT_FALSE(Exists("line_jsonlgr_.param")) << c.name;
  }
}

TEST_F(LinearGradient, PredictionFromModelsAndDeployFolders) {
  // Builds the same line model by hand and seals its text into deploy, so PredictPlexa with flag 1
  // must read that folder.
  engine::linear::predictSlice p;
  p.Theta = {2, 2};
  p.M = {0.5};
  p.S = {1};
  std::filesystem::create_directory(Path("deploy"));
  ASSERT_FALSE(
      store::sealing::EncryptFile(Path("deploy/m_jsonlgr"), lg::ModelText(p), store::ModelPassphrase()));
  auto dep = lg::PredictPlexa("m_jsonlgr", "1", 1, dir(), "", "");
  ASSERT_FALSE(dep.err) << dep.err.text();
  EXPECT_DOUBLE_EQ(dep.value, 3);

  // LoadModel takes a full path rather than a key and a folder.
  auto model = lg::LoadModel(Path("deploy/m_jsonlgr"));
  ASSERT_FALSE(model.err);
  // With range 2 to 6, input 12 scales to (12 − 2) / 4 = 2.5, then 2 + 2·(2.5 − 0.5) = 6.
  EXPECT_DOUBLE_EQ(lg::PredictText(model.value, "12", "2.000:6.000", "").value, 2 + 2 * (2.5 - 0.5));
  EXPECT_DOUBLE_EQ(lg::PredictText(model.value, "2", "2.000:6.000", "minmax-log").value, 2);  // log(0): theta0
  // Two values for a one-feature model is an error, reported with −1.
  auto wrong = lg::PredictText(model.value, "1,2", "", "");
  EXPECT_TRUE(wrong.err);
  EXPECT_EQ(wrong.value, -1);
}

TEST_F(LinearGradient, UnreadableModelsAreErrors) {
  // Seals arbitrary plaintext under the current passphrase, so only the JSON content is wrong.
  auto seal = [&](const std::string& name, const std::string& plain) {
    ASSERT_FALSE(store::sealing::EncryptFile(Path(name), plain, store::ModelPassphrase()));
  };
  seal("notjson", "Theta 1 2");
  seal("notheta", "{\"M\":[0.5],\"S\":[1]}");
  seal("nomeans", "{\"Theta\":[1,2]}");
  seal("mismatch", "{\"Theta\":[1,2,3],\"M\":[0.5],\"S\":[1]}");
  seal("textnumbers", "{\"Theta\":[\"1\",2],\"M\":[0.5],\"S\":[1]}");
  seal("good", "{\"Theta\":[1,2],\"M\":[0.5],\"S\":[1]}");
  std::string damaged = Read("good");
  // Flipping the lowest bit of the last byte damages the sealed data itself.
  damaged.back() ^= 1;
  ASSERT_FALSE(platform::WriteFile(Path("damaged"), damaged));

  platform::ConsoleCapture cap;
  // missing was never written; every name must fail with −1 rather than yield a prediction.
  for (const char* name : {"notjson", "notheta", "nomeans", "mismatch", "textnumbers", "damaged", "missing"}) {
    auto p = lg::PredictPlexa(name, "1", 0, dir(), "", "");
    EXPECT_TRUE(p.err) << name;
    EXPECT_EQ(p.value, -1) << name;
  }
  const std::string saved = store::ModelPassphrase();
  // PredictPlexa reads the passphrase from the settings at call time, so a file that fails under
  // another passphrase decrypts again once it is put back, and the settings are left as found.
  store::UpdateSettings([&](store::Settings& s) { s.ModelPassphrase = "other"; });
  EXPECT_TRUE(lg::PredictPlexa("good", "1", 0, dir(), "", "").err);
  store::UpdateSettings([&](store::Settings& s) { s.ModelPassphrase = saved; });
  EXPECT_FALSE(lg::PredictPlexa("good", "1", 0, dir(), "", "").err);
}

}  // namespace
