/*
 * Sets up and runs the multi-population minimising search. NewGA checks a GAConfig and copies it
 * into a GA. Initialize builds, evaluates and sorts NPops populations and fills the hall of fame
 * with +infinity placeholders. Evolve may migrate first, then advances every population one
 * generation as concurrent tasks and merges each sorted population into the hall. Minimize runs
 * Initialize once and Evolve up to NGenerations times. The GA's RNG seeds the populations and
 * drives migration on the calling thread, while each population's RNG is used only by the task
 * that evolves it.
 */
#include "engine/ga/ga.h"

#include <algorithm>
#include <limits>

#include "platform/timefmt.h"
#include "platform/progress.h"

namespace zolt::engine::ga {

namespace {
using SteadyClock = std::chrono::steady_clock;

// Monotonic elapsed time, so clock adjustments cannot make Age shrink.
std::chrono::nanoseconds Since(SteadyClock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - t0);
}
}  // namespace

platform::Result<GA> GAConfig::NewGA() const {
  platform::Result<GA> out;
  auto fail = [&out](const std::string& text) {
    out.err = platform::Error::Of(text);
    return std::move(out);
  };
  // The checks run in this order and the first failure is the one reported.
  if (NPops == 0) return fail("NPops has to be strictly higher than 0");
  if (PopSize == 0) return fail("PopSize has to be strictly higher than 0");
  if (NGenerations == 0) return fail("NGenerations has to be strictly higher than 0");
  if (HofSize == 0) return fail("HofSize has to be strictly higher than 0");
  if (!Model) return fail("model has to be provided");
  if (auto e = Model->Validate()) {
    out.err = e;
    return out;
  }
  if (Migrator) {
    if (auto e = Migrator->Validate()) {
      out.err = e;
      return out;
    }
    // A zero MigFrequency is rejected only when a migrator is set.
    if (MigFrequency == 0) return fail("MigFrequency should be higher than 0");
  }
  if (Speciator) {
    if (auto e = Speciator->Validate()) {
      out.err = e;
      return out;
    }
  }
  // Copies only the GAConfig part; the GA's populations, hall, age and counter keep their
  // defaults.
  static_cast<GAConfig&>(out.value) = *this;
  if (!out.value.RNG) out.value.RNG = std::make_shared<platform::Rng>(static_cast<uint64_t>(platform::NowNanos()));
  return out;
}

// Each of the first min(k, n) individuals goes before the first entry with strictly higher
// fitness, or nowhere. Example: a hall of [1, 3, inf] and a fitness of 3 give pos 2, so the hall
// becomes [1, 3, 3].
void GA::UpdateHallOfFame(const Individuals& sorted, platform::Rng& rng) {
  const size_t k = HallOfFame.size();
  const size_t limit = std::min(k, sorted.size());
  for (size_t i = 0; i < limit; ++i) {
    const Individual& ind = sorted[i];
    size_t pos = k;
    for (size_t h = 0; h < k; ++h) {
      if (HallOfFame[h].Fitness > ind.Fitness) {
        pos = h;
        break;
      }
    }
    if (pos == k) continue;
    // Shift down from pos; the last entry drops out.
    for (size_t h = k - 1; h > pos; --h) HallOfFame[h] = std::move(HallOfFame[h - 1]);
    // A clone, so the hall keeps its own genome while the population goes on mutating; the clone's
    // new ID draws from rng.
    HallOfFame[pos] = ind.Clone(rng);
  }
}

platform::Error GA::Initialize(const GenomeFactory& newGenome) {
  if (!RNG) RNG = std::make_shared<platform::Rng>(static_cast<uint64_t>(platform::NowNanos()));
  Age = std::chrono::nanoseconds{0};
  Generations = 0;
  Populations.clear();
  Populations.reserve(NPops);
  for (uint64_t p = 0; p < NPops; ++p) {
    Population pop;
    // Population seeds are drawn from the GA RNG in population order.
    pop.RNG.Seed(static_cast<uint64_t>(RNG->Int63()));
    pop.Individuals.reserve(PopSize);
    for (uint64_t i = 0; i < PopSize; ++i) {
      std::unique_ptr<Genome> g = newGenome(pop.RNG);
      pop.Individuals.push_back(NewIndividual(std::move(g), pop.RNG));
    }
    pop.ID = randString(3, pop.RNG);
    Populations.push_back(std::move(pop));
    Population& added = Populations.back();
    // An evaluation error returns here, before the hall of fame is reset.
    if (auto e = added.Individuals.Evaluate(ParallelEval)) return e;
    added.Individuals.SortByFitness();
    added.Log(Logger);
  }
  HallOfFame.clear();
  for (uint64_t h = 0; h < HofSize; ++h) {
    Individual placeholder;
    // +infinity lets any smaller fitness displace a placeholder; these entries carry no genome.
    placeholder.Fitness = std::numeric_limits<double>::infinity();
    HallOfFame.push_back(std::move(placeholder));
  }
  for (auto& pop : Populations) UpdateHallOfFame(pop.Individuals, pop.RNG);
  if (Callback) Callback(*this);
  return {};
}

namespace {

// Splits the population into species, evolves each as a population of its own
// and writes the species back one after another.
platform::Error SpeciateEvolveMerge(Population& pop, const Speciator& speciator, const Model& model) {
  platform::Result<std::vector<Individuals>> species = speciator.Apply(std::move(pop.Individuals), pop.RNG);
  pop.Individuals.clear();
  if (species.err) return species.err;
  std::vector<Population> groups;
  groups.reserve(species.value.size());
  for (auto& members : species.value) {
    Population g;
    g.Individuals = std::move(members);
    g.Age = pop.Age;
    g.Generations = pop.Generations;
    g.ID = randString(pop.ID.size(), pop.RNG);
    groups.push_back(std::move(g));
  }
  // The species share the population's source, one after another.
  platform::Error err;
  // Species evolve one after another, each continuing the population RNG's sequence, which is
  // copied in before and back after.
  for (auto& g : groups) {
    if (err) break;
    g.RNG = pop.RNG;
    err = model.Apply(g);
    pop.RNG = g.RNG;
  }
  // Every species is merged back, including those skipped after an error, species by species.
  for (auto& g : groups)
    for (auto& ind : g.Individuals) pop.Individuals.push_back(std::move(ind));
  return err;
}

}  // namespace

platform::Error GA::Evolve() {
  const auto start = SteadyClock::now();
  ++Generations;
  // Generations is incremented first, so with MigFrequency 5 migration runs before generations 5,
  // 10 and so on.
  if (Populations.size() > 1 && Migrator && MigFrequency > 0 && Generations % MigFrequency == 0) {
    if (auto e = Migrator->Apply(Populations, *RNG)) return e;
  }
  platform::Error err = Populations.Apply([this, start](Population& pop) -> platform::Error {
    platform::Error e = Speciator ? SpeciateEvolveMerge(pop, *Speciator, *Model) : Model->Apply(pop);
    if (e) return e;
    if (auto ee = pop.Individuals.Evaluate(ParallelEval)) return ee;
    pop.Individuals.SortByFitness();
    // Each population's Age adds the time from the generation start to its own finish, including
    // migration.
    pop.Age += Since(start);
    ++pop.Generations;
    pop.Log(Logger);
    return {};
  });
  // On error the hall, Age and callback are skipped, but Generations stays incremented.
  if (err) return err;
  for (auto& pop : Populations) UpdateHallOfFame(pop.Individuals, pop.RNG);
  Age += Since(start);
  if (Callback) Callback(*this);
  return {};
}

platform::Error GA::Minimize(const GenomeFactory& newGenome) {
  if (auto e = Initialize(newGenome)) return e;
  platform::progress::StepLoop generations("generation", static_cast<unsigned>(NGenerations));
  for (uint64_t i = 0; i < NGenerations; ++i) {
    // A training that is asked to stop keeps the best found so far.
    if (platform::progress::StopRequested()) break;
    generations.At(static_cast<unsigned>(i + 1));
    // EarlyStop is first asked after initialization, so it can prevent every generation.
    if (EarlyStop && EarlyStop(*this)) break;
    if (auto e = Evolve()) return e;
  }
  return {};
}

}  // namespace zolt::engine::ga
