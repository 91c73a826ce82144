/*
 * Runs a one-broker mock Kafka cluster inside the process, hosted by a producer handle made in the
 * constructor and torn down with it. Topic creates topics on that cluster and Down sets broker 1
 * down. Fill and Produce both go through Send, which opens a new producer on the cluster's
 * bootstrap address for each call, queues every value, flushes, and destroys it. Copying is
 * deleted because the object owns raw handles.
 */
#pragma once
// librdkafka's mock cluster inside the benchmark process (127.0.0.1, random
// ports, one broker), with helpers to fill topics.
//
//   MockKafka mock;
//   mock.Topic("t", 3);
//   mock.Fill("t", 0, 100, 100);           // 100 messages of 100 bytes
//   mock.Produce("t", 1, R"({"a":1})");    // one given value
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <string>
#include <vector>

class MockKafka {
 public:
  MockKafka() {
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err);
    // This handle only hosts the mock cluster, so it must outlive mc_; the destructor therefore
    // destroys the cluster first.
    rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    mc_ = rd_kafka_mock_cluster_new(rk_, 1);
    bootstrap_ = rd_kafka_mock_cluster_bootstraps(mc_);
  }
  ~MockKafka() {
    rd_kafka_mock_cluster_destroy(mc_);
    rd_kafka_destroy(rk_);
  }
  MockKafka(const MockKafka&) = delete;
  MockKafka& operator=(const MockKafka&) = delete;

  // Replication factor 1 matches the single broker.
  void Topic(const std::string& name, int partitions) { rd_kafka_mock_topic_create(mc_, name.c_str(), partitions, 1); }
  void Down() { rd_kafka_mock_broker_set_down(mc_, 1); }
  // `count` messages of `size` bytes (ending in "}") into `partition`, one producer.
  void Fill(const std::string& topic, int partition, int count, size_t size) {
    std::string value(size, 'v');
    value.back() = '}';
    Send(topic, partition, std::vector<std::string>(static_cast<size_t>(count), value));
  }
  // One message with the given value.
  void Produce(const std::string& topic, int partition, const std::string& value) { Send(topic, partition, {value}); }
  const std::string& Bootstrap() const { return bootstrap_; }

 private:
  void Send(const std::string& topic, int partition, const std::vector<std::string>& values) {
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap_.c_str(), err, sizeof err);
    // Raised to 3,000,000 bytes so that large Fill sizes fit in one message.
    rd_kafka_conf_set(conf, "message.max.bytes", "3000000", err, sizeof err);
    rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err);
    rd_kafka_t* p = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    for (const std::string& value : values) {
      // The payload is copied, so `value` may be reused. A full queue polls for 10 ms to drain
      // deliveries and then retries the same message. Any other result moves on to the next value.
      while (rd_kafka_producev(p, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(partition),
                               RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                               RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()),
                               RD_KAFKA_V_END) == RD_KAFKA_RESP_ERR__QUEUE_FULL)
        rd_kafka_poll(p, 10);
    }
    // Waits up to 30,000 ms so that queued messages reach the broker before the producer is
    // destroyed.
    rd_kafka_flush(p, 30000);
    rd_kafka_destroy(p);
  }

  rd_kafka_t* rk_ = nullptr;
  rd_kafka_mock_cluster_t* mc_ = nullptr;
  std::string bootstrap_;
};
