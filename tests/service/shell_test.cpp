// The service shell over loopback against the built binary: start-up, address
// choice, route table, /areyoubusy, HTTPS and listener failures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "support/zolt_process.h"

namespace {

using zolttest::ZoltProcess;

// std::filesystem::canonical resolves symbolic links and throws if the directory does not exist.
// Temporary directories can sit behind a link, so the expected body is built from the resolved
// path the server reports.
std::string Canonical(const std::string& dir) { return std::filesystem::canonical(dir).string(); }

// Polls `cond` every 30 ms until the deadline passes, so the default 10 seconds allows about 333
// tries. It returns true as soon as one call succeeds.
bool WaitFor(const std::function<bool()>& cond, int seconds = 10) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  // One more call after the deadline means a condition that became true during the last sleep
  // still counts as met.
  return cond();
}

// Whether /proc/net/tcp{,6} lists a listening socket on `port`.
bool ListeningOn(int port) {
  // Holds ":" plus four hex digits plus the terminating NUL, which is six bytes.
  char hex[8];
  // The kernel writes the local address as hex IP, a colon and an uppercase four-digit hex port.
  // Port 8000, for example, becomes ":1F40".
  std::snprintf(hex, sizeof hex, ":%04X", port);
  for (const char* f : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(f);
    std::string line;
    // The first line of each file holds column titles, not a socket.
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream ss(line);
      std::string slot, local, remote, state;
      // The first four columns are slot number, local address, remote address and state. State
      // "0A" is the kernel's listening state.
      ss >> slot >> local >> remote >> state;
      // Only the last five characters are compared, so the 8-digit IPv4 and 32-digit IPv6 address
      // forms both match whatever address is bound.
      if (state == "0A" && local.size() >= 5 && local.substr(local.size() - 5) == hex) return true;
    }
  }
  return false;
}

// rfind with position 0 is a prefix test. Only IPv4 addresses starting with "127." count;
// "localhost", "::1" and an empty host return false.
bool IsLoopback(const std::string& host) { return host.rfind("127.", 0) == 0; }

// The idle body is comma-separated: program name, busy flag, host, port, the fixed word Windows,
// and the working directory joined with the host.
TEST(Shell, AreYouBusyOnFreshServiceAndAfterABusyRequest) {
  ZoltProcess zolt;
  ASSERT_TRUE(zolt.Started()) << zolt.StartError();
  // Program name: last element of the first argument after the program path.
  const std::string idle =
      "zolt,no,127.0.0.1," + std::to_string(zolt.Port()) + ",Windows," + Canonical(zolt.Dir()) + "/127.0.0.1";
  // A form POST must return the same idle body as GET, so the endpoint ignores both the method and
  // any fields.
  auto r = zolt.Get("/areyoubusy");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, idle);
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "");  // no CORS on this endpoint
  EXPECT_EQ(zolt.PostForm("/areyoubusy", {{"x", "1"}}).body, idle);

  // The /getalgokeys request is the one that sets the busy flag. The test skips if that route
  // answers 404.
  auto keys = zolt.Get("/getalgokeys?algokey=all");
  if (keys.status == 404) GTEST_SKIP() << "/getalgokeys is not in the route table yet";
  for (int i = 0; i < 2; ++i) {  // stays busy for the rest of the process's life
    auto after = zolt.Get("/areyoubusy");
    // A prefix check: the directory part after "Windows," is not compared once the service is
    // busy.
    EXPECT_EQ(after.body.rfind("zolt,yes,127.0.0.1," + std::to_string(zolt.Port()) + ",Windows,", 0), 0u) << after.body;
  }
}

// Each path nearly matches a real route: a trailing slash, a changed case, an extra segment, or
// the root. GET and form POST must both get the exact plain 404 body, so matching is whole-path
// and case-sensitive.
TEST(Shell, UnknownPathsGet404) {
  ZoltProcess zolt;
  ASSERT_TRUE(zolt.Started()) << zolt.StartError();
  for (const char* path : {"/train", "/training/", "/areyoubusy/", "/", "/AREYOUBUSY", "/areyoubusy/x"}) {
    auto g = zolt.Get(path);
    EXPECT_EQ(g.status, 404) << path;
    EXPECT_EQ(g.body, "404 page not found") << path;
    auto p = zolt.PostForm(path, {{"a", "b"}});
    EXPECT_EQ(p.status, 404) << path;
    EXPECT_EQ(p.body, "404 page not found") << path;
  }
}

// Four settings are supplied, but exactly three "INFO [EnvFileValue]" lines are expected. The
// passphrase value must appear in neither stdout nor stderr.
TEST(Shell, StartupLinesLogFileAndSettings) {
  ZoltProcess::Options o;
  o.zolt_env = "TARSKDEBUG=0\nKUBERNETES=0\nCOMPRESSIONTYPE=gzip\nMODELPASSPHRASE=do-not-print-me\n";
  ZoltProcess zolt(o);
  ASSERT_TRUE(zolt.Started()) << zolt.StartError();
  std::string log = zolttest::ReadText(zolt.Path("zoltlogs/zoltlogs.txt"));
  std::istringstream lines(log);
  std::string l1, l2;
  std::getline(lines, l1);
  std::getline(lines, l2);
  // The start and started entries must be the first two lines of the log file, in that order, each
  // after a prefix that ends in "]".
  EXPECT_NE(l1.find("] INFO [Starting ZOLT]"), std::string::npos) << log;
  EXPECT_NE(l2.find("] INFO [ZOLT successfully started]"), std::string::npos) << log;

  std::string out = zolt.Stdout();
  size_t n = 0;
  // Each search restarts one past the previous hit, so every occurrence is counted once.
  for (size_t p = out.find("INFO [EnvFileValue]"); p != std::string::npos; p = out.find("INFO [EnvFileValue]", p + 1))
    ++n;
  EXPECT_EQ(n, 3u) << out;
  EXPECT_EQ(out.find("do-not-print-me"), std::string::npos);
  EXPECT_EQ(zolt.Stderr().find("do-not-print-me"), std::string::npos);

  std::string err = zolt.Stderr();
  // Banner through the standard error logger: date/time prefix, then the text.
  EXPECT_TRUE(err.size() > 20 && err[4] == '/' && err[7] == '/' && err[13] == ':') << err;
  EXPECT_NE(err.find("ZOLT is an Auto Machine Learning Technology For Data Streams INTEGRATED WITH TARSK AND KAFKA"),
            std::string::npos);
  EXPECT_NE(err.find(std::string(102, '*')), std::string::npos);
  EXPECT_NE(
      err.find("-->ZOLT is running on Windows (amd64) and Listening on 127.0.0.1 port " + std::to_string(zolt.Port())),
      std::string::npos)
      << err;
  EXPECT_FALSE(std::filesystem::exists(zolt.Path("zolt.txt")));  // an explicit host needs no discovery
}

// Clearing zolt_env means no settings file is written, and the zoltlogs folder is made in advance
// so the server's mkdir finds it. Both conditions are reported, yet Started() must still succeed.
TEST(Shell, MissingSettingsFileAndExistingLogFolderOnlyWarn) {
  ZoltProcess::Options o;
  o.zolt_env.clear();
  std::string dir = zolttest::MakeTempDir();
  std::filesystem::create_directories(dir + "/zoltlogs");
  o.workdir = dir;
  {
    ZoltProcess zolt(o);
    ASSERT_TRUE(zolt.Started()) << zolt.StartError();
    std::string out = zolt.Stdout();
    EXPECT_NE(out.find("WARN [main - mkdir zoltlogs: file exists]"), std::string::npos) << out;
    EXPECT_NE(out.find("ERROR [EnvFileValue - open zolt.env: no such file or directory]"), std::string::npos) << out;
  }
  // This runs after the inner block, so the process is destroyed before its working directory is
  // removed.
  zolttest::RemoveTree(dir);
}

// The help argument makes the binary print its help text and exit with 255. No zolt.txt may
// appear, so help never reaches address discovery.
TEST(Shell, HelpScreenExitsWith255AndServesNothing) {
  std::string dir = zolttest::MakeTempDir();
  auto r = zolttest::RunZolt({"help"}, dir, 20);
  EXPECT_EQ(r.exit_status, 255);
  EXPECT_NE(r.out.find("*********  Welcome to Plexaprediction for the Edge (ZOLT) Help Screen *************"),
            std::string::npos)
      << r.out;
  for (const char* word : {"csvfile", "depvar", "modelsearchtuner", "algokey", "inputdata", "/getalgokeys?algokey=all",
                           "constraints", "a1constype", "epsilon", "secure"})
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
  EXPECT_FALSE(std::filesystem::exists(dir + "/zolt.txt"));
  zolttest::RemoveTree(dir);
}

TEST(Shell, DiscoveryWritesZoltTxtAndListensOnTheDiscoveredPort) {
  struct Case {
    std::vector<std::string> args;
    std::string zolt_env;
  } cases[] = {
      {{"localhost", "9000"}, "TARSKDEBUG=1\n"},        // the port 9000 is replaced
      {{"a", "9000", "1", "extra"}, "TARSKDEBUG=1\n"},  // four arguments: all ignored
      {{"ignored"}, "KUBERNETES=1\n"},                  // container mode with an empty host
  };
  for (const auto& c : cases) {
    ZoltProcess::Options o;
    o.args = c.args;
    o.zolt_env = c.zolt_env;
    ZoltProcess zolt(o);
    // The port is only known once zolt.txt is read, so this checks that the process is alive
    // rather than that it answers.
    ASSERT_TRUE(zolt.Running()) << zolt.Stderr();
    std::string txt;
    ASSERT_TRUE(WaitFor([&] {
      txt = zolttest::ReadText(zolt.Path("zolt.txt"));
      // Polls until a comma appears, so a file caught empty or half-written is read again.
      return txt.find(',') != std::string::npos;
    }));
    std::string host = txt.substr(0, txt.find(','));
    // The host is the text before the first comma and the port the text after it. In container
    // mode ",41234" gives host "" and port 41234.
    int port = std::stoi(txt.substr(txt.find(',') + 1));
    EXPECT_NE(port, 9000);
    EXPECT_EQ(txt, host + "," + std::to_string(port));  // no line end
    // Masking with perms::all keeps only the nine rwx bits, which must be read-write for owner,
    // group and others.
    EXPECT_EQ(std::filesystem::status(zolt.Path("zolt.txt")).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0666));
    EXPECT_TRUE(WaitFor([&] { return ListeningOn(port); })) << "nothing listens on port " << port;
    EXPECT_TRUE(WaitFor([&] {
      return zolt.Stderr().find("Listening on " + host + " port " + std::to_string(port)) != std::string::npos;
    }));
    if (host.empty() || IsLoopback(host)) {  // only ever talk to loopback
      auto r = zolttest::HttpGet(port, "/areyoubusy", 5);
      EXPECT_EQ(r.body.rfind("zolt,no," + host + "," + std::to_string(port) + ",Windows,", 0), 0u) << r.body;
    }
  }
}

TEST(Shell, ExplicitAddressKeepsThePortAndSecureOtherThanOneIsPlain) {
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, std::vector<std::string>{"2"}}) {
    int port = zolttest::FreeLoopbackPort();
    ZoltProcess::Options o;
    o.args = {"0.0.0.0", std::to_string(port)};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    // Tells the fixture which port to poll, since the server is given this port and skips
    // discovery.
    o.port = port;
    ZoltProcess zolt(o);
    ASSERT_TRUE(zolt.Started()) << zolt.StartError();
    auto r = zolt.Get("/areyoubusy");
    EXPECT_EQ(r.body.rfind("zolt,no,0.0.0.0," + std::to_string(port) + ",Windows,", 0), 0u) << r.body;
    EXPECT_FALSE(std::filesystem::exists(zolt.Path("zolt.txt")));
  }
}

// A second instance bound to the same host and port must exit with 1 and report "address already
// in use", while the first keeps answering.
TEST(Shell, AddressInUseExitsWithStatus1) {
  ZoltProcess first;
  ASSERT_TRUE(first.Started()) << first.StartError();
  std::string dir = zolttest::MakeTempDir();
  auto r = zolttest::RunZolt({"127.0.0.1", std::to_string(first.Port())}, dir, 20);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("address already in use"), std::string::npos) << r.err;
  EXPECT_EQ(first.Get("/areyoubusy").status, 200);  // the first one is untouched
  zolttest::RemoveTree(dir);
}

// Creates one self-signed P-256 certificate per suite, valid for the name localhost and the IP
// 127.0.0.1. Each test copies it under the file names it needs.
class Https : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = zolttest::MakeTempDir("zolt-certs-");
    auto r = zolttest::RunCommand(
        "cd " + certs_ +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout key.pem"
        " -out cert.pem -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1");
    ASSERT_EQ(r.exit_status, 0) << r.err;
  }
  static void TearDownTestSuite() { zolttest::RemoveTree(certs_); }

  static std::string Curl(const std::string& opts, int port, int* status) {
    auto r = zolttest::RunCommand("curl -s -m 10 --cacert " + certs_ + "/cert.pem " + opts +
                                  " https://127.0.0.1:" + std::to_string(port) + "/areyoubusy");
    *status = r.exit_status;
    return r.out;
  }

  static std::string certs_;
};
std::string Https::certs_;

// The certificate and key are copied under the default names, and the third argument "1" turns on
// HTTPS. curl is retried until it exits with 0, since the server takes a moment to listen.
TEST_F(Https, ServesTls13OnlyWithTheDefaultCertificateFiles) {
  std::string dir = zolttest::MakeTempDir();
  std::filesystem::copy_file(certs_ + "/cert.pem", dir + "/client.cer.pem");
  std::filesystem::copy_file(certs_ + "/key.pem", dir + "/client.key.pem");
  int port = zolttest::FreeLoopbackPort();
  ZoltProcess::Options o;
  o.workdir = dir;
  o.args = {"127.0.0.1", std::to_string(port), "1"};
  ZoltProcess zolt(o);  // not polled: the fixture speaks plain HTTP
  int st = -1;
  std::string body;
  ASSERT_TRUE(WaitFor([&] {
    body = Curl("", port, &st);
    return st == 0;
  })) << zolt.Stderr();
  // MAINHOST is the host argument; the listener is the -addr default ":port".
  EXPECT_EQ(body, "zolt,no,127.0.0.1," + std::to_string(port) + ",Windows," + Canonical(dir) + "/127.0.0.1");
  // Caps the client at TLS 1.2. A non-zero exit shows the server offers nothing below TLS 1.3.
  Curl("--tls-max 1.2", port, &st);
  EXPECT_NE(st, 0) << "TLS 1.2 must be refused";
  // The default address listens on IPv6 too (where the machine has it).
  if (zolttest::RunCommand("test -e /proc/net/if_inet6 && grep -q '^0*1 ' /proc/net/if_inet6").exit_status == 0) {
    auto v6 = zolttest::RunCommand("curl -s -m 10 -k -g https://[::1]:" + std::to_string(port) + "/areyoubusy");
    EXPECT_EQ(v6.out, body) << v6.err;
  }
  EXPECT_NE(zolt.Stdout().find("INFO [HTTPS secure connection will be used.  Use HTTPS to connect to ZOLT.]"),
            std::string::npos);
  // A plain HTTP request to the TLS listener must not get a 200 reply.
  auto plain = zolttest::HttpGet(port, "/areyoubusy", 5);
  EXPECT_NE(plain.status, 200);
  // Stops the process before its working directory is deleted.
  zolt.Stop();
  zolttest::RemoveTree(dir);
}

// The certificate comes from a non-default file named by -certfile, while the key keeps its
// default name. The listening address comes from -addr.
TEST_F(Https, AddrAndCertfileOptions) {
  std::string dir = zolttest::MakeTempDir();
  std::filesystem::copy_file(certs_ + "/cert.pem", dir + "/server.pem");
  std::filesystem::copy_file(certs_ + "/key.pem", dir + "/client.key.pem");
  int port = zolttest::FreeLoopbackPort();
  ZoltProcess::Options o;
  o.workdir = dir;
  o.args = {"-addr=127.0.0.1:" + std::to_string(port), "-certfile=server.pem", "1"};
  ZoltProcess zolt(o);
  int st = -1;
  EXPECT_TRUE(WaitFor([&] {
    Curl("", port, &st);
    return st == 0;
  })) << zolt.Stderr();
  zolt.Stop();
  zolttest::RemoveTree(dir);
}

// With a client CA set, only clients holding a certificate that CA signed get
// an answer; a missing or self-signed client certificate ends the handshake.
TEST_F(Https, AClientCaAdmitsOnlyTheCertificatesItSigned) {
  std::string dir = zolttest::MakeTempDir();
  std::filesystem::copy_file(certs_ + "/cert.pem", dir + "/client.cer.pem");
  std::filesystem::copy_file(certs_ + "/key.pem", dir + "/client.key.pem");
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // Makes a CA, a caller certificate signed by that CA through a signing request, and an unrelated
  // self-signed stranger. -CAcreateserial writes the serial file the signing step needs.
  auto made = zolttest::RunCommand(
      "cd " + dir + " && openssl req -x509" + ec + " -keyout ca.key -out ca.pem -days 2 -subj /CN=callers-ca" +
      " && openssl req" + ec + " -keyout caller.key -out caller.csr -subj /CN=caller" +
      " && openssl x509 -req -in caller.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out caller.pem -days 2" +
      " && openssl req -x509" + ec + " -keyout stranger.key -out stranger.pem -days 2 -subj /CN=stranger");
  ASSERT_EQ(made.exit_status, 0) << made.err;
  int port = zolttest::FreeLoopbackPort();
  ZoltProcess::Options o;
  o.workdir = dir;
  // TLSCLIENTCA names the CA file whose signatures the server accepts from clients.
  o.zolt_env = "TARSKDEBUG=0\nTLSCLIENTCA=" + dir + "/ca.pem\n";
  o.args = {"127.0.0.1", std::to_string(port), "1"};
  ZoltProcess zolt(o);
  const std::string caller = "--cert " + dir + "/caller.pem --key " + dir + "/caller.key";
  int st = -1;
  std::string body;
  // Retries with the signed caller certificate until the server is up, so later refusals cannot be
  // blamed on start-up.
  ASSERT_TRUE(WaitFor([&] {
    body = Curl(caller, port, &st);
    return st == 0;
  })) << zolt.Stderr();
  EXPECT_EQ(body.rfind("zolt,", 0), 0u) << body;
  const struct {
    const char* who;
    std::string opts;
  } refused[] = {{"no certificate", ""}, {"self-signed", "--cert " + dir + "/stranger.pem --key " + dir + "/stranger.key"}};
  // Both refusals need a non-zero curl exit and an empty body, showing the handshake ended before
  // any reply.
  for (const auto& r : refused) {
    body = Curl(r.opts, port, &st);
    EXPECT_NE(st, 0) << r.who;
    EXPECT_EQ(body, "") << r.who;
  }
  zolt.Stop();
  zolttest::RemoveTree(dir);
}

// The first run has no certificate files at all and must name client.cer.pem in its error. The
// second has unparsable certificate text beside a valid key, and both must exit with 1.
TEST_F(Https, MissingOrBadCertificateExitsWithStatus1) {
  std::string dir = zolttest::MakeTempDir();
  std::string port = std::to_string(zolttest::FreeLoopbackPort());
  auto missing = zolttest::RunZolt({"127.0.0.1", port, "1"}, dir, 20);
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_NE(missing.err.find("client.cer.pem"), std::string::npos) << missing.err;

  zolttest::WriteText(dir + "/client.cer.pem", "not a certificate\n");
  std::filesystem::copy_file(certs_ + "/key.pem", dir + "/client.key.pem");
  auto bad = zolttest::RunZolt({"127.0.0.1", port, "1"}, dir, 20);
  EXPECT_EQ(bad.exit_status, 1);
  zolttest::RemoveTree(dir);
}

}  // namespace
