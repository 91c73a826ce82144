#pragma once
// A population: individuals evolved together with their own random source.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/random.h"
#include "engine/ga/individual.h"

namespace zolt::engine::ga {

// Receives one finished line; may be called from several tasks at once.
using Logger = std::function<void(const std::string&)>;

struct Population {
  engine::ga::Individuals Individuals;
  std::chrono::nanoseconds Age{0};  // accumulated evolution time
  uint64_t Generations = 0;
  std::string ID;     // 3 random letters
  platform::Rng RNG;  // used only by the task that evolves this population

  // "pop_id=%s min=%f max=%f avg=%f std=%f".
  void Log(const Logger& logger) const;
};

class Populations : public std::vector<Population> {
 public:
  using std::vector<Population>::vector;
  // Runs `op` on every population concurrently (one task each on the shared
  // worker pool), waits for all and returns the error of the first population
  // (in list order) that failed.
  platform::Error Apply(const std::function<platform::Error(Population&)>& op);
};

}  // namespace zolt::engine::ga
