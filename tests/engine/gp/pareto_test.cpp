// The Pareto front of formulas by complexity and error, and the rule that
// picks one member of it.
#include "engine/gp/pareto.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "platform/random.h"

namespace zolt::engine::gp {
namespace {

using Pair = std::pair<size_t, double>;  // complexity, error

// Reduces the front to (complexity, error) pairs in member order for comparison.
std::vector<Pair> Pairs(const ParetoFront<std::string>& f) {
  std::vector<Pair> out;
  for (const auto& m : f.Members()) out.emplace_back(m.complexity, m.error);
  return out;
}

// Offers are made in list order. front holds the expected members, simplest first.
struct OfferCase {
  const char* what;
  std::vector<Pair> offers;
  std::vector<Pair> front;
};

TEST(ParetoFront, KeepsOnlyTheNonDominatedInOrderOfComplexity) {
  const double inf = std::numeric_limits<double>::infinity();
  // Worked case: (4, 0.5) is simpler and better than (5, 0.8) and (7, 0.6), so both go. (3, 1.0)
  // is simpler and (9, 0.2) is better, so they stay. NaN and infinite errors are refused outright.
  const OfferCase cases[] = {
      {"larger and better both stay", {{3, 1.0}, {7, 0.5}}, {{3, 1.0}, {7, 0.5}}},
      {"offered in any order", {{7, 0.5}, {3, 1.0}, {5, 0.7}}, {{3, 1.0}, {5, 0.7}, {7, 0.5}}},
      {"larger and no better is refused", {{3, 1.0}, {7, 1.0}, {9, 1.5}}, {{3, 1.0}}},
      {"simpler and no worse drops the larger", {{7, 0.5}, {9, 0.6}, {3, 0.5}}, {{3, 0.5}}},
      {"same size: the better replaces", {{5, 0.7}, {5, 0.4}}, {{5, 0.4}}},
      {"same size and error: the first stays", {{5, 0.7}, {5, 0.7}}, {{5, 0.7}}},
      {"one newcomer drops several", {{3, 1.0}, {5, 0.8}, {7, 0.6}, {9, 0.2}, {4, 0.5}}, {{3, 1.0}, {4, 0.5}, {9, 0.2}}},
      {"errors that are not numbers never enter", {{3, std::nan("")}, {5, inf}, {7, 0.5}}, {{7, 0.5}}},
  };
  for (const auto& c : cases) {
    ParetoFront<std::string> front;
    // Every offer carries the same item, since only the pairs are compared.
    for (const auto& [complexity, error] : c.offers) front.Offer("f", complexity, error);
    EXPECT_EQ(Pairs(front), c.front) << c.what;
  }
}

// With a tie margin, errors that differ only by rounding are one error: the
// same law written larger never joins the front, and written smaller replaces it.
TEST(ParetoFront, ATieMarginKeepsRoundingOffTheFront) {
  const OfferCase cases[] = {
      {"larger, better only by rounding: refused", {{3, 1.0}, {5, 1.0 - 1e-12}}, {{3, 1.0}}},
      {"smaller, worse only by rounding: replaces", {{5, 1.0 - 1e-12}, {3, 1.0}}, {{3, 1.0}}},
      {"larger and truly better: stays", {{3, 1.0}, {5, 0.999}}, {{3, 1.0}, {5, 0.999}}},
  };
  for (const auto& c : cases) {
    // With a margin of 1e-8, a gain of 1e-12 counts as a tie but a gain of 0.001 does not.
    ParetoFront<std::string> front(1e-8);
    for (const auto& [complexity, error] : c.offers) front.Offer("f", complexity, error);
    EXPECT_EQ(Pairs(front), c.front) << c.what;
  }
}

TEST(ParetoFront, OfferTellsWhetherTheItemEntered) {
  ParetoFront<std::string> front;
  EXPECT_TRUE(front.Offer("a*b", 3, 1.0));
  // Same error as the simpler a*b, so refused. A real gain at larger size enters.
  EXPECT_FALSE(front.Offer("a*b + 0", 5, 1.0));
  EXPECT_TRUE(front.Offer("a*b + c", 5, 0.0));
  ASSERT_EQ(front.size(), 2u);
  EXPECT_EQ(front.Members()[0].item, "a*b");
  EXPECT_EQ(front.Members()[1].item, "a*b + c");
}

// Random offers: whatever the order, every member is beaten by no offer, and
// every offer is matched or beaten by a member.
TEST(ParetoFront, RandomOffersLeaveExactlyTheNonDominatedSet) {
  platform::Rng rng(11);
  for (int trial = 0; trial < 50; ++trial) {
    ParetoFront<std::string> front;
    std::vector<Pair> offers;
    for (int k = 0; k < 60; ++k) {
      // Complexities 1 to 20 and errors on a 0.1 grid from 0 to 2.9 make ties in both coordinates
      // common.
      offers.emplace_back(1 + rng.Intn(20), std::floor(rng.Float64() * 30) / 10);
      front.Offer("f", offers.back().first, offers.back().second);
    }
    const auto members = Pairs(front);
    ASSERT_FALSE(members.empty());
    // Along the front, complexity strictly rises and error strictly falls.
    for (size_t i = 1; i < members.size(); ++i) {
      EXPECT_LT(members[i - 1].first, members[i].first);
      EXPECT_GT(members[i - 1].second, members[i].second);
    }
    for (const auto& [c, e] : offers) {
      bool covered = false;
      for (const auto& [mc, me] : members) {
        // No member may be dominated by an offer, that is, matched or beaten in both coordinates
        // and beaten in one.
        EXPECT_FALSE(c <= mc && e <= me && (c < mc || e < me)) << "member (" << mc << ", " << me << ") is dominated";
        // An offer is covered when some member is no larger and no worse.
        covered = covered || (mc <= c && me <= e);
      }
      EXPECT_TRUE(covered) << "offer (" << c << ", " << e << ") is neither kept nor beaten";
    }
  }
}

// errors has one entry per front member, simplest first. picked is the index SimplestWithin should
// return.
struct PickCase {
  const char* what;
  std::vector<double> errors;  // simplest first
  double tolerance, floor;
  size_t picked;
};

TEST(SimplestWithin, PicksTheSimplestWithinTheToleranceOfTheBest) {
  // With best 0.1 and tolerance 0.05 the bar is 0.105: 0.104 is within and simpler, 0.106 is not.
  // Tolerance 5 raises the bar to 0.6 and reaches 0.5. With floor 1e-12, 2e-13 and 1e-30 count as
  // equal, so the simpler one wins.
  const PickCase cases[] = {
      {"no tolerance: the most accurate", {1.0, 0.5, 0.104, 0.1}, 0, 0, 3},
      {"within 5 %: the simpler", {1.0, 0.5, 0.104, 0.1}, 0.05, 0, 2},
      {"just outside 5 %: the best", {1.0, 0.5, 0.106, 0.1}, 0.05, 0, 3},
      {"a wide tolerance reaches further", {1.0, 0.5, 0.104, 0.1}, 5.0, 0, 1},
      {"the floor makes rounding-level errors equal", {0.3, 2e-13, 1e-30}, 0, 1e-12, 1},
      {"without the floor the last bit counts", {0.3, 2e-13, 1e-30}, 0.05, 0, 2},
      {"a single member", {0.7}, 0.05, 0, 0},
  };
  // Each case checks only the returned index against picked.
  for (const auto& c : cases) EXPECT_EQ(SimplestWithin(c.errors, c.tolerance, c.floor), c.picked) << c.what;
}

}  // namespace
}  // namespace zolt::engine::gp
