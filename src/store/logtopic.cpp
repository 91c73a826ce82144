/*
 * Builds the JSON message for a log line and hands it to one process-wide sender that callers
 * install. Publish copies the sender under the mutex and calls the copy outside the lock, so a
 * slow send holds no lock and SetSender may run meanwhile.
 */
#include "store/logtopic.h"

#include <mutex>
#include <utility>

#include "platform/jsonw.h"

namespace zolt::store::logtopic {

namespace {

// Function-local statics are built on first use, so both exist before any call reaches them.
std::mutex& SenderMutex() {
  static std::mutex m;
  return m;
}

Sender& CurrentSender() {
  static Sender s;
  return s;
}

}  // namespace

std::string Message(const Target& target, const std::string& line) {
  platform::Json j = platform::Json::object();
  j["MESSAGE"] = line;
  j["SERVICE"] = "ZOLT";
  j["HOST"] = target.host;
  j["PORT"] = target.port;
  j["KAFKA_CONNECT_BOOTSTRAP_SERVERS"] = target.servers;
  return platform::JsonCompact(j);
}

void SetSender(Sender sender) {
  std::lock_guard<std::mutex> g(SenderMutex());
  CurrentSender() = std::move(sender);
}

void Publish(const Target& target, const std::string& line) {
  if (!target.Enabled()) return;
  Sender sender;
  {
    std::lock_guard<std::mutex> g(SenderMutex());
    sender = CurrentSender();
  }
  // An empty sender means none is installed, and the message is not even built.
  if (!sender) return;
  sender(target.servers, target.topic, Message(target, line), target.producerconfig);
}

void LogAndPublish(const Target& target, platform::Level level, const std::string& message) {
  platform::Log(level, platform::Stamp::Long, message);
  PublishLine(target, level, message);
}

void PublishLine(const Target& target, platform::Level level, const std::string& message) {
  Publish(target, platform::FormatLine(level, platform::Stamp::Long, message));
}

}  // namespace zolt::store::logtopic
