/*
 * Least-squares learner end to end: Run fits on the training rows, scores on the test rows, and
 * rewrites the sealed model file in the fixture's folder only when the new accuracy is strictly
 * better. LoadModel and PredictPlexa read that file back; the Ols tests pin the fitter's own
 * refusal rules. Each fixture test builds rows with Line and runs through RunQuiet, which captures
 * the console so Run's messages can be checked.
 */
#include "learners/least_squares.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "support/learner_fixture.h"
#include "learners/numerics.h"
#include "store/sealing.h"
#include "store/settings.h"
#include "platform/consolelog.h"
#include "platform/numfmt.h"

using namespace zolt;

namespace {

namespace lr = zolt::learners::least_squares;
namespace au = zolt::learners::numerics;
using Rows = std::vector<std::vector<double>>;
using Row = std::vector<double>;

class LeastSquares : public learnertest::ModelsFolder {
 protected:
  // y = 2 + 3x on unit-range rows: eight training rows, three test rows.
  void Line(Rows& x, Row& y, Rows& xt, Row& yt) {
    // Training x runs over 0, 0.1 … 0.7 with y = 2 + 3x exactly. The test rows 0.8, 0.9 and 1.0
    // lie beyond them on the same line.
    for (int i = 0; i < 8; ++i) {
      x.push_back({i / 10.0});
      y.push_back(2 + 3 * (i / 10.0));
    }
    for (double v : {0.8, 0.9, 1.0}) {
      xt.push_back({v});
      yt.push_back(2 + 3 * v);
    }
  }
  lr::RunResult RunQuiet(const Rows& x, const Row& y, const Rows& xt, const Row& yt, std::string* console = nullptr) {
    platform::ConsoleCapture cap;
    // The stem "line" from the Windows path yields the key line_jsonlrg used by every test.
    auto r = lr::Run(x, y, xt, yt, "C:\\data\\line.csv", "y", 5, 5, 0.8, dir());
    // The text is copied while the capture is still alive; it ends when this method returns.
    if (console) *console = cap.Text();
    return r;
  }
};

TEST_F(LeastSquares, ExactLineThenUnchangedSecondRun) {
  Rows x, xt;
  Row y, yt;
  Line(x, y, xt, yt);
  std::string console;
  auto first = RunQuiet(x, y, xt, yt, &console);
  ASSERT_FALSE(first.err) << first.err.text();
  EXPECT_EQ(first.key, "line_jsonlrg");
  EXPECT_NEAR(first.accuracy, 1, 1e-12);
  // Estimates use five decimals, while coefficients (checked below) use the shortest JSON form of
  // each double.
  EXPECT_EQ(first.estimates, "2.00000,3.00000");
  EXPECT_NE(console.find("Model parameters updated with new coefficients and MAPE=1.000]"), std::string::npos);
  auto model = lr::LoadModel(Path("line_jsonlrg"));
  ASSERT_FALSE(model.err);
  ASSERT_EQ(model.value.coefficients.size(), 2u);
  EXPECT_NEAR(model.value.coefficients[0], 2, 1e-12);
  EXPECT_NEAR(model.value.coefficients[1], 3, 1e-12);
  EXPECT_EQ(first.coefficients, platform::Shortest(model.value.coefficients[0], platform::FloatStyle::Json) + "," +
                                    platform::Shortest(model.value.coefficients[1], platform::FloatStyle::Json));

  // The same data again scores exactly the stored accuracy: the file stays as it is
  // (it is re-encrypted with a fresh nonce whenever written, so equal bytes mean untouched).
  const std::string bytes = Read("line_jsonlrg");
  auto second = RunQuiet(x, y, xt, yt, &console);
  ASSERT_FALSE(second.err);
  EXPECT_EQ(second.accuracy, first.accuracy);
  // Equal bytes show the file was not rewritten, since each write uses a fresh nonce.
  EXPECT_EQ(Read("line_jsonlrg"), bytes);
  EXPECT_NE(console.find("Model parameters not updated - older coefficients are better.]"), std::string::npos);
}

TEST_F(LeastSquares, RefusedFits) {
  Rows x, xt;
  Row y, yt;
  Line(x, y, xt, yt);
  ASSERT_FALSE(RunQuiet(x, y, xt, yt).err);
  const std::string stored = Read("line_jsonlrg");

  // Fewer than three observations: predictions fail, -1 is reported, the stored model stays.
  std::string console;
  // Two observations fall below the three needed. Accuracy -1 and an unchanged file show the
  // refusal never replaces a stored model.
  auto two = RunQuiet(Rows{{0}, {1}}, Row{2, 5}, xt, yt, &console);
  ASSERT_FALSE(two.err);
  EXPECT_EQ(two.accuracy, -1);
  EXPECT_EQ(Read("line_jsonlrg"), stored);
  EXPECT_NE(console.find("ERROR [predict Linearregression -not enough data]"), std::string::npos) << console;

  // Fewer observations than features + 1: every coefficient is 0, the text is "null",
  // and an accuracy of 0 beats "no earlier model" on a fresh folder.
  std::filesystem::remove(Path("line_jsonlrg"));
  // Three rows with three features are fewer than features + 1. The fit yields zero coefficients,
  // the text "null" and no estimates.
  auto wide = RunQuiet(Rows{{0.1, 0.2, 0.3}, {0.4, 0.5, 0.6}, {0.7, 0.8, 0.9}}, Row{1, 2, 3}, xt, yt);
  ASSERT_FALSE(wide.err);
  EXPECT_EQ(wide.coefficients, "null");
  EXPECT_EQ(wide.estimates, "");
  EXPECT_EQ(wide.accuracy, 0);
  auto model = lr::LoadModel(Path("line_jsonlrg"));
  ASSERT_FALSE(model.err);
  // Only a single 0 is stored, and any input then predicts 0, even three values.
  EXPECT_EQ(model.value.coefficients, (Row{0}));
  auto p = lr::PredictText(model.value, "0.5,0.5,0.5", "", "");
  ASSERT_FALSE(p.err);
  EXPECT_EQ(p.value, 0);
}

TEST_F(LeastSquares, ConstantAndDuplicatedFeaturesStillFit) {
  Rows x, xt;
  Row y, yt;
  Line(x, y, xt, yt);
  // A feature that scaled to all zeros, and one that repeats the first.
  for (auto* rows : {&x, &xt})
    for (auto& r : *rows) r = {r[0], 0.0, r[0]};
  auto res = RunQuiet(x, y, xt, yt);
  ASSERT_FALSE(res.err);
  EXPECT_NEAR(res.accuracy, 1, 1e-12);
  auto model = lr::LoadModel(Path("line_jsonlrg"));
  ASSERT_EQ(model.value.coefficients.size(), 4u);
  for (double c : model.value.coefficients) EXPECT_TRUE(std::isfinite(c));
  // The zero column gets weight 0, and the slope 3 is split between the two copies, so only their
  // sum is fixed.
  EXPECT_EQ(model.value.coefficients[2], 0);
  EXPECT_NEAR(model.value.coefficients[1] + model.value.coefficients[3], 3, 1e-9);
}

TEST_F(LeastSquares, NonFiniteValuesNeverBecomeAModel) {
  Rows x, xt;
  Row y, yt;
  Line(x, y, xt, yt);
  Rows bad = x;
  // A NaN in training gives -1 and no file. An infinite test value gives the no-stored-model mark
  // instead, also with no file.
  bad[3][0] = NAN;
  auto nan_train = RunQuiet(bad, y, xt, yt);
  ASSERT_FALSE(nan_train.err);
  EXPECT_EQ(nan_train.accuracy, -1);
  EXPECT_FALSE(Exists("line_jsonlrg"));

  Rows badtest = xt;
  for (auto& r : badtest) r[0] = INFINITY;
  auto inf_test = RunQuiet(x, y, badtest, yt);
  ASSERT_FALSE(inf_test.err);
  EXPECT_EQ(inf_test.accuracy, au::kNoStoredModel);
  EXPECT_FALSE(Exists("line_jsonlrg"));
}

TEST_F(LeastSquares, StoredModelWithMoreCoefficientsIsScoredOnTheLeadingOnes) {
  Rows x, xt;
  Row y, yt;
  Line(x, y, xt, yt);
  // The stored model has a third coefficient the data has no feature for. Scoring uses 2 and 3
  // only, which gives accuracy 1; the new fit ties and so does not replace it.
  ASSERT_FALSE(store::sealing::EncryptFile(Path("line_jsonlrg"), "2,3,100", store::ModelPassphrase()));
  const std::string bytes = Read("line_jsonlrg");
  auto res = RunQuiet(x, y, xt, yt);
  ASSERT_FALSE(res.err);
  EXPECT_NEAR(res.accuracy, 1, 1e-12);
  EXPECT_EQ(Read("line_jsonlrg"), bytes);  // the new fit is not strictly better
}

TEST_F(LeastSquares, PredictPlexaFromFolderAndDeploySubfolder) {
  ASSERT_FALSE(store::sealing::EncryptFile(Path("line_jsonlrg"), "2,3", store::ModelPassphrase()));
  // "12" with range 2:6 scales to (12 - 2)/4 = 2.5, giving 2 + 7.5 = 9.5. With the log transform,
  // "4" scales to 0.5 and contributes 3 log(0.5). "2" scales to 0, whose term is dropped, leaving
  // the constant 2.
  const struct {
    const char* name;
    std::string input, minmax, transform;
    double want;
  } cases[] = {
      {"scaled input", "0.5", "", "", 3.5},
      {"raw input scaled with the min/max string", "12", "2.000:6.000", "", 9.5},
      {"log transform", "4", "2.000:6.000", "minmax-log", 2 + 3 * std::log(0.5)},
      {"log of 0 leaves the constant term", "2", "2.000:6.000", "minmax-log", 2},
      {"unparsable input reads as 0", "abc", "", "", 2},
  };
  for (const auto& c : cases) {
    auto p = lr::PredictPlexa("line_jsonlrg", c.input, 0, dir(), c.minmax, c.transform);
    ASSERT_FALSE(p.err) << c.name << ": " << p.err.text();
    // Absolute: 2 + 3 log(0.5) cancels, so compilers' log() may differ by many ULP there.
    EXPECT_NEAR(p.value, c.want, 1e-12) << c.name;
  }
  std::filesystem::create_directory(Path("deploy"));
  std::filesystem::rename(Path("line_jsonlrg"), Path("deploy/line_jsonlrg"));
  // The flag 1 reads from the deploy subfolder: 2 + 3 × 1 = 5. With 0, the main folder no longer
  // has the file, which is an error.
  auto dep = lr::PredictPlexa("line_jsonlrg", "1", 1, dir(), "", "");
  ASSERT_FALSE(dep.err);
  EXPECT_DOUBLE_EQ(dep.value, 5);
  platform::ConsoleCapture cap;
  EXPECT_TRUE(lr::PredictPlexa("line_jsonlrg", "1", 0, dir(), "", "").err);
}

TEST_F(LeastSquares, UnreadableModelsAndBadInputsAreErrors) {
  ASSERT_FALSE(store::sealing::EncryptFile(Path("good"), "2,3", store::ModelPassphrase()));
  std::string damaged = Read("good");
  // Flipping one bit in the middle damages the sealed content. "short" is too small to hold a
  // sealed file at all.
  damaged[damaged.size() / 2] ^= 0x40;
  ASSERT_FALSE(platform::WriteFile(Path("damaged"), damaged));
  ASSERT_FALSE(platform::WriteFile(Path("short"), "abc"));

  platform::ConsoleCapture cap;
  for (const char* name : {"damaged", "short", "missing"}) {
    auto p = lr::PredictPlexa(name, "1", 0, dir(), "", "");
    EXPECT_TRUE(p.err) << name;
    // A failed prediction reports -1 alongside the error.
    EXPECT_EQ(p.value, -1) << name;
  }
  EXPECT_NE(cap.Text().find("ERROR [PredictPlexa Linearregression -"), std::string::npos);

  const std::string saved = store::ModelPassphrase();
  // The passphrase is restored right after the call, so later tests decrypt with the right one.
  store::UpdateSettings([&](store::Settings& s) { s.ModelPassphrase = "not the passphrase"; });
  auto wrong = lr::PredictPlexa("good", "1", 0, dir(), "", "");
  store::UpdateSettings([&](store::Settings& s) { s.ModelPassphrase = saved; });
  EXPECT_TRUE(wrong.err);

  auto nopath = lr::LoadModel("");
  ASSERT_TRUE(nopath.err);
  EXPECT_EQ(nopath.err.text().rfind("ERROR: you just tried to restore your model from a file with no path!", 0), 0u);

  // The model has one feature, so two input values are an error.
  auto toolong = lr::PredictPlexa("good", "1,2", 0, dir(), "", "");
  EXPECT_TRUE(toolong.err);
  EXPECT_EQ(toolong.value, -1);
}

// Fit returns something true when it refuses, as shown by the two refusals here and the false
// result for the good case.
TEST(LeastSquaresOls, RefusalRules) {
  lr::Ols two;
  two.AddObservation(1, std::vector<double>{1});
  two.AddObservation(2, std::vector<double>{2});
  EXPECT_TRUE(two.Fit());
  // After a refusal, coefficients read as 0 and Predict fails.
  EXPECT_EQ(two.Coefficient(0), 0);
  EXPECT_TRUE(two.Predict(std::vector<double>{1}).err);

  lr::Ols narrow;  // 3 observations, 3 features: fewer than features + 1
  for (int i = 0; i < 3; ++i) narrow.AddObservation(i, std::vector<double>{1.0 * i, 2.0 * i, i * i * 1.0});
  EXPECT_TRUE(narrow.Fit());
  EXPECT_EQ(narrow.Coefficient(2), 0);
  auto p = narrow.Predict(std::vector<double>{1, 2, 3});
  ASSERT_FALSE(p.err);
  EXPECT_EQ(p.value, 0);

  lr::Ols ok;
  // y = 1 + 2i - 0.5(i % 2) exactly, on features i and i % 2. The fit recovers constant 1
  // (Coefficient(0)) and weights 2 and -0.5.
  for (int i = 0; i < 4; ++i)
    ok.AddObservation(1 + 2.0 * i - 0.5 * (i % 2), std::vector<double>{1.0 * i, 1.0 * (i % 2)});
  ASSERT_FALSE(ok.Fit());
  EXPECT_NEAR(ok.Coefficient(0), 1, 1e-12);
  EXPECT_NEAR(ok.Coefficient(1), 2, 1e-12);
  EXPECT_NEAR(ok.Coefficient(2), -0.5, 1e-12);
}

}  // namespace
