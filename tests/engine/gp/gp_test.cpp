#include "engine/gp/gp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/jsonw.h"
#include "engine/ga/ga.h"

using namespace zolt;

namespace zolt::engine::gp {
namespace {

using Vec = std::vector<double>;

// A small fixed configuration for fast, seeded fits.
GPConfig SmallConfig(uint64_t seed) {
  GPConfig c = NewDefaultGPConfig(false);
  c.ConstMin = -5;
  c.ConstMax = 5;
  c.PConst = 0.3;
  c.PFull = 0.5;
  c.PLeaf = 0.3;
  c.NIndividuals = 60;
  c.NGenerations = 10;
  c.PHoistMutation = 0.1;
  c.PSubtreeMutation = 0.2;
  c.PPointMutation = 0.1;
  c.PointMutationRate = 0.2;
  c.PSubtreeCrossover = 0.5;
  c.PolishBest = false;
  c.RNG = std::make_shared<platform::Rng>(seed);
  return c;
}

// y = 2.5*x0^2 - x0*x2 + 3 over three columns; column 1 is noise (the Var
// rule maps index 1 to column 0, so the target avoids it).
struct Problem {
  Columns X;
  Vec y;
};
Problem Quadratic(size_t rows, uint64_t seed) {
  platform::Rng rng(seed);
  Problem p;
  p.X.assign(3, Vec(rows));
  for (auto& col : p.X)
    for (double& v : col) v = rng.Float64() * 2 - 1;
  p.y.resize(rows);
  for (size_t i = 0; i < rows; ++i) p.y[i] = 2.5 * p.X[0][i] * p.X[0][i] - p.X[0][i] * p.X[2][i] + 3;
  return p;
}

double Variance(const Vec& v) {
  double m = 0, s = 0;
  for (double x : v) m += x;
  m /= static_cast<double>(v.size());
  for (double x : v) s += (x - m) * (x - m);
  return s / static_cast<double>(v.size());
}

// Every function node has all its operands and every Var reads a real column.
bool Complete(const Op& op, uint64_t nCols) {
  bool ok = true;
  walk(op, [&](const Op& n, size_t, size_t) {
    for (size_t i = 0; i < n->Arity(); ++i) ok = ok && n->Child(i) != nullptr;
    if (n->Kind() == OpKind::Var) ok = ok && n->Index() < nCols;
    return !ok;
  });
  return ok;
}

std::shared_ptr<GP> Fitted(const GPConfig& cfg, const Problem& p) {
  auto gp = cfg.NewGP();
  EXPECT_FALSE(gp.err) << gp.err.text();
  auto err = gp.value->Fit(p.X, p.y);
  EXPECT_FALSE(err) << err.text();
  return gp.value;
}

TEST(GPConfig, FreshAndPerturbedDraws) {
  for (int i = 0; i < 20; ++i) {
    GPConfig c = NewDefaultGPConfig(false);
    EXPECT_EQ(c.Funcs, "add,sub,mul,div");
    EXPECT_EQ(c.MinHeight, 3u);
    EXPECT_EQ(c.MaxHeight, 7u);
    EXPECT_EQ(c.NPopulations, 1u);
    EXPECT_EQ(c.ParsimonyCoeff, 0.00001);
    EXPECT_TRUE(c.PolishBest);
    EXPECT_EQ(c.LossMetric->String(), "mse");
    EXPECT_FALSE(c.EvalMetric);
    EXPECT_FALSE(c.RNG);
    EXPECT_TRUE(c.ConstMin >= -7 && c.ConstMin <= -2 && c.ConstMin == std::floor(c.ConstMin));
    EXPECT_TRUE(c.ConstMax >= 2 && c.ConstMax <= 7 && c.ConstMax == std::floor(c.ConstMax));
    EXPECT_TRUE(c.PConst >= 0.025 && c.PConst < 0.75);
    EXPECT_TRUE(c.PLeaf >= 0.015 && c.PLeaf < 0.545);
    EXPECT_TRUE(c.NIndividuals >= 10 && c.NIndividuals <= 100);
    EXPECT_TRUE(c.NGenerations >= 3 && c.NGenerations <= 100);
    EXPECT_TRUE(c.PHoistMutation >= 0.05 && c.PHoistMutation < 0.615);
    EXPECT_TRUE(c.PointMutationRate >= 0.015 && c.PointMutationRate < 0.55);

    GPConfig p = NewDefaultGPConfig(true, c);
    EXPECT_EQ(p.MinHeight, 2u);
    EXPECT_EQ(p.MaxHeight, 5u);
    EXPECT_EQ(p.Funcs, "add,sub,mul,div");
    EXPECT_TRUE(p.PolishBest);
    EXPECT_TRUE(p.ParsimonyCoeff >= 0.000005 && p.ParsimonyCoeff <= 0.000015);
    // A negative previous value keeps its sign; the bounds swap.
    EXPECT_TRUE(p.ConstMin >= 1.5 * c.ConstMin && p.ConstMin <= 0.5 * c.ConstMin);
    EXPECT_TRUE(p.PConst >= 0.5 * c.PConst && p.PConst <= 1.5 * c.PConst);
    EXPECT_GE(p.NIndividuals, static_cast<unsigned>(0.5 * c.NIndividuals));
    EXPECT_LE(p.NIndividuals, static_cast<unsigned>(1.5 * c.NIndividuals));
    EXPECT_GE(p.NGenerations, static_cast<unsigned>(0.5 * c.NGenerations));
    EXPECT_LE(p.NGenerations, static_cast<unsigned>(1.5 * c.NGenerations));
  }
}

TEST(GPConfig, StringAndJson) {
  GPConfig c = SmallConfig(1);
  c.ParsimonyCoeff = 0.00001;
  c.PConst = 0.5;
  c.ConstMax = 1234567;
  EXPECT_EQ(c.String(),
            "Loss metric: mse\n"
            "Evaluation metric: \n"
            "Parsimony coefficient: 1e-05\n"
            "Polish best program: false\n"
            "Functions: add,sub,mul,div\n"
            "Constant minimum: -5\n"
            "Constant maximum: 1.234567e+06\n"
            "Constant probability: 0.5\n"
            "Full initialization probability: 0.5\n"
            "Terminal probability: 0.3\n"
            "Minimum height: 3\n"
            "Maximum height: 7\n"
            "Number of populations: 1\n"
            "Number of individuals per population: 60\n"
            "Number of generations: 10\n"
            "Hoist mutation probability: 0.1\n"
            "Subtree mutation probability: 0.2\n"
            "Point mutation probability: 0.1\n"
            "Point mutation rate: 0.2\n"
            "Subtree crossover probability: 0.5");
  auto gp = c.NewGP();
  ASSERT_FALSE(gp.err);
  EXPECT_NE(gp.value->String().find("Evaluation metric: mse\n"), std::string::npos);

  const std::string text = platform::JsonCompact(c.ToJson());
  EXPECT_EQ(text.rfind(R"({"LossMetric":null,"EvalMetric":null,"ParsimonyCoeff":0.00001,"PolishBest":false,)"
                       R"("Funcs":"add,sub,mul,div","ConstMin":-5,)",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find(R"("PSubtreeCrossover":0.5,"RNG":null})"), std::string::npos);
  GPConfig back = GPConfig::FromJson(platform::Json::parse(text));
  EXPECT_EQ(back.ToJson(), c.ToJson());
  EXPECT_FALSE(back.LossMetric);
  // Fields of the wrong type are skipped, the others still read.
  GPConfig partial = GPConfig::FromJson(platform::Json::parse(R"({"NGenerations":-3,"PConst":"x","PLeaf":0.25})"));
  EXPECT_EQ(partial.NGenerations, 0u);
  EXPECT_EQ(partial.PConst, 0);
  EXPECT_EQ(partial.PLeaf, 0.25);
}

TEST(GPConfig, NewGPMetricsAndErrors) {
  GPConfig c = SmallConfig(1);
  c.LossMetric = ParseMetric("mse", 1).value;
  EXPECT_EQ(c.NewGP().value->Core().LossMetric->String(), "mse");
  c.LossMetric = ParseMetric("r2", 1).value;
  EXPECT_EQ(c.NewGP().value->Core().LossMetric->String(), "neg_r2");
  // neg_mse is bigger-is-better (the negation of a smaller-is-better score),
  // so it is wrapped once more and the search still minimises the squared error.
  c.LossMetric = ParseMetric("neg_mse", 1).value;
  auto gp = c.NewGP().value;
  EXPECT_EQ(gp->Core().LossMetric->String(), "neg_neg_mse");
  Problem p = Quadratic(30, 2);
  ASSERT_FALSE(gp->Fit(p.X, p.y));
  Program constant(gp->BestProgram().value.gp, MakeConst(0));
  EXPECT_NEAR(constant.Fitness().value, MSE().Apply(p.y, Vec(30, 0.0)).value + 0.00001, 1e-9);
  c.Funcs = "add,pow";
  EXPECT_EQ(c.NewGP().err.text(), "Unknown function name 'pow'");
  c.Funcs = "add";
  c.NGenerations = 0;
  EXPECT_EQ(c.NewGP().err.text(), "NGenerations has to be strictly higher than 0");
}

TEST(Initializers, Heights) {
  auto funcs = ParseFuncs("add,neg,if", ",").value;
  NodeFactory node = [&funcs](bool leaf, platform::Rng& r) -> Op {
    return leaf ? MakeVar(r.Intn(3)) : funcs[r.Intn(funcs.size())];
  };
  platform::Rng rng(3);
  for (int i = 0; i < 50; ++i) {
    Op full = FullInit().Apply(0, 4, node, rng);
    EXPECT_EQ(Height(full), 4u);
    // Every leaf sits at the full depth.
    walk(full, [](const Op& n, size_t depth, size_t) {
      EXPECT_EQ(n->Arity() == 0, depth == 4);
      return false;
    });
    EXPECT_EQ(GrowInit(1).Apply(0, 5, node, rng)->Arity(), 0u);
    Op grown = GrowInit(0).Apply(0, 5, node, rng);
    EXPECT_EQ(Height(grown), 5u);
    EXPECT_EQ(Count(grown, [](const Op& n, size_t d, size_t) { return n->Arity() == 0 && d != 5; }), 0u);
    // Functions down to the minimum height, then leaves by chance.
    Op mixed = GrowInit(0.5).Apply(2, 6, node, rng);
    EXPECT_EQ(Count(mixed, [](const Op& n, size_t d, size_t) { return n->Arity() == 0 && d < 2; }), 0u);
    EXPECT_LE(Height(mixed), 6u);
    Op ramped = RampedHaldAndHalfInit(0.5, 0.3).Apply(3, 7, node, rng);
    EXPECT_GE(Height(ramped), 3u);
    EXPECT_LE(Height(ramped), 7u);
  }
}

TEST(Program, MutationAndCrossoverKeepTreesValid) {
  Problem p = Quadratic(50, 1);
  GPConfig c = SmallConfig(2);
  c.Funcs = "add,sub,mul,div,if,neg,abs,max,square";
  const auto core = Fitted(c, p)->BestProgram().value.gp;
  platform::Rng rng(4);
  Program a(core, core->newOperator(rng));
  Program b(core, core->newOperator(rng));
  for (int i = 0; i < 500; ++i) {
    auto clone = a.Clone();
    const std::string before = a.String();
    clone->Mutate(rng);
    EXPECT_EQ(a.String(), before);  // the parent's tree is untouched
    a = *static_cast<Program*>(clone.get());
    if (i % 3 == 0) {
      // Taking only this side's offspring draws and builds the same tree.
      Program one = a, other = b;
      platform::Rng r1(i), r2(i);
      one.CrossoverWith(other, r1);
      Program two = a;
      two.CrossoverFrom(b, r2);
      ASSERT_EQ(one.String(), two.String());
      a.CrossoverWith(b, rng);
    }
    ASSERT_TRUE(Complete(a.op, 3)) << a.String();
    ASSERT_TRUE(Complete(b.op, 3)) << b.String();
    // Mutation and crossover simplify: no function of two constants survives.
    EXPECT_EQ(Count(a.op,
                    [](const Op& n, size_t, size_t) {
                      return n->Arity() == 2 && n->Child(0)->Kind() == OpKind::Const &&
                             n->Child(1)->Kind() == OpKind::Const;
                    }),
              0u)
        << a.String();
  }
}

TEST(Program, PointMutationKeepsTreesComplete) {
  Problem p = Quadratic(20, 1);
  GPConfig c = SmallConfig(2);
  c.PHoistMutation = 0;
  c.PSubtreeMutation = 0;
  c.PPointMutation = 1;
  c.PointMutationRate = 1;
  auto gp = c.NewGP().value;
  ASSERT_FALSE(gp->Fit(p.X, p.y));
  Program prog(gp->BestProgram().value.gp,
               MakeFunc(OpKind::Add, MakeFunc(OpKind::Mul, MakeVar(0), MakeVar(2)), MakeVar(0)));
  platform::Rng rng(8);
  for (int i = 0; i < 50; ++i) {
    Program m = prog;
    m.Mutate(rng);
    ASSERT_TRUE(Complete(m.op, 3));
    EXPECT_LE(NodeCount(m.op), 5u);
  }
}

TEST(Program, FitnessParsimonyAndFailures) {
  Problem p = Quadratic(40, 3);
  GPConfig c = SmallConfig(1);
  auto gp = c.NewGP().value;
  ASSERT_FALSE(gp->Fit(p.X, p.y));
  auto core = gp->BestProgram().value.gp;
  // Equal error, fewer nodes: lower fitness.
  Program small(core, MakeVar(0));
  Program big(core, MakeFunc(OpKind::Add, MakeVar(0), MakeFunc(OpKind::Mul, MakeConst(0), MakeVar(2))));
  ASSERT_EQ(small.Predict(p.X, false).value, big.Predict(p.X, false).value);
  EXPECT_LT(small.Fitness().value, big.Fitness().value);
  EXPECT_NEAR(big.Fitness().value - small.Fitness().value, 4 * 0.00001, 1e-12);

  // NaN predictions are a bad program, not a failed search.
  Op huge = MakeFunc(OpKind::Square, MakeConst(1e200));  // +inf
  Program nan(core, MakeFunc(OpKind::Sub, huge, huge));
  auto f = nan.Fitness();
  EXPECT_FALSE(f.err);
  EXPECT_TRUE(std::isinf(f.value));
  EXPECT_EQ(nan.Predict(p.X, false).err.text(), "yPred contains NaNs");
  EXPECT_EQ(nan.PredictRow(Vec{1, 2}, false).err.text(), "yPred contains NaNs");
  EXPECT_EQ(small.Predict({}, false).err.text(), "Program Length of X is <=1");
}

TEST(GP, ErrorsBeforeAndDuringFit) {
  GPConfig c = SmallConfig(1);
  auto gp = c.NewGP().value;
  EXPECT_EQ(gp->Predict({{1, 2}}, false).err.text(), "The GP has not been trained yet");
  // Every column must hold one value per target.
  EXPECT_EQ(gp->Fit({{1, 2, 3}, {1, 2}}, {1, 2, 3}).text(), "Mismatched lengths: len(yTrue) != len(yPred) (3 != 2)");
  c.LossMetric = ParseMetric("accuracy", 1).value;
  auto cls = c.NewGP().value;
  EXPECT_EQ(cls->Fit({{1, 2, 3}}, {0, 1, 2}).text(), "Multi-class classification is not supported");
}

TEST(GP, ClassificationProgramsPredictLabelsAndProbabilities) {
  GPConfig c = SmallConfig(1);
  c.LossMetric = ParseMetric("logloss", 1).value;
  Columns X = {{-2, -1, 1, 2, -3, 3}};
  Vec y = {0, 0, 1, 1, 0, 1};
  auto gp = c.NewGP().value;
  ASSERT_FALSE(gp->Fit(X, y));
  Program prog(gp->BestProgram().value.gp, MakeVar(0));
  EXPECT_EQ(prog.Predict(X, false).value, (Vec{0, 0, 1, 1, 0, 1}));
  EXPECT_NEAR(prog.Predict(X, true).value[2], 1 / (1 + std::exp(-1.0)), 1e-15);
  EXPECT_NEAR(prog.PredictRow(Vec{2}, true).value, 1 / (1 + std::exp(-2.0)), 1e-15);
}

// With constant fitting every candidate's constants are fitted with its line:
// a law with an inner constant is found exactly, and the evolution ends as
// soon as the ranking rows are explained to floating-point noise.
TEST(GP, ConstantFittingFindsALawAndStopsAtTheNoiseFloor) {
  Problem p;
  p.X.assign(2, Vec(300));
  platform::Rng rng(5);
  for (auto& col : p.X)
    for (double& v : col) v = 1 + 4 * rng.Float64();
  for (size_t i = 0; i < 300; ++i) p.y.push_back(3 * std::exp(-0.4 * p.X[0][i]) * p.X[1][i] + 2);
  GPConfig c = SmallConfig(3);
  c.Funcs = "add,sub,mul,div,exp";
  c.MinHeight = 1;
  c.MaxHeight = 4;
  c.NIndividuals = 200;
  c.NGenerations = 200;
  c.LinearScaling = true;
  c.FitConstants = true;
  auto gp = Fitted(c, p);
  EXPECT_TRUE(gp->ReachedNoiseFloor()) << gp->BestProgram().value.String();
  EXPECT_LT(gp->GA().Generations, 200u);
  auto pred = gp->Predict(p.X, false);
  ASSERT_FALSE(pred.err);
  EXPECT_LT(MSE().Apply(p.y, pred.value).value, 1e-10 * Variance(p.y));
}

// The front of a fit: sizes rising, errors falling, each member's error the
// mean squared error of its stored form (a + b x tree) on the rows, its
// complexity the nodes of the tree inside that line; the most accurate member
// is as good as the best program, here the law x0 x1 + x2 (in some form).
TEST(GP, KeepsTheFrontOfSizeAgainstError) {
  Problem p;
  p.X.assign(3, Vec(300));
  platform::Rng rng(8);
  for (auto& col : p.X)
    for (double& v : col) v = 1 + 4 * rng.Float64();
  for (size_t i = 0; i < 300; ++i) p.y.push_back(p.X[0][i] * p.X[1][i] + p.X[2][i]);
  GPConfig c = SmallConfig(4);
  c.Funcs = "add,sub,mul,div";
  c.MinHeight = 1;
  c.MaxHeight = 4;
  c.NIndividuals = 200;
  c.NGenerations = 60;
  c.LinearScaling = true;
  c.FitConstants = true;
  auto plain = Fitted(c, p);
  EXPECT_TRUE(plain->Front().empty());  // only kept when asked for
  c.KeepFront = true;
  auto gp = Fitted(c, p);
  const auto front = gp->Front();
  ASSERT_GE(front.size(), 2u);
  for (size_t i = 0; i < front.size(); ++i) {
    const auto& m = front[i];
    if (i > 0) {
      EXPECT_GT(m.complexity, front[i - 1].complexity);
      EXPECT_LT(m.error, front[i - 1].error);
    }
    // A tree constant on the rows keeps only the line's offset.
    if (m.item.op->Kind() != OpKind::Const) {
      ASSERT_EQ(m.item.op->Kind(), OpKind::Add) << m.item.String();
      EXPECT_EQ(NodeCount(m.item.op), m.complexity + 4) << m.item.String();
    }
    auto pred = m.item.Predict(p.X, false);
    ASSERT_FALSE(pred.err);
    EXPECT_NEAR(MSE().Apply(p.y, pred.value).value, m.error, 1e-9 * (1 + m.error)) << m.item.String();
  }
  auto best = gp->Predict(p.X, false);
  ASSERT_FALSE(best.err);
  EXPECT_LE(front.back().error, MSE().Apply(p.y, best.value).value + 1e-12 * Variance(p.y));
  EXPECT_LT(front.back().error, 1e-12 * Variance(p.y)) << front.back().item.String();
}

TEST(GP, FitsAQuadraticWellBelowTheTargetVariance) {
  // Settings under which the search succeeds for most seeds (six of eight
  // tried; x1 is an irrelevant feature the search must learn to leave out): a
  // gentle variation rate keeps good programs in the population, and
  // polishing tunes the constants of the best.
  Problem p = Quadratic(500, 7);
  GPConfig c = SmallConfig(1);
  c.Funcs = "add,sub,mul";
  c.MinHeight = 2;
  c.MaxHeight = 4;
  c.NIndividuals = 300;
  c.NGenerations = 40;
  c.PHoistMutation = 0.05;
  c.PSubtreeMutation = 0.05;
  c.PPointMutation = 0.05;
  c.PSubtreeCrossover = 0.3;
  c.PolishBest = true;
  auto gp = Fitted(c, p);
  auto pred = gp->Predict(p.X, false);
  ASSERT_FALSE(pred.err);
  const double mse = MSE().Apply(p.y, pred.value).value;
  EXPECT_LT(mse, 0.25 * Variance(p.y)) << gp->BestProgram().value.String();
}

TEST(GP, LinearScalingRanksTheShapeAndStoresTheLine) {
  // y = 7 - 40 x0 x2: the shape x0 x2 at a scale and offset no constant of a
  // random tree is drawn near.
  Problem p = Quadratic(200, 9);
  for (size_t i = 0; i < p.y.size(); ++i) p.y[i] = 7 - 40 * p.X[0][i] * p.X[2][i];
  GPConfig c = SmallConfig(3);
  c.ParsimonyCoeff = 0;
  c.LinearScaling = true;
  auto scaled = Fitted(c, p);
  c.LinearScaling = false;
  c.RNG = std::make_shared<platform::Rng>(3);
  auto plain = Fitted(c, p);
  const Op shape = MakeFunc(OpKind::Mul, MakeVar(0), MakeVar(2));
  struct Case {
    Op op;
    double scaledFitness;  // expected with the least-squares line
  };
  const Case cases[] = {
      {shape, 0},
      {MakeFunc(OpKind::Mul, MakeConst(-3), shape), 0},  // any scale of the shape
      {MakeConst(2), Variance(p.y)},                     // a constant explains nothing beyond the mean
  };
  // Unit weights take the path that applies the line and scores the values;
  // the unweighted path scores from sums alone: both must agree.
  c.LinearScaling = true;
  auto weightedGp = c.NewGP().value;
  ASSERT_FALSE(weightedGp->Fit(p.X, p.y, false, Vec(p.y.size(), 1.0)));
  const Op rough = MakeFunc(OpKind::Max, MakeVar(2), MakeFunc(OpKind::Sub, MakeVar(0), MakeConst(0.3)));
  for (const Case& k : {cases[0], cases[1], cases[2], Case{rough, -1}}) {
    Program prog(scaled->BestProgram().value.gp, k.op);
    if (k.scaledFitness >= 0)
      EXPECT_NEAR(prog.Fitness().value, k.scaledFitness, 1e-9 * Variance(p.y)) << k.op->String();
    EXPECT_NEAR(Program(weightedGp->BestProgram().value.gp, k.op).Fitness().value, prog.Fitness().value,
                1e-9 * Variance(p.y))
        << k.op->String();
    EXPECT_GT(Program(plain->BestProgram().value.gp, k.op).Fitness().value, 1) << k.op->String();
  }
  // The stored program predicts what was ranked: its own fitness, now
  // without a line to fit, is the error of its predictions.
  Program best = scaled->BestProgram().value;
  const double mse = MSE().Apply(p.y, scaled->Predict(p.X, false).value).value;
  EXPECT_NEAR(best.Fitness().value, mse, 1e-9 * (1 + mse));
  EXPECT_LT(mse, Variance(p.y));
  // Classification losses score the program's own values.
  c.LossMetric = ParseMetric("logloss", 1).value;
  const Columns X = {{-2, -1, 1, 2}};
  const Vec y = {0, 0, 1, 1};
  double fitness[2];
  for (bool linear : {false, true}) {
    c.LinearScaling = linear;
    auto cls = c.NewGP().value;
    ASSERT_FALSE(cls->Fit(X, y));
    fitness[linear] = Program(cls->BestProgram().value.gp, MakeFunc(OpKind::Mul, MakeConst(0.1), MakeVar(0))).Fitness().value;
  }
  EXPECT_EQ(fitness[0], fitness[1]);
}

TEST(GP, SeededFitsAreReproducible) {
  Problem p = Quadratic(100, 5);
  GPConfig c = SmallConfig(11);
  c.PolishBest = true;
  auto first = Fitted(c, p);
  c.RNG = std::make_shared<platform::Rng>(11);
  auto second = Fitted(c, p);
  EXPECT_EQ(first->BestProgram().value.String(), second->BestProgram().value.String());
  EXPECT_EQ(first->GA().HallOfFame[0].Fitness, second->GA().HallOfFame[0].Fitness);
  // A polished program takes the best place; the recorded fitness stays.
  EXPECT_LE(first->BestProgram().value.Fitness().value, first->GA().HallOfFame[0].Fitness);
}

TEST(GP, PolishingTunesConstantsAndNeverWorsens) {
  Problem p = Quadratic(60, 5);
  GPConfig c = SmallConfig(13);
  auto core = Fitted(c, p)->BestProgram().value.gp;
  // 3 + c*x0*x0 with c far from 2.5.
  Program prog(core, MakeFunc(OpKind::Add, MakeConst(3),
                              MakeFunc(OpKind::Mul, MakeConst(0.5), MakeFunc(OpKind::Mul, MakeVar(0), MakeVar(0)))));
  platform::Rng rng(1);
  auto polished = polishProgram(prog, &rng);
  ASSERT_FALSE(polished.err);
  EXPECT_LT(polished.value.Fitness().value, prog.Fitness().value);
  EXPECT_NEAR(GetConsts(polished.value.op)[1], 2.5, 0.5);
  // Without a random source, or without constants, nothing changes.
  EXPECT_EQ(polishProgram(prog, nullptr).value.String(), prog.String());
  Program plain(core, MakeVar(0));
  EXPECT_EQ(polishProgram(plain, &rng).value.String(), "x0");
}

TEST(GP, VariationKeepsProgramsWithinTwiceTheFullInitialTree) {
  // Crossover over many generations grows trees without a limit (under these
  // settings to several hundred nodes); the limit for binary functions of
  // height 3 is 2 * 15 nodes.
  Problem p = Quadratic(100, 4);
  GPConfig c = SmallConfig(4);
  c.MinHeight = 2;
  c.MaxHeight = 3;
  c.NGenerations = 100;
  c.PSubtreeCrossover = 0.7;
  c.PHoistMutation = 0.01;
  c.PSubtreeMutation = 0.1;
  c.PPointMutation = 0.01;
  auto gp = Fitted(c, p);
  size_t largest = 0;
  for (const auto& ind : gp->GA().Populations[0].Individuals) {
    const auto* prog = dynamic_cast<const Program*>(ind.Genome.get());
    ASSERT_NE(prog, nullptr);
    largest = std::max(largest, NodeCount(prog->op));
    // A parent kept in place of an oversized offspring keeps its fitness.
    if (ind.Evaluated) {
      EXPECT_EQ(ind.Fitness, prog->Fitness().value);
    }
  }
  EXPECT_LE(largest, 30u);
}

TEST(GP, PolishingSkipsProgramsTooLargeToPay) {
  // A tree of thousands of nodes: a polish could afford fewer evaluations than
  // two minimiser iterations, so the program comes back as it was.
  Problem p = Quadratic(500, 6);
  auto core = Fitted(SmallConfig(17), p)->BestProgram().value.gp;
  Op big = MakeFunc(OpKind::Mul, MakeConst(0.5), MakeVar(0));
  while (NodeCount(big) < 20000) big = MakeFunc(OpKind::Add, big, big);
  Program prog(core, big);
  platform::Rng rng(1);
  auto polished = polishProgram(prog, &rng);
  ASSERT_FALSE(polished.err);
  EXPECT_EQ(polished.value.op, prog.op);
}

TEST(Program, JsonRoundTripPredictsTheSame) {
  Problem p = Quadratic(100, 9);
  auto gp = Fitted(SmallConfig(3), p);
  Program best = gp->BestProgram().value;
  const std::string text = best.MarshalJSON();
  EXPECT_EQ(text.rfind("{\"op\":{\"type\":", 0), 0u);
  EXPECT_NE(text.find(",\"loss_metric\":\"mse\"}"), std::string::npos);
  auto back = Program::UnmarshalJSON(text);
  ASSERT_FALSE(back.err) << back.err.text();
  EXPECT_EQ(back.value.String(), best.String());
  EXPECT_EQ(back.value.Predict(p.X, false).value, best.Predict(p.X, false).value);
  EXPECT_EQ(best.Detached().MarshalJSON(), text);
  // The one-row path gives what a one-row data set gives.
  auto all = best.Predict(p.X, false).value;
  for (size_t i = 0; i < 20; ++i) {
    Vec row = {p.X[0][i], p.X[1][i], p.X[2][i]};
    EXPECT_EQ(back.value.PredictRow(row, false).value, all[i]);
    EXPECT_EQ(back.value.Predict({{row[0]}, {row[1]}, {row[2]}}, false).value, Vec{all[i]});
  }

  EXPECT_EQ(Program::UnmarshalJSON(R"({"op":{"type":"var","value":"0","operands":[]},"loss_metric":"foo"})").err.text(),
            "Unknown metric name: 'foo'");
  EXPECT_EQ(
      Program::UnmarshalJSON(R"({"op":{"type":"func","value":"pow","operands":[]},"loss_metric":"mse"})").err.text(),
      "Unknown function name 'pow'");
  EXPECT_TRUE(Program::UnmarshalJSON("{").err);
}

}  // namespace
}  // namespace zolt::engine::gp
