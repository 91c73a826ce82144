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

// The position of a window's first alarm; w.end when it has none.
inline size_t FirstAlarm(const std::vector<char>& alarm, const streams::Window& w) {
  for (size_t t = w.begin; t < w.end && t < alarm.size(); ++t)
    if (alarm[t]) return t;
  return w.end;
}

// Alarms from `warm` on outside every window: all false ones, since alarming on and
// on is never free.
inline size_t FalseAlarms(const std::vector<char>& alarm, const std::vector<streams::Window>& wins, size_t warm) {
  std::vector<char> inside(alarm.size(), 0);
  for (auto& w : wins)
    for (size_t t = w.begin; t < w.end && t < alarm.size(); ++t) inside[t] = 1;
  size_t count = 0;
  for (size_t t = warm; t < alarm.size(); ++t) count += alarm[t] && !inside[t];
  return count;
}

inline Counts Events(const std::vector<char>& alarm, const std::vector<streams::Window>& wins, size_t warm) {
  Counts c;
  for (auto& w : wins) (FirstAlarm(alarm, w) < w.end ? c.tp : c.fn) += 1;
  c.fp = static_cast<double>(FalseAlarms(alarm, wins, warm));
  return c;
}

// Windowed score: the first alarm of a window earns 2/(1+e^(5y))-1 with y its
// position relative to the window's end (-1 at the start, 0 at the end); a missed
// window costs 1; each alarm outside windows costs 0.11. Normalised so that never
// alarming scores 0 and detecting every window at its first point scores 100.
inline double Windowed(const std::vector<char>& alarm, const std::vector<streams::Window>& wins, size_t warm) {
  double raw = 0;
  for (auto& w : wins) {
    const size_t first = FirstAlarm(alarm, w);
    const double y = (static_cast<double>(first) - w.end) / static_cast<double>(w.end - w.begin);
    raw += first < w.end ? 2 / (1 + std::exp(5 * y)) - 1 : -1;
  }
  raw -= 0.11 * static_cast<double>(FalseAlarms(alarm, wins, warm));
  const double null = -static_cast<double>(wins.size());
  const double perfect = wins.size() * (2 / (1 + std::exp(-5.0)) - 1);
  return 100 * (raw - null) / (perfect - null);
}

}  // namespace eval
