// The GP learner families and the regression training driver, called directly.
#include "training/regression.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/learner_fixture.h"
#include "learners/numerics.h"
#include "store/sealing.h"
#include "learners/programs.h"
#include "store/logtopic.h"
#include "training/keyed_run.h"
#include "training/steps.h"
#include "store/settings.h"
#include "store/registry.h"
#include "platform/consolelog.h"
#include "platform/fileio.h"
#include "platform/jsonw.h"
#include "platform/numfmt.h"

using namespace zolt;

namespace {

using learners::numerics::kNoAccuracy;
using Columns = learners::programs::Columns;

// y = 3 + 2 a + b on a grid of small integers: positive targets, exact ranges.
struct Data {
  Columns xcols, xtestcols;
  std::vector<double> ytrain, ytest;
};
Data LinearData(size_t train, size_t test) {
  Data d;
  d.xcols.assign(2, {});
  d.xtestcols.assign(2, {});
  for (size_t i = 0; i < train + test; ++i) {
    double a = static_cast<double>(i % 7) / 6, b = static_cast<double>((i * 3) % 5) / 4;
    double y = 3 + 2 * a + b;
    auto& cols = i < train ? d.xcols : d.xtestcols;
    cols[0].push_back(a);
    cols[1].push_back(b);
    (i < train ? d.ytrain : d.ytest).push_back(y);
  }
  return d;
}

double Variance(const std::vector<double>& v) {
  double m = 0, s = 0;
  for (double x : v) m += x;
  m /= static_cast<double>(v.size());
  for (double x : v) s += (x - m) * (x - m);
  return s / static_cast<double>(v.size());
}

// A regression CSV: Date, A, B, C, Sales with integer features.
std::string RegressionCsv(int rows, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> a(0, 100), b(0, 50), c(1, 20);
  std::normal_distribution<double> noise(0, 3);
  std::string s = "Date,A,B,C,Sales\n";
  for (int i = 0; i < rows; ++i) {
    int va = a(rng), vb = b(rng), vc = c(rng);
    s += "d" + std::to_string(i) + "," + std::to_string(va) + "," + std::to_string(vb) + "," + std::to_string(vc) +
         "," + platform::Fixed(60 + 2 * va + 3 * vb - vc + noise(rng), 3) + "\n";
  }
  return s;
}

// Boosting settings small enough for a test to fit in well under a second.
learners::programs::BoostingSettings SmallBoosting() {
  learners::programs::BoostingSettings c;
  c.parsimonyCoeff = 0.0005;
  c.pConst = 0.3;
  c.pFull = 0.5;
  c.pLeaf = 0.3;
  c.popSize = 12;
  c.nGenerations = 3;
  c.pHoistMut = 0.2;
  c.pSubtreeMut = 0.3;
  c.pPointMut = 0.3;
  c.pointMutRate = 0.3;
  c.pSubtreeCross = 0.4;
  c.nRounds = 5;
  c.learningRate = 0.1;
  c.seed = 3;
  return c;
}

// A GP configuration of the same kind.
const char* kSmallGp =
    R"({"LossMetric":null,"EvalMetric":null,"ParsimonyCoeff":0.00001,"PolishBest":true,"Funcs":"add,sub,mul,div",)"
    R"("ConstMin":-5,"ConstMax":5,"PConst":0.3,"PFull":0.5,"PLeaf":0.3,"MinHeight":2,"MaxHeight":4,)"
    R"("NPopulations":1,"NIndividuals":16,"NGenerations":8,"PHoistMutation":0.2,"PSubtreeMutation":0.3,)"
    R"("PPointMutation":0.3,"PointMutationRate":0.3,"PSubtreeCrossover":0.5,"RNG":null})";

class GpDriver : public learnertest::ModelsFolder {};

TEST_F(GpDriver, FirstTrainingStoresBothFilesAndAWorseLaterOneKeepsThem) {
  Data d = LinearData(30, 10);
  auto first = learners::programs::Run(d.xcols, d.ytrain, d.xtestcols, d.ytest, "/data/sales.csv", "y", 2, 2, 0, 0.8, dir());
  ASSERT_FALSE(first.err) << first.err.text();
  EXPECT_EQ(first.key, "sales_jsongp");
  EXPECT_EQ(first.runs, 2);
  ASSERT_EQ(first.results.size(), 2u);
  EXPECT_GE(first.results[0].mape, first.results[1].mape);  // best first
  // The stored program is the formula the front's rule selected.
  ASSERT_TRUE(first.selected);
  ASSERT_LT(*first.selected, first.front.size());
  EXPECT_DOUBLE_EQ(first.accuracy, first.front[*first.selected].testAccuracy);

  const std::string param = Read("sales_jsongp_.param");
  ASSERT_EQ(param.rfind("mape," + platform::Fixed(first.accuracy, 3) + "\n{", 0), 0u) << param;
  EXPECT_NE(param.back(), '\n');
  platform::Json cfg;
  ASSERT_TRUE(platform::JsonParse(param.substr(param.find('\n') + 1), cfg));
  EXPECT_TRUE(cfg["LossMetric"].is_null());
  EXPECT_TRUE(cfg["RNG"].is_null());
  EXPECT_EQ(cfg.begin().key(), "LossMetric");
  auto model = store::sealing::DecryptFile(Path("sales_jsongp"), store::ModelPassphrase());
  ASSERT_FALSE(model.err);
  platform::Json mj;
  ASSERT_TRUE(platform::JsonParse(model.value, mj));
  EXPECT_EQ(mj["flavor"], "vanilla");
  EXPECT_TRUE(mj["model"].contains("op"));
  EXPECT_EQ(mj["model"]["loss_metric"], "mse");

  // A stored model that nothing can beat: both files stay, its accuracy is returned.
  const std::string better = "mape,1.000" + param.substr(param.find('\n'));
  ASSERT_FALSE(platform::WriteFile(Path("sales_jsongp_.param"), better));
  const std::string modelBytes = Read("sales_jsongp");
  auto second = learners::programs::Run(d.xcols, d.ytrain, d.xtestcols, d.ytest, "/data/sales.csv", "y", 2, 2, 0, 0.8, dir());
  ASSERT_FALSE(second.err);
  EXPECT_DOUBLE_EQ(second.accuracy, 1.0);
  EXPECT_EQ(Read("sales_jsongp_.param"), better);
  EXPECT_EQ(Read("sales_jsongp"), modelBytes);
}

TEST_F(GpDriver, TwoTestRowsScoreNothingAndStoreNothing) {
  Data d = LinearData(20, 2);
  auto gp = learners::programs::Run(d.xcols, d.ytrain, d.xtestcols, d.ytest, "two.csv", "y", 2, 2, 0, 0.8, dir());
  EXPECT_DOUBLE_EQ(gp.accuracy, kNoAccuracy);
  for (const auto& r : gp.results) EXPECT_DOUBLE_EQ(r.mape, kNoAccuracy);
  EXPECT_FALSE(Exists("two_jsongp"));
  EXPECT_FALSE(Exists("two_jsongp_.param"));
}

TEST_F(GpDriver, StoredSettingsThatCannotRunAreReplacedByFreshOnes) {
  Data d = LinearData(30, 10);
  std::string cfg = kSmallGp;
  cfg.replace(cfg.find("\"NIndividuals\":16"), 17, "\"NIndividuals\":0");
  ASSERT_FALSE(platform::WriteFile(Path("z_jsongp_.param"), "mape,-1.000\n" + cfg));
  auto gp = learners::programs::Run(d.xcols, d.ytrain, d.xtestcols, d.ytest, "z.csv", "y", 1, 1, 0, 0.8, dir());
  ASSERT_EQ(gp.results.size(), 1u);
  EXPECT_TRUE(gp.results[0].model);
  EXPECT_GE(gp.results[0].bestconfig.NIndividuals, 10u);
  EXPECT_GT(gp.accuracy, -1);  // better than the stored -1, so stored
  EXPECT_TRUE(Exists("z_jsongp"));

  learners::programs::BoostingSettings zero = SmallBoosting();
  zero.popSize = 0;
  ASSERT_FALSE(platform::WriteFile(Path("z_jsongb_.param"), "mape,-1.000\n" + learners::programs::ParamText(zero)));
  Data small = LinearData(12, 4);  // fresh boosting settings can be costly: keep the data tiny
  auto gb = learners::programs::SearchBoosting(small.xcols, small.ytrain, small.xtestcols, small.ytest, "z.csv", "y", 1, 1, 1, 0.8, dir());
  ASSERT_EQ(gb.results.size(), 1u);
  EXPECT_GE(gb.results[0].bestconfig.popSize, 20u);
}

TEST_F(GpDriver, ParameterTextWithTrailingLineBreakReadsAsEmpty) {
  ASSERT_FALSE(platform::WriteFile(Path("k_jsongp_.param"), "mape,0.500\n{\"Funcs\":\"add\"}\n"));
  auto p = learners::programs::readparams(dir(), "k_jsongp");
  EXPECT_EQ(p.err.text(), "Error: Empty model parameters");
  EXPECT_DOUBLE_EQ(p.value.accuracy, -1);

  ASSERT_FALSE(platform::WriteFile(Path("k_jsongp_.param"), "mape,0.500\n{\"Funcs\":\"add\",\"NIndividuals\":12}"));
  p = learners::programs::readparams(dir(), "k_jsongp");
  ASSERT_FALSE(p.err);
  EXPECT_DOUBLE_EQ(p.value.accuracy, 0.5);
  EXPECT_EQ(p.value.config.Funcs, "add");
  EXPECT_EQ(p.value.config.NIndividuals, 12u);
  ASSERT_TRUE(p.value.config.LossMetric);
  EXPECT_EQ(p.value.config.LossMetric->String(), "mse");

  // Only the line feed is dropped: a carriage return spoils the accuracy.
  ASSERT_FALSE(platform::WriteFile(Path("k_jsongp_.param"), "mape,0.500\r\n{\"Funcs\":\"add\"}"));
  EXPECT_DOUBLE_EQ(learners::programs::readparams(dir(), "k_jsongp").value.accuracy, 0);
}

// A missing parameter file (a first training) is told apart from a damaged or
// unreadable one by its code, never by its text.
TEST_F(GpDriver, ParameterFileErrorsCarryTheirKind) {
  using Code = platform::Error::Code;
  EXPECT_EQ(learners::programs::readparams(dir(), "none_jsongp").err.code(), Code::kNotFound);
  EXPECT_EQ(learners::programs::readparamsGB(dir(), "none_jsongb").err.code(), Code::kNotFound);
  struct Case {
    const char* text;
    Code gp, gb;
  };
  const Case cases[] = {
      {"mape0.5\n{}", Code::kCorrupt, Code::kCorrupt},  // no accuracy line
      {"mape,0.5\n", Code::kCorrupt, Code::kCorrupt},   // no settings
      {"mape,0.5\n{x", Code::kNone, Code::kCorrupt},    // plain: default settings
      {"mape,0.5\n{\"popSize\":3}", Code::kNone, Code::kNone},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(platform::WriteFile(Path("c_jsongp_.param"), c.text));
    ASSERT_FALSE(platform::WriteFile(Path("c_jsongb_.param"), c.text));
    EXPECT_EQ(learners::programs::readparams(dir(), "c_jsongp").err.code(), c.gp) << c.text;
    EXPECT_EQ(learners::programs::readparamsGB(dir(), "c_jsongb").err.code(), c.gb) << c.text;
  }
  std::filesystem::create_directory(Path("d_jsongp_.param"));
  EXPECT_EQ(learners::programs::readparams(dir(), "d_jsongp").err.code(), Code::kIo);
}

TEST_F(GpDriver, BoostingParameterTextHasItsFixedLayoutAndReadsBack) {
  learners::programs::BoostingSettings c;
  c.parsimonyCoeff = 0.0005;
  c.pConst = 0.25;
  c.pFull = 0.5;
  c.pLeaf = 0.125;
  c.popSize = 33;
  c.nGenerations = 7;
  c.pHoistMut = 0.1;
  c.pSubtreeMut = 0.2;
  c.pPointMut = 0.3;
  c.pointMutRate = 0.4;
  c.pSubtreeCross = 0.05;
  c.nRounds = 22;
  c.learningRate = 0.1;
  c.seed = 3;
  const std::string text = learners::programs::ParamText(c);
  EXPECT_EQ(text,
            "{\"flavor\":\"boosting\",\"lossName\":\"mse\",\"evalName\":\"\",\"parsimonyCoeff\":0.0005000,"
            "\"polishBest\":\"true\",\"funcs\":\"min,max,add,sub,mul\",\"constMin\":-5.0000000,"
            "\"constMax\":5.0000000, \"pConst\":0.2500000, \"pFull\":0.5000000, \"pLeaf\":0.1250000, "
            "\"minHeight\":3, \"maxHeight\":5, \"nPops\":1, \"popSize\":33,\"nGenerations\":7, "
            "\"pHoistMut\":0.1000000, \"pSubtreeMut\":0.2000000, \"pPointMut\":0.3000000, "
            "\"pointMutRate\":0.4000000, \"pSubtreeCross\":0.0500000, \"nRounds\":22,\"nEarlyStoppingRounds\":4,"
            "\"learningRate\":0.1000000,\"lineSearch\":\"true\",\"rowSampling\":1.0,\"colSampling\":1.0,"
            "\"useBestRounds\":\"true\",\"monitorEvery\":1,\"seed\":3,\"ignoredCols\":\"\"}");

  ASSERT_FALSE(learners::programs::storeparamsGB(dir(), "k_jsongb", text, 0.91234));
  EXPECT_EQ(Read("k_jsongb_.param"), "mape,0.912\n" + text);
  auto back = learners::programs::readparamsGB(dir(), "k_jsongb");
  ASSERT_FALSE(back.err);
  EXPECT_DOUBLE_EQ(back.value.accuracy, 0.912);
  EXPECT_EQ(learners::programs::ParamText(back.value.cmd), text);
}

TEST_F(GpDriver, FreshAndPerturbedBoostingSettingsStayInTheirRanges) {
  for (int i = 0; i < 20; ++i) {
    auto f = learners::programs::newFitCmd(false);
    EXPECT_GE(f.cmd.popSize, 20u);
    EXPECT_LE(f.cmd.popSize, 70u);
    EXPECT_GE(f.cmd.nGenerations, 3u);
    EXPECT_LE(f.cmd.nGenerations, 10u);
    EXPECT_GE(f.cmd.nRounds, 30u);
    EXPECT_LE(f.cmd.nRounds, 150u);
    EXPECT_GE(f.cmd.learningRate, 0.001);
    EXPECT_LT(f.cmd.learningRate, 0.115);
    EXPECT_GE(f.cmd.seed, 0);
    EXPECT_LE(f.cmd.seed, 10);
    EXPECT_EQ(f.text, learners::programs::ParamText(f.cmd));
    auto p = learners::programs::newFitCmd(true, f.cmd);
    EXPECT_GE(p.cmd.popSize, f.cmd.popSize / 2);
    EXPECT_LE(p.cmd.popSize, static_cast<unsigned>(1.5 * f.cmd.popSize));
    EXPECT_GE(p.cmd.learningRate, 0.5 * f.cmd.learningRate);
    EXPECT_LE(p.cmd.learningRate, 1.5 * f.cmd.learningRate);
    EXPECT_EQ(p.cmd.funcs, "min,max,add,sub,mul");
    EXPECT_EQ(p.cmd.maxHeight, 5u);
  }
}

// An unreadable parameter file is a fresh search whose best model replaces it,
// so the family works again from this training on.
TEST_F(GpDriver, UnreadableBoostingParameterFileIsTreatedAsAbsent) {
  for (const char* body : {"mape,0.500\n42", "mape,0.990\n{not json", "mape 0.990\n{}"}) {
    ASSERT_FALSE(platform::WriteFile(Path("bad_jsongb_.param"), body));
    Data d = LinearData(20, 5);
    platform::ConsoleCapture capture;
    auto gb = learners::programs::SearchBoosting(d.xcols, d.ytrain, d.xtestcols, d.ytest, "bad.csv", "y", 1, 1, 1, 0.8, dir());
    const std::string console = capture.Text();
    ASSERT_FALSE(gb.err) << body << ": " << gb.err.text();
    ASSERT_EQ(gb.results.size(), 1u) << body;
    EXPECT_GT(gb.accuracy, 0) << body;
    EXPECT_NE(console.find("WARN [Rungb - unreadable parameter file " + Path("bad_jsongb_.param")), std::string::npos)
        << console;
    EXPECT_EQ(Read("bad_jsongb_.param"), "mape," + platform::Fixed(gb.accuracy, 3) + "\n" + gb.results[0].sbfit);
    EXPECT_TRUE(Exists("bad_jsongb"));
  }
}

TEST_F(GpDriver, BoostingStartsFromStoredSettingsAndStoresAModelThatPredictsLikeTheFit) {
  Data d = LinearData(30, 10);
  const std::string stored = learners::programs::ParamText(SmallBoosting());
  ASSERT_FALSE(platform::WriteFile(Path("b_jsongb_.param"), "mape,-1.000\n" + stored));
  auto gb = learners::programs::SearchBoosting(d.xcols, d.ytrain, d.xtestcols, d.ytest, "b.csv", "y", 1, 1, 1, 0.8, dir());
  ASSERT_FALSE(gb.err) << gb.err.text();
  ASSERT_EQ(gb.results.size(), 1u);
  ASSERT_TRUE(gb.results[0].model);
  EXPECT_EQ(gb.results[0].sbfit, stored);  // run 1 takes the stored settings
  EXPECT_GT(gb.accuracy, -1);
  EXPECT_EQ(Read("b_jsongb_.param"), "mape," + platform::Fixed(gb.accuracy, 3) + "\n" + stored);

  auto loaded = learners::programs::LoadModel(Path("b_jsongb"));
  ASSERT_FALSE(loaded.err) << loaded.err.text();
  ASSERT_TRUE(loaded.value.boosting);
  auto direct = gb.results[0].model->Predict({{d.xtestcols[0][0]}, {d.xtestcols[1][0]}}, false);
  ASSERT_FALSE(direct.err);
  const std::string text = platform::Shortest(d.xtestcols[0][0]) + "," + platform::Shortest(d.xtestcols[1][0]);
  auto p = learners::programs::Predict("b_jsongb", text, 0, dir(), "", "");
  ASSERT_FALSE(p.err) << p.err.text();
  EXPECT_NEAR(p.value, direct.value[0], 1e-9);
}

// The test rows only score the fitted model: its rounds, early stopping and
// validation scores do not depend on them.
TEST_F(GpDriver, BoostingValidatesOnTheEndOfTheTrainingRows) {
  Data d = LinearData(40, 10);
  std::vector<double> otherTest(d.ytest.size(), 1e6);
  auto a = learners::programs::FitBoostingRun(SmallBoosting(), d.xcols, d.ytrain, d.xtestcols, d.ytest, 0.8);
  auto b = learners::programs::FitBoostingRun(SmallBoosting(), d.xcols, d.ytrain, d.xtestcols, otherTest, 0.8);
  ASSERT_FALSE(a.err) << a.err.text();
  ASSERT_FALSE(b.err) << b.err.text();
  EXPECT_FALSE(a.model->ValScores.empty());
  EXPECT_EQ(a.model->ValScores, b.model->ValScores);
  EXPECT_EQ(a.model->Steps, b.model->Steps);
  // The last fifth of the training rows is the validation data.
  auto tail = a.model->Predict(
      {{d.xcols[0].begin() + 32, d.xcols[0].end()}, {d.xcols[1].begin() + 32, d.xcols[1].end()}}, false);
  ASSERT_FALSE(tail.err);
  double mse = 0;
  for (size_t i = 0; i < 8; ++i) mse += (tail.value[i] - d.ytrain[32 + i]) * (tail.value[i] - d.ytrain[32 + i]);
  EXPECT_NEAR(a.model->ValScores.back(), mse / 8, 1e-9);
}

TEST_F(GpDriver, SmallLearningRatesCanStillTakeAFullStep) {
  // With rate 0.002 a round that fits its gradient needs a step near
  // 0.5 / 0.002 = 250; a search capped at 10 moves 2 % of the way per round.
  Data d = LinearData(40, 10);
  learners::programs::BoostingSettings c = SmallBoosting();
  c.learningRate = 0.002;
  c.nRounds = 1;
  auto fit = learners::programs::FitBoostingRun(c, d.xcols, d.ytrain, d.xtestcols, d.ytest, 0.8);
  ASSERT_FALSE(fit.err) << fit.err.text();
  ASSERT_EQ(fit.model->Steps.size(), 1u);
  EXPECT_GT(fit.model->Steps[0], 10);
  EXPECT_LE(fit.model->Steps[0], 500);
  EXPECT_LT(fit.model->TrainScores[0], 0.5 * Variance(d.ytrain));
}

TEST_F(GpDriver, BoostingFirstTrainingDrawsFreshSettingsAndStoresTheBest) {
  Data d = LinearData(12, 4);
  auto gb = learners::programs::SearchBoosting(d.xcols, d.ytrain, d.xtestcols, d.ytest, "f.csv", "y", 1, 1, 1, 0.8, dir());
  ASSERT_FALSE(gb.err) << gb.err.text();
  ASSERT_EQ(gb.results.size(), 1u);
  ASSERT_TRUE(gb.results[0].model);
  EXPECT_EQ(Read("f_jsongb_.param"), "mape," + platform::Fixed(gb.accuracy, 3) + "\n" + gb.results[0].sbfit);
  EXPECT_TRUE(Exists("f_jsongb"));
}

TEST_F(GpDriver, PredictReadsInputScalesAndHandlesOddModels) {
  Data d = LinearData(30, 10);
  auto gp = learners::programs::Run(d.xcols, d.ytrain, d.xtestcols, d.ytest, "p.csv", "y", 1, 1, 0, 0.8, dir());
  ASSERT_FALSE(gp.err);
  auto model = learners::programs::LoadModel(Path("p_jsongp"));
  ASSERT_FALSE(model.err);
  ASSERT_TRUE(model.value.program);
  const double want = learners::programs::PredictRow(model.value, std::vector<double>{0.2, 0.7}, "", "").value;

  EXPECT_DOUBLE_EQ(learners::programs::Predict("p_jsongp", "0.2,0.7", 0, dir(), "", "").value, want);
  // A blank after the comma makes the second piece no number: it reads as 0.
  EXPECT_DOUBLE_EQ(learners::programs::Predict("p_jsongp", "0.2, 0.7", 0, dir(), "", "").value,
                   learners::programs::PredictRow(model.value, std::vector<double>{0.2, 0}, "", "").value);
  // Raw inputs are scaled with the min/max string: 2.4 and 6.6 against 2:4 and 1:9.
  EXPECT_NEAR(learners::programs::Predict("p_jsongp", "2.4,6.6", 0, dir(), "2.000:4.000,1.000:9.000", "").value, want, 1e-9);

  // The deploy flag reads the deploy folder.
  auto missing = learners::programs::Predict("p_jsongp", "0.2,0.7", 1, dir(), "", "");
  EXPECT_TRUE(missing.err);
  EXPECT_DOUBLE_EQ(missing.value, -1);

  // A flavor the service does not know predicts -1 without an error.
  ASSERT_FALSE(store::sealing::EncryptFile(Path("odd_jsongp"), R"({"flavor":"forest","model":{}})",
                                                store::ModelPassphrase()));
  auto odd = learners::programs::Predict("odd_jsongp", "0.2,0.7", 0, dir(), "", "");
  EXPECT_FALSE(odd.err);
  EXPECT_DOUBLE_EQ(odd.value, -1);
}

// A stored program reads the columns it read when it was written: files
// without the Var-rule member read column 0 for Var 1, newer ones column 1.
TEST_F(GpDriver, VarOneReadsItsOwnColumnExceptInOlderFiles) {
  const std::string x1 = R"({"type":"var","value":"1","operands":[]})";
  const std::string program = R"({"op":)" + x1 + R"(,"loss_metric":"mse"})";
  const std::string boosting = R"({"n_rounds":1,"n_early_stopping_round":4,"learning_rate":1,"loss_metric":"mse",)"
                               R"("row_sampling":0,"col_sampling":0,"programs":[)" +
                               program +
                               R"(],"steps":[1],"used_columns":null,"val_scores":[],"train_scores":[],)"
                               R"("y_mean":0})";
  struct Case {
    const char* name;
    std::string file;
    std::string input;
    double want;
  };
  const Case cases[] = {
      {"older program", R"({"flavor":"vanilla","model":)" + program + "}", "0.2,0.7", 0.2},
      {"newer program", R"({"flavor":"vanilla","model":)" + program + R"(,"varcolumns":"index"})", "0.2,0.7", 0.7},
      {"older boosting", R"({"flavor":"boosting","model":)" + boosting + "}", "0.2,0.7", -0.2},
      {"older boosting, one feature", R"({"flavor":"boosting","model":)" + boosting + "}", "0.2", -0.2},
      {"newer boosting", R"({"flavor":"boosting","model":)" + boosting + R"(,"varcolumns":"index"})", "0.2,0.7", -0.7},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(store::sealing::EncryptFile(Path("v_jsongp"), c.file, store::ModelPassphrase()));
    auto p = learners::programs::Predict("v_jsongp", c.input, 0, dir(), "", "");
    ASSERT_FALSE(p.err) << c.name << ": " << p.err.text();
    EXPECT_DOUBLE_EQ(p.value, c.want) << c.name;
  }

  // Files written now carry the member, so their Var 1 reads column 1.
  Data d = LinearData(30, 10);
  ASSERT_FALSE(learners::programs::Run(d.xcols, d.ytrain, d.xtestcols, d.ytest, "w.csv", "y", 1, 1, 0, 0.8, dir()).err);
  auto plain = store::sealing::DecryptFile(Path("w_jsongp"), store::ModelPassphrase());
  ASSERT_FALSE(plain.err);
  EXPECT_NE(plain.value.find(R"("varcolumns":"index")"), std::string::npos);
}

// Programs can use the second feature: y = 10 + 5 x1.
TEST_F(GpDriver, ProgramsReadTheSecondFeature) {
  Columns x(2), xt(2);
  std::vector<double> y, yt;
  for (int i = 0; i < 60; ++i) {
    const double a = (i % 7) / 6.0, b = ((i * 5) % 11) / 10.0;
    auto& cols = i < 45 ? x : xt;
    cols[0].push_back(a);
    cols[1].push_back(b);
    (i < 45 ? y : yt).push_back(10 + 5 * b);
  }
  std::string search = kSmallGp;
  search.replace(search.find(R"("NIndividuals":16,"NGenerations":8)"), 34, R"("NIndividuals":60,"NGenerations":30)");
  ASSERT_FALSE(platform::WriteFile(Path("s_jsongp_.param"), "mape,-1.000\n" + search));
  // Runs draw clock-seeded sources, and one search misses about one time in
  // five; the best of three rarely does.
  auto gp = learners::programs::Run(x, y, xt, yt, "s.csv", "y", 3, 3, 0, 0.8, dir());
  ASSERT_FALSE(gp.err) << gp.err.text();
  // Without the second feature the best a program can do is about 0.9 (the mean).
  EXPECT_GT(gp.accuracy, 0.95);
}

TEST(DriverSelection, TiesGoToTheFixedOrderAndOnlyStrictlyBetterReplaces) {
  using S = training::regression::FamilyScore;
  struct Case {
    double lrg, lgr, gp, gb, rdg;
    size_t want;
  };
  const Case cases[] = {
      {0.91, 0.90, 0.91, 0.91, 0.91, 2},                              // all tied: genetic program
      {0.90, 0.90, 0.90, 0.91, 0.91, 3},                              // boosting before ridge
      {0.70, kNoAccuracy, kNoAccuracy, kNoAccuracy, kNoAccuracy, 0},  // only least squares
      {0.80, 0.85, 0.10, 0.20, 0.85, 1},                              // linear gradient before ridge
      {0.95, 0.85, 0.10, 0.20, 0.85, 0},
      {0.50, 0.50, 0.50, 0.50, 0.60, 4},
  };
  for (const Case& c : cases) {
    S s[5] = {{"a", "", c.lrg}, {"b", "", c.lgr}, {"c", "", c.gp}, {"d", "", c.gb}, {"e", "", c.rdg}};
    EXPECT_EQ(training::regression::ChooseBest(s), c.want) << c.lrg << " " << c.lgr << " " << c.gp << " " << c.gb << " " << c.rdg;
  }
}

// A family whose squared error on the test rows is more than 1.5 times the
// lowest (by R²) cannot win on the forecast accuracy, which skips rows with a
// zero target or an error above 100 %; families without an R² are not judged.
TEST(DriverSelection, FamiliesFarBehindOnSquaredErrorCannotWin) {
  using S = training::regression::FamilyScore;
  const double nan = std::nan("");
  struct Case {
    double acc[6], r2[6];
    size_t want;
  };
  const Case cases[] = {
      {{0.80, 0.70, 0.85, 0.70, 0.70, 0.84}, {0.90, 0.80, -5.5, 0.85, 0.85, 0.96}, 5},  // gp far behind: trees
      {{0.80, 0.70, 0.85, 0.70, 0.70, 0.84}, {0.90, 0.80, 0.95, 0.85, 0.85, 0.96}, 2},  // gp close enough: gp
      {{0.80, 0.70, 0.85, 0.70, 0.70, 0.84}, {nan, nan, nan, nan, nan, nan}, 2},        // nothing known: as before
      {{0.80, 0.90, 0.85, 0.70, 0.70, 0.84}, {0.90, 0.50, nan, 0.85, 0.85, 0.91}, 2},   // unknown R² still competes
  };
  for (const Case& c : cases) {
    S s[6];
    for (size_t i = 0; i < 6; ++i) s[i] = {"f", "", c.acc[i], c.r2[i]};
    EXPECT_EQ(training::regression::ChooseBest(s), c.want) << c.r2[2];
  }
}

TEST(DriverSelection, RowTextUsesSixDecimalsForOneFeatureAndFiveForSeveral) {
  EXPECT_EQ(training::regression::RowText(std::vector<double>{0.25}), "0.250000");
  EXPECT_EQ(training::regression::RowText(std::vector<double>{0.25, 1, -0.333333333}), "0.25000,1.00000,-0.33333");
}

TEST(LogTopic, PublishesOnlyWithATopicAndBuildsTheServiceLogMessage) {
  std::vector<std::string> sent;
  store::logtopic::SetSender(
      [&](const std::string& servers, const std::string& topic, const std::string& msg,
          const store::logtopic::ProducerConfig&) { sent.push_back(servers + "|" + topic + "|" + msg); });
  store::logtopic::Target t;
  t.servers = "127.0.0.1:9092";
  t.host = "edge1";
  t.port = 9000;
  store::logtopic::Publish(t, "no topic");
  EXPECT_TRUE(sent.empty());
  t.topic = "logs";
  store::logtopic::Publish(t, R"([x] INFO [C:\data "q"])");
  store::logtopic::SetSender(nullptr);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0],
            R"(127.0.0.1:9092|logs|{"MESSAGE":"[x] INFO [C:\\data \"q\"]","SERVICE":"ZOLT","HOST":"edge1","PORT":9000,)"
            R"("KAFKA_CONNECT_BOOTSTRAP_SERVERS":"127.0.0.1:9092"})");
}

// TrainRegression writes the registry into the working directory: run it inside the temp folder.
class RegressionDriver : public learnertest::WorkingFolder {
 protected:
  void SetUp() override {
    learnertest::WorkingFolder::SetUp();
    ASSERT_FALSE(platform::WriteFile("sales.csv", RegressionCsv(80, 7)));
    // Small searches for the GP families: run 1 starts from the stored settings.
    ASSERT_EQ(::mkdir("models", 0755), 0);
    ASSERT_FALSE(platform::WriteFile("models/sales_jsongp_.param", std::string("mape,-1.000\n") + kSmallGp));
    ASSERT_FALSE(platform::WriteFile("models/sales_jsongb_.param", "mape,-1.000\n" + learners::programs::ParamText(SmallBoosting())));
  }
  training::regression::RegressionTrainingArgs Args() const {
    training::regression::RegressionTrainingArgs a;
    a.filename = "sales.csv";
    a.depvar = "SALES";
    a.modelruns = 1;
    a.trainingdatafilepath = "./models";
    return a;
  }
};

// The leaderboard entry of one family after a training.
platform::Json Board(const std::string& family) {
  platform::Json board;
  EXPECT_TRUE(platform::JsonParse(platform::ReadFile("models/sales_json_leaderboard.json").value, board));
  for (const auto& row : board["Families"])
    if (row["Family"] == family) return row;
  return {};
}

// Every training writes the leaderboard: each family in training order with its
// test accuracy, whether it kept its stored model, its model key and its time.
TEST_F(RegressionDriver, LeaderboardListsEveryFamilyInTrainingOrder) {
  auto r = training::regression::TrainRegression(Args());
  ASSERT_FALSE(r.err) << r.err.text();
  platform::Json board;
  ASSERT_TRUE(platform::JsonParse(platform::ReadFile("models/sales_json_leaderboard.json").value, board));
  EXPECT_EQ(board["Algokey"], "sales_json");
  const char* names[] = {"Linear Regression", "Linear Gradient",  "Gradient Program",
                         "Gradient Boosting", "Ridge Regression", "Boosted Trees"};
  const char* keys[] = {"sales_jsonlrg", "sales_jsonlgr", "sales_jsongp",
                        "sales_jsongb",  "sales_jsonrdg", "sales_jsonbt"};
  ASSERT_EQ(board["Families"].size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    const auto& row = board["Families"][i];
    EXPECT_EQ(row["Family"], names[i]);
    EXPECT_EQ(row["Key"], keys[i]);
    EXPECT_EQ(row["Model"], "new") << names[i];
    EXPECT_TRUE(row["Accuracy"].is_number()) << names[i];
    EXPECT_GE(row["Seconds"].get<double>(), 0);
    // R² of the stored model on the test rows, beside the forecast accuracy.
    EXPECT_TRUE(row["R2"].is_number()) << names[i];
  }
}

// y = A B + C without noise: the genetic program's row lists its front of
// formulas (complexity rising, validation R² rising), and the one selected and
// stored is the simplest that states the law, written with the file's names.
class LawDriver : public learnertest::WorkingFolder {};

TEST_F(LawDriver, LeaderboardListsTheFrontOfFormulasOfTheGeneticProgram) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(1, 5);
  std::string csv = "Date,A,B,C,Y\n";
  for (int i = 0; i < 160; ++i) {
    const double a = u(rng), b = u(rng), c = u(rng);
    csv += "d" + std::to_string(i) + "," + platform::Shortest(a) + "," + platform::Shortest(b) + "," +
           platform::Shortest(c) + "," + platform::Shortest(a * b + c) + "\n";
  }
  ASSERT_FALSE(platform::WriteFile("law.csv", csv));
  ASSERT_EQ(::mkdir("models", 0755), 0);
  std::string gp = kSmallGp;
  gp.replace(gp.find("\"MinHeight\":2"), 13, "\"MinHeight\":1");
  gp.replace(gp.find("\"NIndividuals\":16"), 17, "\"NIndividuals\":300");
  gp.replace(gp.find("\"NGenerations\":8"), 16, "\"NGenerations\":40");
  ASSERT_FALSE(platform::WriteFile("models/law_jsongp_.param", "mape,-1.000\n" + gp));
  ASSERT_FALSE(platform::WriteFile("models/law_jsongb_.param", "mape,-1.000\n" + learners::programs::ParamText(SmallBoosting())));
  training::regression::RegressionTrainingArgs a;
  a.filename = "law.csv";
  a.depvar = "Y";
  a.modelruns = 2;
  a.trainingdatafilepath = "./models";
  auto r = training::regression::TrainRegression(a);
  ASSERT_FALSE(r.err) << r.err.text();

  platform::Json board;
  ASSERT_TRUE(platform::JsonParse(platform::ReadFile("models/law_json_leaderboard.json").value, board));
  EXPECT_EQ(board["Winner"], "Gradient Program");
  platform::Json row;
  for (const auto& family : board["Families"]) {
    if (family["Family"] == "Gradient Program")
      row = family;
    else
      EXPECT_FALSE(family.contains("Front")) << family["Family"];
  }
  ASSERT_TRUE(row.contains("Front")) << row.dump();
  const auto& front = row["Front"];
  ASSERT_FALSE(front.empty());
  int selected = -1;
  for (size_t i = 0; i < front.size(); ++i) {
    const auto& f = front[i];
    ASSERT_TRUE(f["ValidationR2"].is_number()) << f.dump();
    if (i > 0) {
      EXPECT_GT(f["Complexity"].get<int>(), front[i - 1]["Complexity"].get<int>()) << front.dump();
      EXPECT_GT(f["ValidationR2"].get<double>(), front[i - 1]["ValidationR2"].get<double>()) << front.dump();
    }
    for (const char* member : {"ValidationAccuracy", "TestAccuracy", "TestR2"})
      EXPECT_TRUE(f[member].is_number()) << member << " " << f.dump();
    if (f["Selected"].get<bool>()) {
      EXPECT_EQ(selected, -1) << "two selected: " << front.dump();
      selected = static_cast<int>(i);
    }
  }
  ASSERT_GE(selected, 0) << front.dump();
  const auto& law = front[static_cast<size_t>(selected)];
  // The law on the validation and the test rows, and every simpler formula short of it.
  EXPECT_GT(law["ValidationR2"].get<double>(), 1 - 1e-9) << law.dump();
  EXPECT_GT(law["TestR2"].get<double>(), 1 - 1e-9) << law.dump();
  // (A near law, R² 0.999999 with fitted constants, may sit just before it.)
  for (int i = 0; i < selected; ++i)
    EXPECT_LT(front[static_cast<size_t>(i)]["ValidationR2"].get<double>(), 1 - 1e-9) << front.dump();
  const std::string text = law["Formula"];
  // The search may write the law in another exact form ((B/C)*A*C + C).
  for (const char* name : {"A", "B", "C"}) EXPECT_NE(text.find(name), std::string::npos) << text;
  // The stored model is the selected formula: the family's accuracy is its test accuracy.
  EXPECT_EQ(row["Model"], "new");
  EXPECT_DOUBLE_EQ(row["Accuracy"].get<double>(), law["TestAccuracy"].get<double>());
  EXPECT_DOUBLE_EQ(row["ValidationAccuracy"].get<double>(), law["ValidationAccuracy"].get<double>());
}

// Through the keyed run every file of a training waits under a temporary name
// until the training ends; the leaderboard still tells a new model from a kept
// one, in the first training and in a retraining: a family's model file
// changed exactly when its row says "new". The winner is the record's family,
// and boosting and the genetic program show their validation accuracy when
// they stored a new model.
TEST_F(RegressionDriver, LeaderboardMarksNewAndKeptModelsUnderStagedWrites) {
  for (int round = 1; round <= 2; ++round) {
    std::map<std::string, std::string> before;
    for (const char* suffix : {"lrg", "lgr", "gp", "gb", "rdg", "bt"})
      before[suffix] = platform::ReadFile(std::string("models/sales_json") + suffix).value;
    auto r = training::RunRegressionTraining(Args());
    ASSERT_FALSE(r.err) << r.err.text();
    platform::Json board, record;
    ASSERT_TRUE(platform::JsonParse(platform::ReadFile("models/sales_json_leaderboard.json").value, board));
    ASSERT_TRUE(platform::JsonParse(r.json, record));
    EXPECT_EQ(board["Winner"], record["MachineLearningAlgorithm"]) << "training " << round;
    for (const auto& row : board["Families"]) {
      const std::string key = row["Key"];
      const std::string suffix = key.substr(std::string("sales_json").size());
      const bool changed = platform::ReadFile("models/" + key).value != before[suffix];
      ASSERT_TRUE(row["Accuracy"].is_number()) << key;
      EXPECT_EQ(row["Model"], changed ? "new" : "kept") << key << " in training " << round;
      if (round == 1) {
        EXPECT_EQ(row["Model"], "new") << key;
      }
      const bool validated = (suffix == "gb" || suffix == "gp") && row["Model"] == "new";
      EXPECT_EQ(row["ValidationAccuracy"].is_number(), validated) << key << " in training " << round;
      if (row["Family"] == board["Winner"]) {
        EXPECT_NE(row["Model"], "none");
      }
    }
    // The same data scores the same least-squares fit, which is not better than itself.
    if (round == 2) {
      EXPECT_EQ(Board("Linear Regression")["Model"], "kept");
    }
  }
}

// A stored model competes only when it was trained with the same ranges and
// features as the new training; otherwise it is replaced, so the info file's
// ranges always describe the model that is served.
TEST_F(RegressionDriver, StoredModelCompetesOnlyUnderTheSameRanges) {
  ASSERT_FALSE(training::regression::TrainRegression(Args()).err);
  // A stored ridge model that claims to be perfect.
  ASSERT_FALSE(platform::WriteFile("models/sales_jsonrdg_.param", "penalty,0.500,mape,1.000"));
  ASSERT_FALSE(training::regression::TrainRegression(Args()).err);
  EXPECT_EQ(Board("Ridge Regression")["Model"], "kept");
  EXPECT_EQ(Board("Ridge Regression")["Accuracy"], 1.0);

  // The same file name with other data: other ranges (a wider first feature), then
  // other features (a renamed column), so the claim no longer counts.
  const std::string csv = RegressionCsv(80, 7);
  const size_t header = csv.find('\n') + 1;
  const std::string variants[] = {csv.substr(0, header) + "d_wide,500,10,5,1100.000\n" + csv.substr(header),
                                  "Date,A,B,D,Sales\n" + csv.substr(header)};
  for (const std::string& other : variants) {
    ASSERT_FALSE(platform::WriteFile("sales.csv", other));
    ASSERT_FALSE(platform::WriteFile("models/sales_jsonrdg_.param", "penalty,0.500,mape,1.000"));
    auto r = training::regression::TrainRegression(Args());
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(Board("Ridge Regression")["Model"], "new");
    EXPECT_LT(Board("Ridge Regression")["Accuracy"].get<double>(), 1.0);
    for (const char* family : {"Linear Regression", "Linear Gradient", "Gradient Program", "Gradient Boosting"})
      EXPECT_NE(Board(family)["Model"], "kept") << family;
  }
}

TEST_F(RegressionDriver, ThresholdAboveTheBestStoresNothing) {
  auto a = Args();
  a.minaccuracy = "99.99";
  auto r = training::regression::TrainRegression(a);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text().rfind("Prediction Accuracy below threshold skipping model: Prediction Accuracy of Model=", 0),
            0u)
      << r.err.text();
  EXPECT_NE(r.err.text().find(", Threshold Accuracy=1.00"), std::string::npos) << r.err.text();
  EXPECT_EQ(r.json, training::regression::kStatusNoModel);
  EXPECT_FALSE(Exists("models/sales_json_.info"));
  EXPECT_FALSE(Exists("models/sales_json_.ymean"));
  EXPECT_FALSE(Exists("models/sales_json_predictions.csv"));
}

TEST_F(RegressionDriver, FormattypeTakesLeastSquaresAndTheSummaryGoesToTheLogTopic) {
  std::vector<std::string> sent;
  store::logtopic::SetSender([&](const std::string&, const std::string&, const std::string& msg,
                                   const store::logtopic::ProducerConfig&) { sent.push_back(msg); });
  auto a = Args();
  a.formattype = "linear";
  a.identifier = "line7";
  a.minaccuracy = "10";
  a.LOGSTREAMTOPIC = "zoltlogs";
  a.ZOLTHOST = "127.0.0.1";
  a.ZOLTPORT = 9000;
  a.topicid = 12;
  auto r = training::regression::TrainRegression(a);
  store::logtopic::SetSender(nullptr);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.algokey, "sales_json");
  EXPECT_EQ(r.modelkey, "sales_jsonlrg");
  EXPECT_EQ(r.rows, 60);

  platform::Json rec;
  ASSERT_TRUE(platform::JsonParse(r.json, rec));
  EXPECT_EQ(rec["MachineLearningAlgorithm"], "Linear Regression");
  EXPECT_EQ(rec["Algo"], "sales_jsonlrg");
  EXPECT_EQ(rec["HasConstantTerm"], 1);
  EXPECT_EQ(rec["ParameterEstimates"], r.estimates);
  EXPECT_FALSE(r.estimates.empty());
  EXPECT_EQ(rec["Identifier"], "line7");
  EXPECT_DOUBLE_EQ(rec["AccuracyThreshold"].get<double>(), 0.1);
  EXPECT_EQ(Read("models/sales_json_.info"), r.json);

  bool summary = false;
  for (const auto& m : sent) {
    platform::Json j;
    ASSERT_TRUE(platform::JsonParse(m, j)) << m;
    EXPECT_EQ(j["SERVICE"], "ZOLT");
    EXPECT_EQ(j["PORT"], 9000);
    const std::string line = j["MESSAGE"];
    if (line.find("Runallxp Algorithm Details: BEST Algorithm=Linear Regression, Algokey=sales_json, "
                  "Algorithm=sales_jsonlrg, Dependent Variable=SALES, Independent Variables=Date,A,B,C,") !=
        std::string::npos) {
      summary = true;
      EXPECT_NE(line.find("Number of Rows for Training Data=60 Pathtomodels=./models]"), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(summary);
}

TEST_F(RegressionDriver, UnwritableFolderGivesMinus999ForMeanAndDeviation) {
  store::logtopic::Target none;
  std::vector<double> y{1, 2, 3};
  EXPECT_DOUBLE_EQ(training::steps::StoreYMean(y, "no/such/folder", "k_json", -999, none), -999);
  EXPECT_DOUBLE_EQ(training::steps::StoreYStd(y, "no/such/folder", "k_json", -999, none), -999);
  ASSERT_EQ(::mkdir("m", 0755), 0);
  EXPECT_DOUBLE_EQ(training::steps::StoreYMean(std::vector<double>{2, 4, 4, 4, 5, 5, 7, 9}, "m", "k_json", -999, none), 5);
  EXPECT_DOUBLE_EQ(training::steps::StoreYStd(std::vector<double>{2, 4, 4, 4, 5, 5, 7, 9}, "m", "k_json", -999, none), 2);
  EXPECT_EQ(Read("m/k_json_.ymean"), "5.000");
  EXPECT_EQ(Read("m/k_json_.ystd"), "2.000");
}

}  // namespace
