// The robust scorer: calibration, cycles, degenerate references, counts, the
// reasons it gives and the graded text scores.
#include "anomaly/robust.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

namespace rb = zolt::anomaly::robust;
using Numbers = std::vector<double>;
using Strings = std::vector<std::string>;

constexpr double kTwoPi = 6.283185307179586;

Numbers Gaussian(size_t n, double mean, double sd, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> d(mean, sd);
  Numbers v(n);
  for (double& x : v) x = d(rng);
  return v;
}

// A daily cycle of `period` values between 60 and 90 with noise 1.
Numbers Cycle(size_t n, size_t period, unsigned seed) {
  Numbers v = Gaussian(n, 0, 1, seed);
  for (size_t t = 0; t < n; ++t) v[t] += 75 - 15 * std::cos(kTwoPi * static_cast<double>(t % period) / period);
  return v;
}

TEST(RobustCalibration, ScoreAndTailAgree) {
  // A score of 0.7 stands for a tail probability of 0.3^10, about 5.9e-6, and 4.53 is where the
  // two tails of a standard normal together hold that much; the two conversions must invert each
  // other.
  EXPECT_NEAR(rb::ZOfScore(0.7), 4.53, 0.01);  // p = 0.3^10
  EXPECT_NEAR(rb::ScoreOfTail(std::pow(0.3, 10)), 0.7, 1e-12);
  // The ends are pinned: a certain event (tail 1) scores 0 and an impossible one (tail 0) scores
  // 1.
  EXPECT_EQ(rb::ScoreOfTail(1), 0);
  EXPECT_EQ(rb::ScoreOfTail(0), 1);
}

TEST(RobustNumbers, GaussianNoiseRarelyAlarmsAndSpreadsDoNotMatter) {
  for (double sd : {0.001, 1.0, 1000.0}) {
    // The mean is kept at 50 spreads, so only the scale changes across six orders of magnitude; a
    // period of 0 means no cycle was found in pure noise, and sigma must recover sd within 15%.
    const rb::NumberModel m = rb::FitNumbers(Gaussian(2000, 50 * sd, sd, 1));
    EXPECT_EQ(m.period, 0u) << sd;
    EXPECT_NEAR(m.sigma / sd, 1, 0.15) << sd;
    // 20000 values at about 6e-6 each should give about 0.12 false alarms on average; at most 2
    // are allowed.
    const auto verdicts = rb::ScoreNumbers(m, Gaussian(20000, 50 * sd, sd, 2), 0.7);
    int alarms = 0;
    for (const auto& v : verdicts) alarms += v.anomalous;
    EXPECT_LE(alarms, 2) << sd;  // about 6e-6 per value by calibration
    // Eight spreads above and below the mean lie far past the 4.53 cut, so the direction alone
    // picks the reason.
    const auto far = rb::ScoreNumbers(m, Numbers{50 * sd + 8 * sd, 50 * sd - 8 * sd}, 0.7);
    EXPECT_EQ(far[0].reason, "spike") << sd;
    EXPECT_EQ(far[1].reason, "dip") << sd;
  }
}

TEST(RobustNumbers, FindsTheCycleAndScoresByPhase) {
  for (size_t period : {24u, 144u}) {
    // Eight whole cycles, so the reference ends at phase 0 and the test window starts at a trough.
    const Numbers ref = Cycle(period * 8, period, 3);
    const rb::NumberModel m = rb::FitNumbers(ref);
    EXPECT_EQ(m.period, period);
    // The test window continues the reference: position 0 is a trough (60), the
    // middle of the cycle a peak (90).
    Numbers tests(period);
    for (size_t i = 0; i < period; ++i) tests[i] = 75 - 15 * std::cos(kTwoPi * static_cast<double>(i) / period);
    // 60 is inside the reference's overall 60–90 range, so only a phase-aware expectation (typical
    // near 90, high below 96) can flag it; every other position must stay quiet.
    tests[period / 2] = 60;  // a trough value at the peak: inside the range, wrong time
    const auto v = rb::ScoreNumbers(m, tests, 0.7);
    for (size_t i = 0; i < period; ++i) EXPECT_EQ(v[i].anomalous, i == period / 2) << period << " " << i;
    EXPECT_EQ(v[period / 2].reason, "pattern change");
    EXPECT_NEAR(v[period / 2].typical, 90, 1.5);
    EXPECT_LT(v[period / 2].high, 96);
  }
}

TEST(RobustNumbers, AlignsALongWindowThatDoesNotContinueTheReference) {
  const size_t period = 48;
  // Six whole cycles end at phase 0, but the window below starts at phase period/2; if scored as a
  // plain continuation, each value would meet the opposite end of the swing, up to 30 off.
  const rb::NumberModel m = rb::FitNumbers(Cycle(period * 6, period, 4));
  // Half a cycle out of step with the reference's end.
  Numbers tests(period);
  for (size_t i = 0; i < period; ++i)
    tests[i] = 75 - 15 * std::cos(kTwoPi * static_cast<double>(i + period / 2) / period);
  for (const auto& v : rb::ScoreNumbers(m, tests, 0.7)) EXPECT_FALSE(v.anomalous) << v.typical;
}

// Each reference has zero or near-zero spread; the cases pin which departures alarm, and the score
// must still be a finite number in [0, 1].
TEST(RobustNumbers, DegenerateReferencesStayFinite) {
  struct Case {
    const char* name;
    Numbers reference;
    Numbers tests;
    std::vector<bool> anomalous;
  };
  const Case cases[] = {
      {"all zeros (a quiet counter)", Numbers(628, 0), {0, 1, 2, 9}, {false, false, false, true}},
      {"constant real", Numbers(100, 2.5), {2.5, 2.6, 25}, {false, false, true}},
      {"mostly equal", [] { Numbers v(300, 7); v[10] = 8; v[20] = 6; return v; }(), {7, 8, 70}, {false, false, true}},
  };
  for (const auto& c : cases) {
    const auto v = rb::ScoreNumbers(rb::FitNumbers(c.reference), c.tests, 0.7);
    for (size_t i = 0; i < c.tests.size(); ++i) {
      EXPECT_TRUE(std::isfinite(v[i].score) && v[i].score >= 0 && v[i].score <= 1) << c.name << " " << i;
      EXPECT_EQ(v[i].anomalous, c.anomalous[i]) << c.name << " value " << c.tests[i] << " score " << v[i].score;
    }
  }
}

TEST(RobustNumbers, CountsUseACountTail) {
  std::mt19937_64 rng(5);
  // Counts with mean 0.3: a count of 3 still has a tail of about 0.0036, far above 0.3^10, while 9
  // lies far below it, so only the last value alarms.
  std::poisson_distribution<int> counts(0.3);
  Numbers ref(2000);
  for (double& x : ref) x = counts(rng);
  const rb::NumberModel m = rb::FitNumbers(ref);
  EXPECT_TRUE(m.counts);
  const auto v = rb::ScoreNumbers(m, Numbers{0, 1, 2, 3, 9}, 0.7);
  EXPECT_FALSE(v[0].anomalous || v[1].anomalous || v[2].anomalous || v[3].anomalous);
  EXPECT_TRUE(v[4].anomalous);
  EXPECT_EQ(v[4].reason, "spike");
}

TEST(RobustNumbers, RunsAreNamedAndTheLevelFollowsTheNewestValues) {
  Numbers ref = Gaussian(400, 10, 1, 6);
  const rb::NumberModel m = rb::FitNumbers(ref);
  // A run of values all near 20 against a reference near 10 is named as one level shift, not as
  // separate spikes.
  const auto shift = rb::ScoreNumbers(m, Numbers{20, 20.5, 19.5, 20.2}, 0.7);
  for (const auto& v : shift) EXPECT_EQ(v.reason, "level shift");
  // Values swinging both ways around the mean are named as a change of variance.
  const auto wild = rb::ScoreNumbers(m, Numbers{25, -5, 28, -8}, 0.7);
  for (const auto& v : wild) EXPECT_EQ(v.reason, "variance change");
  // After a shift inside the reference, the new level is the typical value.
  Numbers shifted = ref;
  // The newest 100 reference values move up by 20 to about 30; the typical value must follow them,
  // not the median of the whole reference.
  for (size_t i = 300; i < shifted.size(); ++i) shifted[i] += 20;
  const auto after = rb::ScoreNumbers(rb::FitNumbers(shifted), Numbers{30}, 0.7);
  EXPECT_FALSE(after[0].anomalous);
  EXPECT_NEAR(after[0].typical, 30, 0.5);
}

TEST(RobustNumbers, TooSmallAReferenceGivesNoVerdicts) {
  // Three values are too few to fit, so even 1000 is not flagged and the reason says why.
  const auto v = rb::ScoreNumbers(rb::FitNumbers(Numbers{1, 2, 3}), Numbers{1000}, 0.7);
  EXPECT_FALSE(v[0].anomalous);
  EXPECT_EQ(v[0].reason, "no reference");
}

TEST(RobustText, GradesKnownRareMisspelledAndUnseenWords) {
  Strings ref;
  // 150 common words plus one occurrence of chargeback, which makes the rare case.
  for (int i = 0; i < 50; ++i) ref.insert(ref.end(), {"payment", "refund", "transfer"});
  ref.push_back("chargeback");
  const rb::TextModel m = rb::FitWords(ref);
  struct Case {
    const char* text;
    const char* reason;
    bool anomalous;
    const char* typical;
  };
  const Case cases[] = {
      {"Payment", "normal", false, "PAYMENT"},
      {"chargeback", "rare word", false, "CHARGEBACK"},
      {"paymnet", "misspelling", false, "PAYMENT"},
      {"refnd", "misspelling", false, "REFUND"},
      {"rootkit", "unseen word", true, ""},
      {"payment rootkit", "unseen word", true, ""},
      {"", "unseen word", true, ""},
  };
  for (const auto& c : cases) {
    const rb::TextVerdict v = rb::ScoreText(m, c.text, 0.7);
    EXPECT_EQ(v.reason, c.reason) << c.text;
    EXPECT_EQ(v.anomalous, c.anomalous) << c.text;
    // Unseen words have no known counterpart, so their typical value is not checked.
    if (*c.typical) {
      EXPECT_EQ(v.typical, c.typical) << c.text;
    }
    EXPECT_TRUE(v.score >= 0 && v.score <= 1) << c.text;
  }
  // Scored together (the reference prepared once), every text gets its own verdict.
  Strings texts;
  for (const auto& c : cases) texts.push_back(c.text);
  // Scoring a batch must match scoring each text alone, field by field, in the same order.
  const auto together = rb::ScoreTexts(m, texts, 0.7);
  ASSERT_EQ(together.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    const rb::TextVerdict alone = rb::ScoreText(m, texts[i], 0.7);
    EXPECT_EQ(together[i].score, alone.score) << texts[i];
    EXPECT_EQ(together[i].reason, alone.reason) << texts[i];
    EXPECT_EQ(together[i].typical, alone.typical) << texts[i];
  }
  // Graded: known < rare < misspelling < threshold <= unseen.
  EXPECT_LT(rb::ScoreText(m, "payment", 0.7).score, rb::ScoreText(m, "chargeback", 0.7).score);
  EXPECT_LT(rb::ScoreText(m, "chargeback", 0.7).score, rb::ScoreText(m, "paymnet", 0.7).score);
  EXPECT_LT(rb::ScoreText(m, "paymnet", 0.7).score, 0.7);
  // With no words to learn from, the scorer gives no verdict instead of calling everything unseen.
  EXPECT_EQ(rb::ScoreText(rb::FitWords(Strings{}), "x", 0.7).reason, "no reference");
}

TEST(RobustText, OneEditApart) {
  // A swap of neighbours, an insertion, a deletion and a substitution each count as one edit; two
  // substitutions do not.
  EXPECT_TRUE(rb::OneEditApart("PAYMENT", "PAYMNET"));  // swap
  EXPECT_TRUE(rb::OneEditApart("PAYMENT", "PAYMENTS"));
  EXPECT_TRUE(rb::OneEditApart("PAYMENT", "PAYMEN"));
  EXPECT_TRUE(rb::OneEditApart("PAYMENT", "PAXMENT"));
  EXPECT_FALSE(rb::OneEditApart("PAYMENT", "PAXMEMT"));
  EXPECT_FALSE(rb::OneEditApart("PAYMENT", "REFUND"));
}

}  // namespace
