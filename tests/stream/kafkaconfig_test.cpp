// Client settings: the property map for each cluster shape, the TLS files, and
// one real TLS handshake of a configured client against openssl s_server.
#include "stream/kafka_settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "stream/kafka/client.h"
#include "platform/consolelog.h"
#include "support/zolt_process.h"

using namespace zolt;

namespace {

using stream::kafka::KafkaConfig;

// Looks a key up in the property map and returns the literal "<unset>" when it is absent, so the
// case tables can state "not set" as an ordinary expected string.
std::string Get(const KafkaConfig& c, const std::string& k) {
  auto it = c.find(k);
  return it == c.end() ? "<unset>" : it->second;
}

// One row of the shape table: the settings fed in (ONPREM, user, password, mechanism, the TLS
// flag), then the three properties expected back and whether the INFO "TLS DISABLED" line must be
// logged.
struct ShapeCase {
  const char* name;
  std::string onprem, user, password, mechanism;
  int enabletls;
  std::string protocol, mechanisms, username;  // expected; "<unset>" when absent
  bool tls_disabled_line;
};

// The cases of the client settings, as property maps.
TEST(Getkafkasaslconfig, ShapesByClusterAndCredentials) {
  // In these rows SASL is set only when ONPREM is not "1" and both user and password are present.
  // The TLS flag then picks the protocol: "cloud SCRAM256 with TLS" gives SASL_SSL, and the same
  // credentials with flag 0 give SASL_PLAINTEXT. Mechanism names are matched exactly: "scram512"
  // and "GSSAPI" both fall back to PLAIN. The TLS DISABLED line appears only in the rows with no
  // user name.
  const std::vector<ShapeCase> cases = {
      {"onprem with credentials: no SASL, no TLS", "1", "u", "p", "PLAIN", 1, "<unset>", "<unset>", "<unset>", false},
      {"cloud, only a user name: SASL off, no line", "0", "u", "", "PLAIN", 0, "<unset>", "<unset>", "<unset>", false},
      {"cloud, no credentials: SASL off and the line", "0", "", "", "", 0, "<unset>", "<unset>", "<unset>", true},
      {"empty ONPREM is a cloud cluster", "", "", "", "", 0, "<unset>", "<unset>", "<unset>", true},
      {"cloud PLAIN", "0", "u", "p", "PLAIN", 0, "SASL_PLAINTEXT", "PLAIN", "u", false},
      {"cloud SCRAM512", "0", "u", "p", "SCRAM512", 0, "SASL_PLAINTEXT", "SCRAM-SHA-512", "u", false},
      {"cloud SCRAM256 with TLS", "0", "u", "p", "SCRAM256", 1, "SASL_SSL", "SCRAM-SHA-256", "u", false},
      {"lower-case mechanism: PLAIN, the client default", "0", "u", "p", "scram512", 0, "SASL_PLAINTEXT", "PLAIN", "u",
       false},
      {"unknown mechanism: PLAIN", "0", "u", "p", "GSSAPI", 0, "SASL_PLAINTEXT", "PLAIN", "u", false},
  };
  // Each row builds a fresh Settings value, so nothing carries from one row to the next;
  // SCOPED_TRACE labels any failure with the row's name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::Settings s;
    s.ONPREM = c.onprem;
    s.CLOUD_USERNAME = c.user;
    s.CLOUD_PASSWORD = c.password;
    s.SASLMECHANISM = c.mechanism;
    // The capture must exist before the call so that it collects every log line the call writes.
    platform::ConsoleCapture cap;
    // This overload takes the settings and the TLS flag as arguments rather than reading the
    // process-wide settings.
    KafkaConfig cfg = stream::getkafkasaslconfig(s, c.enabletls);
    EXPECT_EQ(Get(cfg, "security.protocol"), c.protocol);
    EXPECT_EQ(Get(cfg, "sasl.mechanisms"), c.mechanisms);
    EXPECT_EQ(Get(cfg, "sasl.username"), c.username);
    // The fallback version is expected in every shape, including the ones that set no SASL
    // properties.
    EXPECT_EQ(Get(cfg, "broker.version.fallback"), "1.0.0");
    // Compares presence with the row's flag, so the check fails both when the line is missing and
    // when it appears in a row that should not log it.
    EXPECT_EQ(cap.Text().find("INFO [getkafkasaslconfig TLS DISABLED]") != std::string::npos, c.tls_disabled_line);
    // The password followed by "]" must never reach the log. With an empty password a different
    // one-byte needle is searched, so the check does not shrink to searching for a lone "]".
    EXPECT_EQ(cap.Text().find(c.password.empty() ? "\x01" : c.password + "]"), std::string::npos);
  }
}

// Two warning paths: SASL enabled with the TLS flag 0, and the TLS flag 1 ignored because ONPREM
// is "1".
TEST(Getkafkasaslconfig, WarnsWhenCredentialsTravelInClearOrTlsIsDropped) {
  store::Settings s;
  s.ONPREM = "0";
  s.CLOUD_USERNAME = "u";
  s.CLOUD_PASSWORD = "p";
  {
    // Kept in an inner block so that this capture ends before the second call, and each warning is
    // looked for only in its own output.
    platform::ConsoleCapture cap;
    stream::getkafkasaslconfig(s, 0);
    EXPECT_NE(cap.Text().find("WARN [getkafkasaslconfig SASL without TLS: credentials travel unencrypted]"),
              std::string::npos);
  }
  // ONPREM "1" with an empty password is the shape that sets no SASL. Asking for TLS there
  // produces a warning instead of a protocol.
  s.ONPREM = "1";
  s.CLOUD_PASSWORD.clear();  // the plain shape
  platform::ConsoleCapture cap;
  KafkaConfig cfg = stream::getkafkasaslconfig(s, 1);
  EXPECT_NE(cap.Text().find("WARN [getkafkasaslconfig TLS is not used: the cluster is on premises (ONPREM=1)]"),
            std::string::npos);
  // Even with the TLS flag set, no security.protocol is written for this shape.
  EXPECT_EQ(Get(cfg, "security.protocol"), "<unset>");
  EXPECT_EQ(Get(cfg, "socket.connection.setup.timeout.ms"), "<unset>");  // left at the client default here
}

// Each row maps the setting text to the codec property and to the canonical value written back
// into the settings. For example "SnAppy" gives codec "snappy" and the setting becomes "SNAPPY".
// "zstd", the empty text and "ERROR" all end up as "none"/"NONE", so matching ignores case and
// zstd is not among the accepted names.
TEST(Getkafkasaslconfig, CompressionByTableAndCanonicalSetting) {
  const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> cases = {
      {"none", {"none", "NONE"}}, {"SnAppy", {"snappy", "SNAPPY"}}, {"lz4", {"lz4", "LZ4"}},
      {"GZIP", {"gzip", "GZIP"}}, {"zstd", {"none", "NONE"}},       {"", {"none", "NONE"}},
      {"ERROR", {"none", "NONE"}}};
  // The one-argument overload reads and writes the process-wide settings, so a snapshot is kept
  // here and put back at the end of the test.
  const auto saved = store::CurrentSettings();
  for (const auto& [setting_text, want] : cases) {
    const std::string setting = setting_text;  // clang 14 cannot capture a structured binding
    SCOPED_TRACE(setting);
    // ONPREM "1" keeps SASL and TLS out of the map, so only compression changes from one row to
    // the next.
    store::UpdateSettings([&](store::Settings& s) {
      s.COMPRESSIONTYPE = setting;
      s.ONPREM = "1";
    });
    platform::ConsoleCapture cap;
    // Reads CurrentSettings itself; the next checks show it also rewrites COMPRESSIONTYPE there.
    KafkaConfig cfg = stream::getkafkasaslconfig(0);
    EXPECT_EQ(Get(cfg, "compression.codec"), want.first);
    EXPECT_EQ(store::CurrentSettings()->COMPRESSIONTYPE, want.second);
    // The setup timeout is set on this path, while the explicit-settings call in the test above
    // leaves it unset.
    EXPECT_EQ(Get(cfg, "socket.connection.setup.timeout.ms"), "30000");
  }
  // Restores the snapshot so later tests see the settings as they were before this test.
  store::UpdateSettings([&](store::Settings& s) { s = *saved; });
}

// Empty SASLMECHANISM and ONPREM are replaced by "PLAIN" and "0" in the stored settings. This
// matches the row in which an empty ONPREM counts as a cloud cluster.
TEST(Getkafkasaslconfig, WritesTheDefaultsIntoTheSettings) {
  const auto saved = store::CurrentSettings();
  store::UpdateSettings([](store::Settings& s) {
    s.SASLMECHANISM.clear();
    s.ONPREM.clear();
  });
  platform::ConsoleCapture cap;
  stream::getkafkasaslconfig(0);
  EXPECT_EQ(store::CurrentSettings()->SASLMECHANISM, "PLAIN");
  EXPECT_EQ(store::CurrentSettings()->ONPREM, "0");
  store::UpdateSettings([&](store::Settings& s) { s = *saved; });
}

// A plain split on ",": the space before "b:2" is kept, and an empty input gives one empty element
// rather than an empty vector.
TEST(SplitBrokers, SplitsOnCommasWithoutTrimming) {
  EXPECT_EQ(stream::kafka::SplitBrokers("a:1,b:2"), (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(stream::kafka::SplitBrokers("a:1, b:2"), (std::vector<std::string>{"a:1", " b:2"}));
  EXPECT_EQ(stream::kafka::SplitBrokers(""), (std::vector<std::string>{""}));
}

// Certificates made by openssl for this test: a CA, a client pair and two
// server pairs (one for 127.0.0.1, one for another host name).
class TlsFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = zolttest::MakeTempDir("zolt-tls-");
    const std::string script = "cd " + dir_ + R"( && set -e
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=zolt-test-ca 2>/dev/null
mk() { openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout $1.key -out $1.csr -subj /CN=$2 2>/dev/null
  printf "subjectAltName=$3\n" > $1.ext
  openssl x509 -req -in $1.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $1.pem -days 2 -extfile $1.ext 2>/dev/null; }
mk client zolt-client DNS:zolt-client
mk server 127.0.0.1 IP:127.0.0.1
mk other other.example DNS:other.example
)";
    auto r = zolttest::RunCommand(script, 60);
    ok_ = r.exit_status == 0;
  }
  // Removes the directory with everything in it, including the server logs and pid files that the
  // handshake test writes there.
  static void TearDownTestSuite() { zolttest::RemoveTree(dir_); }
  // Path of a file inside the suite's temporary directory.
  static std::string P(const std::string& n) { return dir_ + "/" + n; }
  // These are static so that the suite setup and every test share the same directory and result.
  static inline std::string dir_;
  static inline bool ok_ = false;
};

// Besides its error, NewTLSConfig returns how far loading got. For "unreadable CA" the pair loads,
// so certfile is set while cafile stays empty. A missing key or a key from another pair leaves
// both fields empty.
TEST_F(TlsFiles, NewTLSConfigLoadsAPairAndTheCaFile) {
  ASSERT_TRUE(ok_);
  struct Case {
    const char* name;
    std::string cert, key, ca;
    bool err;
    std::string certfile, cafile, line;
  };
  const std::vector<Case> cases = {
      {"valid", P("client.pem"), P("client.key"), P("ca.pem"), false, P("client.pem"), P("ca.pem"),
       "INFO [NewTLSConfig ZOLT Generating TLS configurations]"},
      {"missing key", P("client.pem"), P("nokey.key"), P("ca.pem"), true, "", "",
       "ERROR [NewTLSConfig ZOLT Cannot config TLS - open " + P("nokey.key") + ": no such file or directory]"},
      {"key of another pair", P("client.pem"), P("server.key"), P("ca.pem"), true, "", "",
       "ERROR [NewTLSConfig ZOLT Cannot config TLS - tls: private key does not match public key]"},
      {"unreadable CA", P("client.pem"), P("client.key"), P("noca.pem"), true, P("client.pem"), "",
       "ERROR [NewTLSConfig ZOLT Cannot cannot read cert file- open " + P("noca.pem") + ": no such file or directory]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ConsoleCapture cap;
    auto r = stream::NewTLSConfig(c.cert, c.key, c.ca);
    // Only whether an error came back is compared, not its text; the text is checked through the
    // log line.
    EXPECT_EQ(static_cast<bool>(r.err), c.err);
    EXPECT_EQ(r.value.certfile, c.certfile);
    EXPECT_EQ(r.value.cafile, c.cafile);
    // On failure the whole captured log is printed, so the line actually written can be seen.
    EXPECT_NE(cap.Text().find(c.line), std::string::npos) << cap.Text();
  }
}

// One TLS handshake of a client configured by getkafkasaslconfig against
// `openssl s_server -Verify 1` on loopback: the server sees the client
// certificate, and the client accepts only a server that the CA signed for the
// address it dialled.
TEST_F(TlsFiles, ConfiguredClientPresentsItsCertificateAndChecksTheServer) {
  // The cloud shape with credentials and the TLS flag 1 must yield SASL_SSL. Without it the
  // handshake below would not test the TLS files at all.
  ASSERT_TRUE(ok_);
  store::Settings s;
  s.ONPREM = "0";
  s.CLOUD_USERNAME = "u";
  s.CLOUD_PASSWORD = "p";
  s.SSL_CLIENT_CERT_FILE = P("client.pem");
  s.SSL_CLIENT_KEY_FILE = P("client.key");
  s.SSL_SERVER_CERT_FILE = P("ca.pem");
  platform::ConsoleCapture cap;
  KafkaConfig cfg = stream::getkafkasaslconfig(s, 1);
  ASSERT_EQ(Get(cfg, "security.protocol"), "SASL_SSL");

  // Two servers in turn: "server", whose certificate names the dialled IP, and "other", whose
  // certificate names another host, so that checking the server must fail.
  for (const std::string server : {"server", "other"}) {
    SCOPED_TRACE(server);
    // A fresh loopback port each time, so the second server does not collide with the first.
    const int port = zolttest::FreeLoopbackPort();
    const std::string log = P(server + ".log");
    // s_server runs in the background. "-Verify 1" makes it demand a client certificate, and
    // "-naccept 1" makes it exit after one connection. "timeout 8" bounds its life if the kill
    // below is never reached. Its output goes to the log, and its pid is written so it can be
    // stopped later.
    const std::string cmd = "cd " + dir_ + " && (timeout 8 openssl s_server -accept 127.0.0.1:" + std::to_string(port) +
                            " -cert " + server + ".pem -key " + server +
                            ".key -CAfile ca.pem -Verify 1 -naccept 1 -www " + "> " + log + " 2>&1 & echo $! > " +
                            server + ".pid)";
    ASSERT_EQ(zolttest::RunCommand(cmd).exit_status, 0);
    // Waits up to 50 × 0.1 s for the server to report ACCEPT before dialling. If that never
    // happens the loop simply ends, and the checks below fail instead.
    for (int i = 0; i < 50 && zolttest::ReadText(log).find("ACCEPT") == std::string::npos; ++i)
      zolttest::RunCommand("sleep 0.1");
    // A Reader client dialling the single loopback address with the configuration built above.
    auto client = stream::kafka::KafkaClient::Create(stream::kafka::KafkaClient::Role::Reader,
                                                 {"127.0.0.1:" + std::to_string(port)}, cfg);
    ASSERT_FALSE(client.err) << client.err.text();
    // Not a Kafka broker: the request fails either way; the handshake is what counts.
    EXPECT_TRUE(client.value->Ping(std::chrono::milliseconds(1500)));
    // Read before the reset, because the reset destroys the client that holds these errors.
    const std::string background = client.value->BackgroundErrors();
    // Destroys the client first, which ends the connection before the server is stopped.
    client.value.reset();
    // Errors are discarded because the server may already have exited after its one connection.
    // The short sleep lets the log settle before it is read.
    zolttest::RunCommand("kill $(cat " + P(server + ".pid") + ") 2>/dev/null; sleep 0.2");
    const std::string out = zolttest::ReadText(log);
    // Against the matching server the server logs the client's subject, and the client reports no
    // verify failure. Against "other" the client rejects the certificate, so the server never logs
    // the client subject and the client's errors name the failed verification.
    if (server == "server") {
      EXPECT_NE(out.find("CN = zolt-client"), std::string::npos) << out;
      EXPECT_EQ(background.find("certificate verify failed"), std::string::npos) << background;
    } else {
      EXPECT_EQ(out.find("CN = zolt-client"), std::string::npos) << out;
      EXPECT_NE(background.find("certificate verify failed"), std::string::npos) << background;
    }
  }
}

}  // namespace
