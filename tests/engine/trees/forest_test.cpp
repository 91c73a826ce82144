// Boosted trees grown by the tree library and read back natively: the native
// walk predicts what the library predicts, and damaged model texts are refused.
#include "engine/trees/forest.h"

#include <gtest/gtest.h>
#include <xgboost/c_api.h>

#include <cmath>
#include <random>
#include <vector>

#include "engine/trees/booster.h"

namespace {

namespace trees = zolt::engine::trees;
using Rows = std::vector<std::vector<double>>;

struct Data {
  Rows x;
  std::vector<double> y;
};

// A step, an interaction and a smooth term on the first four of `features`
// columns (the others are noise); labels when `classes`.
Data Make(int n, bool classes, unsigned seed, int features = 4) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::normal_distribution<double> noise(0, 0.2);
  Data d;
  for (int i = 0; i < n; ++i) {
    std::vector<double> r(static_cast<size_t>(features));
    for (double& v : r) v = u(g);
    const double t = (r[0] > 0.5 ? 2 : 0) + 3 * r[1] * r[2] + std::sin(4 * r[3]) + noise(g);
    d.x.push_back(r);
    d.y.push_back(classes ? (t > 2 ? 1 : 0) : t);
  }
  return d;
}

// The library's own predictions of `rows` from a model text.
std::vector<float> LibraryPredict(const std::string& json, const Rows& rows) {
  BoosterHandle b = nullptr;
  EXPECT_EQ(XGBoosterCreate(nullptr, 0, &b), 0);
  EXPECT_EQ(XGBoosterLoadModelFromBuffer(b, json.data(), json.size()), 0);
  std::vector<float> flat;
  for (const auto& r : rows)
    for (double v : r) flat.push_back(static_cast<float>(v));
  DMatrixHandle m = nullptr;
  EXPECT_EQ(XGDMatrixCreateFromMat(flat.data(), rows.size(), rows.front().size(), NAN, &m), 0);
  bst_ulong len = 0;
  const float* out = nullptr;
  EXPECT_EQ(XGBoosterPredict(b, m, 0, 0, 0, &len, &out), 0);
  std::vector<float> p(out, out + len);
  XGDMatrixFree(m);
  XGBoosterFree(b);
  return p;
}

// Rows walked one at a time and in batches (blocks of rows, tree by tree)
// give the library's predictions, and a batch gives exactly what each row does.
TEST(Forest, PredictsWhatTheLibraryPredictsRowByRowAndInBatches) {
  struct Case {
    const char* what;
    bool classes;
    int features;
    double minChildWeight;
    int rounds;  // 0: early stopping on validation rows, else exactly these rounds
  };
  const Case cases[] = {
      {"regression", false, 4, 1, 0},
      {"classes", true, 4, 1, 0},
      {"rows too wide to copy", false, 300, 1, 0},
      {"trees of one leaf", false, 4, 1e9, 21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Data d = Make(600, c.classes, 3, c.features);
    trees::Settings s;
    s.maxDepth = 4;
    s.subsample = 0.8;
    s.minChildWeight = c.minChildWeight;
    s.maxRounds = c.rounds > 0 ? c.rounds : 300;
    s.patience = 10;
    const trees::Rows validation{std::span(d.x).subspan(400, 100), std::span(d.y).subspan(400, 100)};
    const auto fit = trees::Fit(c.classes ? trees::Objective::Logistic : trees::Objective::SquaredError, s,
                                {std::span(d.x).first(400), std::span(d.y).first(400)},
                                c.rounds > 0 ? trees::Rows{} : validation, 1);
    ASSERT_FALSE(fit.err) << fit.err.text();
    EXPECT_GT(fit.value.rounds, 5);
    EXPECT_LT(fit.value.rounds, 300) << "early stopping on the validation rows";
    const auto forest = trees::ReadModelJson(fit.value.modelJson);
    ASSERT_FALSE(forest.err) << forest.err.text();
    EXPECT_EQ(forest.value.Trees(), static_cast<size_t>(fit.value.rounds));
    EXPECT_EQ(forest.value.logistic, c.classes);
    EXPECT_EQ(forest.value.features, static_cast<uint32_t>(c.features));
    if (c.minChildWeight > 1) {
      for (int32_t depth : forest.value.depths) EXPECT_EQ(depth, 0);
    }

    // More rows than one block; missing values (which take each split's
    // default way) inside a block and at its end.
    Rows rows(d.x.begin() + 500, d.x.end());
    std::vector<double> missing(static_cast<size_t>(c.features), 0.3);
    missing[0] = missing[2] = NAN;
    rows.insert(rows.begin() + 30, missing);
    rows.push_back(missing);
    const auto lib = LibraryPredict(fit.value.modelJson, rows);
    ASSERT_EQ(lib.size(), rows.size());
    std::vector<double> flat;
    for (const auto& r : rows) flat.insert(flat.end(), r.begin(), r.end());
    std::vector<double> batch(rows.size());
    forest.value.PredictRows(flat, batch);
    for (size_t i = 0; i < rows.size(); ++i) {
      const double one = forest.value.Predict(rows[i]);
      EXPECT_NEAR(one, lib[i], 2e-5) << i;
      EXPECT_EQ(batch[i], one) << i;
    }
  }
}

TEST(Forest, WithoutValidationRowsGrowsExactlyTheRoundsAsked) {
  const Data d = Make(200, false, 5);
  trees::Settings s;
  s.maxRounds = 17;
  const auto fit = trees::Fit(trees::Objective::SquaredError, s, {d.x, d.y}, {}, 2);
  ASSERT_FALSE(fit.err) << fit.err.text();
  EXPECT_EQ(fit.value.rounds, 17);
  EXPECT_EQ(trees::ReadModelJson(fit.value.modelJson).value.Trees(), 17u);
}

TEST(Forest, RefusesModelTextsItCannotWalk) {
  const Data d = Make(100, false, 7);
  trees::Settings s;
  s.maxRounds = 3;
  const std::string good = trees::Fit(trees::Objective::SquaredError, s, {d.x, d.y}, {}, 1).value.modelJson;
  ASSERT_FALSE(trees::ReadModelJson(good).err);
  auto replaced = [&good](const std::string& from, const std::string& to) {
    std::string t = good;
    const size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? t : t.replace(at, from.size(), to);
  };
  const std::string cases[] = {
      "",
      "[1,2]",
      good.substr(0, good.size() / 2),
      replaced("reg:squarederror", "reg:pseudohubererror"),
      replaced("\"gbtree\"", "\"gblinear\""),
      replaced("\"left_children\":[", "\"left_children\":[0,"),  // lengths differ
      replaced("\"left_children\":[1", "\"left_children\":[0"),  // a node its own child
      replaced("\"right_children\":[2", "\"right_children\":[1"),  // a node with two parents
  };
  for (const std::string& text : cases) EXPECT_TRUE(trees::ReadModelJson(text).err.IsCorrupt()) << text.size();
}

TEST(Forest, FitRefusesRowsItCannotUse) {
  trees::Settings s;
  EXPECT_TRUE(trees::Fit(trees::Objective::SquaredError, s, {}, {}, 1).err);
  const Rows ragged = {{1, 2}, {3}};
  const std::vector<double> y = {1, 2};
  EXPECT_TRUE(trees::Fit(trees::Objective::SquaredError, s, {ragged, y}, {}, 1).err);
}

}  // namespace
