/*
 * Tests EvalWithJacobian and FitConstants on expression trees built with MakeConst, MakeVar and
 * MakeFunc over the 64 rows from Data. GetConsts supplies each tree's constants in the order the
 * Jacobian and fit use, and SetConsts writes them back into a tree. The first test checks that the
 * derivative per constant matches a central difference. The others check that FitConstants returns
 * constants plus a line a + b·tree whose squared error is near zero.
 */
#include "engine/gp/constfit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace zolt;

namespace zolt::engine::gp {
namespace {

Op C(double v) { return MakeConst(v); }
Op X(uint64_t i) { return MakeVar(i); }
// Unused operands default to nullptr, so unary and binary kinds pass one or two arguments.
Op F(OpKind k, Op a, Op b = nullptr, Op c = nullptr) { return MakeFunc(k, a, b, c); }

// Two columns of 64 rows in [1, 5] and [-2, 2] (the second crosses 0).
Columns Data() {
  Columns x(2);
  for (int i = 0; i < 64; ++i) {
    // Since 7 and 64 are coprime, (i*7)%64 visits each k in 0..63 once, so column 0 takes every
    // value 1 + k/16 once; e.g. i=1 gives k=7 and x0 = 1.4375.
    x[0].push_back(1 + 4 * ((i * 7) % 64) / 64.0);
    // The same permutation with 13; the 1e-3 shift keeps every value off exactly 0 (k=32 gives
    // 0.001).
    x[1].push_back(-2 + 4 * ((i * 13) % 64) / 64.0 + 1e-3);
  }
  return x;
}

TEST(ConstFit, JacobianMatchesFiniteDifferencesForEveryDifferentiatedKind) {
  // Each tree holds at least one constant and covers differentiated kinds between them: exp, div,
  // sqrt, log, sin, cos, neg, inv, abs, max, min and if.
  const Op trees[] = {
      F(OpKind::Mul, C(1.5), F(OpKind::Exp, F(OpKind::Mul, C(-0.3), X(0)))),
      F(OpKind::Div, F(OpKind::Add, X(1), C(0.7)), F(OpKind::Sub, C(6), X(0))),
      F(OpKind::Sqrt, F(OpKind::Add, F(OpKind::Square, X(1)), C(0.5))),
      F(OpKind::Log, F(OpKind::Mul, C(2), F(OpKind::Cube, X(0)))),
      F(OpKind::Sin, F(OpKind::Add, F(OpKind::Mul, C(0.8), X(0)), F(OpKind::Cos, F(OpKind::Neg, C(0.2))))),
      F(OpKind::Inv, F(OpKind::Add, F(OpKind::Abs, X(1)), C(1.2))),
      F(OpKind::Max, F(OpKind::Mul, C(0.9), X(1)), F(OpKind::Min, C(0.4), X(1))),
      F(OpKind::If, F(OpKind::Sub, X(1), C(0.1)), F(OpKind::Mul, C(3), X(0)), F(OpKind::Add, X(0), C(-1))),
  };
  const Columns x = Data();
  const size_t n = x[0].size();
  for (const Op& t : trees) {
    SCOPED_TRACE(t->String());
    const std::vector<double> consts = GetConsts(t);
    // jac is constant-major: the derivative for constant j at row i sits at j*n + i.
    std::vector<double> value(n), jac(consts.size() * n);
    ASSERT_TRUE(EvalWithJacobian(*t, consts, x, n, value.data(), jac.data()));
    const std::vector<double> plain = t->Eval(x);
    // The values from the Jacobian pass must equal plain evaluation exactly, not just closely.
    for (size_t i = 0; i < n; ++i) EXPECT_DOUBLE_EQ(value[i], plain[i]);
    for (size_t j = 0; j < consts.size(); ++j) {
      std::vector<double> up = consts, down = consts;
      // The step scales with the constant's size: 1e-6 for 0.3, 6e-6 for 6.
      const double h = 1e-6 * std::max(1.0, std::fabs(consts[j]));
      up[j] += h;
      down[j] -= h;
      const std::vector<double> fu = SetConsts(t, up)->Eval(x), fd = SetConsts(t, down)->Eval(x);
      for (size_t i = 0; i < n; ++i) {
        const double numeric = (fu[i] - fd[i]) / (2 * h);
        // Kinks (abs, max, min, if) are crossed by no row here but the numeric
        // slope is only as good as its step.
        EXPECT_NEAR(jac[j * n + i], numeric, 1e-5 * std::max(1.0, std::fabs(numeric))) << "constant " << j << " row " << i;
      }
    }
  }
}

TEST(ConstFit, RecoversTheConstantsOfALawWithItsLine) {
  struct Case {
    Op shape;                          // constants start wrong
    double (*law)(double, double);
  };
  // Each law is an affine map of its shape with different inner constants, e.g. 1 +
  // 4·exp(-0.35·x0) from exp(-1·x0). The fitted line supplies the outer scale and offset; only the
  // inner constants must move.
  const Case cases[] = {
      {F(OpKind::Exp, F(OpKind::Mul, C(-1), X(0))), [](double a, double) { return 4 * std::exp(-0.35 * a) + 1; }},
      {F(OpKind::Div, X(1), F(OpKind::Add, C(1), X(0))), [](double a, double b) { return 2 * b / (0.5 + a); }},
      {F(OpKind::Sin, F(OpKind::Add, F(OpKind::Mul, C(1), X(0)), C(0))),
       [](double a, double) { return 3 * std::sin(1.2 * a + 0.3) - 2; }},
  };
  const Columns x = Data();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape->String());
    std::vector<double> y;
    double mean = 0;
    for (size_t i = 0; i < x[0].size(); ++i) y.push_back(c.law(x[0][i], x[1][i]));
    for (double v : y) mean += v / static_cast<double>(y.size());
    // sst is the total sum of squares about the mean, so the bound below is relative to the
    // target's spread.
    double sst = 0;
    for (double v : y) sst += (v - mean) * (v - mean);
    ConstFitSettings settings;
    settings.MaxIterations = 50;
    const ConstFit fit = FitConstants(*c.shape, GetConsts(c.shape), x, y, settings);
    EXPECT_TRUE(fit.improved);
    EXPECT_LT(fit.sse, 1e-12 * sst);
  }
}

TEST(ConstFit, ATreeWithoutConstantsGetsOnlyItsLine) {
  const Columns x = Data();
  std::vector<double> y;
  for (size_t i = 0; i < x[0].size(); ++i) y.push_back(5 - 2 * x[0][i] * x[1][i]);
  const Op t = F(OpKind::Mul, X(0), X(1));
  // With no constants nothing can improve, and the least-squares line alone reproduces y = 5 -
  // 2·x0x1: a = 5, b = -2, sse 0.
  const ConstFit fit = FitConstants(*t, {}, x, y, {});
  EXPECT_FALSE(fit.improved);
  EXPECT_TRUE(fit.consts.empty());
  EXPECT_NEAR(fit.a, 5, 1e-9);
  EXPECT_NEAR(fit.b, -2, 1e-9);
  EXPECT_NEAR(fit.sse, 0, 1e-9);
}

}  // namespace
}  // namespace zolt::engine::gp
