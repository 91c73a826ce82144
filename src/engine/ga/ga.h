#pragma once
// A generic minimising genetic algorithm over any Genome. Several populations
// evolve concurrently; each generation is produced by a pluggable Model; the
// best individuals ever seen are kept in a hall of fame.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/error.h"
#include "platform/random.h"
#include "engine/ga/individual.h"
#include "engine/ga/population.h"
#include "engine/ga/selection.h"

namespace zolt::engine::ga {

struct GA;

// Produces the next generation of one population in place. Apply runs
// concurrently on different populations, so a model must not keep mutable
// state of its own; randomness comes from the population's RNG.
class Model {
 public:
  virtual ~Model() = default;
  virtual platform::Error Apply(Population& pop) const = 0;
  virtual platform::Error Validate() const = 0;
};

// Exchanges individuals between populations (on the Minimize thread).
class Migrator {
 public:
  virtual ~Migrator() = default;
  virtual platform::Error Apply(Populations& pops, platform::Rng& rng) const = 0;
  virtual platform::Error Validate() const = 0;
};

// Splits a population's individuals into species (takes them over).
class Speciator {
 public:
  virtual ~Speciator() = default;
  virtual platform::Result<std::vector<Individuals>> Apply(Individuals individuals, platform::Rng& rng) const = 0;
  virtual platform::Error Validate() const = 0;
};

struct GAConfig {
  uint64_t NPops = 0;
  uint64_t PopSize = 0;
  uint64_t NGenerations = 0;
  uint64_t HofSize = 0;
  std::shared_ptr<const engine::ga::Model> Model;
  bool ParallelEval = false;
  std::shared_ptr<const engine::ga::Migrator> Migrator;
  unsigned MigFrequency = 0;  // generations between migrations
  std::shared_ptr<const engine::ga::Speciator> Speciator;
  engine::ga::Logger Logger;                      // may be empty
  std::function<void(const GA&)> Callback;   // after init and each generation
  std::function<bool(const GA&)> EarlyStop;  // asked before each generation
  // Random source; shared with the caller, used only on the Minimize thread.
  // Absent: NewGA seeds one from the clock.
  std::shared_ptr<platform::Rng> RNG;

  // Validates the configuration; the first failing check's message is returned.
  platform::Result<GA> NewGA() const;
};

struct GA : GAConfig {
  engine::ga::Populations Populations;
  Individuals HallOfFame;  // HofSize entries, ascending fitness
  std::chrono::nanoseconds Age{0};
  uint64_t Generations = 0;

  // Starts from new populations, evolves up to NGenerations generations and
  // leaves the best genomes ever evaluated in HallOfFame. The first error of
  // a genome, the model, the migrator or the speciator is returned unchanged.
  platform::Error Minimize(const GenomeFactory& newGenome);

  // The two phases of Minimize, public for callers that step the search.
  platform::Error Initialize(const GenomeFactory& newGenome);
  platform::Error Evolve();
  // Merges the first min(HofSize, n) individuals of a sorted list into the
  // hall; a tie goes after the entries it equals.
  void UpdateHallOfFame(const Individuals& sorted, platform::Rng& rng);
};

}  // namespace zolt::engine::ga
