// Speed and memory of the stream platform against librdkafka's mock cluster in
// this process (127.0.0.1, random ports).
//
//   zolt_bench --benchmark_filter='BM_Stream' --benchmark_repetitions=1
//
// Targets: BM_StreamNewestOfOnePartition (3 partitions) and
// BM_StreamEmptyPartition <= 100 ms median; BM_StreamReadFromOffset >= 200,000
// messages/s (100-byte messages through feeder and reader); BM_StreamProduce
// <= 10 ms per message; BM_StreamProduceDeadBroker answers "-1" within 10 s;
// BM_StreamReadLargeMessages peak RSS <= 64 MB (run it alone: the counter is
// the process's high-water mark).
//
// Standard output goes to /dev/null while the loops run (console lines are
// part of the cost, a terminal's speed is not).
#include <benchmark/benchmark.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <sys/resource.h>

#include <algorithm>
#include <string>
#include <vector>

#include "stdout_to.h"
#include "entry/consumelinux.h"
#include "entry/kafkaconfig.h"
#include "maintarsk/kafkaconsumer.h"
#include "maintarsk/kafkaproducer.h"

namespace {

// An in-process mock cluster with one broker.
class Mock {
 public:
  Mock() {
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err);
    rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    mc_ = rd_kafka_mock_cluster_new(rk_, 1);
    bootstrap_ = rd_kafka_mock_cluster_bootstraps(mc_);
  }
  ~Mock() {
    rd_kafka_mock_cluster_destroy(mc_);
    rd_kafka_destroy(rk_);
  }
  void Topic(const std::string& name, int partitions) { rd_kafka_mock_topic_create(mc_, name.c_str(), partitions, 1); }
  void Down() { rd_kafka_mock_broker_set_down(mc_, 1); }
  // `count` messages of `size` bytes into `partition`, one producer.
  void Fill(const std::string& topic, int partition, int count, size_t size) {
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap_.c_str(), err, sizeof err);
    rd_kafka_conf_set(conf, "message.max.bytes", "3000000", err, sizeof err);
    rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err);
    // Large record batches: the mock serves about one batch per fetch, so small
    // batches would measure the mock's round trips instead of the reader.
    rd_kafka_conf_set(conf, "linger.ms", "100", err, sizeof err);
    rd_kafka_conf_set(conf, "batch.num.messages", "100000", err, sizeof err);
    rd_kafka_conf_set(conf, "batch.size", "2000000", err, sizeof err);
    rd_kafka_t* p = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    std::string value(size, 'v');
    value.back() = '}';
    for (int i = 0; i < count; ++i) {
      while (rd_kafka_producev(p, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(partition),
                               RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                               RD_KAFKA_V_VALUE(value.data(), value.size()), RD_KAFKA_V_END) ==
             RD_KAFKA_RESP_ERR__QUEUE_FULL)
        rd_kafka_poll(p, 10);
    }
    rd_kafka_flush(p, 30000);
    rd_kafka_destroy(p);
  }
  const std::string& Bootstrap() const { return bootstrap_; }

 private:
  rd_kafka_t* rk_ = nullptr;
  rd_kafka_mock_cluster_t* mc_ = nullptr;
  std::string bootstrap_;
};

void BM_StreamNewestOfOnePartition(benchmark::State& state) {
  Mock mock;
  mock.Topic("t3", 3);
  for (int p = 0; p < 3; ++p) mock.Fill("t3", p, 100, 100);
  StdoutTo quiet;
  for (auto _ : state) {
    auto r = entry::consumelinuxchannels(3, 0, -1, mock.Bootstrap(), "t3", "c", 1, "", "bench", -999);
    if (r.text.empty()) state.SkipWithError("no text");
  }
}
BENCHMARK(BM_StreamNewestOfOnePartition)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(3)
    ->ReportAggregatesOnly(true)->ComputeStatistics("max", [](const std::vector<double>& v) {
      return *std::max_element(v.begin(), v.end());
    });

void BM_StreamEmptyPartition(benchmark::State& state) {
  Mock mock;
  mock.Topic("t3", 3);
  StdoutTo quiet;
  for (auto _ : state) {
    auto r = entry::consumelinuxchannels(3, 0, -1, mock.Bootstrap(), "t3", "c", 2, "", "bench", -999);
    if (!r.text.empty()) state.SkipWithError("text from an empty partition");
  }
}
BENCHMARK(BM_StreamEmptyPartition)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(3)
    ->ReportAggregatesOnly(true);

// Feeder and reader over `range(0)` messages of 100 bytes from offset 0.
void BM_StreamReadFromOffset(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Mock mock;
  mock.Topic("r", 1);
  mock.Fill("r", 0, count, 100);
  maintarsk::KafkaConfig cfg;
  maintarsk::AddReaderProperties(cfg);
  StdoutTo quiet;
  for (auto _ : state) {
    // A fresh client per read, as consumelinuxchannels does (a client whose
    // partition was stopped takes about half a second to restart it).
    auto client = maintarsk::KafkaClient::Create(maintarsk::KafkaClient::Role::Reader, {mock.Bootstrap()}, cfg);
    auto r = maintarsk::Startconsumer(*client.value, "r", 0, 0, count, "c", "", "bench", -999);
    if (r.lastoffset != count - 1) state.SkipWithError("short read");
  }
  state.counters["messages/s"] = benchmark::Counter(static_cast<double>(count) * state.iterations(),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StreamReadFromOffset)->Arg(40'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_StreamProduce(benchmark::State& state) {
  Mock mock;
  mock.Topic("p", 1);
  const std::string value(200, 'x');
  StdoutTo quiet;
  for (auto _ : state) {
    auto r = maintarsk::Startproducer({mock.Bootstrap()}, {}, "p", value, "VYR-key");
    if (r.err) state.SkipWithError(r.err.text().c_str());
  }
}
BENCHMARK(BM_StreamProduce)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50)->Repetitions(3)
    ->ReportAggregatesOnly(true);

void BM_StreamProduceDeadBroker(benchmark::State& state) {
  Mock mock;
  mock.Topic("p", 1);
  mock.Down();
  StdoutTo quiet;
  for (auto _ : state) {
    auto r = maintarsk::Startproducer({mock.Bootstrap()}, {}, "p", "x", "VYR-key");
    if (!r.err || r.offset != "-1") state.SkipWithError("delivered to a dead broker");
  }
}
BENCHMARK(BM_StreamProduceDeadBroker)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// One read over two 2 MB messages: the process's peak resident memory.
void BM_StreamReadLargeMessages(benchmark::State& state) {
  Mock mock;
  mock.Topic("l", 1);
  mock.Fill("l", 0, 2, 2'000'000);
  StdoutTo quiet;
  for (auto _ : state) {
    auto r = entry::consumelinuxchannels(1, 0, 0, mock.Bootstrap(), "l", "c", 0, "", "bench", -999);
    if (r.text.size() != 2'000'000) state.SkipWithError("short read");
  }
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_MB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_StreamReadLargeMessages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
