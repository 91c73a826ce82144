// Validation rows and the class measures taken on them.
#include "learners/validation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

namespace v = zolt::learners::validation;

TEST(Validation, TheLastFifthOfTheTrainingRowsValidates) {
  struct Case {
    size_t rows, fit, val;
  };
  const Case cases[] = {{100, 80, 20}, {11, 9, 2}, {9, 9, 0}, {1, 1, 0}, {0, 0, 0}};
  for (const Case& c : cases) {
    std::vector<std::vector<double>> x(c.rows, std::vector<double>{1.0});
    std::vector<double> y(c.rows, 0.0);
    for (size_t i = 0; i < c.rows; ++i) y[i] = static_cast<double>(i);
    const auto s = v::TailSplit(x, y);
    EXPECT_EQ(s.fitX.size(), c.fit) << c.rows;
    EXPECT_EQ(s.valX.size(), c.val) << c.rows;
    EXPECT_EQ(s.validate, c.val > 0);
    if (c.val) EXPECT_EQ(s.valY.front(), static_cast<double>(c.fit)) << "validation rows follow the fit rows";
  }
}

TEST(Validation, ClassMeasures) {
  const std::vector<double> p = {0.1, 0.4, 0.35, 0.8}, y = {0, 0, 1, 1};
  EXPECT_DOUBLE_EQ(v::Accuracy(p, y, 0.5), 0.75);
  EXPECT_DOUBLE_EQ(v::Accuracy(p, y, 0.3), 0.75);
  EXPECT_DOUBLE_EQ(v::RocAuc(p, y), 0.75);
  EXPECT_NEAR(v::LogLoss(p, y), (-std::log(0.9) - std::log(0.6) - std::log(0.35) - std::log(0.8)) / 4, 1e-12);
  // Ties count half; one class alone gives 0.5; certainty that is wrong stays finite.
  EXPECT_DOUBLE_EQ(v::RocAuc(std::vector<double>{0.5, 0.5}, std::vector<double>{0, 1}), 0.5);
  EXPECT_DOUBLE_EQ(v::RocAuc(std::vector<double>{0.2, 0.7}, std::vector<double>{1, 1}), 0.5);
  EXPECT_TRUE(std::isfinite(v::LogLoss(std::vector<double>{0.0}, std::vector<double>{1})));
}

TEST(Validation, BoundaryMovesOnlyWhenTheGainIsClear) {
  // Calibrated probabilities: nothing to gain, 0.5 stays.
  const std::vector<double> p = {0.1, 0.4, 0.35, 0.8}, y = {0, 0, 1, 1};
  EXPECT_EQ(v::ChooseBoundary(p, y), 0.5);
  // Probabilities crowded round 0.3 (a model that barely moved from its start):
  // the boundary follows them.
  std::vector<double> q, z;
  for (int i = 0; i < 200; ++i) {
    z.push_back(i % 2);
    q.push_back(0.28 + (i % 2) * 0.03 + 0.0001 * i);
  }
  const double b = v::ChooseBoundary(q, z);
  EXPECT_GT(b, 0.28);
  EXPECT_LT(b, 0.32);
  EXPECT_GT(v::Accuracy(q, z, b), 0.95);
  EXPECT_EQ(v::Accuracy(q, z, 0.5), 0.5);
  // One row's gain is noise.
  const std::vector<double> r = {0.45, 0.6, 0.7, 0.2}, w = {1, 1, 1, 0};
  EXPECT_EQ(v::ChooseBoundary(r, w), 0.5);
}

}  // namespace
