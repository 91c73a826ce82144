// The HTTP server's limits from the environment or zolt.env (same key names).
#include <limits>

#include "platform/form.h"
#include "service/startup.h"
#include "store/settings.h"
#include "platform/consolelog.h"

namespace zolt::service {

using platform::ParseDecimal;
namespace {

// A setting key with its inclusive bounds.
struct LimitSetting {
  const char* key;
  long long min;
  long long max;
};

// A whole number within [min, max]; anything else keeps `fallback` with a warning.
long long ReadSetting(const LimitSetting& s, const std::string& file, long long fallback) {
  // The key serves as both names looked up; an empty result means unset, and the fallback is kept
  // silently.
  std::string text = store::QuietSetting(s.key, s.key, file, "");
  if (text.empty()) return fallback;
  // A non-number or an out-of-range value keeps the fallback: ZOLT_HTTP_MAX_URL=512, below the
  // minimum of 1024, leaves the default and logs a warning.
  auto v = ParseDecimal(text, s.min, s.max);
  if (v.err) {
    platform::Log(platform::Level::Warn, platform::Stamp::Long,
                  std::string("main - ") + s.key + ": " + v.err.text() + ", using " + std::to_string(fallback));
    return fallback;
  }
  return v.value;
}

}  // namespace

platform::http::Limits ReadHttpLimits(const std::string& file) {
  // The bounds in use: a day in seconds for timeouts, INT_MAX so the connection count fits an int,
  // and 1 GiB for sizes and rates.
  constexpr long long kDay = 24 * 3600;
  constexpr long long kIntMax = std::numeric_limits<int>::max();
  constexpr long long kOneGiB = 1LL << 30;
  platform::http::Limits l;
  // Each fallback is the initial value of Limits, so unset keys keep the library defaults.
  l.io_threads = static_cast<int>(ReadSetting({"ZOLT_HTTP_IO_THREADS", 0, 256}, file, l.io_threads));
  l.long_workers = static_cast<int>(ReadSetting({"ZOLT_HTTP_LONG_WORKERS", 1, 4096}, file, l.long_workers));
  // Timeouts are whole seconds: a fractional default such as 2.5 becomes 2 through the fallback,
  // even when the key is unset.
  l.header_timeout_s = static_cast<double>(
      ReadSetting({"ZOLT_HTTP_HEADER_TIMEOUT", 1, kDay}, file, static_cast<long long>(l.header_timeout_s)));
  l.idle_timeout_s = static_cast<double>(
      ReadSetting({"ZOLT_HTTP_IDLE_TIMEOUT", 1, kDay}, file, static_cast<long long>(l.idle_timeout_s)));
  l.body_min_rate = static_cast<double>(
      ReadSetting({"ZOLT_HTTP_BODY_MIN_RATE", 0, kOneGiB}, file, static_cast<long long>(l.body_min_rate)));
  l.write_timeout_s = static_cast<double>(
      ReadSetting({"ZOLT_HTTP_WRITE_TIMEOUT", 1, kDay}, file, static_cast<long long>(l.write_timeout_s)));
  l.max_connections = static_cast<int>(ReadSetting({"ZOLT_HTTP_MAX_CONNECTIONS", 1, kIntMax}, file, l.max_connections));
  l.max_body =
      static_cast<size_t>(ReadSetting({"ZOLT_HTTP_MAX_BODY", 0, kOneGiB}, file, static_cast<long long>(l.max_body)));
  l.max_batch_body = static_cast<size_t>(
      ReadSetting({"ZOLT_HTTP_MAX_BATCH_BODY", 0, kOneGiB}, file, static_cast<long long>(l.max_batch_body)));
  l.max_url =
      static_cast<size_t>(ReadSetting({"ZOLT_HTTP_MAX_URL", 1024, kOneGiB}, file, static_cast<long long>(l.max_url)));
  // Within the 30 s an orchestrator usually grants between SIGTERM and SIGKILL.
  constexpr long long kDrainSeconds = 25;
  // The fallback is kDrainSeconds, not the initial value in Limits.
  l.drain_timeout_s = static_cast<double>(ReadSetting({"ZOLT_HTTP_DRAIN_TIMEOUT", 0, kDay}, file, kDrainSeconds));
  return l;
}

}  // namespace zolt::service
