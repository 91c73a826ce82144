#pragma once
// Shared pieces of the libFuzzer targets: a private scratch folder per process
// and quiet console output (readers print their errors, which would flood the
// fuzzer's log and slow it down).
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

}  // namespace zoltfuzz
