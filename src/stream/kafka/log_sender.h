#pragma once
// Message keys and the service log writer of the stream platform.
#include <string>

#include "stream/kafka/client.h"
#include "platform/error.h"

namespace zolt::stream::kafka {

// `n` bytes from the operating system's cryptographic random source.
platform::Result<std::string> GenerateRandomBytes(int n);

// A message key: "VYR-" + n characters of
// "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-" (byte mod 63);
// empty text when the random source fails.
std::string GenerateRandomStringConsumer(int n);

// Publishes one complete service log message to `topic` on the brokers of
// `kafkacluster` (","-separated) under a fresh key, delivery bounded by
// kLogDelivery. Console: INFO "SendServiceLog Success writing log to
// Topic=" + topic, or ERROR "SendServiceLog Cannot write log to
// Topic=" + topic; nothing more when the producer already reported a failure.
void SendServiceLog(const std::string& kafkacluster, const std::string& topic, const std::string& peerjsons,
                             const KafkaConfig& config);

// Makes store::logtopic::Publish (used by the training driver and the
// optimiser) send through SendServiceLog. Called once at start-up.
void InstallLogTopicSender();

}  // namespace zolt::stream::kafka
