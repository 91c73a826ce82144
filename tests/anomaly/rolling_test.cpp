// Rolling references and scoring against fitted references: the path continuous
// scoring takes must give the verdicts the anomaly endpoints give for the same
// reference, and a reference refitted only now and then must stay in phase.
#include "anomaly/rolling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "anomaly/peer_groups.h"

namespace {

namespace pg = zolt::anomaly::peer_groups;
namespace rb = zolt::anomaly::robust;
namespace rolling = zolt::anomaly::rolling;
using Numbers = std::vector<double>;

constexpr double kTwoPi = 6.283185307179586;

// Without a period the values are unit noise around 50; with one, a sine of amplitude 20 is added,
// so the values swing between about 30 and 70.
Numbers Noisy(size_t n, unsigned seed, double period = 0) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> d(0, 1);
  Numbers v(n);
  for (size_t t = 0; t < n; ++t)
    v[t] = 50 + d(rng) + (period > 0 ? 20 * std::sin(kTwoPi * static_cast<double>(t) / period) : 0);
  return v;
}

// Each flag set is scored twice: once with the raw references the endpoints take, once with models
// fitted beforehand; every risk, count, flag and explanation must match.
TEST(ScoreWithReferences, GivesTheVerdictsOfTheRobustEndpointPath) {
  struct Case {
    const char* name;
    const char* flags;
  };
  const Case cases[] = {
      {"score alone, or", "topic=Temp,type=or,topictype=numeric,sc>0.9~topic=City,type=or,topictype=string,sc>0.5"},
      {"value rule and", "topic=Temp,type=and,topictype=numeric,v1>60,sc>0.9~topic=City,type=or,topictype=string,sc>0.5"},
      {"value rule or, p50", "topic=Temp,type=or,topictype=numeric,v1<45,sc>0.9~topic=City,type=and,topictype=string,"
                             "v2=ROME,sc>0.5~complete=p50~riskscore=0.6"},
  };
  const Numbers reference = Noisy(300, 3);
  const std::vector<std::string> words = {"ROME", "OSLO", "ROME", "PARIS", "OSLO", "ROME", "ROME", "OSLO"};
  // 90 and 10 lie about 40 spreads from a reference near 50; ROMA is one edit from ROME, and
  // ATLANTIS is unseen.
  const pg::NumberColumns tests = {{"Temp", {50, 51, 90, 10, 49.5}}};
  const pg::TextColumns texts = {{"City", {"ROME", "ROMA", "ATLANTIS"}}};
  for (const Case& c : cases) {
    auto flags = pg::ParseScoringFlags(c.flags, pg::kNoTopicId);
    ASSERT_FALSE(flags.err) << c.name;
    pg::ScoringExtras extras;
    extras.methods = {{"Temp", pg::Method::Robust}, {"City", pg::Method::Robust}};
    const pg::AnomalyResults want = pg::ScoreObservations(flags.value, tests, texts, {{"Temp", reference}},
                                                          {{"City", words}}, extras);
    const rb::NumberModel numbers = rb::FitNumbers(reference);
    const rb::TextModel known = rb::FitWords(words);
    // The models are passed by pointer and must outlive the call; here they are locals of the loop
    // body.
    const pg::AnomalyResults got =
        pg::ScoreWithReferences(flags.value, tests, texts, {{{"Temp", &numbers}}, {{"City", &known}}});
    EXPECT_EQ(got.risk, want.risk) << c.name;
    EXPECT_EQ(got.anomalous_numbers, want.anomalous_numbers) << c.name;
    EXPECT_EQ(got.anomalous_texts, want.anomalous_texts) << c.name;
    EXPECT_EQ(got.anomaly_counts, want.anomaly_counts) << c.name;
    ASSERT_EQ(got.explanations.size(), want.explanations.size()) << c.name;
    for (const auto& [field, list] : want.explanations)
      for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(got.explanations.at(field)[i].reason, list[i].reason) << c.name << " " << field << " " << i;
        EXPECT_EQ(got.explanations.at(field)[i].score, list[i].score) << c.name << " " << field << " " << i;
      }
    // The reference is summarised by the explanations; no peer list travels with every message.
    EXPECT_TRUE(got.numeric_peers.at("Temp").empty());
  }
}

TEST(ScoreWithReferences, AFieldWithoutReferenceNeverAlarms) {
  auto flags = pg::ParseScoringFlags("topic=Temp,type=or,topictype=numeric,sc>0.9", pg::kNoTopicId);
  ASSERT_FALSE(flags.err);
  // With no reference the field still gets a count of 0, an explanation and a zero overall risk.
  const pg::AnomalyResults r = pg::ScoreWithReferences(flags.value, {{"Temp", {1e9}}}, {}, {});
  EXPECT_EQ(r.anomaly_counts.at("Temp"), 0);
  EXPECT_EQ(r.explanations.at("Temp")[0].reason, "no reference");
  EXPECT_EQ(r.risk.at("Status"), 0);
}

TEST(NumberReference, KeepsTheNewestValuesAndStaysInPhaseBetweenFits) {
  // In this test the first limit is the number of newest values kept: 200 here, 50 in the reload
  // below.
  const rolling::Limits limits{200, 100, 64};
  rolling::NumberReference ref;
  const Numbers series = Noisy(600, 5, 24);
  int alarms = 0;
  for (size_t t = 0; t < series.size(); ++t) {
    // The model is taken before the value is added, so each value is scored against the values
    // before it.
    const rb::NumberModel& m = ref.Model(limits);
    // Scoring starts once 200 values have filled the reference.
    if (t >= 200) {
      const auto v = rb::ScoreNumbers(m, Numbers{series[t]}, 0.7);
      // Only an in-phase expectation stays within the noise: out of phase it is off by up to 40.
      EXPECT_NEAR(v[0].typical, series[t], 5) << t;
      alarms += v[0].anomalous;
    }
    ref.Add(series[t], limits);
  }
  EXPECT_LE(alarms, 2);
  // After 600 additions only series[400..599] remain.
  ASSERT_EQ(ref.Values().size(), 200u);
  EXPECT_EQ(ref.Values().front(), series[400]);
  EXPECT_EQ(ref.Values().back(), series[599]);

  rolling::NumberReference loaded;
  const Numbers kept(ref.Values().begin(), ref.Values().end());
  // Loading 200 values with a bound of 50 keeps the newest 50, starting at series[550].
  loaded.Load(kept, {50, 100, 64});
  ASSERT_EQ(loaded.Values().size(), 50u);
  EXPECT_EQ(loaded.Values().front(), series[550]);
}

TEST(WordReference, LearnsKnownWordsPastItsBoundButNoNewOnes) {
  const rolling::Limits limits{100, 2, 64};
  rolling::WordReference ref;
  // Words are split on blanks and stored in upper case; after this call two distinct words are
  // known.
  ref.Add("rome oslo", limits);
  // With these limits PARIS, a third distinct word, is dropped, while ROME is counted again: ROME
  // 2, OSLO 1, total 3.
  ref.Add("paris rome", limits);
  EXPECT_EQ(ref.Model().counts, (std::map<std::string, long long>{{"OSLO", 1}, {"ROME", 2}}));
  EXPECT_EQ(ref.Model().total, 3);
  // Loading follows the same rule: names are upper-cased, Paris finds no room and the zero-count
  // entry disappears, so the total is 4 + 2 = 6.
  ref.Load({{"Rome", 4}, {"Oslo", 2}, {"Paris", 1}, {"gone", 0}}, limits);
  EXPECT_EQ(ref.Model().counts, (std::map<std::string, long long>{{"OSLO", 2}, {"ROME", 4}}));
  EXPECT_EQ(ref.Model().total, 6);
}

}  // namespace
