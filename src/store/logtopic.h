#pragma once
// Service log messages: console lines that are also mirrored onto the stream
// platform's log topic. Every caller goes through Publish, which does nothing
// unless a log topic is set.
//
// The Kafka producer lives above this library (maintarsk); it installs itself
// with SetSender at start-up. Until then Publish builds the message and drops
// it, so training and optimisation work the same with or without Kafka.
#include <functional>
#include <map>
#include <string>

#include "platform/consolelog.h"

namespace zolt::store::logtopic {

// Kafka client settings of the producer, as key/value pairs.
using ProducerConfig = std::map<std::string, std::string>;

// Where one request's log lines go.
struct Target {
  std::string servers;            // KAFKA_CONNECT_BOOTSTRAP_SERVERS, comma-separated brokers
  std::string topic;              // LOGSTREAMTOPIC; empty: nothing is sent
  ProducerConfig producerconfig;  // Mainproducerconfig
  std::string host;               // this service's host (ZOLTHOST)
  int port = -1;                  // this service's port (ZOLTPORT)

  bool Enabled() const { return !topic.empty(); }
};

// {"MESSAGE":line,"SERVICE":"ZOLT","HOST":host,"PORT":port,"KAFKA_CONNECT_BOOTSTRAP_SERVERS":servers}
// without blanks or line breaks.
std::string Message(const Target& target, const std::string& line);

// Sends `message` (a whole service log message) to `topic` on `servers`.
// Failures are the sender's to report; they never reach Publish's caller.
using Sender = std::function<void(const std::string& servers, const std::string& topic, const std::string& message,
                                  const ProducerConfig& config)>;

// Installs the sender used by Publish (null restores the no-op).
void SetSender(Sender sender);

// Mirrors one line (usually a complete console line) to the log topic when
// `target` has one; otherwise does nothing. Never fails its caller.
void Publish(const Target& target, const std::string& line);

// `message` as a console line with the long time stamp, mirrored to the log topic.
void LogAndPublish(const Target& target, platform::Level level, const std::string& message);

// `message` formatted as a console line, for the log topic only.
void PublishLine(const Target& target, platform::Level level, const std::string& message);

}  // namespace zolt::store::logtopic
