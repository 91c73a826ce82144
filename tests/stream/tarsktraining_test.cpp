// /tarsktraining end to end: the built service, librdkafka's mock cluster and
// kcat as the independent client that produces the training data and reads the
// published messages back.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/jsonw.h"
#include "platform/timefmt.h"
#include "support/kafka_fixture.h"
#include "support/small_search.h"
#include "support/zolt_process.h"

using namespace zolt;

namespace {

using platform::Json;

// One variable object of TrainingData.
std::string Variable(const std::string& role, const std::string& name, const std::vector<double>& values,
                     int rows = 0) {
  // The role is the key that holds the name, next to a Values array; a rows count is added only
  // when rows is nonzero, so independent variables never carry one.
  Json v;
  v[role] = name;
  v["Values"] = values;
  if (rows) v["rows"] = rows;
  return platform::JsonCompact(v);
}

// A training message: y (dependent, carrying `rows`), x1 and x2, the three
// objects separated by line breaks. Regression: y = 1 + 2 x1 + 3 x2 + a wobble;
// classification: y is 1 when x1 + 2 x2 is large.
std::string TrainingMessage(int rows, bool classes = false, int n = 25) {
  std::vector<double> y, x1, x2;
  for (int i = 0; i < n; ++i) {
    x1.push_back(i);
    x2.push_back((i * 7) % 11 + 0.5);
    // x1 runs 0..n-1 and x2 cycles through (7i mod 11) + 0.5. For i = 1, x1 is 1, x2 is 7.5 and
    // the regression y is 1 + 2 + 22.5 + 0.1 = 25.6, the CSV row checked later. For classes, i =
    // 10 gives 10 + 9 = 19, so y is 0, and i = 20 gives 20 + 17 = 37 > 24, so y is 1.
    y.push_back(classes ? (x1.back() + 2 * x2.back() > 24 ? 1 : 0) : 1 + 2 * x1.back() + 3 * x2.back() + (i % 3) * 0.1);
  }
  Json data;
  // The objects travel as text, not as nested JSON: one bracketed string under TrainingData, which
  // is the single element of RowsAlignedData.
  data["RowsAlignedData"] =
      Json::array({Json{{"TrainingData", "[" + Variable("Dependentvariable", "y", y, rows) + "\n" +
                                             Variable("Independentvariable", "x1", x1) + "\n" +
                                             Variable("Independentvariable", "x2", x2) + "]"}}});
  return platform::JsonCompact(data);
}

// The value of a "key|value" line kcat printed.
std::string ValueOf(const std::string& line) { return line.substr(line.find('|') + 1); }
// Both split at the first '|', so a value that contains '|' stays whole. With no '|', both return
// the whole line: substr(0, npos) keeps everything, and npos + 1 wraps to 0.
std::string KeyOf(const std::string& line) { return line.substr(0, line.find('|')); }

// The broker lives for the whole suite while each test gets a new zolt_ member. Each test
// therefore produces to and reads from topics of its own, so messages left by one test are never
// read by another.
class TarskTrainingKafka : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Only training-in has three partitions, and the tests that consume it name partition 0. Every
    // other topic has one partition, which OnlyMessage relies on.
    kafka_ = new zolttest::MockKafkaProcess({{"training-in", 3},
                                             {"models-out", 1},
                                             {"coefs", 1},
                                             {"logs", 1},
                                             {"short-in", 1},
                                             {"text-in", 1},
                                             {"classes-in", 1},
                                             {"classes-out", 1},
                                             {"file-out", 1},
                                             {"file-coefs", 1}});
  }
  static void TearDownTestSuite() { delete kafka_; }

  void SetUp() override {
    // If the broker or the service did not start, each test stops here with its start error.
    ASSERT_TRUE(kafka_->Started()) << kafka_->Error();
    ASSERT_TRUE(zolt_.Started()) << zolt_.StartError();
    std::filesystem::create_directories(zolt_.Path("tarsk"));
    // The service takes the cluster address and the log topic "logs" from this file, which Ask
    // names in tarskconfigfile. The replies' BrokerhostPort and the log-topic checks show that it
    // reads them.
    zolttest::WriteText(zolt_.Path("tarsk/tarsk.env"),
                        "KAFKA_CONNECT_BOOTSTRAP_SERVERS=" + kafka_->Bootstrap() + "\nLOGSTREAMTOPIC=logs\nONPREM=1\n");
    zolttest::SeedSmallSearch(zolt_, "c1");
  }

  // The required fields plus `extra` (later keys win).
  zolttest::HttpReply Ask(std::vector<std::pair<std::string, std::string>> extra) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {"produceto", "models-out"}, {"consumerid", "c1"}, {"producerid", "p1"},
        {"companyname", "Acme"},     {"modelruns", "1"},   {"tarskconfigfile", zolt_.Path("tarsk") + "&sol;tarsk.env"}};
    for (auto& e : extra) {
      // Removing any pair with the same name before appending lets the later value win. For
      // example, {"producerid", ""} replaces "p1", which provokes the missing-field refusal.
      std::erase_if(fields, [&](const auto& f) { return f.first == e.first; });
      fields.push_back(e);
    }
    return zolt_.PostForm("/tarsktraining", fields);
  }
  // The one message of a single-partition topic as "key|value" (kcat prints the
  // description's line breaks as they are, so its lines are joined again).
  static std::string OnlyMessage(const std::string& topic) {
    std::string joined;
    // Every line kcat prints for the topic is collected; a multi-line description comes back as
    // several lines.
    for (const auto& line : zolttest::KcatRead(kafka_->Bootstrap(), topic, 0, 0)) {
      if (!joined.empty()) joined += '\n';
      joined += line;
    }
    return joined;
  }
  static int BrokerPort() { return std::stoi(kafka_->Bootstrap().substr(kafka_->Bootstrap().rfind(':') + 1)); }

  // Static, so the single broker made in SetUpTestSuite serves every test and is deleted in
  // TearDownTestSuite.
  static inline zolttest::MockKafkaProcess* kafka_ = nullptr;
  zolttest::ZoltProcess zolt_;
};

TEST_F(TarskTrainingKafka, TrainsFromATopicAndPublishesDescriptionAndCoefficient) {
  // Produced to partition 0, the partition the request names.
  ASSERT_TRUE(zolttest::KcatProduce(kafka_->Bootstrap(), "training-in", 0, {TrainingMessage(25)}));
  auto r = Ask({{"consumefrom", "training-in"},
                {"partition", "0"},
                {"sendcoefto", "coefs"},
                {"coeftoprocess", "0,2"},
                {"coefsubtopicnames", "intercept"},
                {"transformtype", "minmax"}});
  ASSERT_EQ(r.status, 200);
  Json reply;
  ASSERT_TRUE(platform::JsonParse(r.body, reply)) << r.body << zolt_.Stdout();
  // Both keys follow consumerid c1: the algokey is c1_json, and Algo extends it with the family
  // that won.
  EXPECT_EQ(reply["Algokey"], "c1_json");
  EXPECT_EQ(reply["Algo"], "c1_jsonlrg");  // transformtype asks for the linear form, whose coefficients are sent
  EXPECT_EQ(reply["ConsumingFrom"], "training-in");
  EXPECT_EQ(reply["BrokerhostPort"], kafka_->Bootstrap());
  // TrainingData_Partition is where the data was read; Partition and Offset are where the
  // description landed, as the first message of models-out.
  EXPECT_EQ(reply["TrainingData_Partition"], 0);
  EXPECT_EQ(reply["Partition"], 0);
  EXPECT_EQ(reply["Offset"], 0);

  // The CSV: Date and the names in object order, 25 rows of today's date.
  const auto rows = zolttest::SplitCsv(zolttest::ReadText(zolt_.Path("models/c1.csv")));
  // One header row plus one row per value: 1 + 25 = 26.
  ASSERT_EQ(rows.size(), 26u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"Date", "y", "x1", "x2"}));
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i][0], platform::MonthDayYear());
  EXPECT_EQ(rows[2], (std::vector<std::string>{platform::MonthDayYear(), "25.6", "1", "7.5"}));

  // The description as kcat reads it: the reply without Partition and Offset.
  const std::string described = OnlyMessage("models-out");
  const std::string message = ValueOf(described);
  // Dropping the message's closing brace and appending the two placement fields reproduces the
  // reply exactly, so the reply is the published description plus its placement.
  EXPECT_EQ(message.substr(0, message.size() - 1) + ",\"Partition\":0,\"Offset\":0}", r.body);
  // The published message is keyed by the kafkakey the description itself carries.
  EXPECT_EQ(KeyOf(described), reply["kafkakey"]);

  // One coefficient message: position 2 has no name.
  auto coefs = zolttest::KcatRead(kafka_->Bootstrap(), "coefs", 0, 0);
  ASSERT_EQ(coefs.size(), 1u);
  Json coef = Json::parse(ValueOf(coefs[0]));
  const std::string estimates = reply["ParameterEstimates"];
  // coeftoprocess "0,2" has only one subtopic name, so only position 0 is sent. Its value is the
  // first entry of the comma-separated ParameterEstimates.
  EXPECT_EQ(coef["plexaprediction"], estimates.substr(0, estimates.find(',')));
  EXPECT_EQ(coef["Topic"], "coefs");
  EXPECT_EQ(coef["Preprocesstype"], "intercept");
  EXPECT_EQ(coef["Numberofmessages"], reply["Numberofmessages"]);
  EXPECT_EQ(KeyOf(coefs[0]), coef["kafkakey"]);

  Json info;
  // The stored model, looked up by its algokey, reports the same Algo as the reply.
  ASSERT_TRUE(platform::JsonParse(zolt_.Get("/algoinfo?algokey=c1_json").body, info));
  EXPECT_EQ(info["Algo"], "c1_jsonlrg");

  std::string logged;
  // Only the values are kept, one per line, so the phrases can be searched across all log
  // messages.
  for (const auto& line : zolttest::KcatRead(kafka_->Bootstrap(), "logs", 0, 0)) logged += ValueOf(line) + "\n";
  EXPECT_NE(logged.find("tarsktraining ZOLT successfully initiated Model Training. Consuming from=training-in"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("tarsktraining Algo file generated with name=c1_json stored in ZOLT models folder"),
            std::string::npos);
  // The start of training is also written to the local log file.
  EXPECT_NE(zolttest::ReadText(zolt_.Path("zoltlogs/zoltlogs.txt")).find("INFO [TARSK initiated training]"),
            std::string::npos);
}

TEST_F(TarskTrainingKafka, ClassificationReadFromBrokerHostAndPort) {
  // The dependent object declares 25 rows while each variable holds 40 values, which clears the
  // 20-row minimum.
  ASSERT_TRUE(zolttest::KcatProduce(kafka_->Bootstrap(), "classes-in", 0, {TrainingMessage(25, true, 40)}));
  auto r = Ask({{"consumefrom", "classes-in"},
                {"produceto", "classes-out"},
                {"partition", "0"},
                {"islogistic", "1"},
                {"brokerhost", "127.0.0.1"},
                {"brokerport", std::to_string(BrokerPort())}});
  Json reply;
  ASSERT_TRUE(platform::JsonParse(r.body, reply)) << r.body << zolt_.Stdout();
  // One of the classification families (the lowest validation log-loss wins).
  const std::string algo = reply["Algo"];
  EXPECT_TRUE(algo == "c1_jsonlgt" || algo == "c1_jsonlgn" || algo == "c1_jsonbt") << algo;
  EXPECT_EQ(reply["Islogistic"], 1);
  EXPECT_EQ(reply["BrokerhostPort"], "127.0.0.1:" + std::to_string(BrokerPort()));
  Json sent;
  // The description published to classes-out names the same winning family as the reply.
  ASSERT_TRUE(platform::JsonParse(ValueOf(OnlyMessage("classes-out")), sent));
  EXPECT_EQ(sent["Algo"], algo);
}

TEST_F(TarskTrainingKafka, TopicIdFiles) {
  // Seeded under c1_topicid7, the same name as the model CSV this request writes, which is checked
  // below.
  zolttest::SeedSmallSearch(zolt_, "c1_topicid7");
  std::filesystem::create_directories(zolt_.Path("data/in"));
  // The file holds the whole training message as one JSON string literal followed by a line break.
  zolttest::WriteText(zolt_.Path("data/in/topicid7_train.json"), platform::JsonQuote(TrainingMessage(25)) + "\n");
  auto r = Ask({{"topicid", "7"},
                {"trainingdatafilepath", "data\\in\\topicid7_train.json"},
                {"produceto", "file-out"},
                {"sendcoefto", "file-coefs"},
                {"coeftoprocess", "1"},
                {"coefsubtopicnames", "x1"},
                {"transformtype", "minmax"}});  // least squares: its coefficients are published
  Json reply;
  ASSERT_TRUE(platform::JsonParse(r.body, reply)) << r.body << zolt_.Stdout();
  EXPECT_EQ(reply["ConsumingFrom"], "data/in/topicid7_train.json");
  EXPECT_EQ(reply["Topicid"], 7);
  EXPECT_TRUE(std::filesystem::exists(zolt_.Path("models/c1_topicid7.csv")));
  auto coefs = zolttest::KcatRead(kafka_->Bootstrap(), "file-coefs", 0, 0);
  ASSERT_EQ(coefs.size(), 1u);
  // Nothing is consumed from Kafka here, yet the coefficient still reaches the broker, on a topic
  // built from topic id 7 and the subtopic name x1.
  EXPECT_EQ(Json::parse(ValueOf(coefs[0]))["Topic"], "topicid7_x1_preprocessed_AlgorithmParameter");

  // A path that names another topic id, and a file that is not there: empty replies.
  EXPECT_EQ(Ask({{"topicid", "8"}, {"trainingdatafilepath", "data\\in\\topicid7_train.json"}}).body, "");
  EXPECT_EQ(Ask({{"topicid", "7"}, {"trainingdatafilepath", "data\\in\\topicid7_gone.json"}}).body, "");
  // The error quotes the path exactly as the request gave it, then the slash-converted path whose
  // open failed.
  EXPECT_NE(zolt_.Stdout().find("ERROR [tarsktraining Cannot read Training datafile for Topicid=7 from: "
                                "data\\in\\topicid7_gone.json; Error=open data/in/topicid7_gone.json: "
                                "no such file or directory]"),
            std::string::npos);
}

TEST_F(TarskTrainingKafka, RefusalsBeforeTraining) {
  ASSERT_TRUE(zolttest::KcatProduce(kafka_->Bootstrap(), "short-in", 0, {TrainingMessage(19)}));
  // Valid JSON, but an array where a JSON object is expected.
  ASSERT_TRUE(zolttest::KcatProduce(kafka_->Bootstrap(), "text-in", 0, {"[\"no object\"]"}));
  // TrainingMessage(19) still carries 25 values; the refusal follows the declared rows count, 19 <
  // 20.
  EXPECT_EQ(Ask({{"consumefrom", "short-in"}, {"partition", "0"}}).body,
            R"({"ERROR":"ZOLT cannot create file for training. Minimum size of dataset is 20 rows."})");
  EXPECT_EQ(Ask({{"consumefrom", "text-in"}, {"partition", "0"}}).body,
            R"({"ERROR":"ZOLT cannot parse the json in topic:text-in"})");
  // Neither refusal left a model CSV behind.
  EXPECT_FALSE(std::filesystem::exists(zolt_.Path("models/c1.csv")));

  // The output length before the request, so that only what this request printed is searched.
  const size_t mark = zolt_.Stdout().size();
  EXPECT_EQ(Ask({{"consumefrom", "short-in"}, {"producerid", ""}}).body,
            R"({"ERROR":"ZOLT must specify produceto,tarskconfigfile,companyname,consumerid,producerid."})");
  const std::string console = zolt_.Stdout().substr(mark);
  EXPECT_NE(console.find("ERROR [tarsktraining Data entry]"), std::string::npos);
  // The required-field check happens before any read from Kafka.
  EXPECT_EQ(console.find("Reading from Kafka"), std::string::npos) << console;
}

}  // namespace
