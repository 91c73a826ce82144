#include "stream/kafka/producer.h"

#include <librdkafka/rdkafka.h>

#include "platform/consolelog.h"

namespace zolt::stream::kafka {

using platform::Error;
using platform::Level;
using platform::Stamp;

namespace {

constexpr std::chrono::milliseconds kReportSlack{500};

// The broker list as one line: "[b1 b2]".
std::string BrokerLine(const std::vector<std::string>& brokers) {
  std::string out = "[";
  for (size_t i = 0; i < brokers.size(); ++i) out += (i ? " " : "") + brokers[i];
  return out + "]\n";
}

Error Send(KafkaClient& producer, const std::string& topic, const std::string& message, const std::string& key,
           std::chrono::milliseconds delivery, DeliveryReport& d) {
  if (static_cast<int64_t>(message.size()) > kMaxMessageBytes)
    return Error::Of(rd_kafka_err2str(RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE));
  rd_kafka_t* rk = producer.Handle();
  rd_kafka_resp_err_t e =
      rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                        RD_KAFKA_V_VALUE(const_cast<char*>(message.data()), message.size()),
                        RD_KAFKA_V_KEY(key.data(), key.size()), RD_KAFKA_V_OPAQUE(&d), RD_KAFKA_V_END);
  if (e != RD_KAFKA_RESP_ERR_NO_ERROR) return Error::Of(rd_kafka_err2str(e));
  // message.timeout.ms (= delivery) fails the message inside the library; the
  // library checks it about once a second, so the wait here has its own bound.
  const auto deadline = std::chrono::steady_clock::now() + delivery + kReportSlack;
  while (!d.done && std::chrono::steady_clock::now() < deadline) rd_kafka_poll(rk, 10);
  if (!d.done) {
    // Nothing may stay queued: closing the producer must not wait for it.
    rd_kafka_purge(rk, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
    rd_kafka_poll(rk, 0);
    return Error::Of(rd_kafka_err2str(RD_KAFKA_RESP_ERR__MSG_TIMED_OUT));
  }
  rd_kafka_flush(rk, 1000);
  if (d.err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    const auto code = static_cast<rd_kafka_resp_err_t>(d.err);
    std::string cause = producer.BackgroundErrors();
    return Error::Of(std::string(rd_kafka_err2str(code)) + (cause.empty() ? "" : " (" + cause + ")"));
  }
  return {};
}

}  // namespace

platform::Result<std::unique_ptr<KafkaClient>> InitKafkaEventClient(const std::vector<std::string>& brokers,
                                                                    KafkaConfig& config,
                                                                    std::chrono::milliseconds delivery) {
  config["linger.ms"] = "0";  // a synchronous send must not wait for a batch to fill
  config["acks"] = "all";
  // The value limit is checked before sending; the request limit leaves room
  // for the key and the record framing.
  config["message.max.bytes"] = std::to_string(kMaxMessageBytes + 100'000);
  config["message.timeout.ms"] = std::to_string(delivery.count());
  auto created = KafkaClient::Create(KafkaClient::Role::Producer, brokers, config);
  if (created.err) {
    platform::Log(Level::Error, Stamp::Long, "InitKafkaEventClient " + created.err.text());
    return created;
  }
  return created;
}

MessageCounts& Messages() {
  static MessageCounts* c = new MessageCounts;  // read by /metrics until the process ends
  return *c;
}

ProduceResult Startproducer(const std::vector<std::string>& brokers, KafkaConfig config, const std::string& topic,
                            const std::string& message, const std::string& key, std::chrono::milliseconds delivery) {
  ProduceResult out;
  platform::Log(Level::Info, Stamp::Long, "Startproducer Kafka host/port=");
  platform::PrintRaw(BrokerLine(brokers));
  auto producer = InitKafkaEventClient(brokers, config, delivery);
  if (producer.err) {
    platform::Log(Level::Warn, Stamp::Long, "Startproducer Writing message - " + topic + ":" + producer.err.text());
    out.err = producer.err;
    Messages().failed.Add();
    return out;
  }
  DeliveryReport d;
  Error sent = Send(*producer.value, topic, message, key, delivery, d);
  (sent ? Messages().failed : Messages().produced).Add();
  if (Error e = sent) {
    platform::Log(Level::Error, Stamp::Long, "Startproducer Sending message - " + topic + ":" + e.text());
    out.err = e;
    return out;
  }
  out.partition = std::to_string(d.partition);
  out.offset = std::to_string(d.offset);
  return out;
}

}  // namespace zolt::stream::kafka
