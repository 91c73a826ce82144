#pragma once
// A private models folder per test and small file helpers for the learner tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/linear/dump.h"
#include "learners/families.h"
#include "platform/fileio.h"
#include "platform/numfmt.h"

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

// A models folder that is also the working directory while the test runs:
// the training drivers write the registry into the working directory.
class WorkingFolder : public ModelsFolder {
 protected:
  void SetUp() override {
    ModelsFolder::SetUp();
    char buf[4096];
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    cwd_ = buf;
    ASSERT_EQ(::chdir(dir().c_str()), 0);
  }
  void TearDown() override {
    (void)::chdir(cwd_.c_str());
    ModelsFolder::TearDown();
  }

 private:
  std::string cwd_;
};

// A loaded model predicts a batch of raw rows exactly as it predicts each row
// from its text.
inline void ExpectBatchEqualsEachRow(const learners::families::Model& model,
                                     const std::vector<std::vector<double>>& rows, std::string_view minmax,
                                     std::string_view transformtype) {
  ASSERT_FALSE(rows.empty());
  const size_t width = rows.front().size();
  std::vector<double> flat;
  for (const auto& r : rows) flat.insert(flat.end(), r.begin(), r.end());
  std::vector<double> out(rows.size());
  const platform::Error err = model.PredictRows(flat, width, minmax, transformtype, out);
  ASSERT_FALSE(err) << err.text();
  for (size_t i = 0; i < rows.size(); ++i) {
    std::string text;
    for (double v : rows[i]) {
      if (!text.empty()) text += ',';
      platform::AppendShortest(text, v);
    }
    const auto one = model.PredictText(text, minmax, transformtype, true);
    ASSERT_FALSE(one.err) << one.err.text();
    EXPECT_EQ(out[i], one.value) << "row " << i << " " << minmax << " " << transformtype;
  }
}

}  // namespace learnertest
