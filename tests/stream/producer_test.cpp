// Producing: one keyed message per producer, read back by kcat; keys; the size
// limit; a dead broker; the service log topic.
#include "stream/kafka/producer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "stream/kafka/log_sender.h"
#include "store/logtopic.h"
#include "platform/consolelog.h"
#include "support/kafka_fixture.h"

using namespace zolt;

namespace {

// One mock cluster process serves the whole suite, with three single-partition topics. It is
// deleted at teardown, and the process-wide log sender installed by the log tests is cleared there
// too.
class Producing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kafka_ = new zolttest::MockKafkaProcess({{"results", 1}, {"logs", 1}, {"big", 1}}); }
  static void TearDownTestSuite() {
    delete kafka_;
    // Clears the sender so that log lines in later suites are not sent to a cluster that no longer
    // exists.
    store::logtopic::SetSender(nullptr);
  }
  static std::vector<std::string> Brokers() { return {kafka_->Bootstrap()}; }
  static inline zolttest::MockKafkaProcess* kafka_ = nullptr;
};

// The topic has one partition, so partition "0" is expected. The message is read back from the
// offset Startproducer reports, where each record reads as key, "|", value.
TEST_F(Producing, SendsOneKeyedMessageAndReportsWhereItLanded) {
  ASSERT_TRUE(kafka_->Started()) << kafka_->Error();
  const std::string key = stream::kafka::GenerateRandomStringConsumer(30);
  platform::ConsoleCapture cap;
  auto r = stream::kafka::Startproducer(Brokers(), {}, "results", R"({"Algokey":"sales_json"})", key);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.partition, "0");
  // Offsets come back as text and are converted to a number to start the read.
  auto back = zolttest::KcatRead(kafka_->Bootstrap(), "results", 0, std::stoll(r.offset));
  ASSERT_FALSE(back.empty());
  EXPECT_EQ(back[0], key + R"(|{"Algokey":"sales_json"})");
  // The startup log prints the broker list on its own line, in brackets.
  EXPECT_NE(cap.Text().find("INFO [Startproducer Kafka host/port=]\n[" + kafka_->Bootstrap() + "]\n"),
            std::string::npos);
}

// Keys are "VYR-" plus 30 characters, 34 in all, and every character after the prefix must come
// from the alphabet string.
TEST_F(Producing, KeysHaveThePrefixAndTheAlphabet) {
  const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-";
  for (int i = 0; i < 50; ++i) {
    const std::string k = stream::kafka::GenerateRandomStringConsumer(30);
    ASSERT_EQ(k.size(), 34u);
    EXPECT_EQ(k.substr(0, 4), "VYR-");
    EXPECT_EQ(k.find_first_not_of(alphabet, 4), std::string::npos) << k;
  }
  // Asking for 16 random bytes must yield exactly 16.
  EXPECT_EQ(stream::kafka::GenerateRandomBytes(16).value.size(), 16u);
}

// With this cluster a 2,000,000-byte value is accepted and one more byte is refused with "Message
// size too large". The refused send reports "-1" for both partition and offset.
TEST_F(Producing, TheSizeLimitHoldsExactly) {
  ASSERT_TRUE(kafka_->Started());
  platform::ConsoleCapture cap;
  auto fits = stream::kafka::Startproducer(Brokers(), {}, "big", std::string(2'000'000, 'y'), "k");
  ASSERT_FALSE(fits.err) << fits.err.text();
  EXPECT_NE(fits.offset, "-1");
  auto over = stream::kafka::Startproducer(Brokers(), {}, "big", std::string(2'000'001, 'y'), "k");
  EXPECT_TRUE(over.err);
  EXPECT_EQ(over.partition, "-1");
  EXPECT_EQ(over.offset, "-1");
  EXPECT_NE(cap.Text().find("ERROR [Startproducer Sending message - big:Broker: Message size too large]"),
            std::string::npos);
}

// An unknown property fails creation of the client. Both the client error and the producer's
// warning are logged, and the result carries "-1".
TEST_F(Producing, ABadPropertyFailsTheProducerWithMinusOne) {
  platform::ConsoleCapture cap;
  auto r = stream::kafka::Startproducer(Brokers(), {{"no.such.property", "1"}}, "results", "x", "k");
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.partition, "-1");
  EXPECT_NE(cap.Text().find("ERROR [InitKafkaEventClient invalid client property no.such.property"), std::string::npos);
  EXPECT_NE(cap.Text().find("WARN [Startproducer Writing message - results:invalid client property"),
            std::string::npos);
}

// A broker that is down: the send fails within its delivery bound ("-1" texts).
TEST(ProducingDeadBroker, FailsWithinTheDeliveryBound) {
  // An in-process mock with broker 1 marked down. The last argument gives the send a 1000 ms
  // bound, within which it must fail with "-1" for partition and offset.
  zolttest::InProcessMockKafka mock;
  ASSERT_TRUE(mock.CreateTopic("t", 1));
  mock.SetBrokerDown(1);
  platform::ConsoleCapture cap;
  auto r = stream::kafka::Startproducer({mock.Bootstrap()}, {}, "t", "x", "k", std::chrono::milliseconds(1000));
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.partition, "-1");
  EXPECT_EQ(r.offset, "-1");
}

// The line holds backslashes and quotes. Parsing the record and finding MESSAGE equal to it shows
// that the sender escapes it into valid JSON. PORT must come back as a number, not text.
TEST_F(Producing, LogLinesReachTheLogTopicAsValidJson) {
  ASSERT_TRUE(kafka_->Started());
  stream::kafka::InstallLogTopicSender();
  store::logtopic::Target t;
  t.servers = kafka_->Bootstrap();
  t.topic = "logs";
  t.host = "127.0.0.1";
  t.port = 8000;
  const std::string line = R"([2026-12-14 09:00:00.0000] INFO [Runallxp C:\data\sales.csv "quoted"])";
  platform::ConsoleCapture cap;
  store::logtopic::Publish(t, line);
  EXPECT_NE(cap.Text().find("INFO [Writetarskcloudlogszolt Success writing log to Topic=logs]"), std::string::npos)
      << cap.Text();
  auto back = zolttest::KcatRead(kafka_->Bootstrap(), "logs", 0, 0);
  ASSERT_FALSE(back.empty());
  // The value starts after the first "|", which separates key from value in the read-back records;
  // the last record is the one just published.
  const std::string value = back.back().substr(back.back().find('|') + 1);
  auto j = nlohmann::json::parse(value);
  EXPECT_EQ(j["MESSAGE"], line);
  EXPECT_EQ(j["SERVICE"], "ZOLT");
  EXPECT_EQ(j["PORT"], 8000);
  EXPECT_EQ(j["KAFKA_CONNECT_BOOTSTRAP_SERVERS"], kafka_->Bootstrap());
}

// The target has servers but no topic. Publish must then write nothing at all, not even a log
// line.
TEST_F(Producing, NoLogTopicMeansNoProducer) {
  stream::kafka::InstallLogTopicSender();
  store::logtopic::Target t;
  t.servers = kafka_->Bootstrap();
  platform::ConsoleCapture cap;
  store::logtopic::Publish(t, "line");
  EXPECT_EQ(cap.Text(), "");
}

}  // namespace
