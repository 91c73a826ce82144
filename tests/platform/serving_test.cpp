// Building blocks of the server side: the bounded worker pool, folder change
// notification and the buffered console writer.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/boundedpool.h"
#include "platform/consolelog.h"
#include "platform/filewatch.h"
#include "support/zolt_process.h"

using namespace zolt;

namespace {

namespace fw = zolt::platform::filewatch;

// A gate that jobs wait on until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int started = 0;
  void Enter() {
    std::unique_lock<std::mutex> lock(mu);
    ++started;
    cv.notify_all();
    cv.wait(lock, [this] { return open; });
  }
  void WaitStarted(int n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return started >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(BoundedPool, RefusesWhenEveryWorkerIsBusyAndTakesWorkAgainAfterwards) {
  // The gates outlive the pool: its workers may still be waking inside Enter()
  // when the test body ends, and the pool joins them on destruction.
  Gate gate, done;
  platform::BoundedPool pool(2);
  ASSERT_TRUE(pool.TrySubmit([&] { gate.Enter(); }));
  ASSERT_TRUE(pool.TrySubmit([&] { gate.Enter(); }));
  gate.WaitStarted(2);
  EXPECT_FALSE(pool.TrySubmit([] {}));
  gate.Open();
  // Workers come back; a job is taken again once one is idle.
  bool taken = false;
  for (int i = 0; i < 10000 && !taken; ++i) {
    taken = pool.TrySubmit([&] { done.Enter(); });
    if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(taken);
  done.WaitStarted(1);
  done.Open();
}

class FileWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = zolttest::MakeTempDir("zolt-watch-");
    dir_ = root_ + "/models";
    std::filesystem::create_directories(dir_ + "/deploy");
    zolttest::WriteText(dir_ + "/m_jsonlrg", "1");
  }
  void TearDown() override { zolttest::RemoveTree(root_); }
  // Whether `change` is seen by a stamp taken on `folder` just before it.
  bool Seen(const std::string& folder, const std::function<void()>& change) {
    uint64_t stamp = fw::Stamp(folder);
    EXPECT_NE(stamp, 0u) << folder;
    EXPECT_TRUE(fw::Unchanged(stamp)) << "nothing happened yet";
    change();
    return !fw::Unchanged(stamp);
  }
  std::string root_, dir_;
};

TEST_F(FileWatch, EveryKindOfChangeOnTheWayToAFileIsSeen) {
  const std::string file = dir_ + "/m_jsonlrg";
  struct Case {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"rewrite", [&] { zolttest::WriteText(file, "2"); }},
      {"replace by rename",
       [&] {
         zolttest::WriteText(dir_ + "/tmp", "3");
         std::rename((dir_ + "/tmp").c_str(), file.c_str());
       }},
      {"delete", [&] { std::remove(file.c_str()); }},
      {"create", [&] { zolttest::WriteText(file, "4"); }},
      {"permissions", [&] { ::chmod(file.c_str(), 0600); }},
      {"fallback file appears", [&] { zolttest::WriteText(dir_ + "/m_json_.infow", "{}"); }},
      {"folder renamed away and back",
       [&] {
         std::filesystem::rename(dir_, root_ + "/old");
         std::filesystem::rename(root_ + "/old", dir_);
       }},
  };
  for (const Case& c : cases) EXPECT_TRUE(Seen(dir_, c.change)) << c.name;
  // A folder above is swapped for another one.
  EXPECT_TRUE(Seen(dir_ + "/deploy", [&] {
    std::filesystem::create_directories(root_ + "/next/deploy");
    std::filesystem::rename(dir_, root_ + "/prev");
    std::filesystem::rename(root_ + "/next", dir_);
  }));
  // The new folder is watched afresh.
  EXPECT_TRUE(Seen(dir_ + "/deploy", [&] { zolttest::WriteText(dir_ + "/deploy/x", "1"); }));
}

TEST_F(FileWatch, UnrelatedChangesAboveDoNotCountAndMissingFoldersAreNeverUnchanged) {
  EXPECT_FALSE(Seen(dir_, [&] { zolttest::WriteText(root_ + "/unrelated.txt", "x"); }));
  EXPECT_EQ(fw::Stamp(root_ + "/missing"), 0u);
  EXPECT_FALSE(fw::Unchanged(0));
}

TEST_F(FileWatch, ASharedLookSeesEarlierChangesAndMovedAwayFoldersLoseTheirWatches) {
  const uint64_t stamp = fw::Stamp(dir_);
  ASSERT_NE(stamp, 0u);
  zolttest::WriteText(dir_ + "/before", "1");
  fw::BeginSharedLook();
  EXPECT_FALSE(fw::Unchanged(stamp)) << "a change made before the look";
  const uint64_t look = fw::Current();
  zolttest::WriteText(dir_ + "/during", "1");
  EXPECT_TRUE(fw::Unchanged(look)) << "one look serves the whole batch";
  fw::EndSharedLook();
  EXPECT_FALSE(fw::Unchanged(look)) << "the next look sees it";

  const size_t watched = fw::WatchesInPlace();
  std::filesystem::create_directories(root_ + "/other");
  std::filesystem::rename(dir_, root_ + "/moved");
  ASSERT_NE(fw::Stamp(root_ + "/other"), 0u);
  // The same depth as before: the moved folder's watch is not kept beside it.
  EXPECT_EQ(fw::WatchesInPlace(), watched);
}

TEST(ConsoleWriter, LinesKeepTheirOrderAndFlushWritesThemAtOnce) {
  // Standard output goes to a file while the lines are printed.
  std::string dir = zolttest::MakeTempDir("zolt-console-");
  std::fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  FILE* f = std::fopen((dir + "/out").c_str(), "w");
  ASSERT_NE(f, nullptr);
  ::dup2(::fileno(f), STDOUT_FILENO);
  std::string want;
  for (int i = 0; i < 1000; ++i) {
    platform::PrintRaw("line " + std::to_string(i) + "\n");
    want += "line " + std::to_string(i) + "\n";
  }
  platform::FlushConsole();
  std::string got = zolttest::ReadText(dir + "/out");
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::fclose(f);
  EXPECT_EQ(got, want);
  zolttest::RemoveTree(dir);
}

}  // namespace
