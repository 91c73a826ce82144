// Detection quality of the two scoring methods on generated labelled streams.
//
//   zolt_anomaly_quality [seeds=5] [reference=1000] [step=10]
//
// Protocol, per stream: every `step` values a reference is taken from the
// `reference` values before them and the next `step` values are scored against it
// (the way a caller trains on a window and scores the following window).
// - specified method: peer groups with the default training flags (threshnumber 300,
//   lag 5, zthresh 3.5, influence 0.5) and the peer test of the scoring; its score
//   value `sc` and the risk threshold are chosen per stream kind as the pair with the
//   best F1 over a grid (absolute sc 0.3/0.1/0.01/0.001 and sc = x / peers for
//   x in 0.5..3; thresholds 0.05..1), so it is shown at its best;
//   text: a word is anomalous when no peer word is more than 0.8 similar.
// - robust method: the reference as observed, the default threshold 0.7, no tuning.
// Figures (evaluation.h): event precision, recall and F1 (a labelled window is found
// when it holds an alarm; every alarm outside the windows is a false one) and the
// windowed score (0 = never alarm, 100 = every window found at its first value).
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "../stdout_to.h"
#include "anomaly/peer_groups.h"
#include "anomaly/robust.h"
#include "platform/consolelog.h"
#include "evaluation.h"
#include "streams.h"

namespace {

namespace pg = zolt::anomaly::peer_groups;
namespace rb = zolt::anomaly::robust;
using Flags = std::vector<char>;
using Scores = std::vector<double>;

struct Protocol {
  size_t reference = 1000;
  size_t step = 10;
};

template <typename T>
std::vector<T> Slice(const std::vector<T>& v, size_t from, size_t to) {
  return std::vector<T>(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(to));
}

// Per scored value, the distance ratios to its peers (the specified peer test).
std::vector<Scores> PeerRatios(const streams::Stream& s, const Protocol& p) {
  std::vector<Scores> out(s.values.size());
  for (size_t t = p.reference; t < s.values.size(); t += p.step) {
    const auto peers = pg::getpeergroupnumber(Slice(s.values, t - p.reference, t), 300, 5, 3.5, 0.5, "x");
    for (size_t i = t; i < std::min(s.values.size(), t + p.step); ++i)
      out[i] = pg::Testnumpeers("x", peers, s.values[i], std::nullopt, 0, "valueany", "scoregreaterthan", "or").ratios;
  }
  return out;
}

// Local scores for one score value (sc absolute, or x / peers when relative).
Scores LocalScores(const std::vector<Scores>& ratios, double sc, bool relative) {
  Scores out(ratios.size(), 0);
  for (size_t i = 0; i < ratios.size(); ++i) {
    const auto& r = ratios[i];
    if (r.empty()) continue;
    const double cut = relative ? sc / static_cast<double>(r.size()) : sc;
    size_t marks = 0;
    for (double x : r) marks += x >= cut;
    out[i] = static_cast<double>(marks) / static_cast<double>(r.size());
  }
  return out;
}

Flags PeerText(const streams::Stream& s, const Protocol& p) {
  Flags out(s.words.size(), 0);
  for (size_t t = p.reference; t < s.words.size(); t += p.step) {
    const auto peers = pg::repetition([&] {
      std::string joined;
      for (size_t i = t - p.reference; i < t; ++i) joined += s.words[i] + " ";
      return joined;
    }(), 300, "x").peers;
    for (size_t i = t; i < std::min(s.words.size(), t + p.step); ++i)
      out[i] = pg::Teststringpeers("x", peers, s.words[i], true, 0, {}, "scoregreaterthan", "or", "valueany").local[0] > 0;
  }
  return out;
}

Scores Robust(const streams::Stream& s, const Protocol& p) {
  const bool text = !s.words.empty();
  const size_t n = text ? s.words.size() : s.values.size();
  Scores out(n, 0);
  for (size_t t = p.reference; t < n; t += p.step) {
    const size_t end = std::min(n, t + p.step);
    if (text) {
      const auto v = rb::ScoreTexts(rb::FitWords(Slice(s.words, t - p.reference, t)), Slice(s.words, t, end), 0.7);
      for (size_t i = t; i < end; ++i) out[i] = v[i - t].score;
    } else {
      const auto v = rb::ScoreNumbers(rb::FitNumbers(Slice(s.values, t - p.reference, t)),
                                      Slice(s.values, t, end), 0.7);
      for (size_t i = t; i < end; ++i) out[i] = v[i - t].score;
    }
  }
  return out;
}

// Standard output to /dev/null while alive; the console's buffered lines are written
// before it is given back, so none of them lands in the report.
class Quiet {
 public:
  ~Quiet() { zolt::platform::FlushConsole(); }

 private:
  StdoutTo to_;
};

Flags Alarms(const Scores& s, double threshold) {
  Flags out(s.size());
  for (size_t i = 0; i < s.size(); ++i) out[i] = s[i] >= threshold;
  return out;
}

struct Tally {
  eval::Counts counts;
  double windowed = 0;  // summed over streams
  void Add(const Flags& alarms, const std::vector<streams::Window>& windows, size_t warm) {
    counts += eval::Events(alarms, windows, warm);
    windowed += eval::Windowed(alarms, windows, warm);
  }
};

void Row(const char* kind, const std::string& setting, const Tally& spec, const Tally& rob, int seeds) {
  std::printf("%-10s | %-15s %4.2f %4.2f %4.2f %6.1f | %4.2f %4.2f %4.2f %6.1f | %+5.2f\n", kind, setting.c_str(),
              spec.counts.P(), spec.counts.R(), spec.counts.F1(), spec.windowed / seeds, rob.counts.P(), rob.counts.R(),
              rob.counts.F1(), rob.windowed / seeds, rob.counts.F1() - spec.counts.F1());
}

}  // namespace

int main(int argc, char** argv) {
  const int seeds = argc > 1 ? std::atoi(argv[1]) : 5;
  Protocol p;
  if (argc > 2) p.reference = static_cast<size_t>(std::atol(argv[2]));
  if (argc > 3) p.step = static_cast<size_t>(std::atol(argv[3]));
  const std::vector<double> absolute{0.3, 0.1, 0.01, 0.001}, relative{0.5, 0.8, 1.0, 1.2, 1.5, 2, 3};
  std::printf("%d seeds per kind, reference %zu values, scored %zu at a time\n", seeds, p.reference, p.step);
  std::printf("%-10s | %-15s %4s %4s %4s %6s | %4s %4s %4s %6s | %s\n", "kind", "specified at", "P", "R", "F1",
              "window", "P", "R", "F1", "window", "F1 gain");
  for (const auto& kind : streams::Kinds()) {
    std::map<std::string, Tally> grid;  // specified: setting -> figures
    Tally robust;
    for (int k = 0; k < seeds; ++k) {
      const streams::Stream s = streams::Make(kind, 1000 + 17 * static_cast<uint64_t>(k));
      const auto windows = eval::Windows(s, p.reference);
      robust.Add(Alarms(Robust(s, p), 0.7), windows, p.reference);
      const Quiet quiet;  // the specified method's console lines
      if (kind == "text") {
        grid["similarity 0.8"].Add(PeerText(s, p), windows, p.reference);
        continue;
      }
      const auto ratios = PeerRatios(s, p);
      for (int rel = 0; rel < 2; ++rel)
        for (double sc : rel ? relative : absolute) {
          const Scores local = LocalScores(ratios, sc, rel == 1);
          for (int t = 1; t <= 20; ++t) {
            char name[48];
            std::snprintf(name, sizeof name, rel ? "sc=%g/n,%.2f" : "sc=%g,%.2f", sc, t * 0.05);
            grid[name].Add(Alarms(local, t * 0.05), windows, p.reference);
          }
        }
    }
    auto best = grid.begin();
    for (auto it = grid.begin(); it != grid.end(); ++it)
      if (it->second.counts.F1() > best->second.counts.F1()) best = it;
    Row(kind.c_str(), best->first, best->second, robust, seeds);
  }
}
