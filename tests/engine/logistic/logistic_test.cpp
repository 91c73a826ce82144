/*
 * Checks the logistic regression model against numbers worked out by hand. Normalize scales rows
 * to unit length. Predict applies the sigmoid to θ0 + Σθj·xj. Dj and Dij give penalised gradient
 * terms, and Learn runs either batch ascent or stochastic descent. Models are built as (method,
 * alpha, lambda, passes, rows, labels, θ), and Learn's result is compared with ReferenceAscent, a
 * naive restatement of batch ascent. Failures come back as platform::Error and are also printed,
 * which ConsoleCapture collects.
 */
#include "engine/logistic/logistic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "platform/consolelog.h"

using namespace zolt;

namespace {

using engine::logistic::Logistic;
using engine::logistic::Rows;

// Reference logistic function, so expected values never go through the code under test.
double Sigmoid(double z) { return 1.0 / (1.0 + std::exp(-z)); }

// Two overlapping groups on two features, labels 0 and 1.
void Groups(Rows& x, std::vector<double>& y) {
  // Builds 80 rows alternating label 0 and 1: class 0 has its first feature in [0.1, 0.4) and its
  // second near 0.2±0.1, class 1 has them in [0.6, 0.9) and near 0.7±0.1.
  for (int i = 0; i < 40; ++i) {
    const double t = i / 40.0;
    x.push_back({0.1 + 0.3 * t, 0.2 + 0.1 * std::sin(i)});
    y.push_back(0);
    x.push_back({0.6 + 0.3 * t, 0.7 + 0.1 * std::cos(i)});
    y.push_back(1);
  }
}

// The ascent written out naively from its definition: every Dj evaluates the
// hypothesis afresh for every row.
std::vector<double> ReferenceAscent(const Rows& x, const std::vector<double>& y, double alpha, double lambda,
                                    int passes) {
  // θ has one more entry than there are features, with θ0 as the constant term, and starts at
  // zero.
  std::vector<double> theta(x[0].size() + 1, 0.0);
  for (int pass = 0; pass < passes; ++pass) {
    // Updates go into a separate vector so every Dj in a pass sees the θ from the start of that
    // pass; updating θ in place would let later j use already moved values.
    std::vector<double> next(theta.size());
    for (size_t j = 0; j < theta.size(); ++j) {
      double sum = 0;
      for (size_t i = 0; i < x.size(); ++i) {
        double z = theta[0];
        for (size_t f = 0; f < x[i].size(); ++f) z += theta[f + 1] * x[i][f];
        // The constant term's column is an implicit 1.
        const double xij = j == 0 ? 1.0 : x[i][j - 1];
        sum += xij * (y[i] - Sigmoid(z));
      }
      // θ0 is never penalised.
      if (j != 0) sum -= lambda * theta[j];
      // Ascent: the step is added, scaled by alpha.
      next[j] = theta[j] + alpha * sum;
    }
    theta = next;
  }
  return theta;
}

TEST(Normalize, DividesRowsByTheirLengthAndZeroRowsStayZero) {
  // {3,4} has length 5 and becomes {0.6,0.8}; the all-zero row must stay zero rather than divide
  // by zero; {5} becomes {1}.
  Rows rows = {{3, 4}, {0, 0}, {5}};
  Rows& same = engine::logistic::Normalize(rows);
  EXPECT_EQ(&same, &rows);
  EXPECT_DOUBLE_EQ(rows[0][0], 0.6);
  EXPECT_DOUBLE_EQ(rows[0][1], 0.8);
  EXPECT_EQ(rows[1], (std::vector<double>{0, 0}));
  EXPECT_EQ(rows[2], (std::vector<double>{1}));
}

TEST(LogisticPredict, HypothesisAndLengthCheck) {
  Logistic zero;
  zero.Parameters = {0, 0, 0};
  // With all-zero θ, z is 0 and the output is 0.5 whatever x is.
  auto half = zero.Predict(std::vector<double>{3, -7});
  ASSERT_FALSE(half.err);
  EXPECT_EQ(half.value, std::vector<double>{0.5});

  Logistic m;
  m.Parameters = {0.5, -1, 2};
  auto p = m.Predict(std::vector<double>{0.25, 1.5});
  ASSERT_FALSE(p.err);
  // z = 0.5 + (−1)(0.25) + 2(1.5) = 3.25.
  EXPECT_DOUBLE_EQ(p.value[0], Sigmoid(0.5 - 0.25 + 3));

  // Three inputs need four parameters, so three parameters is an error.
  auto bad = m.Predict(std::vector<double>{1, 2, 3});
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err.text(),
            "Error: Parameter vector should be 1 longer than input vector!\n\tLength of x given: 3\n"
            "\tLength of parameters: 3\n");
}

TEST(LogisticPredict, NormalizeFlagRescalesTheRowInPlace) {
  Logistic m;
  m.Parameters = {0, 1, 1};
  std::vector<double> x = {3, 4};
  // With the flag set, the caller's vector is rescaled in place to {0.6,0.8}, so z = 0 + 0.6 + 0.8
  // = 1.4.
  auto p = m.Predict(x, true);
  ASSERT_FALSE(p.err);
  EXPECT_DOUBLE_EQ(x[0], 0.6);
  EXPECT_DOUBLE_EQ(p.value[0], Sigmoid(0.6 + 0.8));
}

TEST(LogisticGradient, DjMatchesDefinitionAndChecksBounds) {
  // Two rows with labels 1 and 0, θ = (0.1, 0.2, −0.3), alpha 0.1, lambda 2.0, one pass.
  Logistic m(engine::logistic::kBatchGradientAscent, 0.1, 2.0, 1, {{1, 2}, {3, -1}}, {1, 0}, {0.1, 0.2, -0.3});
  // h0 = σ(−0.3) and h1 = σ(1.0) are the hypotheses of the two rows.
  const double h0 = Sigmoid(0.1 + 0.2 * 1 - 0.3 * 2);
  const double h1 = Sigmoid(0.1 + 0.2 * 3 + 0.3 * 1);
  auto d0 = m.Dj(0);
  auto d2 = m.Dj(2);
  ASSERT_FALSE(d0.err);
  ASSERT_FALSE(d2.err);
  EXPECT_DOUBLE_EQ(d0.value, (1 - h0) + (0 - h1));  // no regularisation on the constant
  // The penalty's derivative −λθj pulls θj toward 0.
  EXPECT_DOUBLE_EQ(d2.value, 2 * (1 - h0) + -1 * (0 - h1) - 2.0 * -0.3);
  // The single-row term for row 1 and parameter 1 also carries the penalty: 3(0−h1) − 2.0·0.2.
  auto d1row1 = m.Dij(1, 1);
  ASSERT_FALSE(d1row1.err);
  EXPECT_DOUBLE_EQ(d1row1.value, 3 * (0 - h1) - 2.0 * 0.2);

  // Only j in 0..2 is valid for three parameters.
  auto out = m.Dj(3);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err.text(), "J (3) would index out of the bounds of the training set data (len: 3)");
  EXPECT_TRUE(m.Dij(5, 0).err);
}

TEST(LogisticLearn, BatchAscentEqualsTheDefinitionAndZeroPassesMean250) {
  Rows x;
  std::vector<double> y;
  Groups(x, y);
  // Same alpha 0.01, lambda 0.5 and 30 passes as the reference, so the two results must agree to
  // double precision.
  Logistic m(engine::logistic::kBatchGradientAscent, 0.01, 0.5, 30, x, y, {0, 0, 0});
  ASSERT_FALSE(m.Learn());
  const auto want = ReferenceAscent(x, y, 0.01, 0.5, 30);
  for (size_t j = 0; j < want.size(); ++j) EXPECT_DOUBLE_EQ(m.Parameters[j], want[j]) << j;

  // A pass count of 0 must leave exactly the parameters that 250 passes give.
  Logistic zero(engine::logistic::kBatchGradientAscent, 0.001, 0.1, 0, x, y, {0, 0, 0});
  Logistic full(engine::logistic::kBatchGradientAscent, 0.001, 0.1, 250, x, y, {0, 0, 0});
  ASSERT_FALSE(zero.Learn());
  ASSERT_FALSE(full.Learn());
  EXPECT_EQ(zero.Parameters, full.Parameters);
}

// A stronger penalty gives smaller weights (never larger ones), for both methods.
TEST(LogisticLearn, RegularisationShrinksTheWeights) {
  Rows x;
  std::vector<double> y;
  Groups(x, y);
  for (const char* method : {engine::logistic::kBatchGradientAscent, engine::logistic::kStochasticGradientDescent}) {
    // Starting at infinity lets the first lambda always pass.
    double last = std::numeric_limits<double>::infinity();
    for (double lambda : {0.0, 1.0, 5.0}) {
      Logistic m(method, 0.01, lambda, 200, x, y, {0, 0, 0});
      ASSERT_FALSE(m.Learn()) << method << " " << lambda;
      // The norm leaves out θ0 because the penalty never touches it.
      const double norm = std::hypot(m.Parameters[1], m.Parameters[2]);
      EXPECT_LT(norm, last) << method << " " << lambda;
      last = norm;
    }
  }
}

TEST(LogisticLearn, BothMethodsSeparateTheGroups) {
  Rows x;
  std::vector<double> y;
  Groups(x, y);
  for (const char* method : {engine::logistic::kBatchGradientAscent, engine::logistic::kStochasticGradientDescent}) {
    Logistic m(method, 0.05, 0, 300, x, y, {0, 0, 0});
    ASSERT_FALSE(m.Learn()) << method;
    // Each probe point lies inside one of the two groups.
    EXPECT_LT(m.Predict(std::vector<double>{0.15, 0.2}).value[0], 0.5) << method;
    EXPECT_GT(m.Predict(std::vector<double>{0.85, 0.75}).value[0], 0.5) << method;
  }
}

TEST(LogisticLearn, FailuresAreReturnedAndPrinted) {
  struct Case {
    Logistic model;
    std::string error;
    std::string printed;
  };
  const std::string noRows = "ERROR: Attempting to learn with no training examples!\n";
  const std::string noLabels =
      "ERROR: Attempting to learn with no expected results! This isn't an unsupervised model!! "
      "You'll need to include data before you learn :)\n";
  const std::string diverged = "Sorry! Learning diverged. Some value of the parameter vector theta is ±Inf or NaN";
  std::vector<Case> cases;
  cases.push_back({Logistic(engine::logistic::kBatchGradientAscent, 0.1, 0, 1, {}, {1}, {0}), noRows, noRows});
  // A single empty row counts as no training examples.
  cases.push_back({Logistic(engine::logistic::kBatchGradientAscent, 0.1, 0, 1, {{}}, {1}, {0}), noRows, noRows});
  cases.push_back({Logistic(engine::logistic::kBatchGradientAscent, 0.1, 0, 1, {{1}}, {}, {0, 0}), noLabels, noLabels});
  // An unknown method name is returned as an error but prints nothing.
  cases.push_back({Logistic("Newton", 0.1, 0, 1, {{1}}, {1}, {0, 0}),
                   "Chose a training method not implemented for Logistic regression", ""});
  // With alpha and lambda at 1e308, θ reaches ±Inf within five passes for both methods.
  cases.push_back({Logistic(engine::logistic::kBatchGradientAscent, 1e308, 1e308, 5, {{1}, {2}}, {1, 0}, {0, 0}), diverged,
                   "ERROR: Error while learning –" + diverged + "\n"});
  cases.push_back({Logistic(engine::logistic::kStochasticGradientDescent, 1e308, 1e308, 5, {{1}, {2}}, {1, 0}, {0, 0}), diverged,
                   "ERROR: Error while learning –" + diverged + "\n"});
  for (auto& c : cases) {
    // A new capture for each case keeps the printed texts of the cases apart.
    platform::ConsoleCapture console;
    platform::Error err = c.model.Learn();
    ASSERT_TRUE(err) << c.error;
    EXPECT_EQ(err.text(), c.error);
    EXPECT_EQ(console.Text(), c.printed);
  }
}

TEST(LogisticLearn, DivergenceStopsAtTheFirstBadParameter) {
  // θ0 overflows; θ1 would move to a finite value but is never copied in.
  Logistic m(engine::logistic::kBatchGradientAscent, 1e308, 1e-300, 3, {{0}, {0}}, {1, 1}, {-50, 7});
  // Collects the divergence message so it does not reach the console.
  platform::ConsoleCapture console;
  ASSERT_TRUE(m.Learn());
  EXPECT_TRUE(std::isinf(m.Parameters[0]));
  EXPECT_EQ(m.Parameters[1], 7);
}

TEST(LogisticString, FormulaTextAndUntrainedNotice) {
  Logistic m;
  m.Parameters = {0.5, -1.25, 2};
  // θ0 is printed with three decimals and the weights with five, with features numbered from 1.
  EXPECT_EQ(m.String(), "h(θ,x) = 1 / (1 + exp(-θx))\nθx = 0.500 + -1.25000(x[1]) + 2.00000(x[2])");

  std::ostringstream notices;
  Logistic empty;
  // Notices go to the Output stream when one is set.
  empty.Output = &notices;
  EXPECT_EQ(empty.String(), "h(θ,x) = 1 / (1 + exp(-θx))\nθx = ");
  EXPECT_EQ(notices.str(),
            "ERROR: Attempting to print model with the 0 vector as it's parameter vector! Train first!\n");
}

}  // namespace
