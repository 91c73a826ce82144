/*
 * Turns the shared settings store into librdkafka configuration and opens checked reader clients
 * from it. getkafkasaslconfig normalises a copy of the settings, picks the codec, and adds SASL
 * and TLS properties only for a cloud cluster with both credentials; getClient and getMaster build
 * that configuration and open a client that must answer a ping. RefreshStreamSettings and
 * LoadTarskSecurity pull values from the config file or from tarsk.db beside it and write them
 * back through store::UpdateSettings, whose snapshot they return.
 */
#include "stream/kafka_settings.h"
#include "platform/parse.h"

#include <cctype>
#include <chrono>

#include "store/registry.h"
#include "platform/consolelog.h"
#include "platform/tlsfiles.h"

namespace zolt::stream {

using platform::Level;
using platform::Stamp;

namespace {

// Bound on the ping that OpenChecked requires before a client is handed out.
constexpr std::chrono::milliseconds kConnectCheck{10'000};

void Line(Level level, const std::string& m) { platform::Log(level, Stamp::Long, m); }

// COMPRESSIONTYPE (compared in lower case) -> librdkafka codec and canonical text.
struct Codec {
  const char* codec;
  const char* canonical;
};
// Any unknown or empty type becomes no compression: "Snappy" gives snappy/SNAPPY, "zstd" gives
// none/NONE.
Codec CodecOf(const std::string& compressiontype) {
  const std::string c = platform::Lower(compressiontype);
  if (c == "snappy") return {"snappy", "SNAPPY"};
  if (c == "lz4") return {"lz4", "LZ4"};
  if (c == "gzip") return {"gzip", "GZIP"};
  return {"none", "NONE"};
}

// SASLMECHANISM (exact) -> librdkafka mechanism. Anything else is PLAIN, the
// client default, never a mechanism that would run outside programs.
const char* MechanismOf(const std::string& saslmechanism) {
  // Matched exactly: "scram512" falls through to PLAIN.
  if (saslmechanism == "SCRAM512") return "SCRAM-SHA-512";
  if (saslmechanism == "SCRAM256") return "SCRAM-SHA-256";
  return "PLAIN";
}

// The key location is set only together with a certificate, and verification plus host name
// checking are always switched on, even when no CA file is given.
void AddTls(KafkaConfig& cfg, const TLSConfig& tls) {
  if (!tls.certfile.empty()) {
    cfg["ssl.certificate.location"] = tls.certfile;
    cfg["ssl.key.location"] = tls.keyfile;
  }
  if (!tls.cafile.empty()) cfg["ssl.ca.location"] = tls.cafile;
  cfg["enable.ssl.certificate.verification"] = "true";
  cfg["ssl.endpoint.identification.algorithm"] = "https";  // the broker's host name must match
}

// Directory part of a path: "/a/b/c.conf" gives "/a/b", "/c.conf" gives "/", and a bare name gives
// ".".
std::string Folder(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

platform::Result<std::unique_ptr<stream::kafka::KafkaClient>> OpenChecked(const std::string& kafkacluster,
                                                                      KafkaConfig cfg) {
  stream::kafka::AddReaderProperties(cfg);
  auto c =
      stream::kafka::KafkaClient::Create(stream::kafka::KafkaClient::Role::Reader, stream::kafka::SplitBrokers(kafkacluster), cfg);
  // A client that fails its ping is dropped, so callers get either a working client or an error,
  // never both.
  if (!c.err) c.err = c.value->Ping(kConnectCheck);
  if (c.err) c.value.reset();
  return c;
}

// An empty snapshot means the current shared settings.
store::SettingsSnapshot OrCurrent(const store::SettingsSnapshot& s) { return s ? s : store::CurrentSettings(); }

}  // namespace

platform::Result<TLSConfig> NewTLSConfig(const std::string& clientCertFile, const std::string& clientKeyFile,
                                         const std::string& caCertFile) {
  platform::Result<TLSConfig> r;
  Line(Level::Info, "NewTLSConfig ZOLT Generating TLS configurations");
  // The certificate/key pair is checked before the CA file is read; either failure logs the reason
  // and returns with err set.
  if (platform::Error e = platform::CheckCertificatePair(clientCertFile, clientKeyFile)) {
    Line(Level::Error, "NewTLSConfig ZOLT Cannot config TLS - " + e.text());
    r.err = e;
    return r;
  }
  r.value.certfile = clientCertFile;
  r.value.keyfile = clientKeyFile;
  auto ca = platform::CountPemCertificates(caCertFile);
  if (ca.err) {
    Line(Level::Error, "NewTLSConfig ZOLT Cannot cannot read cert file- " + ca.err.text());
    r.err = ca.err;
    return r;
  }
  r.value.cafile = caCertFile;
  return r;
}

// Fills the two defaults and canonicalises COMPRESSIONTYPE; running it twice changes nothing,
// which the comparison in the one-argument getkafkasaslconfig relies on.
void NormaliseStreamSettings(store::Settings& s) {
  if (s.SASLMECHANISM.empty()) s.SASLMECHANISM = "PLAIN";
  if (s.ONPREM.empty()) s.ONPREM = "0";
  s.COMPRESSIONTYPE = CodecOf(s.COMPRESSIONTYPE).canonical;
}

KafkaConfig getkafkasaslconfig(const store::Settings& in, int enabletls) {
  store::Settings s = in;
  NormaliseStreamSettings(s);
  // ONPREM "0", which an empty field also becomes, means a cloud cluster.
  const bool cloud = s.ONPREM == "0";
  const bool user = !s.CLOUD_USERNAME.empty(), password = !s.CLOUD_PASSWORD.empty();
  const bool secure = cloud && user && password;
  if (cloud && !user && !password) Line(Level::Info, "getkafkasaslconfig TLS DISABLED");
  const bool sasl_shape = (user && password) || cloud;
  const bool tls = enabletls == 1;
  TLSConfig material;
  if (tls) material = NewTLSConfig(s.SSL_CLIENT_CERT_FILE, s.SSL_CLIENT_KEY_FILE, s.SSL_SERVER_CERT_FILE).value;

  KafkaConfig cfg;
  cfg["broker.version.fallback"] = "1.0.0";
  cfg["api.version.request"] = "true";
  // Set in every case except TLS on a cluster with neither cloud nor both credentials, e.g. ONPREM
  // 1, no user, enabletls 1.
  if (sasl_shape || !tls) cfg["socket.connection.setup.timeout.ms"] = "30000";
  cfg["compression.codec"] = CodecOf(s.COMPRESSIONTYPE).codec;
  if (!cloud && tls)
    Line(Level::Warn, "getkafkasaslconfig TLS is not used: the cluster is on premises (ONPREM=" + s.ONPREM + ")");
  // Security properties appear only for a cloud cluster with both user and password; an
  // on-premises cluster with credentials gets none of them.
  if (sasl_shape && secure) {
    cfg["security.protocol"] = tls ? "SASL_SSL" : "SASL_PLAINTEXT";
    cfg["sasl.mechanisms"] = MechanismOf(s.SASLMECHANISM);
    cfg["sasl.username"] = s.CLOUD_USERNAME;
    cfg["sasl.password"] = s.CLOUD_PASSWORD;
    if (tls)
      AddTls(cfg, material);
    else
      Line(Level::Warn, "getkafkasaslconfig SASL without TLS: credentials travel unencrypted");
  }
  return cfg;
}

KafkaConfig getkafkasaslconfig(int enabletls) {
  store::SettingsSnapshot s = store::CurrentSettings();
  store::Settings normal = *s;
  NormaliseStreamSettings(normal);
  // The shared store is rewritten only when normalising would change one of the three fields, so
  // settled settings cause no update.
  if (normal.SASLMECHANISM != s->SASLMECHANISM || normal.ONPREM != s->ONPREM ||
      normal.COMPRESSIONTYPE != s->COMPRESSIONTYPE)
    s = store::UpdateSettings(NormaliseStreamSettings);
  return getkafkasaslconfig(*s, enabletls);
}

platform::Result<std::unique_ptr<stream::kafka::KafkaClient>> getClient(const std::string& kafkacluster, int enabletls,
                                                                    const store::SettingsSnapshot& settings) {
  // Any enabletls other than 1 counts as 0.
  KafkaConfig cfg = getkafkasaslconfig(*OrCurrent(settings), enabletls == 1 ? 1 : 0);
  platform::LogDebug(Level::Info, Stamp::Long, "getClient");
  // Unlike getMaster, this client turns TCP keepalive off.
  cfg["socket.keepalive.enable"] = "false";
  auto c = OpenChecked(kafkacluster, cfg);
  if (c.err) Line(Level::Error, "getClient Cannot create client on " + kafkacluster + " - " + c.err.text());
  return c;
}

platform::Result<std::unique_ptr<stream::kafka::KafkaClient>> getMaster(const std::string& kafkacluster, int enabletls,
                                                                    const store::SettingsSnapshot& settings) {
  KafkaConfig cfg = getkafkasaslconfig(*OrCurrent(settings), enabletls == 1 ? 1 : 0);
  Line(Level::Info, "getMaster");
  auto c = OpenChecked(kafkacluster, cfg);
  if (c.err) Line(Level::Error, "getMaster Error getting Consumer");
  return c;
}

store::SettingsSnapshot RefreshStreamSettings(const std::string& tarskconfigfile, int enabletls) {
  store::Settings local = *store::CurrentSettings();
  local.SASLMECHANISM = store::FileSettingValue("SASLMECHANISM", tarskconfigfile);
  local.ONPREM = store::FileSettingValue("ONPREM", tarskconfigfile);
  NormaliseStreamSettings(local);
  // The producer configuration is derived from the local copy, so it already reflects the file's
  // SASLMECHANISM and ONPREM that the same update writes.
  const KafkaConfig producer = getkafkasaslconfig(local, enabletls);
  const std::string logtopic = store::FileSettingValue("LOGSTREAMTOPIC", tarskconfigfile);
  const std::string servers = store::FileSettingValue("KAFKA_CONNECT_BOOTSTRAP_SERVERS", tarskconfigfile);
  return store::UpdateSettings([&](store::Settings& s) {
    s.SASLMECHANISM = local.SASLMECHANISM;
    s.ONPREM = local.ONPREM;
    s.COMPRESSIONTYPE = local.COMPRESSIONTYPE;
    s.Mainproducerconfig = producer;
    s.LOGSTREAMTOPIC = logtopic;
    s.KAFKA_CONNECT_BOOTSTRAP_SERVERS = servers;
  });
}

TarskSecurity LoadTarskSecurity(const std::string& handlername, const std::string& tarskconfigfile, int enabletls) {
  TarskSecurity out;
  out.settings = store::CurrentSettings();
  // Nothing is read when TLS is not asked for or a client certificate is already set; the current
  // snapshot is returned as is.
  if (enabletls != 1 || !out.settings->SSL_CLIENT_CERT_FILE.empty()) return out;
  const std::string store = Folder(tarskconfigfile) + "/tarsk.db";
  auto read = [&](const char* name) {
    return store::registry::Opendb(store, name, store::registry::kReadSetting, "").value;
  };
  const std::string cert = read("SSL_CLIENT_CERT_FILE"), key = read("SSL_CLIENT_KEY_FILE"),
                    ca = read("SSL_SERVER_CERT_FILE"), user = read("CLOUD_USERNAME"), password = read("CLOUD_PASSWORD");
  // The five values are stored even when some are empty, before the check below rejects the
  // request.
  out.settings = store::UpdateSettings([&](store::Settings& s) {
    s.SSL_CLIENT_CERT_FILE = cert;
    s.SSL_CLIENT_KEY_FILE = key;
    s.SSL_SERVER_CERT_FILE = ca;
    s.CLOUD_USERNAME = user;
    s.CLOUD_PASSWORD = password;
  });
  if (cert.empty() || key.empty() || ca.empty()) {
    Line(Level::Error, handlername + " Invalid certificates");
    out.ok = false;
    out.reply = R"({"ERROR":"ZOLT Invalid certificates."})";
    return out;
  }
  platform::LogDebug(Level::Info, Stamp::Long, handlername + " ZOLT SSL/TLS enabled");
  return out;
}

}  // namespace zolt::stream
