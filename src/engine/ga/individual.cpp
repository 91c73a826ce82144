/*
 * Builds individuals and the lists the search works on: random letter IDs, cloning, cached
 * evaluation, mutation, and list-level evaluation, sorting and fitness statistics. Evaluated
 * caches a fitness until Mutate clears it, so evaluating a list again only evaluates new or
 * changed individuals. List evaluation can spread over TBB tasks, and sorting puts NaN fitnesses
 * last.
 */
#include "engine/ga/individual.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "platform/numfmt.h"

namespace zolt::engine::ga {

std::string randString(size_t n, platform::Rng& rng) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  constexpr int kBits = 6;
  constexpr uint64_t kMask = (uint64_t{1} << kBits) - 1;
  constexpr int kPerDraw = 63 / kBits;  // ten groups per 63-bit draw
  std::string out(n, ' ');
  // One draw is taken before the loop, so even n = 0 advances the RNG.
  uint64_t cache = static_cast<uint64_t>(rng.Int63());
  int remain = kPerDraw;
  for (size_t i = n; i > 0;) {
    if (remain == 0) {
      cache = static_cast<uint64_t>(rng.Int63());
      remain = kPerDraw;
    }
    uint64_t idx = cache & kMask;
    // Groups 52 to 63 are rejected rather than folded back, which keeps every letter equally
    // likely; i moves only when a letter is written.
    if (idx < 52) out[--i] = kLetters[idx];
    cache >>= kBits;
    --remain;
  }
  return out;
}

Individual NewIndividual(std::unique_ptr<Genome> genome, platform::Rng& rng) {
  Individual ind;
  ind.Genome = std::move(genome);
  // +infinity sorts an unevaluated individual after every finite fitness.
  ind.Fitness = std::numeric_limits<double>::infinity();
  ind.Evaluated = false;
  ind.ID = randString(6, rng);
  return ind;
}

Individual Individual::Clone(platform::Rng& rng) const {
  Individual c;
  if (Genome) c.Genome = Genome->Clone();
  c.Fitness = Fitness;
  c.Evaluated = Evaluated;
  // The new ID advances rng, so cloning changes the caller's random sequence.
  c.ID = randString(6, rng);
  return c;
}

platform::Error Individual::Evaluate() {
  if (Evaluated) return {};
  if (!Genome) return platform::Error::Of("individual has no genome");
  platform::Result<double> r = Genome->Evaluate();
  // A genome error leaves Fitness and Evaluated as they were.
  if (r.err) return r.err;
  Fitness = r.value;
  Evaluated = true;
  return {};
}

void Individual::Mutate(platform::Rng& rng) {
  if (Genome) Genome->Mutate(rng);
  Evaluated = false;
}

std::string Individual::String() const {
  std::string genome = Genome ? Genome->String() : "<nil>";
  if (Evaluated) return ID + " - " + platform::Fixed(Fitness, 3) + " - " + genome;
  return ID + " - ??? - " + genome;
}

namespace {

platform::Error EvaluateRange(Individuals& inds, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    platform::Error e;
    // Exceptions become errors so that none escapes a task; the range stops at its first failure.
    try {
      e = inds[i].Evaluate();
    } catch (const std::exception& ex) {
      e = platform::Error::Of(ex.what());
    }
    if (e) return e;
  }
  return {};
}

// Ascending, NaN last: a strict weak order even with NaN fitnesses.
bool FitLess(double a, double b) {
  // NaN is never less than anything and everything else is less than NaN, so all NaNs are
  // equivalent and sort last.
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

}  // namespace

platform::Error Individuals::Evaluate(bool parallel) {
  const size_t n = size();
  if (!parallel || n < 2) return EvaluateRange(*this, 0, n);
  const size_t workers = static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  // Example: n = 10 and 4 workers give chunk 3 and the ranges [0,3), [3,6), [6,9) and [9,10).
  const size_t chunk = (n + workers - 1) / workers;
  const size_t chunks = (n + chunk - 1) / chunk;
  // One slot per chunk, so no two tasks write the same error; scanning in order returns the lowest
  // failing chunk.
  std::vector<platform::Error> errs(chunks);
  tbb::task_group tg;
  for (size_t c = 0; c < chunks; ++c) {
    tg.run([this, c, chunk, n, &errs] { errs[c] = EvaluateRange(*this, c * chunk, std::min(n, (c + 1) * chunk)); });
  }
  tg.wait();
  for (auto& e : errs)
    if (e) return e;
  return {};
}

void Individuals::SortByFitness() {
  // Stable, so individuals with equal fitness keep their earlier order.
  std::stable_sort(begin(), end(),
                   [](const Individual& a, const Individual& b) { return FitLess(a.Fitness, b.Fitness); });
}

bool Individuals::IsSortedByFitness() const {
  return std::is_sorted(begin(), end(),
                        [](const Individual& a, const Individual& b) { return FitLess(a.Fitness, b.Fitness); });
}

double Individuals::FitMin() const {
  if (empty()) return std::numeric_limits<double>::quiet_NaN();
  if (IsSortedByFitness()) return front().Fitness;
  double m = front().Fitness;
  for (const auto& ind : *this) m = std::min(m, ind.Fitness);
  return m;
}

double Individuals::FitMax() const {
  if (empty()) return std::numeric_limits<double>::quiet_NaN();
  if (IsSortedByFitness()) return back().Fitness;
  double m = front().Fitness;
  for (const auto& ind : *this) m = std::max(m, ind.Fitness);
  return m;
}

double Individuals::FitAvg() const {
  if (empty()) return std::numeric_limits<double>::quiet_NaN();
  double s = 0;
  for (const auto& ind : *this) s += ind.Fitness;
  // An individual still at +infinity makes the average infinite and, through inf minus inf, the
  // standard deviation NaN.
  return s / static_cast<double>(size());
}

double Individuals::FitStd() const {
  if (empty()) return std::numeric_limits<double>::quiet_NaN();
  const double mean = FitAvg();
  double s = 0;
  for (const auto& ind : *this) s += (ind.Fitness - mean) * (ind.Fitness - mean);
  return std::sqrt(s / static_cast<double>(size()));
}

std::string Individuals::String() const {
  std::string out;
  for (size_t i = 0; i < size(); ++i) {
    if (i) out.push_back('\n');
    out += (*this)[i].String();
  }
  return out;
}

}  // namespace zolt::engine::ga
