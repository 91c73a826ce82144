// The registry on real store files.
#include "store/registry.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/consolelog.h"
#include "platform/kvstore.h"
#include "support/zolt_process.h"

using namespace zolt;

namespace {

using store::registry::Opendb;

// Each test gets its own folder and zolt.db path; Opendb takes the store path on every call.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = zolttest::MakeTempDir("zoldb-");
    db_ = dir_ + "/zolt.db";
  }
  void TearDown() override { zolttest::RemoveTree(dir_); }

  // A raw stored value, read around Opendb.
  std::string Raw(const std::string& bucket, const std::string& key) {
    // Raw opens the store directly, bypassing Opendb, to see the exact stored bytes.
    auto s = platform::kv::Store::Open(db_);
    EXPECT_FALSE(s.err);
    auto r = s.value->View([&](platform::kv::Txn& tx) -> platform::Result<std::string> {
      platform::Result<std::string> out;
      auto b = tx.FindBucket(bucket);
      // A missing bucket returns an empty string, while a missing key inside an existing bucket
      // returns "<absent>", so the two cases can be told apart.
      if (!b) return out;
      out.value = b->Get(key).value_or("<absent>");
      return out;
    });
    return r.value;
  }

  std::string dir_, db_;
};

// Besides the ten record fields, this also carries Fullpathtomodels and YMean, which the write
// drops.
const char* kRecord = R"({"Algokey":"iris_json","Algo":"iris_jsonlgt","DependentVariable":"species",
  "Forecastaccuracy":12.345,"Filename":"C:\\data\\iris.csv","Fieldnames":"a,b","TestResultsFile":"./models/iris_json_predictions.csv",
  "Deployed":1,"DeployedTo":"local","Created":"2022-11-11T10:00:00.1234567-05:00","Fullpathtomodels":"./models","YMean":1.5})";

TEST_F(Registry, WriteThenReadGivesTheTenFieldRecordJson) {
  // A write in kWriteRecord mode succeeds with an empty value. The read below returns the stored
  // fields as indented JSON in a fixed order.
  auto w = Opendb(db_, "iris_json", store::registry::kWriteRecord, kRecord);
  ASSERT_FALSE(w.err) << w.err.text();
  EXPECT_EQ(w.value, "");
  platform::ConsoleCapture cap;
  auto r = Opendb(db_, "iris_json", store::registry::kReadRecord, "");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value,
            "{\n"
            " \"Algokey\": \"iris_json\",\n"
            " \"Algo\": \"iris_jsonlgt\",\n"
            " \"DependentVariable\": \"species\",\n"
            " \"Forecastaccuracy\": 12.345,\n"
            " \"Filename\": \"C:\\\\data\\\\iris.csv\",\n"
            " \"Fieldnames\": \"a,b\",\n"
            " \"TestResultsFile\": \"./models/iris_json_predictions.csv\",\n"
            " \"Deployed\": 1,\n"
            " \"DeployedTo\": \"local\",\n"
            " \"Created\": \"2022-11-11T10:00:00.1234567-05:00\"\n"
            "}");
  // Accuracy is stored as exponent text (12.345 as 1.2345E+01) and shown as a plain number on
  // read.
  EXPECT_EQ(Raw("iris_json", "Forecastaccuracy"), "1.2345E+01");
  EXPECT_EQ(Raw("iris_json", "Fullpathtomodels"), "<absent>");  // only the ten record keys
  EXPECT_NE(cap.Text().find("] INFO [opendb zoldb]\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(db_.c_str(), &st), 0);
  // The store file is created readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Every mode number not in the table reads the record.
  EXPECT_EQ(Opendb(db_, "iris_json", 7, "").value, r.value);
}

TEST_F(Registry, AccuracyIsStoredAsSinglePrecisionExponentText) {
  struct Case {
    const char* json;
    const char* stored;
    const char* shown;
  } cases[] = {
      {R"({"Forecastaccuracy":0.1})", "1E-01", "0.1"},
      {R"({"Forecastaccuracy":1e-7})", "1E-07", "1e-07"},
      {R"({"Forecastaccuracy":-9999999999})", "-1E+10", "-10000000000"},
      {R"({"Forecastaccuracy":"0.5"})", "0E+00", "0"},  // not a number: 0
  };
  for (const auto& c : cases) {
    (void)Opendb(db_, "k_json", 1, c.json);
    EXPECT_EQ(Raw("k_json", "Forecastaccuracy"), c.stored) << c.json;
    std::string rec = Opendb(db_, "k_json", 0, "").value;
    EXPECT_NE(rec.find(std::string("\"Forecastaccuracy\": ") + c.shown + ",\n"), std::string::npos) << rec;
  }
}

TEST_F(Registry, MissingDeployedStoresZeroAndMalformedJsonStillWritesKeys) {
  (void)Opendb(db_, "a_json", 1, R"({"Algokey":"a_json"})");
  EXPECT_EQ(Raw("a_json", "Deployed"), "0");
  (void)Opendb(db_, "b_json", 1, R"({"Algokey":"b_json","Deployed":2.5})");
  EXPECT_EQ(Raw("b_json", "Deployed"), "0");
  // Array, non-JSON and empty input still create the bucket and write every key as an empty
  // string. The later read shows empty strings and zero numbers.
  for (const char* bad : {"[1,2]", "not json", ""}) {
    (void)Opendb(db_, "c_json", 1, bad);
    EXPECT_EQ(Raw("c_json", "Algokey"), "") << bad;
    EXPECT_EQ(Raw("c_json", "Created"), "") << bad;
  }
  EXPECT_EQ(Opendb(db_, "c_json", 0, "").value,
            "{\n \"Algokey\": \"\",\n \"Algo\": \"\",\n \"DependentVariable\": \"\",\n \"Forecastaccuracy\": 0,\n"
            " \"Filename\": \"\",\n \"Fieldnames\": \"\",\n \"TestResultsFile\": \"\",\n \"Deployed\": 0,\n"
            " \"DeployedTo\": \"\",\n \"Created\": \"\"\n}");
}

TEST_F(Registry, OptimalIsKeptBesideTheRecordAndNotShownInIt) {
  (void)Opendb(db_, "iris_json", 1, kRecord);
  std::string before = Opendb(db_, "iris_json", 0, "").value;
  const std::string optimal = R"({"Optimal":[1,2,3], "raw" : true})";
  // Optimal is stored under its own key in the record's bucket, exactly as given, and reading the
  // record does not include it.
  ASSERT_FALSE(Opendb(db_, "iris_json", store::registry::kStoreOptimal, optimal).err);
  EXPECT_EQ(Raw("iris_json", "Optimal"), optimal);  // unchanged bytes
  EXPECT_EQ(Opendb(db_, "iris_json", 0, "").value, before);
  (void)Opendb(db_, "iris_json", 1, kRecord);  // retraining leaves Optimal alone
  EXPECT_EQ(Raw("iris_json", "Optimal"), optimal);
}

TEST_F(Registry, MissingBucketGivesEmptyResultWithoutError) {
  (void)Opendb(db_, "iris_json", 1, kRecord);
  platform::ConsoleCapture cap;
  // Reading a key with no bucket logs an error line but returns no error and an empty value; an
  // empty key behaves the same way.
  auto r = Opendb(db_, "never_json", 0, "");
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.value, "");
  EXPECT_NE(cap.Text().find("] ERROR [opendb no bucket]\n"), std::string::npos) << cap.Text();
  EXPECT_EQ(Opendb(db_, "", 0, "").value, "");
}

TEST_F(Registry, KeyListingInByteOrder) {
  {
    platform::ConsoleCapture cap;
    // An empty store lists an empty array, and the capture keeps its console line out of the
    // output.
    EXPECT_EQ(Opendb(db_, "", store::registry::kListKeys, "").value, R"({"ZOLTALGOKEYS":[]})");
  }
  // Keys come back in byte order, so upper-case Zeta_json sorts before alpha_json, and each is
  // given a numbered keyN name starting from 1.
  for (const char* k : {"alpha_json", "Zeta_json", "iris_json"}) (void)Opendb(db_, k, 1, kRecord);
  (void)Opendb(db_, "opt_only_json", 41, "{}");  // every top-level bucket is listed
  platform::ConsoleCapture cap;
  auto r = Opendb(db_, "", 4, "");
  const std::string want =
      R"({"ZOLTALGOKEYS":[{"key1":"Zeta_json"},{"key2":"alpha_json"},{"key3":"iris_json"},{"key4":"opt_only_json"}]})";
  EXPECT_EQ(r.value, want);
  // The listing is also printed to the console, followed by a newline.
  EXPECT_NE(cap.Text().find(want + "\n"), std::string::npos);
}

TEST_F(Registry, TarskSettingIsBucketNamedKey) {
  {
    auto s = platform::kv::Store::Open(dir_ + "/tarsk.db");
    ASSERT_FALSE(s.err);
    ASSERT_FALSE(s.value->Update([](platform::kv::Txn& tx) -> platform::Error {
      // This settings store keeps each setting in a bucket whose name equals the key; the extra
      // key in the same bucket is not returned by the read.
      auto b = tx.CreateBucketIfNotExists("KAFKA_CONNECT_BOOTSTRAP_SERVERS");
      if (b.err) return b.err;
      if (auto e = b.value->Put("KAFKA_CONNECT_BOOTSTRAP_SERVERS", "127.0.0.1:9092")) return e;
      return b.value->Put("other", "x");
    }));
  }
  const std::string tarsk = dir_ + "/tarsk.db";
  // Mode 30 reads that same-name key; an unknown setting gives an empty value.
  EXPECT_EQ(Opendb(tarsk, "KAFKA_CONNECT_BOOTSTRAP_SERVERS", 30, "").value, "127.0.0.1:9092");
  EXPECT_EQ(Opendb(tarsk, "ONPREM", 30, "").value, "");
}

TEST_F(Registry, OpenFailuresAreReturned) {
  platform::ConsoleCapture cap;
  // A store path inside a missing folder is not created: the open error comes back with an empty
  // value and is logged.
  auto r = Opendb(dir_ + "/no/such/dir/zolt.db", "x", 0, "");
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.value, "");
  EXPECT_NE(
      cap.Text().find("] ERROR [opendb zoldb - open " + dir_ + "/no/such/dir/zolt.db: no such file or directory]"),
      std::string::npos)
      << cap.Text();
  // A file of 8192 x bytes is not a store, so even listing it fails.
  zolttest::WriteText(dir_ + "/junk.db", std::string(8192, 'x'));
  EXPECT_TRUE(Opendb(dir_ + "/junk.db", "x", 4, "").err);
}

// Damage of the kinds a crash, a bad disk or a stray write leaves: every call
// must return (an error or a value), never end the process.
TEST_F(Registry, DamagedStoreFilesGiveErrorsNotCrashes) {
  // Sixty records with 200-byte field lists make the file span several of the 4096-byte pages
  // flip_page works on, as the 20000-byte floor checks.
  for (int i = 0; i < 60; ++i) {
    const std::string key = "model" + std::to_string(i) + "_json";
    (void)Opendb(db_, key, 1, R"({"Algokey":")" + key + R"(","Fieldnames":")" + std::string(200, 'f') + "\"}");
  }
  const std::string good = zolttest::ReadText(db_);
  ASSERT_GT(good.size(), 20000u);
  auto flip_page = [&](size_t page) {
    std::string d = good;
    // XORs every seventh byte of one page with 0x5a, leaving the rest of the file as written.
    for (size_t i = page * 4096; i < (page + 1) * 4096 && i < d.size(); i += 7) d[i] = static_cast<char>(d[i] ^ 0x5a);
    return d;
  };
  const std::pair<const char*, std::string> damaged[] = {
      {"cut to 8192", good.substr(0, 8192)},   {"cut to 12288", good.substr(0, 12288)},
      {"cut to 20000", good.substr(0, 20000)}, {"header page flipped", flip_page(0)},
      {"data page flipped", flip_page(2)},     {"last page flipped", flip_page(good.size() / 4096 - 1)},
      {"not a store", std::string(8192, 'x')},
  };
  platform::ConsoleCapture cap;
  int errors = 0;
  // Every damaged copy gets a listing, a read, a write and an Optimal store. Only the listing's
  // result is counted, and when it fails its value must be empty.
  for (const auto& [what, bytes] : damaged) {
    zolttest::WriteText(db_, bytes);
    SCOPED_TRACE(what);
    auto list = Opendb(db_, "", store::registry::kListKeys, "");
    auto read = Opendb(db_, "model7_json", store::registry::kReadRecord, "");
    (void)Opendb(db_, "new_json", store::registry::kWriteRecord, kRecord);
    (void)Opendb(db_, "new_json", store::registry::kStoreOptimal, "{}");
    errors += list.err ? 1 : 0;
    if (list.err) {
      EXPECT_EQ(list.value, "");
    }
  }
  EXPECT_GE(errors, 4) << cap.Text();  // cut files and a foreign file cannot be listed
  EXPECT_NE(cap.Text().find("ERROR [opendb zoldb - "), std::string::npos);
}

TEST_F(Registry, SettingsStoreIsNeverCreatedOrWritten) {
  const std::string tarsk = dir_ + "/tarsk.db";
  platform::ConsoleCapture cap;
  // Reading a setting from a missing store returns no error and does not create the file.
  auto r = Opendb(tarsk, "ONPREM", store::registry::kReadSetting, "");
  EXPECT_FALSE(r.err);  // absent: no setting, and the file is not created
  EXPECT_EQ(r.value, "");
  EXPECT_FALSE(std::filesystem::exists(tarsk));
  zolttest::WriteText(tarsk, "");  // an empty file is an empty store: no setting, no error
  EXPECT_FALSE(Opendb(tarsk, "ONPREM", store::registry::kReadSetting, "").err);
  auto ro = platform::kv::Store::OpenReadOnly(tarsk);
  ASSERT_FALSE(ro.err);
  // A read-only handle refuses to write, and the empty file stays empty.
  EXPECT_TRUE(
      ro.value->Update([](platform::kv::Txn& tx) -> platform::Error { return tx.CreateBucketIfNotExists("x").err; }));
  EXPECT_EQ(zolttest::ReadText(tarsk), "");

  // The owner killed inside a large write leaves a hot journal: the reader
  // says so and leaves both files for the owner to roll back.
  ASSERT_EQ(::unlink(tarsk.c_str()), 0);
  // The child opens the store, puts 4000 values of 4000 bytes in one transaction and exits from
  // inside it, so no commit happens and its journal stays on disk.
  pid_t owner = ::fork();
  if (owner == 0) {
    auto s = platform::kv::Store::Open(tarsk);
    if (s.err) ::_exit(1);
    (void)s.value->Update([](platform::kv::Txn& tx) -> platform::Error {
      auto b = tx.CreateBucketIfNotExists("ONPREM");
      for (int i = 0; !b.err && i < 4000; ++i) (void)b.value->Put("k" + std::to_string(i), std::string(4000, 'v'));
      ::_exit(0);  // killed before the commit
    });
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(owner, &status, 0), owner);
  // The exit after Update is reached only if the body did not run to its own exit, and that status
  // 1 fails this check.
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(std::filesystem::exists(tarsk + "-journal"));
  const auto size = std::filesystem::file_size(tarsk);
  // Reading the setting now fails with the roll-back message, and neither the journal nor the file
  // size changes.
  r = Opendb(tarsk, "ONPREM", store::registry::kReadSetting, "");
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.text().find("only a writer of the file can roll back"), std::string::npos) << r.err.text();
  EXPECT_TRUE(std::filesystem::exists(tarsk + "-journal"));
  EXPECT_EQ(std::filesystem::file_size(tarsk), size);
}

TEST_F(Registry, StoreFileIsPrivate) {
  (void)Opendb(db_, "iris_json", 1, kRecord);
  struct stat st {};
  ASSERT_EQ(::stat(db_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Registry, ConcurrentWritersFromTwoProcessesLoseNothing) {
  // A forked child, a thread and the main thread each write eight records, with prefixes p, t and
  // m; 3 × 8 = 24 keys must all appear, so the listing reaches key24.
  constexpr int kPerWriter = 8;
  auto write_all = [&](const std::string& prefix) {
    for (int i = 0; i < kPerWriter; ++i) {
      std::string key = prefix + std::to_string(i) + "_json";
      (void)Opendb(db_, key, 1, R"({"Algokey":")" + key + R"(","Deployed":3})");
    }
  };
  platform::ConsoleCapture quiet;  // keep the parent's console lines out of the test output
  pid_t child = ::fork();
  if (child == 0) {
    write_all("p");
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  std::thread t1([&] { write_all("t"); });
  write_all("m");
  t1.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A normal exit with status 0 shows the child ran all its writes to the end without crashing.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::string list = Opendb(db_, "", 4, "").value;
  for (const char* prefix : {"m", "p", "t"}) {
    for (int i = 0; i < kPerWriter; ++i) {
      std::string key = prefix + std::to_string(i) + "_json";
      EXPECT_NE(list.find("\"" + key + "\""), std::string::npos) << key;
      // Each record holds its own key and Deployed 3, so no writer's record was lost or
      // overwritten by another's.
      EXPECT_EQ(Raw(key, "Algokey"), key);
      EXPECT_EQ(Raw(key, "Deployed"), "3");
    }
  }
  EXPECT_NE(list.find("\"key24\""), std::string::npos);
}

}  // namespace
