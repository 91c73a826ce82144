// Atomic and staged file writes, bounded reads, and the per-name lock.
#include "platform/fileio.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/consolelog.h"
#include "platform/keylock.h"
#include "support/zolt_process.h"

using namespace zolt;

namespace {

namespace fs = std::filesystem;

class FileIo : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = zolttest::MakeTempDir("fileio-"); }
  void TearDown() override { zolttest::RemoveTree(dir_); }
  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  // Names in the folder, to see that no temporary file stays behind.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string dir_;
};

TEST_F(FileIo, WriteReplacesWholeFileAndLeavesNoTemporary) {
  ASSERT_FALSE(platform::WriteFile(P("a"), std::string(100000, 'x')));
  ASSERT_FALSE(platform::WriteFile(P("a"), "short", 0600));
  EXPECT_EQ(platform::ReadFile(P("a")).value, "short");
  EXPECT_EQ(Names(), std::vector<std::string>{"a"});
  struct stat st {};
  ASSERT_EQ(::stat(P("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u) << "the new file carries the requested mode";
}

TEST_F(FileIo, WriteErrorsNameTheDestination) {
  auto e = platform::WriteFile(P("missing/x"), "1");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "open " + P("missing/x") + ": no such file or directory");
  fs::create_directory(P("d"));
  e = platform::WriteFile(P("d"), "1");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "open " + P("d") + ": is a directory");
  EXPECT_EQ(Names(), std::vector<std::string>{"d"});
}

TEST_F(FileIo, StagedWritesAppearOnlyAtCommitAndReadBackMeanwhile) {
  ASSERT_FALSE(platform::WriteFile(P("model"), "old model"));
  ASSERT_FALSE(platform::WriteFile(P("info"), "old info"));
  {
    platform::StagedWrites batch;
    ASSERT_FALSE(platform::WriteFile(P("model"), "new model"));
    ASSERT_FALSE(platform::WriteFile(P("extra"), "e1"));
    ASSERT_FALSE(platform::WriteFile(P("extra"), "e2"));  // a rewrite keeps one staged copy
    ASSERT_FALSE(platform::WriteFile(P("info"), "new info"));
    // This thread reads what it staged; the files in place are untouched.
    EXPECT_EQ(platform::ReadFile(P("model")).value, "new model");
    EXPECT_TRUE(platform::FileExists(P("extra")));
    std::string outside;
    std::thread([&] { outside = platform::ReadFile(P("model")).value; }).join();
    EXPECT_EQ(outside, "old model");
    EXPECT_FALSE(fs::exists(P("extra")));
    {
      platform::StagedWrites inner;  // joins the open batch
      ASSERT_FALSE(platform::WriteFile(P("param"), "p"));
    }
    EXPECT_FALSE(fs::exists(P("param")));
  }
  EXPECT_EQ(platform::ReadFile(P("model")).value, "new model");
  EXPECT_EQ(platform::ReadFile(P("info")).value, "new info");
  EXPECT_EQ(platform::ReadFile(P("extra")).value, "e2");
  EXPECT_EQ(platform::ReadFile(P("param")).value, "p");
  EXPECT_EQ(Names(), (std::vector<std::string>{"extra", "info", "model", "param"}));
}

// What describes a batch's files (a registry record) must see them all in place.
TEST_F(FileIo, ActionsAfterStagedWritesSeeEveryFileInPlace) {
  std::vector<std::string> seen;
  platform::AfterStagedWrites([&] { seen.push_back("no batch"); });  // at once
  EXPECT_EQ(seen, std::vector<std::string>{"no batch"});
  {
    platform::StagedWrites batch;
    ASSERT_FALSE(platform::WriteFile(P("model"), "m"));
    platform::AfterStagedWrites([&] {
      seen.push_back(fs::exists(P("model")) && fs::exists(P("info")) ? "both" : "missing");
      ASSERT_FALSE(platform::WriteFile(P("after"), "a"));  // lands at once, not in the finished batch
    });
    ASSERT_FALSE(platform::WriteFile(P("info"), "i"));
    EXPECT_EQ(seen.size(), 1u);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"no batch", "both"}));
  EXPECT_EQ(platform::ReadFile(P("after")).value, "a");

  // A rename that fails keeps the action from running.
  fs::create_directory(P("sub"));
  {
    platform::ConsoleCapture console;
    platform::StagedWrites batch;
    ASSERT_FALSE(platform::WriteFile(P("sub/model"), "m"));
    platform::AfterStagedWrites([&] { seen.push_back("after a failed rename"); });
    fs::remove_all(P("sub"));
    EXPECT_TRUE(batch.Commit());
    EXPECT_NE(console.Text().find("skipped what follows the renames"), std::string::npos);
  }
  EXPECT_EQ(seen.size(), 2u);
}

// All or nothing: one failed write anywhere in the batch, even one whose error
// the writer dropped, keeps every file of the batch and what follows it away.
TEST_F(FileIo, OneFailedWriteDiscardsTheWholeBatch) {
  const std::vector<std::string> files = {"k_model", "k_.param", "k_.ymean", "k_.info"};
  for (size_t failing = 0; failing < files.size(); ++failing) {
    for (const auto& f : files) zolttest::WriteText(P(f), "old");
    bool announced = false;
    platform::Error result;
    {
      platform::ConsoleCapture quiet;
      platform::StagedWrites batch;
      for (size_t i = 0; i < files.size(); ++i) {
        if (i == failing) platform::testing::FailNextWriteOf(P(files[i]), ENOSPC);
        (void)platform::WriteFile(P(files[i]), "new");  // the error is dropped on purpose
        if (i == 0) platform::AfterStagedWrites([&] { announced = true; });
      }
      EXPECT_EQ(batch.Failure().text(), "write " + P(files[failing]) + ": no space left on device");
      result = batch.Commit();
    }
    EXPECT_EQ(result.text(), "write " + P(files[failing]) + ": no space left on device") << failing;
    EXPECT_FALSE(announced) << failing;
    for (const auto& f : files) EXPECT_EQ(zolttest::ReadText(P(f)), "old") << f << " when " << failing << " failed";
    EXPECT_EQ(Names(), (std::vector<std::string>{"k_.info", "k_.param", "k_.ymean", "k_model"})) << "no temporaries";
  }
}

// A cancelled or failed training discards its batch, also from code that does
// not hold it; writes after the discard never appear either.
TEST_F(FileIo, DiscardedBatchLeavesNothingBehind) {
  zolttest::WriteText(P("k_.info"), "old");
  bool announced = false;
  {
    platform::StagedWrites batch;
    ASSERT_FALSE(platform::WriteFile(P("k_model"), "new"));
    platform::AfterStagedWrites([&] { announced = true; });
    platform::DiscardStagedWrites(platform::Error::Of("the training was cancelled"));
    ASSERT_FALSE(platform::WriteFile(P("k_.info"), "new"));
    EXPECT_EQ(batch.Commit().text(), "the training was cancelled");
  }
  EXPECT_FALSE(announced);
  EXPECT_EQ(zolttest::ReadText(P("k_.info")), "old");
  EXPECT_EQ(Names(), std::vector<std::string>{"k_.info"});
  platform::DiscardStagedWrites(platform::Error::Of("no batch open"));  // nothing to do
  ASSERT_FALSE(platform::WriteFile(P("k_model"), "later"));
  EXPECT_EQ(zolttest::ReadText(P("k_model")), "later");
}

// A process killed among the renames of a batch: at the next start the journal
// finishes them, so the files are all old or all new, never a mix.
TEST_F(FileIo, InterruptedCommitIsFinishedFromItsJournal) {
  fs::create_directory(P("deploy"));
  const std::vector<std::string> files = {"k_model", "deploy/k_model", "k_.info"};
  for (size_t renames = 0; renames <= files.size(); ++renames) {
    for (const auto& f : files) zolttest::WriteText(P(f), "old");
    pid_t child = ::fork();
    if (child == 0) {
      platform::testing::ExitDuringNextCommit(renames);
      {
        platform::StagedWrites batch;
        for (const auto& f : files) (void)platform::WriteFile(P(f), "new");
      }
      ::_exit(1);  // reached only when every rename was done
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), renames < files.size() ? 0 : 1);

    EXPECT_EQ(platform::FinishInterruptedCommits(dir_, "other"), 0) << "another key's journal stays";
    EXPECT_EQ(platform::FinishInterruptedCommits(dir_, "k"), renames < files.size() ? 1 : 0);
    EXPECT_EQ(platform::RemoveStaleTemporaries(dir_, "k"), 0) << "the journal left nothing to remove";
    for (const auto& f : files) EXPECT_EQ(zolttest::ReadText(P(f)), "new") << f << " after " << renames << " renames";
    EXPECT_EQ(Names(), (std::vector<std::string>{"deploy", "k_.info", "k_model"}));
  }

  // A journal that cannot be read is removed with a warning; nothing is renamed.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  zolttest::WriteText(P("k_.info.commit-" + std::to_string(gone) + "-1"), "zolt staged commit 1\n3:abc");
  platform::ConsoleCapture console;
  EXPECT_EQ(platform::FinishInterruptedCommits(dir_, "k"), 1);
  EXPECT_NE(console.Text().find("removed the unreadable commit journal"), std::string::npos);
  EXPECT_EQ(Names(), (std::vector<std::string>{"deploy", "k_.info", "k_model"}));
}

TEST_F(FileIo, BoundedReadRefusesSpecialAndLargeFiles) {
  ASSERT_FALSE(platform::WriteFile(P("ok.csv"), "a,b\n1,2\n"));
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
  fs::create_directory(P("dir"));
  struct Case {
    std::string path;
    size_t limit;
    std::string error;  // empty: the read succeeds
  };
  const Case cases[] = {
      {P("ok.csv"), 8, ""},
      {P("ok.csv"), 7, "read " + P("ok.csv") + ": the file has 8 bytes, more than the limit of 7 (setting X)"},
      {P("fifo"), 100, "read " + P("fifo") + ": not a regular file"},  // no writer: must not block
      {"/dev/zero", 100, "read /dev/zero: not a regular file"},
      {P("dir"), 100, "read " + P("dir") + ": not a regular file"},
      {P("none"), 100, "open " + P("none") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    auto r = platform::ReadRegularFile(c.path, c.limit, " (setting X)");
    EXPECT_EQ(r.err.text(), c.error) << c.path;
    if (c.error.empty()) {
      EXPECT_EQ(r.value, "a,b\n1,2\n");
    }
  }
}

// Sizes a read must not get wrong: empty, around one read's step, larger than
// several, and a file whose size fstat does not know (procfs says 0 bytes).
TEST_F(FileIo, ReadsWholeFilesOfEverySize) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{300001}}) {
    std::string text(n, ' ');
    for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + i % 26);
    ASSERT_FALSE(platform::WriteFile(P("f"), text));
    EXPECT_EQ(platform::ReadFile(P("f")).value, text) << n << " bytes";
  }
  auto status = platform::ReadFile("/proc/self/status");
  ASSERT_FALSE(status.err) << status.err.text();
  EXPECT_NE(status.value.find("\nPid:"), std::string::npos) << status.value;
}

// Every file a request names is read by kind: special files are refused at
// once and each kind has its own limit, named in the error.
TEST_F(FileIo, CallerFilesAreBoundedByKind) {
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
  zolttest::WriteText(P("big"), std::string(2000, 'x'));
  ASSERT_EQ(::symlink(P("fifo").c_str(), P("link-to-fifo").c_str()), 0);
  ASSERT_EQ(::symlink(P("big").c_str(), P("link-to-big").c_str()), 0);
  const size_t saved[] = {platform::ReadLimit(platform::FileKind::kSettings),
                          platform::ReadLimit(platform::FileKind::kData),
                          platform::ReadLimit(platform::FileKind::kCredentials)};
  EXPECT_EQ(saved[0], 1u << 20);
  EXPECT_EQ(saved[2], 64u << 10);
  platform::SetReadLimit(platform::FileKind::kSettings, 1000);
  platform::SetReadLimit(platform::FileKind::kData, 3000);
  platform::SetReadLimit(platform::FileKind::kCredentials, 100);
  struct Case {
    std::string path;
    platform::FileKind kind;
    std::string error;
  };
  const std::string big = "read " + P("big") + ": the file has 2000 bytes, more than the limit of ";
  const Case cases[] = {
      {P("big"), platform::FileKind::kData, ""},
      {P("link-to-big"), platform::FileKind::kData, ""},
      {P("big"), platform::FileKind::kSettings, big + "1000 bytes (setting MAXSETTINGSBYTES)"},
      {P("big"), platform::FileKind::kCredentials, big + "100 bytes (setting MAXCREDENTIALSBYTES)"},
      {P("fifo"), platform::FileKind::kCredentials, "read " + P("fifo") + ": not a regular file"},
      {P("link-to-fifo"), platform::FileKind::kSettings, "read " + P("link-to-fifo") + ": not a regular file"},
      {"/dev/urandom", platform::FileKind::kCredentials, "read /dev/urandom: not a regular file"},
      {"/dev/zero", platform::FileKind::kSettings, "read /dev/zero: not a regular file"},
      {dir_, platform::FileKind::kData, "read " + dir_ + ": not a regular file"},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto r = platform::ReadCallerFile(c.path, c.kind);
    EXPECT_EQ(r.err.text(), c.error) << c.path;
    EXPECT_EQ(r.value.size(), c.error.empty() ? 2000u : 0u) << c.path;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.path << " was waited on";
  }
  // The reader of the service's own files is bounded too: nothing is read without a bound.
  EXPECT_EQ(platform::ReadFile("/dev/zero").err.text(), "read /dev/zero: not a regular file");
  EXPECT_EQ(platform::ReadFile(P("fifo")).err.text(), "read " + P("fifo") + ": not a regular file");
  platform::SetReadLimit(platform::FileKind::kSettings, saved[0]);
  platform::SetReadLimit(platform::FileKind::kData, saved[1]);
  platform::SetReadLimit(platform::FileKind::kCredentials, saved[2]);
}

TEST_F(FileIo, StaleTemporariesOfGoneWritersAreRemoved) {
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string dead = std::to_string(gone), self = std::to_string(::getpid());
  for (const std::string& name : std::vector<std::string>{
           "k_jsongp.tmp-" + dead + "-1", "k_json_.info.tmp-" + dead + "-7", "k_json_.info.tmp-" + self + "-2",
           "k_json_.info.tmp-1-3", "other_json_.info.tmp-" + dead + "-4", "k_json_.info"})
    zolttest::WriteText(P(name), "x");
  EXPECT_EQ(platform::RemoveStaleTemporaries(dir_, "k_json"), 2);
  EXPECT_EQ(Names(),
            (std::vector<std::string>{"k_json_.info", "k_json_.info.tmp-1-3", "k_json_.info.tmp-" + self + "-2",
                                      "other_json_.info.tmp-" + dead + "-4"}));
  // At start no write of this process has begun: a file carrying its id was
  // left by an earlier process that had the same id, and every key is cleaned.
  EXPECT_EQ(platform::RemoveStaleTemporaries(dir_, "", true), 2);
  EXPECT_EQ(Names(), (std::vector<std::string>{"k_json_.info", "k_json_.info.tmp-1-3"}));
}

TEST(KeyLock, SameNameWaitsOtherNamesDoNot) {
  std::atomic<bool> second_in{false};
  std::thread other;
  {
    platform::KeyLock held("iris_json");
    std::thread([&] { platform::KeyLock free("sales_json"); }).join();  // returns while iris_json is held
    other = std::thread([&] {
      platform::KeyLock wait("iris_json");
      second_in = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(second_in.load());
  }
  other.join();
  EXPECT_TRUE(second_in.load());
}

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
  EXPECT_EQ(err.text().rfind("open " + dir + "/missing/data.csv: ", 0), 0u) << err.text();

  // A directory in the way: nothing is written and no temporary file is left.
  std::filesystem::create_directory(dir + "/taken");
  std::filesystem::create_directory(dir + "/taken/inner");
  EXPECT_TRUE(platform::ReplaceFile(dir + "/taken", "x", 0644));
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 2);  // data.csv and taken
  zolttest::RemoveTree(dir);
}

}  // namespace
