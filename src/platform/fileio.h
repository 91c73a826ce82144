#pragma once
// Whole-file reads and writes with the error texts the service reports.
#include <string>
#include <sys/types.h>

#include "platform/error.h"

namespace platform {

// Reads a whole file. The error text names the path and the system reason,
// e.g. "open models/x: no such file or directory".
Result<std::string> ReadFile(const std::string& path);
// Creates or truncates `path` with `mode` (before umask) and writes `data`.
Error WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644);
// Writes `data` to a new uniquely named file beside `path` (created with `mode`
// before umask) and renames it onto `path`: readers and concurrent writers of
// `path` see either an earlier complete file or this one, never a partial one.
// The temporary file is removed on failure.
Error ReplaceFile(const std::string& path, const std::string& data, mode_t mode = 0644);
bool FileExists(const std::string& path);
// Lower-case system reason for errno, as in "no such file or directory".
std::string ErrnoText(int err);
// Joins two path pieces with "/".
std::string JoinPath(const std::string& a, const std::string& b);

}  // namespace platform
