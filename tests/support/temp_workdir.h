#pragma once
// Runs a test in a fresh temporary working directory, for code that writes
// relative to it (log file, stream CSVs): the directory is entered on
// construction, the previous one restored and the directory removed on
// destruction.
#include <filesystem>
#include <string>

#include "support/zolt_process.h"

namespace zolttest {

class TempWorkdir {
 public:
  explicit TempWorkdir(const std::string& prefix = "zolt-workdir-")
      : dir_(MakeTempDir(prefix)), old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir_);
  }
  ~TempWorkdir() {
    std::filesystem::current_path(old_);
    RemoveTree(dir_);
  }
  TempWorkdir(const TempWorkdir&) = delete;
  TempWorkdir& operator=(const TempWorkdir&) = delete;
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
  std::filesystem::path old_;
};

}  // namespace zolttest
