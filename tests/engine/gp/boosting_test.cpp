/*
 * Exercises gradient boosting of GP programs and its helpers, the golden-section line search and
 * duration formatting. Data comes from a known quadratic over three column-major features; Model
 * builds a booster whose rounds each run a small GP and pick their step by golden search over [0,
 * 10]. Stalled forces every round's program to the constant 0, so scores never change and early
 * stopping can be counted exactly. Tests cover fitting and prediction, early stopping, verbose
 * lines, the JSON form and its checks on reading, column and row sampling, log-loss classification
 * and averaging models.
 */
#include "engine/gp/boosting.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "platform/consolelog.h"
#include "platform/jsonw.h"

using namespace zolt;

namespace {

using engine::gp::Columns;
using engine::gp::GoldenLineSearch;
using engine::gp::GradientBoosting;
using platform::Error;

struct Data {
  // Column-major: one vector per feature, each holding a value for every row.
  Columns X;
  std::vector<double> Y;
};

// y = 2.5 x0^2 - x0 x2 + 3 over three columns in [-1, 1).
Data Quadratic(size_t rows, uint64_t seed) {
  // Seeded so training and validation sets repeat; tests use different seeds for the two.
  platform::Rng rng(seed);
  Data d;
  d.X.assign(3, std::vector<double>(rows));
  d.Y.resize(rows);
  for (size_t i = 0; i < rows; ++i) {
    // Each feature is rng.Float64() * 2 - 1; column 1 never enters y.
    for (auto& col : d.X) col[i] = rng.Float64() * 2 - 1;
    d.Y[i] = 2.5 * d.X[0][i] * d.X[0][i] - d.X[0][i] * d.X[2][i] + 3;
  }
  return d;
}

// GP settings for one boosting round: MSE for loss and evaluation, a small parsimony term,
// arithmetic functions, constants between -5 and 5, trees of height 2 to 4, one population of 40
// for 8 generations.
engine::gp::GPConfig RoundConfig(uint64_t seed) {
  engine::gp::GPConfig c;
  c.LossMetric = std::make_shared<engine::gp::MSE>();
  c.EvalMetric = std::make_shared<engine::gp::MSE>();
  c.ParsimonyCoeff = 0.0001;
  c.PolishBest = true;
  c.Funcs = "add,sub,mul,div";
  c.ConstMin = -5;
  c.ConstMax = 5;
  c.PConst = 0.3;
  c.PFull = 0.5;
  c.PLeaf = 0.3;
  c.MinHeight = 2;
  c.MaxHeight = 4;
  c.NPopulations = 1;
  c.NIndividuals = 40;
  c.NGenerations = 8;
  c.PHoistMutation = 0.1;
  c.PSubtreeMutation = 0.3;
  c.PPointMutation = 0.3;
  c.PointMutationRate = 0.3;
  c.PSubtreeCrossover = 0.4;
  c.RNG = std::make_shared<platform::Rng>(seed);
  return c;
}

// Learning rate 1, a golden search over [0, 10] to tolerance 1e-10, a report every round, and the
// booster shares the GP config's source so one seed fixes the whole fit.
GradientBoosting Model(unsigned rounds, uint64_t seed) {
  GradientBoosting gb;
  gb.GPConfig = RoundConfig(seed);
  gb.NRounds = rounds;
  gb.NEarlyStoppingRounds = 4;
  gb.LearningRate = 1;
  gb.LineSearcher = std::make_shared<GoldenLineSearch>(0, 10, 1e-10);
  gb.Loss = std::make_shared<engine::gp::MSE>();
  gb.MonitorEvery = 1;
  gb.RNG = gb.GPConfig.RNG;
  return gb;
}

// Every round's program is the constant 0: predictions never move, so every
// validation score equals the first.
GradientBoosting Stalled(unsigned rounds, unsigned earlyStopping) {
  GradientBoosting gb = Model(rounds, 1);
  gb.NEarlyStoppingRounds = earlyStopping;
  gb.GPConfig.PolishBest = false;
  // PConst 1 with both constant bounds at 0 and height 0 leaves a single possible tree, the
  // constant 0, so a one-generation run of 5 individuals is enough.
  gb.GPConfig.PConst = 1;
  gb.GPConfig.ConstMin = 0;
  gb.GPConfig.ConstMax = 0;
  gb.GPConfig.MinHeight = 0;
  gb.GPConfig.MaxHeight = 0;
  gb.GPConfig.NIndividuals = 5;
  gb.GPConfig.NGenerations = 1;
  return gb;
}

// An independent mean squared error over y's length, used to check the booster's predictions and
// its own scores.
double Mse(const std::vector<double>& y, const std::vector<double>& p) {
  double s = 0;
  for (size_t i = 0; i < y.size(); ++i) s += (y[i] - p[i]) * (y[i] - p[i]);
  return s / static_cast<double>(y.size());
}

// The call counts fix when the search stops: on [-4, 4], 19 golden shrinks leave 8 × 0.618^19 ≈
// 0.00086 < 0.001 while 18 leave ≈ 0.0014, so 2 + 19 calls; a tolerance not smaller than the
// bracket returns the midpoint with no calls.
TEST(GoldenLineSearch, CallsAndResults) {
  struct Case {
    double min, max, tol;
    int calls;
    double expect, within;
  } cases[] = {
      {0, 10, 1e-10, 55, 3.3, 1e-8},  // 53 shrinks plus the two first points
      {0, 10, 20, 0, 5, 0},           // wider tolerance than the bracket: the midpoint
      {0, 10, 10, 0, 5, 0},
      {-4, 4, 1e-3, 2 + 19, 3.3, 1e-3},
  };
  for (const auto& c : cases) {
    int calls = 0;
    const double t = GoldenLineSearch(c.min, c.max, c.tol).Solve([&](double x) {
      ++calls;
      return (x - 3.3) * (x - 3.3);
    });
    EXPECT_EQ(calls, c.calls) << c.tol;
    EXPECT_NEAR(t, c.expect, c.within) << c.tol;
  }
  // A tolerance of 0 would never end; the search stops once the bracket is
  // far below double precision.
  int calls = 0;
  // The comma expression counts the call and returns x; only the number of calls is checked.
  GoldenLineSearch(0, 1, 0).Solve([&](double x) { return ++calls, x; });
  EXPECT_LE(calls, 202);
}

// 59.499 s shows as 59 seconds, 59.5 s rounds up to a full minute, and 3661.7 s gives 1 h 1 min 2
// s.
TEST(FmtDuration, RoundsToTheNearestSecond) {
  using std::chrono::milliseconds;
  EXPECT_EQ(engine::gp::fmtDuration(milliseconds(0)), "00:00:00");
  EXPECT_EQ(engine::gp::fmtDuration(milliseconds(59'499)), "00:00:59");
  EXPECT_EQ(engine::gp::fmtDuration(milliseconds(59'500)), "00:01:00");
  EXPECT_EQ(engine::gp::fmtDuration(milliseconds(3'661'700)), "01:01:02");
}

// With no rounds there are no programs, and every prediction is the mean of the training targets.
TEST(GradientBoosting, ZeroRoundsPredictTheMean) {
  Data d = Quadratic(20, 1);
  GradientBoosting gb = Model(0, 1);
  ASSERT_FALSE(gb.Fit(d.X, d.Y));
  double mean = 0;
  for (double y : d.Y) mean += y;
  mean /= 20;
  auto p = gb.Predict(d.X, false);
  ASSERT_FALSE(p.err);
  for (double v : p.value) EXPECT_DOUBLE_EQ(v, mean);
  EXPECT_TRUE(gb.Programs.empty());
}

// Same seed for both; ten rounds must at least halve the single round's validation error.
TEST(GradientBoosting, RoundsBeatASingleRound) {
  Data train = Quadratic(500, 2), val = Quadratic(200, 3);
  GradientBoosting one = Model(1, 9), many = Model(10, 9);
  ASSERT_FALSE(one.Fit(train.X, train.Y, false, std::nullopt, val.X, val.Y));
  ASSERT_FALSE(many.Fit(train.X, train.Y, false, std::nullopt, val.X, val.Y));

  auto p1 = one.Predict(val.X, false), pn = many.Predict(val.X, false);
  ASSERT_FALSE(p1.err);
  ASSERT_FALSE(pn.err);
  const double mse1 = Mse(val.Y, p1.value), mseN = Mse(val.Y, pn.value);
  EXPECT_LT(mseN, mse1);
  EXPECT_LT(mseN, 0.5 * mse1) << "one round " << mse1 << ", boosted " << mseN;
  // The recorded scores are those of the model as it stands (the metric and this
  // test's Mse may round their sums differently in the last places).
  EXPECT_NEAR(many.ValScores.back(), mseN, 1e-12 * mseN);
  // Programs, steps and training scores grow together, one entry per round, and without column
  // sampling no column lists are kept.
  EXPECT_EQ(many.Programs.size(), many.Steps.size());
  EXPECT_EQ(many.TrainScores.size(), many.Programs.size());
  EXPECT_TRUE(many.UsedCols.empty());
}

// The validation score must strictly improve to reset the count. Stalled scores never change after
// round 1, so patience p gives 1 + p programs, and UseBestRounds trims back to the first round
// with the best score.
TEST(GradientBoosting, EarlyStoppingCountsRoundsWithoutStrictImprovement) {
  Data train = Quadratic(50, 4), val = Quadratic(30, 5);
  struct Case {
    unsigned patience;
    bool useBest;
    size_t programs;
  } cases[] = {
      {0, false, 1},  // stops after the first round
      {4, false, 5},  // round 1 improves on +inf, four equal scores follow
      {4, true, 1},   // cut back to the first of the equal best scores
  };
  for (const auto& c : cases) {
    GradientBoosting gb = Stalled(20, c.patience);
    gb.UseBestRounds = c.useBest;
    ASSERT_FALSE(gb.Fit(train.X, train.Y, false, std::nullopt, val.X, val.Y));
    EXPECT_EQ(gb.Programs.size(), c.programs) << c.patience << c.useBest;
    EXPECT_EQ(gb.Steps.size(), c.programs);
    EXPECT_EQ(gb.ValScores.size(), c.programs);
  }
  // Without validation data every round runs.
  GradientBoosting gb = Stalled(7, 0);
  // No validation data means no early stopping, so all 7 rounds run.
  ASSERT_FALSE(gb.Fit(train.X, train.Y));
  EXPECT_EQ(gb.Programs.size(), 7u);
}

TEST(GradientBoosting, VerboseLines) {
  Data train = Quadratic(50, 4), val = Quadratic(30, 5);
  // Patience 2: round 1 improves, rounds 2 and 3 don't, so three lines print before the stop
  // message.
  GradientBoosting gb = Stalled(10, 2);
  std::string out;
  {
    platform::ConsoleCapture cap;
    ASSERT_FALSE(gb.Fit(train.X, train.Y, true, std::nullopt, val.X, val.Y));
    out = cap.Text();
  }
  // Each line is a clock time, the training and validation MSE to five decimals and the round
  // number.
  const std::regex line(R"(\d\d:\d\d:\d\d -- train mse: \d+\.\d{5} -- val mse: \d+\.\d{5} -- round (\d+)\n)");
  std::vector<std::string> rounds;
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) rounds.push_back((*it)[1]);
  EXPECT_EQ(rounds, (std::vector<std::string>{"1", "2", "3"})) << out;
  EXPECT_NE(out.find("-- round 3\nEarly stopping\n"), std::string::npos) << out;

  // Without validation data the lines carry only the training score, and with MonitorEvery 2 over
  // four rounds only rounds 1, 2 and 4 print.
  GradientBoosting quiet = Stalled(4, 2);
  quiet.MonitorEvery = 2;
  {
    platform::ConsoleCapture cap;
    ASSERT_FALSE(quiet.Fit(train.X, train.Y, true));
    out = cap.Text();
  }
  EXPECT_TRUE(std::regex_match(out, std::regex(R"((\d\d:\d\d:\d\d -- train mse: \d+\.\d{5} -- round [124]\n){3})")))
      << out;
}

TEST(GradientBoosting, SerialFormRoundTrip) {
  Data train = Quadratic(200, 6);
  GradientBoosting gb = Model(3, 6);
  ASSERT_FALSE(gb.Fit(train.X, train.Y));
  auto text = gb.MarshalJSON();
  ASSERT_FALSE(text.err) << text.err.text();

  platform::Json j;
  ASSERT_TRUE(platform::JsonParse(text.value, j));
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Keys come out in this fixed order.
  EXPECT_EQ(keys, (std::vector<std::string>{"n_rounds", "n_early_stopping_round", "learning_rate", "loss_metric",
                                            "row_sampling", "col_sampling", "programs", "steps", "used_columns",
                                            "val_scores", "train_scores", "y_mean"}));
  // Without column sampling the column lists are written as null, and row sampling keeps its
  // default of 0.
  EXPECT_TRUE(j["used_columns"].is_null());
  EXPECT_EQ(j["row_sampling"], 0);
  EXPECT_EQ(j["loss_metric"], "mse");
  EXPECT_EQ(j["programs"].size(), gb.Programs.size());

  auto back = GradientBoosting::UnmarshalJSON(text.value);
  ASSERT_FALSE(back.err) << back.err.text();
  EXPECT_EQ(back.value.NRounds, 3u);
  EXPECT_EQ(back.value.NEarlyStoppingRounds, 4u);
  EXPECT_EQ(back.value.Steps, gb.Steps);
  EXPECT_EQ(back.value.TrainScores, gb.TrainScores);
  EXPECT_EQ(back.value.YMean, gb.YMean);
  auto before = gb.Predict(train.X, false), after = back.value.Predict(train.X, false);
  ASSERT_FALSE(after.err) << after.err.text();
  // The restored model must predict exactly the same values.
  EXPECT_EQ(before.value, after.value);

  // One row at a time gives the same values as the whole data set.
  for (size_t i = 0; i < 20; ++i) {
    const std::vector<double> row{train.X[0][i], train.X[1][i], train.X[2][i]};
    auto r = back.value.PredictRow(row, false);
    ASSERT_FALSE(r.err);
    EXPECT_DOUBLE_EQ(r.value, after.value[i]);
    // Three one-element columns make a one-row data set.
    auto one = back.value.Predict({{row[0]}, {row[1]}, {row[2]}}, false);
    ASSERT_FALSE(one.err);
    EXPECT_DOUBLE_EQ(one.value[0], after.value[i]);
  }
}

TEST(GradientBoosting, ReadingChecksTheLoss) {
  // An mae model with no programs predicts y_mean for each of the two rows in its single column.
  auto mae = GradientBoosting::UnmarshalJSON(R"({"n_rounds":2,"loss_metric":"mae","programs":null,"y_mean":1.5})");
  ASSERT_FALSE(mae.err) << mae.err.text();
  EXPECT_EQ(mae.value.Loss->String(), "mae");
  auto p = mae.value.Predict({{0.1, 0.2}}, false);
  ASSERT_FALSE(p.err);
  EXPECT_EQ(p.value, (std::vector<double>{1.5, 1.5}));

  auto r2 = GradientBoosting::UnmarshalJSON(R"({"loss_metric":"r2"})");
  ASSERT_TRUE(r2.err);
  EXPECT_EQ(r2.err.text(), "The 'r2' metric can't be used for gradient boosting because it is not differentiable");

  // Metric names are matched case-sensitively, so "MSE" is unknown.
  auto unknown = GradientBoosting::UnmarshalJSON(R"({"loss_metric":"MSE"})");
  ASSERT_TRUE(unknown.err);
  EXPECT_EQ(unknown.err.text(), "Unknown metric name: 'MSE'");

  // A wrongly typed field or a non-object document is refused.
  EXPECT_TRUE(GradientBoosting::UnmarshalJSON(R"({"loss_metric":"mse","steps":"x"})").err);
  EXPECT_TRUE(GradientBoosting::UnmarshalJSON("[1]").err);
}

TEST(GradientBoosting, RefusesRowsWithTooFewColumns) {
  // A stored program reading x4 cannot predict a row of two values.
  auto gb =
      GradientBoosting::UnmarshalJSON(R"({"loss_metric":"mse","learning_rate":1,"steps":[1],"y_mean":0,"programs":[)"
                                      R"({"op":{"type":"var","value":"4","operands":[]},"loss_metric":"mse"}]})");
  ASSERT_FALSE(gb.err) << gb.err.text();
  // A program reading x4 needs five columns, so two-value rows fail one at a time or as a data
  // set.
  EXPECT_TRUE(gb.value.PredictRow(std::vector<double>{1, 2}, false).err);
  EXPECT_TRUE(gb.value.Predict({{1, 2}, {3, 4}}, false).err);
  auto ok = gb.value.PredictRow(std::vector<double>{0, 0, 0, 0, 7}, false);
  ASSERT_FALSE(ok.err);
  // With y_mean 0, step 1 and learning rate 1 the expected value is 0 - 1 × 1 × 7, so a round's
  // output is subtracted.
  EXPECT_EQ(ok.value, -7);
}

TEST(GradientBoosting, RefusesDataOfUnequalLengths) {
  Data d = Quadratic(40, 3);
  Data shortCol = d;
  shortCol.X[2].resize(30);
  GradientBoosting gb = Model(2, 3);
  gb.RowSampling = 0.5;
  // Column 2 holds 30 values against 40 targets, so fitting fails with a message giving both
  // lengths.
  Error e = gb.Fit(shortCol.X, shortCol.Y);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "Mismatched lengths: len(yTrue) != len(yPred) (40 != 30)");
  // A 39-value fourth argument, a short validation column and short data for prediction are each
  // refused.
  EXPECT_TRUE(gb.Fit(d.X, d.Y, false, std::vector<double>(39, 1.0)));
  EXPECT_TRUE(gb.Fit(d.X, d.Y, false, std::nullopt, shortCol.X, d.Y));
  EXPECT_TRUE(gb.Predict(shortCol.X, false).err);
}

// With a fourth, constant column, ColSampling 0.5 gives each round two distinct column indices
// below 4.
TEST(GradientBoosting, SamplesColumnsAndRows) {
  Data train = Quadratic(300, 7);
  train.X.push_back(std::vector<double>(300, 0.5));  // a fourth, useless column
  GradientBoosting gb = Model(4, 7);
  gb.ColSampling = 0.5;
  gb.RowSampling = 0.5;
  ASSERT_FALSE(gb.Fit(train.X, train.Y));
  ASSERT_EQ(gb.UsedCols.size(), gb.Programs.size());
  for (const auto& cols : gb.UsedCols) {
    ASSERT_EQ(cols.size(), 2u);
    EXPECT_NE(cols[0], cols[1]);
    EXPECT_LT(std::max(cols[0], cols[1]), 4u);
  }
  auto p = gb.Predict(train.X, false);
  ASSERT_FALSE(p.err);
  double mean = gb.YMean, base = 0;
  for (double y : train.Y) base += (y - mean) * (y - mean);
  base /= 300;
  // The baseline is the error of predicting YMean for every row.
  EXPECT_LT(Mse(train.Y, p.value), base);  // better than the mean alone
  // Same rounds one row at a time.
  const std::vector<double> row{train.X[0][5], train.X[1][5], train.X[2][5], train.X[3][5]};
  EXPECT_DOUBLE_EQ(gb.PredictRow(row, false).value, p.value[5]);
}

// Labels are 1 where y exceeds 3.5. Under log loss, Predict with true gives probabilities strictly
// between 0 and 1, and with false labels that are 1 exactly where the probability exceeds 0.5.
TEST(GradientBoosting, ClassificationLossPredictsProbabilitiesAndLabels) {
  Data d = Quadratic(200, 8);
  for (double& y : d.Y) y = y > 3.5 ? 1 : 0;
  GradientBoosting gb = Model(3, 8);
  gb.Loss = std::make_shared<engine::gp::LogLoss>();
  ASSERT_FALSE(gb.Fit(d.X, d.Y));
  auto proba = gb.Predict(d.X, true), labels = gb.Predict(d.X, false);
  ASSERT_FALSE(proba.err);
  for (size_t i = 0; i < d.Y.size(); ++i) {
    EXPECT_GT(proba.value[i], 0);
    EXPECT_LT(proba.value[i], 1);
    EXPECT_EQ(labels.value[i], proba.value[i] > 0.5 ? 1 : 0);
  }
}

TEST(GradientBoosting, AverageOfModelsPredictsTheMeanOfTheirPredictionsAndKeepsItsSerialForm) {
  Data train = Quadratic(200, 9);
  GradientBoosting a = Model(3, 9), b = Model(2, 10);
  b.LearningRate = 0.5;  // steps are scaled by each model's own rate
  ASSERT_FALSE(a.Fit(train.X, train.Y));
  ASSERT_FALSE(b.Fit(train.X, train.Y));
  b.YMean += 1;  // and starting values averaged
  const GradientBoosting* both[2] = {&a, &b};
  // The average holds every program of both models, and its predictions, read back from JSON, must
  // be the mean of theirs.
  auto avg = GradientBoosting::Average(both);
  ASSERT_FALSE(avg.err) << avg.err.text();
  EXPECT_EQ(avg.value.Programs.size(), a.Programs.size() + b.Programs.size());
  auto pa = a.Predict(train.X, false), pb = b.Predict(train.X, false);
  auto text = avg.value.MarshalJSON();
  ASSERT_FALSE(text.err) << text.err.text();
  auto back = GradientBoosting::UnmarshalJSON(text.value);
  ASSERT_FALSE(back.err) << back.err.text();
  auto pavg = back.value.Predict(train.X, false);
  ASSERT_FALSE(pavg.err) << pavg.err.text();
  for (size_t i = 0; i < train.Y.size(); ++i) EXPECT_NEAR(pavg.value[i], (pa.value[i] + pb.value[i]) / 2, 1e-9) << i;

  // Column-sampled models average only with models that have column lists too.
  GradientBoosting sampled = Model(2, 11);
  sampled.ColSampling = 0.5;
  ASSERT_FALSE(sampled.Fit(train.X, train.Y));
  const GradientBoosting* mixed[2] = {&a, &sampled};
  // A column-sampled model can't be averaged with one that has no column lists, and an empty list
  // of models is refused.
  EXPECT_TRUE(GradientBoosting::Average(mixed).err);
  EXPECT_TRUE(GradientBoosting::Average({}).err);
}

}  // namespace
