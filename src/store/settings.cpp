/*
 * Holds the process-wide settings as a shared pointer to an immutable Settings, swapped under a
 * mutex, and reads single values from dotenv-style files and the environment. CurrentSettings
 * hands out the pointer, and UpdateSettings copies it, edits the copy and publishes that. The file
 * readers differ in their side effects: EnvFileValue loads the file into the environment,
 * FileSettingValue only parses it, and the quiet readers log nothing and fall back to a given
 * default.
 */
#include "store/settings.h"

#include <limits>
#include <mutex>

#include "platform/consolelog.h"
#include "platform/dotenv.h"
#include "platform/fileio.h"
#include "platform/parse.h"

namespace zolt::store {
namespace {

// The current snapshot. Readers copy the pointer under `read_mu` (a few
// nanoseconds); writers hold `write_mu` across copy-edit-publish so edits are
// never lost, and take `read_mu` only to swap the pointer.
struct SettingsCell {
  std::mutex read_mu;
  std::mutex write_mu;
  // Starts as a default-built Settings, so CurrentSettings never returns null, even before
  // start-up publishes a snapshot.
  SettingsSnapshot current = std::make_shared<const Settings>();
};

SettingsCell& Cell() {
  // A function-local static is constructed on first use in a thread-safe way, so early callers
  // never see an unbuilt cell.
  static SettingsCell cell;
  return cell;
}

}  // namespace

SettingsSnapshot CurrentSettings() {
  SettingsCell& c = Cell();
  std::lock_guard<std::mutex> g(c.read_mu);
  return c.current;
}

SettingsSnapshot UpdateSettings(const std::function<void(Settings&)>& edit) {
  SettingsCell& c = Cell();
  std::lock_guard<std::mutex> w(c.write_mu);
  // CurrentSettings takes read_mu briefly while write_mu is held; this file takes the two locks
  // only in that order.
  auto next = std::make_shared<Settings>(*CurrentSettings());
  // The edit runs without read_mu, so readers keep getting the old snapshot while it runs.
  edit(*next);
  SettingsSnapshot published = std::move(next);
  std::lock_guard<std::mutex> r(c.read_mu);
  // Readers still holding the old pointer keep that snapshot alive until they drop it.
  c.current = published;
  return published;
}

std::atomic<int>& Busy() {
  static std::atomic<int> busy{0};
  return busy;
}

namespace {

// Reads a settings file with the console lines of the settings-file reader:
// INFO "EnvFileValue", and ERROR "EnvFileValue - " + reason when unreadable.
platform::Result<std::string> ReadSettingsFile(const std::string& file) {
  using platform::Level;
  using platform::Stamp;
  platform::Log(Level::Info, Stamp::Short, "EnvFileValue");
  auto text = platform::ReadCallerFile(file, platform::FileKind::kSettings);
  if (text.err) platform::Log(Level::Error, Stamp::Short, "EnvFileValue - " + text.err.text());
  return text;
}

}  // namespace

std::string EnvFileValue(const std::string& key, const std::string& file) {
  auto text = ReadSettingsFile(file);
  if (text.err) return "ERROR";
  // Every call reads the file again. The answer comes from the environment after loading, not from
  // the parsed text.
  platform::LoadDotenvText(text.value);
  return platform::GetEnv(key);
}

std::string FileSettingValue(const std::string& key, const std::string& file) {
  auto text = ReadSettingsFile(file);
  if (text.err) return "ERROR";
  // The environment wins: when key is set to a non-empty value there, the file's entry is never
  // consulted, although the file has already been read and logged.
  if (std::string env = platform::GetEnv(key); !env.empty()) return env;
  auto vars = platform::ParseDotenv(text.value);
  auto it = vars.find(key);
  return it == vars.end() ? std::string() : it->second;
}

std::string QuietSetting(const std::string& env_key, const std::string& file_key, const std::string& file,
                         const std::string& fallback) {
  std::string v = platform::GetEnv(env_key);
  if (!v.empty()) return v;
  auto text = platform::ReadCallerFile(file, platform::FileKind::kSettings);
  if (!text.err) {
    auto vars = platform::ParseDotenv(text.value);
    auto it = vars.find(file_key);
    // An empty value, in the environment or in the file, counts as absent and moves on to the next
    // source.
    if (it != vars.end() && !it->second.empty()) return it->second;
  }
  return fallback;
}

long long QuietCountSetting(const std::string& env_key, const std::string& file_key, const std::string& file,
                            long long fallback) {
  const auto v = platform::ParseDigits(QuietSetting(env_key, file_key, file, ""));
  // Text that ParseDigits rejects, zero, and values beyond long long all give fallback; for
  // example, "0" gives fallback and "8" gives 8.
  if (!v || *v == 0 || *v > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return fallback;
  return static_cast<long long>(*v);
}

// Copies one field out of the snapshot taken here, so a concurrent update cannot change the value
// part-way through the copy.
std::string ModelPassphrase() { return CurrentSettings()->ModelPassphrase; }

}  // namespace zolt::store
