#include "anomaly/rolling.h"

#include <algorithm>
#include <vector>

#include "anomaly/text_similarity.h"

namespace zolt::anomaly::rolling {
namespace {

size_t Kept(const Limits& limits) { return std::clamp<size_t>(limits.values, robust::kMinReference, robust::kMaxReference); }

}  // namespace

const robust::NumberModel& NumberReference::Model(const Limits& limits) {
  // A small reference changes its shape with every value; a grown one refits
  // every `refit` values (a very long one every sixteenth of its size: fitting
  // 10,000 values costs some 50 times what 1,000 do), so the fit's cost is spread
  // over that many messages.
  const size_t size = values_.size();
  const size_t due = std::max<size_t>(1, std::min(size / 8, std::max(limits.refit, size / 16)));
  if (!fitted_ || since_fit_ >= due) {
    const std::vector<double> window(values_.begin(), values_.end());
    model_ = robust::FitNumbers(window);
    since_fit_ = 0;
    fitted_ = true;
  }
  return model_;
}

void NumberReference::Add(double value, const Limits& limits) {
  values_.push_back(value);
  while (values_.size() > Kept(limits)) values_.pop_front();
  ++since_fit_;
  // The next value sits one position further along the cycle the model knows.
  if (fitted_ && robust::Usable(model_)) ++model_.n;
}

void NumberReference::Load(std::span<const double> values, const Limits& limits) {
  const size_t keep = std::min(values.size(), Kept(limits));
  values_.assign(values.end() - static_cast<std::ptrdiff_t>(keep), values.end());
  fitted_ = false;
  since_fit_ = 0;
}

void WordReference::Add(std::string_view text, const Limits& limits) {
  for (std::string& word : text_similarity::Words(text_similarity::Upper(text))) {
    auto it = model_.counts.find(word);
    if (it == model_.counts.end()) {
      if (model_.counts.size() >= limits.words) continue;
      it = model_.counts.emplace(std::move(word), 0).first;
    }
    ++it->second;
    ++model_.total;
  }
}

void WordReference::Load(const std::map<std::string, long long>& counts, const Limits& limits) {
  // Past the bound the most frequent words are kept: they carry most of the reference.
  std::vector<std::pair<long long, std::string>> byfrequency;
  for (const auto& [word, n] : counts)
    if (n > 0) byfrequency.emplace_back(-n, text_similarity::Upper(word));
  std::sort(byfrequency.begin(), byfrequency.end());
  model_ = {};
  for (const auto& [negative, word] : byfrequency) {
    if (model_.counts.size() >= limits.words && !model_.counts.contains(word)) continue;
    model_.counts[word] -= negative;
    model_.total -= negative;
  }
}

}  // namespace zolt::anomaly::rolling
