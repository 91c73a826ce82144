/*
 * Drives the genetic-algorithm engine with a toy genome, Point, whose fitness is its squared
 * distance to (1, -2), and a tournament-based generational model. BaseConfig, RandomPoints and
 * WithFitness build a valid configuration, a genome factory and pre-evaluated individuals that
 * every test starts from. NewGA's checks are probed by breaking one or two config fields at a time
 * and expecting the first failing check's message. Further tests cover tournament limits,
 * sampling, hall-of-fame tie order, full runs with callback, logger, early stop and seeded
 * reproducibility, chunked parallel evaluation and population statistics.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/ga/ga.h"

using namespace zolt;

namespace {

using platform::Error;
using platform::Rng;
using engine::ga::GA;
using engine::ga::GAConfig;
using engine::ga::Individual;
using engine::ga::Individuals;
using engine::ga::SelTournament;

// Serves both as the fitness returned with an evaluation error and as the placeholder fitness in
// hall-of-fame tests, so any finite fitness ranks ahead of it.
constexpr double kInf = std::numeric_limits<double>::infinity();

// A point in the plane; fitness is its squared distance to (1, -2).
struct Point : engine::ga::Genome {
  double x = 0, y = 0;
  // When set, Evaluate returns an error, which lets tests provoke failures during initialisation
  // or a chosen evaluation.
  bool fail = false;
  // Held by shared pointer so copies made by Clone count into the same counter, and one counter
  // can be handed to many points to count every evaluation.
  std::shared_ptr<std::atomic<int>> evals = std::make_shared<std::atomic<int>>(0);

  // Copies every field, the counter pointer included.
  std::unique_ptr<engine::ga::Genome> Clone() const override { return std::make_unique<Point>(*this); }
  // Swaps only y, assuming the partner is also a Point.
  void Crossover(engine::ga::Genome& other, Rng&) override { std::swap(y, static_cast<Point&>(other).y); }
  platform::Result<double> Evaluate() override {
    ++*evals;
    // The error text "cannot evaluate" is what later tests expect to come back from Evaluate and
    // Minimize.
    if (fail) return {kInf, Error::Of("cannot evaluate")};
    return {(x - 1) * (x - 1) + (y + 2) * (y + 2), {}};
  }
  void Mutate(Rng& rng) override {
    // Each coordinate moves by normal noise scaled by 0.3.
    x += 0.3 * rng.NormFloat64();
    y += 0.3 * rng.NormFloat64();
  }
  // This constant text is the third field of each line in the Individuals::String expectation.
  std::string String() const override { return "point"; }
};

// Generational replacement through 3-contestant tournaments.
struct TournamentModel : engine::ga::Model {
  // Fills a new generation of the same size slot by slot: a tournament winner is mutated with
  // probability 0.7, otherwise crossed with a second winner. A selection error returns at once and
  // leaves the population as it was.
  Error Apply(engine::ga::Population& pop) const override {
    SelTournament sel(3);
    Individuals next;
    for (size_t i = 0; i < pop.Individuals.size(); ++i) {
      auto a = sel.Apply(1, pop.Individuals, pop.RNG);
      if (a.err) return a.err;
      Individual child = std::move(a.value.Selected[0]);
      if (pop.RNG.Float64() < 0.7) {
        child.Mutate(pop.RNG);
      } else {
        auto b = sel.Apply(1, pop.Individuals, pop.RNG);
        if (b.err) return b.err;
        // Selected entries are clones, so the swap changes the partner clone only, which is then
        // discarded.
        child.Genome->Crossover(*b.value.Selected[0].Genome, pop.RNG);
        // Crossover changes the genome, so its fitness must be recomputed.
        child.Evaluated = false;
      }
      next.push_back(std::move(child));
    }
    // The population is replaced only after every slot has been filled.
    pop.Individuals = std::move(next);
    return {};
  }
  Error Validate() const override { return {}; }
};

// One type stands in for a model, migrator or speciator whose Apply does nothing and whose
// Validate fails with its own message, so the message shows which check ran first.
struct Refusing : engine::ga::Model, engine::ga::Migrator, engine::ga::Speciator {
  std::string message;
  explicit Refusing(std::string m) : message(std::move(m)) {}
  Error Apply(engine::ga::Population&) const override { return {}; }
  Error Apply(engine::ga::Populations&, Rng&) const override { return {}; }
  platform::Result<std::vector<Individuals>> Apply(Individuals, Rng&) const override { return {}; }
  Error Validate() const override { return Error::Of(message); }
};

// A migrator that passes validation, needed to reach the MigFrequency check.
struct Accepting : engine::ga::Migrator {
  Error Apply(engine::ga::Populations&, Rng&) const override { return {}; }
  Error Validate() const override { return {}; }
};

// Passes every NewGA check: two populations of 30 for 15 generations, a hall of fame of 3,
// parallel evaluation and a seeded source so runs repeat.
GAConfig BaseConfig(uint64_t seed) {
  GAConfig c;
  c.NPops = 2;
  c.PopSize = 30;
  c.NGenerations = 15;
  c.HofSize = 3;
  c.Model = std::make_shared<TournamentModel>();
  c.ParallelEval = true;
  c.RNG = std::make_shared<Rng>(seed);
  return c;
}

// Each point takes both coordinates as rng.Float64() * 10 - 5, and all points built by one factory
// share its fail flag.
engine::ga::GenomeFactory RandomPoints(bool fail = false) {
  return [fail](Rng& rng) {
    auto p = std::make_unique<Point>();
    p->x = rng.Float64() * 10 - 5;
    p->y = rng.Float64() * 10 - 5;
    p->fail = fail;
    return p;
  };
}

// Already marked evaluated with a fixed fitness, so selection and hall-of-fame tests need no
// evaluation.
Individual WithFitness(double f, const std::string& id) {
  Individual ind;
  ind.Genome = std::make_unique<Point>();
  ind.Fitness = f;
  ind.Evaluated = true;
  ind.ID = id;
  return ind;
}

// Each case breaks one check and usually a later one too; the expected message belongs to the
// earlier, fixing the order NPops, PopSize, NGenerations, HofSize, model presence, model
// validation, migrator validation, MigFrequency, speciator validation.
TEST(NewGA, ReportsTheFirstFailingCheck) {
  auto model = std::make_shared<Refusing>("model refused");
  auto migrator = std::make_shared<Refusing>("migrator refused");
  auto speciator = std::make_shared<Refusing>("speciator refused");
  struct Case {
    const char* name;
    std::function<void(GAConfig&)> change;
    std::string message;
  } cases[] = {
      {"pops and size 0",
       [](GAConfig& c) {
         c.NPops = 0;
         c.PopSize = 0;
       },
       "NPops has to be strictly higher than 0"},
      {"size 0", [](GAConfig& c) { c.PopSize = 0; }, "PopSize has to be strictly higher than 0"},
      {"generations 0",
       [](GAConfig& c) {
         c.NGenerations = 0;
         c.HofSize = 0;
       },
       "NGenerations has to be strictly higher than 0"},
      {"hof 0",
       [](GAConfig& c) {
         c.HofSize = 0;
         c.Model = nullptr;
       },
       "HofSize has to be strictly higher than 0"},
      {"no model", [](GAConfig& c) { c.Model = nullptr; }, "model has to be provided"},
      {"model",
       [&](GAConfig& c) {
         c.Model = model;
         c.Migrator = migrator;
       },
       "model refused"},
      {"migrator",
       [&](GAConfig& c) {
         c.Migrator = migrator;
         c.MigFrequency = 0;
         c.Speciator = speciator;
       },
       "migrator refused"},
      {"frequency",
       [](GAConfig& c) {
         c.Migrator = std::make_shared<Accepting>();
         c.MigFrequency = 0;
       },
       "MigFrequency should be higher than 0"},
      {"speciator", [&](GAConfig& c) { c.Speciator = speciator; }, "speciator refused"},
  };
  for (const auto& tc : cases) {
    // A fresh config per case keeps one case's changes from leaking into the next.
    GAConfig c = BaseConfig(1);
    tc.change(c);
    auto ga = c.NewGA();
    ASSERT_TRUE(ga.err) << tc.name;
    EXPECT_EQ(ga.err.text(), tc.message) << tc.name;
  }
}

// One population with MigFrequency 0 is accepted, and a null RNG is replaced by a source the GA
// makes for itself.
TEST(NewGA, AcceptsOnePopulationWithoutMigrationFrequencyAndSeedsItsOwnSource) {
  GAConfig c = BaseConfig(1);
  c.NPops = 1;
  c.MigFrequency = 0;
  c.RNG = nullptr;
  auto ga = c.NewGA();
  ASSERT_FALSE(ga.err) << ga.err.text();
  EXPECT_NE(ga.value.RNG, nullptr);
}

// The error texts fix the rule that selecting n with k contestants needs n + k - 1 individuals: n
// = 2, k = 3 needs 4, and n = 4, k = 1 also needs 4.
TEST(SelTournament, EnforcesItsLimits) {
  Rng rng(3);
  Individuals three;
  for (double f : {3.0, 1.0, 2.0}) three.push_back(WithFitness(f, "x"));

  SelTournament sel(3);
  auto one = sel.Apply(1, three, rng);
  ASSERT_FALSE(one.err);
  ASSERT_EQ(one.value.Selected.size(), 1u);
  EXPECT_EQ(one.value.Positions[0], 1u);  // all three compete: the lowest wins
  EXPECT_EQ(one.value.Selected[0].Fitness, 1.0);
  EXPECT_NE(one.value.Selected[0].ID, "x");  // a clone with a new ID

  auto two = sel.Apply(2, three, rng);
  ASSERT_TRUE(two.err);
  EXPECT_EQ(two.err.text(),
            "not enough individuals to select 2 with NContestants = 3, have 3 individuals and need at least 4");

  auto tooMany = SelTournament(1).Apply(4, three, rng);
  ASSERT_TRUE(tooMany.err);
  EXPECT_EQ(tooMany.err.text(),
            "not enough individuals to select 4 with NContestants = 1, have 3 individuals and need at least 4");

  // Zero contestants fails validation, and Apply refuses as well.
  EXPECT_EQ(SelTournament(0).Validate().text(), "NContestants should be higher than 0");
  EXPECT_TRUE(SelTournament(0).Apply(1, three, rng).err);  // no tournament without contestants
}

// Twenty individuals are exactly enough for 19 selections with 2 contestants (19 + 2 - 1 = 20),
// and no position may be picked twice.
TEST(SelTournament, EachIndividualWinsAtMostOncePerCall) {
  Rng rng(11);
  Individuals pop;
  for (int i = 0; i < 20; ++i) pop.push_back(WithFitness(20 - i, "i"));
  auto sel = SelTournament(2).Apply(19, pop, rng);
  ASSERT_FALSE(sel.err);
  std::vector<size_t> pos = sel.value.Positions;
  std::sort(pos.begin(), pos.end());
  EXPECT_EQ(std::unique(pos.begin(), pos.end()), pos.end());
  // Uses the unsorted Positions so each Selected entry is paired with the position it was drawn
  // from.
  for (size_t i = 0; i < pos.size(); ++i) EXPECT_EQ(sel.value.Selected[i].Fitness, pop[sel.value.Positions[i]].Fitness);
}

// Asking for more entries than the list holds fails, while asking for all of them returns them in
// list order.
TEST(SampleEntries, RefusesMoreThanTheListHolds) {
  Rng rng(1);
  auto s = engine::ga::sampleEntries({7, 8, 9}, 4, rng);
  ASSERT_TRUE(s.err);
  EXPECT_EQ(s.err.text(), "cannot sample 4 elements from array of length 3");
  auto all = engine::ga::sampleEntries({7, 8, 9}, 3, rng);
  ASSERT_FALSE(all.err);
  EXPECT_EQ(all.value.Values, (std::vector<size_t>{7, 8, 9}));
}

// A one-slot hall seeded with an infinite placeholder: the first 2.0 displaces it, and a later
// equal 2.0 must not, so the stored ID stays.
TEST(HallOfFame, KeepsTheEarlierOfEqualFitnesses) {
  GA ga;
  Rng rng(5);
  auto placeholder = [] {
    Individual ind;
    ind.Fitness = kInf;
    return ind;
  };
  ga.HallOfFame.push_back(placeholder());
  Individuals first;
  first.push_back(WithFitness(2.0, "first"));
  ga.UpdateHallOfFame(first, rng);
  ASSERT_EQ(ga.HallOfFame[0].Fitness, 2.0);
  // Compares against the ID as stored in the hall rather than the one passed in.
  const std::string kept = ga.HallOfFame[0].ID;

  Individuals tie;
  tie.push_back(WithFitness(2.0, "tie"));
  ga.UpdateHallOfFame(tie, rng);
  EXPECT_EQ(ga.HallOfFame[0].ID, kept);

  // In a larger hall an equal fitness goes after the entry it equals.
  GA big;
  // Inserting 1.0 and 3.0 fills the first two slots and leaves the placeholder last; a second 1.0
  // then lands in slot 1, pushing 3.0 to slot 2 and dropping only the placeholder.
  for (int i = 0; i < 3; ++i) big.HallOfFame.push_back(placeholder());
  Individuals a;
  a.push_back(WithFitness(1.0, "a"));
  a.push_back(WithFitness(3.0, "a"));
  big.UpdateHallOfFame(a, rng);
  const std::string one = big.HallOfFame[0].ID, three = big.HallOfFame[1].ID;
  Individuals b;
  b.push_back(WithFitness(1.0, "b"));
  big.UpdateHallOfFame(b, rng);
  EXPECT_EQ(big.HallOfFame[0].ID, one);
  EXPECT_EQ(big.HallOfFame[1].Fitness, 1.0);
  EXPECT_EQ(big.HallOfFame[2].ID, three);  // shifted down; nothing else dropped out
}

TEST(Minimize, FindsTheMinimumAndKeepsTheBestEverSeen) {
  GAConfig c = BaseConfig(42);
  int callbacks = 0;
  double lastBest = kInf;
  bool neverWorse = true;
  // The best hall-of-fame fitness must never rise from one callback to the next.
  c.Callback = [&](const GA& ga) {
    ++callbacks;
    neverWorse = neverWorse && ga.HallOfFame[0].Fitness <= lastBest;
    lastBest = ga.HallOfFame[0].Fitness;
  };
  std::vector<std::string> lines;
  // Guards the vector in case the logger is called from more than one thread.
  std::mutex mu;
  c.Logger = [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(line);
  };
  auto ga = c.NewGA();
  ASSERT_FALSE(ga.err);
  ASSERT_FALSE(ga.value.Minimize(RandomPoints()));

  // 16 = 1 after initialisation + 15 generations.
  EXPECT_EQ(callbacks, 16);  // after initialisation and after each generation
  EXPECT_TRUE(neverWorse);
  EXPECT_EQ(ga.value.Generations, 15u);
  // One line per population at each of the 16 points: 2 × 16.
  EXPECT_EQ(lines.size(), 2u * 16u);
  EXPECT_EQ(lines[0].rfind("pop_id=", 0), 0u);
  ASSERT_EQ(ga.value.HallOfFame.size(), 3u);
  EXPECT_TRUE(ga.value.HallOfFame.IsSortedByFitness());
  // Point's fitness is 0 at (1, -2), so the search must get within 0.05 of it.
  EXPECT_LT(ga.value.HallOfFame[0].Fitness, 0.05);
  for (const auto& pop : ga.value.Populations) {
    EXPECT_EQ(pop.Generations, 15u);
    // Population IDs are three characters long.
    EXPECT_EQ(pop.ID.size(), 3u);
    EXPECT_TRUE(pop.Individuals.IsSortedByFitness());
    // The hall keeps the best ever seen, so no current population can beat its head.
    EXPECT_GE(pop.Individuals.FitMin(), ga.value.HallOfFame[0].Fitness);
  }
}

// Population IDs, individuals and hall of fame must match exactly for the same seed and differ for
// another.
TEST(Minimize, IsReproducibleWithASeededSource) {
  auto run = [](uint64_t seed) {
    GAConfig c = BaseConfig(seed);
    auto ga = c.NewGA();
    EXPECT_FALSE(ga.value.Minimize(RandomPoints()));
    std::string trace;
    for (const auto& pop : ga.value.Populations) trace += pop.ID + "\n" + pop.Individuals.String() + "\n";
    for (const auto& h : ga.value.HallOfFame) trace += h.String() + "\n";
    return trace;
  };
  const std::string a = run(7);
  EXPECT_EQ(a, run(7));
  EXPECT_NE(a, run(8));
}

TEST(Minimize, StopsEarlyWhenAsked) {
  GAConfig c = BaseConfig(1);
  // EarlyStop sees the GA after each generation; returning true once Generations reaches 4 ends
  // the run there instead of at 15.
  c.EarlyStop = [](const GA& ga) { return ga.Generations >= 4; };
  auto ga = c.NewGA();
  ASSERT_FALSE(ga.value.Minimize(RandomPoints()));
  EXPECT_EQ(ga.value.Generations, 4u);
}

// Every genome fails, so Minimize returns the error from the first evaluation and the callback
// never runs, not even after initialisation.
TEST(Minimize, ReturnsAGenomeErrorFromInitialisation) {
  GAConfig c = BaseConfig(1);
  c.NGenerations = 1;
  int generations = 0;
  c.Callback = [&](const GA&) { ++generations; };
  auto ga = c.NewGA();
  Error e = ga.value.Minimize(RandomPoints(/*fail=*/true));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "cannot evaluate");
  EXPECT_EQ(generations, 0);
}

// 101 points share one evaluation counter and only the last fails: the error comes back, the 100
// others are marked evaluated and the failing one is not.
TEST(Individuals, EvaluatesInParallelChunksAndReportsAFailure) {
  Rng rng(1);
  Individuals inds;
  auto evals = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 101; ++i) {
    auto p = std::make_unique<Point>();
    p->x = i;
    p->evals = evals;
    p->fail = (i == 100);  // the last of the last chunk, whatever the chunk size
    inds.push_back(engine::ga::NewIndividual(std::move(p), rng));
  }
  Error e = inds.Evaluate(true);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "cannot evaluate");
  EXPECT_FALSE(inds[100].Evaluated);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(inds[static_cast<size_t>(i)].Evaluated) << i;
  // A second pass evaluates only what is still unevaluated.
  static_cast<Point&>(*inds[100].Genome).fail = false;
  const int before = evals->load();
  ASSERT_FALSE(inds.Evaluate(true));
  // Only the previously failing point is evaluated again: exactly one more call.
  EXPECT_EQ(evals->load(), before + 1);
}

// Fitnesses 4, 1, 3, 2 have mean 2.5 and squared deviations 2.25, 2.25, 0.25, 0.25 summing to 5,
// so the standard deviation is sqrt(5 / 4) = sqrt(1.25) ≈ 1.118034.
TEST(Individuals, StatisticsAndTexts) {
  Individuals inds;
  for (double f : {4.0, 1.0, 3.0, 2.0}) inds.push_back(WithFitness(f, "abcdef"));
  EXPECT_EQ(inds.FitMin(), 1.0);
  EXPECT_EQ(inds.FitMax(), 4.0);
  EXPECT_DOUBLE_EQ(inds.FitStd(), std::sqrt(1.25));
  inds.SortByFitness();
  EXPECT_TRUE(inds.IsSortedByFitness());
  inds[1].Evaluated = false;
  EXPECT_EQ(inds.String(),
            "abcdef - 1.000 - point\nabcdef - ??? - point\nabcdef - 3.000 - point\nabcdef - 4.000 - point");

  engine::ga::Population pop;
  pop.ID = "abc";
  pop.Individuals = std::move(inds);
  std::string line;
  pop.Log([&](const std::string& l) { line = l; });
  // The log line shows ID, min, max, mean and standard deviation to six decimals.
  EXPECT_EQ(line, "pop_id=abc min=1.000000 max=4.000000 avg=2.500000 std=1.118034");
}

// Sources with the same seed give the same 25 letters, and a length of 0 gives an empty string.
TEST(RandString, DrawsLettersFromTheSource) {
  Rng a(9), b(9);
  const std::string s = engine::ga::randString(25, a);
  ASSERT_EQ(s.size(), 25u);
  for (char ch : s) EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(ch))) << s;
  EXPECT_EQ(s, engine::ga::randString(25, b));
  EXPECT_EQ(engine::ga::randString(0, a), "");
}

}  // namespace
