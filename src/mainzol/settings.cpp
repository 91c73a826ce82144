/*
 * Keeps one process-wide Settings object and one busy counter, each created on first call as a
 * function-local static. It also reads single settings from the environment or a dotenv file,
 * either by loading the file into the environment with console lines or by parsing it silently.
 */
#include "mainzol/settings.h"

#include "platform/consolelog.h"
#include "platform/dotenv.h"
#include "platform/fileio.h"

namespace mainzol {

Settings& Global() {
  static Settings s;
  return s;
}

std::atomic<int>& Busy() {
  // Starts at zero on first use, and every caller shares this one counter.
  static std::atomic<int> busy{0};
  return busy;
}

bool DebugOn() { return Global().TARSKDEBUG != "0"; }

std::string EnvFileValue(const std::string& key, const std::string& file) {
  using platform::Level;
  using platform::Stamp;
  platform::Log(Level::Info, Stamp::Short, "EnvFileValue");
  platform::Error err = platform::LoadDotenv(file);
  if (err) {
    platform::Log(Level::Error, Stamp::Short, "EnvFileValue - " + err.text());
    // The "ERROR" text is returned as a value, so a caller cannot tell it apart from a variable
    // that really holds that text.
    return "ERROR";
  }
  return platform::GetEnv(key);
}

std::string QuietSetting(const std::string& env_key, const std::string& file_key,
                         const std::string& file, const std::string& fallback) {
  std::string v = platform::GetEnv(env_key);
  // An empty environment value counts as unset, so the file and then the fallback are tried; an
  // unreadable file also falls through to the fallback.
  if (!v.empty()) return v;
  auto text = platform::ReadFile(file);
  if (!text.err) {
    auto vars = platform::ParseDotenv(text.value);
    auto it = vars.find(file_key);
    if (it != vars.end() && !it->second.empty()) return it->second;
  }
  return fallback;
}

const std::string& ModelPassphrase() { return Global().ModelPassphrase; }

}  // namespace mainzol
