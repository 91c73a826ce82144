/*
 * Checks the metrics that ParseMetric builds from a name and a class label. Apply scores true
 * values against predictions, with optional row weights, and returns a value together with an
 * error. The tests pin scores on small hand-worked tables and the confusion counts behind the
 * per-class scores. They also pin the error text and fallback score on mismatched lengths, the
 * flags parsed names report, the gradients of the differentiable metrics, and NaN where a total is
 * zero.
 */
#include "engine/gp/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zolt::engine::gp {
namespace {

using Vec = std::vector<double>;

// Parses with class 1 unless told otherwise. A parse error is reported but does not stop the test,
// so the caller still gets m.value.
MetricPtr Get(const std::string& name, int cls = 1) {
  auto m = ParseMetric(name, cls);
  EXPECT_FALSE(m.err) << name;
  return m.value;
}

TEST(Metrics, Scores) {
  struct Case {
    const char* name;
    Vec y, p;
    std::optional<Vec> w;
    double want;
  };
  // Classes: true 0,0,1,1,2 against predicted 0,1,1,1,3. The predicted 3 is no
  // true class: it adds to FN of class 2 and to no class's FP.
  const Vec yc = {0, 0, 1, 1, 2}, pc = {0, 1, 1, 1, 3};
  // Worked checks: mse over squared errors 0, 0, 4 is 4/3; weighted mae is (3*1 + 1*5)/4 = 2; r2
  // is 1 - 4/2 = -1; pearson of 1,2,3,4 against 1,3,2,4 is 4/sqrt(5*5) = 0.8, and the reversed
  // case scoring 1 shows the sign is dropped. For class 1, TP 2, FP 1 and FN 0 give precision 2/3,
  // recall 1 and f1 0.8. macro_f1 is the harmonic mean of macro precision 5/9 and macro recall
  // 0.5, which is 10/19. weighted_f1 is (2*2/3 + 2*0.8 + 1*0)/5 = 44/75, each class's own f1
  // weighted by its support.
  const Case cases[] = {
      {"mse", {1, 2, 3}, {1, 2, 5}, std::nullopt, 4.0 / 3},
      {"mse", {0, 0}, {1, 5}, Vec{1, 0}, 1},
      {"mae", {1, 2, 3}, {1, 2, 5}, std::nullopt, 2.0 / 3},
      {"mae", {0, 0}, {1, 5}, Vec{3, 1}, 2},
      {"rmse", {1, 2, 3}, {1, 2, 5}, std::nullopt, std::sqrt(4.0 / 3)},
      {"r2", {1, 2, 3}, {1, 2, 5}, std::nullopt, -1},
      {"r2", {1, 2, 3}, {1, 2, 3}, std::nullopt, 1},
      {"pearson", {1, 2, 3}, {2, 4, 6}, std::nullopt, 1},
      {"pearson", {1, 2, 3}, {3, 2, 1}, std::nullopt, 1},
      {"pearson", {1, 2, 3, 4}, {1, 3, 2, 4}, std::nullopt, 0.8},
      {"logloss", {1}, {0}, std::nullopt, -std::log(0.00001)},
      {"logloss", {0, 1}, {0.2, 0.8}, std::nullopt, -std::log(0.8)},
      {"accuracy", {1, 0, 1, 1}, {1, 0, 0.9999, 0}, std::nullopt, 0.5},
      {"accuracy", {1, 0}, {1, 1}, Vec{3, 1}, 0.75},
      {"precision", yc, pc, std::nullopt, 2.0 / 3},
      {"recall", yc, pc, std::nullopt, 1},
      {"f1", yc, pc, std::nullopt, 0.8},
      {"macro_precision", yc, pc, std::nullopt, 5.0 / 9},
      {"micro_precision", yc, pc, std::nullopt, 0.75},
      {"weighted_precision", yc, pc, std::nullopt, 2.0 / 3},
      {"macro_recall", yc, pc, std::nullopt, 0.5},
      {"micro_recall", yc, pc, std::nullopt, 0.6},
      {"weighted_recall", yc, pc, std::nullopt, 0.6},
      {"macro_f1", yc, pc, std::nullopt, 10.0 / 19},
      {"micro_f1", yc, pc, std::nullopt, 2.0 / 3},
      {"weighted_f1", yc, pc, std::nullopt, 44.0 / 75},
      {"accuracy", yc, pc, std::nullopt, 0.6},
      {"neg_mse", {1, 2, 3}, {1, 2, 5}, std::nullopt, -4.0 / 3},
  };
  for (const auto& c : cases) {
    Weights w;
    // Without weights w stays empty. The span views the case's own vector, which outlives the
    // call.
    if (c.w) w = std::span<const double>(*c.w);
    auto r = Get(c.name)->Apply(c.y, c.p, w);
    ASSERT_FALSE(r.err) << c.name;
    EXPECT_NEAR(r.value, c.want, 1e-12) << c.name;
  }
}

TEST(Metrics, ClassScoresOfOneClass) {
  const Vec y = {0, 0, 1, 1, 2}, p = {0, 1, 1, 1, 3};
  // A class that never occurs among the true values.
  EXPECT_EQ(Get("precision", 3)->Apply(y, p).value, 0);
  // For class 3, TP and FN are both zero, and recall gives 0 rather than NaN.
  EXPECT_EQ(Get("recall", 3)->Apply(y, p).value, 0);
  EXPECT_EQ(Get("f1", 3)->Apply(y, p).value, 0);
  // One prediction of 0 is right, so precision is 1. One of two true 0s is found, so recall is
  // 0.5.
  EXPECT_EQ(Get("precision", 0)->Apply(y, p).value, 1);
  EXPECT_EQ(Get("recall", 0)->Apply(y, p).value, 0.5);

  auto cm = MakeConfusionMatrix(y, p);
  ASSERT_FALSE(cm.err);
  // Only labels among the true values are listed. The predicted 3 is absent here, yet it still
  // counts as a false positive for 3 below.
  EXPECT_EQ(cm.value.Classes(), (Vec{0, 1, 2}));
  EXPECT_EQ(cm.value.FalseNegatives(2), 1);
  EXPECT_EQ(cm.value.FalsePositives(3), 1);
  EXPECT_EQ(cm.value.FalsePositives(1), 1);
  Vec w = {2, 1, 1, 1, 1};
  // With weights a cell sums row weights instead of counting rows. Row 0 (true 0, predicted 0) has
  // weight 2.
  EXPECT_EQ(MakeConfusionMatrix(y, p, w).value.cells.at(0).at(0), 2);
}

TEST(Metrics, MismatchedLengths) {
  const Vec y = {1, 2, 3}, p = {1, 2}, w2 = {1, 1};
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    double score;
  };
  // Alongside the error, the score is infinity for the error metrics and 0 for the rest, neg_mse
  // included.
  const Case cases[] = {{"mse", inf},    {"mae", inf},   {"rmse", inf},   {"r2", inf},      {"logloss", inf},
                        {"accuracy", 0}, {"pearson", 0}, {"macro_f1", 0}, {"precision", 0}, {"neg_mse", 0}};
  for (const auto& c : cases) {
    auto r = Get(c.name)->Apply(y, p);
    EXPECT_EQ(r.err.text(), "Mismatched lengths: len(yTrue) != len(yPred) (3 != 2)") << c.name;
    EXPECT_EQ(r.value, c.score) << c.name;
  }
  // Weights of length 2 against three rows fail with the same text.
  auto byWeights = Get("mse")->Apply(y, y, std::span<const double>(w2));
  EXPECT_EQ(byWeights.err.text(), "Mismatched lengths: len(yTrue) != len(yPred) (3 != 2)");
  EXPECT_EQ(MakeConfusionMatrix(y, p).err.text(), "Mismatched lengths: len(yTrue) != len(yPred) (3 != 2)");
}

TEST(Metrics, ParseMetric) {
  struct Case {
    const char* in;
    const char* name;
    bool bigger;
    bool classification;
    bool proba;
  };
  // A neg_ prefix wraps the metric and flips BiggerIsBetter. neg_neg_mae yields one Negative over
  // MAE, printed neg_mae.
  const Case cases[] = {
      {"mse", "mse", false, false, false},
      {"r2", "r2", true, false, false},
      {"neg_r2", "neg_r2", false, false, false},
      {"neg_neg_mae", "neg_mae", true, false, false},
      {"logloss", "logloss", false, true, true},
      {"neg_accuracy", "neg_accuracy", false, true, false},
      {"weighted_f1", "weighted_f1", true, true, false},
      {"pearson", "pearson", true, false, false},
  };
  for (const auto& c : cases) {
    MetricPtr m = Get(c.in);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->String(), c.name);
    EXPECT_EQ(m->BiggerIsBetter(), c.bigger) << c.in;
    EXPECT_EQ(m->Classification(), c.classification) << c.in;
    EXPECT_EQ(m->NeedsProbabilities(), c.proba) << c.in;
  }
  auto negNeg = std::dynamic_pointer_cast<const Negative>(Get("neg_neg_mae"));
  ASSERT_TRUE(negNeg);
  EXPECT_TRUE(std::dynamic_pointer_cast<const MAE>(negNeg->Inner));
  EXPECT_EQ(std::dynamic_pointer_cast<const Precision>(Get("precision", 4))->Class, 4);

  // Names are case-sensitive. For a prefixed name the error quotes only the part after neg_.
  EXPECT_EQ(ParseMetric("MSE", 1).err.text(), "Unknown metric name: 'MSE'");
  EXPECT_EQ(ParseMetric("neg_foo", 1).err.text(), "Unknown metric name: 'foo'");
  EXPECT_EQ(ParseMetric("", 1).err.text(), "Unknown metric name: ''");
}

TEST(Metrics, Gradients) {
  const Vec y = {1, 2, 3}, p = {1.5, 2, 2};
  // Gradients are per row and not divided by the row count. mse gives 2*(p-y) = 1, 0, -2. mae
  // gives the sign of p-y, with the exact match in row 1 read as -1. logloss gives p-y.
  EXPECT_EQ(AsDiffMetric(Get("mse"))->Gradients(y, p).value, (Vec{1, 0, -2}));
  EXPECT_EQ(AsDiffMetric(Get("mae"))->Gradients(y, p).value, (Vec{1, -1, -1}));
  EXPECT_EQ(AsDiffMetric(Get("logloss"))->Gradients(y, p).value, (Vec{0.5, 0, -1}));
  // r2, rmse and a neg_ wrapper have no gradient and convert to null.
  EXPECT_FALSE(AsDiffMetric(Get("r2")));
  EXPECT_FALSE(AsDiffMetric(Get("neg_mse")));
  EXPECT_FALSE(AsDiffMetric(Get("rmse")));
}

TEST(Metrics, ZeroTotalsGiveTheDivisionResult) {
  EXPECT_TRUE(std::isnan(Get("mse")->Apply(Vec{}, Vec{}).value));
  // No rows means a 0/0 mean, so the result is NaN rather than an error.
  EXPECT_TRUE(std::isnan(Get("macro_precision")->Apply(Vec{}, Vec{}).value));
  // A constant target leaves r2 with 0/0.
  EXPECT_TRUE(std::isnan(Get("r2")->Apply(Vec{2, 2}, Vec{2, 2}).value));
}

}  // namespace
}  // namespace zolt::engine::gp
