// The L2 logistic regression family: penalty chosen on the validation rows,
// the refitted model stored sealed, served from the raw row.
#include "learners/l2_logistic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "learners/families.h"
#include "learners/numerics.h"
#include "platform/consolelog.h"
#include "store/sealing.h"
#include "store/settings.h"
#include "support/learner_fixture.h"

namespace {

namespace l2 = learners::l2_logistic;
using Rows = std::vector<std::vector<double>>;

// Feature rows and their 0/1 labels, in the same order.
struct Data {
  Rows x;
  std::vector<double> y;
};

// Unit-range rows; class 1 beyond a plane (or on its noisy side).
Data Plane(int n, int features, bool noisy, unsigned seed) {
  // Seeded, so each seed gives the same data on every run.
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> u(0, 1);
  Data d;
  for (int i = 0; i < n; ++i) {
    std::vector<double> r(static_cast<size_t>(features));
    for (double& v : r) v = u(g);
    // z = 2(r0 - 0.5) - 1.5(r1 - 0.5). For example, r0 = 0.75 and r1 = 0.5 give z = 0.5, and p =
    // 1/(1 + e^-3) ≈ 0.95. Features after the second are noise.
    double z = 2 * r[0] - 1;
    if (features > 1) z -= 1.5 * (r[1] - 0.5);
    const double p = 1 / (1 + std::exp(-6 * z));
    d.x.push_back(r);
    // Noisy labels are drawn with probability p; otherwise the label is the sign of z, which makes
    // the classes separable.
    d.y.push_back(noisy ? (u(g) < p ? 1 : 0) : (z > 0 ? 1 : 0));
  }
  return d;
}

// The fixture supplies the models folder dir() and the Path, Read and Exists helpers used below.
class L2LogisticFamily : public learnertest::ModelsFolder {};

TEST_F(L2LogisticFamily, StoresARefittedModelThatServesTheSameProbabilities) {
  const Data d = Plane(500, 3, true, 4);
  platform::ConsoleCapture quiet;
  const auto r = l2::Run(d.x, d.y, "C:\\data\\churn.csv", dir());
  ASSERT_FALSE(r.err) << r.err.text();
  // The key is the file stem after the Windows path, plus _json and the family suffix lgn.
  EXPECT_EQ(r.key, "churn_jsonlgn");
  EXPECT_EQ(r.validation.size(), 100u);  // the last fifth of 500 rows
  EXPECT_GT(r.validationAccuracy, 0.75);
  ASSERT_EQ(r.model.theta.size(), 4u);
  // theta holds a constant plus three weights. The signs of weights 1 and 2 follow the +2 and -1.5
  // slopes of z.
  EXPECT_GT(r.model.theta[1], 0);
  EXPECT_LT(r.model.theta[2], 0);
  EXPECT_TRUE(Read("churn_jsonlgn_.param").starts_with("penalty,")) << Read("churn_jsonlgn_.param");

  const auto loaded = l2::LoadModel(Path("churn_jsonlgn"));
  ASSERT_FALSE(loaded.err) << loaded.err.text();
  EXPECT_EQ(loaded.value.theta, r.model.theta);
  EXPECT_EQ(loaded.value.penalty, r.model.penalty);
  // Served from the raw row and the training ranges, as /plexapredict does.
  const auto p = l2::PredictText(loaded.value, "10,0,5", "0.000:10.000,0.000:1.000,0.000:10.000", "");
  ASSERT_FALSE(p.err) << p.err.text();
  EXPECT_GT(p.value, 0.9);
  EXPECT_TRUE(l2::PredictText(loaded.value, "1,0", "", "").err) << "one value short";
  EXPECT_TRUE(l2::PredictText(loaded.value, "1,0,0,0", "", "").err) << "one value too many";
}

TEST_F(L2LogisticFamily, SeparableConstantAndSingleFeatureDataGiveFiniteModels) {
  struct Case {
    const char* what;
    Data d;
  };
  Data constant = Plane(300, 3, true, 6);
  // Zeroing the third feature gives a column with no spread in any row.
  for (auto& r : constant.x) r[2] = 0;
  const Case cases[] = {
      {"separable", Plane(300, 2, false, 5)},
      {"constant column", constant},
      {"one feature", Plane(300, 1, true, 7)},
      {"a hundred features", Plane(1200, 100, true, 8)},
  };
  // Every case must give finite weights and beat 0.7 on validation, including separable data and a
  // zero column.
  for (const Case& c : cases) {
    platform::ConsoleCapture quiet;
    const auto r = l2::Run(c.d.x, c.d.y, "set.csv", dir());
    ASSERT_FALSE(r.err) << c.what << ": " << r.err.text();
    for (double v : r.model.theta) EXPECT_TRUE(std::isfinite(v)) << c.what;
    EXPECT_GT(r.validationAccuracy, 0.7) << c.what;
  }
}

TEST_F(L2LogisticFamily, RefusesUnusableRowsAndDamagedModels) {
  platform::ConsoleCapture quiet;
  // Empty rows are refused rather than producing an empty model.
  EXPECT_TRUE(l2::Run({}, {}, "set.csv", dir()).err);
  // Refused: an empty text, a non-object, theta without penalty, penalty without theta, and a
  // non-numeric weight.
  const std::string texts[] = {"", "[1,2]", "{\"theta\":[1]}", "{\"penalty\":1}", "{\"theta\":[1,\"a\"]}"};
  for (const std::string& t : texts) EXPECT_TRUE(l2::ReadModelText(t).err) << t;
  const auto ok = l2::ReadModelText(l2::ModelText({{0.5, -1.25}, 0.1}));
  ASSERT_FALSE(ok.err);
  EXPECT_EQ(ok.value.theta, (std::vector<double>{0.5, -1.25}));
  // A correctly sealed file whose content lacks a penalty still fails at load, so decryption alone
  // does not make a model.
  ASSERT_FALSE(store::sealing::EncryptFile(Path("bad_jsonlgn"), "{\"theta\":[1]}", store::ModelPassphrase()));
  EXPECT_TRUE(l2::LoadModel(Path("bad_jsonlgn")).err);
}

TEST_F(L2LogisticFamily, TheFamiliesTableLoadsAndNamesIt) {
  const Data d = Plane(200, 2, true, 9);
  platform::ConsoleCapture quiet;
  ASSERT_FALSE(l2::Run(d.x, d.y, "churn.csv", dir()).err);
  using learners::families::Family;
  // The default selection order finds lgn for this key.
  EXPECT_EQ(learners::families::SelectFamily("churn_jsonlgn"), Family::L2Logistic);
  auto loaded = learners::families::Load(Family::L2Logistic, dir(), 0, "churn_jsonlgn", Path("churn_jsonlgn"));
  ASSERT_FALSE(loaded.err) << loaded.err.text();
  EXPECT_TRUE(loaded.value->Classifier());
  ASSERT_NE(learners::families::L2LogisticOf(*loaded.value), nullptr);
  EXPECT_EQ(learners::families::TreesOf(*loaded.value), nullptr);
  const Rows raw = {{9.5, 0.05}, {2.5, 0.75}, {7, 0.2}, {0.1, 0.9}};  // logarithms finite
  // Without ranges the rows are used as they are, so the unit-range training rows serve directly.
  learnertest::ExpectBatchEqualsEachRow(*loaded.value, d.x, "", "");
  learnertest::ExpectBatchEqualsEachRow(*loaded.value, raw, "0.000:10.000,0.000:1.000", "");
  learnertest::ExpectBatchEqualsEachRow(*loaded.value, raw, "0.000:10.000,0.000:1.000", "minmax-log");
  EXPECT_STREQ(learners::families::BySuffix("lgn")->name, "L2 Logistic Regression");
  // Values above the top of each range check that batch and single-row serving agree outside the
  // training ranges too.
  const Rows beyondTheRanges = {{1, 2}, {9.5, 0.25}, {4, 3.75}, {12, 5}};
  for (const char* transformtype : {"", "minmax-log"})
    learnertest::ExpectBatchEqualsEachRow(*loaded.value, beyondTheRanges, "0.000:10.000,0.000:4.000", transformtype);
}

}  // namespace
