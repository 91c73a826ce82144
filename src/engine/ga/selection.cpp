/*
 * Tournament selection: each round samples NContestants distinct positions still in the pool,
 * evaluates them as needed, keeps the fittest and removes it from the pool. The winners are cloned
 * only after every round.
 */
#include "engine/ga/selection.h"

#include <fmt/format.h>

namespace zolt::engine::ga {

platform::Result<Sample> sampleEntries(const std::vector<size_t>& list, size_t k, platform::Rng& rng) {
  platform::Result<Sample> out;
  if (k > list.size()) {
    out.err = platform::Error::Of(fmt::format("cannot sample {} elements from array of length {}", k, list.size()));
    return out;
  }
  std::vector<size_t> idx(k);
  for (size_t i = 0; i < k; ++i) idx[i] = i;
  // Entry i replaces a random reservoir slot with probability k/(i+1). Example: list [7, 8, 9], k
  // = 2 and a draw j = 0 at i = 2 give Indexes [2, 1] and Values [9, 8].
  for (size_t i = k; i < list.size(); ++i) {
    size_t j = static_cast<size_t>(rng.Intn(i + 1));
    if (j < k) idx[j] = i;
  }
  out.value.Indexes = idx;
  out.value.Values.reserve(k);
  for (size_t i : idx) out.value.Values.push_back(list[i]);
  return out;
}

platform::Error SelTournament::Validate() const {
  if (NContestants == 0) return platform::Error::Of("NContestants should be higher than 0");
  return {};
}

platform::Result<Selection> SelTournament::Apply(uint64_t n, Individuals& individuals, platform::Rng& rng) const {
  platform::Result<Selection> out;
  // A tournament of nobody has no winner.
  if (auto e = Validate()) {
    out.err = e;
    return out;
  }
  // k - 1 below needs k of at least 1, which the Validate call above ensures.
  const uint64_t k = NContestants;
  const uint64_t m = individuals.size();
  // The last round draws from m - (n - 1) positions, so m must be at least n + k - 1; the two
  // tests avoid overflowing that sum. Example: m = 5, n = 3, k = 3 just pass.
  if (m < n || m - n < k - 1) {
    out.err = platform::Error::Of(fmt::format(
        "not enough individuals to select {} with NContestants = {}, have {} individuals and need at least {}", n, k, m,
        k + n - 1));
    return out;
  }
  std::vector<size_t> remaining(m);
  for (size_t i = 0; i < m; ++i) remaining[i] = i;
  out.value.Selected.reserve(n);
  out.value.Positions.reserve(n);
  for (uint64_t s = 0; s < n; ++s) {
    platform::Result<Sample> sample = sampleEntries(remaining, k, rng);
    if (sample.err) {
      out.err = sample.err;
      return out;
    }
    size_t best = 0;  // index into the sample
    for (size_t c = 0; c < sample.value.Values.size(); ++c) {
      Individual& ind = individuals[sample.value.Values[c]];
      if (auto e = ind.Evaluate()) {
        out.err = e;
        return out;
      }
      // The strict comparison keeps the earlier contestant on ties.
      if (c > 0 && ind.Fitness < individuals[sample.value.Values[best]].Fitness) best = c;
    }
    out.value.Positions.push_back(sample.value.Values[best]);
    // Removal uses the position within remaining, not the individual's index.
    remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(sample.value.Indexes[best]));
  }
  for (size_t pos : out.value.Positions) out.value.Selected.push_back(individuals[pos].Clone(rng));
  return out;
}

}  // namespace zolt::engine::ga
