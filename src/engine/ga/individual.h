#pragma once
// Genomes and the individuals that carry them through the evolutionary search.
// Nothing here knows what a genome encodes: the search only clones, mutates,
// crosses and evaluates it. Lower fitness is better.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/random.h"

namespace zolt::engine::ga {

// One candidate solution.
// Evaluate must be safe to run concurrently with other genomes' Evaluate
// (different objects); a genome is never touched by two tasks at once.
class Genome {
 public:
  virtual ~Genome() = default;
  // An independent copy (may share immutable internals).
  virtual std::unique_ptr<Genome> Clone() const = 0;
  // May change both this genome and `other` in place; `other` is of the same kind.
  virtual void Crossover(Genome& other, platform::Rng& rng) = 0;
  // The fitness (lower is better) or an error.
  virtual platform::Result<double> Evaluate() = 0;
  // Changes the genome in place.
  virtual void Mutate(platform::Rng& rng) = 0;
  // Printed form, used in individual texts.
  virtual std::string String() const = 0;
};

using GenomeFactory = std::function<std::unique_ptr<Genome>(platform::Rng&)>;

// n letters from [a-zA-Z], filled from the last position to the first; each
// 63-bit draw is cut into up to ten 6-bit groups, lowest first, and groups of
// 52 or more are skipped.
std::string randString(size_t n, platform::Rng& rng);

struct Individual {
  std::unique_ptr<engine::ga::Genome> Genome;  // null only in hall-of-fame placeholders
  double Fitness = 0;
  bool Evaluated = false;
  std::string ID;

  // A copy through the genome's Clone, same fitness and evaluated flag, new ID.
  Individual Clone(platform::Rng& rng) const;
  // Sets Fitness when not yet evaluated; a genome error leaves it unevaluated.
  platform::Error Evaluate();
  // Mutates the genome and marks the individual unevaluated.
  void Mutate(platform::Rng& rng);
  // "ID - fitness(%.3f) - genome" or "ID - ??? - genome".
  std::string String() const;
};

// Fitness +infinity, not evaluated, a fresh 6-letter ID.
Individual NewIndividual(std::unique_ptr<Genome> genome, platform::Rng& rng);

// An ordered list of individuals with the population statistics.
class Individuals : public std::vector<Individual> {
 public:
  using std::vector<Individual>::vector;

  // Sequential: in order, stopping at the first error. Parallel: consecutive
  // chunks of ceil(n / workers), one task each, on the shared worker pool;
  // waits for all and returns the error of the lowest failing chunk.
  platform::Error Evaluate(bool parallel);
  // Ascending fitness; stable; NaN fitnesses go last.
  void SortByFitness();
  bool IsSortedByFitness() const;
  // The first/last fitness when sorted, else a scan. NaN when empty.
  double FitMin() const;
  double FitMax() const;
  double FitAvg() const;
  // Population standard deviation (divisor n).
  double FitStd() const;
  // The individuals' texts joined by line breaks, no trailing break.
  std::string String() const;
};

}  // namespace zolt::engine::ga
