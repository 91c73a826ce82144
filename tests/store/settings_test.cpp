/*
 * These tests check the process-wide settings store. UpdateSettings applies an edit and publishes
 * a new immutable snapshot, CurrentSettings hands out the latest one, and ModelPassphrase reads
 * through it. Because the state is shared by the whole test binary, each test puts back the fields
 * it changes. The file readers differ in one way: FileSettingValue and QuietSetting read a file
 * without touching the environment, while EnvFileValue loads its file into the environment.
 * QuietCountSetting adds strict whole-number parsing on top of QuietSetting.
 */
#include "store/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/consolelog.h"
#include "platform/dotenv.h"

using namespace zolt;

namespace {

// A held snapshot is a separate object, so it keeps "before" after a later update. The pointer
// comparison confirms that no object was changed in place.
TEST(SettingsSnapshot, AReaderKeepsTheSnapshotItTookWhileUpdatesPublishNewOnes) {
  store::UpdateSettings([](store::Settings& s) { s.LOGSTREAMTOPIC = "before"; });
  store::SettingsSnapshot taken = store::CurrentSettings();
  auto published = store::UpdateSettings([](store::Settings& s) { s.LOGSTREAMTOPIC = "after"; });
  EXPECT_EQ(taken->LOGSTREAMTOPIC, "before");
  EXPECT_EQ(published->LOGSTREAMTOPIC, "after");
  EXPECT_EQ(store::CurrentSettings()->LOGSTREAMTOPIC, "after");
  EXPECT_NE(taken.get(), published.get());
  // LOGSTREAMTOPIC is reset so that later tests don't inherit "after".
  store::UpdateSettings([](store::Settings& s) { s.LOGSTREAMTOPIC.clear(); });
}

// Concurrent edits of different fields and of one counter-like field are all
// kept: each edit starts from the snapshot the previous one published.
TEST(SettingsSnapshot, ConcurrentUpdatesLoseNoEdit) {
  // The counter starts at zero so the final total can be compared exactly against kThreads *
  // kEdits.
  store::UpdateSettings([](store::Settings& s) {
    s.MAINPORT = 0;
    s.CLOUD_USERNAME.clear();
  });
  // 4 threads × 200 edits = 800 increments expected in MAINPORT.
  constexpr int kThreads = 4, kEdits = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEdits; ++i) {
        store::UpdateSettings([t](store::Settings& s) {
          ++s.MAINPORT;
          if (t == 0) s.CLOUD_USERNAME = "user";
        });
        auto snap = store::CurrentSettings();  // readers run alongside
        // Each thread has already published at least one increment of its own before it reads, so
        // any snapshot it sees holds 1 or more.
        EXPECT_GE(snap->MAINPORT, 1);
      }
    });
  }
  for (auto& th : threads) th.join();
  // If two edits had started from the same snapshot, one increment would be lost and the total
  // would fall below 800.
  EXPECT_EQ(store::CurrentSettings()->MAINPORT, kThreads * kEdits);
  EXPECT_EQ(store::CurrentSettings()->CLOUD_USERNAME, "user");
  store::UpdateSettings([](store::Settings& s) {
    s.MAINPORT = 0;
    s.CLOUD_USERNAME.clear();
  });
}

TEST(SettingsSnapshot, ModelPassphraseReadsTheCurrentSnapshot) {
  // The passphrase in use is saved first and restored at the end, so other tests keep the real
  // value.
  const std::string saved = store::ModelPassphrase();
  store::UpdateSettings([](store::Settings& s) { s.ModelPassphrase = "changed"; });
  EXPECT_EQ(store::ModelPassphrase(), "changed");
  store::UpdateSettings([&](store::Settings& s) { s.ModelPassphrase = saved; });
}

class SettingsFileTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX of the buffer, and the returned pointer is copied into dir_ before
  // tmpl leaves scope.
  void SetUp() override {
    char tmpl[] = "/tmp/zolt-settings-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The temporary ofstream is flushed and closed at the end of the statement, so the file is
  // complete when the path is returned.
  std::string Write(const std::string& name, const std::string& text) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p) << text;
    return p;
  }
  std::string dir_;
};

// A settings file named by a request is read for that request only: its keys
// never become environment variables that later reads (or the SFTP transfer's
// known-hosts setting) would see.
TEST_F(SettingsFileTest, FileSettingValueLeavesTheEnvironmentAlone) {
  std::string f = Write("tarsk.env", "ZOLT_TEST_REQUEST_ONLY=from-file\nZOLT_TEST_OTHER=x\n");
  platform::ConsoleCapture cap;
  EXPECT_EQ(store::FileSettingValue("ZOLT_TEST_REQUEST_ONLY", f), "from-file");
  EXPECT_EQ(platform::GetEnv("ZOLT_TEST_REQUEST_ONLY"), "");
  EXPECT_EQ(platform::GetEnv("ZOLT_TEST_OTHER"), "");
  // A key the file lacks gives an empty string, not an error marker.
  EXPECT_EQ(store::FileSettingValue("ZOLT_TEST_ABSENT", f), "");
  EXPECT_NE(cap.Text().find("INFO [EnvFileValue]"), std::string::npos);
}

TEST_F(SettingsFileTest, FileSettingValueKeepsTheReaderRules) {
  platform::SetEnv("ZOLT_TEST_PRESET", "from-env");
  std::string f = Write("tarsk.env", "ZOLT_TEST_PRESET=from-file\n");
  platform::ConsoleCapture cap;
  EXPECT_EQ(store::FileSettingValue("ZOLT_TEST_PRESET", f), "from-env");  // the environment wins, as before
  // A file that can't be read gives the literal "ERROR", unlike an absent key, and also logs an
  // ERROR line.
  EXPECT_EQ(store::FileSettingValue("ZOLT_TEST_PRESET", dir_ + "/missing.env"), "ERROR");
  EXPECT_NE(cap.Text().find("ERROR [EnvFileValue - "), std::string::npos);
}

TEST_F(SettingsFileTest, EnvFileValueStillLoadsTheServiceFileIntoTheEnvironment) {
  std::string f = Write("zolt.env", "ZOLT_TEST_SERVICE_KEY=on\n");
  platform::ConsoleCapture cap;
  // Unlike FileSettingValue, EnvFileValue exports the file's key, so GetEnv sees it afterwards.
  EXPECT_EQ(store::EnvFileValue("ZOLT_TEST_SERVICE_KEY", f), "on");
  EXPECT_EQ(platform::GetEnv("ZOLT_TEST_SERVICE_KEY"), "on");
}

// The service's own settings: the environment first, then the file's key,
// else the fallback; a count is a whole number above zero or the fallback.
TEST_F(SettingsFileTest, QuietSettingsPreferTheEnvironmentAndCountsArePositiveWholeNumbers) {
  platform::SetEnv("ZOLT_TEST_QUIET_ENV", "from-env");
  // The file also lists ZOLT_TEST_QUIET_ENV, to show the environment still wins. QUIETEMPTY has an
  // empty value, which must count as unset.
  const std::string f = Write("zolt.env", "QUIETFILE=from-file\nQUIETEMPTY=\nZOLT_TEST_QUIET_ENV=file-loses\n");
  platform::ConsoleCapture quiet;
  // The arguments are the environment name, the file key, the file path and the fallback.
  EXPECT_EQ(store::QuietSetting("ZOLT_TEST_QUIET_ENV", "ZOLT_TEST_QUIET_ENV", f, "fb"), "from-env");
  EXPECT_EQ(store::QuietSetting("ZOLT_TEST_QUIET_NONE", "QUIETFILE", f, "fb"), "from-file");
  EXPECT_EQ(store::QuietSetting("ZOLT_TEST_QUIET_NONE", "QUIETEMPTY", f, "fb"), "fb");
  // A missing file quietly gives the fallback, where FileSettingValue would give "ERROR".
  EXPECT_EQ(store::QuietSetting("ZOLT_TEST_QUIET_NONE", "QUIETFILE", dir_ + "/missing.env", "fb"), "fb");
  EXPECT_EQ(quiet.Text(), "") << "quiet: no console lines";
  EXPECT_EQ(platform::GetEnv("QUIETFILE"), "") << "the file's keys stay out of the environment";

  // Leading zeros are accepted (007 → 7), and so is the largest long long, but one above it
  // overflows. Zero, signs, blanks, trailing text, fractions and the empty string are all
  // rejected.
  const std::pair<std::string, long long> counts[] = {
      {"12", 12},   {"007", 7},  {"9223372036854775807", 9223372036854775807LL},
      {"0", -1},    {"-5", -1},  {"+5", -1},
      {" 5", -1},   {"5 ", -1},  {"5x", -1},
      {"1.5", -1},  {"", -1},    {"9223372036854775808", -1},
  };
  for (const auto& [text, expected] : counts) {
    // The file f has no QUIETCOUNT line, so every rejected text ends at the fallback -1.
    platform::SetEnv("ZOLT_TEST_QUIET_COUNT", text);
    EXPECT_EQ(store::QuietCountSetting("ZOLT_TEST_QUIET_COUNT", "QUIETCOUNT", f, -1), expected) << "'" << text << "'";
  }
  // With the variable empty, the value comes from QUIETCOUNT in count.env.
  platform::SetEnv("ZOLT_TEST_QUIET_COUNT", "");
  const std::string counted = Write("count.env", "QUIETCOUNT=42\n");
  EXPECT_EQ(store::QuietCountSetting("ZOLT_TEST_QUIET_COUNT", "QUIETCOUNT", counted, -1), 42);
}

}  // namespace
