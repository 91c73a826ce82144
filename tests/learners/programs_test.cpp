// Model files of the two program families: files written by earlier releases
// must keep reading and predicting exactly as they did.
#include "learners/programs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "learners/numerics.h"
#include "platform/numfmt.h"
#include "platform/random.h"
#include "support/learner_fixture.h"

using namespace zolt;

namespace {

namespace lp = zolt::learners::programs;

// Written by a training of the release before the constant-fitting search
// (tests/support/legacy_models: y = a b / c + c / 2 over three features in
// [1, 5], sealed with the default passphrase), with the min/max text of that
// training and raw rows of its data.
const char* kLegacyMinmax = "1.073:4.940,1.001:4.972,1.004:4.972";
const std::vector<std::vector<double>> kLegacyRows = {
    {2.2953310593326495, 1.6033966956980077, 3.603737892159415},
    {1.289745146670171, 3.143528017226757, 2.462755667650342},
    {1.2319956990988272, 3.029742932757681, 1.1499826337679395},
    {2.7345827346495435, 1.2794216942984757, 1.3628520533754602},
    {2.698076756570056, 4.307408498688153, 1.4952078445985824},
};

std::string LegacyModel(const char* name) { return std::string(ZOLT_SOURCE_DIR) + "/tests/support/legacy_models/" + name; }

TEST(ProgramModelFiles, FilesOfTheEarlierReleasePredictAsTheyDid) {
  struct Case {
    const char* file;
    const char* flavor;
    std::vector<double> want;  // the earlier release's predictions of kLegacyRows
  };
  const Case cases[] = {
      {"legacy_jsongp",
       "vanilla",
       {2.9018109702157062, 2.8253295689963087, 3.4188657784342418, 3.2296022566248315, 8.2118484646321228}},
      {"legacy_jsongb",
       "boosting",
       {3.0284384333780956, 2.7494530809622009, 3.7841365649300918, 3.5071586707567861, 8.8799140791682269}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto model = lp::readModel(LegacyModel(c.file));
    ASSERT_FALSE(model.err) << model.err.text();
    EXPECT_EQ(model.value.flavor, c.flavor);
    ASSERT_FALSE(model.value.Empty());
    for (size_t i = 0; i < kLegacyRows.size(); ++i) {
      auto p = lp::PredictRow(model.value, kLegacyRows[i], kLegacyMinmax, "");
      ASSERT_FALSE(p.err) << p.err.text();
      EXPECT_DOUBLE_EQ(p.value, c.want[i]) << "row " << i;
    }
  }
}

// Given the raw training columns and their min/max text, the plain family
// evolves on raw values, where a law like x1 x2 / x3 needs no constants, and
// stores a program that reads scaled values as every prediction passes them.
class ProgramsRun : public learnertest::ModelsFolder {};

TEST_F(ProgramsRun, RawColumnsFindTheLawAndTheStoredProgramReadsScaledValues) {
  platform::Rng rng(11);
  std::vector<std::vector<double>> raw(3), rawTest(3);
  std::vector<double> y, ytest;
  for (int i = 0; i < 400; ++i) {
    auto& cols = i < 300 ? raw : rawTest;
    double v[3];
    for (size_t j = 0; j < 3; ++j) cols[j].push_back(v[j] = 1 + 4 * rng.Float64());
    (i < 300 ? y : ytest).push_back(v[0] * v[1] / v[2]);
  }
  std::string minmax;
  for (size_t j = 0; j < 3; ++j) {
    double lo = raw[j][0], hi = raw[j][0];
    for (double v : raw[j]) lo = std::min(lo, v), hi = std::max(hi, v);
    minmax += (j ? "," : "") + platform::Fixed(lo, 3) + ":" + platform::Fixed(hi, 3);
  }
  const auto scaledTrain = learners::numerics::NormalizeBetween01Cols(raw).rows;
  lp::Columns scaledTest(3);
  for (size_t i = 0; i < ytest.size(); ++i) {
    const auto row = learners::numerics::NormalizeBetween01PointMinMax(
        std::vector<double>{rawTest[0][i], rawTest[1][i], rawTest[2][i]}, minmax);
    for (size_t j = 0; j < 3; ++j) scaledTest[j].push_back(row[j]);
  }
  auto run = lp::Run(scaledTrain, y, scaledTest, ytest, "law.csv", "y", 3, 3, 0, 0.8, dir(), true, {raw, minmax});
  ASSERT_FALSE(run.err) << run.err.text();
  EXPECT_GT(run.accuracy, 0.999);

  auto model = lp::readModel(Path("law_jsongp"));
  ASSERT_FALSE(model.err);
  ASSERT_TRUE(model.value.program);
  double sse = 0, sst = 0, mean = 0;
  for (double v : ytest) mean += v / static_cast<double>(ytest.size());
  for (size_t i = 0; i < ytest.size(); ++i) {
    auto p = lp::PredictRow(model.value, std::vector<double>{rawTest[0][i], rawTest[1][i], rawTest[2][i]}, minmax, "");
    ASSERT_FALSE(p.err);
    sse += (p.value - ytest[i]) * (p.value - ytest[i]);
    sst += (ytest[i] - mean) * (ytest[i] - mean);
  }
  EXPECT_LT(sse, 1e-3 * sst) << model.value.program->String();
}

// The family stores the simplest formula of its front whose validation error
// is within kSelectionTolerance of the lowest; errors at the level of rounding
// (the floor) count as equal, so of several exact laws the smallest is kept.
TEST(ProgramsFront, SelectsTheSimplestFormulaWithinTheToleranceOfTheBest) {
  struct Case {
    const char* what;
    std::vector<double> errors;  // validation errors, simplest formula first
    double floor;
    size_t selected;
  };
  const double tol = lp::kSelectionTolerance;
  const Case cases[] = {
      {"one formula", {2.0}, 0, 0},
      {"the best is far ahead", {4.0, 2.0, 1.0}, 0, 2},
      {"a simpler one within the tolerance", {4.0, 1.0 + tol / 2, 1.0}, 0, 1},
      {"a simpler one just outside it", {4.0, 1.0 + 2 * tol, 1.0}, 0, 2},
      {"exact laws of several sizes", {4.0, 3e-20, 1e-31}, 1e-12, 1},
  };
  for (const auto& c : cases) {
    std::vector<lp::FrontFormula> front;
    for (size_t i = 0; i < c.errors.size(); ++i) {
      front.emplace_back();
      front.back().complexity = 3 + 2 * i;
      front.back().validationError = c.errors[i];
    }
    EXPECT_EQ(lp::SelectFormula(front, c.floor), c.selected) << c.what;
  }
}

// A front formula is written over the raw inputs with the training file's
// names: the program evolved on raw values as it is, one over scaled values
// with the min/max text folded in; inputs without a name are x<index>.
TEST(ProgramsFront, FormulaTextReadsTheRawInputsByName) {
  namespace gp = zolt::engine::gp;
  const gp::Op x0 = gp::MakeVar(0), x1 = gp::MakeVar(1), x2 = gp::MakeVar(2);
  struct Case {
    const char* what;
    gp::Op raw, scaled;
    const char* minmax;
    std::vector<std::string> names;
    const char* text;
  };
  const Case cases[] = {
      {"evolved on raw values", gp::MakeFunc(gp::OpKind::Add, gp::MakeFunc(gp::OpKind::Mul, x0, x1), x2), nullptr,
       "1:5,1:5,1:5", {"A", "B", "C"}, "A*B + C"},
      {"evolved on scaled values", nullptr, x0, "2:6", {"A"}, "0.25*A - 0.5"},
      {"an input without a name", gp::MakeFunc(gp::OpKind::Mul, x0, x1), nullptr, "1:5,1:5", {"A"}, "A*x1"},
  };
  for (const auto& c : cases) {
    lp::FrontFormula f;
    f.raw = c.raw;
    f.model.op = c.raw ? c.raw : c.scaled;
    EXPECT_EQ(lp::FormulaText(f, c.minmax, c.names), c.text) << c.what;
  }
}

}  // namespace
