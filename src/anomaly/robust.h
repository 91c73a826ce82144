#pragma once
// The opt-in scorer of the anomaly endpoints ("method=robust" per field).
//
// Why another scorer: the peer-group test ranks a value by its share of the summed
// distance to the peers, so a value far from every peer has an ordinary share; the
// short z-score filter strips the tops of a daily cycle from the peers; and a
// constant peer group makes every other value infinitely far. This scorer keeps
// the reference's normal shape instead:
//
//   reference (oldest first) -> cycle: the autocorrelation's fundamental period,
//                               a median profile per phase (neighbours pooled)
//                            -> level: median of the most recent deseasonalised values
//                            -> noise: MAD of the deviations from 16-value block
//                               medians (trends and level changes do not widen it)
//                            -> guard: quantile spreads, then a floor, when the MAD is 0
//   small whole non-negative numbers (counts) use a Poisson / negative-binomial tail.
//
// A value's score is 1 - p^(1/10), p its two-sided tail probability, so one
// threshold means the same false-alarm rate on every series: 0.7 is p of about
// 6e-6 (4.5 standard deviations). Test values continue the reference in time; a
// window long enough to show a quarter cycle is aligned to the cycle by itself.
//
// Texts: a word seen in the reference scores by its rarity (at most 0.5); a word
// one edit or a 0.8 bigram similarity away from a known word is a misspelling
// (0.5 to 0.69); any other word is unseen (0.7 to 1, the less similar the higher).
// A text scores as its worst word.
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zolt::anomaly::robust {

// Values beyond this many (the newest kept) do not sharpen the reference further.
inline constexpr size_t kMaxReference = 10000;
// Fewer reference values give no verdicts.
inline constexpr size_t kMinReference = 8;

struct NumberModel {
  size_t n = 0;                  // reference values used
  size_t period = 0;             // 0: no cycle found
  std::vector<double> seasonal;  // per phase: offset from the level
  double level = 0;
  double sigma = 0;
  bool counts = false;           // count model in place of the normal tail
  double count_mean = 0;
  double count_var = 0;
  double low = 0, high = 0;      // smallest and largest reference value
};

// Fits the newest kMaxReference values of `reference` (oldest first).
NumberModel FitNumbers(std::span<const double> reference);
bool Usable(const NumberModel& m);

struct NumberVerdict {
  double score = 0;  // in [0, 1]
  bool anomalous = false;
  double typical = 0;  // the value expected at this position
  double low = 0, high = 0;  // the normal range at the threshold
  std::string reason;  // "normal", "spike", "dip", "level shift", "variance change", "pattern change", "no reference"
};
// One verdict per test value (in time order); anomalous when score >= threshold.
std::vector<NumberVerdict> ScoreNumbers(const NumberModel& m, std::span<const double> tests, double threshold);

// Word counts of the reference (upper case).
struct TextModel {
  std::map<std::string, long long> counts;
  long long total = 0;
};
TextModel FitWords(std::span<const std::string> words);

struct TextVerdict {
  double score = 0;
  bool anomalous = false;
  std::string typical;  // the known word compared with (the worst word's)
  double share = 0;     // that known word's share of the reference
  std::string reason;   // "normal", "rare word", "misspelling", "unseen word", "no reference"
};
// `text` is split at white space and upper-cased; it scores as its worst word.
TextVerdict ScoreText(const TextModel& m, std::string_view text, double threshold);
// ScoreText of each text; the reference words are prepared for the similarity
// search once for all of them.
std::vector<TextVerdict> ScoreTexts(const TextModel& m, std::span<const std::string> texts, double threshold);

// The calibration: score of a tail probability and the |z| a score threshold means.
double ScoreOfTail(double p);
double ZOfScore(double score);
// Damerau distance of at most one (one substitution, insertion, deletion or swap).
bool OneEditApart(std::string_view a, std::string_view b);

}  // namespace zolt::anomaly::robust
