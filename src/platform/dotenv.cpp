/*
 * Reads KEY=value settings text into a map and copies it into the process environment, never
 * replacing variables that are already set. One mutex serialises every setenv and getenv made
 * here. Lines are trimmed. Blank lines, '#' lines, lines without '=' and lines with an empty key
 * are skipped, and a leading "export " is dropped.
 */
#include "platform/dotenv.h"

#include <cstdlib>
#include <mutex>

#include "platform/fileio.h"

namespace zolt::platform {
namespace {

std::mutex g_env_mu;  // setenv/getenv are not safe against each other

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

std::string Unquote(std::string v) {
  // Quotes are removed only when both ends carry the same quote character. Single-quoted text is
  // kept as it is.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    char q = v.front();
    v = v.substr(1, v.size() - 2);
    if (q == '"') {
      std::string out;
      for (size_t i = 0; i < v.size(); ++i) {
        // A backslash keeps the next character literally, except that "n" becomes a newline; a
        // trailing lone backslash stays.
        if (v[i] == '\\' && i + 1 < v.size()) {
          char c = v[++i];
          out.push_back(c == 'n' ? '\n' : c);
        } else {
          out.push_back(v[i]);
        }
      }
      return out;
    }
    return v;
  }
  // An unquoted value ends at an inline comment.
  size_t hash = v.find(" #");
  // Only a '#' that follows a space counts, so a value like a#b stays whole.
  if (hash != std::string::npos) v = Trim(v.substr(0, hash));
  return v;
}

}  // namespace

std::map<std::string, std::string> ParseDotenv(const std::string& text) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  // Using "<=" lets a last line without a newline be read; pos then jumps past the end to stop.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = Trim(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("export ", 0) == 0) line = Trim(line.substr(7));
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = Trim(line.substr(0, eq));
    if (key.empty()) continue;
    // A repeated key keeps its last value.
    out[key] = Unquote(Trim(line.substr(eq + 1)));
  }
  return out;
}

void LoadDotenvText(const std::string& text) {
  auto vars = ParseDotenv(text);
  std::lock_guard<std::mutex> lock(g_env_mu);
  // Overwrite flag 0: a variable already in the environment wins over the file.
  for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 0);
}

Error LoadDotenv(const std::string& file) {
  auto r = ReadCallerFile(file, FileKind::kSettings);
  if (r.err) return r.err;
  LoadDotenvText(r.value);
  return {};
}

std::string GetEnv(const std::string& key) {
  std::lock_guard<std::mutex> lock(g_env_mu);
  const char* v = std::getenv(key.c_str());
  // An unset variable reads the same as one set to empty.
  return v ? std::string(v) : std::string();
}

void SetEnv(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(g_env_mu);
  ::setenv(key.c_str(), value.c_str(), 1);
}

}  // namespace zolt::platform
