#pragma once
// A private models folder per test and small file helpers for the learner tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/linear/dump.h"
#include "platform/fileio.h"

using namespace zolt;

namespace learnertest {

class ModelsFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    engine::linear::SetDataDumps(false);
    char tmpl[] = "/tmp/zolt-learner-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    engine::linear::SetDataDumps(true);
  }
  const std::string& dir() const { return dir_; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string Read(const std::string& name) const {
    auto r = platform::ReadFile(Path(name));
    return r.err ? std::string("<missing>") : r.value;
  }
  bool Exists(const std::string& name) const { return platform::FileExists(Path(name)); }

 private:
  std::string dir_;
};

}  // namespace learnertest
