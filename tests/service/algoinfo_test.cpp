// /algoinfo and /getalgokeys against the built binary: the info-file re-import,
// the registry replies and the busy flag.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/jsonw.h"
#include "support/zolt_process.h"

using namespace zolt;

namespace {

using zolttest::ZoltProcess;

// An info file of the regression layout (more keys than the registry keeps).
std::string Info(const std::string& key, const std::string& drop = "", const std::string& algokey = "") {
  // The first ten keys are the ones Record expects back. Fullpathtomodels, YMean and Minmax are
  // extra and must not appear in the registry reply.
  platform::Json j;
  // An explicit algokey lets the file's name point at one key while its content names another, as
  // the fallback and other-key tests need.
  j["Algokey"] = algokey.empty() ? key : algokey;
  j["Algo"] = key + "lrg";
  j["DependentVariable"] = "revenue";
  j["Forecastaccuracy"] = 0.912;
  j["Filename"] = "C:\\data\\sales.csv";
  j["Fieldnames"] = "a,b";
  j["TestResultsFile"] = "./models/" + key + "_predictions.csv";
  j["Deployed"] = 1;
  j["DeployedTo"] = "local";
  j["Created"] = "2022-11-11T10:00:00.1234567-05:00";
  j["Fullpathtomodels"] = "./models";
  j["YMean"] = 10.5;
  j["Minmax"] = "0.000:1.000,0.000:1.000";
  // Erasing one key produces the incomplete files of IncompleteInfoFilesLeaveTheRegistryAlone.
  if (!drop.empty()) j.erase(drop);
  return platform::JsonIndented(j);
}

// The registry record the info file above turns into.
std::string Record(const std::string& key) {
  // The reply is spelled out byte for byte, one-space indentation included, so any change in field
  // order or spacing fails. The doubled backslashes in the C++ literal become the JSON escape for
  // a single backslash.
  return "{\n \"Algokey\": \"" + key + "\",\n \"Algo\": \"" + key +
         "lrg\",\n \"DependentVariable\": \"revenue\",\n \"Forecastaccuracy\": 0.912,\n"
         " \"Filename\": \"C:\\\\data\\\\sales.csv\",\n \"Fieldnames\": \"a,b\",\n"
         " \"TestResultsFile\": \"./models/" +
         key +
         "_predictions.csv\",\n \"Deployed\": 1,\n"
         " \"DeployedTo\": \"local\",\n \"Created\": \"2022-11-11T10:00:00.1234567-05:00\"\n}";
}

class Algoinfo : public ::testing::Test {
 protected:
  // gtest builds a new fixture, and with it a new ZoltProcess, for every test. SetUp stops the
  // test when that process did not start.
  void SetUp() override { ASSERT_TRUE(zolt_.Started()) << zolt_.StartError(); }
  // Only the start of the /areyoubusy body is checked: rfind from position 0 acts as a starts-with
  // test.
  bool Busy() { return zolt_.Get("/areyoubusy").body.rfind("zolt,yes,", 0) == 0; }
  std::string Ask(const std::string& key) { return zolt_.Get("/algoinfo?algokey=" + key).body; }
  void WriteInfo(const std::string& name, const std::string& text) {
    zolttest::WriteText(zolt_.Path("models/" + name), text);
  }
  template <typename F>
  std::string ConsoleOf(F f) {
    // Remembering the output length before the call and cutting everything before it leaves only
    // what was printed from then on.
    size_t mark = zolt_.Stdout().size();
    f();
    return zolt_.Stdout().substr(mark);
  }

  ZoltProcess zolt_;
};

TEST_F(Algoinfo, KeyWithoutInfoFileIsNotFoundAndLeavesTheServiceIdle) {
  std::string reply;
  std::string console = ConsoleOf([&] { reply = Ask("nokey_json"); });
  EXPECT_EQ(reply, "{Error:Key not found}");
  // canonical resolves the temporary folder to its real path, which is the absolute path the
  // service prints.
  const std::string path = std::filesystem::canonical(zolt_.Dir()).string() + "/models/nokey_json_.info";
  EXPECT_NE(console.find("ERROR [readinfoalgo Cannot read file - " + path + " - "), std::string::npos) << console;
  EXPECT_NE(console.find("ERROR [algoinfo Key not found]"), std::string::npos);
  EXPECT_FALSE(Busy());
}

TEST_F(Algoinfo, InfoFileIsImportedAndTheRecordReturned) {
  WriteInfo("sales_json_.info", Info("sales_json"));
  EXPECT_EQ(Ask("sales_json"), Record("sales_json"));
  // A successful import marks the service busy, unlike the failed lookup in the test above.
  EXPECT_TRUE(Busy());
  EXPECT_EQ(zolt_.Get("/getalgokeys?algokey=all").body, R"({"ZOLTALGOKEYS":[{"key1":"sales_json"}]})");
}

TEST_F(Algoinfo, FallbackInfoFileIsRecoveredFirst) {
  // The .info file names a stale key. The expected record and the vanished .infow show that the
  // fallback content won and the fallback file was used up.
  WriteInfo("sales_json_.info", Info("sales_json", "", "stale"));
  WriteInfo("sales_json_.infow", Info("sales_json"));
  EXPECT_EQ(Ask("sales_json"), Record("sales_json"));
  EXPECT_FALSE(std::filesystem::exists(zolt_.Path("models/sales_json_.infow")));
}

TEST_F(Algoinfo, IncompleteInfoFilesLeaveTheRegistryAlone) {
  struct Case {
    std::string drop;
    std::string line;
  };
  const Case cases[] = {
      {"Algokey", "ERROR [movetodeploy Key not found - "},
      {"Algo", "ERROR [movetodeploy Algo`Key not found - "},
      {"DependentVariable", "ERROR [movetodeploy Dependent variable not found - "},
      {"Filename", "ERROR [movetodeploy Filename variable not found - "},
      {"Forecastaccuracy", "ERROR [readinfoalgo There was an error reading the algorithm]"},
      {"Deployed", "ERROR [readinfoalgo There was an error reading the algorithm]"},
  };
  for (const Case& c : cases) {
    WriteInfo("part_json_.info", Info("part_json", c.drop));
    std::string reply;
    std::string console = ConsoleOf([&] { reply = Ask("part_json"); });
    // Success without an import: the registry has no such record, so the reply is empty.
    EXPECT_EQ(reply, "") << c.drop;
    EXPECT_NE(console.find(c.line), std::string::npos) << c.drop << "\n" << console;
    EXPECT_NE(console.find("ERROR [opendb no bucket]"), std::string::npos) << console;
  }
  // None of the six broken files left a record behind.
  EXPECT_EQ(zolt_.Get("/getalgokeys").body, R"({"ZOLTALGOKEYS":[]})");
}

TEST_F(Algoinfo, InfoFileNamingAnotherKeyUpdatesThatKey) {
  WriteInfo("mine_json_.info", Info("other_json"));
  // The record is stored under other_json, so asking for mine_json finds nothing to return.
  EXPECT_EQ(Ask("mine_json"), "");
  EXPECT_EQ(Ask("other_json"), "{Error:Key not found}");  // no info file of its own
  EXPECT_EQ(zolt_.Get("/getalgokeys").body, R"({"ZOLTALGOKEYS":[{"key1":"other_json"}]})");
}

TEST_F(Algoinfo, KeyReachingOutsideTheModelsFolderIsRefused) {
  // A fallback file beside the models folder must not be renamed or imported.
  zolttest::WriteText(zolt_.Path("evil_json_.infow"), Info("evil_json"));
  // %2F decodes to a slash, so the key points one folder up. The checks below show the file beside
  // the models folder was neither renamed nor imported.
  EXPECT_EQ(Ask("..%2Fevil_json"), "{Error:Key not found}");
  EXPECT_TRUE(std::filesystem::exists(zolt_.Path("evil_json_.infow")));
  EXPECT_FALSE(std::filesystem::exists(zolt_.Path("evil_json_.info")));
  EXPECT_EQ(zolt_.Get("/getalgokeys").body, R"({"ZOLTALGOKEYS":[]})");
}

TEST_F(Algoinfo, BadUsedeployGivesStatus400) {
  auto r = zolt_.Get("/algoinfo?algokey=x&usedeploy=abc");
  EXPECT_EQ(r.status, 400);
  // The body is the exact text of a Go strconv.Atoi parse error.
  EXPECT_EQ(r.body, "strconv.Atoi: parsing \"abc\": invalid syntax");
  EXPECT_FALSE(Busy());
}

TEST_F(Algoinfo, KeyListingSetsBusyAndListsInByteOrder) {
  EXPECT_FALSE(Busy());
  WriteInfo("alpha_json_.info", Info("alpha_json"));
  WriteInfo("Zeta_json_.info", Info("Zeta_json"));
  ASSERT_EQ(Ask("alpha_json"), Record("alpha_json"));
  ASSERT_EQ(Ask("Zeta_json"), Record("Zeta_json"));
  auto r = zolt_.Get("/getalgokeys?algokey=all");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
  // Byte order puts uppercase Z before lowercase a. The entries are numbered key1, key2 in listing
  // order.
  EXPECT_EQ(r.body, R"({"ZOLTALGOKEYS":[{"key1":"Zeta_json"},{"key2":"alpha_json"}]})");
  EXPECT_TRUE(Busy());
}

// Listing the keys sets the busy flag even when there are none.
TEST(Getalgokeys, FreshServiceListsNothingAndIsBusyAfterwards) {
  ZoltProcess zolt;
  ASSERT_TRUE(zolt.Started()) << zolt.StartError();
  EXPECT_EQ(zolt.Get("/getalgokeys?algokey=all").body, R"({"ZOLTALGOKEYS":[]})");
  EXPECT_EQ(zolt.Get("/areyoubusy").body.rfind("zolt,yes,", 0), 0u);
}

}  // namespace
