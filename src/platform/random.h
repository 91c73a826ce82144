#pragma once
// Seedable pseudo-random sources. `Rng` is not thread-safe: give each task its
// own. `Shared` is the process-wide generator, guarded for concurrent requests.
#include <cstdint>
#include <random>
#include <vector>

namespace zolt::platform {

class Rng {
 public:
  explicit Rng(uint64_t seed = 1) : eng_(seed) {}
  void Seed(uint64_t seed) { eng_.seed(seed); }
  uint64_t Uint64() { return eng_(); }
  // Non-negative 63-bit value.
  int64_t Int63() { return static_cast<int64_t>(eng_() >> 1); }
  // Uniform in [0, 1).
  double Float64() { return static_cast<double>(eng_() >> 11) * 0x1.0p-53; }
  // Uniform integer in [0, n); n must be positive.
  uint64_t Intn(uint64_t n);
  // Standard normal.
  double NormFloat64() { return normal_(eng_); }
  // A random permutation of 0..n-1.
  std::vector<int> Perm(int n);
  std::mt19937_64& Engine() { return eng_; }

 private:
  std::mt19937_64 eng_;
  std::normal_distribution<double> normal_{0.0, 1.0};
};

// The process-wide generator: every call takes its lock.
namespace shared_rng {
void Seed(uint64_t seed);
double Float64();
uint64_t Intn(uint64_t n);
}  // namespace shared_rng

}  // namespace zolt::platform
