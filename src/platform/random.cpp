/*
 * Draws integers and permutations from Rng's engine and offers one process-wide Rng guarded by a
 * mutex. Intn rejects draws at or above the largest multiple of n, so each result is equally
 * likely; Perm is a Fisher–Yates shuffle on Intn.
 */
#include "platform/random.h"

#include <mutex>
#include <numeric>

namespace zolt::platform {

uint64_t Rng::Intn(uint64_t n) {
  if (n <= 1) return 0;
  // Rejection sampling keeps the draw unbiased.
  uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  uint64_t v;
  do {
    v = eng_();
  } while (v >= limit);
  return v % n;
}

std::vector<int> Rng::Perm(int n) {
  // A negative n gives an empty permutation.
  std::vector<int> p(static_cast<size_t>(n > 0 ? n : 0));
  std::iota(p.begin(), p.end(), 0);
  for (int i = n - 1; i > 0; --i) {
    int j = static_cast<int>(Intn(static_cast<uint64_t>(i) + 1));
    std::swap(p[static_cast<size_t>(i)], p[static_cast<size_t>(j)]);
  }
  return p;
}

namespace shared_rng {
namespace {
std::mutex mu;
Rng& Instance() {
  // Starts from seed 1, so draws repeat from run to run unless Seed is called.
  static Rng rng(1);
  return rng;
}
}  // namespace

void Seed(uint64_t seed) {
  std::lock_guard<std::mutex> lock(mu);
  Instance().Seed(seed);
}
double Float64() {
  std::lock_guard<std::mutex> lock(mu);
  return Instance().Float64();
}
uint64_t Intn(uint64_t n) {
  std::lock_guard<std::mutex> lock(mu);
  return Instance().Intn(n);
}
}  // namespace shared_rng

}  // namespace zolt::platform
