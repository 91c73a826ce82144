/*
 * Tests the linear regression path. Normalize finds each feature's mean and range and centres the
 * rows, and ComputeCost gives half the mean squared error. Learn normalises the training rows,
 * runs batch gradient descent and keeps the rows to predict. The tests work small cases by hand,
 * compare LinearGradient with a written-out per-row update, and check the error texts and the
 * switch that silences data dumps.
 */
#include <gtest/gtest.h>

#include <random>

#include "engine/linear/cost.h"
#include "engine/linear/dump.h"
#include "engine/linear/gradient.h"
#include "engine/linear/learn.h"
#include "engine/linear/normalize.h"
#include "engine/linear/predict.h"
#include "platform/consolelog.h"

using namespace zolt;

namespace {

using engine::linear::Row;
using engine::linear::Rows;

// Turns data dumps off for each test and back on afterwards, leaving other tests with dumps on.
class Quiet : public ::testing::Test {
 protected:
  void SetUp() override { engine::linear::SetDataDumps(false); }
  void TearDown() override { engine::linear::SetDataDumps(true); }
};

TEST(LinearNormalize, MeanAndRange) {
  auto n = engine::linear::Normalize(Rows{{0, -3}, {0.5, -1}, {1, -2}});
  ASSERT_FALSE(n.err);
  EXPECT_EQ(n.means, (Row{0.5, -2}));
  // The maximum starts at 0, so a negative column keeps maximum 0: range 0 - (-3).
  EXPECT_EQ(n.ranges, (Row{1, 3}));
  // Column 0 has mean 0.5 and range 1, so 0, 0.5 and 1 become -0.5, 0 and 0.5.
  EXPECT_EQ(n.rows[0][0], -0.5);
  EXPECT_EQ(n.rows[1][0], 0);
  EXPECT_EQ(n.rows[2][0], 0.5);
}

TEST(LinearNormalize, ConstantFeatureIsAnError) {
  // Column 1 is 2 in every row, so its range is 0. The error comes with every output empty.
  auto n = engine::linear::Normalize(Rows{{1, 2}, {3, 2}});
  ASSERT_TRUE(n.err);
  EXPECT_EQ(n.err.text(), "Min max should not be 0");
  EXPECT_TRUE(n.rows.empty() && n.means.empty() && n.ranges.empty());
}

TEST(LinearCost, HalfMeanSquaredError) {
  auto c = engine::linear::ComputeCost(Rows{{1}, {2}}, Row{3, 3}, Row{1, 1});  // h = 2, 3
  ASSERT_FALSE(c.err);
  // With theta 1, 1 the errors are -1 and 0, so the cost is 1/(2*2 rows) = 1/4.
  EXPECT_DOUBLE_EQ(c.value, 1.0 / 4);
  // No rows fail, and so does a theta with no entry for the feature.
  EXPECT_TRUE(engine::linear::ComputeCost(Rows{}, Row{}, Row{0}).err);
  EXPECT_TRUE(engine::linear::ComputeCost(Rows{{1}}, Row{1}, Row{0}).err);
}

TEST_F(Quiet, DescentReachesTheExactLine) {
  engine::linear::LearnConfiguration cfg;
  cfg.Alpha = 1.2;
  cfg.NumberIteration = 800;
  // The data fit y = 1 + 2x. Normalised, x is -0.5, 0, 0.5 and the line becomes 2 + 2x, hence
  // theta 2, 2.
  auto p = engine::linear::Learn(Rows{{0}, {0.5}, {1}}, Row{1, 2, 3}, cfg, Rows{{1}, {0.25}});
  ASSERT_FALSE(p.err) << p.err.text();
  ASSERT_EQ(p.value.Theta.size(), 2u);
  EXPECT_NEAR(p.value.Theta[0], 2, 1e-12);
  EXPECT_NEAR(p.value.Theta[1], 2, 1e-12);
  EXPECT_EQ(p.value.PredictLength(), 2u);
  // Prediction uses the training mean and range: 1 becomes 0.5, giving 3, and 0.25 becomes -0.25,
  // giving 1.5.
  Row pred = p.value.Predict(true);
  EXPECT_NEAR(pred[0], 3, 1e-12);
  EXPECT_NEAR(pred[1], 1.5, 1e-12);
  EXPECT_EQ(p.value.X, (Rows{{1}, {0.25}}));  // prediction leaves the rows untouched
}

// The descent sums the gradient through fixed sums over the rows; it must agree
// with the plain per-row form of the same update.
TEST_F(Quiet, DescentAgreesWithThePerRowUpdate) {
  std::mt19937_64 g(7);
  std::uniform_real_distribution<double> u(-1, 1);
  Rows x(200, Row(4));
  Row y(200);
  for (size_t i = 0; i < x.size(); ++i) {
    for (double& v : x[i]) v = u(g);
    y[i] = 0.3 + 2 * x[i][0] - x[i][2] + 0.1 * u(g);
  }
  const double alpha = 0.7;
  const int iterations = 50;
  // The reference keeps theta[0] as the intercept. Each step subtracts alpha/m times the summed
  // error, times the feature, from every theta.
  Row ref(5, 0.0);
  for (int it = 0; it < iterations; ++it) {
    Row sum(5, 0.0);
    for (size_t i = 0; i < x.size(); ++i) {
      double h = ref[0];
      for (size_t j = 0; j < 4; ++j) h += ref[j + 1] * x[i][j];
      const double e = h - y[i];
      sum[0] += e;
      for (size_t j = 0; j < 4; ++j) sum[j + 1] += e * x[i][j];
    }
    for (size_t t = 0; t < 5; ++t) ref[t] -= alpha / x.size() * sum[t];
  }
  // Same start, rate and step count on the same raw rows, so the results must agree to 1e-12.
  auto got = engine::linear::LinearGradient(x, y, Row(5, 0.0), alpha, iterations, false);
  ASSERT_FALSE(got.err);
  for (size_t t = 0; t < 5; ++t) EXPECT_NEAR(got.value[t], ref[t], 1e-12) << t;
}

TEST_F(Quiet, DescentErrors) {
  // With no rows the descent fails before any step.
  auto none = engine::linear::LinearGradient(Rows{}, Row{}, Row{0}, 1, 10, false);
  ASSERT_TRUE(none.err);
  EXPECT_EQ(none.err.text(), "Lineargradient: Error no data ");
  // A constant feature empties the normalised rows, which ends in the same error.
  engine::linear::LearnConfiguration cfg;
  cfg.Alpha = 1.2;
  cfg.NumberIteration = 10;
  auto learned = engine::linear::Learn(Rows{{1}, {1}, {1}}, Row{1, 2, 3}, cfg, Rows{{1}});
  ASSERT_TRUE(learned.err);
  EXPECT_EQ(learned.err.text(), "Lineargradient: Error no data ");
}

TEST(LinearDump, DataLinesCanBeSwitchedOff) {
  // Captures console output while cap exists.
  platform::ConsoleCapture cap;
  engine::linear::SetDataDumps(true);
  engine::linear::DumpRows("Inputs=", Rows{{0, 0.5}, {1, 2}});
  engine::linear::SetDataDumps(false);
  engine::linear::DumpRow("Y=", Row{1});
  engine::linear::SetDataDumps(true);
  // Only the line written while dumps were on is captured. Rows print as bracketed,
  // space-separated lists.
  EXPECT_EQ(cap.Text(), "Inputs= [[0 0.5] [1 2]]\n");
}

}  // namespace
