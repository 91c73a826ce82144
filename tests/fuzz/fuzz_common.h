#pragma once
// Shared pieces of the libFuzzer targets: a private scratch folder per process
// and quiet console output (readers print their errors, which would flood the
// fuzzer's log and slow it down).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/consolelog.h"
#include "platform/fileio.h"

namespace zoltfuzz {

// A scratch folder with a models/ subfolder, made once per process; in memory
// when possible, since every write is flushed to disk.
inline const std::string& Scratch() {
  static const std::string dir = [] {
    std::string tmpl = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm/zolt-fuzz-XXXXXX" : "/tmp/zolt-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) ::abort();
    std::string models = tmpl + "/models";
    ::mkdir(models.c_str(), 0700);
    return tmpl;
  }();
  return dir;
}

inline std::string Text(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// Overwrites a scratch file with `bytes`. The readers are what is fuzzed, not
// the atomic writer: a plain write spares a flush, a rename and a folder sync
// on every input. False when the file cannot be written.
inline bool Put(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool whole = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return whole;
}

}  // namespace zoltfuzz
