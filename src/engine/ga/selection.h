#pragma once
// Selection of individuals for the next generation.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/error.h"
#include "platform/random.h"
#include "engine/ga/individual.h"

namespace zolt::engine::ga {

struct Selection {
  Individuals Selected;           // clones of the winners, new IDs
  std::vector<size_t> Positions;  // their positions in the input list
};

class Selector {
 public:
  virtual ~Selector() = default;
  // Picks n individuals. May evaluate individuals that are not yet evaluated.
  virtual platform::Result<Selection> Apply(uint64_t n, Individuals& individuals, platform::Rng& rng) const = 0;
  virtual platform::Error Validate() const = 0;
};

// Tournament selection without replacement: every winner leaves the pool, so
// an individual wins at most once per call.
struct SelTournament : Selector {
  uint64_t NContestants = 0;

  SelTournament() = default;
  explicit SelTournament(uint64_t contestants) : NContestants(contestants) {}
  platform::Result<Selection> Apply(uint64_t n, Individuals& individuals, platform::Rng& rng) const override;
  platform::Error Validate() const override;
};

// k distinct entries of `list` by reservoir sampling, with their indexes in the list.
struct Sample {
  std::vector<size_t> Values;
  std::vector<size_t> Indexes;
};
platform::Result<Sample> sampleEntries(const std::vector<size_t>& list, size_t k, platform::Rng& rng);

}  // namespace zolt::engine::ga
