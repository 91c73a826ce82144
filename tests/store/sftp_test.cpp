// SFTP deployment against a private OpenSSH server on 127.0.0.1.
#include "store/sftp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/consolelog.h"
#include "platform/dotenv.h"
#include "support/sshd_fixture.h"

using namespace zolt;

namespace {

namespace fs = std::filesystem;
using store::sftp::Credentials;
using store::sftp::readcreds;
using store::sftp::SftpClient;
using store::sftp::Sftplogin;
using store::sftp::storesftp;
using testsupport::SshdFixture;

// This is the fixed error text Sftplogin returns when the credentials file can't be used.
constexpr const char* kCredsError = "ERROR: Cannot make FTP connection. Check credentials.";

// The file is read in binary mode so that every byte comes back unchanged for exact comparison.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The file is truncated and written in binary mode, and it is closed at the end of the statement,
// so a following read sees the whole content.
void Spit(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Every byte value, and more than one write chunk.
std::string ModelBytes() {
  // The bytes are the low 8 bits of i * 7 + i / 256. At 100000 bytes, the server log must report
  // size=100000.
  std::string s;
  for (int i = 0; i < 100000; ++i) s.push_back(static_cast<char>((i * 7 + i / 256) & 0xff));
  return s;
}

// A fresh working directory with a models folder, left again afterwards.
class WorkDir {
 public:
  // The code under test reads relative paths such as creds.txt, zolt.env and models/…, so each
  // WorkDir switches the current directory into a fresh folder.
  WorkDir() {
    char tmpl[] = "/tmp/zolt-ftpwork-XXXXXX";
    path_ = ::mkdtemp(tmpl);
    fs::create_directory(path_ + "/models");
    old_ = fs::current_path();
    fs::current_path(path_);
  }
  // The old directory is restored before removal. The error_code overload keeps a failed cleanup
  // from throwing inside a destructor.
  ~WorkDir() {
    fs::current_path(old_);
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  fs::path old_;
};

// ---------------------------------------------------------------- readcreds

struct CredsCase {
  const char* name;
  std::string content;
  std::string host;
  int port;
  std::string user;
  std::string password;
};

// This makes gtest print the case's name instead of dumping the struct's bytes.
void PrintTo(const CredsCase& c, std::ostream* os) { *os << c.name; }

class ReadcredsTable : public ::testing::TestWithParam<CredsCase> {};

// Each case runs in its own WorkDir, so no creds.txt is left over from an earlier case.
TEST_P(ReadcredsTable, ReadsTheFourValues) {
  const CredsCase& c = GetParam();
  WorkDir work;
  Spit("creds.txt", c.content);
  Credentials got = readcreds("creds.txt");
  EXPECT_EQ(got.host, c.host);
  EXPECT_EQ(got.port, c.port);
  EXPECT_EQ(got.user, c.user);
  EXPECT_EQ(got.password, c.password);
}

// "FTPUser:" + this + "\nFTPPort:7\n" is exactly 64 KiB, the credentials file limit.
const std::string kLong(64 * 1024 - 19, 'x');

// In this table, an item word counts wherever it sits in a line. A value runs from the first colon
// to the next one or the line end, and later lines replace earlier ones. A port must be a whole
// in-range integer, a plus sign allowed, or it becomes 0. A line is assigned to one item only,
// even if its value contains other item words. A later "FTPUser" line without a colon resets the
// user to empty. The lambda turns each case's name into its test name.
INSTANTIATE_TEST_SUITE_P(
    Rules, ReadcredsTable,
    ::testing::Values(
        CredsCase{"Conventional", "FTPHost:h.example\nFTPPort:2222\nFTPUser:bob\nFTPPass:s3cret\n", "h.example", 2222,
                  "bob", "s3cret"},
        CredsCase{"ValueEndsAtSecondColon", "FTPPass:abc:def\nFTPHost:h:99\n", "h", 0, "", "abc"},
        CredsCase{"LaterLinesOverride", "FTPUser:first\nFTPUser:second\nFTPPort:1\nFTPPort:2\n", "", 2, "second", ""},
        CredsCase{"CarriageReturnsDropped", "FTPHost:h\r\nFTPPort:22\r\nFTPPass:pw\r\n", "h", 22, "", "pw"},
        CredsCase{"LastLineWithoutLineEnd", "FTPUser:u\nFTPPass:pw", "", 0, "u", "pw"},
        CredsCase{"NoPortLineGivesZero", "FTPHost:h\n", "h", 0, "", ""},
        CredsCase{"PortNotAnIntegerGivesZero", "FTPPort:22a\n", "", 0, "", ""},
        CredsCase{"PortWithBlankGivesZero", "FTPPort: 22\n", "", 0, "", ""},
        CredsCase{"PortOutOfRangeGivesZero", "FTPPort:99999999999999\n", "", 0, "", ""},
        CredsCase{"PortWithSign", "FTPPort:+23\n", "", 23, "", ""},
        CredsCase{"WordAnywhereInLine", "# FTPUser:old\nfooFTPHost:h2\n", "h2", 0, "old", ""},
        CredsCase{"PasswordHoldingAnItemWordSetsOnlyThePassword", "FTPUser:bob\nFTPPass:xFTPUserFTPHost\n", "", 0,
                  "bob", "xFTPUserFTPHost"},
        CredsCase{"ValueHoldingAnItemWord", "FTPHost:FTPPort\nFTPPort:22\n", "FTPPort", 22, "", ""},
        CredsCase{"OtherLinesIgnored", "Host:x\nPort:5\nftphost:y\n\n", "", 0, "", ""},
        CredsCase{"LineWithoutColonGivesEmpty", "FTPUser:u\nFTPUser\n", "", 0, "", ""},
        CredsCase{"EmptyValue", "FTPPass:\n", "", 0, "", ""},
        CredsCase{"FileOfExactly64KiB", "FTPUser:" + kLong + "\nFTPPort:7\n", "", 7, kLong, ""}),
    [](const ::testing::TestParamInfo<CredsCase>& i) { return std::string(i.param.name); });

// A port of -1 marks a file that couldn't be read, which sets it apart from the 0 of a file with
// no FTPPort line.
TEST(Readcreds, MissingFileFailsWithPortMinusOne) {
  WorkDir work;
  platform::ConsoleCapture cap;
  Credentials got = readcreds("nope/creds.txt");
  EXPECT_EQ(got.port, -1);
  EXPECT_EQ(got.host + got.user + got.password, "");
  EXPECT_NE(cap.Text().find("INFO [readcreds zolftp]"), std::string::npos);
  EXPECT_NE(cap.Text().find("ERROR [readcreds zolftp - ERROR: cannot read credentials file:  nope/creds.txt\n]"),
            std::string::npos)
      << cap.Text();
}

// long.txt is just over 64 KiB because of its 65536-character user value. Its error text differs
// from the missing-file message above ("ftp credential file" rather than "credentials file").
TEST(Readcreds, UnreadableContentFailsWithPortMinusOne) {
  WorkDir work;
  // A file over 64 KiB, a folder, a FIFO and devices in place of the file: each
  // is refused at once (a FIFO without a writer or /dev/urandom never ends).
  Spit("long.txt", "FTPHost:h\nFTPPass:pw\nFTPUser:" + std::string(64 * 1024, 'y') + "\n");
  fs::create_directory("folder");
  ASSERT_EQ(::mkfifo("fifo", 0600), 0);
  for (std::string path : {"long.txt", "folder", "fifo", "/dev/urandom", "/dev/zero"}) {
    platform::ConsoleCapture cap;
    Credentials got = readcreds(path);
    EXPECT_EQ(got.port, -1) << path;
    EXPECT_EQ(got.host + got.user + got.password, "") << path;
    EXPECT_NE(cap.Text().find("ERROR [readcreds zolftp - ERROR: cannot read ftp credential file: " + path + "\n]"),
              std::string::npos)
        << cap.Text();
  }
}

// The arguments are the key, the model name, the mode, the remote root, the credentials path and
// the send-info flag. Unreadable credentials give the fixed error and an empty value.
TEST(Sftplogin, UnreadableCredentialsGiveTheCredentialsError) {
  WorkDir work;
  platform::ConsoleCapture cap;
  auto r = Sftplogin("k_json", "k_jsonlrg", 2, "/r", "missing.txt", 0);
  EXPECT_EQ(r.err.text(), kCredsError);
  EXPECT_EQ(r.value, "");
  EXPECT_NE(cap.Text().find("ERROR [Sftplogin zolftp cannot make FTP conenction]"), std::string::npos);
}

// Both a port of 0 and a port with no listener fail with a refused connection, and the error names
// host:port.
TEST(Sftplogin, ClosedPortsFailWithTheConnectionError) {
  WorkDir work;
  int closed = testsupport::FreePort();
  for (int port : {0, closed}) {
    Spit("creds.txt", "FTPHost:127.0.0.1\nFTPPort:" + std::to_string(port) + "\nFTPUser:u\nFTPPass:pw\n");
    auto r = Sftplogin("k_json", "k_jsonlrg", 2, "/r", "creds.txt", 0);
    EXPECT_EQ(r.err.text(), "connect to 127.0.0.1:" + std::to_string(port) + ": connection refused");
  }
  // No FTPPort line at all means port 0.
  Spit("creds.txt", "FTPHost:127.0.0.1\nFTPUser:u\nFTPPass:pw\n");
  EXPECT_EQ(Sftplogin("k_json", "k_jsonlrg", 2, "/r", "creds.txt", 0).err.text(),
            "connect to 127.0.0.1:0: connection refused");
}

// The server never answers the handshake. A time-out of "1" means one second, so the call has to
// return well inside 2.5 s.
TEST(Sftplogin, SilentServerIsBoundedByTheTimeoutSetting) {
  WorkDir work;
  testsupport::SilentServer silent;
  ASSERT_GT(silent.port(), 0);
  platform::SetEnv("ZOLT_SFTP_TIMEOUT", "1");
  Spit("creds.txt", "FTPHost:127.0.0.1\nFTPPort:" + std::to_string(silent.port()) + "\nFTPUser:u\nFTPPass:pw\n");
  auto start = std::chrono::steady_clock::now();
  auto r = Sftplogin("k_json", "k_jsonlrg", 2, "/r", "creds.txt", 0);
  auto took = std::chrono::steady_clock::now() - start;
  // The variable is cleared before the checks, so later tests start without it.
  platform::SetEnv("ZOLT_SFTP_TIMEOUT", "");
  EXPECT_EQ(r.err.text(), "ssh handshake with 127.0.0.1:" + std::to_string(silent.port()) +
                              ": timed out after 1 s without an answer from the server");
  EXPECT_LT(took, std::chrono::milliseconds(2500));
}

// The order is the environment, then SFTPTIMEOUT in ./zolt.env, then 30 s. Fractional seconds are
// allowed (2.5 → 2500 ms). A bad environment value falls straight to 30 s even though the file
// says 7.
TEST(Settings, TimeoutFromEnvironmentOrZoltEnvElseThirtySeconds) {
  WorkDir work;
  using std::chrono::milliseconds;
  platform::SetEnv("ZOLT_SFTP_TIMEOUT", "");
  EXPECT_EQ(store::sftp::TimeoutSetting(), milliseconds(30000));
  Spit("zolt.env", "SFTPTIMEOUT=7\nSFTPKNOWNHOSTS=/etc/zolt/known_hosts\n");
  EXPECT_EQ(store::sftp::TimeoutSetting(), milliseconds(7000));
  platform::SetEnv("ZOLT_SFTP_TIMEOUT", "2.5");
  EXPECT_EQ(store::sftp::TimeoutSetting(), milliseconds(2500));
  for (const char* bad : {"0", "-3", "abc", "5s"}) {
    platform::SetEnv("ZOLT_SFTP_TIMEOUT", bad);
    EXPECT_EQ(store::sftp::TimeoutSetting(), milliseconds(30000)) << bad;
  }
  platform::SetEnv("ZOLT_SFTP_TIMEOUT", "");
  platform::SetEnv("ZOLT_KNOWN_HOSTS", "");
  // With the variable empty, SFTPKNOWNHOSTS from zolt.env is used. A set variable takes its place.
  EXPECT_EQ(store::sftp::KnownHostsSetting(), "/etc/zolt/known_hosts");
  platform::SetEnv("ZOLT_KNOWN_HOSTS", "/tmp/kh");
  EXPECT_EQ(store::sftp::KnownHostsSetting(), "/tmp/kh");
  platform::SetEnv("ZOLT_KNOWN_HOSTS", "");
}

// ---------------------------------------------------------------- against sshd

class ZolftpServer : public ::testing::Test {
 protected:
  // One server is started for the whole suite. Its start error is kept so that every test's SetUp
  // can report it.
  static void SetUpTestSuite() { server_ = SshdFixture::Start(&start_error_); }
  static void TearDownTestSuite() { server_.reset(); }

  // Each test gets a fresh remote root from a counter that grows across tests. It also gets a
  // known-hosts file holding the server's key, a 10 s time-out and valid credentials.
  void SetUp() override {
    ASSERT_TRUE(server_) << start_error_;
    static int n = 0;
    root_ = server_->MakeRemoteRoot("root" + std::to_string(n++));
    known_hosts_ = server_->WriteFile("known_hosts", "# test server\n" + server_->HostKeyEntry() + "\n");
    platform::SetEnv("ZOLT_KNOWN_HOSTS", known_hosts_);
    platform::SetEnv("ZOLT_SFTP_TIMEOUT", "10");
    WriteCreds(server_->password());
  }
  void TearDown() override {
    platform::SetEnv("ZOLT_KNOWN_HOSTS", "");
    platform::SetEnv("ZOLT_SFTP_TIMEOUT", "");
  }

  // CRLF line ends exercise the carriage-return rule. A port of 0 stands for the server's own
  // port.
  void WriteCreds(const std::string& password, int port = 0) {
    Spit("creds.txt", "FTPHost:127.0.0.1\r\nFTPPort:" + std::to_string(port ? port : server_->port()) +
                          "\r\nFTPUser:" + server_->user() + "\r\nFTPPass:" + password + "\r\n");
  }
  // This host:port form is what Sftplogin returns on success and puts in its error texts.
  std::string Address() const { return "127.0.0.1:" + std::to_string(server_->port()); }
  // The remote root is a local directory of the fixture, so remote files can be listed and read
  // straight from disk.
  static std::vector<std::string> RemoteFiles(const std::string& folder) {
    std::vector<std::string> names;
    for (auto& e : fs::recursive_directory_iterator(folder)) {
      if (e.is_regular_file()) names.push_back(e.path().string());
    }
    return names;
  }

  static std::unique_ptr<SshdFixture> server_;
  static std::string start_error_;
  WorkDir work_;
  std::string root_;
  std::string known_hosts_;
};
std::unique_ptr<SshdFixture> ZolftpServer::server_;
std::string ZolftpServer::start_error_;

// Mode 2 writes to /deploy/ and mode 3 to /models/. Send-info 0 sends the model and 1 sends the
// info file. Each run checks the bytes on arrival, the log lines, that no ERROR was logged and
// that the password is never printed.
TEST_F(ZolftpServer, ModelAndInfoArriveWithIdenticalBytes) {
  const std::string model = ModelBytes();
  const std::string info = "{\n \"Algokey\": \"sales_json\",\n \"Algo\": \"sales_jsongp\"\n}";
  Spit("models/sales_jsongp", model);
  Spit("models/sales_json_.info", info);
  for (auto [mode, folder] : {std::pair{2, "/deploy/"}, std::pair{3, "/models/"}}) {
    platform::ConsoleCapture cap;
    auto sent = Sftplogin("sales_json", "sales_jsongp", mode, root_, "creds.txt", 0);
    ASSERT_FALSE(sent.err) << sent.err.text() << "\n" << server_->ServerLog();
    EXPECT_EQ(sent.value, Address());
    sent = Sftplogin("sales_json", "sales_jsongp", mode, root_, "creds.txt", 1);
    ASSERT_FALSE(sent.err) << sent.err.text();
    EXPECT_EQ(Slurp(root_ + folder + "sales_jsongp"), model);
    EXPECT_EQ(Slurp(root_ + folder + "sales_json_.info"), info);
    // When the .info file exists, the .infow fallback is neither sent nor created remotely.
    EXPECT_FALSE(fs::exists(root_ + folder + "sales_json_.infow"));

    const std::string out = cap.Text();
    const std::string local = work_.path() + "/models/sales_jsongp";
    for (const std::string& line :
         {std::string("INFO [readcreds zolftp]"), std::string("INFO [Sftplogin zolftp]"),
          std::string("INFO [Sftplogin zolftp Making FTP conenction]"), std::string("INFO [storesftp zolftp]"),
          "INFO [storesftp zolftp Atempting to Transfer " + local + " To " + root_ + folder + "sales_jsongp\n]",
          "INFO [storesftp zolftp Checking Remote File Details:  " + root_ + folder + "sales_jsongp size=100000",
          "INFO [storesftp zolftp - Checking Remote File Details:  " + root_ + folder + "sales_json_.info size=",
          std::string("INFO [storesftp zolftp Files successfully and securely transfered]")}) {
      EXPECT_NE(out.find(line), std::string::npos) << line << "\n---\n" << out;
    }
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
    EXPECT_EQ(out.find(server_->password()), std::string::npos);
  }
  // A second transfer replaces the remote file (created or truncated).
  Spit("models/sales_jsongp", "short");
  // Had the old 100000-byte file not been truncated, its tail would remain, and the comparison
  // with "short" would fail.
  ASSERT_FALSE(Sftplogin("sales_json", "sales_jsongp", 2, root_, "creds.txt", 0).err);
  EXPECT_EQ(Slurp(root_ + "/deploy/sales_jsongp"), "short");
}

// Only the .infow file exists locally. Opening .info fails and is logged as an ERROR, yet the call
// succeeds and the fallback keeps its own name remotely.
TEST_F(ZolftpServer, FallbackInfoFileIsSentUnderItsOwnName) {
  Spit("models/k_json_.infow", "{\n \"Algo\": \"k_jsonlrg\"\n}");
  platform::ConsoleCapture cap;
  auto sent = Sftplogin("k_json", "k_jsonlrg", 3, root_, "creds.txt", 1);
  ASSERT_FALSE(sent.err) << sent.err.text();
  EXPECT_EQ(Slurp(root_ + "/models/k_json_.infow"), "{\n \"Algo\": \"k_jsonlrg\"\n}");
  EXPECT_FALSE(fs::exists(root_ + "/models/k_json_.info"));
  EXPECT_TRUE(fs::exists("models/k_json_.infow"));  // the transfer does not rename local files
  EXPECT_NE(cap.Text().find("ERROR [storesftp zolftp open " + work_.path() + "/models/k_json_.info: no such file"),
            std::string::npos)
      << cap.Text();
}

TEST_F(ZolftpServer, MissingLocalFilesFailWithTheReadError) {
  // Model present, info and fallback missing: the model arrives, the info
  // transfer fails with the fallback's read error.
  Spit("models/k_jsonlrg", "model");
  ASSERT_FALSE(Sftplogin("k_json", "k_jsonlrg", 2, root_, "creds.txt", 0).err);
  auto sent = Sftplogin("k_json", "k_jsonlrg", 2, root_, "creds.txt", 1);
  // The error names the .infow path, which is the last file tried.
  EXPECT_EQ(sent.err.text(), "open " + work_.path() + "/models/k_json_.infow: no such file or directory");
  EXPECT_EQ(RemoteFiles(root_), std::vector<std::string>{root_ + "/deploy/k_jsonlrg"});
  // No model file at all.
  sent = Sftplogin("k_json", "other_jsonlrg", 2, root_, "creds.txt", 0);
  EXPECT_EQ(sent.err.text(), "open " + work_.path() + "/models/other_jsonlrg: no such file or directory");
}

TEST_F(ZolftpServer, MissingRemoteFolderFails) {
  Spit("models/k_jsonlrg", "model");
  // The empty list gives a root without deploy or models folders, so creating the remote file
  // fails.
  const std::string bare = server_->MakeRemoteRoot("bare", {});
  platform::ConsoleCapture cap;
  auto sent = Sftplogin("k_json", "k_jsonlrg", 2, bare, "creds.txt", 0);
  EXPECT_EQ(sent.err.text(),
            "sftp create " + bare + "/deploy/k_jsonlrg on " + Address() + ": no such file or directory");
  EXPECT_NE(cap.Text().find("ERROR [storesftp zolftp sftp create "), std::string::npos);
  // The same failure is logged twice, once by storesftp and once by Sftplogin.
  EXPECT_NE(cap.Text().find("ERROR [Sftplogin zolftp - sftp create "), std::string::npos);
  EXPECT_TRUE(RemoteFiles(bare).empty());
}

TEST_F(ZolftpServer, WrongPasswordIsRefusedAndNeverPrinted) {
  Spit("models/k_jsonlrg", "model");
  const std::string wrong = "Wrong-" + server_->password();
  WriteCreds(wrong);
  platform::ConsoleCapture cap;
  auto sent = Sftplogin("k_json", "k_jsonlrg", 2, root_, "creds.txt", 0);
  ASSERT_TRUE(sent.err);
  // rfind at position 0 checks that the error text starts with this sentence.
  EXPECT_EQ(sent.err.text().rfind("ssh authentication of user " + server_->user() + " at " + Address() +
                                      " failed: wrong user name or password",
                                  0),
            0u)
      << sent.err.text();
  EXPECT_EQ(sent.err.text().find(wrong), std::string::npos);
  EXPECT_EQ(cap.Text().find(wrong), std::string::npos);
  EXPECT_EQ(cap.Text().find(server_->password()), std::string::npos);
  EXPECT_TRUE(RemoteFiles(root_).empty());
}

TEST_F(ZolftpServer, UnknownOrChangedHostKeysAreRefusedBeforeLogin) {
  Spit("models/k_jsonlrg", "model");
  // This bracketed host:port name is the form the known-hosts lookup expects for this port.
  const std::string name = "[127.0.0.1]:" + std::to_string(server_->port());
  const std::string head =
      "host key verification failed for " + name + ": the server offered the ssh-ed25519 key SHA256:";
  const std::string add =
      "the line below to the known-hosts file once the fingerprint is confirmed with the "
      "server's administrator: " +
      server_->HostKeyEntry();
  struct Case {
    std::string what, known_hosts_setting, expect;
  };
  // This is an entry for the same key under the next port number, so it doesn't match this server.
  const std::string other_host = server_->WriteFile("kh_other", server_->HostKeyEntry(server_->port() + 1) + "\n");
  // Cutting the name and its blank leaves the key type and key, which are listed under the bare
  // address without a port.
  const std::string no_port =
      server_->WriteFile("kh_noport", "127.0.0.1 " + server_->HostKeyEntry().substr(name.size() + 1) + "\n");
  const std::string empty = server_->WriteFile("kh_empty", "");
  const std::string changed = server_->WriteFile("kh_changed", server_->ForeignKeyEntry() + "\n");
  const std::string missing = server_->dir() + "/kh_missing";
  for (const Case& c : std::vector<Case>{
           {"other host", other_host, "the host is not listed in the known-hosts file " + other_host + ". Add " + add},
           {"no [host]:port", no_port, "the host is not listed in the known-hosts file " + no_port + ". Add " + add},
           {"empty file", empty, "the host is not listed in the known-hosts file " + empty + ". Add " + add},
           {"missing file", missing,
            "the known-hosts file " + missing + " cannot be read (no such file or directory). Add " + add},
           {"no setting", "",
            "no known-hosts file is set (environment variable ZOLT_KNOWN_HOSTS or SFTPKNOWNHOSTS in zolt.env). Set one "
            "and add " +
                add},
           {"changed key", changed, "which differs from the key listed for it in the known-hosts file " + changed}}) {
    platform::SetEnv("ZOLT_KNOWN_HOSTS", c.known_hosts_setting);
    // Only the server log written after this point is searched, so earlier tests' logins don't
    // count.
    const std::string log_before = server_->ServerLog();
    auto sent = Sftplogin("k_json", "k_jsonlrg", 2, root_, "creds.txt", 0);
    ASSERT_TRUE(sent.err) << c.what;
    EXPECT_EQ(sent.err.text().rfind(head, 0), 0u) << c.what << ": " << sent.err.text();
    EXPECT_NE(sent.err.text().find(c.expect), std::string::npos) << c.what << ": " << sent.err.text();
    EXPECT_EQ(sent.err.text().find(server_->password()), std::string::npos);
    // The password was never offered to the unverified server.
    std::string log = server_->ServerLog().substr(log_before.size());
    // An OpenSSH log line containing "password for" would mean a password was tried, so its
    // absence shows login never started.
    EXPECT_EQ(log.find("password for"), std::string::npos) << c.what << "\n" << log;
  }
  EXPECT_TRUE(RemoteFiles(root_).empty());
}

// A long-running service deploys many times: no path may leave a descriptor open.
TEST_F(ZolftpServer, NoDescriptorIsLeftOpen) {
  // The directory iterator holds a descriptor of its own while counting, but it does so in both
  // counts, so they stay comparable.
  auto open_fds = [] {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  Spit("models/k_jsonlrg", "model");
  // The first call runs before the baseline, so anything it opens and keeps is already counted in
  // before.
  ASSERT_FALSE(Sftplogin("k_json", "k_jsonlrg", 2, root_, "creds.txt", 0).err);  // warm-up
  const size_t before = open_fds();
  // The following calls cover success, a missing model, a wrong password, an empty known-hosts
  // file and a closed port.
  EXPECT_FALSE(Sftplogin("k_json", "k_jsonlrg", 2, root_, "creds.txt", 0).err);
  EXPECT_TRUE(Sftplogin("k_json", "k_json_missing", 2, root_, "creds.txt", 0).err);
  WriteCreds("wrong-password");
  EXPECT_TRUE(Sftplogin("k_json", "k_jsonlrg", 2, root_, "creds.txt", 0).err);
  WriteCreds(server_->password());
  platform::SetEnv("ZOLT_KNOWN_HOSTS", server_->WriteFile("kh_none", ""));
  EXPECT_TRUE(Sftplogin("k_json", "k_jsonlrg", 2, root_, "creds.txt", 0).err);
  WriteCreds(server_->password(), testsupport::FreePort());
  EXPECT_TRUE(Sftplogin("k_json", "k_jsonlrg", 2, root_, "creds.txt", 0).err);
  EXPECT_EQ(open_fds(), before);
}

TEST_F(ZolftpServer, StoresftpRejectsOtherModesAndIgnoresOtherSendinfo) {
  Spit("models/k_jsonlrg", "model");
  // The client is driven step by step: Connect, then Authenticate, then OpenSftp, each returning a
  // false error on success.
  SftpClient client;
  ASSERT_FALSE(client.Connect("127.0.0.1", server_->port(), known_hosts_, std::chrono::seconds(10)));
  ASSERT_FALSE(client.Authenticate(server_->user(), server_->password()));
  ASSERT_FALSE(client.OpenSftp());
  // A send-info value of 2 returns no error and sends nothing, as the empty remote listing at the
  // end shows.
  EXPECT_FALSE(storesftp("k_json", "k_jsonlrg", 2, root_, client, 2));
  platform::ConsoleCapture cap;
  platform::Error e = storesftp("k_json", "k_jsonlrg", 4, root_, client, 0);
  EXPECT_EQ(e.text(), "no remote folder for mode 4 (2 is the remote deploy folder, 3 the remote models folder)");
  // An unknown mode yields an empty remote path, which the log line shows as "To " followed by
  // nothing.
  EXPECT_NE(cap.Text().find("Atempting to Transfer " + work_.path() + "/models/k_jsonlrg To \n]"), std::string::npos);
  EXPECT_TRUE(RemoteFiles(root_).empty());
}

// A server that stops answering after the handshake, after login or in the
// middle of the SFTP session never holds a caller longer than the time-out.
TEST_F(ZolftpServer, StalledServerIsBoundedAtEveryStep) {
  // A limit of 800 ms must appear in the error as "0.8 s".
  const auto limit = std::chrono::milliseconds(800);
  // The file is created empty to get its path. Each stage then rewrites it for the current proxy's
  // port, because the client checks the key under the proxy's address.
  const std::string kh = server_->WriteFile("kh_proxy", "");
  for (int stage = 0; stage < 3; ++stage) {
    testsupport::StallProxy proxy(server_->port());
    server_->WriteFile("kh_proxy", server_->HostKeyEntry(proxy.port()) + "\n");
    SftpClient client;
    ASSERT_FALSE(client.Connect("127.0.0.1", proxy.port(), kh, limit));
    if (stage >= 1) {
      ASSERT_FALSE(client.Authenticate(server_->user(), server_->password()));
    }
    if (stage >= 2) {
      ASSERT_FALSE(client.OpenSftp());
    }
    // After the steps for this stage, the proxy stops passing data. Stage 0 stalls at login, stage
    // 1 at opening SFTP, and stage 2 during a 300000-byte Put.
    proxy.Freeze();
    auto start = std::chrono::steady_clock::now();
    platform::Error e = stage == 0   ? client.Authenticate(server_->user(), server_->password())
                        : stage == 1 ? client.OpenSftp()
                                     : client.Put(root_ + "/deploy/x", std::string(300000, 'z'));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(e) << stage;
    EXPECT_NE(e.text().find("timed out after 0.8 s without an answer from the server"), std::string::npos)
        << stage << ": " << e.text();
    EXPECT_LT(took, std::chrono::milliseconds(2500)) << stage;
    // Close after a stall must also return inside the same bound.
    start = std::chrono::steady_clock::now();
    client.Close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500)) << stage;
  }
}

}  // namespace
