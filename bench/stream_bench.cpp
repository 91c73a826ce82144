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
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "stream/partition_reads.h"
#include "stream/kafka_settings.h"
#include "stream/kafka/consumer.h"
#include "stream/kafka/producer.h"
#include "mock_kafka.h"
#include "stdout_to.h"

using namespace zolt;

namespace {

void BM_StreamNewestOfOnePartition(benchmark::State& state) {
  MockKafka mock;
  mock.Topic("t3", 3);
  for (int p = 0; p < 3; ++p) mock.Fill("t3", p, 100, 100);
  StdoutTo quiet;
  for (auto _ : state) {
    auto r = stream::ReadPartitions(3, 0, -1, mock.Bootstrap(), "t3", "c", 1, "", "bench", -999);
    if (r.text.empty()) state.SkipWithError("no text");
  }
}
BENCHMARK(BM_StreamNewestOfOnePartition)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });

void BM_StreamEmptyPartition(benchmark::State& state) {
  MockKafka mock;
  mock.Topic("t3", 3);
  StdoutTo quiet;
  for (auto _ : state) {
    auto r = stream::ReadPartitions(3, 0, -1, mock.Bootstrap(), "t3", "c", 2, "", "bench", -999);
    if (!r.text.empty()) state.SkipWithError("text from an empty partition");
  }
}
BENCHMARK(BM_StreamEmptyPartition)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// Feeder and reader over `range(0)` messages of 100 bytes from offset 0.
void BM_StreamReadFromOffset(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  MockKafka mock;
  mock.Topic("r", 1);
  mock.Fill("r", 0, count, 100);
  stream::kafka::KafkaConfig cfg;
  stream::kafka::AddReaderProperties(cfg);
  StdoutTo quiet;
  for (auto _ : state) {
    // A fresh client per read, as ReadPartitions does (a client whose
    // partition was stopped takes about half a second to restart it).
    auto client = stream::kafka::KafkaClient::Create(stream::kafka::KafkaClient::Role::Reader, {mock.Bootstrap()}, cfg);
    auto r = stream::kafka::Startconsumer(*client.value, "r", 0, 0, count, "c", "", "bench", -999);
    if (r.lastoffset != count - 1) state.SkipWithError("short read");
  }
  state.counters["messages/s"] =
      benchmark::Counter(static_cast<double>(count) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StreamReadFromOffset)->Arg(40'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_StreamProduce(benchmark::State& state) {
  MockKafka mock;
  mock.Topic("p", 1);
  const std::string value(200, 'x');
  StdoutTo quiet;
  for (auto _ : state) {
    auto r = stream::kafka::Startproducer({mock.Bootstrap()}, {}, "p", value, "VYR-key");
    if (r.err) state.SkipWithError(r.err.text().c_str());
  }
}
BENCHMARK(BM_StreamProduce)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(50)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

void BM_StreamProduceDeadBroker(benchmark::State& state) {
  MockKafka mock;
  mock.Topic("p", 1);
  mock.Down();
  StdoutTo quiet;
  for (auto _ : state) {
    auto r = stream::kafka::Startproducer({mock.Bootstrap()}, {}, "p", "x", "VYR-key");
    if (!r.err || r.offset != "-1") state.SkipWithError("delivered to a dead broker");
  }
}
BENCHMARK(BM_StreamProduceDeadBroker)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// One read over two 2 MB messages: the process's peak resident memory.
void BM_StreamReadLargeMessages(benchmark::State& state) {
  MockKafka mock;
  mock.Topic("l", 1);
  mock.Fill("l", 0, 2, 2'000'000);
  StdoutTo quiet;
  for (auto _ : state) {
    auto r = stream::ReadPartitions(1, 0, 0, mock.Bootstrap(), "l", "c", 0, "", "bench", -999);
    if (r.text.size() != 2'000'000) state.SkipWithError("short read");
  }
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_MB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_StreamReadLargeMessages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
