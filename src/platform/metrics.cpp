/*
 * Renders metrics in the Prometheus text exposition format from callbacks registered with
 * AddCollector. Exposition copies the registered collectors and runs each one with a Writer over
 * one output string. Writer emits HELP and TYPE lines, single samples, and histograms as
 * cumulative le buckets with _sum and _count. Histogram counts observations in lock-free atomic
 * counters keyed by integer nanosecond bounds, and Read turns those counters into cumulative
 * totals.
 */
#include "platform/metrics.h"

#include <cmath>
#include <mutex>

#include "platform/numfmt.h"

namespace zolt::platform::metrics {
namespace {

constexpr double kRequestBounds[] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                     0.25,   0.5,   1,      2.5,   5,    10,    30,    60, 300};
constexpr double kTrainingBounds[] = {1, 5, 10, 30, 60, 120, 300, 600, 1800, 3600};

struct Registry {
  std::mutex mu;
  std::vector<Collector> collectors;
};

Registry& TheRegistry() {
  // The registry is never deleted, so no destructor runs at exit.
  static Registry* r = new Registry;  // collectors may be added and read until exit
  return *r;
}

// Label values escape backslash, double quote and line feed; HELP texts
// backslash and line feed.
void AppendEscaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
}

void AppendValue(std::string& out, double v) {
  // NaN and the infinities are spelled as the exposition format expects. Finite values go through
  // AppendShortest.
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    AppendShortest(out, v, FloatStyle::General);
  }
}

}  // namespace

std::span<const double> RequestBuckets() { return kRequestBounds; }
std::span<const double> TrainingBuckets() { return kTrainingBounds; }

Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds.begin(), bounds.end()), counts_(new std::atomic<uint64_t>[bounds.size() + 1]) {
  // Bounds are converted once to integer nanoseconds, so 0.0005 becomes 500000 and each
  // observation compares only integers.
  for (double b : bounds_) bound_ns_.push_back(static_cast<int64_t>(std::llround(b * 1e9)));
  // There is one counter per bound plus one for values above the last bound. The atomics from
  // new[] start uninitialised, so each is zeroed here.
  for (size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

void Histogram::ObserveSeconds(double seconds) { ObserveNanos(static_cast<int64_t>(std::llround(seconds * 1e9))); }

void Histogram::ObserveNanos(int64_t nanos) {
  if (nanos < 0) nanos = 0;
  // This finds the first bound that is not below the value, so a value equal to a bound counts in
  // that bound's bucket. With bounds of 1 and 5 seconds, exactly 5 s lands in index 1 and 6 s
  // lands in index 2, the overflow slot.
  size_t i = 0;
  while (i < bound_ns_.size() && nanos > bound_ns_[i]) ++i;
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_ns_.fetch_add(static_cast<uint64_t>(nanos), std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.bounds = bounds_;
  uint64_t running = 0;
  // Each counter is loaded separately, so a snapshot taken while observations arrive may mix
  // counts from before and after them.
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    running += counts_[i].load(std::memory_order_relaxed);
    // Running sums make each entry cumulative, so the last entry is the total number of
    // observations.
    s.cumulative.push_back(running);
  }
  s.sum_seconds = static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9;
  return s;
}

void Writer::Family(std::string_view name, std::string_view type, std::string_view help) {
  out_.append("# HELP ").append(name).push_back(' ');
  AppendEscaped(out_, help, false);
  out_.append("\n# TYPE ").append(name).push_back(' ');
  out_.append(type).push_back('\n');
}

void Writer::Head(std::string_view name, Labels labels, std::string_view extra_name, std::string_view extra_value) {
  out_.append(name);
  // A series without labels is just its name followed by a blank.
  if (labels.size() == 0 && extra_name.empty()) {
    out_.push_back(' ');
    return;
  }
  out_.push_back('{');
  bool first = true;
  for (const auto& [k, v] : labels) {
    if (!first) out_.push_back(',');
    first = false;
    out_.append(k).append("=\"");
    AppendEscaped(out_, v, true);
    out_.push_back('"');
  }
  // The extra label's value is written without escaping, as the le values built by
  // HistogramSamples need none.
  if (!extra_name.empty()) {
    if (!first) out_.push_back(',');
    out_.append(extra_name).append("=\"").append(extra_value).push_back('"');
  }
  out_.append("} ");
}

void Writer::Sample(std::string_view name, Labels labels, double value) {
  Head(name, labels);
  AppendValue(out_, value);
  out_.push_back('\n');
}

void Writer::Sample(std::string_view name, Labels labels, uint64_t value) {
  Head(name, labels);
  out_.append(std::to_string(value)).push_back('\n');
}

void Writer::Sample(std::string_view name, Labels labels, int64_t value) {
  Head(name, labels);
  out_.append(std::to_string(value)).push_back('\n');
}

void Writer::HistogramSamples(std::string_view name, Labels labels, const Histogram& h) {
  const Histogram::Snapshot s = h.Read();
  const std::string bucket = std::string(name) + "_bucket";
  for (size_t i = 0; i <= s.bounds.size(); ++i) {
    std::string le;
    // The final bucket is +Inf, and its cumulative count equals the total.
    if (i == s.bounds.size()) {
      le = "+Inf";
    } else {
      AppendShortest(le, s.bounds[i], FloatStyle::General);
    }
    Head(bucket, labels, "le", le);
    out_.append(std::to_string(s.cumulative[i])).push_back('\n');
  }
  Sample(std::string(name) + "_sum", labels, s.sum_seconds);
  // cumulative always has bounds.size() + 1 entries, so back() exists even when there are no
  // bounds.
  Sample(std::string(name) + "_count", labels, s.cumulative.back());
}

void AddCollector(Collector collector) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.collectors.push_back(std::move(collector));
}

std::string Exposition() {
  Registry& r = TheRegistry();
  std::vector<Collector> collectors;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    // Collectors are copied under the lock and run outside it. A collector may therefore call
    // AddCollector without deadlocking on this mutex, which is not recursive.
    collectors = r.collectors;
  }
  std::string out;
  Writer w(out);
  for (const Collector& c : collectors) c(w);
  return out;
}

}  // namespace zolt::platform::metrics
