// Whole-file writes: replacing a file through a temporary name.
#include "platform/fileio.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/zolt_process.h"

namespace {

TEST(ReplaceFile, ReplacesWholeFilesAndLeavesNoTemporaryBehind) {
  const std::string dir = zolttest::MakeTempDir("zolt-fileio-");
  const std::string path = dir + "/data.csv";
  ASSERT_FALSE(platform::ReplaceFile(path, "first\n", 0666));
  ASSERT_FALSE(platform::ReplaceFile(path, "second\n", 0666));
  EXPECT_EQ(zolttest::ReadText(path), "second\n");

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  auto err = platform::ReplaceFile(dir + "/missing/data.csv", "x", 0644);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("open " + dir + "/missing/data.csv.tmp-", 0), 0u) << err.text();

  // A directory in the way: the rename fails and the temporary file is removed.
  std::filesystem::create_directory(dir + "/taken");
  std::filesystem::create_directory(dir + "/taken/inner");
  EXPECT_TRUE(platform::ReplaceFile(dir + "/taken", "x", 0644));
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 2);  // data.csv and taken
  zolttest::RemoveTree(dir);
}

}  // namespace
