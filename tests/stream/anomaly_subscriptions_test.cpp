// Continuous scoring of the service binary on the mock cluster: kcat produces
// keyed observations, the subscription scores them as a consumer-group member,
// and the results are read back per partition and counted per key and source.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/kafka_fixture.h"
#include "support/zolt_process.h"

namespace {

using Json = nlohmann::json;
using Fields = std::vector<std::pair<std::string, std::string>>;
using Keyed = std::vector<std::pair<std::string, std::string>>;
// Used for both topics made in SetUp and for the partition loop in ReadResults, so a result
// written to a higher partition would never be read back.
constexpr int kPartitions = 6;

// One observation message of one value per field.
std::string Observation(const std::string& key, double temp, const std::string& city) {
  // TrainingData is a JSON text nested as a string inside the outer message, with one value per
  // field. std::to_string prints the temperature with six decimals, so 20 becomes "20.000000". The
  // city goes between the quotes unchanged.
  const std::string td = R"([{"Independentvariable":"Temp","Values":[)" + std::to_string(temp) +
                         R"(]},{"Independentvariable":"City","Values":[")" + city + R"("]}])";
  // The outer message has a RowsAlignedData array of one row. The row carries the nested
  // TrainingData text and repeats the key as Kafkakey.
  return Json{{"RowsAlignedData", {{{"TrainingData", td}, {"Kafkakey", key}}}}}.dump();
}

// `count` observations for each key: a steady temperature (20 +- 1) and a usual
// city; the observation at `spike` (when in range) is 500 degrees.
Keyed Observations(const std::vector<std::string>& keys, int first, int count, int spike = -1) {
  Keyed out;
  // The order is index first, then key, so every key's observation i is produced before any
  // observation i + 1. With the default spike of -1 no index ever matches.
  for (int i = first; i < first + count; ++i)
    for (const auto& key : keys)
      out.emplace_back(key, Observation(key, i == spike ? 500 : 20 + (i % 3) - 1, i % 2 ? "ROME" : "OSLO"));
  return out;
}

struct Result {
  std::string key;  // the message key
  // Parsing is done with exceptions off, so a value that is not JSON leaves a discarded body
  // instead of throwing.
  Json body;
};

// Every partition is read from offset 0, so the result includes everything written to the topic so
// far, whichever subscription or process produced it.
std::vector<Result> ReadResults(const std::string& bootstrap, const std::string& topic) {
  std::vector<Result> out;
  for (int p = 0; p < kPartitions; ++p)
    for (const std::string& line : zolttest::KcatRead(bootstrap, topic, p, 0)) {
      // Each kcat line is "key|value" and is split at the first bar. With no bar, npos + 1 wraps
      // to 0, so both the key and the parsed body come from the whole line.
      const size_t bar = line.find('|');
      out.push_back({line.substr(0, bar), Json::parse(line.substr(bar + 1), nullptr, false)});
    }
  return out;
}

// Distinct sources (partition, offset) of the results, per key: duplicates fold.
std::map<std::string, std::set<std::pair<int, long long>>> SourcesPerKey(const std::vector<Result>& results) {
  std::map<std::string, std::set<std::pair<int, long long>>> out;
  for (const Result& r : results)
    out[r.key].insert({r.body.value("Sourcepartition", -1), r.body.value("Sourceoffset", -1LL)});
  return out;
}

// Polls every 250 ms until the deadline, then checks one last time, so a condition that turns true
// at the deadline still passes. Callers rely on side effects inside done, such as keeping the last
// read.
bool WaitFor(const std::function<bool()>& done, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return done();
}

class AnomalySubscriptions : public ::testing::Test {
 protected:
  // Each test gets a fresh mock cluster and a service process in its own temporary directory, so
  // subscriptions and offsets never carry over between tests.
  void SetUp() override {
    kafka_ = std::make_unique<zolttest::MockKafkaProcess>(
        std::vector<std::pair<std::string, int>>{{"obs", kPartitions}, {"risk", kPartitions}});
    ASSERT_TRUE(kafka_->Started()) << kafka_->Error();
    dir_ = zolttest::MakeTempDir();
    ASSERT_TRUE(Launch(zolt_, dir_));
  }
  // The processes are released before their directories are removed. other_dir_ is set only by the
  // test that starts a second instance.
  void TearDown() override {
    other_.reset();
    zolt_.reset();
    zolttest::RemoveTree(dir_);
    if (!other_dir_.empty()) zolttest::RemoveTree(other_dir_);
  }

  // The config file is written after start, inside the working directory. On a relaunch into the
  // same directory it is rewritten with the current bootstrap address.
  bool Launch(std::unique_ptr<zolttest::ZoltProcess>& zolt, const std::string& dir) {
    zolttest::ZoltProcess::Options o;
    o.workdir = dir;
    zolt = std::make_unique<zolttest::ZoltProcess>(o);
    EXPECT_TRUE(zolt->Started()) << zolt->StartError();
    zolttest::WriteText(zolt->Path("tarsk.env"),
                        "KAFKA_CONNECT_BOOTSTRAP_SERVERS=" + kafka_->Bootstrap() + "\nONPREM=1\n");
    return zolt->Started();
  }

  // Both flag strings separate per-field entries with "~". Training flags name temp and city in
  // lower case while scoring flags name Temp and City, and this form is expected to be accepted.
  static Fields Form(const zolttest::ZoltProcess& zolt, const std::string& group) {
    return {{"consumefrom", "obs"},
            {"produceto", "risk"},
            {"groupid", group},
            {"trainingflags", "topic=temp,topictype=numeric,method=robust~topic=city,topictype=string,method=robust"},
            {"flags", "topic=Temp,type=or,topictype=numeric,sc>0.9~topic=City,type=or,topictype=string,sc>0.5"},
            {"tarskconfigfile", zolt.Path("tarsk.env")}};
  }

  static std::string Subscribe(const zolttest::ZoltProcess& zolt, const std::string& group) {
    auto r = zolt.PostForm("/anomaly/subscriptions", Form(zolt, group));
    EXPECT_EQ(r.status, 200) << r.body << zolt.Stdout();
    // Returns an empty id when the body is not JSON or has no id, and callers assert on that.
    return Json::parse(r.body, nullptr, false).value("id", "");
  }

  static Json Listed(const zolttest::ZoltProcess& zolt) {
    Json j = Json::parse(zolt.Get("/anomaly/subscriptions").body, nullptr, false);
    // A body that does not parse as an object reads as an empty list, so counts taken through it
    // are zero.
    return j.is_object() ? j["subscriptions"] : Json::array();
  }

  // Sums one counter over the listed subscriptions only, so a deleted subscription's counts drop
  // out of the total.
  static long long Total(const zolttest::ZoltProcess& zolt, const char* member) {
    long long n = 0;
    for (const Json& s : Listed(zolt)) n += s.value(member, 0LL);
    return n;
  }

  // Partitions currently assigned to this process, summed over its subscriptions.
  static size_t Held(const zolttest::ZoltProcess& zolt) {
    size_t n = 0;
    for (const Json& s : Listed(zolt)) n += s["partitions"].size();
    return n;
  }

  std::unique_ptr<zolttest::MockKafkaProcess> kafka_;
  std::string dir_, other_dir_;
  std::unique_ptr<zolttest::ZoltProcess> zolt_, other_;
};

TEST_F(AnomalySubscriptions, ScoresEveryObservationOnceAndExplainsTheSpike) {
  const std::vector<std::string> keys = {"pump-1", "pump-2", "pump-3", "pump-4"};
  // 4 keys × 40 observations = 160 messages. Index 35 is the spike for every key, which gives 4
  // anomalies.
  ASSERT_TRUE(zolttest::KcatProduceKeyed(kafka_->Bootstrap(), "obs", Observations(keys, 0, 40, 35)));
  const std::string id = Subscribe(*zolt_, "g-once");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(WaitFor([&] { return Total(*zolt_, "scored") >= 160; }, 60)) << zolt_->Stdout();

  const Json listed = Listed(*zolt_);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], id);
  EXPECT_EQ(listed[0]["state"], "running");
  // As the only group member, this process is assigned all six partitions.
  EXPECT_EQ(listed[0]["partitions"].size(), static_cast<size_t>(kPartitions));
  EXPECT_EQ(listed[0]["anomalies"], 4) << listed.dump();  // the spike of each key

  std::vector<Result> results;
  // The assignment inside the lambda keeps the last read, which the checks below use.
  ASSERT_TRUE(WaitFor([&] { return (results = ReadResults(kafka_->Bootstrap(), "risk")).size() >= 160; }, 20));
  const auto sources = SourcesPerKey(results);
  // Each key needs 40 distinct source positions: every observation scored, with duplicates folded.
  for (const auto& key : keys) EXPECT_EQ(sources.at(key).size(), 40u) << key;
  for (const Result& r : results) {
    ASSERT_TRUE(r.body.is_object());
    EXPECT_EQ(r.body["Kafkakey"], r.key);
    EXPECT_EQ(r.body["Consumefrom"], "obs");
    EXPECT_EQ(r.body["Subscription"], id);
    ASSERT_EQ(r.body["Explanations"]["Temp"].size(), 1u);
    const Json& temp = r.body["Explanations"]["Temp"][0];
    // Only the spike carries 500; every other observation is 19 to 21.
    if (temp["Value"] == 500) {
      EXPECT_EQ(temp["Reason"], "spike") << r.body.dump();
      EXPECT_EQ(r.body["AnomalyCounts"]["Temp"], 1);
      EXPECT_EQ(r.body["Riskdetails"]["Anomaly_Temp"], Json::array({500}));
      EXPECT_EQ(r.body["Riskresults"]["Status"], 1);
    } else {
      EXPECT_EQ(r.body["AnomalyCounts"]["Temp"], 0) << r.body.dump();
    }
  }
}

TEST_F(AnomalySubscriptions, RefusesFormsThatCannotRun) {
  struct Case {
    const char* field;
    const char* value;
    const char* error;
  };
  const Case cases[] = {
      {"groupid", "", "ZOLT must specify consumefrom,produceto,groupid,trainingflags,flags,tarskconfigfile."},
      {"produceto", "", "ZOLT must specify consumefrom,produceto,groupid,trainingflags,flags,tarskconfigfile."},
      {"trainingflags", "topic=temp", "ZOLT Invalid trainingflags:Topic type not found"},
      {"flags", "topic=Temp,type=or,topictype=numeric", "ZOLT incomplete flags Score value not found"},
      {"flags", "topic=Pressure,type=or,topictype=numeric,sc>0.9",
       "ZOLT flags field Pressure has no entry in trainingflags."},
      {"brokerhost", "127.0.0.1", "ZOLT brokerport must be a port number from 1 to 65535 with brokerhost."},
      {"enabletls", "2", "ZOLT enabletls must be 0 or 1."},
  };
  for (const Case& c : cases) {
    // Each case starts from the valid form and changes a single field. Fields the form lacks, such
    // as brokerhost and enabletls, are appended instead.
    Fields form = Form(*zolt_, "g-refused");
    bool replaced = false;
    for (auto& [name, value] : form)
      if (name == c.field) value = c.value, replaced = true;
    if (!replaced) form.emplace_back(c.field, c.value);
    auto r = zolt_->PostForm("/anomaly/subscriptions", form);
    EXPECT_EQ(r.status, 400) << c.field << "=" << c.value;
    EXPECT_EQ(Json::parse(r.body, nullptr, false).value("ERROR", ""), c.error) << c.field << "=" << c.value;
  }
  // A form holding only a bad brokerport; just the status is checked, not the message.
  auto badport = zolt_->PostForm("/anomaly/subscriptions", {{"brokerport", "x"}});
  EXPECT_EQ(badport.status, 400);
  // None of the refused forms may leave a subscription behind.
  EXPECT_TRUE(Listed(*zolt_).empty());
  EXPECT_EQ(zolt_->Get("/anomaly/subscriptions/sub-none").status, 404);
  EXPECT_EQ(zolttest::HttpDelete(zolt_->Port(), "/anomaly/subscriptions/sub-none").status, 404);
}

TEST_F(AnomalySubscriptions, DeleteStopsScoringAndRestartResumesWithWarmReferences) {
  const std::vector<std::string> keys = {"pump-1", "pump-2"};
  ASSERT_TRUE(zolttest::KcatProduceKeyed(kafka_->Bootstrap(), "obs", Observations(keys, 0, 20)));
  const std::string kept = Subscribe(*zolt_, "g-kept");
  const std::string dropped = Subscribe(*zolt_, "g-dropped");
  // 2 keys × 20 messages are scored by each of the two groups, giving 80.
  ASSERT_TRUE(WaitFor([&] { return Total(*zolt_, "scored") >= 80; }, 60)) << zolt_->Stdout();

  // A stopped subscription scores nothing more and is not resumed.
  ASSERT_EQ(zolttest::HttpDelete(zolt_->Port(), "/anomaly/subscriptions/" + dropped).status, 200);
  ASSERT_EQ(Listed(*zolt_).size(), 1u);
  ASSERT_TRUE(zolttest::KcatProduceKeyed(kafka_->Bootstrap(), "obs", Observations(keys, 20, 10)));
  // Only the kept subscription is counted now: 40 earlier messages plus 2 × 10 new ones = 60.
  ASSERT_TRUE(WaitFor([&] { return Total(*zolt_, "scored") >= 60; }, 60)) << zolt_->Stdout();

  // The references are checkpointed every few seconds; the process then dies
  // without leaving its group.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  zolt_->Stop();
  // Relaunching into the same directory lets the process find the kept subscription and its
  // checkpoint.
  ASSERT_TRUE(Launch(zolt_, dir_));
  const Json resumed = Listed(*zolt_);
  ASSERT_EQ(resumed.size(), 1u) << resumed.dump();
  EXPECT_EQ(resumed[0]["id"], kept);
  ASSERT_TRUE(zolttest::KcatProduceKeyed(kafka_->Bootstrap(), "obs", Observations(keys, 30, 5)));
  // The threshold is the 2 × 5 new messages, so the counter is expected to cover only work done
  // since the restart.
  ASSERT_TRUE(WaitFor([&] { return Total(*zolt_, "scored") >= 10; }, 90)) << zolt_->Stdout();

  std::vector<Result> results;
  auto count = [&](const std::string& id) {
    std::vector<Result> mine;
    for (const Result& r : ReadResults(kafka_->Bootstrap(), "risk"))
      if (r.body.value("Subscription", "") == id) mine.push_back(r);
    return mine;
  };
  // The kept subscription should have seen 35 observations for each of 2 keys, so 70 results.
  ASSERT_TRUE(WaitFor([&] { return (results = count(kept)).size() >= 70; }, 20));
  for (const auto& [key, sources] : SourcesPerKey(results)) EXPECT_EQ(sources.size(), 35u) << key;
  // The dropped subscription saw only the first 20 observations of each key.
  for (const auto& [key, sources] : SourcesPerKey(count(dropped))) EXPECT_EQ(sources.size(), 20u) << key;
  // Each key's last five observations came after the restart: they were scored
  // against the checkpointed values, not from an empty reference.
  std::map<std::string, std::map<long long, std::string>> reasons;  // key -> offset -> reason
  for (const Result& r : results)
    reasons[r.key][r.body["Sourceoffset"].get<long long>()] = r.body["Explanations"]["Temp"][0]["Reason"];
  for (const auto& [key, byoffset] : reasons) {
    // Walks back from the highest offset over at most five entries, the post-restart observations.
    auto it = byoffset.end();
    for (int i = 0; i < 5 && it != byoffset.begin(); ++i) {
      --it;
      EXPECT_NE(it->second, "no reference") << key << " offset " << it->first;
    }
  }
}

TEST_F(AnomalySubscriptions, TwoInstancesSplitSixPartitionsAndTheSurvivorTakesOver) {
  other_dir_ = zolttest::MakeTempDir();
  ASSERT_TRUE(Launch(other_, other_dir_));
  ASSERT_FALSE(Subscribe(*zolt_, "g-split").empty());
  ASSERT_FALSE(Subscribe(*other_, "g-split").empty());
  // Both instances must hold some partitions and together hold exactly 6, which means the group
  // split them between its two members.
  ASSERT_TRUE(WaitFor([&] { return Held(*zolt_) > 0 && Held(*other_) > 0 && Held(*zolt_) + Held(*other_) == 6; }, 60))
      << Listed(*zolt_).dump() << Listed(*other_).dump();

  std::vector<std::string> keys;
  for (int k = 0; k < 12; ++k) keys.push_back("pump-" + std::to_string(k));
  // 12 keys × 10 observations = 120 messages, spread across the partitions of both instances.
  ASSERT_TRUE(zolttest::KcatProduceKeyed(kafka_->Bootstrap(), "obs", Observations(keys, 0, 10)));
  ASSERT_TRUE(WaitFor([&] { return Total(*zolt_, "scored") + Total(*other_, "scored") >= 120; }, 60));
  EXPECT_GT(Total(*zolt_, "scored"), 0);
  EXPECT_GT(Total(*other_, "scored"), 0);

  // Stopped without leaving the group: its partitions move after the session time-out.
  other_->Stop();
  // This batch lands partly on the stopped instance's partitions, so it can only be scored after
  // the survivor takes them over.
  ASSERT_TRUE(zolttest::KcatProduceKeyed(kafka_->Bootstrap(), "obs", Observations(keys, 10, 10)));
  ASSERT_TRUE(WaitFor([&] { return Held(*zolt_) == 6; }, 60)) << Listed(*zolt_).dump();
  std::map<std::string, std::set<std::pair<int, long long>>> sources;
  ASSERT_TRUE(WaitFor(
      [&] {
        // Reads all of risk, including the first batch scored by both instances.
        sources = SourcesPerKey(ReadResults(kafka_->Bootstrap(), "risk"));
        for (const auto& key : keys)
          if (sources[key].size() < 20) return false;
        return true;
      },
      60));
  // 20 distinct sources per key: the 10 scored before the stop plus the 10 after it.
  for (const auto& key : keys) EXPECT_EQ(sources[key].size(), 20u) << key;
}

}  // namespace
