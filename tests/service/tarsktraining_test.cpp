// Stream training without Kafka: the request record, the training CSV and the
// texts published after a training.
#include "stream/training_flow.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/consolelog.h"
#include "support/temp_workdir.h"
#include "support/zolt_process.h"

using namespace zolt;

namespace {

using platform::Json;

// A variable object of TrainingData.
std::string Variable(const std::string& role, const std::string& name, int n, double start,
                     const std::string& rows = "") {
  // Values are written with std::to_string, which gives six decimals. For example, n=3 and start=0
  // give [0.000000,1.500000,3.000000]. `rows` is inserted raw, so "25" is a JSON number and
  // "\"abc\"" a JSON string.
  std::string v = "{\"" + role + "\":\"" + name + "\",\"Values\":[";
  for (int i = 0; i < n; ++i) {
    if (i) v += ',';
    v += std::to_string(start + i * 1.5);
  }
  v += "]";
  if (!rows.empty()) v += ",\"rows\":" + rows;
  return v + "}";
}

// Training JSON whose one element holds `objects` as a TrainingData text, the
// objects separated by line breaks.
Json TrainingJson(const std::vector<std::string>& objects) {
  // Objects are joined by line feeds, not commas, and the whole bracketed text is stored as a JSON
  // string value. For two objects this gives "[{...}\n{...}]".
  std::string text = "[";
  for (size_t i = 0; i < objects.size(); ++i) {
    if (i) text += '\n';
    text += objects[i];
  }
  text += "]";
  Json data;
  data["RowsAlignedData"] = Json::array({Json{{"TrainingData", text}}});
  return data;
}

// The three-variable data: y (dependent, with rows), x1, x2.
Json ThreeVariables(const std::string& rows, int n = 25) {
  // Each column steps by 1.5: y starts at 3, x1 at 0 and x2 at 10. Row 1 is therefore 3,0,10 and
  // row 2 is 4.5,1.5,11.5.
  return TrainingJson({Variable("Dependentvariable", "y", n, 3, rows), Variable("Independentvariable", "x1", n, 0),
                       Variable("Independentvariable", "x2", n, 10)});
}

// Splits on line feeds and drops the text after the last one. For "a\nb" it returns ["a"] and
// leaves start at 2, not 3, so the check below fails.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t pos; (pos = text.find('\n', start)) != std::string::npos; start = pos + 1)
    lines.push_back(text.substr(start, pos - start));
  EXPECT_EQ(start, text.size()) << "text does not end with a line feed";
  return lines;
}

// An empty form must leave every field at its default. A value that does not parse, such as "zero"
// for partition, makes FillFields return false with status 400.
TEST(TarskTrainingRecord, DefaultsAndFormKeys) {
  stream::StreamTrainingRequest t;
  platform::Form empty;
  platform::http::Response res;
  ASSERT_TRUE(platform::FillFields(empty, stream::StreamTrainingRequestFields(t), res));
  EXPECT_EQ(t.delay, 100);
  EXPECT_EQ(t.offset, -1);
  EXPECT_EQ(t.partition, -1);
  EXPECT_EQ(t.numpartition, 3);
  EXPECT_EQ(t.modelsearchtuner, 80);
  EXPECT_EQ(t.topicid, stream::kNoTopicid);
  EXPECT_EQ(t.trainingdatafilepathonly, "./models");
  EXPECT_EQ(t.minforecast, "0");
  EXPECT_EQ(t.modelruns, 0);

  platform::Form f;
  f.values = {{"consumefrom", "in"},
              {"produceto", "out"},
              {"consumerid", "c1"},
              {"producerid", "p1"},
              {"brokerhost", "h"},
              {"brokerport", "9093"},
              {"companyname", "co"},
              {"islogistic", "1"},
              {"delay", "5"},
              {"deploy", "1"},
              {"modelruns", "2"},
              {"enabletls", "1"},
              {"tarskconfigfile", "t.env"},
              {"offset", "4"},
              {"partition", "0"},
              {"numpartition", "6"},
              {"modelsearchtuner", "7"},
              {"topicid", "8"},
              {"trainingdatafilepath", "d/topicid8_x"},
              {"trainingdatafilepathonly", "m"},
              {"identifier", "id"},
              {"minforecast", "50"},
              {"transformtype", "minmax"},
              {"sendcoefto", "coef"},
              {"coeftoprocess", "0,2"},
              {"coefsubtopicnames", "intercept"}};
  ASSERT_TRUE(platform::FillFields(f, stream::StreamTrainingRequestFields(t), res));
  EXPECT_EQ(t.consumefrom + t.produceto + t.consumerid + t.producerid + t.brokerhost + t.companyname, "inoutc1p1hco");
  // Integers are checked by their sum, 9093+1+5+1+2+1 = 9103, and strings by concatenation, so one
  // assertion covers many fields.
  EXPECT_EQ(t.brokerport + t.islogistic + t.delay + t.deploy + t.modelruns + t.enabletls, 9093 + 1 + 5 + 1 + 2 + 1);
  EXPECT_EQ(t.tarskconfigfile, "t.env");
  EXPECT_EQ(t.offset + t.partition + t.numpartition + t.modelsearchtuner + t.topicid, 4 + 0 + 6 + 7 + 8);
  EXPECT_EQ(t.trainingdatafilepath + "|" + t.trainingdatafilepathonly + "|" + t.identifier + "|" + t.minforecast,
            "d/topicid8_x|m|id|50");
  EXPECT_EQ(t.transformtype + "|" + t.sendcoefto + "|" + t.coeftoprocess + "|" + t.coefsubtopicnames,
            "minmax|coef|0,2|intercept");

  platform::Form bad;
  bad.values = {{"partition", "zero"}};
  EXPECT_FALSE(platform::FillFields(bad, stream::StreamTrainingRequestFields(t), res));
  EXPECT_EQ(res.status, 400);
}

TEST(TarskTrainingRecord, RequiredFieldsTunerAndPartitions) {
  stream::StreamTrainingRequest full;
  full.produceto = full.tarskconfigfile = full.companyname = full.consumerid = full.producerid = "x";
  EXPECT_TRUE(stream::HasRequiredFields(full));
  using Member = std::string stream::StreamTrainingRequest::*;
  // Each of the five strings is cleared alone through a pointer to member, and any one of them
  // empty must fail the check.
  for (Member field : std::initializer_list<Member>{
           &stream::StreamTrainingRequest::produceto, &stream::StreamTrainingRequest::tarskconfigfile, &stream::StreamTrainingRequest::companyname,
           &stream::StreamTrainingRequest::consumerid, &stream::StreamTrainingRequest::producerid}) {
    stream::StreamTrainingRequest t = full;
    t.*field = "";
    EXPECT_FALSE(stream::HasRequiredFields(t));
  }

  // Values from 0 to 100 pass through unchanged; anything outside that range falls back to 80.
  EXPECT_EQ(stream::SearchTunerInRange(-1), 80);
  EXPECT_EQ(stream::SearchTunerInRange(101), 80);
  EXPECT_EQ(stream::SearchTunerInRange(0), 0);
  EXPECT_EQ(stream::SearchTunerInRange(100), 100);

  EXPECT_EQ(stream::PartitionList(0, 3), std::vector<long long>{0});
  EXPECT_EQ(stream::PartitionList(2, 3), std::vector<long long>{2});
  // A non-negative partition is used alone, while -1 means every partition from 0 to
  // numpartition-1. With zero partitions that list is empty.
  EXPECT_EQ(stream::PartitionList(-1, 3), (std::vector<long long>{0, 1, 2}));
  EXPECT_TRUE(stream::PartitionList(-1, 0).empty());
}

TEST(TrainingCsvName, PathAndPlainConsumerids) {
  EXPECT_EQ(stream::TrainingCsvPath("./models", "c1", stream::kNoTopicid), "./models/c1.csv");
  EXPECT_EQ(stream::TrainingCsvPath("m", "c1", 7), "m/c1_topicid7.csv");
  for (const char* ok : {"c1", "sales.v2", "a-b_c", ".hidden"}) EXPECT_TRUE(stream::IsPlainConsumerid(ok)) << ok;
  // The three-argument constructor keeps the embedded NUL, so "a\0b" has length 3 and must be
  // refused like the separators, "..", and an absolute path.
  for (const std::string& bad : {std::string("a/b"), std::string("a\\b"), std::string(".."), std::string("x..y"),
                                 std::string("a\0b", 3), std::string("/etc/passwd")})
    EXPECT_FALSE(stream::IsPlainConsumerid(bad)) << bad;
}

TEST(TrainingCsv, DateHeaderInObjectOrderAndShortestNumbers) {
  // Thirty values per variable but rows of 25 give 26 lines. Each six-decimal input is written in
  // its shortest form, as "4.500000" becomes "4.5".
  auto csv = stream::BuildTrainingCsv(ThreeVariables("25", 30), "12/14/2026");
  ASSERT_FALSE(csv.err) << csv.err.text();
  EXPECT_EQ(csv.value.depvar, "y");
  auto lines = Lines(csv.value.text);
  ASSERT_EQ(lines.size(), 26u);  // header + rows; the longer lists are cut at rows
  EXPECT_EQ(lines[0], "Date,y,x1,x2");
  EXPECT_EQ(lines[1], "12/14/2026,3,0,10");
  EXPECT_EQ(lines[2], "12/14/2026,4.5,1.5,11.5");
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind("12/14/2026,", 0), 0u) << lines[i];
}

// Element 1 holds a raw array (rows as text), element 2 a text naming x again
// (not used: the first object naming a variable gives its values) and z with
// `zcount` values; the last rows member (20) wins.
Json TwoElements(int zcount) {
  // y and x each end with 20 values, and z has exactly `zcount`. The z inputs "1e-7" and "2.0"
  // show the output forms "1e-07" and "2".
  std::string ys = "1,2,3", xs = R"("a,b","c","d")", zs = "0.5,1e-7,2.0";
  for (int i = 3; i < 20; ++i) {
    ys += ',';
    ys += std::to_string(i);
    xs += ",\"e\"";
  }
  for (int i = 3; i < zcount; ++i) {
    zs += ',';
    zs += std::to_string(i);
  }
  Json first = Json::parse(R"({"TrainingData":[{"Dependentvariable":"y","Values":[)" + ys +
                           R"(],"rows":"3"},{"Independentvariable":"x","Values":[)" + xs + "]}]}");
  // Like TrainingJson, this element's TrainingData is a string of line-feed-separated objects,
  // while the first element holds a parsed array.
  Json second;
  second["TrainingData"] =
      "[{\"Independentvariable\":\"x\",\"Values\":[9]}\n"
      "{\"Independentvariable\":\"z\",\"Values\":[" +
      zs + "],\"rows\":20}]";
  Json data;
  data["RowsAlignedData"] = Json::array({first, second});
  return data;
}

TEST(TrainingCsv, RowsAsTextRawArraysAndSeveralElements) {
  auto csv = stream::BuildTrainingCsv(TwoElements(20), "01/02/2027");
  ASSERT_FALSE(csv.err) << csv.err.text();
  auto lines = Lines(csv.value.text);
  ASSERT_EQ(lines.size(), 21u);
  EXPECT_EQ(lines[0], "Date,y,x,x,z");
  EXPECT_EQ(lines[1], "01/02/2027,1,\"a,b\",\"a,b\",0.5");  // a text with a comma is quoted
  EXPECT_EQ(lines[2], "01/02/2027,2,c,c,1e-07");
  EXPECT_EQ(lines[3], "01/02/2027,3,d,d,2");
  EXPECT_EQ(lines[20], "01/02/2027,19,e,e,19");

  // With 19 z values against 20 rows, the error text names the variable and both counts.
  auto short_list = stream::BuildTrainingCsv(TwoElements(19), "01/02/2027");
  ASSERT_TRUE(short_list.err);
  EXPECT_EQ(short_list.err.text(), "variable z has 19 values for 20 rows");
}

// Taken with the twenty-row case above, 19 rows is refused while 20 is accepted. A rows value that
// is huge, fractional, textual beyond 64 bits, or larger than the value count must also end in an
// error.
TEST(TrainingCsv, DataFaultsEndWithAnErrorNeverAReadPastAList) {
  struct Case {
    const char* what;
    Json data;
  } cases[] = {
      {"19 rows", ThreeVariables("19")},
      {"no rows member", ThreeVariables("")},
      {"rows not an integer", ThreeVariables("\"abc\"")},
      {"rows a fraction", ThreeVariables("25.5")},
      {"rows huge", ThreeVariables("1000000000000000")},
      {"rows beyond 64 bits", ThreeVariables("1e300")},
      {"rows as text beyond 64 bits", ThreeVariables("\"99999999999999999999\"")},
      {"values shorter than rows", ThreeVariables("26")},
      {"name without values",
       TrainingJson({Variable("Dependentvariable", "y", 25, 0, "25"), "{\"Independentvariable\":\"x\"}"})},
      {"values not a list", TrainingJson({Variable("Dependentvariable", "y", 25, 0, "25"),
                                          "{\"Independentvariable\":\"x\",\"Values\":\"1,2\"}"})},
      {"broken variable object", TrainingJson({Variable("Dependentvariable", "y", 25, 0, "25"), "{\"x\" 1}"})},
      {"no RowsAlignedData", Json::parse(R"({"Other":[]})")},
  };
  for (const auto& c : cases) EXPECT_TRUE(stream::BuildTrainingCsv(c.data, "01/01/2027").err) << c.what;
}

// Runs each test in its own working directory (parsejson creates "zoltdata" there).
class Parsejson : public ::testing::Test {
 protected:
  // Returns bare file names in directory_iterator's unspecified order, so callers compare only the
  // count.
  static std::vector<std::string> Files(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
    return names;
  }

  zolttest::TempWorkdir workdir_{"zolt-parsejson-"};
};

TEST_F(Parsejson, WritesTheCsvIntoACreatedFolder) {
  // The CSV lands at the given folder plus the consumerid and ".csv". The "zoltdata" folder is
  // created in the current directory, which the fixture makes per test.
  const std::string json = platform::JsonCompact(ThreeVariables("25"));
  auto r = stream::parsejson(json, "c1", stream::kNoTopicid, "stream/models");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.path, "stream/models/c1.csv");
  EXPECT_EQ(r.depvar, "y");
  EXPECT_TRUE(std::filesystem::is_directory("zoltdata"));
  auto lines = Lines(zolttest::ReadText(r.path));
  ASSERT_EQ(lines.size(), 26u);
  EXPECT_EQ(lines[0], "Date,y,x1,x2");

  struct stat st {};
  ASSERT_EQ(::stat(r.path.c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and restored at once. With a umask of
  // 022 the expected mode is 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  auto numbered = stream::parsejson(json, "c1", 7, "stream/models");
  ASSERT_FALSE(numbered.err);
  EXPECT_EQ(numbered.path, "stream/models/c1_topicid7.csv");
  // Only c1.csv and c1_topicid7.csv may remain after the two writes.
  EXPECT_EQ(Files("stream/models").size(), 2u);  // no temporary files left
}

// After one good write, a short-rows payload, a non-object JSON, and four non-plain consumerids
// must all fail without changing m/c1.csv or adding files.
TEST_F(Parsejson, RefusalsLeaveEarlierFilesAlone) {
  const std::string good = platform::JsonCompact(ThreeVariables("25"));
  ASSERT_FALSE(stream::parsejson(good, "c1", stream::kNoTopicid, "m").err);
  const std::string before = zolttest::ReadText("m/c1.csv");

  platform::ConsoleCapture console;
  EXPECT_TRUE(stream::parsejson(platform::JsonCompact(ThreeVariables("19")), "c1", stream::kNoTopicid, "m").err);
  EXPECT_TRUE(stream::parsejson("[1]", "c1", stream::kNoTopicid, "m").err);
  for (const std::string& bad : {std::string("../c1"), std::string(".."), std::string("a\\b"), std::string("c\0d", 3)})
    EXPECT_TRUE(stream::parsejson(good, bad, stream::kNoTopicid, "m").err) << bad;
  EXPECT_EQ(zolttest::ReadText("m/c1.csv"), before);
  EXPECT_EQ(Files("m").size(), 1u);
  EXPECT_NE(console.Text().find("ERROR [parsejson - consumerid is not a plain file name: ../c1]"), std::string::npos)
      << console.Text();
}

TEST_F(Parsejson, ConcurrentWritersNeverShowAHalfFile) {
  // Two requests with the same consumerid write different data while a reader
  // checks that the file is always one of the two complete versions.
  const std::string a = platform::JsonCompact(ThreeVariables("25", 25));
  // The 400-row version is much longer than the 25-row one, so a partly written file would differ
  // from both texts.
  const std::string b = platform::JsonCompact(ThreeVariables("400", 400));
  ASSERT_FALSE(stream::parsejson(a, "same", stream::kNoTopicid, "m").err);
  const std::string text_a = zolttest::ReadText("m/same.csv");
  ASSERT_FALSE(stream::parsejson(b, "same", stream::kNoTopicid, "m").err);
  const std::string text_b = zolttest::ReadText("m/same.csv");

  platform::ConsoleCapture quiet;  // 80 "parsejson" debug lines
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  // Loops until both writers finish, counting every read that matches neither complete version.
  std::thread reader([&] {
    while (!done) {
      const std::string now = zolttest::ReadText("m/same.csv");
      if (now != text_a && now != text_b) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (const std::string* json : {&a, &b})
    writers.emplace_back([json] {
      // Results are discarded: only the file contents the reader sees matter here.
      for (int i = 0; i < 40; ++i) (void)stream::parsejson(*json, "same", stream::kNoTopicid, "m");
    });
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(Files("m").size(), 1u);
}

// DescriptionMessage keeps this text up to its final "}" and appends further members after it.
const char* kRecord = "{\n \"Algokey\": \"c1_json\",\n \"HasConstantTerm\": 0\n}";

stream::StreamTrainingRequest Request() {
  stream::StreamTrainingRequest t;
  t.consumerid = "c1";
  // The quote checks escaping: it must appear as p\"1 in the message.
  t.producerid = "p\"1";
  t.produceto = "models";
  t.companyname = "Acme";
  t.islogistic = 0;
  t.modelruns = 2;
  t.modelsearchtuner = 80;
  t.partition = 0;
  t.transformtype = "";
  t.sendcoefto = "coef";
  t.coeftoprocess = "0,2";
  t.coefsubtopicnames = "intercept";
  return t;
}

TEST(DescriptionMessage, MembersInOrderWithoutBlanks) {
  stream::DescriptionFields f;
  f.consumingfrom = "C:/data/topicid7_x.json";
  f.cluster = "127.0.0.1:9093";
  f.zolthost = "127.0.0.1:8000";
  f.machinename = "edge1";
  f.kafkakey = "VYR-abc";
  f.rows = 19;
  stream::StreamTrainingRequest t = Request();
  t.topicid = 7;
  const std::string m = stream::DescriptionMessage(kRecord, t, f);
  const std::string head =
      "{\n \"Algokey\": \"c1_json\",\n \"HasConstantTerm\": 0\n"
      ",\"Topicid\":7,\"ConsumeridFrom\":\"c1\",\"Producerid\":\"p\\\"1\",\"ConsumingFrom\":\"C:/data/topicid7_x.json\""
      ",\"ProduceTo\":\"models\",\"Companyname\":\"Acme\",\"BrokerhostPort\":\"127.0.0.1:9093\",\"Islogistic\":0"
      ",\"ZOLTHOST\":\"127.0.0.1:8000\",\"ZOLTMACHINENAME\":\"edge1\",\"Modelruns\":2,\"ModelSearchTuner\":80"
      ",\"TrainingData_Partition\":0,\"Transformtype\":\"\",\"Sendcoefto\":\"coef\",\"Coeftoprocess\":\"0,2\""
      ",\"Coefsubtopicnames\":\"intercept\"";
  // BytesWritten is the length of all text before it, here head.size(). kafkakey and
  // Numberofmessages, the latter taken from f.rows, close the object.
  EXPECT_EQ(m, head + ",\"BytesWritten\":" + std::to_string(head.size()) +
                   ",\"kafkakey\":\"VYR-abc\",\"Numberofmessages\":19}");
  Json parsed;
  ASSERT_TRUE(platform::JsonParse(m, parsed)) << m;

  const std::string reply = stream::PlacedReply(m, "2", "41");
  // PlacedReply drops the final "}" and appends Partition and Offset as unquoted numbers, so "41"
  // parses back as the integer 41.
  EXPECT_EQ(reply, m.substr(0, m.size() - 1) + ",\"Partition\":2,\"Offset\":41}");
  ASSERT_TRUE(platform::JsonParse(reply, parsed));
  EXPECT_EQ(parsed["Offset"], 41);
}

// Parameters are split on commas and positions index into them, paired with names in order. A
// position with no name, out of range, or negative yields nothing; a non-integer position counts
// as 0; any empty input gives an empty result.
TEST(Coefficients, ChosenByPositionWithTheirNames) {
  struct Case {
    const char* params;
    const char* positions;
    const char* names;
    std::vector<std::pair<std::string, std::string>> chosen;
  } cases[] = {
      {"1.5,2.5,3.5", "0,2", "intercept", {{"1.5", "intercept"}}},  // position 1 has no name
      {"1.5,2.5,3.5", "2,0", "b,a", {{"3.5", "b"}, {"1.5", "a"}}},
      {"1.5,2.5,3.5", "5", "n", {}},
      {"1.5,2.5,3.5", "-1", "n", {}},
      {"1.5,2.5,3.5", "x", "n", {{"1.5", "n"}}},  // not an integer: position 0
      {"", "0", "n", {}},
      {"1.5", "", "n", {}},
      {"1.5", "0", "", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& k : stream::SelectCoefficients(c.params, c.positions, c.names))
      got.emplace_back(k.estimate, k.name);
    EXPECT_EQ(got, c.chosen) << c.params << " | " << c.positions << " | " << c.names;
  }
}

// Without a topicid, Topic is sendcoefto. With topicid 7, sendcoefto moves to Maintopic and Topic
// becomes "topicid7_" plus the name plus a fixed suffix. The backslash in the identifier is
// escaped and numrecords is written unquoted.
TEST(Coefficients, MessageLayoutForTopicsAndTopicIds) {
  stream::CoefficientFields f;
  f.sendcoefto = "coef";
  f.identifier = "id\\1";
  f.numrecords = "19";
  f.timestamp = "2026-12-14 09:43:26";
  f.unixnanos = 1797241406000000001;
  f.kafkakey = "VYR-k";
  const std::string tail =
      ",\"Type\":\"External\",\"TimeStamp\":\"2026-12-14 09:43:26\",\"Unixtime\":1797241406000000001"
      ",\"kafkakey\":\"VYR-k\",\"Preprocesstype\":\"intercept\", \"WindowStartTime\":\"na\",\"WindowEndTime\":\"na\","
      " \"WindowStartUnixTime\":\"na\",\"WindowEndUnixTime\":\"na\",\"Conditions\":\"AlgorithmEstimation\""
      ",\"Identifier\":\"id\\\\1\",\"PreprocessIdentifier\":\"Coefficient\",\"Numberofmessages\":19}";
  EXPECT_EQ(stream::CoefficientMessage({"1.5", "intercept"}, f),
            "{\"plexaprediction\":\"1.5\",\"Topic\":\"coef\"" + tail);
  f.topicid = 7;
  EXPECT_EQ(stream::CoefficientMessage({"1.5", "intercept"}, f),
            "{\"plexaprediction\":\"1.5\",\"Maintopic\":\"coef\","
            "\"Topic\":\"topicid7_intercept_preprocessed_AlgorithmParameter\"" +
                tail);
  Json parsed;
  EXPECT_TRUE(platform::JsonParse(stream::CoefficientMessage({"1.5", "intercept"}, f), parsed));
}

}  // namespace
