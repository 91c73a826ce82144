#pragma once
// Kafka peers for tests, all on 127.0.0.1.
//
//   zolttest::MockKafkaProcess kafka({{"orders", 3}});   // zolt_mock_kafka, stopped by PID
//   ASSERT_TRUE(kafka.Started()) << kafka.Error();
//   zolttest::KcatProduce(kafka.Bootstrap(), "orders", 2, {"{\"a\":1}"});
//
//   zolttest::InProcessMockKafka mock;                    // in this process: faults can be injected
//   mock.CreateTopic("t", 1); mock.SetBrokerDown(1);
//
// kcat is the independent client: it produces and reads back.
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

struct rd_kafka_mock_cluster_s;
struct rd_kafka_s;

namespace zolttest {

class MockKafkaProcess {
 public:
  explicit MockKafkaProcess(const std::vector<std::pair<std::string, int>>& topics, int brokers = 1);
  ~MockKafkaProcess();
  MockKafkaProcess(const MockKafkaProcess&) = delete;
  MockKafkaProcess& operator=(const MockKafkaProcess&) = delete;
  bool Started() const { return !bootstrap_.empty(); }
  const std::string& Error() const { return error_; }
  const std::string& Bootstrap() const { return bootstrap_; }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string bootstrap_;
  std::string error_;
};

class InProcessMockKafka {
 public:
  explicit InProcessMockKafka(int brokers = 1);
  ~InProcessMockKafka();
  InProcessMockKafka(const InProcessMockKafka&) = delete;
  InProcessMockKafka& operator=(const InProcessMockKafka&) = delete;
  const std::string& Bootstrap() const { return bootstrap_; }
  bool CreateTopic(const std::string& name, int partitions);
  void SetBrokerDown(int broker_id);
  void SetBrokerUp(int broker_id);

 private:
  rd_kafka_s* rk_ = nullptr;
  rd_kafka_mock_cluster_s* mc_ = nullptr;
  std::string bootstrap_;
};

// Produces each value as one message (kcat, keyless) to `partition`.
bool KcatProduce(const std::string& bootstrap, const std::string& topic, int partition,
                 const std::vector<std::string>& values);
// Produces each (key, value) as one keyed message (kcat -K); the partition is the
// key's under librdkafka's default partitioner, so one key stays in one partition.
bool KcatProduceKeyed(const std::string& bootstrap, const std::string& topic,
                      const std::vector<std::pair<std::string, std::string>>& messages);
// Produces `count` messages "<prefix><i>" to `partition` (one kcat run).
bool KcatProduceNumbered(const std::string& bootstrap, const std::string& topic, int partition, int count,
                         const std::string& prefix, size_t pad_to = 0);
// Reads one partition from `offset` to its end; each message as "key|value".
std::vector<std::string> KcatRead(const std::string& bootstrap, const std::string& topic, int partition,
                                  long long offset);

}  // namespace zolttest
