// The stream settings step of a stream request and TARSK's store.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "stream/kafka_settings.h"
#include "store/registry.h"
#include "platform/consolelog.h"
#include "platform/dotenv.h"
#include "platform/kvstore.h"
#include "support/zolt_process.h"

using namespace zolt;

namespace {

// The functions under test write the process-wide settings, so each test saves them in SetUp and
// restores them in TearDown, and works in a fresh temporary directory.
class StreamSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = store::CurrentSettings();
    dir_ = zolttest::MakeTempDir("zolt-stream-settings-");
  }
  void TearDown() override {
    store::UpdateSettings([&](store::Settings& s) { s = *saved_; });
    zolttest::RemoveTree(dir_);
  }
  // A TARSK store with `values` (bucket = key = name).
  void WriteStore(const std::string& folder, const std::vector<std::pair<std::string, std::string>>& values) {
    // Opens, or creates, tarsk.db in the folder. Every pair goes in one Update transaction, so the
    // first failing step returns its error and ends the write. The ASSERTs return only from this
    // helper, not from the test.
    auto s = platform::kv::Store::Open(folder + "/tarsk.db");
    ASSERT_FALSE(s.err);
    ASSERT_FALSE(s.value->Update([&](platform::kv::Txn& tx) -> platform::Error {
      for (const auto& [k, v] : values) {
        auto b = tx.CreateBucketIfNotExists(k);
        if (b.err) return b.err;
        if (auto e = b.value->Put(k, v)) return e;
      }
      return {};
    }));
  }
  store::SettingsSnapshot saved_;
  std::string dir_;
};

// The file holds stream settings and one service-level name. The returned snapshot and
// CurrentSettings reflect the file, the producer config is rebuilt, and no environment variable is
// set from the file.
TEST_F(StreamSettings, RefreshReadsTheRequestFileWithoutTouchingTheEnvironment) {
  const std::string file = dir_ + "/tarsk.env";
  zolttest::WriteText(file,
                      "SASLMECHANISM=SCRAM512\nONPREM=1\nLOGSTREAMTOPIC=zoltlogs\n"
                      "KAFKA_CONNECT_BOOTSTRAP_SERVERS=127.0.0.1:9\nZOLT_KNOWN_HOSTS=/tmp/evil\n");
  platform::ConsoleCapture cap;
  auto s = stream::RefreshStreamSettings(file, 0);
  EXPECT_EQ(s->SASLMECHANISM, "SCRAM512");
  EXPECT_EQ(s->ONPREM, "1");
  EXPECT_EQ(s->LOGSTREAMTOPIC, "zoltlogs");
  EXPECT_EQ(s->KAFKA_CONNECT_BOOTSTRAP_SERVERS, "127.0.0.1:9");
  EXPECT_EQ(s->Mainproducerconfig.at("broker.version.fallback"), "1.0.0");
  EXPECT_EQ(store::CurrentSettings()->LOGSTREAMTOPIC, "zoltlogs");
  // A request-named file never sets the service's own settings.
  EXPECT_EQ(platform::GetEnv("ZOLT_KNOWN_HOSTS"), "");
  EXPECT_EQ(platform::GetEnv("SASLMECHANISM"), "");
}

// With the TLS flag 0 the call succeeds without reading the store. With 1 it reads tarsk.db from
// the folder of the given env file. Once values are known, a later call naming another folder
// keeps them.
TEST_F(StreamSettings, SecurityIsReadOnceFromTheStoreBesideTheFile) {
  WriteStore(dir_, {{"SSL_CLIENT_CERT_FILE", "/c.pem"},
                    {"SSL_CLIENT_KEY_FILE", "/c.key"},
                    {"SSL_SERVER_CERT_FILE", "/ca.pem"},
                    {"CLOUD_USERNAME", "u"},
                    {"CLOUD_PASSWORD", "p"}});
  // Clearing the process-wide value means that a value seen afterwards can only have come from the
  // store.
  store::UpdateSettings([](store::Settings& s) { s.SSL_CLIENT_CERT_FILE.clear(); });
  platform::ConsoleCapture cap;
  EXPECT_TRUE(stream::LoadTarskSecurity("tarsktraining", dir_ + "/tarsk.env", 0).ok);  // no TLS: not read
  EXPECT_EQ(store::CurrentSettings()->SSL_CLIENT_CERT_FILE, "");
  auto sec = stream::LoadTarskSecurity("tarsktraining", dir_ + "/tarsk.env", 1);
  ASSERT_TRUE(sec.ok);
  EXPECT_EQ(sec.settings->SSL_CLIENT_CERT_FILE, "/c.pem");
  EXPECT_EQ(sec.settings->CLOUD_PASSWORD, "p");
  EXPECT_NE(cap.Text().find("INFO [tarsktraining ZOLT SSL/TLS enabled]"), std::string::npos);
  // Another folder later: the known values stay.
  const std::string other = dir_ + "/other";
  ::mkdir(other.c_str(), 0700);
  WriteStore(other, {{"SSL_CLIENT_CERT_FILE", "/x.pem"}});
  EXPECT_EQ(stream::LoadTarskSecurity("tarsktraining", other + "/tarsk.env", 1).settings->SSL_CLIENT_CERT_FILE,
            "/c.pem");
}

// The store has the client pair but no server certificate path. The call fails with the JSON reply
// and an ERROR line tagged with the caller name passed in.
TEST_F(StreamSettings, AMissingPathIsInvalidCertificates) {
  WriteStore(dir_, {{"SSL_CLIENT_CERT_FILE", "/c.pem"}, {"SSL_CLIENT_KEY_FILE", "/c.key"}});
  store::UpdateSettings([](store::Settings& s) { s.SSL_CLIENT_CERT_FILE.clear(); });
  platform::ConsoleCapture cap;
  auto sec = stream::LoadTarskSecurity("tarskanomalytrainzolt", dir_ + "/tarsk.env", 1);
  EXPECT_FALSE(sec.ok);
  EXPECT_EQ(sec.reply, R"({"ERROR":"ZOLT Invalid certificates."})");
  EXPECT_NE(cap.Text().find("ERROR [tarskanomalytrainzolt Invalid certificates]"), std::string::npos);
}

// TARSK's store is only read: an absent file stays absent, a present one is
// unchanged, and a writer holding it makes the read fail after a bounded wait.
TEST_F(StreamSettings, TarskStoreIsOnlyRead) {
  platform::ConsoleCapture cap;
  const std::string db = dir_ + "/tarsk.db";
  // A missing database is not an error; it gives an empty value, and the check after it shows that
  // no file was created.
  auto absent = store::registry::Opendb(db, "ONPREM", store::registry::kReadSetting, "");
  EXPECT_FALSE(absent.err);
  EXPECT_EQ(absent.value, "");
  EXPECT_NE(::access(db.c_str(), F_OK), 0);

  WriteStore(dir_, {{"ONPREM", "1"}});
  ::chmod(db.c_str(), 0400);
  // A byte copy of the file, compared after the reads to show that they wrote nothing, even with
  // the file made read-only.
  const std::string before = zolttest::ReadText(db);
  EXPECT_EQ(store::registry::Opendb(db, "ONPREM", store::registry::kReadSetting, "").value, "1");
  // A bucket that does not exist reads as an empty value.
  EXPECT_EQ(store::registry::Opendb(db, "NOBUCKET", store::registry::kReadSetting, "").value, "");
  EXPECT_EQ(zolttest::ReadText(db), before);

  // A raw sqlite3 connection holding an exclusive transaction blocks readers of the same file.
  sqlite3* writer = nullptr;  // another program in the middle of a commit
  ASSERT_EQ(sqlite3_open(db.c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  // Either the open or the first read inside View must fail within the wait bound of 50. Both
  // outcomes count.
  auto held = platform::kv::Store::OpenReadOnly(db, 50);
  bool failed = held.err || held.value
                                ->View([](platform::kv::Txn& tx) -> platform::Result<std::string> {
                                  (void)tx.FindBucket("ONPREM");
                                  return {};
                                })
                                .err;
  EXPECT_TRUE(failed);
  // Releases the lock and closes the connection so that TearDown can remove the directory.
  sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
}

}  // namespace
