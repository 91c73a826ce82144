#pragma once
// Event F1 and a windowed score over labelled windows.
#include <cmath>
#include <vector>

#include "streams.h"

namespace eval {

// Windows: 10% of the scored points shared by the anomalies, starting a quarter before each start.
inline std::vector<streams::Window> Windows(const streams::Stream& s, size_t warm) {
  const size_t scored = s.values.empty() ? s.words.size() - warm : s.values.size() - warm;
  const size_t w = std::max<size_t>(scored / 10 / s.starts.size(), 1);
  std::vector<streams::Window> out;
  for (size_t i = 0; i < s.starts.size(); ++i) {
    size_t b = s.starts[i] >= w / 4 ? s.starts[i] - w / 4 : 0;
    out.push_back({b, std::max(b + w, s.starts[i] + s.lengths[i])});
  }
  return out;
}

struct Counts {
  double tp = 0, fn = 0, fp = 0;
  double F1() const {
    double p = tp + fp > 0 ? tp / (tp + fp) : 0, r = tp + fn > 0 ? tp / (tp + fn) : 0;
    return p + r > 0 ? 2 * p * r / (p + r) : 0;
  }
  double P() const { return tp + fp > 0 ? tp / (tp + fp) : 0; }
  double R() const { return tp + fn > 0 ? tp / (tp + fn) : 0; }
  Counts& operator+=(const Counts& o) { tp += o.tp; fn += o.fn; fp += o.fp; return *this; }
};

// alarms: one flag per point (index = stream position); points before `warm` are ignored.
inline Counts Events(const std::vector<char>& alarm, const std::vector<streams::Window>& wins, size_t warm) {
  Counts c;
  std::vector<char> inside(alarm.size(), 0);
  for (auto& w : wins) {
    bool hit = false;
    for (size_t t = w.begin; t < w.end && t < alarm.size(); ++t) { inside[t] = 1; hit = hit || alarm[t]; }
    (hit ? c.tp : c.fn) += 1;
  }
  // every alarm outside the windows is a false one: alarming on and on is never free
  for (size_t t = warm; t < alarm.size(); ++t) c.fp += alarm[t] && !inside[t];
  return c;
}

// Windowed score: the first alarm of a window earns 2/(1+e^(5y))-1 with y its
// position relative to the window's end (-1 at the start, 0 at the end); a missed
// window costs 1; each alarm outside windows costs 0.11. Normalised so that never
// alarming scores 0 and detecting every window at its first point scores 100.
inline double Windowed(const std::vector<char>& alarm, const std::vector<streams::Window>& wins, size_t warm) {
  double raw = 0;
  std::vector<char> inside(alarm.size(), 0);
  for (auto& w : wins) {
    double got = -1;
    const double len = static_cast<double>(w.end - w.begin);
    for (size_t t = w.begin; t < w.end && t < alarm.size(); ++t) {
      inside[t] = 1;
      if (alarm[t] && got == -1) {
        double y = (static_cast<double>(t) - w.end) / len;
        got = 2 / (1 + std::exp(5 * y)) - 1;
      }
    }
    raw += got;
  }
  for (size_t t = warm; t < alarm.size(); ++t)
    if (alarm[t] && !inside[t]) raw -= 0.11;
  const double null = -static_cast<double>(wins.size());
  const double perfect = wins.size() * (2 / (1 + std::exp(-5.0)) - 1);
  return 100 * (raw - null) / (perfect - null);
}

}  // namespace eval
