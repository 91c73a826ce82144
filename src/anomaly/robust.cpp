#include "anomaly/robust.h"

#include <algorithm>
#include <cmath>

#include "anomaly/text_similarity.h"

namespace zolt::anomaly::robust {
namespace {

// ---- order statistics ---------------------------------------------------------

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  const size_t m = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<long>(m), v.end());
  const double hi = v[m];
  if (v.size() % 2) return hi;
  return (*std::max_element(v.begin(), v.begin() + static_cast<long>(m)) + hi) / 2;
}

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  const double pos = q * static_cast<double>(v.size() - 1);
  const size_t i = static_cast<size_t>(pos);
  std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
  const double a = v[i];
  if (i + 1 >= v.size()) return a;
  const double b = *std::min_element(v.begin() + static_cast<long>(i) + 1, v.end());
  return a + (b - a) * (pos - static_cast<double>(i));
}

double TwoSidedNormalTail(double z) { return std::erfc(std::abs(z) / std::sqrt(2.0)); }

// ---- cycle ------------------------------------------------------------------------

// Longest cycle looked for: a week of hourly values or a day of 5-minute values
// fit well below it; every lag costs one pass over the reference.
constexpr size_t kMaxPeriod = 2016;
constexpr double kMinAutocorrelation = 0.3;

std::vector<double> Autocorrelation(std::span<const double> r, size_t maxlag) {
  const size_t n = r.size();
  double mean = 0;
  for (double v : r) mean += v;
  mean /= static_cast<double>(n);
  std::vector<double> x(n);
  double var = 0;
  for (size_t i = 0; i < n; ++i) {
    x[i] = r[i] - mean;
    var += x[i] * x[i];
  }
  std::vector<double> acf(maxlag + 2, 0);
  if (var <= 0) return acf;
  for (size_t lag = 1; lag <= maxlag + 1 && lag < n; ++lag) {
    double sum = 0;
    for (size_t i = 0; i + lag < n; ++i) sum += x[i] * x[i + lag];
    acf[lag] = sum / var * static_cast<double>(n) / static_cast<double>(n - lag);
  }
  return acf;
}

// The fundamental period, 0 when the reference shows no cycle. A lag's strength is
// the mean autocorrelation at its multiples: sharper than one peak, and a lag one
// off the true period drifts out of phase over the multiples.
size_t DetectPeriod(std::span<const double> r) {
  const size_t n = r.size();
  if (n < 24) return 0;
  const size_t maxlag = std::min(kMaxPeriod, n / 2);
  const std::vector<double> acf = Autocorrelation(r, maxlag);
  auto strength = [&](size_t lag) {
    double sum = 0;
    int k = 0;
    for (size_t m = lag; m <= maxlag; m += lag, ++k) sum += acf[m];
    return k ? sum / k : 0.0;
  };
  // Peaks after a real dip: a slowly decaying autocorrelation (a trend) has none.
  std::vector<std::pair<size_t, double>> peaks;
  double lowest = acf[1];
  for (size_t lag = 3; lag <= maxlag; ++lag) {
    lowest = std::min(lowest, acf[lag - 1]);
    if (acf[lag] > acf[lag - 1] && acf[lag] >= acf[lag + 1] && acf[lag] > kMinAutocorrelation &&
        lowest < acf[lag] - 0.2)
      peaks.push_back({lag, 0});
  }
  double top = 0;
  for (auto& [lag, v] : peaks) {
    size_t best = lag;
    double bv = strength(lag);
    for (size_t l = lag > 5 ? lag - 3 : 2; l <= lag + 3 && l <= maxlag; ++l)
      if (const double sv = strength(l); sv > bv) bv = sv, best = l;
    lag = best;
    v = bv;
    top = std::max(top, bv);
  }
  if (top < kMinAutocorrelation) return 0;
  for (const auto& [lag, v] : peaks)  // the shortest lag nearly as strong as the strongest
    if (v >= 0.85 * top) return lag;
  return 0;
}

// Offsets per phase from the median profile; neighbouring phases are pooled so
// that a few cycles give enough values per phase.
std::vector<double> SeasonalOffsets(std::span<const double> r, size_t period) {
  std::vector<double> profile(period);
  std::vector<double> values;
  for (size_t k = 0; k < period; ++k) {
    values.clear();
    for (size_t d = 0; d < 3; ++d)
      for (size_t j = (k + period + d - 1) % period; j < r.size(); j += period) values.push_back(r[j]);
    profile[k] = Median(values);
  }
  const double centre = Median(profile);
  for (double& v : profile) v -= centre;
  return profile;
}

// ---- spread -----------------------------------------------------------------------

// Deviations from the medians of 16-value blocks: the noise, without the trend or
// the level changes of the reference.
std::vector<double> BlockDeviations(const std::vector<double>& d) {
  constexpr size_t kBlock = 16;
  const size_t n = d.size();
  std::vector<double> out;
  out.reserve(n);
  for (size_t b = 0; b < n; b += kBlock) {
    const size_t e = std::min(n, b + kBlock);
    const size_t from = e - b < 4 ? (e >= kBlock ? e - kBlock : 0) : b;  // a short last block borrows
    const double med = Median(std::vector<double>(d.begin() + static_cast<long>(from), d.begin() + static_cast<long>(e)));
    for (size_t j = b; j < e; ++j) out.push_back(std::abs(d[j] - med));
  }
  return out;
}

// Robust noise scale with its guards: the MAD; when half the values are equal, the
// widest-covering quantile spread that is not 0; when the reference is constant,
// half a unit of its own magnitude (0 and whole numbers: 0.5), so a different value
// is unusual but never infinitely far.
double NoiseScale(const std::vector<double>& d) {
  constexpr double kMadToSigma = 1.4826, kBlockBias = 1.08;
  double sigma = kMadToSigma * Median(BlockDeviations(d)) * kBlockBias;
  if (sigma <= 0) {
    constexpr std::pair<double, double> kSpreads[] = {{0.25, 0.6745}, {0.1, 1.2816}, {0.05, 1.6449}, {0.01, 2.3263}};
    for (const auto& [q, z] : kSpreads) {
      const double spread = (Quantile(d, 1 - q) - Quantile(d, q)) / (2 * z);
      if (spread > 0) {
        sigma = spread;
        break;
      }
    }
  }
  const double centre = std::abs(Median(d));
  double floor = std::max(1e-9, 1e-3 * centre);
  if (sigma <= 0) {
    const double unit = centre >= 1 || centre == 0 ? 1.0 : std::pow(10.0, std::floor(std::log10(centre)));
    floor = std::max(floor, unit / 2);
  }
  return std::max(sigma, floor);
}

// ---- counts -----------------------------------------------------------------------

// Small whole non-negative numbers: mean and variance without the top 1 %, so past
// bursts in the reference do not widen the normal range.
void FitCounts(std::span<const double> r, NumberModel& m) {
  for (double v : r)
    if (v < 0 || v != std::floor(v)) return;
  std::vector<double> v(r.begin(), r.end());
  std::sort(v.begin(), v.end());
  if (v[v.size() / 2] > 20) return;
  v.resize(v.size() - v.size() / 100);
  double mean = 0, var = 0;
  for (double x : v) mean += x;
  mean /= static_cast<double>(v.size());
  for (double x : v) var += (x - mean) * (x - mean);
  var /= static_cast<double>(v.size());
  m.counts = true;
  m.count_mean = std::max(mean, 0.05);
  m.count_var = std::max(var, m.count_mean);
}

// P(X >= x) (upper) or P(X <= x) of a negative binomial with this mean and
// variance, a Poisson when they are equal.
double CountTail(double mean, double var, double x, bool upper) {
  const double k = std::floor(x);
  const bool poisson = var <= mean * 1.0001;
  const double q = poisson ? 0 : mean / var;
  const double r = poisson ? 0 : mean * q / (1 - q);
  double pk = poisson ? std::exp(-mean) : std::pow(q, r);
  double cdf = 0;
  const double last = upper ? k - 1 : k;
  for (double i = 0; i <= last && pk > 0; ++i) {
    cdf += pk;
    pk = poisson ? pk * mean / (i + 1) : pk * (1 - q) * (r + i) / (i + 1);
  }
  return upper ? std::max(0.0, 1 - cdf) : std::min(1.0, cdf);
}

// ---- scoring ----------------------------------------------------------------------

double Expected(const NumberModel& m, size_t position) {
  return m.level + (m.period ? m.seasonal[position % m.period] : 0);
}

// The reference position of the first test value. The tests continue the
// reference unless they are long enough to show where in the cycle they are and a
// clearly better fit says otherwise.
size_t FirstPosition(const NumberModel& m, std::span<const double> tests) {
  if (!m.period || tests.size() < std::max<size_t>(8, m.period / 4)) return m.n;
  auto cost = [&](size_t start) {
    double c = 0;
    for (size_t i = 0; i < tests.size(); ++i) c += std::abs(tests[i] - Expected(m, start + i));
    return c;
  };
  const double continued = cost(m.n);
  size_t best = m.n;
  double bestcost = continued;
  for (size_t phase = 0; phase < m.period; ++phase)
    if (const double c = cost(phase); c < bestcost) bestcost = c, best = phase;
  return bestcost < 0.8 * continued ? best : m.n;
}

double TailProbability(const NumberModel& m, double value, double typical) {
  if (m.counts && value >= 0)
    return std::min(1.0, 2 * CountTail(m.count_mean, m.count_var, value, value > m.count_mean));
  return TwoSidedNormalTail((value - typical) / m.sigma);
}

// Runs of three or more anomalies name what they are together: all on one side a
// level shift, both sides a variance change.
void NameRuns(std::span<const double> tests, std::vector<NumberVerdict>& out) {
  for (size_t i = 0; i < out.size(); ++i) {
    if (!out[i].anomalous) continue;
    size_t j = i;
    bool up = false, down = false;
    bool inside = true;  // every value of the run within the reference's range
    for (; j < out.size() && out[j].anomalous; ++j) {
      (tests[j] > out[j].typical ? up : down) = true;
      inside = inside && out[j].reason == "pattern change";
    }
    if (j - i >= 3 && !inside) {
      const char* why = up && down ? "variance change" : "level shift";
      for (size_t k = i; k < j; ++k) out[k].reason = why;
    }
    i = j;
  }
}

// The words of a text as the reference keeps them.
std::vector<std::string> UpperWords(std::string_view text) {
  return text_similarity::Words(text_similarity::Upper(text));
}

// The reference words prepared for the similarity search, once for all the texts
// of a call and only when some word is unseen.
class KnownWords {
 public:
  explicit KnownWords(const TextModel& m) : m_(m) {}
  const std::vector<text_similarity::Bigrams>& Bigrams() {
    if (!prepared_) {
      bigrams_.reserve(m_.counts.size());
      for (const auto& entry : m_.counts) bigrams_.push_back(text_similarity::PrepareBigrams(entry.first));
      prepared_ = true;
    }
    return bigrams_;
  }

 private:
  const TextModel& m_;
  bool prepared_ = false;
  std::vector<text_similarity::Bigrams> bigrams_;  // in the order of m_.counts
};

TextVerdict ScoreWord(const TextModel& m, KnownWords& prepared, const std::string& word) {
  TextVerdict v;
  const double distinct = static_cast<double>(m.counts.size());
  if (auto it = m.counts.find(word); it != m.counts.end()) {
    v.typical = word;
    v.share = static_cast<double>(it->second) / static_cast<double>(m.total);
    v.score = 0.5 * std::clamp(1 - v.share * distinct, 0.0, 1.0);  // as common as the average word: 0
    v.reason = v.score > 0.25 ? "rare word" : "normal";
    return v;
  }
  const text_similarity::Bigrams b = text_similarity::PrepareBigrams(word);
  const std::vector<text_similarity::Bigrams>& bigrams = prepared.Bigrams();
  float best = 0;
  long long editcount = -1;
  size_t i = 0;
  for (const auto& [known, count] : m.counts) {
    const float s = text_similarity::Similarity(bigrams[i++], b);
    if (OneEditApart(known, word) && count > editcount) {
      editcount = count;  // the most common word one edit away explains it best
      v.typical = known;
      v.share = static_cast<double>(count) / static_cast<double>(m.total);
    } else if (editcount < 0 && s > best) {
      v.typical = known;
      v.share = static_cast<double>(count) / static_cast<double>(m.total);
    }
    best = std::max(best, s);
  }
  if (editcount >= 0 || best > 0.8f) {
    v.score = 0.5 + 0.19 * (1 - best);
    v.reason = "misspelling";
  } else {
    v.score = 0.7 + 0.3 * std::clamp(1 - best / 0.8, 0.0, 1.0);
    v.reason = "unseen word";
  }
  return v;
}

TextVerdict ScoreOneText(const TextModel& m, KnownWords& prepared, std::string_view text, double threshold) {
  if (m.total <= 0) return {0, false, "", 0, "no reference"};
  std::vector<std::string> words = UpperWords(text);
  if (words.empty()) words.emplace_back();  // an empty text resembles no known word
  TextVerdict worst;
  bool first = true;
  for (const auto& w : words) {
    TextVerdict v = ScoreWord(m, prepared, w);
    if (first || v.score > worst.score) worst = std::move(v);
    first = false;
  }
  worst.anomalous = worst.score >= threshold;
  return worst;
}

}  // namespace

double ScoreOfTail(double p) { return 1 - std::pow(std::clamp(p, 0.0, 1.0), 0.1); }

double ZOfScore(double score) {
  const double p = std::pow(1 - std::clamp(score, 0.0, 1.0), 10);
  double lo = 0, hi = 40;
  for (int i = 0; i < 80; ++i) {
    const double mid = (lo + hi) / 2;
    (TwoSidedNormalTail(mid) > p ? lo : hi) = mid;
  }
  return (lo + hi) / 2;
}

bool Usable(const NumberModel& m) { return m.n >= kMinReference; }

NumberModel FitNumbers(std::span<const double> reference) {
  NumberModel m;
  const std::span<const double> r =
      reference.size() > kMaxReference ? reference.last(kMaxReference) : reference;
  m.n = r.size();
  if (!Usable(m)) return m;
  m.period = DetectPeriod(r);
  std::vector<double> d(r.begin(), r.end());
  if (m.period) {
    m.seasonal = SeasonalOffsets(r, m.period);
    for (size_t j = 0; j < d.size(); ++j) d[j] -= m.seasonal[j % m.period];
  }
  m.sigma = NoiseScale(d);
  // The level follows the newest values: after a level shift the new level is
  // normal again within half this window.
  const size_t recent = std::min(d.size(), std::clamp<size_t>(d.size() / 8, 16, 64));
  m.level = Median(std::vector<double>(d.end() - static_cast<long>(recent), d.end()));
  FitCounts(r, m);
  m.low = *std::min_element(r.begin(), r.end());
  m.high = *std::max_element(r.begin(), r.end());
  return m;
}

std::vector<NumberVerdict> ScoreNumbers(const NumberModel& m, std::span<const double> tests, double threshold) {
  std::vector<NumberVerdict> out(tests.size());
  if (!Usable(m)) {
    for (auto& v : out) v.reason = "no reference";
    return out;
  }
  const double z = ZOfScore(threshold);
  const size_t first = FirstPosition(m, tests);
  for (size_t i = 0; i < tests.size(); ++i) {
    NumberVerdict& v = out[i];
    v.typical = Expected(m, first + i);
    v.low = v.typical - z * m.sigma;
    v.high = v.typical + z * m.sigma;
    v.score = ScoreOfTail(TailProbability(m, tests[i], v.typical));
    v.anomalous = v.score >= threshold;
    if (!v.anomalous)
      v.reason = "normal";
    else if (m.period && tests[i] >= m.low && tests[i] <= m.high)
      v.reason = "pattern change";  // a usual value at an unusual point of the cycle
    else
      v.reason = tests[i] > v.typical ? "spike" : "dip";
  }
  NameRuns(tests, out);
  return out;
}

TextModel FitWords(std::span<const std::string> words) {
  TextModel m;
  for (const auto& text : words)
    for (auto& w : UpperWords(text)) {
      ++m.counts[w];
      ++m.total;
    }
  return m;
}

TextVerdict ScoreText(const TextModel& m, std::string_view text, double threshold) {
  KnownWords prepared(m);
  return ScoreOneText(m, prepared, text, threshold);
}

std::vector<TextVerdict> ScoreTexts(const TextModel& m, std::span<const std::string> texts, double threshold) {
  KnownWords prepared(m);
  std::vector<TextVerdict> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(ScoreOneText(m, prepared, t, threshold));
  return out;
}

bool OneEditApart(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const size_t n = a.size(), m = b.size();
  if (n + 1 < m || m + 1 < n) return false;
  size_t i = 0;
  while (i < n && i < m && a[i] == b[i]) ++i;
  if (n == m) {
    if (a.substr(i + 1) == b.substr(i + 1)) return true;  // one substitution
    return i + 1 < n && a[i] == b[i + 1] && a[i + 1] == b[i] && a.substr(i + 2) == b.substr(i + 2);  // one swap
  }
  return n > m ? a.substr(i + 1) == b.substr(i) : b.substr(i + 1) == a.substr(i);
}

}  // namespace zolt::anomaly::robust
