// Permutation importance of /explain: the input a model lives on shows the
// largest drop, and a shuffle that ruins every forecast still has a number.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "serving/explain.h"

namespace {

namespace ex = zolt::serving::explain;

// y = 10 + x0 on 40 rows; x1 is noise the model ignores.
ex::TestRows LinearRows() {
  ex::TestRows rows;
  rows.features = {"x0", "x1"};
  rows.cols.assign(2, {});
  for (int i = 0; i < 40; ++i) {
    rows.cols[0].push_back(i);
    rows.cols[1].push_back((i * 7) % 40);
    rows.actual.push_back(10 + i);
  }
  return rows;
}

// The model gives `gain` * (10 + x0): exact at gain 1, every forecast more than
// 100 % off at gain 100, shuffled or not.
ex::BatchPredictor Model(double gain) {
  return [gain](const std::vector<std::vector<double>>& cols) {
    std::vector<double> out;
    for (double x : cols[0]) out.push_back(gain * (10 + x));
    return out;
  };
}

TEST(Importance, TheInputTheModelUsesComesFirstAndEveryDropIsANumber) {
  const ex::TestRows rows = LinearRows();
  const struct {
    double gain;
    bool firstInputMatters;
  } cases[] = {{1.0, true}, {100.0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gain);
    const auto imp = ex::PermutationImportance(rows, Model(c.gain), ex::ForecastScore, 5);
    ASSERT_EQ(imp.size(), 2u);
    for (const auto& i : imp) EXPECT_TRUE(std::isfinite(i.drop)) << "input " << i.feature;
    if (c.firstInputMatters) {
      EXPECT_EQ(imp[0].feature, 0u);
      EXPECT_GT(imp[0].drop, 0.2);
      EXPECT_EQ(imp[1].drop, 0);
    } else {
      // Nothing was forecast within 100 %: no accuracy to lose.
      EXPECT_EQ(imp[0].drop, 0);
      EXPECT_EQ(imp[1].drop, 0);
    }
  }
}

TEST(Importance, ForecastScoreIsZeroWhenNoRowIsWithinItsValue) {
  const std::vector<double> actual = {1, 2, 4};
  EXPECT_DOUBLE_EQ(ex::ForecastScore(actual, std::vector<double>{1, 2, 4}), 1);
  EXPECT_DOUBLE_EQ(ex::ForecastScore(actual, std::vector<double>{5, 9, 20}), 0);
  EXPECT_DOUBLE_EQ(ex::ForecastScore(actual, std::vector<double>{NAN, INFINITY, -30}), 0);
  EXPECT_DOUBLE_EQ(ex::ForecastScore(actual, std::vector<double>{1.5, 9, 20}), 0.5);
}

}  // namespace
