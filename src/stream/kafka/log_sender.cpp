/*
 * Builds random message keys and sends service log messages, one producer per message, through
 * Startproducer; InstallLogTopicSender points store::logtopic at that sender.
 */
#include "stream/kafka/log_sender.h"

#include "stream/kafka/producer.h"
#include "store/logtopic.h"
#include "platform/consolelog.h"
#include "platform/crypto.h"

namespace zolt::stream::kafka {

using platform::Level;
using platform::Stamp;

// A negative count is treated as 0.
platform::Result<std::string> GenerateRandomBytes(int n) { return platform::RandomBytes(n < 0 ? 0 : n); }

std::string GenerateRandomStringConsumer(int n) {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-";
  auto bytes = GenerateRandomBytes(n);
  if (bytes.err) return "";
  std::string key = "VYR-";
  // Each byte picks one of 63 characters, so n = 30 gives a 34-character key.
  for (unsigned char b : bytes.value) key.push_back(kAlphabet[b % 63]);
  return key;
}

void SendServiceLog(const std::string& kafkacluster, const std::string& topic, const std::string& peerjsons,
                             const KafkaConfig& config) {
  const std::string key = GenerateRandomStringConsumer(30);
  ProduceResult r = Startproducer(SplitBrokers(kafkacluster), config, topic, peerjsons, key, kLogDelivery);
  if (r.err) return;  // already on the console
  // With no error reported, a position still at "-1" is logged as a failure.
  if (r.partition == "-1" || r.offset == "-1")
    platform::Log(Level::Error, Stamp::Long, "Writetarskcloudlogszolt Cannot write log to Topic=" + topic);
  else
    platform::Log(Level::Info, Stamp::Long, "Writetarskcloudlogszolt Success writing log to Topic=" + topic);
}

void InstallLogTopicSender() {
  // The store's ProducerConfig is passed straight on as SendServiceLog's KafkaConfig.
  store::logtopic::SetSender([](const std::string& servers, const std::string& topic, const std::string& message,
                                  const store::logtopic::ProducerConfig& config) {
    SendServiceLog(servers, topic, message, config);
  });
}

}  // namespace zolt::stream::kafka
