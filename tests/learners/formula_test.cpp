// Formulas of stored models: every engine operator keeps its value, the
// simplifications, the layouts, the three printers and the names.
#include "learners/formula.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/random.h"

namespace platform = zolt::platform;

namespace {

namespace gp = zolt::engine::gp;
namespace f = zolt::learners::formula;
using f::Dialect;

// Shorthands for engine trees: a constant, an input by index, and a function node whose unused
// operands stay nullptr.
gp::Op C(double v) { return gp::MakeConst(v); }
gp::Op X(uint64_t i) { return gp::MakeVar(i); }
gp::Op F(gp::OpKind k, gp::Op a, gp::Op b = nullptr, gp::Op c = nullptr) { return gp::MakeFunc(k, a, b, c); }

// Scaling "lo:hi" per input.
constexpr const char* kMinmax = "2.000:6.000,-1.000:3.000,10.000:10.000";
// Printed names of inputs 0, 1 and 2.
const std::vector<std::string> kNames = {"a", "b", "c"};

// Pairs a label, used in failure messages, with the tree under test.
struct OperatorCase {
  const char* name;
  gp::Op tree;
};

// Every operator of the engine, with operands that reach its special cases
// (a zero divisor, a condition of exactly 0) on some rows.
std::vector<OperatorCase> OperatorCases() {
  using K = gp::OpKind;
  // X(0) - 0.5 is exactly 0 on the row a = 4, because (4 - 2)/4 = 0.5. That gives inv and div
  // their zero divisor and If its zero condition. X(2) reads the input whose range 10:10 is a
  // single point.
  return {
      {"const", C(2.5)},
      {"var", X(1)},
      {"abs", F(K::Abs, F(K::Sub, X(0), C(0.5)))},
      {"cos", F(K::Cos, X(0))},
      {"sin", F(K::Sin, F(K::Mul, X(0), X(1)))},
      {"inv", F(K::Inv, F(K::Sub, X(0), C(0.5)))},
      {"neg", F(K::Neg, X(1))},
      {"square", F(K::Square, F(K::Add, X(0), X(1)))},
      {"add", F(K::Add, X(0), C(3))},
      {"sub", F(K::Sub, C(3), X(1))},
      {"mul", F(K::Mul, X(0), X(1))},
      {"div", F(K::Div, X(1), F(K::Sub, X(0), C(0.5)))},
      {"div by a constant 0", F(K::Div, X(1), C(0))},
      {"max", F(K::Max, X(0), X(1))},
      {"min", F(K::Min, X(0), X(1))},
      {"if", F(K::If, F(K::Sub, X(0), C(0.5)), X(1), F(K::Neg, X(0)))},
      {"constant input", F(K::Add, X(2), F(K::Mul, X(0), C(2)))},
  };
}

// Raw rows: evenly spread over the ranges, with a = 4 (scaled 0.5) among them
// so that the zero divisors and the zero condition are met exactly.
std::vector<std::vector<double>> Rows() {
  // a = 4 hits the zero cases. The next two rows are the lower and upper ends of both ranges, and
  // c is always 10, the only value its range allows.
  std::vector<std::vector<double>> rows = {{4, 1, 10}, {2, -1, 10}, {6, 3, 10}};
  // A fixed seed gives the same 40 extra rows on every run.
  platform::Rng rng(3);
  for (int i = 0; i < 40; ++i) rows.push_back({2 + 4 * rng.Float64(), -1 + 4 * rng.Float64(), 10});
  return rows;
}

// Hand-written copy of kMinmax. a in 2..6 becomes (a - 2)/4, so 4 gives 0.5; b in -1..3 becomes (b
// + 1)/4; the zero-width range of c gives 0. The engine evaluates these scaled rows, while the
// formula is evaluated on the raw ones.
std::vector<double> Scale(const std::vector<double>& raw) {
  return {(raw[0] - 2) / 4, (raw[1] + 1) / 4, 0};
}

TEST(Formula, EveryOperatorKeepsItsValueInBothLayouts) {
  const f::Scaling s = f::ParseScaling(kMinmax);
  for (f::Layout layout : {f::Layout::Distributed, f::Layout::Grouped}) {
    f::Builder b(layout);
    std::vector<f::Expr> inputs = {f::Scaled(b, s, 0), f::Scaled(b, s, 1), f::Scaled(b, s, 2)};
    for (const OperatorCase& c : OperatorCases()) {
      auto e = f::Program(b, c.tree, inputs);
      ASSERT_FALSE(e.err) << c.name << ": " << e.err.text();
      for (const auto& raw : Rows()) {
        const double want = c.tree->EvalRow(Scale(raw));
        const double got = f::Eval(e.value, raw);
        // The tolerance is relative to the wanted value but never smaller than 1e-12, so values
        // near zero are compared absolutely.
        EXPECT_NEAR(got, want, 1e-12 * std::max(1.0, std::fabs(want))) << c.name << " at a=" << raw[0];
      }
    }
  }
}

// The printed texts show the rules: division by a constant 0 prints 1, like the protected division
// of the engine. Equal operands collapse, constants fold, and a square is expanded into a sum.
TEST(Formula, SimplifiesWhatAReaderShouldNotSee) {
  using K = gp::OpKind;
  struct Case {
    gp::Op tree;
    const char* text;
  } cases[] = {
      {F(K::Mul, X(0), C(1)), "a"},
      {F(K::Add, C(0), X(0)), "a"},
      {F(K::Mul, C(2), C(3)), "6"},
      {F(K::Div, X(0), C(0)), "1"},
      {F(K::Sub, X(1), X(1)), "0"},
      {F(K::Add, F(K::Mul, X(0), C(2)), F(K::Mul, C(3), X(0))), "5*a"},
      {F(K::Mul, C(-1), F(K::Neg, X(1))), "b"},
      {F(K::Mul, F(K::Mul, C(2), X(0)), F(K::Mul, X(1), C(0.5))), "a*b"},
      {F(K::Max, X(0), X(0)), "a"},
      {F(K::If, C(0), X(0), X(1)), "a"},  // a condition of 0 takes the lower branch
      {F(K::Div, F(K::Add, X(0), X(1)), C(4)), "0.25*a + 0.25*b"},
      {F(K::Square, F(K::Sub, X(0), C(1))), "1 + a\xC2\xB2 - 2*a"},
  };
  // The unit range as the scaling: inputs are the raw values.
  const f::Scaling s = f::ParseScaling("0:1,0:1");
  f::Builder b(f::Layout::Distributed);
  std::vector<f::Expr> inputs = {f::Scaled(b, s, 0), f::Scaled(b, s, 1)};
  for (const Case& c : cases) {
    auto e = f::Program(b, c.tree, inputs);
    ASSERT_FALSE(e.err);
    EXPECT_EQ(f::Print(e.value, Dialect::Readable, kNames), c.text) << c.tree->String();
  }
}

// Scaling is folded into the coefficients. For ridge, with no constant term: 4(a - 2)/4 - 8(b +
// 1)/4 = a - 2*b - 4. For the gradient family: 1 + 4((a - 2)/4 - 0.5) = a - 3.
TEST(Formula, LinearFamiliesFoldTheScalingIntoTheirCoefficients) {
  const f::Scaling s = f::ParseScaling("2.000:6.000,-1.000:3.000");
  f::Builder b(f::Layout::Distributed);
  const double ls[] = {1, 4, -8};  // 1 + 4 (a - 2)/4 - 8 (b + 1)/4
  EXPECT_EQ(f::Print(f::LeastSquares(b, ls, s), Dialect::Readable, kNames), "a - 2*b - 3");
  const double ridge[] = {4, -8};
  EXPECT_EQ(f::Print(f::Ridge(b, ridge, s), Dialect::Readable, kNames), "a - 2*b - 4");
  const double theta[] = {1, 2}, means[] = {0.5}, ranges[] = {0.5};  // 1 + 2 ((a - 2)/4 - 0.5)/0.5
  EXPECT_EQ(f::Print(f::LinearGradient(b, theta, means, ranges, s), Dialect::Readable, kNames), "a - 3");
  const double logit[] = {0.5, 2};
  // The logistic output is 1/(1 + exp(-(0.5 + 2a))), printed with the negation spread over the
  // terms.
  EXPECT_EQ(f::Print(f::Logistic(b, logit, f::ParseScaling("0:1")), Dialect::SymPy, kNames),
            "1/(1 + exp(-0.5 - 2*a))");
  // The L2 logistic family scales its rows and never divides them by their length.
  const double l2[] = {0.5, 2, -1};
  // The third coefficient of -1 for b appears as + b inside exp.
  EXPECT_EQ(f::Print(f::L2Logistic(b, l2, f::ParseScaling("0:1,0:1")), Dialect::SymPy, kNames),
            "1/(1 + exp(-0.5 - 2*a + b))");
}

// Grouped layout keeps (a - 1e+06)/2 as one piece instead of folding it into the constant.
// Readable prints the range start with six significant digits (1e+06), SymPy in full.
TEST(Formula, GroupedLayoutKeepsEachScaledInput) {
  const f::Scaling s = f::ParseScaling("1000000.000:1000002.000");
  const double ls[] = {1, 4};
  f::Builder grouped(f::Layout::Grouped);
  EXPECT_EQ(f::Print(f::LeastSquares(grouped, ls, s), Dialect::Readable, kNames), "1 + 4*((a - 1e+06)/2)");
  EXPECT_EQ(f::Print(f::LeastSquares(grouped, ls, s), Dialect::SymPy, kNames), "1 + 4*((a - 1000000)/2)");
}

// The If branches print swapped: a positive condition takes the third operand (cos). This matches
// the simplification test, where a condition of 0 takes the second operand.
TEST(Formula, DialectsNameEveryFunction) {
  using K = gp::OpKind;
  const gp::Op tree =
      F(K::Add, F(K::Div, X(0), X(1)),
        F(K::Add, F(K::Max, F(K::Abs, X(0)), F(K::Min, X(1), C(2))), F(K::If, X(0), F(K::Sin, X(1)), F(K::Cos, X(1)))));
  const f::Scaling s = f::ParseScaling("0:1,0:1");
  f::Builder b(f::Layout::Distributed);
  std::vector<f::Expr> inputs = {f::Scaled(b, s, 0), f::Scaled(b, s, 1)};
  auto e = f::Program(b, tree, inputs);
  ASSERT_FALSE(e.err);
  EXPECT_EQ(f::Print(e.value, Dialect::Readable, kNames), "a/b + max(abs(a), min(b, 2)) + if(a > 0, cos(b), sin(b))");
  EXPECT_EQ(f::Print(e.value, Dialect::SymPy, kNames), "pdiv(a, b) + Max(Abs(a), Min(b, 2)) + ifpos(a, cos(b), sin(b))");
  EXPECT_EQ(f::Print(e.value, Dialect::Spreadsheet, kNames),
            "IF(b=0, 1, a/b) + MAX(ABS(a), MIN(b, 2)) + IF(a>0, COS(b), SIN(b))");
  // Only the SymPy helpers pdiv and ifpos need definitions; Max, Min, Abs and the trigonometric
  // functions do not.
  auto defs = f::FunctionDefinitions(e.value);
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_STREQ(defs[0].name, "pdiv");
  EXPECT_STREQ(defs[1].name, "ifpos");
}

// 1/3 comes from the range 0:3 and the coefficient 1. Readable cuts it to six significant digits,
// SymPy keeps every digit printed.
TEST(Formula, ReadableConstantsHaveSixSignificantDigitsAndTheOthersAllOfThem) {
  const f::Scaling s = f::ParseScaling("0:3");
  f::Builder b(f::Layout::Distributed);
  const double ls[] = {0, 1};  // a/3
  f::Expr e = f::LeastSquares(b, ls, s);
  EXPECT_EQ(f::Print(e, Dialect::Readable, kNames), "0.333333*a");
  EXPECT_EQ(f::Print(e, Dialect::SymPy, kNames), "0.3333333333333333*a");
}

// Spaces become underscores; E and lambda, names SymPy already uses, get a trailing underscore. A
// leading digit and an empty name get an x_ prefix, and a repeated name gets _2.
TEST(Formula, IdentifiersAreDistinctAndMeanNothingElse) {
  const std::vector<std::string> names = {"price", "ad spend", "E", "2x", "price", "lambda", ""};
  EXPECT_EQ(f::Identifiers(names),
            (std::vector<std::string>{"price", "ad_spend", "E_", "x_2x", "price_2", "lambda_", "x_"}));
}

// Only input 0 is built, so X(3) refers to an input that does not exist and Program fails instead
// of reading past the list.
TEST(Formula, AProgramReadingAMissingInputIsAnError) {
  f::Builder b(f::Layout::Distributed);
  std::vector<f::Expr> inputs = {b.Var(0)};
  EXPECT_TRUE(f::Program(b, F(gp::OpKind::Add, X(0), X(3)), inputs).err);
}

}  // namespace
