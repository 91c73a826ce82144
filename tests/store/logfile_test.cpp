// The log-file writer: one appended line per call, errors only on the console.
#include "store/logfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include "platform/consolelog.h"
#include "support/zolt_process.h"

using namespace zolt;

namespace {

// Runs the test inside a fresh working directory.
class LogFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[PATH_MAX];
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    old_ = buf;
    dir_ = zolttest::MakeTempDir("zoltlogs-");
    // Writezoltlogs writes to the relative path ./zoltlogs/zoltlogs.txt, so each test moves into a
    // fresh folder, and TearDown moves back before removing it.
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    EXPECT_EQ(::chdir(old_.c_str()), 0);
    zolttest::RemoveTree(dir_);
  }
  std::string old_, dir_;
};

TEST_F(LogFolder, AppendsInfoLinesWithTheLongStamp) {
  // The test makes the folder itself, because the writer does not create it (see
  // MissingFolderPrintsTheOpenErrorAndIsNotRecreated).
  ASSERT_EQ(::mkdir("zoltlogs", 0755), 0);
  store::Writezoltlogs("ZOLT optimize started");
  // An empty message still produces a full line with empty brackets.
  store::Writezoltlogs("");
  std::string text = zolttest::ReadText("zoltlogs/zoltlogs.txt");
  // The stamp is a bracketed weekday, day, month, year, a time with four fractional digits, and a
  // zone name or offset.
  const std::string stamp = R"(\[[A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2}\.\d{4} [A-Za-z+\-0-9]+\])";
  EXPECT_TRUE(
      std::regex_match(text, std::regex(stamp + R"( INFO \[ZOLT optimize started\]\n)" + stamp + R"( INFO \[\]\n)")))
      << text;
  struct stat st {};
  ASSERT_EQ(::stat("zoltlogs/zoltlogs.txt", &st), 0);
  // The umask can only be read by setting it, so it is set to 0 and put back at once; the expected
  // mode is 0644 with the current mask's bits removed.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~static_cast<unsigned>(mask));
}

TEST_F(LogFolder, ConcurrentLinesStayWhole) {
  ASSERT_EQ(::mkdir("zoltlogs", 0755), 0);
  std::vector<std::thread> threads;
  // Four threads write 50 lines each; exactly 200 newlines means no two lines were merged or
  // split.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) store::Writezoltlogs("writer " + std::to_string(t) + " line " + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  std::string text = zolttest::ReadText("zoltlogs/zoltlogs.txt");
  size_t lines = 0;
  for (size_t p = 0; (p = text.find('\n', p)) != std::string::npos; ++p) ++lines;
  EXPECT_EQ(lines, 200u);
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(INFO \[writer 3 line 49\]\n)")));
}

// The file is moved aside before a line would take it past the limit; a few
// old files are kept, the oldest dropped.
TEST_F(LogFolder, RotatesAtTheSizeLimitKeepingAFewOldFiles) {
  ASSERT_EQ(::mkdir("zoltlogs", 0755), 0);
  // A 300-byte limit that keeps two old files forces several rotations over twenty lines, each
  // with a message of about 48 characters plus its stamp.
  store::SetLogRotation(300, 2);
  for (int i = 0; i < 20; ++i) store::Writezoltlogs("line " + std::to_string(i) + " " + std::string(40, 'x'));
  // Sets a large limit again so later tests in the same process do not rotate.
  store::SetLogRotation(10LL << 20, 3);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator("zoltlogs")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"zoltlogs.txt", "zoltlogs.txt.1", "zoltlogs.txt.2"}));
  // Every file stays at or under the limit. The newest line is in the live file and not in .1,
  // which shows older lines were moved out first.
  for (const auto& n : names) EXPECT_LE(std::filesystem::file_size("zoltlogs/" + n), 300u) << n;
  EXPECT_NE(zolttest::ReadText("zoltlogs/zoltlogs.txt").find("line 19 "), std::string::npos);
  const std::string older = zolttest::ReadText("zoltlogs/zoltlogs.txt.1");
  EXPECT_NE(older.find("line "), std::string::npos);
  EXPECT_EQ(older.find("line 19 "), std::string::npos);
}

TEST_F(LogFolder, MissingFolderPrintsTheOpenErrorAndIsNotRecreated) {
  platform::ConsoleCapture cap;
  store::Writezoltlogs("TARSK initiated training");
  // The console error joins the path and the open error with ":,", and the test pins that exact
  // text.
  EXPECT_EQ(cap.Text(), "ERROR: Cannot write to file: ./zoltlogs/zoltlogs.txt:,no such file or directory\n");
  EXPECT_FALSE(std::filesystem::exists("zoltlogs"));
}

}  // namespace
