// A training stores all of its files or none of them: a failed write anywhere
// in the batch, a full disk or a read-only models folder leave the earlier
// model's files byte-identical, its registry record untouched and its
// predictions the same, and the error names the file and the system's reason.
#include "training/keyed_run.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/consolelog.h"
#include "platform/fileio.h"
#include "platform/jsonw.h"
#include "platform/numfmt.h"
#include "serving/prediction.h"
#include "store/registry.h"
#include "support/small_search.h"
#include "support/temp_workdir.h"

namespace {

namespace fs = std::filesystem;

// Date, A, B, Sales with Sales = 2 + 0.05 A + 0.1 B; `scale` moves the ranges,
// so a second training's models never compete with the first's and every
// family writes its files again.
std::string SalesCsv(int rows, unsigned seed, int scale) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> a(0, 100 * scale), b(0, 50 * scale);
  std::string csv = "Date,A,B,Sales\n";
  for (int i = 0; i < rows; ++i) {
    const int va = a(rng), vb = b(rng);
    csv += "d" + std::to_string(i) + "," + std::to_string(va) + "," + std::to_string(vb) + "," +
           platform::Fixed(2 + 0.05 * va + 0.1 * vb, 3) + "\n";
  }
  return csv;
}

// Every file under `dir` (relative name -> bytes).
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = zolttest::ReadText(e.path().string());
  return out;
}

class AllOrNothing : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory("models"); }
  void TearDown() override { platform::testing::FailWriteNumber(0, 0); }

  training::TrainingOutcome Train(int scale) {
    zolttest::WriteText("sales.csv", SalesCsv(80, 5, scale));
    training::regression::RegressionTrainingArgs a;
    a.filename = "sales.csv";
    a.depvar = "Sales";
    a.modelruns = 1;
    a.deploy = 1;
    a.trainingdatafilepath = "./models";
    platform::ConsoleCapture quiet;
    return training::RunRegressionTraining(a);
  }
  static std::string Record() {
    return store::registry::Opendb("zolt.db", "sales_json", store::registry::kReadRecord, "").value;
  }
  // What the stored model predicts for one raw row.
  static double Prediction() {
    platform::Json info;
    EXPECT_TRUE(platform::JsonParse(zolttest::ReadText("models/sales_json_.info"), info));
    auto p = serving::prediction::Predict("models", 0, info["Algo"].get<std::string>(), "40,20",
                                          info["Minmax"].get<std::string>(), "");
    EXPECT_FALSE(p.err) << p.err.text();
    return p.value;
  }

  zolttest::TempWorkdir work_{"keyed-run-"};
};

TEST_F(AllOrNothing, AFailedWriteAtAnyPositionOfTheBatchKeepsTheEarlierModel) {
  zolttest::SeedSmallSearchIn("models", "sales");
  auto first = Train(1);
  ASSERT_FALSE(first.err) << first.err.text();
  const auto before = Snapshot("models");
  const std::string record = Record();
  const double predicted = Prediction();
  ASSERT_NE(record, "");
  // Each write of the training in turn fails (its n-th write, whatever the
  // file: models, parameter files, leaderboard, y mean and spread,
  // predictions, deploy copy, info file), until n is past its last write.
  size_t positions = 0;
  for (size_t n = 1; n < 100; ++n) {
    SCOPED_TRACE("write " + std::to_string(n));
    platform::testing::FailWriteNumber(n, ENOSPC);
    auto out = Train(3);
    const std::string failed = platform::testing::InjectedFailurePath();
    platform::testing::FailWriteNumber(0, 0);
    if (failed.empty()) {
      ASSERT_FALSE(out.err) << out.err.text();  // every write made: stored
      break;
    }
    ++positions;
    ASSERT_TRUE(out.err) << failed;
    EXPECT_EQ(out.err.text(), "training not stored - write " + failed + ": no space left on device");
    EXPECT_EQ(out.json, "");
    EXPECT_EQ(Snapshot("models"), before) << "files changed or temporaries left";
    EXPECT_EQ(Record(), record);
    EXPECT_EQ(Prediction(), predicted);
  }
  EXPECT_GE(positions, 12u) << "a training writes its models, parameter files and the files describing them";

  // The training past the last position stored its files and record.
  EXPECT_NE(Snapshot("models"), before);
  EXPECT_NE(Record(), record);
}

// The real failures, on a small file system of its own (needs root to mount;
// the injection test above covers every write otherwise).
TEST_F(AllOrNothing, FullDiskAndReadOnlyModelsFolderKeepTheEarlierModel) {
  if (::geteuid() != 0 || ::mount("zolt-test", "models", "tmpfs", 0, "size=4m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << platform::ErrnoText(errno);
  struct Unmount {
    ~Unmount() { ::umount2("models", MNT_DETACH); }
  } unmount;
  zolttest::SeedSmallSearchIn("models", "sales");
  auto first = Train(1);
  ASSERT_FALSE(first.err) << first.err.text();
  const auto before = Snapshot("models");
  const std::string record = Record();
  const double predicted = Prediction();

  {  // Full: a filler takes every free block.
    const int fd = ::open("models/filler", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(1 << 16, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
    auto failed = Train(3);
    fs::remove("models/filler");
    ASSERT_TRUE(failed.err);
    EXPECT_EQ(failed.err.text().rfind("training not stored - ", 0), 0u) << failed.err.text();
    EXPECT_NE(failed.err.text().find(": no space left on device"), std::string::npos) << failed.err.text();
    EXPECT_EQ(Snapshot("models"), before);
    EXPECT_EQ(Record(), record);
  }
  {  // Read-only.
    ASSERT_EQ(::mount(nullptr, "models", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << platform::ErrnoText(errno);
    auto failed = Train(3);
    ASSERT_TRUE(failed.err);
    EXPECT_NE(failed.err.text().find(": read-only file system"), std::string::npos) << failed.err.text();
    EXPECT_EQ(Snapshot("models"), before);
    EXPECT_EQ(Record(), record);
    EXPECT_EQ(Prediction(), predicted);
  }
}

// A killed training's temporaries go at the next start for every key: those of
// ./models whatever their key, and those of each key the registry knows in the
// folder its record names; a process id reused by the new process does not
// keep them. Files of other names stay.
TEST(Leftovers, StartRemovesTemporariesOfEveryKnownKey) {
  zolttest::TempWorkdir work("keyed-run-");
  fs::create_directories("models/deploy");
  fs::create_directory("stream");
  const std::string record =
      R"({"Algokey":"k_json","Algo":"k_jsonlrg","DependentVariable":"y","Forecastaccuracy":0.9,"Filename":"k.csv",)"
      R"("Fieldnames":"a","TestResultsFile":"stream/k_json_predictions.csv","Deployed":0,"DeployedTo":"",)"
      R"("Created":"2026-12-14T00:00:00Z"})";
  ASSERT_FALSE(store::registry::Opendb("zolt.db", "k_json", store::registry::kWriteRecord, record).err);
  const std::string self = std::to_string(::getpid());
  const std::vector<std::string> removed = {"models/x_json_.info.tmp-" + self + "-1",
                                            "models/deploy/x_jsonlrg.tmp-" + self + "-2",
                                            "stream/k_jsongb.tmp-" + self + "-3"};
  const std::vector<std::string> kept = {"stream/other.csv.tmp-" + self + "-4", "stream/k_json_.info"};
  for (const auto& f : removed) zolttest::WriteText(f, "x");
  for (const auto& f : kept) zolttest::WriteText(f, "x");
  {
    platform::ConsoleCapture quiet;
    training::FinishInterruptedTrainings("models");
  }
  for (const auto& f : removed) EXPECT_FALSE(fs::exists(f)) << f;
  for (const auto& f : kept) EXPECT_TRUE(fs::exists(f)) << f;
}

}  // namespace
