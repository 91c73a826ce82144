#pragma once
// Producing one keyed message with a synchronous producer: the producer is
// created, sends, waits for the delivery report, flushes and is closed, so it
// lives for exactly one message.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "stream/kafka/client.h"
#include "platform/error.h"
#include "platform/metrics.h"

namespace zolt::stream::kafka {

// How long a message may take to be delivered before the send fails: result
// messages and service log messages. With the wait for the report (at most
// half a second more), a dead broker answers a result message within 10 s.
constexpr std::chrono::milliseconds kResultDelivery{9'000};
constexpr std::chrono::milliseconds kLogDelivery{4'500};

// Adds the producer's own properties to `config` (delivery reports, no
// lingering, the largest message, the delivery bound) and creates the
// producer. On failure prints ERROR "InitKafkaEventClient " + reason.
platform::Result<std::unique_ptr<KafkaClient>> InitKafkaEventClient(
    const std::vector<std::string>& brokers, KafkaConfig& config, std::chrono::milliseconds delivery = kResultDelivery);

// Messages this process sent to or read from Kafka (for /metrics).
struct MessageCounts {
  platform::metrics::Counter produced;
  platform::metrics::Counter failed;  // a send that ended in an error
  platform::metrics::Counter read;
};
MessageCounts& Messages();

struct ProduceResult {
  platform::Error err;
  std::string partition = "-1";  // decimal texts of where the message was stored
  std::string offset = "-1";
};

// Sends `message` under `key` to `topic` and waits for its delivery (at most
// `delivery`). The partition is the client's default partitioner's choice.
// A value larger than kMaxMessageBytes is refused before anything is sent.
// Console: INFO "Startproducer Kafka host/port=" + the broker list line; WARN
// "Startproducer Writing message - " on a producer failure; ERROR
// "Startproducer Sending message - " on a send failure.
ProduceResult Startproducer(const std::vector<std::string>& brokers, KafkaConfig config, const std::string& topic,
                            const std::string& message, const std::string& key,
                            std::chrono::milliseconds delivery = kResultDelivery);

}  // namespace zolt::stream::kafka
