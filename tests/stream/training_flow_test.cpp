// The /tarsktraining request flow with stand-ins for the stream platform and
// the drivers: every reply of the failure table, the lines mirrored to the log
// topic, what reaches the driver and what is published.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "stream/training_flow.h"
#include "store/logtopic.h"
#include "store/settings.h"
#include "platform/consolelog.h"
#include "platform/jsonw.h"
#include "support/temp_workdir.h"
#include "support/zolt_process.h"

using namespace zolt;

namespace {

using platform::Json;

// A variable object with n values a, a+1, ...
std::string Variable(const std::string& role, const std::string& name, int n, int a, const std::string& rows = "") {
  // Values are the integers a..a+n-1, so n = 3 and a = 5 give [5,6,7]. rows is inserted as raw
  // text, so it must be number text; an empty string leaves the rows key out.
  std::string v = "{\"" + role + "\":\"" + name + "\",\"Values\":[";
  for (int i = 0; i < n; ++i) {
    if (i) v += ',';
    v += std::to_string(a + i);
  }
  v += "]";
  if (!rows.empty()) v += ",\"rows\":" + rows;
  return v + "}";
}

// A consumed message: the topic reader's text (final brace replaced by a comma).
std::string Message(int rows) {
  // y runs 1..25, x1 5..29 and x2 9..33, always 25 values, while the declared rows can differ from
  // 25 to reach the row checks.
  Json data;
  data["RowsAlignedData"] =
      Json::array({Json{{"TrainingData", "[" + Variable("Dependentvariable", "y", 25, 1, std::to_string(rows)) + "\n" +
                                             Variable("Independentvariable", "x1", 25, 5) + "\n" +
                                             Variable("Independentvariable", "x2", 25, 9) + "]"}}});
  std::string text = platform::JsonCompact(data);
  // The topic-id test turns this comma back into '}' before writing its file.
  text.back() = ',';
  return text;
}

// One recorded produce call; enabletls is the TLS flag the flow passed.
struct Sent {
  std::string cluster, topic, message, key;
  long long enabletls;
};

class TarskTrainingFlow : public ::testing::Test {
 public:
  void SetUp() override {
    // Relative paths here and in every later file check resolve against the working directory.
    std::filesystem::create_directory("zoltlogs");
    // The log-topic sender is replaced for the test: each message is parsed and kept as
    // "topic|MESSAGE" for Logged to search. TearDown clears the sender again.
    store::logtopic::SetSender([this](const std::string&, const std::string& topic, const std::string& message,
                                        const store::logtopic::ProducerConfig&) {
      Json j = Json::parse(message);
      logged_.push_back(topic + "|" + j["MESSAGE"].get<std::string>());
    });

    Reset();
  }
  // Fresh stand-ins and results (the working directory stays).
  void Reset() {
    // Reset runs before each table case as well as in SetUp, so no recorded call or arranged
    // failure carries over between cases. Files already written stay.
    ops_ = {};
    settings_ = {};
    settings_file_.clear();
    secure_ok_ = true;
    fail_produce_.clear();
    keys_ = 0;
    consumed_.clear();
    sent_.clear();
    regression_.clear();
    classification_.clear();
    logged_.clear();
    client_gone_ = nullptr;
    // Records which config file the flow asked to refresh and returns whatever settings_ holds at
    // that moment.
    ops_.refreshsettings = [this](const std::string& file, long long) {
      settings_file_ = file;
      return settings_;
    };
    // The TLS flag becomes the "tls" entry, so the driver's Mainproducerconfig shows which flag
    // was used.
    ops_.kafkaconfig = [](long long tls) { return store::logtopic::ProducerConfig{{"tls", std::to_string(tls)}}; };
    // Answers whether the certificates load; false together with enabletls 1 gives the
    // invalid-certificates reply.
    ops_.loadsecurity = [this](const std::string&, long long) { return secure_ok_; };
    ops_.consume = [this](const stream::ConsumeArgs& a) {
      consumed_.push_back(a);
      // Returns the prepared text and its length; an empty text gives the nothing-consumed case.
      return stream::Consumed{consumed_text_, static_cast<long long>(consumed_text_.size())};
    };
    ops_.produce = [this](const std::string& cluster, long long tls, const std::string& topic,
                          const std::string& message, const std::string& key) {
      // The call is recorded before the failure check, so a failed send still appears in sent_.
      sent_.push_back({cluster, topic, message, key, tls});
      stream::Produced p;
      if (fail_produce_ == topic) {
        p.err = platform::Error::Of("kafka: broker down");
        return p;
      }
      p.partition = "0";
      // Offsets count from sent_.size() + 40, so the first send lands at "41", the offset the
      // expected replies use.
      p.offset = std::to_string(sent_.size() + 40);
      return p;
    };
    // Keys run VYR-key1, VYR-key2 and so on in call order; the description takes the first.
    ops_.newkey = [this] { return "VYR-key" + std::to_string(++keys_); };
    // Both drivers record their arguments and return trained_ as it stands at call time, so an
    // arrange step can change the outcome.
    ops_.regression = [this](const training::regression::RegressionTrainingArgs& a) {
      regression_.push_back(a);
      return trained_;
    };
    ops_.classification = [this](const training::classification::ClassificationTrainingArgs& a) {
      classification_.push_back(a);
      return trained_;
    };
    trained_ = {};
    // By default there is one cluster and log topic, a 25-row message, and a linear outcome with
    // three estimates and 19 rows. Published counts can therefore be told apart from the 25 input
    // rows.
    settings_.servers = "127.0.0.1:1";
    settings_.logtopic = "logs";
    consumed_text_ = Message(25);
    trained_.json = "{\n \"Algokey\": \"c1_json\"\n}";
    trained_.algokey = "c1_json";
    trained_.modelkey = "c1_jsonlrg";
    trained_.estimates = "1.5,2.5,3.5";
    trained_.rows = 19;
  }
  void TearDown() override { store::logtopic::SetSender(nullptr); }

  // Runs one request with the required fields plus `extra`; returns the reply.
  std::string Ask(const std::vector<std::pair<std::string, std::string>>& extra = {}, bool required = true) {
    std::vector<std::pair<std::string, std::string>> fields;
    if (required)
      fields = {{"produceto", "models-out"}, {"tarskconfigfile", "tarsk/tarsk.env"},
                {"companyname", "Acme"},     {"consumerid", "c1"},
                {"producerid", "p1"},        {"consumefrom", "training-in"}};
    // A field already present is overwritten in place and any other is appended. An entry with an
    // empty value therefore blanks a required field rather than removing it.
    for (const auto& f : extra) {
      bool replaced = false;
      for (auto& g : fields)
        if (g.first == f.first) g.second = f.second, replaced = true;
      if (!replaced) fields.push_back(f);
    }
    platform::http::Request req;
    req.method = "POST";
    req.path = req.target = "/tarsktraining";
    req.body = zolttest::FormEncode(fields);
    // The Host header is what the description reports as ZOLTHOST.
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Host", "127.0.0.1:8000"}};
    // Lets a test decide whether the caller still looks connected while training runs.
    req.client_gone = client_gone_;
    platform::http::Response res;
    // Output is captured only for this call, so console_ holds the lines of one request.
    platform::ConsoleCapture capture;
    stream::RunTarskTraining(req, res, ops_);
    console_ = capture.Text();
    status_ = res.status;
    return res.body;
  }
  bool Printed(const std::string& level, const std::string& text) const {
    // A console line matches when the level and the bracketed text appear as "] LEVEL [text]".
    return console_.find("] " + level + " [" + text + "]") != std::string::npos;
  }
  bool Logged(const std::string& level, const std::string& text) const {
    for (const auto& l : logged_)
      if (l.find("logs|[") == 0 && l.find("] " + level + " [" + text + "]") != std::string::npos) return true;
    return false;
  }

  zolttest::TempWorkdir workdir_{"zolt-tarskflow-"};
  stream::StreamTrainingOps ops_;
  stream::StreamSettings settings_;
  std::string settings_file_;
  bool secure_ok_ = true;
  std::string consumed_text_;
  std::string fail_produce_;
  training::TrainingOutcome trained_;
  int keys_ = 0;
  std::vector<stream::ConsumeArgs> consumed_;
  std::vector<Sent> sent_;
  std::vector<training::regression::RegressionTrainingArgs> regression_;
  std::vector<training::classification::ClassificationTrainingArgs> classification_;
  std::vector<std::string> logged_;
  std::function<bool()> client_gone_;  // the request's view of its caller
  std::string console_;
  int status_ = 0;
};

TEST_F(TarskTrainingFlow, TrainsPublishesAndReplies) {
  const std::string reply = Ask({{"partition", "0"},
                                 {"modelruns", "2"},
                                 {"sendcoefto", "coefs"},
                                 {"coeftoprocess", "0,2"},
                                 {"coefsubtopicnames", "intercept"},
                                 {"tarskconfigfile", "tarsk&#92;dir&amp;x/tarsk.env"},
                                 {"modelsearchtuner", "101"},
                                 {"identifier", "id1"},
                                 {"minforecast", "50"},
                                 {"transformtype", "minmax"}});
  // The entities &#92; and &amp; in tarskconfigfile arrive as a backslash and an ampersand.
  EXPECT_EQ(settings_file_, "tarsk\\dir&x/tarsk.env");

  ASSERT_EQ(consumed_.size(), 1u);
  // Naming partition 0 reads that one partition (numpartitions 1), with offset -1 passed to the
  // consumer.
  EXPECT_EQ(consumed_[0].numpartitions, 1);
  EXPECT_EQ(consumed_[0].partition, 0);
  EXPECT_EQ(consumed_[0].offset, -1);
  EXPECT_EQ(consumed_[0].cluster, "127.0.0.1:1");
  EXPECT_EQ(consumed_[0].topic, "training-in");
  EXPECT_EQ(consumed_[0].consumerid, "c1");

  const auto lines = zolttest::ReadText("models/c1.csv");
  EXPECT_EQ(lines.substr(0, lines.find('\n')), "Date,y,x1,x2");
  EXPECT_NE(zolttest::ReadText("zoltlogs/zoltlogs.txt").find("] INFO [TARSK initiated training]"), std::string::npos);

  ASSERT_EQ(regression_.size(), 1u);
  const auto& a = regression_[0];
  // Without trainingdatafilepathonly, both the CSV and the models folder are under ./models.
  EXPECT_EQ(a.filename, "./models/c1.csv");
  EXPECT_EQ(a.depvar, "y");
  EXPECT_EQ(a.modelruns, 2);
  // The request's modelsearchtuner 101 is not used as given: the driver receives 0.8 and the
  // description shows 80.
  EXPECT_DOUBLE_EQ(a.searchtuner, 0.8);
  EXPECT_EQ(a.trainingdatafilepath, "./models");
  EXPECT_EQ(a.identifier, "id1");
  EXPECT_EQ(a.minaccuracy, "50");
  EXPECT_EQ(a.formattype, "minmax");
  // With no topicid field, the driver gets the kNoTopicid marker.
  EXPECT_EQ(a.topicid, stream::kNoTopicid);
  EXPECT_EQ(a.KAFKA_CONNECT_BOOTSTRAP_SERVERS, "127.0.0.1:1");
  EXPECT_EQ(a.LOGSTREAMTOPIC, "logs");
  // enabletls was not sent, so the flag reaching the producer config is 0.
  EXPECT_EQ(a.Mainproducerconfig.at("tls"), "0");

  ASSERT_EQ(sent_.size(), 2u);  // description + one coefficient (position 2 has no name)
  EXPECT_EQ(sent_[0].topic, "models-out");
  EXPECT_EQ(sent_[0].key, "VYR-key1");
  Json description = Json::parse(sent_[0].message);
  EXPECT_EQ(description["Algokey"], "c1_json");
  EXPECT_EQ(description["ConsumingFrom"], "training-in");
  EXPECT_EQ(description["BrokerhostPort"], "127.0.0.1:1");
  EXPECT_EQ(description["ZOLTHOST"], "127.0.0.1:8000");
  EXPECT_EQ(description["ModelSearchTuner"], 80);
  EXPECT_EQ(description["TrainingData_Partition"], 0);
  EXPECT_EQ(description["kafkakey"], "VYR-key1");
  // Numberofmessages is the outcome's 19 rows, not the 25 values consumed.
  EXPECT_EQ(description["Numberofmessages"], 19);
  // The reply is the description placed at partition "0" and offset "41", the first send.
  EXPECT_EQ(reply, stream::PlacedReply(sent_[0].message, "0", "41"));

  EXPECT_EQ(sent_[1].topic, "coefs");
  Json coef = Json::parse(sent_[1].message);
  // "1.5" is position 0 of "1.5,2.5,3.5"; position 2 has no subtopic name, so it is not sent.
  EXPECT_EQ(coef["plexaprediction"], "1.5");
  EXPECT_EQ(coef["Preprocesstype"], "intercept");
  EXPECT_EQ(coef["Topic"], "coefs");
  EXPECT_EQ(coef["Identifier"], "id1");
  EXPECT_EQ(coef["Numberofmessages"], 19);
  EXPECT_EQ(coef["kafkakey"], sent_[1].key);

  EXPECT_TRUE(Printed("INFO", "tarsktraining Reading from Kafka - training-in"));
  EXPECT_TRUE(Printed("INFO", "tarsktraining Making connection to: 127.0.0.1:1"));
  EXPECT_TRUE(Logged("INFO", "tarsktraining ZOLT successfully initiated Model Training. Consuming from=training-in"));
  EXPECT_TRUE(Logged("INFO", "tarsktraining Algo file generated with name=c1_json stored in ZOLT models folder"));
  // Those two go to the log topic only.
  EXPECT_FALSE(Printed("INFO", "tarsktraining Algo file generated with name=c1_json stored in ZOLT models folder"));
}

TEST_F(TarskTrainingFlow, FailureTable) {
  // Each case resets, applies arrange (which may be null) and sends the required fields plus its
  // own, then compares the reply. When line is set, it must be printed as ERROR and be on the log
  // topic exactly when logged is true.
  struct Case {
    const char* what;
    std::function<void(TarskTrainingFlow&)> arrange;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string reply;
    std::string line;  // the ERROR console line
    bool logged;       // also on the log topic
  } cases[] = {
      {"empty cluster",
       [](TarskTrainingFlow& f) { f.settings_.servers = ""; },
       {},
       "",
       "tarsktraining Invalid Kafka cluster: ",
       false},
      {"empty partition list",
       nullptr,
       {{"numpartition", "0"}},
       "",
       "tarsktraining ZOLT Cannot not get partitions",
       true},
      {"nothing consumed",
       [](TarskTrainingFlow& f) { f.consumed_text_ = ""; },
       {},
       R"({"ERROR":"Could not retrieve data from Kafka - may want to increase your delay parameter or check if Kafka running"})",
       "tarsktraining Could not retrieve data from Kafka - may want to increase your delay parameter or check if Kafka "
       "running",
       false},
      {"not a JSON object",
       [](TarskTrainingFlow& f) { f.consumed_text_ = "[1,2],"; },
       {},
       R"({"ERROR":"ZOLT cannot parse the json in topic:training-in"})",
       "tarsktraining Cannot parse JSON",
       true},
      {"19 rows",
       [](TarskTrainingFlow& f) { f.consumed_text_ = Message(19); },
       {},
       R"({"ERROR":"ZOLT cannot create file for training. Minimum size of dataset is 20 rows."})",
       "tarsktraining ZOLT cannot create file for training. Minimum size of dataset is 20 rows",
       true},
      {"values shorter than rows",
       [](TarskTrainingFlow& f) { f.consumed_text_ = Message(26); },
       {},
       R"({"ERROR":"ZOLT cannot create file for training. Minimum size of dataset is 20 rows."})",
       "tarsktraining ZOLT cannot create file for training. Minimum size of dataset is 20 rows",
       true},
      {"a field name with a line break",
       [](TarskTrainingFlow& f) {
         // The variable name holds a line break. The message yields no CSV, so the reply matches
         // the short-data refusal, and the error stays on the console.
         Json data;
         data["RowsAlignedData"] = Json::array(
             {Json{{"TrainingData", "[" + Variable("Dependentvariable", "y", 25, 1, "25") + "\n" +
                                        Variable("Independentvariable", "x1\\nKAFKA_CONNECT_BOOTSTRAP_SERVERS=evil:9092",
                                                 25, 5) +
                                        "]"}}});
         f.consumed_text_ = platform::JsonCompact(data);
         // Replaced with a comma like Message, matching the topic reader's text.
         f.consumed_text_.back() = ',';
       },
       {},
       R"({"ERROR":"ZOLT cannot create file for training. Minimum size of dataset is 20 rows."})",
       R"(parsejson - variable name "x1\nKAFKA_CONNECT_BOOTSTRAP_SERVERS=evil:9092" holds a control character)",
       false},
      {"consumerid naming another folder",
       nullptr,
       {{"consumerid", "../c1"}},
       R"({"ERROR":"ZOLT cannot create file for training. Minimum size of dataset is 20 rows."})",
       "parsejson - consumerid is not a plain file name: ../c1",
       false},
      {"driver error",
       [](TarskTrainingFlow& f) {
         // Clearing trained_ first leaves an outcome that holds only the error; the reply is empty
         // and only the console gets the line.
         f.trained_ = {};
         f.trained_.err = platform::Error::Of("No Model Found.");
       },
       {},
       "",
       "tarsktraining No Model Found.",
       false},
      {"description not sent",
       [](TarskTrainingFlow& f) { f.fail_produce_ = "models-out"; },
       {},
       R"({"ERROR":"Cannot write to Kafka"})",
       "tarsktraining - kafka: broker down",
       true},
      {"invalid certificates",
       [](TarskTrainingFlow& f) { f.secure_ok_ = false; },
       {{"enabletls", "1"}},
       R"({"ERROR":"ZOLT Invalid certificates."})",
       "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    if (c.arrange) c.arrange(*this);
    EXPECT_EQ(Ask(c.fields), c.reply);
    // Cases without a line, such as invalid certificates, check only the reply.
    if (!c.line.empty()) {
      EXPECT_TRUE(Printed("ERROR", c.line)) << console_;
      // Comparing with c.logged means a false entry also asserts that the line stayed off the log
      // topic.
      EXPECT_EQ(Logged("ERROR", c.line), c.logged);
    }
  }
}

TEST_F(TarskTrainingFlow, MissingFieldsReadNothing) {
  // Blanking any one required field gives the same refusal and prints a "Data entry" error.
  for (const char* field : {"produceto", "tarskconfigfile", "companyname", "consumerid", "producerid"}) {
    EXPECT_EQ(Ask({{field, ""}}),
              R"({"ERROR":"ZOLT must specify produceto,tarskconfigfile,companyname,consumerid,producerid."})")
        << field;
    EXPECT_TRUE(Printed("ERROR", "tarsktraining Data entry"));
  }
  // None of those requests refreshed the settings file or consumed anything.
  EXPECT_TRUE(settings_file_.empty());
  EXPECT_TRUE(consumed_.empty());
  // A partition that is not a number is answered with the conversion error text and status 400.
  EXPECT_EQ(Ask({{"partition", "x"}}), "strconv.Atoi: parsing \"x\": invalid syntax");
  EXPECT_EQ(status_, 400);
}

TEST_F(TarskTrainingFlow, BrokerHostAndAllPartitions) {
  // No partition field is sent, so all three partitions are read (partition -1) from the request's
  // host and port.
  Ask({{"brokerhost", "127.0.0.2"}, {"brokerport", "9093"}});
  ASSERT_EQ(consumed_.size(), 1u);
  EXPECT_EQ(consumed_[0].cluster, "127.0.0.2:9093");
  EXPECT_EQ(consumed_[0].numpartitions, 3);
  EXPECT_EQ(consumed_[0].partition, -1);
  ASSERT_FALSE(sent_.empty());
  EXPECT_EQ(sent_[0].cluster, "127.0.0.2:9093");
  EXPECT_EQ(Json::parse(sent_[0].message)["BrokerhostPort"], "127.0.0.2:9093");
  EXPECT_EQ(regression_.at(0).KAFKA_CONNECT_BOOTSTRAP_SERVERS, "127.0.0.1:1");  // the setting, not the request's host
}

TEST_F(TarskTrainingFlow, TopicIdFiles) {
  std::filesystem::create_directories("data/in");
  // The file holds the training JSON as one quoted string.
  std::string json = Message(25);
  // Restores the closing brace that Message replaced, giving a complete JSON object.
  json.back() = '}';
  zolttest::WriteText("data/in/topicid7_train.json", platform::JsonQuote(json) + "\n");
  // This file is a bare object, not a quoted string; asking for it yields the nothing-retrieved
  // reply.
  zolttest::WriteText("data/in/topicid7_bad.json", json);  // not a quoted string

  const std::string reply = Ask({{"topicid", "7"},
                                 {"trainingdatafilepath", "data\\in\\topicid7_train.json"},
                                 {"sendcoefto", "coefs"},
                                 {"coeftoprocess", "1"},
                                 {"coefsubtopicnames", "x1"}});
  // With a topic id and a file, nothing is read from Kafka.
  EXPECT_TRUE(consumed_.empty());
  ASSERT_EQ(sent_.size(), 2u) << console_;
  Json description = Json::parse(sent_[0].message);
  EXPECT_EQ(description["ConsumingFrom"], "data/in/topicid7_train.json");
  EXPECT_EQ(description["Topicid"], 7);
  Json coef = Json::parse(sent_[1].message);
  // The coefficient topic comes from topic id 7 and subtopic x1, while the sendcoefto topic
  // travels as Maintopic.
  EXPECT_EQ(coef["Topic"], "topicid7_x1_preprocessed_AlgorithmParameter");
  EXPECT_EQ(coef["Maintopic"], "coefs");
  // coeftoprocess "1" picks the second estimate, 2.5.
  EXPECT_EQ(coef["plexaprediction"], "2.5");
  EXPECT_TRUE(std::filesystem::exists("models/c1_topicid7.csv"));
  EXPECT_TRUE(Logged("INFO", "tarsktraining ZOLT successfully initiated Model Training for Topicid=7"));

  sent_.clear();
  // A file named for topic id 7 asked for under topic id 8 gives an empty reply, sends nothing and
  // prints no ERROR line.
  EXPECT_EQ(Ask({{"topicid", "8"}, {"trainingdatafilepath", "data\\in\\topicid7_train.json"}}), "");
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(console_.find("] ERROR ["), std::string::npos) << console_;

  // An absent file also gives an empty reply, but here the error is both printed and mirrored to
  // the log topic.
  EXPECT_EQ(Ask({{"topicid", "7"}, {"trainingdatafilepath", "data\\in\\topicid7_missing.json"}}), "");
  EXPECT_TRUE(Printed("ERROR",
                      "tarsktraining Cannot read Training datafile for Topicid=7 from: "
                      "data\\in\\topicid7_missing.json; Error=open data/in/topicid7_missing.json: "
                      "no such file or directory"))
      << console_;
  EXPECT_TRUE(Logged("ERROR",
                     "tarsktraining Cannot read Training datafile for Topicid=7 from: "
                     "data\\in\\topicid7_missing.json; Error=open data/in/topicid7_missing.json: "
                     "no such file or directory"));

  EXPECT_EQ(
      Ask({{"topicid", "7"}, {"trainingdatafilepath", "data/in/topicid7_bad.json"}}),
      R"({"ERROR":"Could not retrieve data from Kafka - may want to increase your delay parameter or check if Kafka running"})");
}

TEST_F(TarskTrainingFlow, ClassificationDeployAndCoefficientFailures) {
  // Only sends to coefs fail; the description to models-out still goes through.
  fail_produce_ = "coefs";
  const std::string reply = Ask({{"islogistic", "1"},
                                 {"deploy", "1"},
                                 {"trainingdatafilepathonly", "stream"},
                                 {"sendcoefto", "coefs"},
                                 {"coeftoprocess", "0,1"},
                                 {"coefsubtopicnames", "a,b"}});
  EXPECT_TRUE(regression_.empty());
  ASSERT_EQ(classification_.size(), 1u);
  // trainingdatafilepathonly "stream" replaces ./models as the folder for both the CSV and the
  // models.
  EXPECT_EQ(classification_[0].filename, "stream/c1.csv");
  EXPECT_EQ(classification_[0].filepathtomodels, "stream");
  EXPECT_EQ(classification_[0].deploy, 1);
  // deploy 1 creates a deploy folder inside that folder.
  EXPECT_TRUE(std::filesystem::is_directory("stream/deploy"));
  // The coefficient send fails at the first message and stops; the reply is the description's.
  ASSERT_EQ(sent_.size(), 2u);
  // sent_ holds the description and the failed first coefficient; position 1, named b, is never
  // attempted.
  EXPECT_TRUE(Printed("ERROR", "tarskproducecoef: kafka: broker down"));
  EXPECT_EQ(reply, stream::PlacedReply(sent_[0].message, "0", "41"));

  // Without sendcoefto no coefficient is sent.
  sent_.clear();
  fail_produce_.clear();
  // fail_produce_ is cleared and sendcoefto is absent, so only the description is sent.
  Ask({{"coeftoprocess", "0"}, {"coefsubtopicnames", "a"}});
  EXPECT_EQ(sent_.size(), 1u);

  // A regression won by another family has no coefficients to publish (the
  // driver still hands back the least-squares estimates).
  sent_.clear();
  // The outcome is now keyed to another family but keeps the same estimates; still only the
  // description is published.
  trained_.modelkey = "c1_jsongp";
  Ask({{"sendcoefto", "coefs"}, {"coeftoprocess", "0"}, {"coefsubtopicnames", "a"}});
  EXPECT_EQ(sent_.size(), 1u);
}

// With the setting, a caller that hangs up stops the driver through its
// progress, and nothing is published; without it, or while the caller is
// there, the training goes on. The stand-in drivers run until they are
// stopped or a few looks of the watch have passed.
TEST_F(TarskTrainingFlow, AHangUpStopsTheTrainingOnlyWithTheSetting) {
  struct Case {
    const char* what;
    bool setting;
    bool gone;
    const char* islogistic;
    bool stopped;
  } cases[] = {
      {"setting off, caller gone", false, true, "0", false},
      {"setting on, caller gone", true, true, "0", true},
      {"setting on, caller gone, classification", true, true, "1", true},
      {"setting on, caller there", true, false, "0", false},
  };
  // The loop polls the progress every 5 ms for up to 600 ms. A null progress, or no stop request,
  // returns trained_; otherwise the outcome is marked cancelled with the error "Training
  // cancelled".
  auto driver = [this](platform::TrainingProgress* progress) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
    while (progress && !progress->StopRequested() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!progress || !progress->StopRequested()) return trained_;
    training::TrainingOutcome cancelled;
    cancelled.err = platform::Error::Of("Training cancelled");
    cancelled.cancelled = true;
    return cancelled;
  };
  for (const Case& c : cases) {
    Reset();
    // CancelOnDisconnect is a process-wide setting, so it is set per case and turned off after the
    // loop so that later tests start without it.
    store::UpdateSettings([&](store::Settings& s) { s.CancelOnDisconnect = c.setting; });
    // c is captured by reference; that is valid because Ask runs within the same iteration.
    client_gone_ = [&] { return c.gone; };
    // Both drivers are replaced, so the classification case also passes its progress to the
    // polling loop.
    ops_.regression = [&](const training::regression::RegressionTrainingArgs& a) { return driver(a.progress); };
    ops_.classification = [&](const training::classification::ClassificationTrainingArgs& a) {
      return driver(a.progress);
    };
    Ask({{"islogistic", c.islogistic}});
    // A stopped training publishes nothing; otherwise at least the description is sent.
    EXPECT_EQ(sent_.empty(), c.stopped) << c.what;
    // A stopped training prints both a WARN that names the setting and the driver's error as an
    // ERROR line.
    EXPECT_EQ(Printed("WARN",
                      "tarsktraining cancelled: the client closed the connection (setting ZOLT_CANCEL_ON_DISCONNECT)"),
              c.stopped)
        << c.what;
    EXPECT_EQ(Printed("ERROR", "tarsktraining Training cancelled"), c.stopped) << c.what;
  }
  store::UpdateSettings([](store::Settings& s) { s.CancelOnDisconnect = false; });
}

}  // namespace
