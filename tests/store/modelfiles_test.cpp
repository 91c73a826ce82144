// Model file names, the info file with its fallback, y mean / y std files and
// the info reader used by prediction and the optimiser.
#include "store/modelfiles.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/consolelog.h"
#include "support/zolt_process.h"

using namespace zolt;

namespace {

namespace mf = zolt::store::modelfiles;

TEST(ModelFiles, AlgorithmKeyFromCsvPath) {
  // The key is the last path component, split at either slash or backslash, minus only its final
  // extension, plus _json. For example, archive.tar.gz gives archive.tar_json, and the dot in
  // dir.v2/noext is ignored.
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\data\\iris.csv", "iris_json"}, {"./in/sales.2022.csv", "sales.2022_json"},
      {"readings", "readings_json"},       {"/a/b/archive.tar.gz", "archive.tar_json"},
      {"x/data.csv", "data_json"},         {"y\\data.csv", "data_json"},
      {"dir.v2/noext", "noext_json"},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(mf::AlgorithmKey(path), key) << path;
  // The other helpers only join strings: info and y files add _. and their extension to the key,
  // while param and deploy paths follow the model file name.
  EXPECT_EQ(mf::ModelFileName("iris_json", mf::kLogistic), "iris_jsonlgt");
  EXPECT_EQ(mf::InfoPath("./models", "k_json"), "./models/k_json_.info");
  EXPECT_EQ(mf::InfoFallbackPath("./models", "k_json"), "./models/k_json_.infow");
  EXPECT_EQ(mf::ParamPath("m", "k_jsongp"), "m/k_jsongp_.param");
  EXPECT_EQ(mf::DeployPath("m", "k_jsongp"), "m/deploy/k_jsongp");
  EXPECT_EQ(mf::PredictionsPath("m", "k_json"), "m/k_json_predictions.csv");
  EXPECT_EQ(mf::YMeanPath("m", "k_json"), "m/k_json_.ymean");
  EXPECT_EQ(mf::YStdPath("m", "k_json"), "m/k_json_.ystd");
}

class ModelFolder : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = zolttest::MakeTempDir("modelfiles-"); }
  void TearDown() override { zolttest::RemoveTree(dir_); }
  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

TEST_F(ModelFolder, InfoFileIsWrittenOr0644OrFallsBack) {
  bool fallback = true;
  // fallback is preset to true, so the call must clear it on a normal write.
  ASSERT_FALSE(mf::WriteInfoFile(dir_, "k_json", "{\n \"Algo\": \"k_jsongp\"\n}", &fallback));
  EXPECT_FALSE(fallback);
  struct stat st {};
  ASSERT_EQ(::stat(P("k_json_.info").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // The main name cannot be written (a folder is in its way): the bytes go to _.infow.
  std::filesystem::create_directory(P("d_json_.info"));
  // A folder sitting at the main name makes that write fail, so the same bytes go to the .infow
  // name and fallback reports it.
  ASSERT_FALSE(mf::WriteInfoFile(dir_, "d_json", "BYTES", &fallback));
  EXPECT_TRUE(fallback);
  EXPECT_EQ(zolttest::ReadText(P("d_json_.infow")), "BYTES");
  // Both impossible: the error is reported.
  EXPECT_TRUE(mf::WriteInfoFile(dir_ + "/missing", "k_json", "x"));
}

TEST_F(ModelFolder, FallbackRecoveryReplacesTheInfoFile) {
  zolttest::WriteText(P("k_json_.info"), "old");
  zolttest::WriteText(P("k_json_.infow"), "new");
  // Recovery moves .infow over .info; a second call with no .infow leaves .info untouched.
  mf::RecoverInfoFallback(dir_, "k_json");
  EXPECT_EQ(zolttest::ReadText(P("k_json_.info")), "new");
  EXPECT_FALSE(std::filesystem::exists(P("k_json_.infow")));
  mf::RecoverInfoFallback(dir_, "k_json");  // nothing to do
  EXPECT_EQ(zolttest::ReadText(P("k_json_.info")), "new");
}

TEST_F(ModelFolder, YMeanAndYStdFilesHoldThreeDecimals) {
  // Values are rounded to three decimals: 12.34567 becomes 12.346 and -0.5 is padded to -0.500.
  // ReadYMean returns the stored text, not a number.
  ASSERT_FALSE(mf::WriteYMean(dir_, "k_json", 12.34567));
  ASSERT_FALSE(mf::WriteYStd(dir_, "k_json", -0.5));
  EXPECT_EQ(zolttest::ReadText(P("k_json_.ymean")), "12.346");
  EXPECT_EQ(zolttest::ReadText(P("k_json_.ystd")), "-0.500");
  EXPECT_EQ(mf::ReadYMean(dir_, "k_json").value, "12.346");
  // A missing std file is an error, not an empty value.
  EXPECT_TRUE(mf::ReadYStd(dir_, "none_json").err);
}

TEST_F(ModelFolder, ReadinfoalgoplexaReadsAlgoDepvarAndFilename) {
  // The doubled escaping yields the JSON text C:\\d\\k.csv, which decodes to C:\d\k.csv in
  // csvpath.
  zolttest::WriteText(P("k_json_.info"),
                      "{\n \"Algokey\": \"k_json\",\n \"Algo\": \"k_jsongp\",\n \"DependentVariable\": \"y\",\n"
                      " \"Filename\": \"C:\\\\d\\\\k.csv\"\n}");
  zolttest::WriteText(P("k_json_.ymean"), "1.500");
  zolttest::WriteText(P("k_json_.ystd"), "0.250");
  platform::ConsoleCapture cap;
  // Islogistic "0" makes the reader load both y files, and the root path is logged on success.
  auto r = mf::ReadModelInfo("k_json", 1, -999, dir_, "0");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.modelfile, "k_jsongp");
  EXPECT_EQ(r.depvar, "y");
  EXPECT_EQ(r.csvpath, "C:\\d\\k.csv");
  EXPECT_EQ(r.ymean, "1.500");
  EXPECT_EQ(r.ystd, "0.250");
  EXPECT_NE(cap.Text().find("] INFO [readinfoalgoplexa Root path=" + dir_ + "]\n"), std::string::npos);

  // The empty islogistic skips both y files, so their fields stay empty.
  auto logistic = mf::ReadModelInfo("k_json", 0, -999, dir_, "");
  ASSERT_FALSE(logistic.err);
  EXPECT_EQ(logistic.ymean, "");  // only read for islogistic "0"
  EXPECT_EQ(logistic.ystd, "");
}

TEST_F(ModelFolder, ReadinfoalgoplexaFailures) {
  platform::ConsoleCapture cap;
  // An empty models path fails before any file is touched, and the log line names the Topicid and
  // the key.
  auto empty = mf::ReadModelInfo("k_json", 0, -999, "", "0");
  EXPECT_EQ(empty.err.text(), "Path to models is empty");
  EXPECT_NE(cap.Text().find("] ERROR [readinfoalgoplexa Root path is empty for Topicid=-999 PKEY=k_json]"),
            std::string::npos);

  // A classification model has no y mean file.
  zolttest::WriteText(P("c_json_.info"), "{\n \"Algo\": \"c_jsonlgt\"\n}");
  // The reader does not look at the family: with islogistic "0", even a logistic model needs both
  // y files.
  auto no_mean = mf::ReadModelInfo("c_json", 0, 7, dir_, "0");
  EXPECT_TRUE(no_mean.err);
  EXPECT_NE(cap.Text().find("] ERROR [readinfoalgoplexa - Cannot open y mean file:open " + dir_ +
                            "/c_json_.ymean: no such file or directory]"),
            std::string::npos)
      << cap.Text();
  zolttest::WriteText(P("c_json_.ymean"), "1.000");
  // With the mean file present, the read gets further and fails at the std file instead.
  auto no_std = mf::ReadModelInfo("c_json", 0, 7, dir_, "0");
  EXPECT_TRUE(no_std.err);
  EXPECT_NE(cap.Text().find("] ERROR [readinfoalgoplexa - Cannot open y std file:"), std::string::npos);

  auto missing = mf::ReadModelInfo("none_json", 0, 7, dir_, "1");
  // A missing info file returns the raw open error text.
  EXPECT_EQ(missing.err.text(), "open " + dir_ + "/none_json_.info: no such file or directory");

  // A missing Algo key, a non-string Algo and non-JSON text each give an error with an empty
  // modelfile.
  for (const char* info : {"{\"Algokey\":\"x\"}", "{\"Algo\":5}", "not json"}) {
    zolttest::WriteText(P("b_json_.info"), info);
    auto r = mf::ReadModelInfo("b_json", 0, 7, dir_, "1");
    EXPECT_TRUE(r.err) << info;
    EXPECT_EQ(r.modelfile, "");
  }
  EXPECT_NE(cap.Text().find("] ERROR [readinfoalgoplexa Algo not found- "), std::string::npos);
}

TEST_F(ModelFolder, ReadinfoalgoplexaRecoversTheFallbackFirst) {
  zolttest::WriteText(P("k_json_.info"), "{\"Algo\":\"old_jsongp\"}");
  zolttest::WriteText(P("k_json_.infow"), "{\"Algo\":\"new_jsonrdg\"}");
  platform::ConsoleCapture cap;
  // The fallback is recovered before the info file is parsed, so the new Algo is returned and
  // .info now holds the fallback's bytes.
  auto r = mf::ReadModelInfo("k_json", 0, -999, dir_, "1");
  EXPECT_EQ(r.modelfile, "new_jsonrdg");
  EXPECT_FALSE(std::filesystem::exists(P("k_json_.infow")));
  EXPECT_EQ(zolttest::ReadText(P("k_json_.info")), "{\"Algo\":\"new_jsonrdg\"}");
}

}  // namespace
