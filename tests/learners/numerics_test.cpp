/*
 * Tests the numeric helpers shared by the learners. These cover unit-range scaling of rows or
 * columns together with the min/max string that records the extremes, the log transform and input
 * preparation, standard deviation, rounding and random draws, forecast accuracy and R², and the
 * rules for replacing a stored model. They also cover model file naming, parameter files, and a
 * fast parser for flat numeric JSON objects. Several tests require that scaling at training and
 * scaling at prediction, which re-reads the extremes from the min/max string, give bit-identical
 * values.
 */
#include "learners/numerics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <thread>

#include "platform/consolelog.h"
#include "platform/fileio.h"

using namespace zolt;

namespace {

namespace au = zolt::learners::numerics;
using au::Row;
using au::Rows;

// ---- scaling --------------------------------------------------------------

TEST(AlgoutilsScaling, PointCases) {
  struct Case {
    const char* name;
    Row in;
    double min, max;
    Row want;
  };
  // A constant column maps to zeros instead of dividing by a zero range. An empty row reports min
  // and max 0.
  const Case cases[] = {
      {"spread column", {2, 4, 6}, 2, 6, {0, 0.5, 1}},
      {"constant column", {5, 5, 5}, 5, 5, {0, 0, 0}},
      {"negative values", {-2, 3.25, 0}, -2, 3.25, {0, 1, 2 / 5.25}},
      {"empty", {}, 0, 0, {}},
  };
  for (const auto& c : cases) {
    auto p = au::NormalizeBetween01Point(c.in);
    // Extremes are compared exactly, so they must be the input values themselves.
    EXPECT_EQ(p.min, c.min) << c.name;
    EXPECT_EQ(p.max, c.max) << c.name;
    ASSERT_EQ(p.values.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_DOUBLE_EQ(p.values[i], c.want[i]) << c.name;
  }
}

TEST(AlgoutilsScaling, NanNeverBecomesAnExtreme) {
  // NaN entries are skipped when finding the extremes. The value 4 then scales to (4−2)/(6−2) =
  // 0.5.
  auto p = au::NormalizeBetween01Point(Row{NAN, 2, 6, NAN, 4});
  EXPECT_EQ(p.min, 2);
  EXPECT_EQ(p.max, 6);
  EXPECT_DOUBLE_EQ(p.values[4], 0.5);
}

TEST(AlgoutilsScaling, RowsGiveTheMinmaxStringAndSkipRaggedRows) {
  // Worked example: column 0 holds 1.5, 10, 5.75 and column 1 holds 3.25, −2, 0.625. The row {99}
  // has the wrong length and is dropped. The last row becomes (5.75−1.5)/8.5 = 0.5 and
  // (0.625+2)/5.25 = 0.5.
  auto s = au::NormalizeBetween01(Rows{{1.5, 3.25}, {10, -2}, {99}, {5.75, 0.625}});
  EXPECT_EQ(s.minmax, "1.500:10.000,-2.000:3.250");
  ASSERT_EQ(s.rows.size(), 3u);  // the one-value row is left out
  EXPECT_EQ(s.rows[0], (Row{0, 1}));
  EXPECT_EQ(s.rows[1], (Row{1, 0}));
  EXPECT_DOUBLE_EQ(s.rows[2][0], 0.5);
  EXPECT_DOUBLE_EQ(s.rows[2][1], 0.5);

  // The Cols variant reads each inner vector as one column, so columns of different lengths are
  // accepted. The constant column {5, 5} becomes 5.000:5.000 with zeros.
  auto c = au::NormalizeBetween01Cols(Rows{{2, 4, 6}, {5, 5}});
  EXPECT_EQ(c.minmax, "2.000:6.000,5.000:5.000");
  EXPECT_EQ(c.rows, (Rows{{0, 0.5, 1}, {0, 0}}));
  EXPECT_EQ(au::NormalizeBetween01(Rows{}).minmax, "");
}

// Training rows are scaled with the extremes as the min/max string carries them,
// so a row of the training data scales the same at training and at prediction.
TEST(AlgoutilsScaling, TrainingScalesAsPredictionReadsTheString) {
  struct Case {
    const char* name;
    Row column;
    std::string item;
  };
  // Worked example: 0.0004 rounds to 0.000, a shift of 0.04 % of a range near 1, so three decimals
  // stay. In 0.0004:0.01 the same rounding shifts the minimum by about 4 % of the 0.0096 range, so
  // the exact values are written.
  const Case cases[] = {
      {"ordinary feature keeps three decimals", {1.5, 10, 5.75}, "1.500:10.000"},
      {"small offset within 1 % keeps three decimals", {0.0004, 1, 0.5}, "0.000:1.000"},
      {"range below 0.001 is written exactly", {0.0001, 0.0009, 0.0005}, "0.0001:0.0009"},
      {"rounding moving an extreme by over 1 % is written exactly", {0.0004, 0.01, 0.005}, "0.0004:0.01"},
      {"constant feature keeps three decimals", {5.0004, 5.0004}, "5.000:5.000"},
  };
  for (const auto& c : cases) {
    Rows rows;
    for (double v : c.column) rows.push_back({v});
    auto s = au::NormalizeBetween01(rows);
    EXPECT_EQ(s.minmax, c.item) << c.name;
    auto cols = au::NormalizeBetween01Cols(Rows{c.column});
    EXPECT_EQ(cols.minmax, c.item) << c.name;
    for (size_t i = 0; i < rows.size(); ++i) {
      // The exact comparison means training must scale with the extremes as parsed back from the
      // string, not with the raw extremes.
      const Row served = au::NormalizeBetween01PointMinMax(rows[i], s.minmax);
      EXPECT_EQ(s.rows[i][0], served[0]) << c.name << " row " << i;
      EXPECT_EQ(cols.rows[0][i], served[0]) << c.name << " row " << i;
    }
  }
}

TEST(AlgoutilsScaling, PredictionRowAgainstTheMinmaxString) {
  struct Case {
    const char* name;
    Row raw;
    std::string minmax;
    Row want;
  };
  // Worked examples: an item without a colon behaves as a constant and gives 0. "x" reads as 0, so
  // 3 scales to 3/6 = 0.5. 0 against −2:2 gives 2/4 = 0.5. Values beyond the range are not
  // clamped.
  const Case cases[] = {
      {"beyond the training range", {12}, "2.000:6.000", {2.5}},
      {"rounded extremes", {0.0004}, "0.000:1.000", {0.0004}},
      {"constant feature", {7}, "5.000:5.000", {0}},
      {"item without colon scales as constant", {7, 4}, "5.000,2.000:6.000", {0, 0.5}},
      {"unparsable part reads as 0", {3}, "x:6.000", {0.5}},
      {"negative extremes", {0}, "-2.000:2.000", {0.5}},
  };
  for (const auto& c : cases) {
    Row got = au::NormalizeBetween01PointMinMax(c.raw, c.minmax);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_DOUBLE_EQ(got[i], c.want[i]) << c.name;
  }
  // Each inner vector is one column paired with its item in order: (12−2)/4 = 2.5 and 4/8 = 0.5.
  Rows cols = au::NormalizeBetween01PointMinMaxCols(Rows{{12}, {4}}, "2.000:6.000,0.000:8.000");
  EXPECT_EQ(cols, (Rows{{2.5}, {0.5}}));
}

TEST(AlgoutilsScaling, LengthMismatchPrintsAndPassesTheRowThrough) {
  platform::ConsoleCapture cap;
  // Three items for two values logs an error and returns the row unscaled.
  Row got = au::NormalizeBetween01PointMinMax(Row{3, 4}, "0.000:1.000,0.000:1.000,0.000:1.000");
  EXPECT_EQ(got, (Row{3, 4}));
  EXPECT_NE(cap.Text().find("] ERROR [NormalizeBetween01PointMinMax Minmax=0.000:1.000,0.000:1.000,"
                            "0.000:1.000 not equal to input vector length]\n"),
            std::string::npos)
      << cap.Text();
  // The column variant handles a count mismatch the same way, under its own name in the message.
  Rows cols = au::NormalizeBetween01PointMinMaxCols(Rows{{3}}, "0:1,0:1");
  EXPECT_EQ(cols, (Rows{{3}}));
  EXPECT_NE(cap.Text().find("[NormalizeBetween01PointMinMaxCols Minmax=0:1,0:1 not equal"), std::string::npos);
}

// ---- transforms and small numerics -----------------------------------------

TEST(AlgoutilsTransforms, Dolog) {
  // A value without a finite logarithm (0, a negative value or NaN) empties the whole row instead
  // of dropping that one value.
  EXPECT_TRUE(au::Dolog(Row{1, std::exp(1.0), 0}).empty());
  EXPECT_TRUE(au::Dolog(Row{1, -1}).empty());
  EXPECT_TRUE(au::Dolog(Row{NAN}).empty());
  Row l = au::Dolog(Row{1, std::exp(1.0)});
  ASSERT_EQ(l.size(), 2u);
  EXPECT_DOUBLE_EQ(l[0], 0);
  EXPECT_DOUBLE_EQ(l[1], 1);
  // One failing column empties the whole result.
  EXPECT_EQ(au::DologCols(Rows{{1}, {0}}), Rows{});
  EXPECT_EQ(au::DologCols(Rows{{1}}), (Rows{{0}}));
}

TEST(AlgoutilsTransforms, PrepareInputAppliesTheLogOnlyAfterScaling) {
  const struct {
    const char* name;
    std::string minmax, transform;
    Row want;
  } cases[] = {
      {"no scaling, no log", "", "minmax-log", {3}},
      {"scaling only", "1.000:5.000", "", {0.5}},
      {"scaling and log, any case", "1.000:5.000", "MinMax-LOG", {std::log(0.5)}},
      {"one part is not a transform", "1.000:5.000", "log", {0.5}},
      {"three parts are not a transform", "1.000:5.000", "a-log-b", {0.5}},
  };
  for (const auto& c : cases) {
    // Scaling comes first and the log second. The log applies only when a min/max string is given.
    // Transforms of one or three dash-separated parts are ignored.
    Row got = au::PrepareInput(Row{3}, c.minmax, c.transform);
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_DOUBLE_EQ(got[0], c.want[0]) << c.name;
  }
  // 1 against 1:5 scales to 0, and log(0) then empties the row.
  EXPECT_TRUE(au::PrepareInput(Row{1}, "1.000:5.000", "minmax-log").empty());  // log(0)
  // Unparsable and empty fields read as 0. Exponent notation is accepted.
  EXPECT_EQ(au::ParseInputRow("1.5,x,,-2e1"), (Row{1.5, 0, 0, -20}));
}

TEST(AlgoutilsNumerics, GetStdAndToFixed) {
  // This is the population deviation: the mean is 5, the squared deviations sum to 32, and √(32/8)
  // = 2. An empty row gives 0.
  EXPECT_DOUBLE_EQ(au::GetStd(Row{2, 4, 4, 4, 5, 5, 7, 9}), 2);
  EXPECT_EQ(au::GetStd(Row{}), 0);
  const struct {
    double num;
    int precision;
    double want;
  } cases[] = {{2.5, 0, 3},         {-2.5, 0, -3},    {1.25, 1, 1.3}, {-1.25, 1, -1.3},
               {0.12345, 3, 0.123}, {0.9995, 3, 1.0}, {-0.0004, 3, 0}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(au::ToFixed(c.num, c.precision), c.want) << c.num;
}

TEST(AlgoutilsRandom, RangesAndPermutations) {
  // Equal bounds return that bound. RandInts returns a shuffle of the inclusive range.
  EXPECT_EQ(au::RandIntsSingle(5, 5), 5);
  std::vector<int> p = au::RandInts(3, 7);
  std::sort(p.begin(), p.end());
  EXPECT_EQ(p, (std::vector<int>{3, 4, 5, 6, 7}));
  int v = au::RandIntsSingle(-2, 2);
  EXPECT_TRUE(v >= -2 && v <= 2);

  // Two threads reseeding and drawing at once stay within range.
  std::vector<double> a, b;
  // Each vector is written by only one thread, so the test exercises only the concurrent use of
  // the random helpers.
  std::thread t1([&] {
    for (int i = 0; i < 50; ++i) {
      auto f = au::RandFloats(0.5, 1.5, 100);
      a.insert(a.end(), f.begin(), f.end());
    }
  });
  std::thread t2([&] {
    for (int i = 0; i < 50; ++i) b.push_back(au::RandFloatsSingle(-3, -2));
  });
  t1.join();
  t2.join();
  ASSERT_EQ(a.size(), 5000u);
  // The upper bound is exclusive for float draws.
  for (double x : a) EXPECT_TRUE(x >= 0.5 && x < 1.5);
  for (double x : b) EXPECT_TRUE(x >= -3 && x < -2);
}

// ---- forecast accuracy -------------------------------------------------------

TEST(AlgoutilsForecastaccuracy, Cases) {
  const struct {
    const char* name;
    Row actual, predicted;
    double want;
  } cases[] = {
      {"within 10 %", {100, 200}, {110, 180}, 0.9},
      {"a row off by more than 100 % is left out", {100, 200}, {110, 500}, 0.9},
      {"zero actuals are skipped", {0, 0}, {1, 2}, au::kNoAccuracy},
      {"twice the actual counts as 0", {100}, {200}, 0},
      {"slightly more than twice is left out", {100}, {200.0001}, au::kNoAccuracy},
      {"negative actual", {-50}, {-55}, 0.9},
      {"NaN prediction is left out", {100, 100}, {NAN, 90}, 0.9},
      {"infinite prediction is left out", {100}, {INFINITY}, au::kNoAccuracy},
  };
  for (const auto& c : cases) {
    {
      // Forecastaccuracy writes to the console. The capture only keeps the output quiet.
      platform::ConsoleCapture cap;
      EXPECT_NEAR(au::Forecastaccuracy(c.actual, c.predicted, 0.8), c.want, 1e-12) << c.name;
    }
    platform::ConsoleCapture quiet;
    const std::optional<double> mean = au::MeanForecastAccuracy(c.actual, c.predicted);
    EXPECT_NEAR(mean.value_or(au::kNoAccuracy), c.want, 1e-12) << c.name;
    // MeanForecastAccuracy must print nothing.
    EXPECT_EQ(quiet.Text(), "") << c.name;
  }
}

TEST(AlgoutilsRSquared, Cases) {
  const struct {
    const char* name;
    Row actual, predicted;
    double want;  // NaN: cannot be told
  } cases[] = {
      {"exact", {1, 2, 3}, {1, 2, 3}, 1},
      {"the mean explains nothing", {1, 2, 3}, {2, 2, 2}, 0},
      {"worse than the mean", {1, 2, 3}, {3, 2, 1}, -3},
      {"no rows", {}, {}, NAN},
      {"lengths differ", {1, 2}, {1}, NAN},
      {"constant actual values", {4, 4}, {4, 5}, NAN},
      {"an infinite prediction", {1, 2}, {1, INFINITY}, NAN},
  };
  for (const auto& c : cases) {
    const double r2 = au::RSquared(c.actual, c.predicted);
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(r2)) << c.name << ": " << r2;
    } else {
      EXPECT_NEAR(r2, c.want, 1e-12) << c.name;
    }
  }
}

TEST(AlgoutilsForecastaccuracy, ConsoleLines) {
  {
    platform::ConsoleCapture cap;
    au::Forecastaccuracy(Row{100, 200}, Row{110, 180}, 0.8);
    const std::string t = cap.Text();
    // The header line is followed by the actual and predicted values in brackets.
    EXPECT_NE(t.find("] INFO [Forecastaccuracy Algoutils]\nACTUAL Y:\n[100 200]\nPREDICTED Y:\n[110 180]\n"),
              std::string::npos)
        << t;
    // 0.9 meets the 0.8 tuner, which is printed as the percentage 80.
    EXPECT_NE(t.find("] INFO [Forecastaccuracy Algoutils FOUND A Model MAPE=0.900 - Model Search Tuner Set At: 80]\n"),
              std::string::npos)
        << t;
  }
  {
    platform::ConsoleCapture cap;
    // With no countable rows the MAPE prints as 0.000 and the tuner 0.55 prints as 55.
    au::Forecastaccuracy(Row{0}, Row{1}, 0.55);
    EXPECT_NE(cap.Text().find("] INFO [Forecastaccuracy Algoutils NO Model Found - MAPE=0.000 too low with "
                              "search tuner=55!]\n"),
              std::string::npos)
        << cap.Text();
  }
  {
    platform::ConsoleCapture cap;
    // With an empty actual row, only the header line is printed and kNoAccuracy is returned.
    EXPECT_EQ(au::Forecastaccuracy(Row{}, Row{1}, 0.8), au::kNoAccuracy);
    const std::string t = cap.Text();
    EXPECT_NE(t.find("[Forecastaccuracy Algoutils]\n"), std::string::npos);
    EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 1) << t;
  }
}

TEST(AlgoutilsAcceptance, Rules) {
  // Replacing needs a strictly higher accuracy. Any accuracy, even 0, replaces kNoStoredModel.
  EXPECT_TRUE(au::ReplacesStored(0.91, 0.9));
  EXPECT_FALSE(au::ReplacesStored(0.9, 0.9));
  EXPECT_TRUE(au::ReplacesStored(0, au::kNoStoredModel));
  // The threshold is a percentage: 0.94 misses 95 and 0.95 meets it. kNoStoredModel meets not even
  // 0.
  EXPECT_FALSE(au::MeetsThreshold(0.94, 95));
  EXPECT_TRUE(au::MeetsThreshold(0.95, 95));
  EXPECT_TRUE(au::MeetsThreshold(0.1, 0));
  EXPECT_FALSE(au::MeetsThreshold(au::kNoStoredModel, 0));
  EXPECT_EQ(au::BelowThresholdMessage(0.94, 95),
            "Runall Prediction Accuracy below threshold skipping model: Prediction Accuracy of "
            "Model=0.94, Threshold Accuracy=0.95");
  // Stored accuracies are rounded to three decimals.
  EXPECT_DOUBLE_EQ(au::StoredAccuracy(0.9125), 0.913);
}

// ---- model files -------------------------------------------------------------

TEST(AlgoutilsModelFiles, AlgorithmKeyAndPaths) {
  // The key takes the base name after the last / or \, drops only the last extension and appends
  // _json.
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\data\\iris.csv", "iris_json"}, {"./in/sales.2022.csv", "sales.2022_json"},
      {"readings", "readings_json"},       {"/x/archive.tar.gz", "archive.tar_json"},
      {"data.csv", "data_json"},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(au::AlgorithmKey(path), key) << path;
  // A deploy flag of 1 inserts the deploy subfolder.
  EXPECT_EQ(au::ModelFilePath("./models", "a_jsonlrg", 0), "./models/a_jsonlrg");
  EXPECT_EQ(au::ModelFilePath("./models", "a_jsonlrg", 1), "./models/deploy/a_jsonlrg");
}

TEST(AlgoutilsModelFiles, ParameterFileRoundTripAndMalformed) {
  char tmpl[] = "/tmp/zolt-param-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string p = dir + "/k_.param";
  // A missing file is reported as NotFound, which is distinct from Corrupt.
  EXPECT_TRUE(au::ReadParamFile(p).err.IsNotFound());  // a first training
  // The file is written as name,value,mape,accuracy with values to three decimals.
  ASSERT_FALSE(au::WriteParamFile(p, "alpha", 1.23456, 0.98765));
  EXPECT_EQ(platform::ReadFile(p).value, "alpha,1.235,mape,0.988");
  auto r = au::ReadParamFile(p);
  ASSERT_FALSE(r.err);
  EXPECT_DOUBLE_EQ(r.value.value, 1.235);
  EXPECT_DOUBLE_EQ(r.value.accuracy, 0.988);
  // Three fields instead of four is reported as Corrupt.
  ASSERT_FALSE(platform::WriteFile(p, "penalty,0.5,mape"));
  EXPECT_TRUE(au::ReadParamFile(p).err.IsCorrupt());
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

TEST(AlgoutilsModelFiles, NumberObjectFastPath) {
  std::vector<au::NumberMember> m;
  // A flat object with numeric members or flat numeric arrays is accepted across whitespace and
  // newlines. A scalar member holds one value and has is_array false.
  ASSERT_TRUE(au::ParseNumberObject("{\n \"Theta\": [\n  2,\n  -1.5e-3\n ],\n \"rows\":2, \"E\": [] }\n", m));
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].key, "Theta");
  EXPECT_TRUE(m[0].is_array);
  EXPECT_EQ(m[0].values, (Row{2, -0.0015}));
  EXPECT_FALSE(m[1].is_array);
  EXPECT_EQ(au::FindMember(m, "rows")->values, (Row{2}));
  EXPECT_TRUE(au::FindMember(m, "E")->values.empty());
  EXPECT_EQ(au::FindMember(m, "none"), nullptr);
  EXPECT_TRUE(au::ParseNumberObject("{}", m));
  // Anything of another shape is left to the general parser.
  for (const char* text : {"", "[1]", "{\"a\":\"x\"}", "{\"a\":[1,[2]]}", "{\"a\":nan}", "{\"a\":1}x",
                           "{\"a\":1,\"a\":2}", "{\"a\":[1,]}", "{\"a\\\"b\":1}", "{\"a\":1,}", "{\"a\":{}}"})
    EXPECT_FALSE(au::ParseNumberObject(text, m)) << text;
}

}  // namespace
