// The time a /tarsktraining request spends outside the training driver: the
// settings refresh, the read of all 3 partitions of a topic on the mock
// cluster, the lenient parse, the CSV, the description and two coefficient
// messages and the log-topic lines. The driver is a stand-in that returns a
// stored record at once. The argument is the number of partitions holding a
// 1,000-row training message (the others are empty).
//
//   zolt_bench --benchmark_filter=BM_TarskTrainingOutsideDriver
//   TT_CONSOLE=/tmp/console.txt zolt_bench ...   (keeps the console lines)
//
// Target: median <= 200 ms per request with one message.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "stream/training_flow.h"
#include "stream/kafka/log_sender.h"
#include "mock_kafka.h"
#include "platform/fileio.h"
#include "platform/jsonw.h"
#include "stdout_to.h"

using namespace zolt;

namespace {

using platform::Json;

// y, x1 and x2 with `rows` values each, the objects separated by line breaks.
std::string TrainingMessage(int rows) {
  Json y, x1, x2;
  y["Dependentvariable"] = "y";
  x1["Independentvariable"] = "x1";
  x2["Independentvariable"] = "x2";
  for (int i = 0; i < rows; ++i) {
    x1["Values"].push_back(i * 0.37);
    x2["Values"].push_back((i * 7919) % 1000 / 10.0);
    y["Values"].push_back(1.5 + 2 * i * 0.37 + 0.3 * ((i * 7919) % 1000 / 10.0));
  }
  y["rows"] = rows;
  Json data;
  data["RowsAlignedData"] =
      Json::array({Json{{"TrainingData", "[" + platform::JsonCompact(y) + "\n" + platform::JsonCompact(x1) + "\n" +
                                             platform::JsonCompact(x2) + "]"}}});
  return platform::JsonCompact(data);
}

platform::http::Request TrainingRequest(const std::string& topic, const std::string& settingsfile) {
  platform::http::Request req;
  req.method = "POST";
  req.path = req.target = "/tarsktraining";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Host", "127.0.0.1:8000"}};
  req.body = "consumefrom=" + topic +
             "&produceto=models-out&consumerid=bench&producerid=p1&companyname=Acme"
             "&numpartition=3&sendcoefto=coefs&coeftoprocess=0,1&coefsubtopicnames=a,b&tarskconfigfile=" +
             settingsfile;
  return req;
}

// One mock cluster and working directory for every run (a fresh cluster's
// first produce to a topic waits for its metadata; a service's topics live long).
struct Setup {
  MockKafka mock;
  std::string dir;
  std::filesystem::path old = std::filesystem::current_path();
  stream::StreamTrainingOps ops = stream::KafkaStreamTrainingOps();
  int rows = 0;

  Setup() {
    for (const char* topic : {"train-in-1", "train-in-3"}) mock.Topic(topic, 3);
    for (const char* topic : {"models-out", "coefs", "logs"}) mock.Topic(topic, 1);
    const std::string message = TrainingMessage(1000);
    mock.Produce("train-in-1", 0, message);
    for (int p = 0; p < 3; ++p) mock.Produce("train-in-3", p, message);
    char buf[] = "/tmp/zolt-bench-tarsk-XXXXXX";
    dir = ::mkdtemp(buf) ? buf : "/tmp";
    std::filesystem::current_path(dir);
    std::filesystem::create_directories("zoltlogs");
    (void)platform::WriteFile(
        "tarsk.env", "KAFKA_CONNECT_BOOTSTRAP_SERVERS=" + mock.Bootstrap() + "\nLOGSTREAMTOPIC=logs\nONPREM=1\n");
    stream::kafka::InstallLogTopicSender();
    ops.regression = [this](const training::regression::RegressionTrainingArgs&) {
      training::TrainingOutcome o;
      o.json = "{\n \"Algokey\": \"bench_json\",\n \"Algo\": \"bench_jsonlrg\"\n}";
      o.algokey = "bench_json";
      o.estimates = "1.5,2,0.3";
      o.rows = rows = 750;
      return o;
    };
  }
  ~Setup() {
    std::filesystem::current_path(old);
    std::filesystem::remove_all(dir);
  }
  // One request; false when no description was published.
  bool Run(const std::string& topic) {
    rows = 0;
    platform::http::Response res;
    stream::RunTarskTraining(TrainingRequest(topic, dir + "/tarsk.env"), res, ops);
    return res.body.find("\"Offset\":") != std::string::npos && rows == 750;
  }
};

void BM_TarskTrainingOutsideDriver(benchmark::State& state) {
  const char* console = getenv("TT_CONSOLE");
  StdoutTo quiet(console ? console : "/dev/null");
  // Kept for the process (the cluster serves every repetition); removed at exit.
  static Setup* setup = nullptr;
  static std::unique_ptr<Setup> owner;
  if (setup == nullptr) {
    owner = std::make_unique<Setup>();
    setup = owner.get();
    if (!setup->Run("train-in-1")) return state.SkipWithError("warm-up request failed");
  }
  const std::string topic = "train-in-" + std::to_string(state.range(0));
  for (auto _ : state)
    if (!setup->Run(topic)) {
      state.SkipWithError("no description was published");
      break;
    }
}
BENCHMARK(BM_TarskTrainingOutsideDriver)
    ->Arg(1)
    ->Arg(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

}  // namespace
