#pragma once
// ".env" files: KEY=VALUE lines loaded into the process environment without
// replacing variables that are already set.
#include <map>
#include <string>

#include "platform/error.h"

namespace zolt::platform {

// Parses the text of a .env file (comments, blank lines, "export ", quotes).
std::map<std::string, std::string> ParseDotenv(const std::string& text);
// Loads `file` into the environment; variables already present keep their value.
// Only for the service's own settings: whatever the file holds becomes visible to
// every later environment read of the process.
Error LoadDotenv(const std::string& file);
// The same for the text of a .env file.
void LoadDotenvText(const std::string& text);
// Thread-safe environment read; empty when absent.
std::string GetEnv(const std::string& key);
// Thread-safe environment write (tests and start-up).
void SetEnv(const std::string& key, const std::string& value);

}  // namespace zolt::platform
