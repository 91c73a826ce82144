// One /tarskanomalypredictzolt request: 10,000 test values in each of 3 fields
// (two numeric, one text) against 1,000 peers per field, console lines to a file.
//
//   zolt_bench --benchmark_filter='BM_AnomalyPredict'
//
// BM_AnomalyPredictRequest is the whole request flow with the stream reads and
// the send answered in memory; BM_AnomalyPredictCheckanomaly is the scoring
// alone on the same inputs, so the difference is the endpoint's own time
// (reading, parsing, joining, building the message). Debug lines are off: with
// them on, the scoring's per-value dumps (every test value with all its peers)
// write gigabytes for a request of this size.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "stream/anomaly_messages.h"
#include "platform/consolelog.h"
#include "platform/jsonw.h"
#include "platform/numfmt.h"
#include "stdout_to.h"

using namespace zolt;

namespace {

namespace an = zolt::stream::anomalies;
namespace peer_groups = zolt::anomaly::peer_groups;
using platform::Json;

constexpr int kTests = 10'000;
constexpr int kPeers = 1'000;

constexpr const char* kConsoleFile = "/tmp/zolt_anomaly_endpoint_bench.log";

const char* kWords[] = {"ROME", "OSLO", "PARIS", "LISBON", "VIENNA", "MADRID", "BERLIN", "DUBLIN"};

struct Inputs {
  std::string peergroup;     // the peer-group message as the topic read returns it
  std::string observations;  // the observation JSON as the topic read returns it
  std::string flags =
      "topic=f0,type=or,topictype=numeric,v1>150,sc>0.9~topic=f1,type=or,topictype=numeric,sc>0.9~"
      "topic=city,type=or,topictype=string,sc>0.5~riskscore=0.3";
};

const Inputs& MakeInputs() {
  static const Inputs in = [] {
    Inputs in;
    std::mt19937 rng(7);
    std::normal_distribution<double> normal(100, 10);
    Json numeric = Json::object(), words = Json::object();
    for (const char* f : {"f0", "f1"}) {
      Json a = Json::array();
      for (int i = 0; i < kPeers; ++i) a.push_back(normal(rng));
      numeric[f] = a;
    }
    Json w = Json::array();
    for (int i = 0; i < kPeers; ++i) w.push_back(std::string(kWords[i % 8]) + platform::Int(i / 8));
    words["city"] = w;
    in.peergroup = platform::JsonCompact(Json{{"numericstreams", numeric}, {"stringstreams", words}}) + ",";

    std::string td = "[";
    for (const char* f : {"f0", "f1"}) {
      td += std::string(R"({"Independentvariable":")") + f + R"(","Values":[)";
      for (int i = 0; i < kTests; ++i) td += (i ? "," : "") + platform::Fixed(i % 100 == 0 ? 500 : normal(rng), 3);
      td += "]},";
    }
    td += R"({"Independentvariable":"city","Values":[)";
    for (int i = 0; i < kTests; ++i)
      td +=
          std::string(i ? "," : "") + "\"" + (i % 100 == 0 ? "ATLANTIS" : kWords[i % 8]) + platform::Int(i % 50) + "\"";
    td += "]}]";
    in.observations = platform::JsonCompact(Json{{"RowsAlignedData", {{{"TrainingData", td}}}}}) + ",";
    return in;
  }();
  return in;
}

an::AnomalyStreamOps MemoryOps(const Inputs& in) {
  an::AnomalyStreamOps ops;
  ops.refreshsettings = [](const std::string&, long long, bool) { return an::StreamSettings{"127.0.0.1:9", "", {}}; };
  ops.loadsecurity = [](const std::string&, const std::string&, long long) { return true; };
  ops.checkcluster = [](const std::string&, long long) { return platform::Error(); };
  ops.consume = [&in](const an::ConsumeArgs& a) { return a.topic == "peers" ? in.peergroup : in.observations; };
  ops.produce = [](const std::string&, long long, const std::string&, const std::string& message, const std::string&) {
    an::Produced p;
    p.partition = "0";
    p.offset = platform::Int(static_cast<long long>(message.size() % 7));
    return p;
  };
  ops.newkey = [] { return std::string("VYR-bench"); };
  return ops;
}

void BM_AnomalyPredictRequest(benchmark::State& state) {
  const Inputs& in = MakeInputs();
  const auto ops = MemoryOps(in);
  platform::http::Request req;
  req.query = "tarskconfigfile=t.env&companyname=c&consumefrom=peers&inputstream=tests&produceto=risk&flags=";
  for (char c : in.flags)
    req.query += c == '~' ? std::string("%7E") : c == '>' ? std::string("%3E") : std::string(1, c);
  platform::SetDebugLines(false);
  StdoutTo out(kConsoleFile);
  size_t bytes = 0;
  for (auto _ : state) {
    platform::http::Response res;
    an::RunTarskanomalypredictzolt(req, res, ops);
    bytes = res.body.size();
    benchmark::DoNotOptimize(res.body);
  }
  platform::SetDebugLines(true);
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_AnomalyPredictRequest)->Unit(benchmark::kMillisecond);

void BM_AnomalyPredictCheckanomaly(benchmark::State& state) {
  const Inputs& in = MakeInputs();
  auto flags = peer_groups::ParseScoringFlags(in.flags, -999);
  Json peergroup;
  platform::JsonParse(in.peergroup.substr(0, in.peergroup.size() - 1), peergroup);
  const auto peers = an::parsejsonpeers(peergroup, flags.value);
  const auto split = peer_groups::checkanomalymap(an::parseanomalyjson(in.observations, "").columns);
  platform::SetDebugLines(false);
  StdoutTo out(kConsoleFile);
  for (auto _ : state) {
    auto r = peer_groups::ScoreObservations(flags.value, split.numbers, split.texts, peers.numbers, peers.words);
    benchmark::DoNotOptimize(r);
  }
  platform::SetDebugLines(true);
}
BENCHMARK(BM_AnomalyPredictCheckanomaly)->Unit(benchmark::kMillisecond);

}  // namespace
