/*
 * Tests ridge regression at two levels. RidgeRegression is checked against ClosedForm, a direct
 * solution of the scaled normal equations. Run searches penalties over several sub-models, stores
 * the best coefficients as a sealed model file and writes a parameter file with the penalty and
 * accuracy. PredictPlexa then reads that model back for prediction. The Ridge fixture builds
 * reproducible two-feature data scaled the way the training driver scales it, and it captures the
 * console around each Run.
 */
#include "learners/ridge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>

#include "support/learner_fixture.h"
#include "learners/numerics.h"
#include "store/sealing.h"
#include "store/settings.h"
#include "platform/consolelog.h"
#include "platform/numfmt.h"

using namespace zolt;

namespace {

namespace rr = zolt::learners::ridge;
namespace au = zolt::learners::numerics;
using Rows = std::vector<std::vector<double>>;
using Row = std::vector<double>;

// Closed form on the column-scaled matrix: c = (Xs'Xs + l I)^-1 Xs'y, coefficient = c / scale.
// Small dense Gauss-Jordan, enough for two or three features.
Row ClosedForm(const Rows& x, const Row& y, double l) {
  // The feature count is taken from x[0], so x must be non-empty and rectangular.
  const size_t n = x.size(), p = x[0].size();
  Row scale(p, 0);
  for (size_t j = 0; j < p; ++j) {
    for (size_t i = 0; i < n; ++i) scale[j] += x[i][j] * x[i][j];
    // Each scale is the root mean square of its column, matching Scales() below: √((1+4+9)/3).
    scale[j] = std::sqrt(scale[j] / n);
  }
  Rows a(p, Row(p + 1, 0));
  for (size_t r = 0; r < p; ++r) {
    for (size_t c = 0; c < p; ++c)
      for (size_t i = 0; i < n; ++i) a[r][c] += x[i][r] / scale[r] * x[i][c] / scale[c];
    // The penalty is added to the diagonal of the scaled normal matrix. There is no intercept
    // column.
    a[r][r] += l;
    for (size_t i = 0; i < n; ++i) a[r][p] += x[i][r] / scale[r] * y[i];
  }
  // Gauss-Jordan without pivoting removes column k from every other row, leaving a diagonal. Every
  // column needs a nonzero scale.
  for (size_t k = 0; k < p; ++k)
    for (size_t r = 0; r < p; ++r) {
      if (r == k) continue;
      const double f = a[r][k] / a[k][k];
      for (size_t c = k; c <= p; ++c) a[r][c] -= f * a[k][c];
    }
  Row out(p);
  // Dividing by the pivot solves for the scaled coefficient, and dividing by the scale maps it
  // back to the original column.
  for (size_t k = 0; k < p; ++k) out[k] = a[k][p] / a[k][k] / scale[k];
  return out;
}

TEST(RidgeRegress, OneFeatureNearTwoAndShrinking) {
  rr::RidgeRegression fit(Rows{{1}, {2}, {3}}, Row{2, 4, 6});
  // Regress returns 1 on success. A near-zero penalty recovers y = 2x.
  ASSERT_EQ(fit.Regress(1e-9), 1);
  EXPECT_DOUBLE_EQ(fit.Scales()[0], std::sqrt(14.0 / 3));
  EXPECT_NEAR(fit.Coefficients()[0], 2, 1e-9);
  // Fitted and residuals are on the rows as given.
  EXPECT_NEAR(fit.Fitted()[2], 6, 1e-8);
  EXPECT_NEAR(fit.Residuals()[0], 0, 1e-8);
  double last = fit.Coefficients()[0];
  // Worked example: a larger penalty shrinks the coefficient toward 0. The residual of row x=2,
  // y=4 is 4 − 2·coef, so no intercept is fitted.
  for (double l : {0.5, 2.0, 10.0}) {
    ASSERT_EQ(fit.Regress(l), 1);
    EXPECT_LT(fit.Coefficients()[0], last) << l;
    EXPECT_GT(fit.Coefficients()[0], 0) << l;
    last = fit.Coefficients()[0];
    EXPECT_NEAR(fit.Residuals()[1], 4 - 2 * fit.Coefficients()[0], 1e-12);
  }
}

TEST(RidgeRegress, AgreesWithTheClosedFormTallAndWide) {
  std::mt19937_64 g(3);
  std::uniform_real_distribution<double> u(0, 1);
  // With 2 rows for 3 features the penalty keeps the system solvable.
  for (size_t n : {40u, 2u}) {  // more rows than features, and fewer
    Rows x(n, Row(3));
    Row y(n);
    for (size_t i = 0; i < n; ++i) {
      for (double& v : x[i]) v = u(g);
      y[i] = 1 + 2 * x[i][0] - x[i][1] + 0.05 * u(g);
    }
    rr::RidgeRegression fit(x, y);
    for (double l : {0.01, 1.0}) {
      ASSERT_EQ(fit.Regress(l), 1);
      Row want = ClosedForm(x, y, l);
      for (size_t j = 0; j < 3; ++j) EXPECT_NEAR(fit.Coefficients()[j], want[j], 1e-9) << n << " " << l;
      EXPECT_EQ(fit.StdErrs().size(), 3u);
    }
  }
}

TEST(RidgeRegress, ZeroColumnGetsCoefficientZeroAndBadDataFails) {
  // An all-zero column gets scale 0 and coefficient 0 instead of a division by zero.
  rr::RidgeRegression fit(Rows{{1, 0}, {2, 0}, {3, 0}}, Row{2, 4, 6});
  ASSERT_EQ(fit.Regress(1e-9), 1);
  EXPECT_NEAR(fit.Coefficients()[0], 2, 1e-9);
  EXPECT_EQ(fit.Coefficients()[1], 0);
  EXPECT_EQ(fit.Scales()[1], 0);

  // NaN, infinite, empty or ragged input makes Regress return −1.
  EXPECT_EQ(rr::RidgeRegression(Rows{{1}, {NAN}}, Row{1, 2}).Regress(1), -1);
  EXPECT_EQ(rr::RidgeRegression(Rows{{1}, {2}}, Row{1, INFINITY}).Regress(1), -1);
  EXPECT_EQ(rr::RidgeRegression(Rows{}, Row{}).Regress(1), -1);
  EXPECT_EQ(rr::RidgeRegression(Rows{{1}, {2, 3}}, Row{1, 2}).Regress(1), -1);
}

class Ridge : public learnertest::ModelsFolder {
 protected:
  // Raw data with two features; training rows scaled to the unit range (keeping the
  // min/max string) and test rows on their own extremes, as the training driver does.
  void Data(size_t ntrain, size_t ntest) {
    // A fixed seed makes the data and the search reproducible.
    std::mt19937_64 g(11);
    std::uniform_real_distribution<double> u(0, 10);
    Rows raw;
    y.clear();
    for (size_t i = 0; i < ntrain + ntest; ++i) {
      Row r = {u(g), u(g)};
      raw.push_back(r);
      y.push_back(5 + 3 * r[0] + 2 * r[1] + u(g) * 0.2);
    }
    // Training and test rows are each scaled on their own extremes. The spans view the slices of
    // raw in place.
    auto tr = au::NormalizeBetween01(std::span<const Row>(raw.data(), ntrain));
    auto te = au::NormalizeBetween01(std::span<const Row>(raw.data() + ntrain, ntest));
    xtrain = tr.rows;
    xtest = te.rows;
    ytrain.assign(y.begin(), y.begin() + static_cast<long>(ntrain));
    ytest.assign(y.begin() + static_cast<long>(ntrain), y.end());
  }
  rr::RunResult RunQuiet(int modelruns, std::string* console = nullptr) {
    platform::ConsoleCapture cap;
    // The data path gives the key sales_jsonrdg. 0.8 is the accuracy tuner.
    auto r = rr::Run(xtrain, ytrain, xtest, ytest, "/d/sales.csv", "y", modelruns, 0.8, dir());
    if (console) *console = cap.Text();
    return r;
  }
  Rows xtrain, xtest;
  Row y, ytrain, ytest;
};

// The accuracy the search reports is the accuracy of the stored model's predictions
// on the test rows, computed through the prediction operation.
TEST_F(Ridge, ReportedAccuracyIsThePredictionAccuracy) {
  Data(60, 20);
  std::string console;
  auto r = RunQuiet(6, &console);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.key, "sales_jsonrdg");
  ASSERT_TRUE(Exists("sales_jsonrdg"));
  ASSERT_TRUE(Exists("sales_jsonrdg_.param"));
  EXPECT_GT(r.accuracy, 0.5);

  Row preds;
  for (const auto& row : xtest) {
    std::string text;
    // The shortest round-trip text parses back to the same doubles. The min/max string stays empty
    // because the rows are already scaled.
    for (size_t j = 0; j < row.size(); ++j) text += (j ? "," : "") + platform::Shortest(row[j]);
    auto p = rr::PredictPlexa("sales_jsonrdg", text, 0, dir(), "", "");
    ASSERT_FALSE(p.err) << p.err.text();
    preds.push_back(p.value);
  }
  platform::ConsoleCapture cap;
  // The accuracy recomputed from PredictPlexa's predictions must equal the reported accuracy
  // exactly.
  EXPECT_DOUBLE_EQ(au::Forecastaccuracy(ytest, preds, 0.8), r.accuracy);
  const std::string param = Read("sales_jsonrdg_.param");
  EXPECT_EQ(param.rfind("penalty,", 0), 0u);
  EXPECT_EQ(param.substr(param.find(",mape,")), ",mape," + platform::Fixed(r.accuracy, 3));
  EXPECT_NE(console.find("INFO [Run ridge - Sub-Model 6 - Mape:"), std::string::npos);
  EXPECT_NE(console.find("INFO [Run Ridge First Run Updating Mape and Alpha to Penalty="), std::string::npos);
  EXPECT_NE(console.find("Best Ridge Mape:  "), std::string::npos);
}

TEST_F(Ridge, StoredAccuracyAtLeastAsGoodKeepsBothFiles) {
  Data(30, 10);
  // A stored accuracy of 1.0 cannot be beaten, since replacement needs a strictly higher value.
  // Run reports the stored accuracy, keeps the param file and writes no model.
  ASSERT_FALSE(rr::storealpha("sales_jsonrdg", dir(), 0.5, 1.0));
  std::string console;
  auto r = RunQuiet(3, &console);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.accuracy, 1.0);
  EXPECT_EQ(r.key, "sales_jsonrdg");
  EXPECT_EQ(Read("sales_jsonrdg_.param"), "penalty,0.500,mape,1.000");
  EXPECT_FALSE(Exists("sales_jsonrdg"));
  EXPECT_NE(console.find(
                "Run Ridge Not updating Mape and Alpha older values better for next run: Penalty=0.500, Mape=1.000]"),
            std::string::npos)
      << console;

  // A worse stored accuracy is replaced, and model 0 retries the stored penalty exactly.
  ASSERT_FALSE(rr::storealpha("sales_jsonrdg", dir(), 0.5, 0.1));
  // Model 0 retries the stored penalty, which is logged with five decimals.
  auto better = RunQuiet(1, &console);
  ASSERT_FALSE(better.err);
  EXPECT_GT(better.accuracy, 0.1);
  EXPECT_TRUE(Exists("sales_jsonrdg"));
  EXPECT_EQ(Read("sales_jsonrdg_.param").rfind("penalty,0.500,mape,", 0), 0u);
  EXPECT_NE(console.find("Penalty: 0.50000"), std::string::npos);
}

// A stored penalty below 0.0005 reads back as 0.000; the next search draws from
// the first-run range instead of trying 0 over and over.
TEST_F(Ridge, StoredPenaltyOfZeroSearchesTheFirstRunRange) {
  Data(30, 10);
  // 0.0004 is written as 0.000.
  ASSERT_FALSE(rr::storealpha("sales_jsonrdg", dir(), 0.0004, 0.1));
  ASSERT_EQ(Read("sales_jsonrdg_.param"), "penalty,0.000,mape,0.100");
  std::string console;
  auto r = RunQuiet(4, &console);
  ASSERT_FALSE(r.err) << r.err.text();
  // No sub-model may try a penalty of 0, and the rewritten param file no longer stores 0.000.
  EXPECT_EQ(console.find("Penalty: 0.00000"), std::string::npos) << console;
  EXPECT_EQ(Read("sales_jsonrdg_.param").rfind("penalty,0.000,", 0), std::string::npos);
}

TEST_F(Ridge, TwoTestRowsStoreNothingAndMissingRowsAreErrors) {
  // Two test rows yield kNoAccuracy, and neither file is written.
  Data(10, 2);
  auto r = RunQuiet(3);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.accuracy, au::kNoAccuracy);
  EXPECT_FALSE(Exists("sales_jsonrdg"));
  EXPECT_FALSE(Exists("sales_jsonrdg_.param"));

  xtest.clear();
  ytest.clear();
  auto none = RunQuiet(3);
  // An empty test set is an error with accuracy −1.
  ASSERT_TRUE(none.err);
  EXPECT_EQ(none.accuracy, -1);

  Data(10, 5);
  // A NaN in the training rows makes the regression fail with no key.
  xtrain[4][1] = NAN;
  auto bad = RunQuiet(2);
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err.text(), "Error: Problem regression - rdg");
  EXPECT_EQ(bad.key, "");
}

TEST_F(Ridge, ModelFileAndPrediction) {
  auto text = rr::MarshalText(Row{0.5, -1.25});
  ASSERT_FALSE(text.err);
  // The model text holds the coefficient count and the coefficient values. A NaN coefficient
  // cannot be marshalled.
  EXPECT_EQ(text.value, "{\"rows\":2,\"data\":[0.5,-1.25]}");
  EXPECT_TRUE(rr::MarshalText(Row{NAN}).err);

  platform::ConsoleCapture cap;
  ASSERT_FALSE(rr::writeProgram(Path("k_jsonrdg"), Row{0.5, -1.25}));
  auto p = rr::PredictPlexa("k_jsonrdg", "1,1", 0, dir(), "", "");
  ASSERT_FALSE(p.err);
  // Worked example: 1·0.5 + 1·(−1.25) = −0.75. With the min/max string, 12 against 2:6 becomes 2.5
  // and 0 stays 0, so 2.5·0.5 = 1.25.
  EXPECT_DOUBLE_EQ(p.value, -0.75);
  EXPECT_DOUBLE_EQ(rr::PredictPlexa("k_jsonrdg", "12,0", 0, dir(), "2.000:6.000,0.000:1.000", "").value, 1.25);
  // Three inputs for two coefficients is an error.
  EXPECT_TRUE(rr::PredictPlexa("k_jsonrdg", "1,1,1", 0, dir(), "", "").err);

  std::filesystem::create_directory(Path("deploy"));
  std::filesystem::copy_file(Path("k_jsonrdg"), Path("deploy/k_jsonrdg"));
  std::filesystem::remove(Path("k_jsonrdg"));
  // After the move only the deploy flag finds the file: 2·0.5 = 1.
  auto dep = rr::PredictPlexa("k_jsonrdg", "2,0", 1, dir(), "", "");
  ASSERT_FALSE(dep.err);
  EXPECT_DOUBLE_EQ(dep.value, 1);
  EXPECT_TRUE(rr::PredictPlexa("k_jsonrdg", "2,0", 0, dir(), "", "").err);
}

TEST_F(Ridge, UnreadableModelsAreErrors) {
  const std::pair<const char*, std::string> bad[] = {
      {"notjson", "rows 2"},
      {"nodata", "{\"rows\":2}"},
      {"textdata", "{\"rows\":1,\"data\":[\"x\"]}"},
      {"dataobject", "{\"rows\":1,\"data\":{}}"},
  };
  platform::ConsoleCapture cap;
  for (const auto& [name, plain] : bad) {
    ASSERT_FALSE(store::sealing::EncryptFile(Path(name), plain, store::ModelPassphrase()));
    auto p = rr::PredictPlexa(name, "1", 0, dir(), "", "");
    EXPECT_TRUE(p.err) << name;
    EXPECT_EQ(p.value, -1) << name;
  }
  EXPECT_NE(cap.Text().find("ERROR [UnMarshalText ridge - "), std::string::npos);
  EXPECT_NE(cap.Text().find("ERROR [PredictPlexa ridge - "), std::string::npos);

  ASSERT_FALSE(rr::writeProgram(Path("good"), Row{1}));
  std::string damaged = Read("good");
  // Flipping one bit in the sealed bytes must make reading fail.
  damaged[3] ^= 0x10;
  ASSERT_FALSE(platform::WriteFile(Path("damaged"), damaged));
  EXPECT_TRUE(rr::PredictPlexa("damaged", "1", 0, dir(), "", "").err);
  const std::string saved = store::ModelPassphrase();
  // A changed passphrase setting makes the good file unreadable. It is restored afterwards so
  // later tests read with the default.
  store::UpdateSettings([&](store::Settings& s) { s.ModelPassphrase = "other"; });
  EXPECT_TRUE(rr::PredictPlexa("good", "1", 0, dir(), "", "").err);
  store::UpdateSettings([&](store::Settings& s) { s.ModelPassphrase = saved; });

  // An empty data array is a model without coefficients.
  ASSERT_FALSE(store::sealing::EncryptFile(Path("empty"), "{\"rows\":0,\"data\":[]}", store::ModelPassphrase()));
  // LoadModel takes a full path, whereas PredictPlexa takes a key and a folder.
  auto m = rr::LoadModel(Path("empty"));
  ASSERT_FALSE(m.err);
  EXPECT_TRUE(m.value.coefficients.empty());
  EXPECT_TRUE(rr::readModel("").err);
}

}  // namespace
