/*
 * Tests MinimizeCMAES, which takes an objective, a start point and optional CMAESSettings, and
 * returns an error or a result holding X, F, Evaluations and Status. Sphere and Rosenbrock are the
 * objectives. The tests check convergence, repeat runs under a fixed Seed, identical runs with
 * Parallel set, handling of NaN values, and that an empty start is refused.
 */
#include "engine/gp/cmaes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace zolt;

namespace {

using engine::gp::CMAESSettings;
using engine::gp::MinimizeCMAES;

// Sums the squared distances from 0.5, so the minimum 0 lies where every coordinate is 0.5; e.g.
// {1, 0} gives 0.25 + 0.25 = 0.5.
double Sphere(const std::vector<double>& x) {
  double s = 0;
  for (double v : x) s += (v - 0.5) * (v - 0.5);
  return s;
}

// Chained over consecutive pairs, with minimum 0 where all coordinates are 1; at {1, 1} both terms
// vanish.
double Rosenbrock(const std::vector<double>& x) {
  double s = 0;
  for (size_t i = 0; i + 1 < x.size(); ++i) s += 100 * std::pow(x[i + 1] - x[i] * x[i], 2) + std::pow(1 - x[i], 2);
  return s;
}

TEST(CMAES, MinimisesTheSphere) {
  CMAESSettings s;
  s.Seed = 3;
  auto r = MinimizeCMAES(Sphere, {3, -2, 4, 1, -5}, s);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_LT(r.value.F, 1e-10);
  for (double v : r.value.X) EXPECT_NEAR(v, 0.5, 1e-4);
  EXPECT_NE(r.value.Status, "iterations");  // stopped by a convergence test, not the cap
}

TEST(CMAES, MinimisesRosenbrock) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    CMAESSettings s;
    s.Seed = seed;
    // 15 + floor(3 ln 4) = 15 + 4 = 19 candidates per iteration, well above the 4 + floor(3 ln n)
    // = 8 that the evaluation count in the next test implies for four variables.
    s.PopSize = 15 + static_cast<int>(std::floor(3 * std::log(4.0)));
    auto r = MinimizeCMAES(Rosenbrock, {-1.2, 1, -0.5, 0.8}, s);
    ASSERT_FALSE(r.err);
    EXPECT_LT(r.value.F, 1e-8) << "seed " << seed;
    for (double v : r.value.X) EXPECT_NEAR(v, 1, 1e-3) << "seed " << seed;
  }
}

TEST(CMAES, IsReproducibleAndNeverWorseThanTheStart) {
  CMAESSettings s;
  s.Seed = 17;
  s.MaxIterations = 5;
  auto a = MinimizeCMAES(Rosenbrock, {1, 1}, s);  // the start is the optimum
  auto b = MinimizeCMAES(Rosenbrock, {1, 1}, s);
  ASSERT_FALSE(a.err);
  // The start is already optimal, so any sampled point scores at least 0 and F and X must stay
  // exactly at the start.
  EXPECT_EQ(a.value.F, 0);
  EXPECT_EQ(a.value.X, (std::vector<double>{1, 1}));
  EXPECT_EQ(a.value.Evaluations, b.value.Evaluations);
  EXPECT_EQ(a.value.Status, "iterations");
  EXPECT_EQ(a.value.Evaluations, 1 + 5 * 6);  // the start, then 5 iterations of 4 + floor(3 ln 2)
}

TEST(CMAES, ParallelEvaluationGivesTheSameRun) {
  CMAESSettings s;
  s.Seed = 5;
  auto seq = MinimizeCMAES(Rosenbrock, {0, 0, 0}, s);
  s.Parallel = true;
  auto par = MinimizeCMAES(Rosenbrock, {0, 0, 0}, s);
  ASSERT_FALSE(par.err);
  // Compared exactly rather than approximately: evaluating in parallel must not change the draws
  // or the ranking.
  EXPECT_EQ(par.value.X, seq.value.X);
  EXPECT_EQ(par.value.Evaluations, seq.value.Evaluations);
}

TEST(CMAES, TreatsNaNAsWorstAndRefusesNoVariables) {
  // NaN outside the positive quadrant: the search still settles inside it.
  auto f = [](const std::vector<double>& x) {
    // NaN for any negative coordinate; the optimum (2, 0.1) sits 0.1 from that region, so
    // candidates near the optimum regularly draw NaN.
    if (x[0] < 0 || x[1] < 0) return std::numeric_limits<double>::quiet_NaN();
    return (x[0] - 2) * (x[0] - 2) + (x[1] - 0.1) * (x[1] - 0.1);
  };
  auto r = MinimizeCMAES(f, {1, 1});
  ASSERT_FALSE(r.err);
  EXPECT_NEAR(r.value.X[0], 2, 1e-4);
  EXPECT_NEAR(r.value.X[1], 0.1, 1e-4);

  // An empty start vector must yield an error rather than a result.
  auto none = MinimizeCMAES(f, {});
  ASSERT_TRUE(none.err);
}

}  // namespace
