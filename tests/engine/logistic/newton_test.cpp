// Newton's method for the L2 logistic regression: converges to a point where
// the penalised gradient vanishes, also on separable data, constant columns,
// one feature and many features.
#include "engine/logistic/newton.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

namespace lg = zolt::engine::logistic;
using Rows = std::vector<std::vector<double>>;

struct Data {
  Rows x;
  std::vector<double> y;
};

// Labels drawn from a logistic law in the first `active` features; with
// `separable` the label is the sign of that margin instead.
Data Make(int n, int features, int active, bool separable, unsigned seed) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> u(0, 1);
  Data d;
  for (int i = 0; i < n; ++i) {
    std::vector<double> r(static_cast<size_t>(features));
    for (double& v : r) v = u(g);
    double z = -0.5;
    for (int k = 0; k < active; ++k) z += (k % 2 ? -2.0 : 3.0) * r[static_cast<size_t>(k)];
    d.x.push_back(r);
    d.y.push_back(separable ? (z > 0 ? 1 : 0) : (u(g) < lg::Sigmoid(z) ? 1 : 0));
  }
  return d;
}

// max |penalised gradient| / rows, computed directly.
double Gradient(const Data& d, const std::vector<double>& th, double penalty) {
  std::vector<double> g(th.size(), 0);
  for (size_t i = 0; i < d.x.size(); ++i) {
    const double r = lg::Sigmoid(lg::Margin(th, d.x[i])) - d.y[i];
    g[0] += r;
    for (size_t j = 0; j < d.x[i].size(); ++j) g[j + 1] += r * d.x[i][j];
  }
  double m = std::fabs(g[0]) / static_cast<double>(d.x.size());
  for (size_t j = 1; j < th.size(); ++j)
    m = std::max(m, std::fabs(g[j] + penalty * th[j]) / static_cast<double>(d.x.size()));
  return m;
}

TEST(Newton, ConvergesOnEveryShapeOfData) {
  struct Case {
    const char* what;
    int rows, features, active;
    bool separable;
    double penalty;
  };
  const Case cases[] = {
      {"one feature", 300, 1, 1, false, 1},
      {"ten features", 500, 10, 4, false, 0.1},
      {"a hundred features", 2000, 100, 5, false, 1},
      {"separable", 400, 3, 3, true, 1e-4},
  };
  for (const Case& c : cases) {
    const Data d = Make(c.rows, c.features, c.active, c.separable, 11);
    lg::NewtonOptions o;
    o.penalty = c.penalty;
    const auto fit = lg::FitNewton(d.x, d.y, o);
    EXPECT_TRUE(fit.converged) << c.what;
    EXPECT_LT(fit.iterations, 40) << c.what;
    ASSERT_EQ(fit.theta.size(), static_cast<size_t>(c.features + 1)) << c.what;
    for (double v : fit.theta) EXPECT_TRUE(std::isfinite(v)) << c.what;
    EXPECT_LT(Gradient(d, fit.theta, c.penalty), 1e-6) << c.what;
  }
}

TEST(Newton, SeparableDataClassifiesEveryRowAndStaysFinite) {
  const Data d = Make(300, 2, 2, true, 5);
  lg::NewtonOptions o;
  o.penalty = 1e-3;
  const auto fit = lg::FitNewton(d.x, d.y, o);
  int right = 0;
  for (size_t i = 0; i < d.x.size(); ++i) right += (lg::Sigmoid(lg::Margin(fit.theta, d.x[i])) >= 0.5) == (d.y[i] == 1);
  EXPECT_GE(right, 297);
  // A stronger penalty keeps the weights smaller.
  o.penalty = 10;
  const auto strong = lg::FitNewton(d.x, d.y, o);
  EXPECT_LT(std::fabs(strong.theta[1]), std::fabs(fit.theta[1]));
}

TEST(Newton, ConstantColumnsAndOneClassStayFinite) {
  Data d = Make(200, 3, 2, false, 9);
  for (auto& r : d.x) r[2] = 0;  // a constant column (the unit-range scaling of a constant)
  const auto fit = lg::FitNewton(d.x, d.y, {});
  EXPECT_TRUE(fit.converged);
  EXPECT_NEAR(fit.theta[3], 0, 1e-12);

  std::vector<double> ones(d.y.size(), 1.0);
  const auto single = lg::FitNewton(d.x, ones, {});
  for (double v : single.theta) EXPECT_TRUE(std::isfinite(v));
  EXPECT_GT(lg::Sigmoid(lg::Margin(single.theta, d.x[0])), 0.99);
}

TEST(Newton, SigmoidDoesNotOverflow) {
  EXPECT_EQ(lg::Sigmoid(-1000), 0);
  EXPECT_EQ(lg::Sigmoid(1000), 1);
  EXPECT_DOUBLE_EQ(lg::Sigmoid(0), 0.5);
}

}  // namespace
