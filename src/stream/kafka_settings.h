#pragma once
// Kafka client settings of the stream endpoints: the property map every
// connection is made with, the TLS files, the two connection helpers and the
// refresh of the process-wide stream settings at the start of a stream request.
//
// Use from a stream handler (in this order):
//   auto s = RefreshStreamSettings(tarskconfigfile, enabletls);   // TARSK's settings file
//   auto sec = LoadTarskSecurity("tarsktraining", tarskconfigfile, enabletls);
//   if (!sec.ok) { res.Write(sec.reply); return; }
//   ... ReadPartitions(..., sec.settings) / Startproducer(brokers, s->Mainproducerconfig, ...)
#include <memory>
#include <string>

#include "stream/kafka/client.h"
#include "store/settings.h"
#include "platform/error.h"

namespace zolt::stream {

using stream::kafka::KafkaConfig;

// TLS material of a client: files that passed loading (empty: not used).
struct TLSConfig {
  std::string certfile;  // client certificate (PEM), with keyfile
  std::string keyfile;
  std::string cafile;  // trusted roots for the brokers' chains and host names
};

// Loads and checks the client certificate/key pair and the CA file. INFO
// "NewTLSConfig ZOLT Generating TLS configurations"; on a bad pair ERROR
// "NewTLSConfig ZOLT Cannot config TLS - " + reason and an empty config; on an
// unreadable CA file ERROR "NewTLSConfig ZOLT Cannot cannot read cert file- " +
// reason and the pair alone. The error is returned beside the config.
platform::Result<TLSConfig> NewTLSConfig(const std::string& clientCertFile, const std::string& clientKeyFile,
                                         const std::string& caCertFile);

// The client configuration for `settings` (no settings are written):
// protocol 1.0.0, 30 s connection set-up, compression by COMPRESSIONTYPE, SASL
// and TLS when the cluster is a cloud cluster with both credentials stored.
// An unknown SASLMECHANISM gives PLAIN. WARN lines when credentials would
// travel unencrypted or an on-premises cluster was asked for TLS.
KafkaConfig getkafkasaslconfig(const store::Settings& settings, int enabletls);
// The same on the current snapshot, after writing the defaults (SASLMECHANISM
// "PLAIN", ONPREM "0") and the canonical COMPRESSIONTYPE into the settings.
KafkaConfig getkafkasaslconfig(int enabletls);

// Fills the defaults and the canonical COMPRESSIONTYPE of `s` in place.
void NormaliseStreamSettings(store::Settings& s);

// A reading client on the ","-separated `kafkacluster`, checked by a metadata
// request bounded by 10 s. getClient: debug INFO "getClient", ERROR "getClient
// Cannot create client on " + cluster + " - " + reason. getMaster: INFO
// "getMaster", ERROR "getMaster Error getting Consumer". librdkafka has one
// handle for both roles: a client answers offset look-ups and reads partitions.
platform::Result<std::unique_ptr<stream::kafka::KafkaClient>> getClient(
    const std::string& kafkacluster, int enabletls, const store::SettingsSnapshot& settings = nullptr);
platform::Result<std::unique_ptr<stream::kafka::KafkaClient>> getMaster(
    const std::string& kafkacluster, int enabletls, const store::SettingsSnapshot& settings = nullptr);

// The stream settings step of a stream request: SASLMECHANISM and ONPREM from
// TARSK's settings file `tarskconfigfile` (already HTML-unescaped), then
// Mainproducerconfig = getkafkasaslconfig(enabletls), then LOGSTREAMTOPIC and
// KAFKA_CONNECT_BOOTSTRAP_SERVERS from the file. The file is read for this
// request only (its keys never enter the environment); the five values are
// published in one settings update, and the published snapshot is returned for
// the request to work on.
store::SettingsSnapshot RefreshStreamSettings(const std::string& tarskconfigfile, int enabletls);

struct TarskSecurity {
  bool ok = true;
  std::string reply;                   // the reply body when !ok
  store::SettingsSnapshot settings;  // the snapshot to work on
};
// Loading TARSK's security settings: when `enabletls` is 1 and no client
// certificate path is known yet, reads SSL_CLIENT_CERT_FILE,
// SSL_CLIENT_KEY_FILE, SSL_SERVER_CERT_FILE, CLOUD_USERNAME and CLOUD_PASSWORD
// from "<folder of tarskconfigfile>/tarsk.db" (read-only) and keeps them for the
// life of the process. A missing path: ERROR handler + " Invalid certificates"
// and ok = false with the reply {"ERROR":"ZOLT Invalid certificates."}.
TarskSecurity LoadTarskSecurity(const std::string& handlername, const std::string& tarskconfigfile, int enabletls);

}  // namespace zolt::stream
