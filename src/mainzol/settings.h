#pragma once
// Process-wide settings: written by start-up before the first request, read by
// handlers afterwards. BUSY is the only one handlers write.
#include <atomic>
#include <string>

namespace mainzol {

struct Settings {
  std::string MAINOS = "Windows";
  std::string MAINHOST;
  int MAINPORT = 0;
  std::string ZOLTHOST;
  int ZOLTPORT = 0;
  std::string KUBERNETES;
  std::string TARSKDEBUG;
  std::string COMPRESSIONTYPE = "none";
  // Stream settings, owned by the Kafka integration; empty until it sets them.
  std::string KAFKA_CONNECT_BOOTSTRAP_SERVERS;
  std::string LOGSTREAMTOPIC;
  // Time-out of the process-wide outgoing HTTP client, set at start-up.
  int HttpClientTimeoutSeconds = 120;
  // The model-file passphrase (ZOLT_MODEL_PASSPHRASE / MODELPASSPHRASE).
  std::string ModelPassphrase = "Tqf3957#@";
};

Settings& Global();
std::atomic<int>& Busy();

// Debug lines print unless TARSKDEBUG is exactly "0".
bool DebugOn();

// Loads `file` into the environment (present variables win) and returns the
// value of `key`, "ERROR" when the file cannot be read. Reloads on every call.
std::string EnvFileValue(const std::string& key, const std::string& file);

// Reads a setting without console lines: the environment variable `env_key`
// first, then `file_key` of `file`, else `fallback`.
std::string QuietSetting(const std::string& env_key, const std::string& file_key,
                         const std::string& file, const std::string& fallback);

// The passphrase model files are written and read with.
const std::string& ModelPassphrase();

}  // namespace mainzol
