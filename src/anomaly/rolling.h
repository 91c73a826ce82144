#pragma once
// Rolling references of the robust scorer for values that arrive one message at a
// time: each keeps the newest values of one observation key and field, and the
// model fitted on them.
//
// Fitting costs far more than scoring a value (the cycle search reads the whole
// window), so a numeric reference refits only after `refit` new values (sooner
// while it is small: after an eighth of its size; a very long one after a
// sixteenth); between fits each new value
// advances the model's position, so a cycle stays in phase. A text reference is
// its word counts, updated at once; past `words` distinct words a new word is
// still scored (as unseen) but not learnt, so memory stays bounded.
#include <cstddef>
#include <deque>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "anomaly/robust.h"

namespace zolt::anomaly::rolling {

struct Limits {
  size_t values = 1000;  // newest values a numeric reference keeps (at most robust::kMaxReference)
  size_t words = 1000;   // distinct words a text reference learns
  size_t refit = 64;     // new values between fits of a grown reference (at least)
};

class NumberReference {
 public:
  // The model to score the next value with (refitted when due).
  const robust::NumberModel& Model(const Limits& limits);
  // Adds a scored value (the oldest drops out past limits.values).
  void Add(double value, const Limits& limits);
  // Replaces the values (oldest first), e.g. from a checkpoint.
  void Load(std::span<const double> values, const Limits& limits);
  const std::deque<double>& Values() const { return values_; }

 private:
  std::deque<double> values_;
  robust::NumberModel model_;
  size_t since_fit_ = 0;
  bool fitted_ = false;
};

class WordReference {
 public:
  const robust::TextModel& Model() const { return model_; }
  // Adds the words of a scored text (split at white space, upper-cased).
  void Add(std::string_view text, const Limits& limits);
  // Replaces the counts (past limits.words distinct words, the most frequent are kept).
  void Load(const std::map<std::string, long long>& counts, const Limits& limits);

 private:
  robust::TextModel model_;
};

}  // namespace zolt::anomaly::rolling
