// The anomaly endpoints without a cluster: observation reading, the two
// messages, the peer-group reader, and both request flows with stand-in stream
// operations.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "stream/anomaly_messages.h"
#include "store/logtopic.h"
#include "platform/consolelog.h"
#include "platform/fileio.h"
#include "platform/jsonw.h"

using namespace zolt;

namespace {

namespace an = zolt::stream::anomalies;
namespace peer_groups = zolt::anomaly::peer_groups;
using platform::Json;

Json Parsed(const std::string& text) {
  Json j;
  // On a parse failure the expectation records the text, and an empty Json is returned.
  EXPECT_TRUE(platform::JsonParse(text, j)) << text;
  return j;
}

// An observation JSON: one element per map, each a TrainingData text of
// variable objects with the given values (written as JSON values).
std::string ObservationJson(const std::vector<std::map<std::string, std::string>>& elements,
                            const std::vector<std::string>& keys = {}) {
  // Each map becomes one RowsAlignedData element. std::map iterates its names in sorted order, so
  // "city" comes before "temp" in the TrainingData text. Elements past the end of keys get no
  // Kafkakey.
  Json rows = Json::array();
  for (size_t i = 0; i < elements.size(); ++i) {
    std::string td = "[";
    bool first = true;
    for (const auto& [name, values] : elements[i]) {
      // Names are quoted through JsonQuote, but values are pasted raw, so text values must be
      // passed already quoted.
      td += (first ? "" : ",") + std::string(R"({"Independentvariable":)") + platform::JsonQuote(name) +
            R"(,"Values":[)" + values + "]}";
      first = false;
    }
    Json element = {{"TrainingData", td + "]"}};
    if (i < keys.size()) element["Kafkakey"] = keys[i];
    rows.push_back(element);
  }
  return platform::JsonCompact(Json{{"RowsAlignedData", rows}});
}

// ---- observations ---------------------------------------------------------------

TEST(Parseanomalyjson, ColumnsNamesAndKeyText) {
  // Two elements both carry "temp", and the second one's values replace the first one's.
  const std::string json =
      ObservationJson({{{"temp", "1,2"}, {"city", R"("Rome","Oslo")"}}, {{"temp", "5,6,7"}}}, {"k1", "k2"});
  // The appended comma matches the form of a topic read. Any text after the JSON is ignored.
  auto obs = an::parseanomalyjson(json + ",", "c1");  // the reader's trailing comma is ignored
  ASSERT_FALSE(obs.err);
  EXPECT_EQ(obs.columns.at("temp"), (std::vector<std::string>{"5", "6", "7"}));  // later element replaces
  EXPECT_EQ(obs.columns.at("city"), (std::vector<std::string>{"Rome", "Oslo"}));
  // names counts every Independentvariable object in every element: city and temp in the first,
  // temp in the second, giving 3.
  EXPECT_EQ(obs.names, 3);
  // The keys of the elements are joined with "\",\"" between them: "k1" and "k2" give k1","k2.
  EXPECT_EQ(obs.key, R"(k1","k2)");

  EXPECT_EQ(an::parseanomalyjson(ObservationJson({{{"t", "1"}}}, {"k1"}), "").key, "k1");
  // With no Kafkakey in any element, the key text is "[]".
  EXPECT_EQ(an::parseanomalyjson(ObservationJson({{{"t", "1"}}}), "").key, "[]");
  EXPECT_TRUE(an::parseanomalyjson("not json", "").err);
}

TEST(Parseanomalyjson, FirstObjectOfANameWinsAndOnlyIndependentVariablesCount) {
  // The text holds a Dependentvariable object, a malformed object, a second "a", and a "b" with no
  // Values array.
  const std::string td = R"([{"Dependentvariable":"y","Values":[9]},{"Independentvariable":"a","Values":[1]},)"
                         R"({broken},{"Independentvariable":"a","Values":[2]},{"Independentvariable":"b"}])";
  auto obs = an::parseanomalyjson(platform::JsonCompact(Json{{"RowsAlignedData", {{{"TrainingData", td}}}}}), "");
  // Only the first "a" is kept, giving {"1"}.
  EXPECT_EQ(obs.columns.at("a"), std::vector<std::string>{"1"});
  EXPECT_TRUE(obs.columns.at("b").empty());
  EXPECT_FALSE(obs.columns.count("y"));
  // The 3 counted are a, a and b. The dependent object and the malformed object are not counted,
  // while the dropped duplicate "a" is.
  EXPECT_EQ(obs.names, 3);
  // HasValues is false when every column is empty and true as soon as any column has a value.
  EXPECT_FALSE(an::HasValues({{"b", {}}}));
  EXPECT_TRUE(an::HasValues({{"b", {}}, {"a", {"1"}}}));
}

TEST(Parseanomalyjson, ColumnsSplitIntoNumbersAndTexts) {
  auto obs = an::parseanomalyjson(ObservationJson({{{"temp", R"(1,2,"x")"}, {"hum", "1,2.5,-3"}}}), "");
  // A column with any value that is not a number goes to texts as a whole, even its numeric
  // values. A column where every value is a number goes to numbers. Text values lose their JSON
  // quotes.
  auto split = peer_groups::checkanomalymap(obs.columns);
  EXPECT_EQ(split.texts.at("temp"), (std::vector<std::string>{"1", "2", "x"}));
  EXPECT_EQ(split.numbers.at("hum"), (std::vector<double>{1, 2.5, -3}));
}

// ---- numbers ----------------------------------------------------------------------

TEST(MessageNumbers, FlagTextsAlwaysBecomeJsonNumbers) {
  // Leading and trailing dots become valid JSON numbers. A text that does not parse, an empty
  // text, or a value out of range such as 1e999 becomes "0".
  const std::pair<const char*, const char*> cases[] = {{".5", "0.5"},  {".25", "0.25"},    {"5.", "5"}, {"300", "300"},
                                                       {"3.5", "3.5"}, {"abc", "0"},       {"1e", "0"}, {"", "0"},
                                                       {"1e999", "0"}, {"-2e-3", "-0.002"}};
  for (const auto& [text, want] : cases) EXPECT_EQ(an::FlagNumber(text), want) << text;
  EXPECT_EQ(an::JsonNumber(std::nan("")), "0");
  // Infinite and NaN values are dropped, not written, so the array can be shorter than the input.
  EXPECT_EQ(an::JsonNumbers({1, INFINITY, 2.5, -INFINITY, std::nan("")}), "[1,2.5]");
  // Quotes and backslashes inside texts are escaped, so the result is valid JSON.
  EXPECT_EQ(an::JsonTexts({"a\"b", "c\\d"}), R"(["a\"b","c\\d"])");
}

// ---- peer-group message ------------------------------------------------------------

TEST(PeerGroupMessage, StreamObjectsCarryFlagSettingsThenPeers) {
  auto flags = peer_groups::ParseTrainingFlags(
      "topic=temp,topictype=numeric,influence=.5,threshnumber=.25,lag=5.~topic=city,topictype=string,threshnumber=abc",
      -999);
  ASSERT_FALSE(flags.err);
  // The member order is threshnumber, lag, zthresh, influence, then the values. Worked: ".25"
  // becomes 0.25 and "5." becomes 5, and zthresh is 3.5 though the flags did not give it.
  EXPECT_EQ(an::NumericStreamsObject(flags.value, {{"temp", {1, 2.5}}}),
            R"({"temp_threshnumber":0.25,"temp_lag":5,"temp_zthresh":3.5,"temp_influence":0.5,"temp":[1,2.5]})");
  // A string topic gets only threshnumber, and "abc" becomes 0.
  EXPECT_EQ(an::StringStreamsObject(flags.value, {{"city", {"OSLO", "ROME"}}}),
            R"({"city_threshnumber":0,"city":["OSLO","ROME"]})");
  // With no data fields, neither object writes the flag settings, so each yields "{}".
  EXPECT_EQ(an::NumericStreamsObject(flags.value, {}), "{}");
  EXPECT_EQ(an::StringStreamsObject(flags.value, {}), "{}");
}

TEST(PeerGroupMessage, HeadMembersAndBlanksPerTopicMode) {
  an::PeerGroupHead h;
  h.createdon = "Mon";
  h.unixtime = 42;
  h.produceto = "pg";
  h.producerid = "p1";
  h.consumefrom = "obs";
  h.kafkakey = "VYR-x";
  h.observationkey = "k1";
  // The exact spacing ("{ " at the start and ", " before stringstreams) is part of the expected
  // text. Without a topic id, the message carries Kafkakey plus the observation key, named after
  // consumefrom as obs_Kafkakey.
  EXPECT_EQ(an::PeerGroupMessage(h, "{}", "{}"),
            R"({ "CreatedOn":"Mon","Unixtime":42,"Produceto":"pg","Producerid":"p1","Consumefrom":"obs",)"
            R"("Kafkakey":"VYR-x","obs_Kafkakey":"k1","numericstreams":{}, "stringstreams":{}})");
  h.topicid = 12;
  // Backslashes become forward slashes, and /anomaly_peergroup_topicid12_.json is appended.
  h.produceto = an::PeerGroupFilePath("C:\\data", 12);
  EXPECT_EQ(h.produceto, "C:/data/anomaly_peergroup_topicid12_.json");
  // With a topic id, Topicid follows CreatedOn, and both Kafkakey members are left out.
  EXPECT_EQ(an::PeerGroupMessage(h, "{}", "{}"),
            R"({ "CreatedOn":"Mon","Topicid":12,"Unixtime":42,"Produceto":"C:/data/anomaly_peergroup_topicid12_.json",)"
            R"("Producerid":"p1","Consumefrom":"obs","numericstreams":{}, "stringstreams":{}})");
  // The reply drops the message's closing brace and appends the three members. Partition and
  // offset are given as texts but are written as bare numbers.
  EXPECT_EQ(an::TrainingReply("{ \"a\":1}", "2", "7", -1),
            R"({ "a":1,"Partition":2,"Offset":7,"TrainingData_Partition":-1})");
}

// ---- scoring side ---------------------------------------------------------------------

TEST(Parsejsonpeers, ExactMemberThenAnyCaseNeverAPath) {
  auto flags = peer_groups::ParseScoringFlags(
      "topic=a.b,type=or,topictype=numeric,sc>0.3~topic=W*?,type=or,topictype=String,sc>0.3~"
      "topic=Temp,type=or,topictype=numeric,sc>0.3~topic=gone,type=or,topictype=numeric,sc>0.3",
      -999);
  ASSERT_FALSE(flags.err) << flags.err.text();
  const Json peers = Parsed(
      R"({"numericstreams":{"a":{"b":[9]},"a.b":[1,"2",null,"x"],"temp":[7],"TEMP":[8]},"stringstreams":{"W*?":["X","Y"]}})");
  auto got = an::parsejsonpeers(peers, flags.value);
  // From [1,"2",null,"x"], the numeric text "2" becomes 2, while null and "x" are dropped.
  EXPECT_EQ(got.numbers.at("a.b"), (std::vector<double>{1, 2}));
  EXPECT_EQ(got.numbers.at("Temp"), std::vector<double>{7});  // the first any-case member of the message
  // A flagged topic with no data still gets an entry, an empty vector.
  EXPECT_TRUE(got.numbers.at("gone").empty());
  EXPECT_EQ(got.words.at("W*?"), (std::vector<std::string>{"X", "Y"}));
  // No entries named Grand or Grandscore are created.
  EXPECT_FALSE(got.numbers.count("Grand"));
  EXPECT_FALSE(got.words.count("Grandscore"));
}

peer_groups::AnomalyResults SomeResults() {
  peer_groups::AnomalyResults r;
  r.risk = {{"temp", 0.5}, {"Riskscore", 0.5}, {"Riskscorethreshold", 0.7}, {"Status", 0}};
  // kNoNumericAnomaly is written out as "NoAnomalyFound" in Riskdetails.
  r.anomalous_numbers = {{"hum", {peer_groups::kNoNumericAnomaly}}, {"temp", {99.5}}};
  r.numeric_peers = {{"hum", {1}}, {"temp", {10, 11}}};
  r.test_counts = {{"hum", 1}, {"temp", 2}};
  r.anomaly_counts = {{"hum", 0}, {"temp", 1}};
  return r;
}

TEST(RiskResultMessage, MembersInOrderAndValidJson) {
  auto r = SomeResults();
  // Fields are written in sorted order, each as Anomaly_<field> followed by Peers_<field>.
  EXPECT_EQ(an::RiskDetailsObject(r),
            R"({"Anomaly_hum":["NoAnomalyFound"],"Peers_hum":[1],"Anomaly_temp":[99.5],"Peers_temp":[10,11]})");
  an::RiskHead h;
  h.createdon = "Mon";
  h.unixtime = 1;
  h.kafkakey = "K";
  h.consumefrom = "pg";
  h.inputstream = "in";
  h.producedto = "out";
  h.producerid = "p";
  const an::FlagsMap flags = {{"Grand", {"or"}}, {"temp", {"numeric", "or"}}};
  const std::string m = an::RiskResultMessage(h, r, flags);
  // The head members come first in a fixed order, before Riskresults.
  EXPECT_EQ(
      m.substr(0, m.find("\"Riskresults\"")),
      R"({"Createdon":"Mon","Unixtime":1,"Kafkakey":"K","Consumefrom":"pg","Inputstream":"in","Producedto":"out","Producerid":"p",)");
  // Riskresults keys are sorted by byte value, so the capitalised Riskscore, Riskscorethreshold
  // and Status come before "temp". Note the space after "Riskdetails":.
  EXPECT_NE(m.find(R"("Riskresults":{"Riskscore":0.5,"Riskscorethreshold":0.7,"Status":0,"temp":0.5},)"
                   R"("TransactionCounts":{"hum":1,"temp":2},"AnomalyCounts":{"hum":0,"temp":1},)"
                   R"("Flags":{"Grand":["or"],"temp":["numeric","or"]},"Riskdetails": {)"),
            std::string::npos)
      << m;
  // The message must also parse as a whole.
  Parsed(m);
  h.topicid = 3;
  h.peergroup = "C:\\pg.json";
  const std::string numbered = an::RiskResultMessage(h, r, flags);
  // A topic id adds Topicid right after Createdon.
  EXPECT_NE(numbered.find(R"("Createdon":"Mon","Topicid":3,"Unixtime":1,)"), std::string::npos);
  // A peer-group path adds Peergroup after Consumefrom, with its backslash escaped.
  EXPECT_NE(numbered.find(R"("Consumefrom":"pg","Peergroup":"C:\\pg.json","Inputstream")"), std::string::npos);
  r.anomalous_numbers.clear();
  // The object is empty once there are no anomaly entries, even though numeric_peers still has
  // data, so Peers_ members are written only next to an Anomaly_ entry.
  EXPECT_EQ(an::RiskDetailsObject(r), "{}");
}

TEST(RiskResultMessage, ExplanationsFollowRiskdetailsOnlyForRobustFields) {
  auto r = SomeResults();
  an::RiskHead h;
  const an::FlagsMap flags = {{"temp", {"numeric", "or"}}};
  const std::string plain = an::RiskResultMessage(h, r, flags);
  // With no explanations, the Explanations member is absent.
  EXPECT_EQ(plain.find("Explanations"), std::string::npos);
  peer_groups::Explanation n;
  n.value = 99.5;
  n.score = 0.91234;
  n.anomalous = true;
  n.typical = 10.5;
  n.low = 8;
  n.high = 13;
  n.reason = "spike";
  peer_groups::Explanation t;
  t.numeric = false;
  t.text = "Rmoe";
  t.score = 0.6;
  t.typical_text = "ROME";
  t.share = 0.75;
  t.reason = "misspelling";
  r.explanations = {{"temp", {n}}, {"city", {t}}};
  const std::string m = an::RiskResultMessage(h, r, flags);
  // Everything before the plain message's closing brace is the same. Explanations is inserted just
  // before that brace.
  EXPECT_EQ(m.substr(0, plain.size() - 1), plain.substr(0, plain.size() - 1));  // specified members unchanged
  // Fields are in sorted order, city before temp. A text explanation writes Value, Score, Typical,
  // Share and Reason. A numeric one writes Typical, Normallow and Normalhigh instead of Share. The
  // score 0.91234 comes out as 0.912, and the anomalous flag is not written.
  EXPECT_EQ(m.substr(plain.size() - 1),
            R"(,"Explanations":{"city":[{"Value":"Rmoe","Score":0.6,"Typical":"ROME","Share":0.75,"Reason":"misspelling"}],)"
            R"("temp":[{"Value":99.5,"Score":0.912,"Typical":10.5,"Normallow":8,"Normalhigh":13,"Reason":"spike"}]}})");
  Parsed(m);
}

TEST(Parsejsonpeers, WordCountsOfRobustTextFieldsAndNumberedKeys) {
  // A topic id of 4 makes every key of the result carry the prefix topicid4_.
  auto flags = peer_groups::ParseScoringFlags("topic=City,type=or,topictype=string,sc>0.3~topic=Temp,type=or,topictype=numeric,sc>0.3", 4);
  ASSERT_FALSE(flags.err);
  const Json peers = Parsed(
      R"({"numericstreams":{"Temp":[7,8]},"stringstreams":{"City":["OSLO","ROME"],"City_wordcounts":{"OSLO":2,"ROME":3,"X":"y"}}})");
  auto got = an::parsejsonpeers(peers, flags.value);
  EXPECT_EQ(got.numbers.at("topicid4_Temp"), (std::vector<double>{7, 8}));
  EXPECT_EQ(got.words.at("topicid4_City"), (std::vector<std::string>{"OSLO", "ROME"}));
  // Only the entries that are numbers are kept as counts, so "X" is dropped.
  EXPECT_EQ(got.counts.at("topicid4_City"), (std::map<std::string, long long>{{"OSLO", 2}, {"ROME", 3}}));
  // Published by training next to the words, only for robust fields.
  EXPECT_EQ(an::StringStreamsObject({{"city", {"string", "300"}}}, {{"City", {"ROME"}}}, {{"City", {{"ROME", 3}}}}),
            R"({"city_threshnumber":300,"City":["ROME"],"City_wordcounts":{"ROME":3}})");
  // An empty counts map gives the same text as passing no counts at all.
  EXPECT_EQ(an::StringStreamsObject({{"city", {"string", "300"}}}, {{"City", {"ROME"}}}, {}),
            an::StringStreamsObject({{"city", {"string", "300"}}}, {{"City", {"ROME"}}}));
}

// ---- flows with stand-in stream operations -----------------------------------------------

// Records what the flows ask of the stream platform and answers from a script.
struct FakeStream {
  // consume returns the text stored for the topic, or an empty string for an unknown topic, which
  // is how the failure rows produce "no data".
  std::map<std::string, std::string> topics;  // topic -> text the read returns
  // Every consume call is recorded with its arguments, so tests can check the topic, the offset
  // and the number of partitions.
  std::vector<an::ConsumeArgs> reads;
  struct Sent {
    std::string topic, message, key;
  };
  std::vector<Sent> sent;
  // Filled by the log-topic sender installed in AnomalyFlow::SetUp.
  std::vector<std::string> published;  // log-topic messages
  bool certificates = true;
  bool clusterdown = false;
  bool senddown = false;
  // An empty servers value makes the endpoints report an invalid cluster.
  std::string servers = "127.0.0.1:1";
  std::string logtopic = "logs";

  an::AnomalyStreamOps Ops() {
    an::AnomalyStreamOps ops;
    // Each lambda captures this, so the ops always act on the current contents of stream_,
    // including after RunRows reassigns it.
    ops.refreshsettings = [this](const std::string&, long long, bool) {
      return an::StreamSettings{servers, logtopic, {}};
    };
    ops.loadsecurity = [this](const std::string& handler, const std::string&, long long) {
      // The error line is logged here because the console checks for the certificate row look for
      // "Invalid certificates".
      if (!certificates)
        platform::Log(platform::Level::Error, platform::Stamp::Long, handler + " Invalid certificates");
      return certificates;
    };
    ops.checkcluster = [this](const std::string&, long long) {
      return clusterdown ? platform::Error::Of("down") : platform::Error();
    };
    ops.consume = [this](const an::ConsumeArgs& a) {
      reads.push_back(a);
      auto it = topics.find(a.topic);
      return it == topics.end() ? std::string() : it->second;
    };
    ops.produce = [this](const std::string&, long long, const std::string& topic, const std::string& message,
                         const std::string& key) {
      an::Produced p;
      // The failure returns before recording, so sent stays empty for the "send fails" rows.
      if (senddown) {
        p.err = platform::Error::Of("broker gone");
        return p;
      }
      sent.push_back({topic, message, key});
      // The closing brace is replaced by a comma, the form that reads return. This lets a later
      // prediction read back the peer groups that training sent.
      topics[topic] = message.substr(0, message.size() - 1) + ",";  // what a later read returns
      p.partition = "0";
      // The offset is the index in sent, so the first send reports offset 0.
      p.offset = std::to_string(sent.size() - 1);
      return p;
    };
    // A fixed key lets tests compare Kafkakey and the key used for sending.
    ops.newkey = [] { return std::string("VYR-key"); };
    return ops;
  }
};

// One failure row of an endpoint: form changes, a stream set-up, the reply and a
// console text expected; nothing may be sent.
struct FailureRow {
  const char* name;
  // Entries here override the form. An empty value is how a row simulates a missing field.
  std::map<std::string, std::string> change;
  std::function<void(FakeStream&)> setup;
  std::string reply;
  // find("") matches at position 0, so an empty line leaves the console unchecked.
  std::string line;
};

const std::string kNoDataReply =
    R"({"ERROR":"Could not retrieve data from Kafka - may want to increase your delay parameter or check if Kafka running"})";

class AnomalyFlow : public ::testing::Test {
 public:
  // Runs every row on a fresh stream holding `topics`, with `call` (Train / Predict) on `form`.
  void RunRows(const std::vector<FailureRow>& rows, const std::map<std::string, std::string>& topics,
               const std::map<std::string, std::string>& form,
               std::string (AnomalyFlow::*call)(const std::map<std::string, std::string>&)) {
    for (const FailureRow& c : rows) {
      // Each row starts from a fresh stream holding `topics`, so switches set by one row's setup
      // do not leak into the next.
      stream_ = FakeStream();
      stream_.topics = topics;
      if (c.setup) c.setup(stream_);
      auto f = form;
      for (const auto& [k, v] : c.change) f[k] = v;
      // An empty expected reply means the endpoint wrote no body.
      EXPECT_EQ((this->*call)(f), c.reply) << c.name;
      EXPECT_NE(console_.find(c.line), std::string::npos) << c.name << "\n" << console_;
      // No row may send anything, whatever its failure.
      EXPECT_TRUE(stream_.sent.empty()) << c.name;
    }
  }

  void SetUp() override {
    // The directory name includes the process id and the test name, so concurrent runs and
    // different tests use different directories.
    dir_ = std::filesystem::temp_directory_path() / ("zolt_anomaly_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // Log-topic messages go into stream_.published instead of to a cluster. TearDown clears the
    // sender, so it is not called after this fixture is gone.
    store::logtopic::SetSender(
        [this](const std::string&, const std::string&, const std::string& message,
               const store::logtopic::ProducerConfig&) { stream_.published.push_back(message); });
  }
  void TearDown() override {
    store::logtopic::SetSender(nullptr);
    std::filesystem::remove_all(dir_);
  }

  static std::string Encode(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
      // Letters, digits, "-", "_" and "." pass through unchanged. Every other byte becomes "%"
      // plus two uppercase hex digits, for example "=" (0x3D) becomes "%3D" and "~" becomes "%7E".
      if (isalnum(c) || c == '-' || c == '_' || c == '.') {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
    return out;
  }
  static platform::http::Request Req(const std::map<std::string, std::string>& form) {
    platform::http::Request req;
    req.method = "GET";
    // The form goes into the query string of a GET request, joined with "&" in key order.
    for (const auto& [k, v] : form) req.query += (req.query.empty() ? "" : "&") + k + "=" + Encode(v);
    return req;
  }
  std::string Train(const std::map<std::string, std::string>& form) {
    platform::http::Response res;
    // ConsoleCapture collects console output while it lives. console_ is replaced on every call,
    // so it holds only the latest run.
    platform::ConsoleCapture capture;
    an::RunTarskanomalytrainzolt(Req(form), res, stream_.Ops());
    console_ = capture.Text();
    return res.body;
  }
  std::string Predict(const std::map<std::string, std::string>& form) {
    platform::http::Response res;
    platform::ConsoleCapture capture;
    an::RunTarskanomalypredictzolt(Req(form), res, stream_.Ops());
    console_ = capture.Text();
    return res.body;
  }
  std::string WriteQuoted(const std::string& name, const std::string& json) {
    const std::string path = (dir_ / name).string();
    // The JSON is written as a quoted JSON string, the form the endpoints read from topic-id
    // files. WriteFile's result is expected to be false on success.
    EXPECT_FALSE(platform::WriteFile(path, platform::JsonQuote(json)));
    return path;
  }

  static std::map<std::string, std::string> TrainForm() {
    return {{"produceto", "peers"}, {"tarskconfigfile", "/x/tarsk.env"},
            {"companyname", "c"},   {"consumefrom", "obs"},
            {"consumerid", "r1"},   {"producerid", "p1"},
            {"partition", "0"},     {"flags", "topic=Temp,topictype=numeric~topic=City,topictype=string"}};
  }
  static std::map<std::string, std::string> PredictForm() {
    return {{"produceto", "risk"},
            {"tarskconfigfile", "/x/tarsk.env"},
            {"companyname", "c"},
            {"consumefrom", "peers"},
            {"inputstream", "tests"},
            {"producerid", "p2"},
            {"flags",
             "topic=Temp,type=or,topictype=numeric,v1>100,sc>0.9~topic=City,type=or,topictype=string,sc>0.5~"
             "riskscore=0.3"}};
  }
  // Ten ordinary temperatures and five cities, with the message key k1. The
  // stream platform names the fields of a numbered topic with its prefix.
  static std::string TrainingObservations(const std::string& prefix = "") {
    return ObservationJson({{{prefix + "Temp", "20,21,20,22,21,20,21,22,20,21"},
                             {prefix + "City", R"("Rome","Rome","Oslo","Rome","Oslo")"}}},
                           {"k1"});
  }

  std::filesystem::path dir_;
  FakeStream stream_;
  std::string console_;
};

TEST_F(AnomalyFlow, TrainingPublishesPeerGroupsFromTheTopic) {
  // The comma matches the text a topic read returns.
  stream_.topics["obs"] = TrainingObservations() + ",";
  const std::string reply = Train(TrainForm());
  ASSERT_EQ(stream_.sent.size(), 1u) << console_;
  const auto& sent = stream_.sent[0];
  EXPECT_EQ(sent.topic, "peers");
  EXPECT_EQ(sent.key, "VYR-key");
  const Json msg = Parsed(sent.message);
  EXPECT_EQ(msg["Produceto"], "peers");
  EXPECT_EQ(msg["Kafkakey"], "VYR-key");
  EXPECT_EQ(msg["obs_Kafkakey"], "k1");
  // Flags say "temp" (lower-cased), the data say "Temp": the fields still meet.
  EXPECT_EQ(msg["numericstreams"]["temp_threshnumber"], 300);
  EXPECT_EQ(msg["numericstreams"]["Temp"].size(), 10u);
  // The city words are upper-cased, de-duplicated and sorted: Rome, Rome, Oslo, Rome, Oslo give
  // OSLO, ROME.
  EXPECT_EQ(msg["stringstreams"]["City"], (Json{"OSLO", "ROME"}));
  ASSERT_EQ(stream_.reads.size(), 1u);
  EXPECT_EQ(stream_.reads[0].topic, "obs");
  EXPECT_EQ(stream_.reads[0].numpartitions, 1);
  const Json r = Parsed(reply);
  EXPECT_EQ(r["Partition"], 0);
  // Offset is 0 because this is the first send.
  EXPECT_EQ(r["Offset"], 0);
  EXPECT_EQ(r["TrainingData_Partition"], 0);
}

TEST_F(AnomalyFlow, TrainingFromATopicIdFileSendsNothing) {
  // The field names carry the topicid12_ prefix.
  const std::string file = WriteQuoted("topicid12_obs.json", TrainingObservations("topicid12_"));
  auto form = TrainForm();
  form["topicid"] = "12";
  form["maintrainingfile"] = file;
  form["fullpathtotrainingdata"] = "C:\\data";
  form["partition"] = "-1";
  form["numpartition"] = "1";
  const Json r = Parsed(Train(form));
  EXPECT_TRUE(stream_.sent.empty());
  // With a training file, no topic is read and nothing is sent.
  EXPECT_TRUE(stream_.reads.empty());
  EXPECT_EQ(r["Produceto"], "C:/data/anomaly_peergroup_topicid12_.json");
  EXPECT_EQ(r["Topicid"], 12);
  EXPECT_EQ(r["Consumefrom"], file);
  // The message has no Kafkakey, and Consumefrom names the file.
  EXPECT_FALSE(r.contains("Kafkakey"));
  EXPECT_EQ(r["Partition"], -1);
  EXPECT_EQ(r["Offset"], -1);
  EXPECT_EQ(r["TrainingData_Partition"], -1);
  // The flag key is prefixed and lower-cased, and lag defaults to 5.
  EXPECT_EQ(r["numericstreams"]["topicid12_temp_lag"], 5);
  EXPECT_EQ(r["numericstreams"]["topicid12_Temp"].size(), 10u);
}

TEST_F(AnomalyFlow, TrainingFailureRows) {
  const std::vector<FailureRow> cases = {
      {"missing field",
       {{"companyname", ""}},
       nullptr,
       R"({"ERROR":"ZOLT must specify produceto,tarskconfigfile,companyname."})",
       "ERROR [tarskanomalytrainzolt Data entry]"},
      {"empty cluster",
       {},
       [](FakeStream& s) { s.servers = ""; },
       "",
       "ERROR [tarskanomalytrainzolt Invalid Kafka cluster:  From File=/x/tarsk.env]"},
      {"certificates",
       {},
       [](FakeStream& s) { s.certificates = false; },
       R"({"ERROR":"ZOLT Invalid certificates."})",
       "ERROR [tarskanomalytrainzolt Invalid certificates]"},
      {"no partitions", {{"partition", "-1"}}, nullptr, "", "tarskanomalytrainzolt ZOLT Cannot not get partitions"},
      {"cluster down", {}, [](FakeStream& s) { s.clusterdown = true; }, "", ""},
      {"unreadable file",
       {{"topicid", "3"}, {"maintrainingfile", "/nonexistent/topicid3_x.json"}},
       nullptr,
       "",
       "Cannot read Training datafile for Topicid=3 from: /nonexistent/topicid3_x.json; Error="},
      {"no data",
       {},
       [](FakeStream& s) { s.topics.erase("obs"); },
       kNoDataReply,
       "Could not retrieve data from Kafka for Topic=obs at partition=0- may want"},
      {"not json",
       {},
       [](FakeStream& s) { s.topics["obs"] = "plain text,"; },
       R"({"ERROR":"ZOLT cannot parse the json in topic:obs"})",
       "ERROR [tarskanomalytrainzolt Cannot parse JSON]"},
      {"empty flags", {{"flags", ""}}, nullptr, "", "ERROR [tarskanomalytrainzolt Invalid flags:Topic not found"},
      {"flags without type", {{"flags", "topic=a"}}, nullptr, "", "Invalid flags:Topic type not found"},
      {"send fails", {}, [](FakeStream& s) { s.senddown = true; }, "", "ERROR [tarskanomalytrainzolt: broker gone]"},
  };
  // Every row starts with "obs" holding the ten training observations.
  RunRows(cases, {{"obs", TrainingObservations() + ","}}, TrainForm(), &AnomalyFlow::Train);
}

TEST_F(AnomalyFlow, TrainingMirrorsFailuresToTheLogTopic) {
  auto form = TrainForm();
  // Partition -1 is one failure that must appear on the log topic as exactly one message.
  form["partition"] = "-1";
  Train(form);
  ASSERT_EQ(stream_.published.size(), 1u);
  const Json log = Parsed(stream_.published[0]);
  // Each log message is JSON with the text in MESSAGE.
  EXPECT_NE(log["MESSAGE"].get<std::string>().find("Cannot not get partitions"), std::string::npos);
}

// Trains peer groups into the fake topic "peers", then returns the parsed reply of a prediction.
class AnomalyPrediction : public AnomalyFlow {
 protected:
  void SetUp() override {
    // Trains first, so "peers" holds the peer-group message in read form. sent is cleared so tests
    // count only the prediction's send. reads is kept, which is why prediction tests see three
    // reads.
    AnomalyFlow::SetUp();
    stream_.topics["obs"] = TrainingObservations() + ",";
    ASSERT_FALSE(Train(TrainForm()).empty()) << console_;
    stream_.sent.clear();
  }
};

TEST_F(AnomalyPrediction, PlantedAnomaliesRaiseTheRisk) {
  // "TEMP" and "city" differ in case from the flags and the trained fields, and must still be
  // matched.
  stream_.topics["tests"] =
      ObservationJson({{{"TEMP", "21,500,20,300"}, {"city", R"("Rome","Atlantis")"}}}, {"t1"}) + ",";
  const std::string reply = Predict(PredictForm());
  ASSERT_EQ(stream_.sent.size(), 1u) << console_;
  EXPECT_EQ(stream_.sent[0].topic, "risk");
  const Json r = Parsed(reply);
  const Json msg = Parsed(stream_.sent[0].message);
  EXPECT_EQ(r["Partition"], 0);
  // The reply and the published message carry the same Riskresults.
  EXPECT_EQ(msg["Riskresults"], r["Riskresults"]);
  EXPECT_EQ(r["Riskresults"]["Temp"], 0.5);
  EXPECT_EQ(r["Riskresults"]["City"], 0.5);
  EXPECT_EQ(r["Riskresults"]["Status"], 1);
  EXPECT_EQ(r["TransactionCounts"]["Temp"], 4);
  EXPECT_EQ(r["AnomalyCounts"]["Temp"], 2);
  EXPECT_EQ(r["AnomalyCounts"]["City"], 1);
  EXPECT_EQ(r["Riskdetails"]["Anomaly_Temp"], (Json{500, 300}));
  EXPECT_EQ(r["Riskdetails"]["Anomaly_City"], (Json{"Atlantis"}));
  EXPECT_EQ(r["Riskdetails"]["Peers_Temp"].size(), 10u);
  EXPECT_EQ(r["Inputstream"], "tests");
  EXPECT_EQ(r["Consumefrom"], "peers");
  // riskscore=0.3 shows up under Flags as Grandscore, kept as the text "0.3".
  EXPECT_EQ(r["Flags"]["Grandscore"], (Json{"0.3"}));
  // Read 0 is training's read of "obs". Read 1 fetches peer groups at offset -1, and read 2
  // fetches the observations.
  ASSERT_EQ(stream_.reads.size(), 3u);  // training read, peer groups, observations
  EXPECT_EQ(stream_.reads[1].offset, -1);
  EXPECT_EQ(stream_.reads[2].topic, "tests");
}

TEST_F(AnomalyPrediction, OrdinaryValuesGiveNoAnomaly) {
  // 21 and 20 lie within the trained values, and Oslo was seen in training.
  stream_.topics["tests"] = ObservationJson({{{"Temp", "21,20"}, {"City", R"("Oslo")"}}}) + ",";
  const Json r = Parsed(Predict(PredictForm()));
  EXPECT_EQ(r["Riskresults"]["Status"], 0);
  EXPECT_EQ(r["Riskdetails"]["Anomaly_Temp"], (Json{"NoAnomalyFound"}));
  EXPECT_EQ(r["Riskdetails"]["Anomaly_City"], (Json{"NoAnomalyFound"}));
}

TEST_F(AnomalyPrediction, TopicIdFilesAreScoredAndPublished) {
  auto trainform = TrainForm();
  trainform["topicid"] = "4";
  trainform["maintrainingfile"] = WriteQuoted("topicid4_obs.json", TrainingObservations("topicid4_"));
  trainform["fullpathtotrainingdata"] = dir_.string();
  // Topic-id training sends nothing. Its reply is written as the peer-group file.
  const std::string peermessage = Train(trainform);
  const std::string peerfile = WriteQuoted("anomaly_peergroup_topicid4_.json", peermessage);
  const std::string testfile = WriteQuoted("topicid4_test.json", ObservationJson({{{"topicid4_Temp", "500"}}}));
  auto form = PredictForm();
  form["topicid"] = "4";
  form["flags"] = "topic=Temp,type=or,topictype=numeric,v1>100,sc>0.9";
  form["fullpathtopeergroupdata"] = peerfile;
  form["fullpathtotestdata"] = testfile;
  const Json r = Parsed(Predict(form));
  // The only send is the prediction's risk result.
  ASSERT_EQ(stream_.sent.size(), 1u) << console_;
  EXPECT_EQ(r["Topicid"], 4);
  EXPECT_EQ(r["Peergroup"], peerfile);
  EXPECT_EQ(r["Consumefrom"], testfile);
  // The single value 500 is anomalous, so the result for it is 1.
  EXPECT_EQ(r["Riskresults"]["topicid4_Temp"], 1);
  EXPECT_EQ(r["Riskdetails"]["Anomaly_topicid4_Temp"], (Json{500}));
}

TEST_F(AnomalyPrediction, FailureRows) {
  const std::vector<FailureRow> cases = {
      {"missing field",
       {{"tarskconfigfile", ""}},
       nullptr,
       R"({"ERROR":"ZOLT must specify tarskconfigfile,companyname."})",
       "ERROR [tarskanomalypredictzolt Data entry]"},
      {"empty flags", {{"flags", ""}}, nullptr, "", "ERROR [tarskanomalypredictzolt Empty flags]"},
      {"incomplete flags",
       {{"flags", "topic=Temp,topictype=numeric"}},
       nullptr,
       "",
       "ERROR [tarskanomalypredictzolt incomplete flags Score value not found]"},
      {"empty cluster",
       {},
       [](FakeStream& s) { s.servers = ""; },
       "",
       "ERROR [tarskanomalypredictzolt Invalid Kafka cluster: ]"},
      {"certificates",
       {},
       [](FakeStream& s) { s.certificates = false; },
       R"({"ERROR":"ZOLT Invalid certificates."})",
       "ERROR [tarskanomalypredictzolt Invalid certificates]"},
      {"no partitions",
       {{"inputstreampartition", "-1"}},
       nullptr,
       "",
       "ERROR [tarskanomalypredictzolt ZOLT Cannot not get partitions]"},
      {"unreadable file",
       {{"topicid", "2"}, {"fullpathtopeergroupdata", "/nonexistent/pg.json"}},
       nullptr,
       "",
       "Cannot read Training datafile for Topicid=2 from: /nonexistent/pg.json; Error="},
      {"no peer groups",
       {},
       [](FakeStream& s) { s.topics.erase("peers"); },
       kNoDataReply,
       "WARN [tarskanomalypredictzolt Could not retrieve data from Kafka Topic=peers, Partition=0 - does not seem"},
      {"peer groups not json",
       {},
       [](FakeStream& s) { s.topics["peers"] = "oops,"; },
       R"({"ERROR":"ZOLT cannot parse the json in topic:peers"})",
       "ERROR [tarskanomalypredictzolt Cannot parse JSON]"},
      {"no observations",
       {},
       [](FakeStream& s) { s.topics.erase("tests"); },
       kNoDataReply,
       "Could not retrieve data from Kafka Topic=tests, Partition=0 - does not seem"},
      {"observations without values",
       {},
       [](FakeStream& s) {
         // The column exists but has no values, so the flow treats it as no data, not as a parse
         // error.
         s.topics["tests"] = ObservationJson({{{"Temp", ""}}}) + ",";
       },
       kNoDataReply,
       "Could not retrieve data from Kafka Topic=tests"},
      {"observations not json",
       {},
       [](FakeStream& s) { s.topics["tests"] = "12,"; },
       R"({"ERROR":"ZOLT cannot parse the json in topic:tests"})",
       "Cannot parse JSON"},
      {"send fails", {}, [](FakeStream& s) { s.senddown = true; }, "", "ERROR [tarskanomalypredictzolt: broker gone]"},
  };
  // Copies the topics left by SetUp's training ("obs" and the trained "peers"). An observation of
  // 500 is added so that only the failure each row sets up stops the flow.
  auto topics = stream_.topics;
  topics["tests"] = ObservationJson({{{"Temp", "500"}}}) + ",";
  RunRows(cases, topics, PredictForm(), &AnomalyFlow::Predict);
}

TEST_F(AnomalyPrediction, RobustMethodReportsItsVerdictsAndExplainsEveryValue) {
  auto trainform = TrainForm();
  // With method=robust, training keeps every temperature in order and publishes word counts.
  trainform["flags"] = "topic=Temp,topictype=numeric,method=robust~topic=City,topictype=string,method=robust";
  const Json trained = Parsed(Train(trainform));
  EXPECT_EQ(trained["numericstreams"]["Temp"], (Json{20, 21, 20, 22, 21, 20, 21, 22, 20, 21}));  // in order, all kept
  // Counts are per upper-cased word: three Rome and two Oslo.
  EXPECT_EQ(trained["stringstreams"]["City_wordcounts"], (Json{{"OSLO", 2}, {"ROME", 3}}));
  stream_.sent.clear();
  stream_.topics["tests"] =
      ObservationJson({{{"Temp", "21,500,20,300"}, {"City", R"("Rome","Atlantis","Rone")"}}}, {"t1"}) + ",";
  auto form = PredictForm();
  form["flags"] =
      "topic=Temp,type=or,topictype=numeric,sc>0.9,method=robust~topic=City,type=or,topictype=string,sc>0.5,"
      "method=robust";
  const Json r = Parsed(Predict(form));
  ASSERT_TRUE(r.contains("Explanations")) << console_;
  EXPECT_EQ(r["Riskdetails"]["Anomaly_Temp"], (Json{500, 300}));
  EXPECT_EQ(r["Riskdetails"]["Anomaly_City"], (Json{"Atlantis"}));
  EXPECT_EQ(r["AnomalyCounts"]["Temp"], 2);
  EXPECT_EQ(r["Riskresults"]["Temp"], 0.5);
  EXPECT_EQ(r["Riskresults"]["Status"], 0);  // no share reaches the default threshold 0.7
  const Json& temp = r["Explanations"]["Temp"];
  // Every test value gets an explanation, ordinary ones included, so there are four for four
  // temperatures.
  ASSERT_EQ(temp.size(), 4u);
  EXPECT_EQ(temp[0]["Reason"], "normal");
  EXPECT_EQ(temp[1]["Reason"], "spike");
  EXPECT_GE(temp[1]["Score"].get<double>(), 0.7);
  EXPECT_LT(temp[0]["Normallow"].get<double>(), 21);
  EXPECT_GT(temp[0]["Normalhigh"].get<double>(), 21);
  const Json& city = r["Explanations"]["City"];
  EXPECT_EQ(city[1]["Reason"], "unseen word");
  // The misspelling points to its nearest trained word as Typical.
  EXPECT_EQ(city[2]["Reason"], "misspelling");
  EXPECT_EQ(city[2]["Typical"], "ROME");
  // Members end with Riskdetails then Explanations; Partition and Offset follow.
  const std::string reply = stream_.sent.empty() ? "" : stream_.sent[0].message;
  EXPECT_LT(reply.find("\"Riskdetails\": "), reply.find(",\"Explanations\":"));
}

TEST_F(AnomalyFlow, NumberedFlagKeysMeetPlainFieldNamesAndUnmatchedKeysWarnOnce) {
  // Topic-id observations named without the prefix.
  auto form = TrainForm();
  form["topicid"] = "12";
  // The file's fields have no topicid12_ prefix, while the flag keys get it.
  form["maintrainingfile"] = WriteQuoted("topicid12_obs.json", TrainingObservations());
  form["fullpathtotrainingdata"] = dir_.string();
  form["partition"] = "-1";
  form["numpartition"] = "1";
  // Humidity has no field in the observations.
  form["flags"] = "topic=Temp,topictype=numeric~topic=City,topictype=string~topic=Humidity,topictype=numeric";
  const std::string peermessage = Train(form);
  const Json t = Parsed(peermessage);
  EXPECT_EQ(t["numericstreams"]["Temp"].size(), 10u) << console_;
  EXPECT_EQ(t["stringstreams"]["City"], (Json{"OSLO", "ROME"}));
  const std::string warn = "WARN [tarskanomalytrainzolt Flags key=topicid12_humidity matches no field of the observations]";
  EXPECT_NE(console_.find(warn), std::string::npos) << console_;
  // The first and last positions are equal, so the warning appears exactly once.
  EXPECT_EQ(console_.find(warn), console_.rfind(warn));
  // Temp matched its field, so it causes no warning.
  EXPECT_EQ(console_.find("Flags key=topicid12_temp"), std::string::npos);

  auto predict = PredictForm();
  predict["topicid"] = "12";
  // Wind has no field in the peers or the observations.
  predict["flags"] = "topic=Temp,type=or,topictype=numeric,v1>100,sc>0.9~topic=Wind,type=or,topictype=numeric,sc>0.9";
  predict["fullpathtopeergroupdata"] = WriteQuoted("anomaly_peergroup_topicid12_.json", peermessage);
  predict["fullpathtotestdata"] = WriteQuoted("topicid12_test.json", ObservationJson({{{"Temp", "21,500"}}}));
  const Json r = Parsed(Predict(predict));
  EXPECT_EQ(r["Riskdetails"]["Peers_topicid12_Temp"].size(), 10u) << console_;
  EXPECT_EQ(r["Riskdetails"]["Anomaly_topicid12_Temp"], (Json{500}));
  // The scoring warning keeps the flag's case, "Wind", while the training warning above is
  // lower-cased.
  EXPECT_NE(console_.find("WARN [tarskanomalypredictzolt Flags key=topicid12_Wind matches no field of the observations]"),
            std::string::npos);
}

}  // namespace
