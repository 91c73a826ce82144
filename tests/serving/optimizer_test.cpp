// The optimiser's pieces: reading the training CSV, the statistics and their
// edits, the bound types of the random draws, candidate texts and the choice of
// the winner among equal predictions.
#include "serving/optimizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "store/sealing.h"
#include "serving/prediction.h"
#include "store/settings.h"
#include "platform/consolelog.h"
#include "platform/fileio.h"
#include "platform/jsonw.h"
#include "platform/numfmt.h"
#include "support/zolt_process.h"

using namespace zolt;

namespace {

namespace zo = zolt::serving::optimizer;
using Rows = std::vector<std::vector<std::string>>;

// a: 1, 2, 3 (mean 2, deviation sqrt(2/3)); b: "x" (reads as 0), 4, 8.
const Rows kRows = {{"a", "b"}, {"1", "x"}, {"2", "4"}, {"3", "8"}};
// The exact text Getstats must give for kRows: variables in column order, every number with three
// decimals, and constraints equal to each column's data minimum and maximum. For b, the values 0,
// 4 and 8 give mean 4 and deviation sqrt(32/3) = 3.266.
constexpr const char* kStats =
    R"({"DescriptiveStats":[{"Variable":"a","Mean":2.000,"Min":1.000,"Max":3.000,"STD":0.816},)"
    R"({"Variable":"b","Mean":4.000,"Min":0.000,"Max":8.000,"STD":3.266}],)"
    R"("Constraints":[{"Variable":"a","Min":1.000,"Max":3.000},{"Variable":"b","Min":0.000,"Max":8.000}]})";
// The same after the first edit: compact, keys sorted, shortest numbers.
constexpr const char* kSorted = R"({"Constraints":[{"Max":3,"Min":1,"Variable":"a"},{"Max":8,"Min":0,"Variable":"b"}],)"
                                R"("DescriptiveStats":[{"Max":3,"Mean":2,"Min":1,"STD":0.816,"Variable":"a"},)"
                                R"({"Max":8,"Mean":4,"Min":0,"STD":3.266,"Variable":"b"}]})";

// ConsoleCapture collects what is printed, so the test can also check the console: name, minimum,
// maximum and the unrounded deviation, while the JSON keeps only three decimals.
TEST(Getstats, ThreeDecimalsInDataOrderAndAConsoleLinePerVariable) {
  platform::ConsoleCapture cap;
  EXPECT_EQ(zo::Getstats(kRows), kStats);
  EXPECT_EQ(cap.Text(), "a 1 3 0.816496580927726\nb 0 8 3.265986323710904\n");
}

// Both no rows at all and a header alone give empty arrays and print nothing.
TEST(Getstats, NoDataRowsGiveNoVariables) {
  platform::ConsoleCapture cap;
  for (const Rows& rows : {Rows{}, Rows{{"a", "b"}}})
    EXPECT_EQ(zo::Getstats(rows), R"({"DescriptiveStats":[],"Constraints":[]})");
  EXPECT_EQ(cap.Text(), "");
}

// Each "name:min:max" item overrides that variable's bounds, and the whole text is re-rendered
// compact with sorted keys, so even untouched statistics change form.
TEST(Checkconstraints, NamedBoundsReplaceTheDataBoundsAndEverythingIsReRendered) {
  struct Case {
    const char* constraints;
    const char* a;  // a's Constraints element afterwards
    const char* b;
  };
  // "Best" holds no colon item, so the data bounds stay. An empty field keeps the old bound
  // ("a::2.5" keeps Min 1), and "none" reads as 0 like any other non-number.
  const Case cases[] = {
      {"Best", R"({"Max":3,"Min":1,"Variable":"a"})", R"({"Max":8,"Min":0,"Variable":"b"})"},
      {"a:0:10,b:none:5", R"({"Max":10,"Min":0,"Variable":"a"})", R"({"Max":5,"Min":0,"Variable":"b"})"},
      {"a::2.5,b:-1.25:", R"({"Max":2.5,"Min":1,"Variable":"a"})", R"({"Max":8,"Min":-1.25,"Variable":"b"})"},
      // Not a number reads as 0; unknown names and items of another shape are ignored.
      {"a:x:7,zz:1:2,b:1,b:1:2:3", R"({"Max":7,"Min":0,"Variable":"a"})", R"({"Max":8,"Min":0,"Variable":"b"})"},
  };
  for (const Case& c : cases) {
    // The expected text splices the case's Constraints onto kSorted's tail, from the "]," before
    // DescriptiveStats onward, showing the statistics unchanged apart from rendering.
    const std::string want = std::string(R"({"Constraints":[)") + c.a + "," + c.b +
                             std::string(kSorted).substr(std::string(kSorted).find("],\"Descr"));
    EXPECT_EQ(zo::checkconstraints(c.constraints, kStats), want) << c.constraints;
  }
}

TEST(Checkconstraints, TextThatIsNoObjectIsReturnedUnchangedWithAConsoleError) {
  platform::ConsoleCapture cap;
  // Valid JSON that is not an object comes back byte for byte. Only the console text from "]"
  // onward is matched, so whatever the line prints before it is not checked.
  EXPECT_EQ(zo::checkconstraints("a:1:2", "[1,2]"), "[1,2]");
  EXPECT_NE(cap.Text().find("] ERROR [checkconstraints Cannot parse json]\n"), std::string::npos);
}

TEST(Setjson, SetsTheConstraintOfTheFirstVariableOfThatName) {
  const std::string twice = R"({"Constraints":[{"Max":1,"Min":0,"Variable":"a"},{"Max":1,"Min":0,"Variable":"a"}],)"
                            R"("DescriptiveStats":[{"Variable":"a"},{"Variable":"a"}]})";
  // Only the first Constraints element named "a" gets Max 2.5; the second keeps 1, and the value
  // text is stored as a number.
  EXPECT_EQ(zo::setjson(twice, "a", "Max", "2.5"),
            R"({"Constraints":[{"Max":2.5,"Min":0,"Variable":"a"},{"Max":1,"Min":0,"Variable":"a"}],)"
            R"("DescriptiveStats":[{"Variable":"a"},{"Variable":"a"}]})");
  // "abc" reads as 0, b's Min is already 0, and kSorted is already in rendered form, so the output
  // equals the input.
  EXPECT_EQ(zo::setjson(kSorted, "b", "Min", "abc"), kSorted);   // 0 was already there
  EXPECT_EQ(zo::setjson(kStats, "nosuch", "Min", "1"), kStats);  // unchanged, not even re-rendered
  EXPECT_EQ(zo::setjson("nonsense", "a", "Min", "1"), "nonsense");
}

// Each bound type sets a box from the data minimum, maximum and deviation, together with the
// stretch and optimal arguments, and draws 1000 values inside it.
TEST(Floatrandom, EachBoundTypeDrawsBetweenItsBounds) {
  struct Case {
    long long ctype, stretch;
    const char* optimal;
    double lo, hi;
  };
  // Data minimum 2, maximum 8, deviation 1.5.
  const Case cases[] = {
      {1, 0, "", 2, 8},   {2, 0, "", 0.5, 9.5},     {3, 50, "", 1, 12}, {4, 10, "20", 18, 22},
      {4, 10, "0", 0, 0}, {4, 10, "-20", -18, -22}, {4, 10, "x", 0, 0},
  };
  // Worked bounds for minimum 2, maximum 8 and deviation 1.5: type 1 is [2,8]; type 2 widens by
  // one deviation to [0.5,9.5]; type 3 with stretch 50 moves each bound by half its own value, to
  // 2-1 = 1 and 8+4 = 12; type 4 is optimal plus or minus stretch percent, so 20 gives [18,22],
  // and -20 gives lo -18 above hi -22. The optimal text "x" reads as 0.
  for (const Case& c : cases) {
    zo::Drawn d = zo::floatrandom(1000, c.ctype, c.stretch, c.optimal, 2, 8, 1.5);
    SCOPED_TRACE(testing::Message() << "type " << c.ctype << " optimal " << c.optimal);
    EXPECT_DOUBLE_EQ(d.lo, c.lo);
    EXPECT_DOUBLE_EQ(d.hi, c.hi);
    ASSERT_EQ(d.values.size(), 1000u);
    const auto [mn, mx] = std::minmax_element(d.values.begin(), d.values.end());
    // Bounds are ordered with min and max because a negative optimal leaves lo above hi.
    EXPECT_GE(*mn, std::min(c.lo, c.hi));
    EXPECT_LE(*mx, std::max(c.lo, c.hi));
    // A zero-width box has no spread to test; otherwise 1000 draws must cover over 90 % of it.
    if (c.lo != c.hi) {
      EXPECT_GT(*mx - *mn, 0.9 * std::fabs(c.hi - c.lo));  // spread over the box
    }
  }
}

// Bound types outside 1 to 4 draw no values and return the data minimum and maximum unchanged.
TEST(Floatrandom, OtherBoundTypesDrawNothing) {
  for (long long ctype : {0LL, 5LL, 7LL, -1LL}) {
    zo::Drawn d = zo::floatrandom(1000, ctype, 10, "5", 2, 8, 1.5);
    EXPECT_TRUE(d.values.empty()) << ctype;
    EXPECT_EQ(d.lo, 2);
    EXPECT_EQ(d.hi, 8);
  }
}

// With bound type 2, each constraint widens by its deviation: a's [0,10] becomes [-0.816,10.816]
// and b's [0,8] becomes [-3.266,11.266], and the widened boxes are written back into the returned
// JSON.
TEST(Generatevars, DrawsAColumnPerVariableAndRecordsTheBoxesWithThreeDecimals) {
  zo::Generated g = zo::Generatevars(zo::checkconstraints("a:0:10", kStats), 2, 0, 500, "");
  ASSERT_EQ(g.names, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(g.columns.size(), 2u);
  EXPECT_EQ(g.columns[0].size(), 500u);
  for (double v : g.columns[0]) EXPECT_TRUE(v >= -0.816 && v <= 10.816) << v;
  EXPECT_NE(g.json.find(R"({"Constraints":[{"Max":10.816,"Min":-0.816,"Variable":"a"},)"
                        R"({"Max":11.266,"Min":-3.266,"Variable":"b"}],)"),
            std::string::npos)
      << g.json;

  // Around a best row: +/- epsilon percent of each value, bounds rounded to three decimals.
  zo::Generated around = zo::Generatevars(g.json, 4, 10, 200, "1.234,-5.000");
  // Type 4 with stretch 10 around the row "1.234,-5.000": 1.234 plus or minus 0.1234 rounds to
  // [1.111,1.357]. For -5, the recorded Max is -5.5 and Min is -4.5, since ten percent of a
  // negative value swaps the bounds.
  EXPECT_NE(around.json.find(R"({"Constraints":[{"Max":1.357,"Min":1.111,"Variable":"a"},)"
                             R"({"Max":-5.5,"Min":-4.5,"Variable":"b"}],)"),
            std::string::npos)
      << around.json;
  for (double v : around.columns[1]) EXPECT_TRUE(v >= -5.5 && v <= -4.5) << v;

  platform::ConsoleCapture cap;
  // Text that cannot be parsed gives no columns and a console error.
  EXPECT_TRUE(zo::Generatevars("not json", 1, 0, 10, "").columns.empty());
  EXPECT_NE(cap.Text().find("ERROR [Generatevars Cannot parse json]"), std::string::npos);
}

// CandidateText writes, comma-separated, the first count columns' values at one row, replacing
// text rather than appending. The second and third calls therefore hold only their own row.
TEST(CandidateText, ThreeDecimalsLikePrintf) {
  const std::vector<std::vector<double>> cols = {{1.0005, -0.0001}, {2.5, 1e21}, {-3.14159, 0.0625}};
  std::string text;
  zo::CandidateText(cols, 0, 3, text);
  EXPECT_EQ(text, "1.000,2.500,-3.142");  // 1.0005 is just below the half in binary
  zo::CandidateText(cols, 1, 2, text);
  // -0.0001 keeps its sign as "-0.000", and 1e21 is written in full rather than with an exponent.
  EXPECT_EQ(text, "-0.000,1000000000000000000000.000");
  zo::CandidateText(cols, 1, 3, text);
  EXPECT_EQ(text, "-0.000,1000000000000000000000.000,0.062");  // halves to even, as %.3f
}

// AppendFixed3 must match platform::Fixed(v, 3) exactly, on hand-picked edges (signed zeros,
// halves, values just either side of 0.0005, huge and tiny magnitudes) and on 400000 random
// values.
TEST(CandidateText, AgreesWithPrintfOnHalvesAndAcrossMagnitudes) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(-1, 1);
  std::vector<double> values = {0.0,
                                -0.0,
                                0.0005,
                                -0.0005,
                                0.0015,
                                2.0005,
                                1e15,
                                9.99e14,
                                123456789.0125,
                                std::nextafter(0.0005, 1.0),
                                std::nextafter(0.0005, 0.0),
                                1e300,
                                -1e-300};
  for (int i = 0; i < 200000; ++i) {
    // rng() % 18 - 6 gives exponents from -6 to 11, so magnitudes from 1e-6 to about 1e11.
    const double scale = std::pow(10.0, static_cast<int>(rng() % 18) - 6);
    values.push_back(unit(rng) * scale);
    // Rounding to three decimals and then adding 0.0005 lands on or next to a halfway point, where
    // only the exact binary value decides the direction.
    values.push_back(std::round(unit(rng) * scale * 1000) / 1000 + 0.0005);  // near a half
  }
  for (double v : values) {
    std::string text;
    zo::AppendFixed3(text, v);
    // hexfloat prints the failing value's exact bits.
    ASSERT_EQ(text, platform::Fixed(v, 3)) << std::hexfloat << v;
  }
}

// Ties: 9.5 appears at b then d, and minimising keeps b; 12 appears at c then e, and maximising
// keeps e.
TEST(Best, FirstOfTheSmallestWhenMinimisingLastOfTheLargestOtherwise) {
  const std::vector<std::pair<double, std::string>> scored = {{10.25, "a"}, {9.5, "b"}, {12, "c"},
                                                              {9.5, "d"},   {12, "e"},  {11, "f"}};
  zo::Best min(true), max(false);
  EXPECT_FALSE(min.Found());
  for (const auto& [v, t] : scored) {
    min.Offer(v, t);
    max.Offer(v, t);
  }
  EXPECT_EQ(min.Get().text, "b");
  EXPECT_EQ(min.Get().value, 9.5);
  EXPECT_EQ(max.Get().text, "e");
}

// Rows of small integers score as their sum (a least-squares model without a
// constant), so many rows tie.
class ScoreCandidates : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = zolttest::MakeTempDir();
    // The model is stored encrypted under ModelPassphrase and then opened for the optimiser; a
    // false result from EncryptFile and an empty h.err mean success.
    ASSERT_FALSE(store::sealing::EncryptFile(dir_ + "/t_jsonlrg", "0,1,1,1", store::ModelPassphrase()));
    auto h = serving::prediction::OpenModel(dir_, 0, "t_jsonlrg", serving::prediction::Order::Optimiser);
    ASSERT_FALSE(h.err) << h.err.text();
    scorer_.handle = h.value;
    scorer_.modelfile = "t_jsonlrg";
    scorer_.ymean = 10;  // every sum from 0 to 12 is plausible
    scorer_.ystd = 100;
    std::mt19937 rng(5);
    columns_.assign(4, {});
    // A fixed seed gives 12345 repeatable rows of four columns with values 0 to 4. Scoring three
    // features uses only the first three, and the fourth lets a four-feature scan fail.
    for (int i = 0; i < 12345; ++i)
      for (auto& c : columns_) c.push_back(static_cast<double>(rng() % 5));
  }
  void TearDown() override { zolttest::RemoveTree(dir_); }

  // The winner of one pass: the first of the smallest sums or the last of the largest.
  std::string Expected(bool minimise) const {
    // One sequential pass with the same tie rule as Best: strict < when minimising, >= when
    // maximising.
    size_t best = 0;
    auto sum = [&](size_t i) { return columns_[0][i] + columns_[1][i] + columns_[2][i]; };
    for (size_t i = 1; i < columns_[0].size(); ++i)
      if (minimise ? sum(i) < sum(best) : sum(i) >= sum(best)) best = i;
    std::string text;
    zo::CandidateText(columns_, best, 3, text);
    return text;
  }

  std::string dir_;
  zo::Scorer scorer_;
  std::vector<std::vector<double>> columns_;
};

// Every worker count must name the same winner as one pass, so splitting and merging across
// threads must keep that tie order.
TEST_F(ScoreCandidates, AnyNumberOfThreadsPicksTheWinnerOfOnePass) {
  for (bool minimise : {true, false}) {
    for (size_t workers : {1, 2, 3, 8}) {
      // The fifth argument true stops the scan at a failed prediction; no prediction fails here.
      zo::Scan scan = zo::ScoreCandidates(columns_, 3, scorer_, minimise, true, workers);
      ASSERT_FALSE(scan.err);
      ASSERT_TRUE(scan.best.Found());
      EXPECT_EQ(scan.best.Get().text, Expected(minimise)) << workers << " threads, minimise " << minimise;
      // Three values from 0 to 4 sum to between 0 and 12, and these seeded rows reach both ends.
      EXPECT_EQ(scan.best.Get().value, minimise ? 0 : 12);
    }
  }
}

TEST_F(ScoreCandidates, FailedPredictionsAreSkippedOrStopTheScan) {
  platform::ConsoleCapture quiet;
  // Four values for a model of three features: every prediction fails.
  for (size_t workers : {1, 3}) {
    // With false, failed predictions are skipped: no error and no winner.
    zo::Scan skipped = zo::ScoreCandidates(columns_, 4, scorer_, true, false, workers);
    EXPECT_FALSE(skipped.err);
    EXPECT_FALSE(skipped.best.Found());
    zo::Scan stopped = zo::ScoreCandidates(columns_, 4, scorer_, true, true, workers);
    EXPECT_TRUE(stopped.err);
    EXPECT_FALSE(stopped.best.Found());
  }
  // A four-value text for a three-feature model makes the prediction fail; the error is returned
  // and printed with the model file name.
  auto r = zo::epsilonoptimizemain(columns_, 1, scorer_, "1,2,3,4");
  EXPECT_TRUE(r.err);
  EXPECT_NE(quiet.Text().find("] ERROR [Dooptimize - Cannot generate prediction for t_jsonlrg]\n"), std::string::npos);
  // With a three-value text, the result matches the maximising single pass.
  auto ok = zo::epsilonoptimizemain(columns_, 0, scorer_, "1,2,3");
  ASSERT_FALSE(ok.err);
  EXPECT_EQ(ok.value.text, Expected(false));
}

// A model file name of no recognised family gives an error and the value -999.
TEST(Doplexapredict, AModelOfNoKnownFamilyHasNoPrediction) {
  zo::Scorer scorer;
  scorer.modelfile = "x_jsonzz";
  auto p = zo::doplexapredict(scorer, "1,2");
  EXPECT_TRUE(p.err);
  EXPECT_EQ(p.value, -999);
}

class Readcsv : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = zolttest::MakeTempDir(); }
  void TearDown() override { zolttest::RemoveTree(dir_); }
  // Each call overwrites the same d.csv, so the returned path holds only this text.
  std::string Write(const std::string& text) {
    const std::string path = dir_ + "/d.csv";
    zolttest::WriteText(path, text);
    return path;
  }
  std::string dir_;
};

TEST_F(Readcsv, DropsTheDependentAndTheIdentifierColumns) {
  // The quoted "2,5" stays one field without its quotes, the blank line is skipped, and the first
  // column is dropped as the identifier along with Y.
  const std::string path = Write("id,x0,Y,x1\nr1,1,10,\"2,5\"\n\nr2,3,30,4\n");
  const Rows exact = {{"x0", "x1"}, {"1", "2,5"}, {"3", "4"}};
  EXPECT_EQ(zo::Readcsv(path, "Y"), exact);
  // A name that differs only in case still finds the column training used.
  EXPECT_EQ(zo::Readcsv(path, "y"), exact);
  // No such column: column 0 is taken as the dependent one, then x0 as the identifier.
  EXPECT_EQ(zo::Readcsv(path, "nosuch"), (Rows{{"Y", "x1"}, {"10", "2,5"}, {"30", "4"}}));
}

TEST_F(Readcsv, RaggedMissingOrUnparsableFilesGiveNoRows) {
  // One short row, an unclosed quote or a missing file each make the whole result empty. A header
  // alone still gives the remaining column names.
  EXPECT_TRUE(zo::Readcsv(Write("id,a,y\n1,2,3\n4,5\n"), "y").empty());
  EXPECT_TRUE(zo::Readcsv(Write("id,a,y\n1,\"2,3\n"), "y").empty());
  EXPECT_TRUE(zo::Readcsv(dir_ + "/missing.csv", "y").empty());
  EXPECT_EQ(zo::Readcsv(Write("id,a,y\n"), "y"), (Rows{{"a"}}));
}

}  // namespace
