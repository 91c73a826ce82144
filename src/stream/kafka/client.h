#pragma once
// One librdkafka handle with its client properties: the only place that knows
// how a property map becomes a librdkafka configuration. Consumers, producers
// and the metadata/offset look-ups all go through a KafkaClient.
//
// librdkafka itself runs the SASL (PLAIN, SCRAM-SHA-256/512) conversation and
// TLS; the property map decides which (see entry/kafkaconfig.h).
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"

struct rd_kafka_s;

namespace zolt::stream::kafka {

// librdkafka client properties, property name -> value (for example
// "compression.codec" -> "gzip"). A configuration is a value: every caller
// owns its copy.
using KafkaConfig = std::map<std::string, std::string>;

// Splits a broker list text on "," without trimming (" b:2" keeps its blank).
std::vector<std::string> SplitBrokers(const std::string& text);

// Properties every reading client gets: no group, nothing committed, at most
// 4 MB of prefetch per partition (largest message kMaxMessageBytes).
void AddReaderProperties(KafkaConfig& config);

// The largest message value ZOLT sends or expects, in bytes.
constexpr int64_t kMaxMessageBytes = 2'000'000;

struct Watermarks {
  int64_t low = -1;   // oldest offset still kept
  int64_t high = -1;  // offset the next message will receive (the newest offset)
};

// What the delivery report of one produced message said; the message's
// opaque points at it. Written on the thread that polls the producer.
struct DeliveryReport {
  bool done = false;
  int err = 0;  // rd_kafka_resp_err_t
  int32_t partition = -1;
  int64_t offset = -1;
};

class KafkaClient {
 public:
  enum class Role { Reader, Producer };

  // Creates a handle on `brokers` with `config` (no connection is made yet).
  // An invalid property gives an error naming the property, never its value.
  static platform::Result<std::unique_ptr<KafkaClient>> Create(Role role, const std::vector<std::string>& brokers,
                                                               const KafkaConfig& config);
  ~KafkaClient();
  KafkaClient(const KafkaClient&) = delete;
  KafkaClient& operator=(const KafkaClient&) = delete;

  // librdkafka's rebalance callback with its types erased: rk, the
  // rd_kafka_resp_err_t, the rd_kafka_topic_partition_list_t and `owner`.
  using RebalanceCallback = void (*)(rd_kafka_s* rk, int err, void* partitions, void* owner);
  // A consumer-group member (a Reader whose config names group.id) that calls
  // `rebalance` with `owner` on every change of its partitions.
  static platform::Result<std::unique_ptr<KafkaClient>> CreateGroupMember(const std::vector<std::string>& brokers,
                                                                          const KafkaConfig& config,
                                                                          RebalanceCallback rebalance, void* owner);

  // A metadata request for all brokers, bounded by `timeout`: fails when no
  // broker answers (wrong address, TLS or SASL refused).
  platform::Error Ping(std::chrono::milliseconds timeout);
  // The number of partitions of `topic` from metadata (an unknown topic is an error).
  platform::Result<int> PartitionCount(const std::string& topic, std::chrono::milliseconds timeout);
  // Oldest and newest offsets of one partition, asked from its leader.
  platform::Result<Watermarks> QueryWatermarks(const std::string& topic, int partition,
                                               std::chrono::milliseconds timeout);

  // The distinct errors the client met in the background since it was created
  // (connection refused, TLS or SASL refused, ...), joined by "; "; empty when none.
  std::string BackgroundErrors() const;

  rd_kafka_s* Handle() const { return rk_; }

  struct Errors;  // filled by the library's error callback

 private:
  KafkaClient() = default;
  static platform::Result<std::unique_ptr<KafkaClient>> Make(Role role, const std::vector<std::string>& brokers,
                                                             const KafkaConfig& config, RebalanceCallback rebalance,
                                                             void* owner);
  rd_kafka_s* rk_ = nullptr;
  std::unique_ptr<Errors> errors_;
};

}  // namespace zolt::stream::kafka
