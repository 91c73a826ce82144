#pragma once
// Counters, gauges and histograms for the service's /metrics page, written in
// the Prometheus text exposition format (version 0.0.4).
//
// Counting is a relaxed atomic add on memory the counting code owns; nothing
// is looked up by name while a request is served. The page is assembled when
// it is asked for: each module that counts registers a collector, a function
// that writes its families through a Writer.
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zolt::platform::metrics {

// A value that only grows.
class Counter {
 public:
  void Add(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

// A value that goes up and down.
class Gauge {
 public:
  void Add(int64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  void Sub(int64_t n = 1) { v_.fetch_sub(n, std::memory_order_relaxed); }
  void Set(int64_t n) { v_.store(n, std::memory_order_relaxed); }
  int64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

// Durations in seconds over fixed upper bounds. Each observation adds to one
// bucket (the cumulative counts are formed when the page is written) and to
// the sum, kept in nanoseconds.
class Histogram {
 public:
  // Upper bounds in seconds, ascending; the +Inf bucket is implied.
  explicit Histogram(std::span<const double> bounds);
  void ObserveSeconds(double seconds);
  void ObserveNanos(int64_t nanos);

  struct Snapshot {
    std::vector<double> bounds;
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf (= count)
    double sum_seconds = 0;
  };
  Snapshot Read() const;

 private:
  std::vector<double> bounds_;
  std::vector<int64_t> bound_ns_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // bounds_.size() + 1
  std::atomic<uint64_t> sum_ns_{0};
};

// Request durations: 0.5 ms to 5 min.
std::span<const double> RequestBuckets();
// Training durations: 1 s to 1 h.
std::span<const double> TrainingBuckets();

using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Writes families of samples in the exposition format.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  // "# HELP" and "# TYPE" lines; `type` is counter, gauge or histogram.
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, Labels labels, double value);
  void Sample(std::string_view name, Labels labels, uint64_t value);
  void Sample(std::string_view name, Labels labels, int64_t value);
  // The _bucket, _sum and _count samples of one histogram child.
  void HistogramSamples(std::string_view name, Labels labels, const Histogram& h);

 private:
  void Head(std::string_view name, Labels labels, std::string_view extra_name = {},
            std::string_view extra_value = {});
  std::string& out_;
};

using Collector = std::function<void(Writer&)>;

// Adds a collector; the page lists collectors in the order they were added.
void AddCollector(Collector collector);
// The whole page.
std::string Exposition();
// The content type of the page.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace zolt::platform::metrics
