/*
 * Exercises the prediction layer: the Checkprediction plausibility clamp, choosing a model family
 * from a name's suffix, and the cache that keeps decrypted models and info files in memory. The
 * cache fixtures write sealed least-squares coefficient files into a temporary folder. They then
 * call Predict, OpenModel or ReadInfo and compare the value, the family and the load and hit
 * counters from Stats. Every cache test starts with cleared caches and a zero racy window, and
 * ends by restoring the wide window and clearing again, so entries from one test are not seen by
 * the next. Where a test needs a file's time stamp to change between writes, NextTick separates
 * the writes.
 */
#include "serving/prediction.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "store/sealing.h"
#include "store/settings.h"
#include "platform/consolelog.h"
#include "platform/fileio.h"

using namespace zolt;

namespace {

namespace pr = zolt::serving::prediction;
using pr::Family;

// Worked from the first case's comment: mean 10 and std 2 give the band 10 ± 2.4 = [7.6, 12.4].
// Ten percent past its ends is 6.84 and 13.64, so 7 and 13 are kept while 5 is replaced by 10.
TEST(Checkprediction, KeepsPlausibleValuesAndReplacesTheRestByTheMean) {
  struct Case {
    double mp, ymean, ystd, want;
  };
  // The last case has a negative std, but mp equals the mean, so the expected result is the same
  // whether the value is kept or replaced.
  const Case cases[] = {
      {8, 10, 2, 8},     // inside [7.6, 12.4]
      {7, 10, 2, 7},     // within 10 % of the lower bound
      {13, 10, 2, 13},   // within 10 % of the upper bound
      {5, 10, 2, 10},    // too far below
      {30, 10, 2, 10},   // three times the mean
      {-30, 10, 2, 10},  // minus three times the mean
      {12.4, 10, 2, 12.4},
      // Negative and zero means: the same band, three times the magnitude.
      {-4, -3, 1, -4},  // inside [-4.2, -1.8]
      {-5, -3, 1, -3},  // too far below
      {-2, -3, 1, -2},
      {-10, -3, 1, -3},  // beyond three times the magnitude
      {1, 0, 2, 1},      // inside [-2.4, 2.4]
      {-2, 0, 2, -2},
      {5, 0, 2, 0},  // outside the band
      {-50, -100, 50, -50},
      {-999, -999, -999, -999},
  };
  for (const Case& c : cases) {
    // Streaming the inputs names the failing row, because a table loop otherwise reports only this
    // one expectation line.
    EXPECT_DOUBLE_EQ(pr::Checkprediction(c.mp, c.ymean, c.ystd), c.want)
        << "mp=" << c.mp << " ymean=" << c.ymean << " ystd=" << c.ystd;
  }
}

// Each row gives the family for the default order and for the optimiser order; the two agree
// except when a name holds both the neural and the least-squares suffix.
TEST(SelectFamily, TestsTheSuffixesInOrder) {
  struct Case {
    const char* name;
    Family plexa;
    Family optimiser;
  };
  // Both gp and gb map to Gp, while a bare _json or an empty name yields None.
  const Case cases[] = {
      {"sales_jsongp", Family::Gp, Family::Gp},
      {"sales_jsongb", Family::Gp, Family::Gp},
      {"iris_jsonlgt", Family::Logistic, Family::Logistic},
      {"sales_jsonlgr", Family::LinearGradient, Family::LinearGradient},
      {"sales_jsonlrg", Family::LeastSquares, Family::LeastSquares},
      {"sales_jsonnn", Family::Neural, Family::Neural},
      {"sales_jsonrdg", Family::Ridge, Family::Ridge},
      {"sales_json", Family::None, Family::None},
      {"", Family::None, Family::None},
      // A key that itself contains a suffix sends every model of it to that family.
      {"x_jsongp_jsonlrg", Family::Gp, Family::Gp},
      // The two callers test least squares at different places.
      {"x_jsonnn_jsonlrg", Family::LeastSquares, Family::Neural},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pr::SelectFamily(c.name), c.plexa) << c.name;
    EXPECT_EQ(pr::SelectFamily(c.name, pr::Order::Optimiser), c.optimiser) << c.name;
  }
  // FamilyWords gives a family's message text; None gives an empty string rather than null.
  EXPECT_STREQ(pr::FamilyWords(Family::LeastSquares), "Linear regression predict error");
  EXPECT_STREQ(pr::FamilyWords(Family::None), "");
}

// A models folder of least-squares models whose files the tests rewrite.
class PredictionCache : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the array must be writable and dir_ is copied from
    // it only after the call.
    char tmpl[] = "/tmp/zolt-pred-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The caches are process-wide, so they are emptied here and in TearDown. The zero racy window
    // is the setting under which SecondRequestIsServedFromMemory expects a hit right after the
    // write.
    pr::ClearCaches();
    pr::SetRacyWindow(0);
  }
  void TearDown() override {
    // Puts back the wide window that FileRewrittenWithinOneClockTickIsNeverServedStale also sets,
    // so later tests in the process run with it.
    pr::SetRacyWindow(3'000'000'000);
    pr::ClearCaches();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Coefficients text: constant first.
  void WriteModel(const std::string& name, const std::string& coefficients) {
    // A falsy return means success; the coefficients are written sealed with ModelPassphrase
    // rather than as plain text.
    ASSERT_FALSE(store::sealing::EncryptFile(dir_ + "/" + name, coefficients, store::ModelPassphrase()));
  }
  double PredictOk(const std::string& name, const std::string& input) {
    // Deploy flag 0 reads from dir_ itself; DeployFlagReadsTheDeployFolder covers flag 1.
    auto out = pr::Predict(dir_, 0, name, input, "", "");
    EXPECT_FALSE(out.err) << out.err.text();
    EXPECT_EQ(out.family, Family::LeastSquares);
    return out.value;
  }
  // File systems stamp with a clock tick; wait one out so a rewrite gets a new time.
  static void NextTick() { std::this_thread::sleep_for(std::chrono::milliseconds(25)); }

  std::string dir_;
};

TEST_F(PredictionCache, SecondRequestIsServedFromMemory) {
  WriteModel("m_jsonlrg", "1,2");
  auto before = pr::Stats();
  // Coefficients 1,2 with input 3 give 1 + 2·3 = 7, and with input 4 give 9. Only the first call
  // decrypts the file, so the counters move by exactly one load and one hit.
  EXPECT_DOUBLE_EQ(PredictOk("m_jsonlrg", "3"), 7);
  EXPECT_DOUBLE_EQ(PredictOk("m_jsonlrg", "4"), 9);
  auto after = pr::Stats();
  EXPECT_EQ(after.model_loads - before.model_loads, 1u);
  EXPECT_EQ(after.model_hits - before.model_hits, 1u);
}

TEST_F(PredictionCache, RewrittenFileOfTheSameSizeIsReloaded) {
  WriteModel("m_jsonlrg", "1,2");
  EXPECT_DOUBLE_EQ(PredictOk("m_jsonlrg", "3"), 7);
  NextTick();
  // NextTick lets the time stamp move, and the cache must notice the change even though inode and
  // size match: 5 + 2·3 = 11.
  WriteModel("m_jsonlrg", "5,2");  // same inode, same size
  EXPECT_DOUBLE_EQ(PredictOk("m_jsonlrg", "3"), 11);
}

TEST_F(PredictionCache, ReplacedFileIsReloaded) {
  WriteModel("m_jsonlrg", "1,2");
  EXPECT_DOUBLE_EQ(PredictOk("m_jsonlrg", "3"), 7);
  WriteModel("other", "0,10");
  // rename puts a different file under the same name, so the cached entry must not be used: 0 +
  // 10·3 = 30.
  ASSERT_EQ(std::rename((dir_ + "/other").c_str(), (dir_ + "/m_jsonlrg").c_str()), 0);
  EXPECT_DOUBLE_EQ(PredictOk("m_jsonlrg", "3"), 30);
}

TEST_F(PredictionCache, FileRewrittenWithinOneClockTickIsNeverServedStale) {
  // With the wide window and no NextTick, the rewrite can share the old time stamp; the expected
  // 11 shows the cache re-reads instead of serving 7.
  pr::SetRacyWindow(3'000'000'000);
  WriteModel("m_jsonlrg", "1,2");
  EXPECT_DOUBLE_EQ(PredictOk("m_jsonlrg", "3"), 7);
  WriteModel("m_jsonlrg", "5,2");  // possibly the same time stamp as before
  EXPECT_DOUBLE_EQ(PredictOk("m_jsonlrg", "3"), 11);
}

TEST_F(PredictionCache, DeletedFileFailsWithTheLearnersError) {
  WriteModel("m_jsonlrg", "1,2");
  EXPECT_DOUBLE_EQ(PredictOk("m_jsonlrg", "3"), 7);
  ASSERT_EQ(std::remove((dir_ + "/m_jsonlrg").c_str()), 0);
  platform::ConsoleCapture console;
  // After the file is removed the cached model is not used: the call fails with value -1, the open
  // error's text and an ERROR console line.
  auto out = pr::Predict(dir_, 0, "m_jsonlrg", "3", "", "");
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.value, -1);
  EXPECT_NE(out.err.text().find("no such file or directory"), std::string::npos) << out.err.text();
  EXPECT_NE(console.Text().find("ERROR [PredictPlexa Linearregression -"), std::string::npos) << console.Text();
}

TEST_F(PredictionCache, DeployFlagReadsTheDeployFolder) {
  WriteModel("m_jsonlrg", "1,2");
  ASSERT_EQ(::mkdir((dir_ + "/deploy").c_str(), 0755), 0);
  WriteModel("deploy/m_jsonlrg", "0,1");
  // Flag 1 reads dir_/deploy/m_jsonlrg (0 + 1·3 = 3), while flag 0 still reads the top-level copy
  // (1 + 2·3 = 7).
  EXPECT_DOUBLE_EQ(pr::Predict(dir_, 1, "m_jsonlrg", "3", "", "").value, 3);
  EXPECT_DOUBLE_EQ(pr::Predict(dir_, 0, "m_jsonlrg", "3", "", "").value, 7);
}

TEST_F(PredictionCache, UnknownFamilyPredictsNothing) {
  // A name with no known suffix makes Predict return family None with no error, while OpenModel
  // reports an error for the same name.
  auto out = pr::Predict(dir_, 0, "m_json", "3", "", "");
  EXPECT_EQ(out.family, Family::None);
  EXPECT_FALSE(out.err);
  EXPECT_TRUE(static_cast<bool>(pr::OpenModel(dir_, 0, "m_json").err));
}

TEST_F(PredictionCache, HandleKeepsItsModelWhileTheFileChanges) {
  WriteModel("m_jsonlrg", "1,2");
  auto handle = pr::OpenModel(dir_, 0, "m_jsonlrg");
  ASSERT_FALSE(handle.err);
  NextTick();
  WriteModel("m_jsonlrg", "5,2");
  // The handle still predicts with the coefficients it opened (7), while a fresh Predict sees the
  // rewrite (11).
  EXPECT_DOUBLE_EQ(handle.value.model->PredictText("3", "", "").value, 7);
  EXPECT_DOUBLE_EQ(PredictOk("m_jsonlrg", "3"), 11);
}

TEST_F(PredictionCache, ConcurrentPredictionsWhileTheModelIsRewritten) {
  WriteModel("m_jsonlrg", "1,2");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  // Four readers loop over Predict while the main thread flips the file between 5,2 and 1,2 twenty
  // times; any error-free value other than 7 or 11 counts as bad.
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        auto out = pr::Predict(dir_, 0, "m_jsonlrg", "3", "", "");
        // A reader may catch the file half-written (an error), never a wrong value.
        if (!out.err && out.value != 7 && out.value != 11) ++bad;
      }
    });
  }
  // Half-written reads log errors, and capturing the console keeps them out of the test output.
  platform::ConsoleCapture quiet;
  for (int i = 0; i < 20; ++i) {
    WriteModel("m_jsonlrg", i % 2 ? "1,2" : "5,2");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // A final rewrite after NextTick gives the file a stamp distinct from the loop's last writes, so
  // the closing PredictOk must see 5,2 and return 11.
  NextTick();
  WriteModel("m_jsonlrg", "5,2");
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_DOUBLE_EQ(PredictOk("m_jsonlrg", "3"), 11);
}

// ---- info files -------------------------------------------------------------

class InfoCache : public PredictionCache {
 protected:
  // Writes k_json_.info with only an Algo field, which names the model file.
  void WriteInfo(const std::string& algo) {
    ASSERT_FALSE(platform::WriteFile(dir_ + "/k_json_.info", "{\n \"Algo\": \"" + algo + "\"\n}"));
  }
};

TEST_F(InfoCache, ReadsAreServedFromMemoryUntilAFileChanges) {
  WriteInfo("k_jsonlrg");
  ASSERT_FALSE(platform::WriteFile(dir_ + "/k_json_.ymean", "10.000"));
  ASSERT_FALSE(platform::WriteFile(dir_ + "/k_json_.ystd", "2.000"));
  platform::ConsoleCapture console;
  auto before = pr::Stats();
  // Islogistic "0" makes the reader also load the y mean and y std files; the second read is
  // served from the cache and counts one info hit.
  auto a = pr::ReadInfo("k_json", 0, 0, dir_, "0");
  auto b = pr::ReadInfo("k_json", 0, 0, dir_, "0");
  ASSERT_FALSE(b.err);
  EXPECT_EQ(b.modelfile, "k_jsonlrg");
  EXPECT_EQ(b.ymean, "10.000");
  EXPECT_EQ(b.ystd, "2.000");
  EXPECT_EQ(pr::Stats().info_hits - before.info_hits, 1u);
  NextTick();
  // Changing only the std file after NextTick is enough for the next read to return the new value.
  ASSERT_FALSE(platform::WriteFile(dir_ + "/k_json_.ystd", "3.000"));
  EXPECT_EQ(pr::ReadInfo("k_json", 0, 0, dir_, "0").ystd, "3.000");
  // The reader's line appears on every read, cached or not.
  const std::string text = console.Text();
  const std::string line = "INFO [readinfoalgoplexa Root path=" + dir_ + "]\n";
  size_t n = 0;
  // Each search restarts one past the last match, so every occurrence is counted once: reads a, b
  // and the reload give 3.
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  EXPECT_EQ(n, 3u);
}

TEST_F(InfoCache, FallbackFileReplacesTheCachedInfoOnTheNextRead) {
  WriteInfo("k_jsonlrg");
  // Islogistic "1" skips the y mean and y std files, so this test writes none.
  EXPECT_EQ(pr::ReadInfo("k_json", 0, 0, dir_, "1").modelfile, "k_jsonlrg");
  ASSERT_FALSE(platform::WriteFile(dir_ + "/k_json_.infow", "{\n \"Algo\": \"k_jsongp\"\n}"));
  // A fallback written after a cached read wins on the next read, and the reader moves it over the
  // info file, leaving no .infow behind.
  EXPECT_EQ(pr::ReadInfo("k_json", 0, 0, dir_, "1").modelfile, "k_jsongp");
  EXPECT_FALSE(platform::FileExists(dir_ + "/k_json_.infow"));
}

TEST_F(InfoCache, MissingYMeanFileIsAnErrorEvenAfterACachedRead) {
  WriteInfo("k_jsonlrg");
  ASSERT_FALSE(platform::WriteFile(dir_ + "/k_json_.ymean", "10.000"));
  ASSERT_FALSE(platform::WriteFile(dir_ + "/k_json_.ystd", "2.000"));
  ASSERT_FALSE(pr::ReadInfo("k_json", 0, 0, dir_, "0").err);
  ASSERT_EQ(std::remove((dir_ + "/k_json_.ymean").c_str()), 0);
  platform::ConsoleCapture console;
  // The cached info does not hide the removed y mean file: the read fails and logs the open
  // failure.
  auto r = pr::ReadInfo("k_json", 0, 0, dir_, "0");
  EXPECT_TRUE(r.err);
  EXPECT_NE(console.Text().find("readinfoalgoplexa - Cannot open y mean file:"), std::string::npos);
}

}  // namespace
