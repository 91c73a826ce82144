// /movetodeploy over HTTP against the built service: local copy (mode 1) and
// SFTP transfers (modes 2 and 3) to a private sshd on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "store/registry.h"
#include "support/sshd_fixture.h"
#include "support/zolt_process.h"

using namespace zolt;

namespace {

namespace fs = std::filesystem;
using testsupport::SshdFixture;
using zolttest::ReadText;
using zolttest::WriteText;
using zolttest::ZoltProcess;

// Algorithm key sent as algokey and used as the registry key. The info file is named from it plus
// "_.info".
const std::string kKey = "sales_json";
// Model file name stored in both the registry record and the info file. Mode 1 copies the file of
// this name.
const std::string kAlgo = "sales_jsongp";
// The info body names the same key and model, so record and info agree unless a test rewrites one
// of them.
const std::string kInfo = "{\n \"Algokey\": \"sales_json\",\n \"Algo\": \"sales_jsongp\"\n}";

// Produces 5000 bytes of i·13 cast to char, with values wrapping modulo 256. Because 13 is odd,
// every byte value occurs, and the copied file is compared as binary data rather than text.
std::string ModelBytes() {
  std::string s;
  for (int i = 0; i < 5000; ++i) s.push_back(static_cast<char>(i * 13));
  return s;
}

// A working directory holding a stored model: registry record, model file and
// info file (or only the fallback info file).
std::string MakeService(bool fallback_info, bool deploy_folder) {
  // A fresh temporary directory per call, so each service instance starts with only the files
  // written here.
  std::string dir = zolttest::MakeTempDir("zolt-movetodeploy-");
  fs::create_directory(dir + "/models");
  // Without the deploy folder, mode 1 has nowhere to copy, and the test expects the open error as
  // the reply.
  if (deploy_folder) fs::create_directory(dir + "/deploy");
  WriteText(dir + "/models/" + kAlgo, ModelBytes());
  // With fallback_info the info exists only under the "_.infow" name. Mode 1 is then expected to
  // recover it under "_.info" before copying.
  WriteText(dir + "/models/" + kKey + (fallback_info ? "_.infow" : "_.info"), kInfo);
  store::registry::Traininggb rec;
  rec.Algokey = kKey;
  rec.Algo = kAlgo;
  rec.DependentVariable = "revenue";
  rec.Filename = "sales.csv";
  // Stores the record in zolt.db under kKey so the service can look up Algo. A failed write is
  // reported, but the directory is still returned.
  auto w = store::registry::Opendb(dir + "/zolt.db", kKey, store::registry::kWriteRecord, rec.ToText());
  EXPECT_FALSE(w.err) << w.err.text();
  return dir;
}

// Starts the service with dir as its working directory. The remote tests pass the known-hosts path
// and the SFTP timeout through env.
std::unique_ptr<ZoltProcess> StartZolt(const std::string& dir, std::map<std::string, std::string> env = {}) {
  ZoltProcess::Options o;
  o.workdir = dir;
  o.create_models = false;
  o.env = std::move(env);
  return std::make_unique<ZoltProcess>(o);
}

class MovetodeployLocal : public ::testing::Test {
 protected:
  // The process is released before its directory is removed.
  void TearDown() override {
    zolt_.reset();
    // dir_ stays empty when Start was never called, and then nothing is removed.
    if (!dir_.empty()) zolttest::RemoveTree(dir_);
  }
  void Start(bool fallback_info = false, bool deploy_folder = true) {
    dir_ = MakeService(fallback_info, deploy_folder);
    zolt_ = StartZolt(dir_);
    // A fatal assertion inside this helper only returns from Start, so callers keep running after
    // a failed start.
    ASSERT_TRUE(zolt_->Started()) << zolt_->StartError();
  }
  std::string dir_;
  std::unique_ptr<ZoltProcess> zolt_;
};

TEST_F(MovetodeployLocal, ModeOneCopiesModelAndInfoIntoDeploy) {
  // Only the "_.infow" file exists here, so this test also covers fallback recovery.
  Start(/*fallback_info=*/true);
  auto r = zolt_->Get("/movetodeploy?algokey=sales_json&mode=1");
  EXPECT_EQ(r.status, 200);
  // The success body is the literal text {Deploy:1}, not JSON with quoted keys.
  EXPECT_EQ(r.body, "{Deploy:1}");
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(ReadText(dir_ + "/deploy/" + kAlgo), ModelBytes());
  // The fallback info file was recovered under the main name first.
  EXPECT_EQ(ReadText(dir_ + "/deploy/" + kKey + "_.info"), kInfo);
  // Recovery renames rather than copies, so the fallback name must be gone afterwards.
  EXPECT_FALSE(fs::exists(dir_ + "/models/" + kKey + "_.infow"));
  EXPECT_NE(zolt_->Stdout().find("INFO [movetodeploy - File successfully copied]"), std::string::npos);
  // rfind with position 0 is a prefix test: /areyoubusy must still start with "zolt,yes," after
  // the deploy.
  EXPECT_EQ(zolt_->Get("/areyoubusy").body.rfind("zolt,yes,", 0), 0u);
}

// A training stopped between renaming its files and writing the registry
// leaves an info file newer than the record: the deploy follows the info file.
TEST_F(MovetodeployLocal, InfoFileNewerThanTheRecordWins) {
  Start();
  // The info file below names this model, sales_jsonlr, while the registry record still names
  // sales_jsongp.
  WriteText(dir_ + "/models/sales_jsonlr", "newer model");
  WriteText(dir_ + "/models/" + kKey + "_.info",
            R"({"Algokey":"sales_json","Algo":"sales_jsonlr","DependentVariable":"revenue",)"
            R"("Forecastaccuracy":0.9,"Filename":"sales.csv","Deployed":0,"Created":"2026-12-14T13:00:00.1Z"})");
  EXPECT_EQ(zolt_->Get("/movetodeploy?algokey=sales_json&mode=1").body, "{Deploy:1}");
  EXPECT_EQ(ReadText(dir_ + "/deploy/sales_jsonlr"), "newer model");
  // The model named only by the stale record must not be copied.
  EXPECT_FALSE(fs::exists(dir_ + "/deploy/" + kAlgo));
  // The record read back afterwards must name the model taken from the info file.
  auto record = store::registry::Opendb(dir_ + "/zolt.db", kKey, store::registry::kReadRecord, "");
  EXPECT_NE(record.value.find("\"sales_jsonlr\""), std::string::npos) << record.value;
}

TEST_F(MovetodeployLocal, ModeOneWithoutDeployFolderRepliesTheError) {
  Start(false, /*deploy_folder=*/false);
  // The same request sent as a POST form, so form fields are read as well as query parameters.
  auto r = zolt_->PostForm("/movetodeploy", {{"algokey", kKey}, {"mode", "1"}});
  // The error text uses the relative ./deploy path and is returned as plain text, without braces.
  EXPECT_EQ(r.body, "open ./deploy/" + kAlgo + ": no such file or directory");
  // The copy does not create the missing folder.
  EXPECT_FALSE(fs::exists(dir_ + "/deploy"));
  EXPECT_NE(zolt_->Stdout().find("ERROR [movetodeploy - open ./deploy/" + kAlgo), std::string::npos);
}

TEST_F(MovetodeployLocal, EmptyRepliesAndParameterErrors) {
  Start();
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // The cases are an unknown key, the out-of-range modes 4 and 0, a key holding a path, and a
  // non-numeric mode. Only the last gets status 400.
  for (const Case& c : std::vector<Case>{
           {"/movetodeploy?algokey=unknown_json&mode=1", 200, ""},  // no registry record
           {"/movetodeploy?algokey=sales_json&mode=4", 200, ""},
           {"/movetodeploy?algokey=sales_json&mode=0", 200, ""},
           {"/movetodeploy?algokey=../models/sales_json&mode=1", 200, ""},
           {"/movetodeploy?algokey=sales_json&mode=two", 400, "strconv.Atoi: parsing \"two\": invalid syntax"}}) {
    auto r = zolt_->Get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    // substr makes this a prefix check, so the 400 body may carry trailing text. Each 200 case
    // must also match in full, which here means an empty body.
    EXPECT_EQ(r.body.substr(0, c.body.size()), c.body) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
  }
  // None of the refused requests may leave a deployed model behind.
  EXPECT_FALSE(fs::exists(dir_ + "/deploy/" + kAlgo));
  EXPECT_EQ(zolt_->Get("/areyoubusy").body.rfind("zolt,yes,", 0), 0u);
}

class MovetodeployRemote : public ::testing::Test {
 protected:
  // One sshd serves the whole suite. start_error_ keeps its failure text so every SetUp can report
  // it.
  static void SetUpTestSuite() { server_ = SshdFixture::Start(&start_error_); }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    // When the server did not start, each test fails here with the start error.
    ASSERT_TRUE(server_) << start_error_;
    static int n = 0;
    // The counter gives each test its own remote root (zroot0, zroot1, ...), so files left by one
    // test cannot satisfy another's checks.
    root_ = server_->MakeRemoteRoot("zroot" + std::to_string(n++));
    dir_ = MakeService(false, false);
    known_hosts_ = dir_ + "/known_hosts";
    // Trusts exactly the fixture's host key, so host verification succeeds for the tests that use
    // this file.
    WriteText(known_hosts_, server_->HostKeyEntry() + "\n");
    // The credentials file holds one "Name:value" line each for host, port, user and password. The
    // request refers to it by file name.
    WriteText(dir_ + "/creds.txt", "FTPHost:127.0.0.1\nFTPPort:" + std::to_string(server_->port()) +
                                       "\nFTPUser:" + server_->user() + "\nFTPPass:" + server_->password() + "\n");
  }
  void TearDown() override {
    zolt_.reset();
    zolttest::RemoveTree(dir_);
  }
  void Start(const std::string& known_hosts) {
    zolt_ = StartZolt(dir_, {{"ZOLT_KNOWN_HOSTS", known_hosts}, {"ZOLT_SFTP_TIMEOUT", "10"}});
    ASSERT_TRUE(zolt_->Started()) << zolt_->StartError();
  }
  // creds is resolved from the service's working directory, dir_. zoltremoterootfolder directs the
  // transfer into this test's remote root.
  zolttest::HttpReply Deploy(int mode, const std::string& creds = "creds.txt") {
    return zolt_->PostForm(
        "/movetodeploy",
        {{"algokey", kKey}, {"mode", std::to_string(mode)}, {"credsfile", creds}, {"zoltremoterootfolder", root_}});
  }

  static std::unique_ptr<SshdFixture> server_;
  static std::string start_error_;
  std::string root_, dir_, known_hosts_;
  std::unique_ptr<ZoltProcess> zolt_;
};
std::unique_ptr<SshdFixture> MovetodeployRemote::server_;
std::string MovetodeployRemote::start_error_;

TEST_F(MovetodeployRemote, ModesTwoAndThreeSendModelAndInfo) {
  Start(known_hosts_);
  // Mode 2 is expected to write under deploy/ and mode 3 under models/ in the remote root.
  for (auto [mode, folder] : {std::pair{2, "/deploy/"}, std::pair{3, "/models/"}}) {
    auto r = Deploy(mode);
    EXPECT_EQ(r.body, "{Deploy:" + std::to_string(mode) + "}") << zolt_->Stdout();
    EXPECT_EQ(ReadText(root_ + folder + kAlgo), ModelBytes());
    EXPECT_EQ(ReadText(root_ + folder + kKey + "_.info"), kInfo);
  }
  // The SFTP password must never reach the console output.
  EXPECT_EQ(zolt_->Stdout().find(server_->password()), std::string::npos);
}

TEST_F(MovetodeployRemote, FailuresReplyTheErrorInBraces) {
  // The known-hosts file is empty, so the server's key cannot be verified.
  Start(dir_ + "/empty_known_hosts");
  WriteText(dir_ + "/empty_known_hosts", "");
  // A non-default port makes the host name appear in bracketed known_hosts form.
  const std::string name = "[127.0.0.1]:" + std::to_string(server_->port());
  auto r = Deploy(2);
  // The error must start with the verification failure for that name and end with the server's
  // offered key entry and the closing brace. No model may be sent.
  EXPECT_EQ(r.body.rfind("{Error:host key verification failed for " + name + ": ", 0), 0u) << r.body;
  EXPECT_NE(r.body.find(server_->HostKeyEntry() + "}"), std::string::npos) << r.body;
  EXPECT_FALSE(fs::exists(root_ + "/deploy/" + kAlgo));

  // A missing credentials file yields a fixed connection error, both in the reply and in the
  // console.
  r = Deploy(3, "no-such-creds.txt");
  EXPECT_EQ(r.body, "{Error:ERROR: Cannot make FTP connection. Check credentials.}");
  EXPECT_NE(zolt_->Stdout().find("ERROR [movetodeploy - ERROR: Cannot make FTP connection. Check credentials.]"),
            std::string::npos);
  EXPECT_EQ(zolt_->Stdout().find(server_->password()), std::string::npos);
  EXPECT_EQ(r.body.find(server_->password()), std::string::npos);
}

TEST_F(MovetodeployRemote, MissingInfoFileStillSendsTheModel) {
  // Only the main info file is removed, so the fallback name is tried next.
  fs::remove(dir_ + "/models/" + kKey + "_.info");
  Start(known_hosts_);
  auto r = Deploy(2);
  // The reply names the absolute path of the missing "_.infow" file, in braces.
  EXPECT_EQ(r.body, "{Error:open " + dir_ + "/models/" + kKey + "_.infow: no such file or directory}");
  // The model is still transferred even though the info transfer failed.
  EXPECT_EQ(ReadText(root_ + "/deploy/" + kAlgo), ModelBytes());
}

}  // namespace
