/*
 * Scales features to the unit range and writes the min/max text that carries each feature's
 * training bounds to prediction, where PrepareInput and RowPreparer read it back through the same
 * ItemBounds and Scale arithmetic. ScaleAsServed makes training scale with the bounds as the
 * rounded text returns them, not the exact extremes, so trained and served inputs match. Beside
 * that it reads and writes one-line parameter files, parses number-only JSON objects, draws
 * clock-seeded random values and scores predictions by forecast accuracy and R².
 */
#include "learners/numerics.h"

#include <fast_float/fast_float.h>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "store/modelfiles.h"
#include "platform/consolelog.h"
#include "platform/fileio.h"
#include "platform/numfmt.h"
#include "platform/parse.h"
#include "platform/random.h"
#include "platform/timefmt.h"

namespace zolt::learners::numerics {

namespace {

// Splits at every `sep`; an empty text gives one empty piece.
template <typename F>
void ForEachPiece(std::string_view text, char sep, F&& f) {
  // Calls `f` once per separator plus once more, trailing empty pieces included: "1,,2" gives "1",
  // "", "2" and "a," gives "a", "". CountPieces relies on that count.
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      f(text.substr(start));
      return;
    }
    f(text.substr(start, at - start));
    start = at + 1;
  }
}

// Matches the number of pieces ForEachPiece yields, so the length checks below agree with the
// split; an empty text counts as 1.
size_t CountPieces(std::string_view text, char sep) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), sep)) + 1;
}

// The whole piece as a number; anything else reads as 0.
double NumberOrZero(std::string_view piece) { return platform::ParseDecimalReal(piece).value_or(0); }

// Not clamped: with min 0 and max 10, 5 gives 0.5 and 15 gives 1.5. A zero range returns 0, so a
// constant feature scales to 0; a NaN bound gives a NaN range, which passes the zero test and
// yields NaN.
double Scale(double v, double min, double max) {
  double range = max - min;
  if (range == 0) return 0;
  return (v - min) / range;
}

// Extremes of one min/max item; an item without a colon scales as a constant feature.
void ItemBounds(std::string_view item, double& min, double& max) {
  // "1.5:10:x" gives 1.5 and 10, with anything after a second colon ignored; a piece that does not
  // parse reads as 0, so "a:3" gives 0 and 3.
  size_t colon = item.find(':');
  if (colon == std::string_view::npos) {
    min = max = 0;
    return;
  }
  std::string_view rest = item.substr(colon + 1);
  size_t colon2 = rest.find(':');
  if (colon2 != std::string_view::npos) rest = rest.substr(0, colon2);
  min = NumberOrZero(item.substr(0, colon));
  max = NumberOrZero(rest);
}

void AppendList(std::string& out, std::span<const double> values) {
  out.push_back('[');
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out.push_back(' ');
    out += platform::Shortest(values[i], platform::FloatStyle::General);
  }
  out += "]\n";
}

}  // namespace

std::string MinmaxItem(double min, double max) {
  // Example: 1.5 and 10 round to "1.500:10.000" unchanged. 0.0001 and 0.0004 both round to
  // "0.000", so the range collapses; 0.0001 and 0.0009 give "0.000:0.001", where the low end moves
  // by 0.0001, more than 1 % of the 0.0008 range.
  std::string lo = platform::Fixed(min, 3), hi = platform::Fixed(max, 3);
  const double rlo = NumberOrZero(lo), rhi = NumberOrZero(hi);
  const double range = max - min;
  // Three decimals are enough for most features, but a narrow feature (its whole
  // range below 0.001) or one whose extremes rounding moves by a noticeable share of
  // its range would be served with ranges it was never trained on: such an item is
  // written exactly.
  const bool collapsed = rlo == rhi && min != max;
  // A constant feature scales to 0 whatever its item says.
  const bool moved = range > 0 && (std::fabs(rlo - min) > 0.01 * range || std::fabs(rhi - max) > 0.01 * range);
  // Replaces both ends, not just the one that moved, so the item stays one consistent form.
  if (collapsed || moved) {
    lo = platform::Shortest(min, platform::FloatStyle::Json);
    hi = platform::Shortest(max, platform::FloatStyle::Json);
  }
  return lo + ":" + hi;
}

namespace {

// The extremes as the min/max item carries them to prediction: training scales
// with exactly these, so a model sees the same inputs at training and serving.
ScaledPoint ScaleAsServed(std::span<const double> values, std::string& item) {
  // The returned min and max are the exact extremes, but the values are scaled with the item's
  // read-back bounds: for extremes 0.2004 and 10 the item is "0.200:10.000", so 0.2004 scales to
  // about 0.00004, not 0.
  ScaledPoint exact = NormalizeBetween01Point(values);
  item = MinmaxItem(exact.min, exact.max);
  double min = 0, max = 0;
  ItemBounds(item, min, max);
  ScaledPoint p;
  p.min = exact.min;
  p.max = exact.max;
  p.values.reserve(values.size());
  for (double v : values) p.values.push_back(Scale(v, min, max));
  return p;
}

}  // namespace

ScaledPoint NormalizeBetween01Point(std::span<const double> values) {
  ScaledPoint p;
  if (values.empty()) return p;
  // Start from the first value that is a number, so a leading NaN cannot freeze the extremes.
  size_t first = 0;
  while (first < values.size() && std::isnan(values[first])) ++first;
  // With every value NaN this keeps NaN as both extremes and Scale then gives NaN throughout. A
  // later NaN fails both comparisons below, so it never replaces an extreme.
  double min = first < values.size() ? values[first] : values[0];
  double max = min;
  for (double v : values) {
    if (v < min) min = v;
    if (v > max) max = v;
  }
  p.min = min;
  p.max = max;
  p.values.reserve(values.size());
  for (double v : values) p.values.push_back(Scale(v, min, max));
  return p;
}

ScaledRows NormalizeBetween01(std::span<const Row> rows) {
  ScaledRows out;
  if (rows.empty()) return out;
  // The first row sets the width; rows of any other length are dropped from the result, so output
  // row j is the j-th row of matching length, not input row j.
  const size_t ncols = rows.front().size();
  size_t nrows = 0;
  for (const Row& r : rows)
    if (r.size() == ncols) ++nrows;
  // Every kept row is allocated up front and filled column by column, since each column is scaled
  // as a whole.
  out.rows.assign(nrows, Row(ncols));
  Row column;
  column.reserve(nrows);
  for (size_t k = 0; k < ncols; ++k) {
    column.clear();
    for (const Row& r : rows)
      if (r.size() == ncols) column.push_back(r[k]);
    std::string item;
    ScaledPoint p = ScaleAsServed(column, item);
    // One item per column, comma-joined in column order, which is the order MinMaxBounds and
    // NormalizeBetween01PointMinMax read back.
    if (k) out.minmax.push_back(',');
    out.minmax += item;
    for (size_t j = 0; j < nrows; ++j) out.rows[j][k] = p.values[j];
  }
  return out;
}

// Each column is scaled on its own, so columns may differ in length; an empty column yields an
// empty result and the item "0.000:0.000".
ScaledRows NormalizeBetween01Cols(std::span<const Row> cols) {
  ScaledRows out;
  out.rows.reserve(cols.size());
  for (size_t k = 0; k < cols.size(); ++k) {
    std::string item;
    ScaledPoint p = ScaleAsServed(cols[k], item);
    if (k) out.minmax.push_back(',');
    out.minmax += item;
    out.rows.push_back(std::move(p.values));
  }
  return out;
}

std::vector<std::pair<double, double>> MinMaxBounds(std::string_view minmax) {
  std::vector<std::pair<double, double>> out;
  // Without this check an empty text would give one 0:0 pair, since ForEachPiece yields one piece
  // for it.
  if (minmax.empty()) return out;
  ForEachPiece(minmax, ',', [&](std::string_view item) {
    double min = 0, max = 0;
    ItemBounds(item, min, max);
    out.emplace_back(min, max);
  });
  return out;
}

Row NormalizeBetween01PointMinMax(std::span<const double> row, std::string_view minmax) {
  // An empty `minmax` counts as one item, so a one-value row would be scaled with 0:0 here;
  // PrepareInput returns the row before calling this when the text is empty.
  if (CountPieces(minmax, ',') != row.size()) {
    platform::Log(platform::Level::Error, platform::Stamp::Short,
                  "NormalizeBetween01PointMinMax Minmax=" + std::string(minmax) + " not equal to input vector length");
    return Row(row.begin(), row.end());
  }
  Row out;
  out.reserve(row.size());
  size_t i = 0;
  ForEachPiece(minmax, ',', [&](std::string_view item) {
    double min = 0, max = 0;
    ItemBounds(item, min, max);
    out.push_back(Scale(row[i++], min, max));
  });
  return out;
}

Rows NormalizeBetween01PointMinMaxCols(std::span<const Row> cols, std::string_view minmax) {
  // On a mismatch every column comes back whole; on a match only the first value of each survives.
  if (CountPieces(minmax, ',') != cols.size()) {
    platform::Log(
        platform::Level::Error, platform::Stamp::Short,
        "NormalizeBetween01PointMinMaxCols Minmax=" + std::string(minmax) + " not equal to input vector length");
    return Rows(cols.begin(), cols.end());
  }
  Rows out;
  out.reserve(cols.size());
  size_t i = 0;
  ForEachPiece(minmax, ',', [&](std::string_view item) {
    double min = 0, max = 0;
    ItemBounds(item, min, max);
    const Row& col = cols[i++];
    // A column without a value has nothing to scale; it stays empty.
    out.push_back(col.empty() ? Row{} : Row{Scale(col.front(), min, max)});
  });
  return out;
}

// log(0) is -inf and a negative value's log is NaN, so a value at its feature's minimum bound
// (scaled to 0) or below it empties the whole row.
Row Dolog(std::span<const double> values) {
  Row out;
  out.reserve(values.size());
  for (double v : values) {
    double l = std::log(v);
    if (!std::isfinite(l)) return {};
    out.push_back(l);
  }
  return out;
}

Rows DologCols(std::span<const Row> cols) {
  Rows out;
  out.reserve(cols.size());
  for (const Row& c : cols) {
    // Only the first value of each column is transformed, and one empty column empties the whole
    // result.
    if (c.empty()) return {};
    double l = std::log(c.front());
    if (!std::isfinite(l)) return {};
    out.push_back(Row{l});
  }
  return out;
}

// Divides by n, not n - 1: {1, 3} has mean 2, squared deviations 2, and result sqrt(1) = 1.
double GetStd(std::span<const double> values) {
  if (values.empty()) return 0;
  double sum = 0;
  for (double v : values) sum += v;
  const double n = static_cast<double>(values.size());
  const double mean = sum / n;
  double sq = 0;
  for (double v : values) sq += (v - mean) * (v - mean);
  return std::sqrt(sq / n);
}

double ToFixed(double num, int precision) {
  const double scale = std::pow(10.0, precision);
  const double v = num * scale;
  // Adding 0.5 with the sign of `v` before truncating rounds halves away from zero: 1.5 at
  // precision 0 gives 2 and -1.5 gives -2.
  return std::trunc(v + std::copysign(0.5, v)) / scale;
}

Row ParseInputRow(std::string_view inputdata) {
  Row out;
  out.reserve(CountPieces(inputdata, ','));
  // "1,x,,3" reads as 1, 0, 0, 3, and an empty text reads as a single 0.
  ForEachPiece(inputdata, ',', [&](std::string_view piece) { out.push_back(NumberOrZero(piece)); });
  return out;
}

Row PrepareInput(std::span<const double> raw, std::string_view minmax, std::string_view transformtype) {
  if (minmax.empty()) return Row(raw.begin(), raw.end());
  // When the item count differs, this returns the raw row, and a log transform below is then taken
  // of raw values.
  Row scaled = NormalizeBetween01PointMinMax(raw, minmax);
  if (transformtype.empty()) return scaled;
  if (IsLogTransform(transformtype)) return Dolog(scaled);
  return scaled;
}

// `log_` needs `scale_` as well, mirroring PrepareInput, which never takes the logarithm without a
// min/max string.
RowPreparer::RowPreparer(std::string_view minmax, std::string_view transformtype)
    : scale_(!minmax.empty()),
      log_(!minmax.empty() && !transformtype.empty() && IsLogTransform(transformtype)),
      bounds_(MinMaxBounds(minmax)) {}

// Indexes `bounds_` without checking, so callers must test Fits(raw.size()) first; `out` is reused
// across rows and cleared when a logarithm is not finite.
void RowPreparer::Prepare(std::span<const double> raw, Row& out) const {
  out.assign(raw.begin(), raw.end());
  if (!scale_) return;
  for (size_t i = 0; i < out.size(); ++i) out[i] = Scale(out[i], bounds_[i].first, bounds_[i].second);
  if (!log_) return;
  for (double& v : out) {
    v = std::log(v);
    if (!std::isfinite(v)) {
      out.clear();
      return;
    }
  }
}

size_t RowPreparer::FirstWithoutLogarithm(std::span<const double> raw) const {
  for (size_t i = 0; i < raw.size(); ++i) {
    // Same precondition as Prepare; a NaN or negative scaled value fails the test and is reported.
    const double v = Scale(raw[i], bounds_[i].first, bounds_[i].second);
    // log(v) is finite exactly for finite v above 0.
    if (!(v > 0 && std::isfinite(v))) return i;
  }
  return raw.size();
}

bool IsLogTransform(std::string_view transformtype) {
  const std::string lower = platform::Lower(transformtype);
  const size_t dash = lower.find('-');
  // "minmax-log" and "MinMax-LOG" pass; "log" (no dash) and "a-b-log" (two dashes) fail, while
  // "-log" passes because the first part may be empty.
  if (dash == std::string::npos || lower.find('-', dash + 1) != std::string::npos) return false;
  return lower.substr(dash + 1) == "log";
}

std::string AlgorithmKey(std::string_view csvpath) { return store::modelfiles::AlgorithmKey(std::string(csvpath)); }

std::string ModelFilePath(std::string_view folder, std::string_view key, int usedeploy) {
  return usedeploy != 0 ? store::modelfiles::DeployPath(std::string(folder), std::string(key))
                        : store::modelfiles::ModelPath(std::string(folder), std::string(key));
}

platform::Result<StoredParams> ReadParamFile(const std::string& path) {
  auto text = platform::ReadFile(path);
  if (text.err) return text.err;
  // Only the first line counts and a trailing carriage return is cut, so "lr,0.010,mape,0.873"
  // followed by a CRLF gives value 0.01 and accuracy 0.873; pieces 0 and 2 are not checked.
  std::string_view line = text.value;
  size_t nl = line.find('\n');
  if (nl != std::string_view::npos) line = line.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::vector<std::string_view> pieces;
  ForEachPiece(line, ',', [&](std::string_view p) { pieces.push_back(p); });
  if (pieces.size() < 4) return platform::Error::Corrupt("parameter file " + path + " is malformed");
  StoredParams stored;
  stored.value = NumberOrZero(pieces[1]);
  stored.accuracy = NumberOrZero(pieces[3]);
  return stored;
}

// The three-decimal, four-piece layout is exactly what ReadParamFile reads back.
platform::Error WriteParamFile(const std::string& path, std::string_view name, double value, double accuracy) {
  std::string text(name);
  text.push_back(',');
  text += platform::Fixed(value, 3);
  text += ",mape,";
  text += platform::Fixed(accuracy, 3);
  return platform::WriteFile(path, text, 0644);
}

namespace {

// Walks a byte range forward; every reader skips leading whitespace and leaves `p` past what it
// consumed only on success.
struct JsonCursor {
  const char* p;
  const char* end;
  void Skip() {
    while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  }
  bool Eat(char c) {
    Skip();
    if (p < end && *p == c) {
      ++p;
      return true;
    }
    return false;
  }
  bool Number(double& v) {
    Skip();
    // Requires a leading minus or digit, so "+1", ".5", "NaN" and "inf" are refused here before
    // fast_float sees them.
    if (p >= end || !(*p == '-' || (*p >= '0' && *p <= '9'))) return false;
    auto res = fast_float::from_chars(p, end, v);
    if (res.ec != std::errc() || res.ptr == p) return false;
    p = res.ptr;
    return true;
  }
  bool Key(std::string& k) {
    if (!Eat('"')) return false;
    const char* start = p;
    while (p < end && *p != '"') {
      // Escapes and control characters are refused instead of decoded, so such a key makes the
      // whole parse fail.
      if (*p == '\\' || static_cast<unsigned char>(*p) < 0x20) return false;
      ++p;
    }
    if (p >= end) return false;
    k.assign(start, p);
    ++p;
    return true;
  }
};

}  // namespace

bool ParseNumberObject(std::string_view text, std::vector<NumberMember>& out) {
  out.clear();
  JsonCursor c{text.data(), text.data() + text.size()};
  if (!c.Eat('{')) return false;
  if (!c.Eat('}')) {
    for (;;) {
      NumberMember m;
      if (!c.Key(m.key) || !c.Eat(':')) return false;
      // A repeated key fails the parse, so each key appears once in `out`.
      if (FindMember(out, m.key)) return false;
      if (c.Eat('[')) {
        m.is_array = true;
        // "[]" is kept as an array member with no values; a trailing comma as in "[1,]" fails
        // because a number must follow each comma.
        if (!c.Eat(']')) {
          for (;;) {
            double v = 0;
            if (!c.Number(v)) return false;
            m.values.push_back(v);
            if (c.Eat(']')) break;
            if (!c.Eat(',')) return false;
          }
        }
      } else {
        double v = 0;
        if (!c.Number(v)) return false;
        m.values.push_back(v);
      }
      out.push_back(std::move(m));
      if (c.Eat('}')) break;
      if (!c.Eat(',')) return false;
    }
  }
  // Trailing whitespace is allowed, but any other text after the closing brace makes the parse
  // fail.
  c.Skip();
  return c.p == c.end;
}

const NumberMember* FindMember(const std::vector<NumberMember>& members, std::string_view key) {
  for (const auto& m : members)
    if (m.key == key) return &m;
  return nullptr;
}

std::vector<double> RandFloats(double min, double max, int n) {
  // The shared generator is reseeded from the clock on every call, before the draws.
  platform::shared_rng::Seed(static_cast<uint64_t>(platform::NowNanos()));
  std::vector<double> out;
  out.reserve(n > 0 ? static_cast<size_t>(n) : 0);
  for (int i = 0; i < n; ++i) out.push_back(platform::shared_rng::Float64() * (max - min) + min);
  return out;
}

double RandFloatsSingle(double min, double max) {
  platform::shared_rng::Seed(static_cast<uint64_t>(platform::NowNanos()));
  return platform::shared_rng::Float64() * (max - min) + min;
}

std::vector<int> RandInts(int min, int max) {
  platform::Rng rng(static_cast<uint64_t>(platform::NowNanos()));
  // Perm gives 0..count-1 in random order, shifted by `min`: min 3 and max 5 give a permutation of
  // 3, 4, 5.
  std::vector<int> p = rng.Perm(max - min + 1);
  for (int& v : p) v += min;
  return p;
}

int RandIntsSingle(int min, int max) {
  std::vector<int> p = RandInts(min, max);
  // Falls back to `min` when no integers were drawn.
  return p.empty() ? min : p.front();
}

double RSquared(std::span<const double> actual, std::span<const double> predicted) {
  // Example: actual {1, 2, 3} with predicted {1, 2, 4} has mean 2, sse 1 and sst 2, giving 0.5.
  if (actual.empty() || predicted.size() != actual.size()) return std::nan("");
  double mean = 0;
  for (double v : actual) mean += v;
  mean /= static_cast<double>(actual.size());
  double sse = 0, sst = 0;
  for (size_t i = 0; i < actual.size(); ++i) {
    sse += (actual[i] - predicted[i]) * (actual[i] - predicted[i]);
    sst += (actual[i] - mean) * (actual[i] - mean);
  }
  return sst > 0 && std::isfinite(sse) ? 1 - sse / sst : std::nan("");
}

std::optional<double> MeanForecastAccuracy(std::span<const double> ytrue, std::span<const double> ypred) {
  double total = 0;
  size_t count = 0;
  // Only the shorter list's length is scored, so extra values in either list are ignored.
  const size_t n = std::min(ytrue.size(), ypred.size());
  for (size_t i = 0; i < n; ++i) {
    const double actual = ytrue[i];
    if (actual == 0) continue;
    // Actual 10 with prediction 8 scores 0.8; prediction 25 scores -0.5 and is dropped below, as
    // is any row more than 100 % off.
    const double a = 1 - std::fabs((actual - ypred[i]) / actual);
    if (a >= 0 && a <= 1) {  // NaN fails both tests
      total += a;
      ++count;
    }
  }
  if (count == 0) return std::nullopt;
  return total / static_cast<double>(count);
}

double Forecastaccuracy(std::span<const double> ytrue, std::span<const double> ypred, double searchtuner) {
  using platform::Level;
  using platform::Stamp;
  platform::Log(Level::Info, Stamp::Short, "Forecastaccuracy Algoutils");
  // Empty input returns before the ACTUAL/PREDICTED lists are printed.
  if (ytrue.empty() || ypred.empty()) return kNoAccuracy;
  const std::optional<double> acc = MeanForecastAccuracy(ytrue, ypred);

  std::string lists = "ACTUAL Y:\n";
  AppendList(lists, ytrue);
  lists += "PREDICTED Y:\n";
  AppendList(lists, ypred);
  platform::PrintRaw(lists);

  // The tuner is shown as a whole percentage: 0.85 prints as "85".
  const std::string tuner = platform::Fixed(searchtuner * 100, 0);
  if (acc) {
    platform::Log(Level::Info, Stamp::Short,
                  "Forecastaccuracy Algoutils FOUND A Model MAPE=" + platform::Fixed(*acc, 3) +
                      " - Model Search Tuner Set At: " + tuner);
    return *acc;
  }
  platform::Log(Level::Info, Stamp::Short,
                "Forecastaccuracy Algoutils NO Model Found - MAPE=" + platform::Fixed(0, 3) +
                    " too low with search tuner=" + tuner + "!");
  return kNoAccuracy;
}

bool MeetsThreshold(double accuracy, double threshold_percent) {
  // Written as "not below" so that a threshold or accuracy that is not a number
  // lets the model pass, as both training drivers always did.
  return !(accuracy < threshold_percent / 100);
}

std::string ThresholdDetails(double accuracy, double threshold_percent) {
  return "Prediction Accuracy of Model=" + platform::Fixed(accuracy, 2) +
         ", Threshold Accuracy=" + platform::Fixed(threshold_percent / 100, 2);
}

std::string BelowThresholdMessage(double accuracy, double threshold_percent) {
  return "Runall Prediction Accuracy below threshold skipping model: " + ThresholdDetails(accuracy, threshold_percent);
}

// Unlike the min/max pieces, this reads with the C-style parser.
double ParseThreshold(const std::string& text) { return platform::ParseCReal(text).value_or(0); }

// Labels are joined as they are, without quoting, so a label that contains a comma cannot be told
// apart from two labels.
std::string JoinLabels(std::span<const std::string> labels) {
  std::string s;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i) s += ',';
    s += labels[i];
  }
  return s;
}

}  // namespace zolt::learners::numerics
