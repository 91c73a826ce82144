/*
 * Exercises expression trees built from constant and column-variable leaves and from functions of
 * one to three operands. Trees are immutable: every edit returns a new tree and leaves the old one
 * as it was. The tests cover simplification rules and the printed form, and compare evaluation
 * over whole columns with row-by-row evaluation, also on random trees. They also cover the
 * scratch-buffer pool, pre-order walks and edits by position, reading and overwriting constants,
 * and rewriting for scaled inputs. Function-name parsing and the JSON serial round trip are tested
 * too.
 */
#include "engine/gp/op.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/jsonw.h"
#include "platform/random.h"

using namespace zolt;

namespace zolt::engine::gp {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Short builders. F leaves unused operands null, so functions of every arity come from the same
// call.
Op C(double v) { return MakeConst(v); }
Op X(uint64_t i) { return MakeVar(i); }
Op F(OpKind k, Op a, Op b = nullptr, Op c = nullptr) { return MakeFunc(k, a, b, c); }

// Bitwise equality that also treats two NaNs as equal.
bool Same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// A random complete tree over all seventeen functions.
Op RandomTree(platform::Rng& rng, int depth, uint64_t nCols) {
  static const OpKind kFuncs[] = {OpKind::Abs,    OpKind::Cos, OpKind::Inv,  OpKind::Neg, OpKind::Sin, OpKind::Square,
                                  OpKind::Add,    OpKind::Sub, OpKind::Mul,  OpKind::Div, OpKind::Max, OpKind::Min,
                                  OpKind::If,     OpKind::Cube, OpKind::Exp, OpKind::Log, OpKind::Sqrt};
  // A leaf is forced at depth 0 and otherwise drawn with probability 0.25. Depth bounds the
  // height, but shapes vary.
  if (depth == 0 || rng.Float64() < 0.25) {
    // Constants lie on a 1/8 grid in [-4, 4]. A draw of 0.53 gives (0.53*8 - 4)*8 = 1.92, which
    // rounds to 2, and 2/8 = 0.25.
    if (rng.Float64() < 0.4) return C(std::round((rng.Float64() * 8 - 4) * 8) / 8);  // includes 0
    // Indices run from 0 to nCols-1, so every leaf reads a column the data has.
    return X(rng.Intn(nCols));
  }
  OpKind k = kFuncs[rng.Intn(std::size(kFuncs))];
  // Slots past the function's arity stay null, as F would pass them.
  Op ops[3];
  for (size_t i = 0; i < KindArity(k); ++i) ops[i] = RandomTree(rng, depth - 1, nCols);
  return MakeFunc(k, ops[0], ops[1], ops[2]);
}

// Columns are column-major: data[j][i] is row i of column j, so this is four columns of five rows.
Columns Data() {
  // Column 0 holds zero, a negative, a positive and NaN rows.
  return {{0, -2, 3, kNaN, 0.5}, {10, 20, 30, 40, 50}, {1, 0, -1, 2, 4}, {-3, -3, 0, 9, 1}};
}

TEST(Op, SimplifyTable) {
  struct Case {
    Op in;
    const char* want;
  };
  // Division by a constant 0 folds to 1, the value Eval gives for a zero divisor. Mul(-1, Neg(x))
  // cancels to x, and Abs drops an inner Neg or Abs.
  const Case cases[] = {
      {F(OpKind::Div, X(0), C(0)), "1"},
      {F(OpKind::Inv, C(0)), "1"},
      {F(OpKind::Inv, C(4)), "0.25"},
      {F(OpKind::Sub, X(3), X(3)), "0"},
      {F(OpKind::Div, X(3), X(3)), "1"},
      {F(OpKind::Sub, X(0), X(1)), "x0-x1"},
      {F(OpKind::If, C(0), X(1), X(2)), "x2"},
      {F(OpKind::If, C(-1), X(1), X(2)), "x1"},
      {F(OpKind::Mul, C(-1), F(OpKind::Neg, X(2))), "x2"},
      {F(OpKind::Abs, F(OpKind::Neg, X(2))), "|x2|"},
      {F(OpKind::Abs, F(OpKind::Abs, X(2))), "|x2|"},
      {F(OpKind::Abs, C(-2)), "2"},
      {F(OpKind::Neg, C(3)), "-3"},
      {F(OpKind::Neg, F(OpKind::Neg, X(4))), "x4"},
      {F(OpKind::Inv, F(OpKind::Inv, X(4))), "x4"},
      {F(OpKind::Add, C(0), X(2)), "x2"},
      {F(OpKind::Add, C(2), C(3)), "5"},
      {F(OpKind::Add, X(2), C(0)), "x2"},
      {F(OpKind::Sub, C(0), X(2)), "-x2"},
      {F(OpKind::Sub, C(5), C(7)), "-2"},
      {F(OpKind::Sub, X(2), C(0)), "x2"},
      {F(OpKind::Mul, C(0), X(2)), "0"},
      {F(OpKind::Mul, X(2), C(0)), "0"},
      {F(OpKind::Mul, C(1), X(2)), "x2"},
      {F(OpKind::Mul, X(2), C(1)), "x2"},
      {F(OpKind::Mul, X(2), C(-1)), "-x2"},
      {F(OpKind::Mul, C(2), C(3)), "6"},
      {F(OpKind::Div, X(2), C(-1)), "-x2"},
      {F(OpKind::Div, X(2), C(1)), "x2"},
      {F(OpKind::Div, C(1), C(4)), "0.25"},
      {F(OpKind::Div, C(-1), X(2)), "1/-x2"},
      {F(OpKind::Div, C(0), X(2)), "0"},
      {F(OpKind::Div, C(1), X(2)), "1/x2"},
      {F(OpKind::Square, C(3)), "9"},
      {F(OpKind::Square, F(OpKind::Neg, X(0))), "x0²"},
      {F(OpKind::Sin, C(0)), "0"},
      {F(OpKind::Cos, C(0)), "1"},
      {F(OpKind::Max, C(2), C(3)), "3"},
      {F(OpKind::Min, C(2), C(3)), "2"},
      // Rules apply to simplified operands, bottom-up.
      {F(OpKind::Add, F(OpKind::Mul, C(1), X(0)), F(OpKind::Sub, X(2), X(2))), "x0"},
      {F(OpKind::Mul, F(OpKind::Add, C(1), C(1)), F(OpKind::Div, X(0), C(0))), "2"},
      // No rule: same shape.
      {F(OpKind::Mul, X(0), X(2)), "x0*x2"},
  };
  // Simplify returns a new tree, and only its printed form is compared.
  for (const auto& c : cases) EXPECT_EQ(c.in->Simplify()->String(), c.want) << c.in->String();
}

TEST(Op, PrintedForms) {
  struct Case {
    Op in;
    const char* want;
  };
  // Sums and differences are bracketed under mul, square, inv and neg, and inside bars they get
  // brackets as well. Constants print in plain decimal with no exponent, even 1e-7 and 1e21.
  const Case cases[] = {
      {F(OpKind::Mul, F(OpKind::Add, X(0), X(2)), X(3)), "(x0+x2)*x3"},
      {F(OpKind::Sub, X(0), F(OpKind::Add, X(2), X(3))), "x0-x2+x3"},
      {F(OpKind::Square, F(OpKind::Add, X(0), X(1))), "(x0+x1)²"},
      {F(OpKind::Abs, X(2)), "|x2|"},
      {F(OpKind::Abs, F(OpKind::Sub, X(2), X(0))), "|(x2-x0)|"},
      {F(OpKind::Inv, F(OpKind::Add, X(0), X(1))), "1/(x0+x1)"},
      {F(OpKind::Neg, F(OpKind::Mul, X(0), X(1))), "-(x0*x1)"},
      {F(OpKind::Div, X(0), F(OpKind::Neg, X(1))), "x0/-x1"},
      {F(OpKind::Cos, F(OpKind::Add, X(0), X(1))), "cos(x0+x1)"},
      {F(OpKind::Sin, X(7)), "sin(x7)"},
      {F(OpKind::Max, X(0), F(OpKind::Mul, X(1), X(2))), "max(x0, x1*x2)"},
      {F(OpKind::Min, X(0), X(1)), "min(x0, x1)"},
      {F(OpKind::If, F(OpKind::Sub, X(0), X(1)), X(2), C(2.5)), "if((x0-x1) < 0 then x2 else 2.5)"},
      {C(1e-7), "0.0000001"},
      {C(-0.125), "-0.125"},
      {C(1e21), "1000000000000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.in->String(), c.want);
  // Name is the bare function name, xN for a variable and the printed number for a constant, with
  // no operands.
  EXPECT_EQ(F(OpKind::Square, X(0))->Name(), "square");
  EXPECT_EQ(X(12)->Name(), "x12");
  EXPECT_EQ(C(2.5)->Name(), "2.5");
}

TEST(Op, EvalRules) {
  const Columns data = Data();
  // A copy taken before evaluation is compared with the data at the end.
  const Columns before = data;
  struct Case {
    Op tree;
    std::vector<double> want;
  };
  // Worked rows: x2/x0 is 1 where x0 is 0, and 0/-2 gives -0.0. Inv of 0 gives 1. If takes its
  // second operand where x0 is 0, -2 or NaN, and its third where x0 is 3 or 0.5.
  const Case cases[] = {
      {C(2.5), {2.5, 2.5, 2.5, 2.5, 2.5}},
      // Every index reads its own column, index 1 included.
      {X(1), {10, 20, 30, 40, 50}},
      {X(3), {-3, -3, 0, 9, 1}},
      {F(OpKind::Sub, X(0), X(1)), {-10, -22, -27, kNaN, -49.5}},
      {F(OpKind::Div, X(2), C(0)), {1, 1, 1, 1, 1}},
      {F(OpKind::Div, X(2), X(0)), {1, -0.0, -1.0 / 3, kNaN, 8}},
      {F(OpKind::Inv, X(2)), {1, 1, -1, 0.5, 0.25}},
      // Lower where the condition is 0, negative or NaN.
      {F(OpKind::If, X(0), X(2), C(7)), {1, 0, 7, 2, 7}},
      {F(OpKind::Max, X(2), X(3)), {1, 0, 0, 9, 4}},
      {F(OpKind::Min, X(2), X(3)), {-3, -3, -1, 2, 1}},
      {F(OpKind::Abs, X(3)), {3, 3, 0, 9, 1}},
      {F(OpKind::Neg, X(2)), {-1, -0.0, 1, -2, -4}},
      {F(OpKind::Square, X(3)), {9, 9, 0, 81, 1}},
      {F(OpKind::Mul, F(OpKind::Add, X(2), X(3)), X(2)), {-2, 0, 1, 22, 20}},
      {F(OpKind::Cos, C(0)), {1, 1, 1, 1, 1}},
      // A column the data set does not have reads as NaN.
      {X(9), {kNaN, kNaN, kNaN, kNaN, kNaN}},
  };
  for (const auto& c : cases) {
    auto got = c.tree->Eval(data);
    ASSERT_EQ(got.size(), c.want.size()) << c.tree->String();
    // Same compares with ==, so the -0.0 entries also accept +0.0.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(Same(got[i], c.want[i])) << c.tree->String() << " row " << i;
    // Each row is rebuilt from the four columns, so EvalRow must match the column pass value for
    // value.
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_TRUE(Same(c.tree->EvalRow(std::vector<double>{data[0][i], data[1][i], data[2][i], data[3][i]}), c.want[i]))
          << c.tree->String() << " row " << i;
  }
  // Evaluation never writes into the data.
  for (size_t j = 0; j < data.size(); ++j)
    for (size_t i = 0; i < data[j].size(); ++i) EXPECT_TRUE(Same(data[j][i], before[j][i]));
  // No columns means no rows, so even a constant yields an empty result.
  EXPECT_TRUE(C(1)->Eval({}).empty());
}

TEST(Op, ColumnAndRowEvaluationAgreeOnRandomTrees) {
  // A fixed seed makes any failure repeat.
  platform::Rng rng(5);
  const size_t rows = 300;
  Columns data(4, std::vector<double>(rows));
  for (auto& col : data)
    for (double& v : col) v = rng.Float64() < 0.1 ? 0.0 : rng.Float64() * 6 - 3;
  std::vector<double> row(4);
  for (int t = 0; t < 300; ++t) {
    Op tree = RandomTree(rng, 6, 4);
    auto got = tree->Eval(data);
    ASSERT_EQ(got.size(), rows);
    for (size_t i = 0; i < rows; ++i) {
      for (size_t j = 0; j < 4; ++j) row[j] = data[j][i];
      // The assertion stops at the first mismatching row and prints the tree.
      ASSERT_TRUE(Same(got[i], tree->EvalRow(row))) << tree->String() << " row " << i;
    }
  }
}

TEST(Op, BuffersOfDifferentSizesShareOnePool) {
  BufferPool pool;
  double* big = pool.Acquire(1000);
  pool.Release(big);
  double* small = pool.Acquire(10);
  EXPECT_EQ(small, big);  // a larger free buffer serves a smaller request
  // big is now in use as small, so this request gets a new buffer.
  double* other = pool.Acquire(5000);
  EXPECT_NE(other, small);
  other[4999] = 1;  // the whole requested size is usable
  // Both buffers go back to the pool, so the test ends holding none.
  pool.Release(small);
  pool.Release(other);
}

TEST(Op, OperandsAndImmutability) {
  Op add = F(OpKind::Add, X(0), X(2));
  // Operand past the arity returns null rather than failing.
  EXPECT_EQ(add->Arity(), 2u);
  EXPECT_EQ(add->Operand(1)->String(), "x2");
  EXPECT_EQ(add->Operand(2), nullptr);
  // SetOperand builds a new node and leaves add unchanged. An index past the arity, or any index
  // on a leaf, returns the same pointer.
  Op changed = add->SetOperand(1, C(4));
  EXPECT_EQ(changed->String(), "x0+4");
  EXPECT_EQ(add->String(), "x0+x2");
  EXPECT_EQ(add->SetOperand(5, C(1)), add);
  Op leaf = X(3);
  EXPECT_EQ(leaf->SetOperand(0, C(1)), leaf);
}

TEST(Op, Walks) {
  // Pre-order: add(0) mul(1) x0(2) 2(3) neg(4) x2(5)
  Op tree = F(OpKind::Add, F(OpKind::Mul, X(0), C(2)), F(OpKind::Neg, X(2)));
  std::vector<std::string> order;
  std::vector<size_t> depths;
  // The callback gets the node, its depth (root 0) and its pre-order position. Returning false
  // keeps walking.
  walk(tree, [&](const Op& n, size_t depth, size_t) {
    order.push_back(n->Name());
    depths.push_back(depth);
    return false;
  });
  EXPECT_EQ(order, (std::vector<std::string>{"add", "mul", "x0", "2", "neg", "x2"}));
  EXPECT_EQ(depths, (std::vector<size_t>{0, 1, 2, 2, 1, 2}));

  size_t visited = 0;
  // Returning true ends the whole walk, not just a subtree. Positions 0, 1 and 2 are visited, so
  // the count is 3, not 6.
  walk(tree, [&](const Op&, size_t, size_t pos) {
    ++visited;
    return pos == 2;
  });
  EXPECT_EQ(visited, 3u);

  // Count accepts the three leaves x0, 2 and x2. Height counts edges on the longest path, here 2.
  EXPECT_EQ(Count(tree, [](const Op& n, size_t, size_t) { return n->Arity() == 0; }), 3u);
  EXPECT_EQ(NodeCount(tree), 6u);
  EXPECT_EQ(Height(tree), 2u);
  // Select takes a pre-order position, and 4 is neg. A position past the last node gives null.
  EXPECT_EQ(Select(tree, 4)->Name(), "neg");
  EXPECT_EQ(Select(tree, 6), nullptr);

  // ReplaceAt swaps the whole subtree at a position. Position 1 replaces mul with its operands, 0
  // replaces the root, and 5 the x2 under neg.
  EXPECT_EQ(ReplaceAt(tree, 1, X(4))->String(), "x4+-x2");
  EXPECT_EQ(ReplaceAt(tree, 0, X(4))->String(), "x4");
  EXPECT_EQ(ReplaceAt(tree, 5, C(1))->String(), "x0*2+-1");
  EXPECT_EQ(tree->String(), "x0*2+-x2");

  auto isVar = [](const Op& n) { return n->Kind() == OpKind::Var; };
  auto toOne = [](const Op&) { return C(1); };
  // With the last argument true, only the first match in pre-order is replaced, so only x0 becomes
  // 1.
  EXPECT_EQ(Replace(tree, isVar, toOne, false)->String(), "1*2+-1");
  EXPECT_EQ(Replace(tree, isVar, toOne, true)->String(), "1*2+-x2");

  platform::Rng rng(1);
  for (int i = 0; i < 20; ++i) {
    // Only neg gets a nonzero weight, so Sample picks position 4 on every draw.
    Sampled s = Sample(
        tree, [](const Op& n, size_t, platform::Rng&) { return n->Name() == "neg" ? 1.0 : 0.0; }, rng);
    EXPECT_EQ(s.pos, 4u);
    EXPECT_EQ(s.op->Name(), "neg");
  }
}

TEST(Op, GetAndSetConsts) {
  Op tree = F(OpKind::Add, F(OpKind::Mul, C(1.5), X(0)), F(OpKind::Sub, C(2), C(3)));
  // GetConsts lists constants in pre-order, and SetConsts writes values in that order into a new
  // tree.
  EXPECT_EQ(GetConsts(tree), (std::vector<double>{1.5, 2, 3}));
  EXPECT_EQ(GetConsts(SetConsts(tree, std::vector<double>{7, 8, 9}))[2], 9);
  EXPECT_EQ(SetConsts(tree, std::vector<double>{7, 8, 9})->String(), "7*x0+8-9");
  // Fewer values: the walk ends when they are used up.
  EXPECT_EQ(SetConsts(tree, std::vector<double>{7})->String(), "7*x0+2-3");
  EXPECT_EQ(tree->String(), "1.5*x0+2-3");
}

TEST(Op, EvaluationWithListedConstantsMatchesTheRebuiltTree) {
  // Constants are listed in pre-order, operands of `if` included; fewer values
  // leave the rest as they are.
  const Op tree =
      F(OpKind::Add, F(OpKind::If, F(OpKind::Sub, X(0), C(0.5)), F(OpKind::Mul, C(2), X(1)), F(OpKind::Neg, C(3))),
        F(OpKind::Div, X(1), C(4)));
  const Columns x = {{0.1, 0.9, 0.4, 0.7}, {1.5, -2, 0.25, 3}};
  // Lists: none, one, exactly the four constants (0.5, 2, 3, 4 in pre-order), and five, one more
  // than the tree holds.
  const std::vector<std::vector<double>> lists = {{}, {0.2}, {0.7, -1, 5, 0.001}, {0.7, -1, 5, 0.001, 9}};
  // PooledBuffer holds the raw result together with the pool it came from.
  BufferPool& pool = BufferPool::ForThread();
  for (const auto& values : lists) {
    PooledBuffer got(tree->EvalPooledWith(values, x, 4, pool), pool);
    const std::vector<double> want = SetConsts(tree, values)->Eval(x);
    // The pooled result must equal the rebuilt tree's exactly, with no tolerance.
    EXPECT_EQ(std::vector<double>(got.data(), got.data() + 4), want) << values.size() << " values";
  }
}

// Cube, exp, log and square root: the logarithm and the root read |a|, and
// the logarithm of exactly 0 is 0 (as division protects its zero divisor), so
// every row has a value.
TEST(Op, PowersRootsExponentialAndLogarithm) {
  struct Case {
    const char* name;
    OpKind kind;
    const char* printed;  // of the function over x0+x2
    double in, out;
  };
  const Case cases[] = {
      {"cube", OpKind::Cube, "(x0+x2)\xC2\xB3", -2, -8},
      {"exp", OpKind::Exp, "exp(x0+x2)", 1, std::exp(1.0)},
      {"log", OpKind::Log, "log(|x0+x2|)", -std::exp(2.0), 2},
      {"log", OpKind::Log, "log(|x0+x2|)", 0, 0},
      {"sqrt", OpKind::Sqrt, "sqrt(|x0+x2|)", -9, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseFunc(c.name);
    ASSERT_FALSE(parsed.err);
    EXPECT_EQ(parsed.value->Kind(), c.kind);
    EXPECT_EQ(parsed.value->Name(), c.name);
    EXPECT_EQ(F(c.kind, F(OpKind::Add, X(0), X(2)))->String(), c.printed);
    const Op t = F(c.kind, X(0));
    // One column of two rows, and row 1 is checked.
    EXPECT_DOUBLE_EQ(t->Eval({{c.in, c.in}})[1], c.out);
    const double row[] = {c.in};
    EXPECT_DOUBLE_EQ(t->EvalRow(row), c.out);
    // Simplifying over a constant folds to the same value that evaluation gives.
    EXPECT_DOUBLE_EQ(F(c.kind, C(c.in))->Simplify()->Value(), c.out);
  }
  struct Rule {
    Op in;
    const char* want;
  };
  // Log(Exp x) cancels. Log and sqrt already read |a|, so an inner Neg or Abs is dropped, and sqrt
  // of a square becomes |x|.
  const Rule rules[] = {
      {F(OpKind::Log, F(OpKind::Exp, X(0))), "x0"},
      {F(OpKind::Log, F(OpKind::Neg, X(0))), "log(|x0|)"},
      {F(OpKind::Sqrt, F(OpKind::Abs, X(0))), "sqrt(|x0|)"},
      {F(OpKind::Sqrt, F(OpKind::Square, X(0))), "|x0|"},
  };
  for (const Rule& r : rules) EXPECT_EQ(r.in->Simplify()->String(), r.want);
}

// A program over raw values, rewritten to read values scaled as
// (raw - shift) / scale, gives the same results on the scaled rows.
TEST(Op, OverScaledInputsReadsScaledValuesAsRawOnes) {
  const Op raw = F(OpKind::Div, F(OpKind::Mul, X(0), X(1)), F(OpKind::Sqrt, X(2)));
  const double shift[] = {1, -2, 4}, scale[] = {4, 3, 0.5};
  const Columns rawRows = {{1.5, 3, 5}, {-2, 0, 1}, {4.1, 4.25, 4.5}};
  Columns scaled = rawRows;
  for (size_t j = 0; j < 3; ++j)
    for (double& v : scaled[j]) v = (v - shift[j]) / scale[j];
  const std::vector<double> want = raw->Eval(rawRows), got = OverScaledInputs(raw, shift, scale)->Eval(scaled);
  // The tolerance is relative 1e-12 plus 1e-15, so rows near 0 still pass.
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-12 * std::fabs(want[i]) + 1e-15);
  // Vars beyond the lists stay as they are.
  EXPECT_EQ(OverScaledInputs(X(5), shift, scale)->String(), "x5");
}

TEST(Op, ParseFuncs) {
  // The text is split on the separator, and the names keep their order.
  auto four = ParseFuncs("add,sub,mul,div", ",");
  ASSERT_FALSE(four.err);
  std::vector<std::string> names;
  for (const auto& f : four.value) names.push_back(f->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"add", "sub", "mul", "div"}));

  auto all = ParseFuncs("if,abs,add,cos,div,inv,max,min,mul,neg,sin,square,sub", ",");
  ASSERT_FALSE(all.err);
  EXPECT_EQ(all.value.size(), 13u);
  // if comes first and takes three operands.
  EXPECT_EQ(all.value[0]->Arity(), 3u);

  // Empty input is one empty name. Only the first unknown name is reported, and names are
  // case-sensitive.
  EXPECT_EQ(ParseFuncs("", ",").err.text(), "Unknown function name ''");
  EXPECT_EQ(ParseFuncs("add,pow,foo", ",").err.text(), "Unknown function name 'pow'");
  EXPECT_EQ(ParseFunc("Add").err.text(), "Unknown function name 'Add'");
}

TEST(Op, SerialForm) {
  Op tree = F(OpKind::Mul, X(0), C(2.5));
  // Each node becomes a type, a value text and an operand list. A variable's value is its index
  // without the x, and leaves carry empty lists.
  EXPECT_EQ(platform::JsonCompact(SerialOpToJson(SerializeOp(tree))),
            R"({"type":"func","value":"mul","operands":[{"type":"var","value":"0","operands":[]},)"
            R"({"type":"const","value":"2.5","operands":[]}]})");
  EXPECT_EQ(SerializeOp(C(1e-7)).Value, "0.0000001");
  // Constants are written in plain decimal, with the full digits of -1/3.
  EXPECT_EQ(SerializeOp(C(-1.0 / 3)).Value, "-0.3333333333333333");
}

TEST(Op, SerialRoundTripPrintsAndEvaluatesTheSame) {
  platform::Rng rng(9);
  Columns data(3, std::vector<double>(50));
  for (auto& col : data)
    for (double& v : col) v = rng.Float64() * 4 - 2;
  for (int t = 0; t < 200; ++t) {
    Op tree = RandomTree(rng, 5, 3);
    // Half the trees get a factor near 1e-9, so tiny constants must also survive the text round
    // trip.
    if (rng.Float64() < 0.5) tree = F(OpKind::Mul, tree, C(rng.NormFloat64() * 1e-9));
    std::string text = platform::JsonCompact(SerialOpToJson(SerializeOp(tree)));
    platform::Json j;
    ASSERT_TRUE(platform::JsonParse(text, j));
    auto serial = SerialOpFromJson(j);
    ASSERT_FALSE(serial.err);
    // The path is JSON text, then SerialOp, then Op. Print and evaluation must both match exactly,
    // NaNs included.
    auto back = ParseOp(serial.value);
    ASSERT_FALSE(back.err) << back.err.text();
    EXPECT_EQ(back.value->String(), tree->String());
    auto a = tree->Eval(data), b = back.value->Eval(data);
    for (size_t i = 0; i < a.size(); ++i) ASSERT_TRUE(Same(a[i], b[i]));
  }
}

TEST(Op, ParseOpErrors) {
  struct Case {
    SerialOp in;
    const char* want;
  };
  // Variable values must be plain unsigned digits, so x1 and -1 fail with the same message as a
  // bad constant. An error deep in the operands reaches the top, and too few operands fail at
  // parse time.
  const Case cases[] = {
      {{"func", "pow", {}}, "Unknown function name 'pow'"},
      {{"var", "x1", {}}, "parsing \"x1\": invalid syntax"},
      {{"var", "-1", {}}, "parsing \"-1\": invalid syntax"},
      {{"const", "1.5abc", {}}, "parsing \"1.5abc\": invalid syntax"},
      {{"const", "", {}}, "parsing \"\": invalid syntax"},
      {{"func", "add", {{"var", "0", {}}, {"func", "nope", {}}}}, "Unknown function name 'nope'"},
      // A function short of operands could not be evaluated.
      {{"func", "add", {{"var", "0", {}}}}, "Function 'add' needs 2 operands, got 1"},
  };
  for (const auto& c : cases) {
    auto r = ParseOp(c.in);
    EXPECT_EQ(r.err.text(), c.want);
  }
  // A non-string type is an error, while a missing operands key reads as no operands.
  EXPECT_TRUE(SerialOpFromJson(platform::Json::parse(R"({"type":1})")).err);
  auto noOperands = SerialOpFromJson(platform::Json::parse(R"({"type":"var","value":"2"})"));
  ASSERT_FALSE(noOperands.err);
  EXPECT_EQ(ParseOp(noOperands.value).value->String(), "x2");
}

}  // namespace
}  // namespace zolt::engine::gp
