/*
 * Checks Deploycopy, which copies a model file byte for byte onto a target path and returns the
 * value "1" on success. Each test runs in a fresh mkdtemp folder that is removed afterwards. The
 * cases are: a large binary copy that must truncate a longer target and take mode 0644 under umask
 * 022; a missing source that warns and leaves the target alone; and a missing target folder that
 * is an error and is not created.
 */
#include "store/deploycopy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/consolelog.h"

using namespace zolt;

namespace {

namespace fs = std::filesystem;

class DeploycopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zolt-deploycopy-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

// Reads a whole file in binary mode, so every byte, zeros included, is compared.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(DeploycopyTest, CopiesBytesAndReplacesTheTarget) {
  std::string bytes;
  // Cycles through 251 byte values including zero, so a copy that treated the data as text would
  // differ.
  for (int i = 0; i < 70000; ++i) bytes.push_back(static_cast<char>(i % 251));
  std::ofstream(P("src"), std::ios::binary) << bytes;
  std::ofstream(P("dst"), std::ios::binary) << std::string(200000, 'x');  // longer: must be truncated
  auto r = store::Deploycopy(P("src"), P("dst"));
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value, "1");
  EXPECT_EQ(Slurp(P("dst")), bytes);

  fs::remove(P("dst"));
  // The umask is set only around the second copy, so the expected 0644 does not depend on the
  // runner's mask; the old mask is restored right after.
  mode_t old = ::umask(022);
  ASSERT_FALSE(store::Deploycopy(P("src"), P("dst")).err);
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(P("dst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(DeploycopyTest, MissingSourceWarnsAndLeavesTheTargetAlone) {
  std::ofstream(P("dst")) << "old";
  platform::ConsoleCapture cap;
  auto r = store::Deploycopy(P("none"), P("dst"));
  // The error keeps the open call's wording, and the value is empty rather than "1".
  EXPECT_EQ(r.err.text(), "open " + P("none") + ": no such file or directory");
  EXPECT_EQ(r.value, "");
  EXPECT_NE(cap.Text().find("WARN [Deploycopy Algoutils - open " + P("none") + ": no such file or directory]"),
            std::string::npos)
      << cap.Text();
  EXPECT_EQ(Slurp(P("dst")), "old");
}

TEST_F(DeploycopyTest, MissingTargetFolderIsAnErrorAndNotCreated) {
  std::ofstream(P("src")) << "model";
  platform::ConsoleCapture cap;
  auto r = store::Deploycopy(P("src"), P("deploy/src"));
  EXPECT_EQ(r.err.text(), "open " + P("deploy/src") + ": no such file or directory");
  EXPECT_NE(cap.Text().find("ERROR [Deploycopy Algoutils - open " + P("deploy/src")), std::string::npos);
  // The copy does not create missing parent folders.
  EXPECT_FALSE(fs::exists(P("deploy")));
}

}  // namespace
