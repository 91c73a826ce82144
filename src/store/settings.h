#pragma once
// Process-wide settings as an immutable snapshot.
//
// Start-up publishes the first snapshot before the first request; a stream
// request refreshes the stream settings at its start. Readers take the current
// snapshot once (`CurrentSettings()`) and work on it for the rest of their
// request, so a concurrent refresh never changes a value half-way through.
// Every change goes through `UpdateSettings`, which copies the current
// snapshot, applies the edit and publishes the copy; edits are serialised, so
// two concurrent refreshes never lose each other's fields.
//
// The debug switch is not a field: lines called debug lines ask
// platform::DebugLines(), which start-up sets from TARSKDEBUG.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace zolt::store {

struct Settings {
  std::string MAINOS = "Windows";
  std::string MAINHOST;
  int MAINPORT = 0;
  std::string ZOLTHOST;
  int ZOLTPORT = 0;
  std::string KUBERNETES;
  std::string COMPRESSIONTYPE = "none";
  // Time-out of the process-wide outgoing HTTP client, set at start-up.
  int HttpClientTimeoutSeconds = 120;
  // The model-file passphrase (ZOLT_MODEL_PASSPHRASE / MODELPASSPHRASE).
  std::string ModelPassphrase = "Tqf3957#@";

  // Stream settings, refreshed by stream requests; empty until one does.
  std::string KAFKA_CONNECT_BOOTSTRAP_SERVERS;
  std::string LOGSTREAMTOPIC;
  std::string SASLMECHANISM;
  std::string ONPREM;
  std::string CLOUD_USERNAME;
  std::string CLOUD_PASSWORD;
  std::string SSL_CLIENT_CERT_FILE;
  std::string SSL_CLIENT_KEY_FILE;
  std::string SSL_SERVER_CERT_FILE;
  // Client properties of the log-topic producer (librdkafka property names).
  std::map<std::string, std::string> Mainproducerconfig;

  // Input bounds (ZOLT_MAX_MODELRUNS / MAXMODELRUNS, ZOLT_MAX_CSV_BYTES /
  // MAXCSVBYTES): larger requests are refused instead of exhausting the machine.
  long long MaxModelruns = 1000;
  long long MaxCsvBytes = 256LL << 20;

  // Training jobs (ZOLT_JOB_RUNNERS / JOBRUNNERS, ZOLT_JOB_QUEUE / JOBQUEUE):
  // how many run at once (start-up sets the number of cores) and how many may
  // wait for a runner; more are refused with 503.
  long long JobRunners = 1;
  long long JobQueue = 64;
  // ZOLT_CANCEL_ON_DISCONNECT / CANCELONDISCONNECT "1": a synchronous training
  // whose client closes the connection is cancelled like a job; otherwise it
  // runs to its end and stores its model.
  bool CancelOnDisconnect = false;
};

using SettingsSnapshot = std::shared_ptr<const Settings>;

// The snapshot in force; never null.
SettingsSnapshot CurrentSettings();
// Applies `edit` to a copy of the current snapshot and publishes the copy;
// returns the published snapshot. The one way settings change.
SettingsSnapshot UpdateSettings(const std::function<void(Settings&)>& edit);

std::atomic<int>& Busy();

// Loads `file` into the environment (present variables win) and returns the
// value of `key`, "ERROR" when the file cannot be read. Reloads on every call.
// For the service's own settings file only: a file named by a request must be
// read with FileSettingValue, which leaves the environment alone.
std::string EnvFileValue(const std::string& key, const std::string& file);

// Same console lines and results as EnvFileValue, but the file's keys never
// enter the process environment: the value of `key` from the environment when
// set there, else from the file.
std::string FileSettingValue(const std::string& key, const std::string& file);

// Reads a setting without console lines: the environment variable `env_key`
// first, then `file_key` of `file`, else `fallback`.
std::string QuietSetting(const std::string& env_key, const std::string& file_key, const std::string& file,
                         const std::string& fallback);

// A positive whole-number setting read like QuietSetting; anything else
// (absent, not a number, zero or negative) gives `fallback`.
long long QuietCountSetting(const std::string& env_key, const std::string& file_key, const std::string& file,
                            long long fallback);

// The passphrase model files are written and read with.
std::string ModelPassphrase();

}  // namespace zolt::store
