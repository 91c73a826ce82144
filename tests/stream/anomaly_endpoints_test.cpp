// Both anomaly endpoints of the service binary against the mock cluster, with
// kcat producing the observations and reading the published messages back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/kafka_fixture.h"
#include "support/zolt_process.h"

namespace {

using Json = nlohmann::json;
using Fields = std::vector<std::pair<std::string, std::string>>;

// The whole reply body the service sends when a read of the topic finds nothing.
// FailuresPublishNothing compares full bodies with it, so any change of wording on the service
// side breaks those checks.
const std::string kNoData =
    R"({"ERROR":"Could not retrieve data from Kafka - may want to increase your delay parameter or check if Kafka running"})";

Json Parsed(const std::string& text) {
  // Parses with exceptions turned off, so bad text gives a discarded value instead of a throw. The
  // expectation records the text, and later member lookups on the result then fail in the test
  // body.
  Json j = Json::parse(text, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << text;
  return j;
}

// One observation message: every field a variable object of its values (JSON texts).
std::string Observations(const std::vector<std::pair<std::string, std::string>>& fields, const std::string& key) {
  // TrainingData is built as a JSON text that is stored as a string member, not as a nested array.
  // Values are pasted in raw, so string values must bring their own quotes. For example,
  // {{"Temp","1,2"}} gives [{"Independentvariable":"Temp","Values":[1,2]}].
  std::string td = "[";
  for (size_t i = 0; i < fields.size(); ++i)
    td += (i ? "," : "") + std::string(R"({"Independentvariable":")") + fields[i].first + R"(","Values":[)" +
          fields[i].second + "]}";
  // One RowsAlignedData element holds the TrainingData text and the Kafkakey. The service reports
  // that key back as obs_Kafkakey.
  return Json{{"RowsAlignedData", {{{"TrainingData", td + "]"}, {"Kafkakey", key}}}}}.dump();
}

// The message a reply carries: the reply without the members added after it.
std::string MessageOfReply(const std::string& reply) { return reply.substr(0, reply.find(",\"Partition\":")) + "}"; }

// One cluster and one service process are shared by every test in the suite. Messages accumulate
// across tests, so tests read from the offset in a reply or compare counts taken before and after.
class AnomalyEndpoints : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Seven topics, each with one partition, so every produce and read in this file uses partition
    // 0. "silent" is never written, so it stays empty.
    kafka_ = new zolttest::MockKafkaProcess(
        {{"obs", 1}, {"peers", 1}, {"tests", 1}, {"risk", 1}, {"silent", 1}, {"garbage", 1}, {"nofields", 1}});
    // If a start fails, set-up stops here. SetUp's first ASSERT then fails each test with the
    // start error, and the ASSERT returns before zolt_ is used.
    if (!kafka_->Started()) return;
    zolt_ = new zolttest::ZoltProcess();
    if (!zolt_->Started()) return;
    // Both endpoints read the bootstrap servers from this file through the tarskconfigfile form
    // field, so it must exist before any request.
    zolttest::WriteText(zolt_->Path("tarsk.env"),
                        "KAFKA_CONNECT_BOOTSTRAP_SERVERS=" + kafka_->Bootstrap() + "\nONPREM=1\n");
    const std::string b = kafka_->Bootstrap();
    // ready_ is true only if all three produces succeed. "obs" gets ten temperatures and five
    // cities under key k1, "garbage" gets a text that is not JSON, and "nofields" gets valid JSON
    // whose RowsAlignedData is empty.
    ready_ = zolttest::KcatProduce(b, "obs", 0,
                                   {Observations({{"Temp", "20,21,20,22,21,20,21,22,20,21"},
                                                  {"City", R"("Rome","Rome","Oslo","Rome","Oslo")"}},
                                                 "k1")}) &&
             zolttest::KcatProduce(b, "garbage", 0, {"hello"}) &&
             zolttest::KcatProduce(b, "nofields", 0, {R"({"RowsAlignedData":[]})"});
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so this also runs after a start-up that stopped early.
    delete zolt_;
    delete kafka_;
  }
  void SetUp() override {
    ASSERT_TRUE(kafka_->Started()) << kafka_->Error();
    ASSERT_TRUE(zolt_->Started()) << zolt_->StartError();
    ASSERT_TRUE(ready_);
  }

  static Fields TrainForm() {
    // Topics are separated by "~" and settings by ",". The flags name "temp" and "city" in lower
    // case while the observations say "Temp" and "City", so training has to match names without
    // regard to case.
    return {{"tarskconfigfile", zolt_->Path("tarsk.env")},
            {"companyname", "acme"},
            {"consumefrom", "obs"},
            {"produceto", "peers"},
            {"producerid", "p1"},
            {"partition", "0"},
            {"flags", "topic=temp,topictype=numeric~topic=city,topictype=string"}};
  }
  static Fields PredictForm(const std::string& inputstream) {
    // Reads the peer groups from "peers", where training publishes them, scores the observations
    // in inputstream, and publishes to "risk". The last "~" section carries a setting with no
    // topic.
    return {{"tarskconfigfile", zolt_->Path("tarsk.env")},
            {"companyname", "acme"},
            {"consumefrom", "peers"},
            {"inputstream", inputstream},
            {"produceto", "risk"},
            {"producerid", "p2"},
            {"flags",
             "topic=Temp,type=or,topictype=numeric,v1>100,sc>0.9~topic=City,type=or,topictype=string,"
             "sc>0.5~riskscore=0.3"}};
  }
  static std::string Post(const std::string& path, const Fields& form) {
    // A status other than 200 is recorded with the transport error, and the body is still
    // returned, so the caller's own checks show what came back.
    auto r = zolt_->PostForm(path, form);
    EXPECT_EQ(r.status, 200) << r.error;
    return r.body;
  }
  // Reads from offset 0, so the result is the total number of messages on the topic, not just the
  // new ones.
  static size_t Count(const std::string& topic) { return zolttest::KcatRead(kafka_->Bootstrap(), topic, 0, 0).size(); }

  // These are static inline, so the static suite hooks can set them once and every test sees the
  // same processes.
  static inline zolttest::MockKafkaProcess* kafka_ = nullptr;
  static inline zolttest::ZoltProcess* zolt_ = nullptr;
  static inline bool ready_ = false;
};

TEST_F(AnomalyEndpoints, TrainThenScorePlantedAnomaliesThroughTheCluster) {
  const std::string trained = Post("/tarskanomalytrainzolt", TrainForm());
  const Json t = Parsed(trained);
  // The test stops here if training failed, because the read below needs the offset from the
  // reply.
  ASSERT_TRUE(t.contains("Offset")) << trained << zolt_->Stdout();
  EXPECT_EQ(t["Partition"], 0);
  EXPECT_EQ(t["TrainingData_Partition"], 0);
  EXPECT_EQ(t["obs_Kafkakey"], "k1");
  // Reads the "peers" topic starting at the offset the reply reports, so messages from other tests
  // don't interfere.
  auto back = zolttest::KcatRead(kafka_->Bootstrap(), "peers", 0, t["Offset"].get<long long>());
  ASSERT_FALSE(back.empty());
  // kcat prints the key, a "|", then the payload. The payload must equal the reply with its
  // trailing Partition, Offset and TrainingData_Partition members removed.
  EXPECT_EQ(back[0], t["Kafkakey"].get<std::string>() + "|" + MessageOfReply(trained));
  EXPECT_EQ(t["numericstreams"]["Temp"].size(), 10u);
  // temp_zthresh is 3.5 even though the training flags set no zthresh.
  EXPECT_EQ(t["numericstreams"]["temp_zthresh"], 3.5);

  // 500 and 300 are well outside the trained range of 20 to 22, and "Atlantis" is a city never
  // seen in training.
  ASSERT_TRUE(
      zolttest::KcatProduce(kafka_->Bootstrap(), "tests", 0,
                            {Observations({{"Temp", "21,500,20,300"}, {"City", R"("Rome","Atlantis")"}}, "t1")}));
  const std::string scored = Post("/tarskanomalypredictzolt", PredictForm("tests"));
  const Json r = Parsed(scored);
  ASSERT_TRUE(r.contains("Riskresults")) << scored << zolt_->Stdout();
  // The checks below expect 0.5 for Temp, which matches 2 anomalies out of 4 values, and 0.5 for
  // City, which matches 1 of 2.
  EXPECT_EQ(r["Riskresults"]["Temp"], 0.5);
  EXPECT_EQ(r["Riskresults"]["City"], 0.5);
  EXPECT_EQ(r["Riskresults"]["Status"], 1);
  EXPECT_EQ(r["TransactionCounts"]["Temp"], 4);
  EXPECT_EQ(r["AnomalyCounts"]["Temp"], 2);
  EXPECT_EQ(r["Riskdetails"]["Anomaly_Temp"], (Json{500, 300}));
  EXPECT_EQ(r["Riskdetails"]["Anomaly_City"], (Json{"Atlantis"}));
  auto risk = zolttest::KcatRead(kafka_->Bootstrap(), "risk", 0, r["Offset"].get<long long>());
  ASSERT_FALSE(risk.empty());
  EXPECT_EQ(risk[0], r["Kafkakey"].get<std::string>() + "|" + MessageOfReply(scored));
}

TEST_F(AnomalyEndpoints, TopicIdFilesSendNoPeerGroups) {
  // Json(text).dump() writes the observation text as a quoted JSON string. Its field names carry
  // the topicid9_ prefix.
  zolttest::WriteText(zolt_->Path("topicid9_obs.json"),
                      Json(Observations({{"topicid9_Temp", "20,21,20,22,21,20"}}, "k")).dump());
  Fields form = TrainForm();
  form.push_back({"topicid", "9"});
  form.push_back({"maintrainingfile", zolt_->Path("topicid9_obs.json")});
  // Backslashes in this directory come back as forward slashes in Produceto, which ends with
  // anomaly_peergroup_topicid9_.json.
  form.push_back({"fullpathtotrainingdata", "C:\\tarsk\\data"});
  // The count is taken before the call so the test can show that topic-id training publishes
  // nothing to "peers".
  const size_t before = Count("peers");
  const std::string trained = Post("/tarskanomalytrainzolt", form);
  const Json t = Parsed(trained);
  EXPECT_EQ(Count("peers"), before);
  EXPECT_EQ(t["Produceto"], "C:/tarsk/data/anomaly_peergroup_topicid9_.json");
  // When nothing is sent, Partition and Offset are reported as -1.
  EXPECT_EQ(t["Partition"], -1);
  EXPECT_EQ(t["Offset"], -1);
  EXPECT_EQ(t["numericstreams"]["topicid9_Temp"].size(), 6u);

  // The peer file holds the message part of the training reply, written as a quoted JSON string,
  // in the same form as the training file.
  zolttest::WriteText(zolt_->Path("peers9.json"), Json(MessageOfReply(trained)).dump());
  zolttest::WriteText(zolt_->Path("topicid9_test.json"), Json(Observations({{"topicid9_Temp", "900"}}, "k")).dump());
  Fields p = PredictForm("");
  p.push_back({"topicid", "9"});
  p.push_back({"fullpathtopeergroupdata", zolt_->Path("peers9.json")});
  p.push_back({"fullpathtotestdata", zolt_->Path("topicid9_test.json")});
  // Index 6 is the flags entry, because the index follows PredictForm's order, so changing that
  // order breaks this line. Only Temp is scored here.
  p[6].second = "topic=Temp,type=or,topictype=numeric,v1>100,sc>0.9";
  const Json r = Parsed(Post("/tarskanomalypredictzolt", p));
  EXPECT_EQ(r["Riskresults"]["topicid9_Temp"], 1);
  EXPECT_EQ(r["Peergroup"], zolt_->Path("peers9.json"));
  // Peer groups come from a file, but the risk result is still published, so a real offset comes
  // back.
  EXPECT_GE(r["Offset"].get<long long>(), 0);
}

TEST_F(AnomalyEndpoints, FailuresPublishNothing) {
  Fields silent = TrainForm();
  // Index 2 is consumefrom in TrainForm.
  silent[2].second = "silent";
  // "silent" holds no message, so the read returns nothing and the no-data body comes back.
  EXPECT_EQ(Post("/tarskanomalytrainzolt", silent), kNoData);
  Fields garbage = TrainForm();
  garbage[2].second = "garbage";
  EXPECT_EQ(Post("/tarskanomalytrainzolt", garbage), R"({"ERROR":"ZOLT cannot parse the json in topic:garbage"})");

  const size_t before = Count("risk");
  EXPECT_EQ(Post("/tarskanomalypredictzolt", PredictForm("silent")), kNoData);
  // "nofields" parses as JSON but carries no fields, and that gives the no-data reply, not a parse
  // error.
  EXPECT_EQ(Post("/tarskanomalypredictzolt", PredictForm("nofields")), kNoData);
  // The "risk" count is unchanged, which shows that neither failed prediction published anything.
  EXPECT_EQ(Count("risk"), before);
}

}  // namespace
