// /zoltoptimize against the built binary: models trained by the service itself
// (POST /training) in its temp folder, then optimised over HTTP; the replies are
// checked against /plexapredict, the registry, the console and the log file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "learners/programs.h"
#include "store/registry.h"
#include "platform/jsonw.h"
#include "platform/kvstore.h"
#include "platform/numfmt.h"
#include "support/small_search.h"
#include "support/zolt_process.h"

using namespace zolt;

namespace {

using zolttest::HttpReply;
using zolttest::ZoltProcess;
using Fields = std::vector<std::pair<std::string, std::string>>;

// id, x0 in [20, 22], x1 in [1, 2], y = 3·x0 − 2·x1 + 1 exactly: least squares
// fits it perfectly and wins.
std::string LinearCsv() {
  std::string text = "id,x0,x1,y\n";
  for (int i = 0; i < 120; ++i) {
    const double x0 = 20 + 0.05 * ((i * 7) % 41);
    const double x1 = 1 + 0.025 * ((i * 13) % 41);
    text += "r" + std::to_string(i) + "," + platform::Fixed(x0, 3) + "," + platform::Fixed(x1, 3) + "," +
            platform::Fixed(3 * x0 - 2 * x1 + 1, 3) + "\n";
  }
  return text;
}

// The same inputs labelled 1 when x0 − x1 > 19.5.
std::string ClassCsv() {
  std::string text = "id,x0,x1,label\n";
  for (int i = 0; i < 120; ++i) {
    const double x0 = 20 + 0.05 * ((i * 7) % 41);
    const double x1 = 1 + 0.025 * ((i * 13) % 41);
    text += "r" + std::to_string(i) + "," + platform::Fixed(x0, 3) + "," + platform::Fixed(x1, 3) + "," +
            (x0 - x1 > 19.5 ? "1" : "0") + "\n";
  }
  return text;
}

// The record that follows the echoed request of a /training reply.
platform::Json TrainedRecord(const std::string& body) {
  platform::Json j;
  size_t nl = body.find('\n');
  if (nl == std::string::npos || !platform::JsonParse(body.substr(nl + 1), j) || !j.is_object()) return {};
  return j;
}

std::vector<std::string> Keys(const platform::Json& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Whether `needles` appear in `text` in this order.
::testing::AssertionResult InOrder(const std::string& text, const std::vector<std::string>& needles) {
  size_t pos = 0;
  for (const std::string& n : needles) {
    size_t at = text.find(n, pos);
    if (at == std::string::npos) return ::testing::AssertionFailure() << "missing (in order): " << n << "\n" << text;
    pos = at + n.size();
  }
  return ::testing::AssertionSuccess();
}

struct Result {
  HttpReply reply;
  platform::Json json;                                  // the parsed reply, discarded when it is not JSON
  std::string console;                                  // what the service printed during the request
  double objective = NAN;                               // ObjectiveFunctionValue
  std::vector<std::pair<std::string, double>> optimal;  // OptimalValues
  double Value(const std::string& name) const {
    for (const auto& [n, v] : optimal)
      if (n == name) return v;
    return NAN;
  }
  std::string Row() const {  // the optimal values as an input row
    std::string row;
    for (const auto& [n, v] : optimal) row += (row.empty() ? "" : ",") + platform::Fixed(v, 3);
    return row;
  }
};

class Zoltoptimize : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zolt_ = new ZoltProcess();
    if (!zolt_->Started()) return;
    zolttest::WriteText(zolt_->Path("lin.csv"), LinearCsv());
    zolttest::WriteText(zolt_->Path("cls.csv"), ClassCsv());
    zolttest::SeedSmallSearch(*zolt_, "lin", 5, learners::programs::BoostingSettings{}.nEarlyStoppingRounds);
    lin_ =
        TrainedRecord(zolt_->PostForm("/training", {{"csvfile", "lin.csv"}, {"depvar", "y"}, {"modelruns", "1"}}).body);
    // Every family fits this data perfectly, so the winner is a matter of the
    // last digit; the key is pointed at the least-squares family's model, which
    // every regression training writes.
    if (lin_.is_object()) {
      platform::Json info;
      if (platform::JsonParse(zolttest::ReadText(zolt_->Path("models/lin_json_.info")), info)) {
        info["Algo"] = "lin_jsonlrg";
        zolttest::WriteText(zolt_->Path("models/lin_json_.info"), platform::JsonIndented(info));
        lin_["Algo"] = "lin_jsonlrg";
      }
    }
    cls_ = TrainedRecord(
        zolt_
            ->PostForm("/training",
                       {{"csvfile", "cls.csv"}, {"depvar", "label"}, {"modelruns", "1"}, {"classify", "1"}})
            .body);
  }
  static void TearDownTestSuite() {
    delete zolt_;
    zolt_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(zolt_->Started()) << zolt_->StartError();
    ASSERT_EQ(lin_.value("Algo", ""), "lin_jsonlrg") << lin_;
    // A classification family (the lowest validation log-loss wins).
    const std::string cls = cls_.value("Algo", "");
    ASSERT_TRUE(cls == "cls_jsonlgt" || cls == "cls_jsonlgn" || cls == "cls_jsonbt") << cls_;
  }

  static Result Optimize(const Fields& fields) {
    Result r;
    const size_t before = zolt_->Stdout().size();
    r.reply = zolt_->PostForm("/zoltoptimize", fields);
    r.console = zolt_->Stdout().substr(before);
    if (!platform::JsonParse(r.reply.body, r.json) || !r.json.is_object() || !r.json.contains("OptimizedValues"))
      return r;
    const auto& ov = r.json["OptimizedValues"];
    if (ov.contains("ObjectiveFunctionValue")) r.objective = ov["ObjectiveFunctionValue"].get<double>();
    for (const auto& item : ov.value("OptimalValues", platform::Json::array()))
      for (auto it = item.begin(); it != item.end(); ++it) r.optimal.emplace_back(it.key(), it.value().get<double>());
    return r;
  }

  // What /plexapredict answers for the row, scaled with the model's min/max
  // string as any caller of a trained model does.
  static double Plexapredict(const std::string& key, const std::string& row, const std::string& minmax,
                             const std::string& islogistic) {
    HttpReply r = zolt_->Get("/plexapredict?" + zolttest::FormEncode({{"algokey", key},
                                                                      {"inputdata", row},
                                                                      {"islogistic", islogistic},
                                                                      {"fullpathtomodels", "./models"},
                                                                      {"minmax", minmax}}));
    platform::Json j;
    if (!platform::JsonParse(r.body, j) || !j.contains("Plexaprediction")) return NAN;
    return j["Plexaprediction"].get<double>();
  }

  static double FileNumber(const std::string& relative) { return std::stod(zolttest::ReadText(zolt_->Path(relative))); }

  // A copy of lin_json's files under another key, with another CSV path.
  static void CopyModel(const std::string& key, const std::string& csvpath, bool yfiles) {
    platform::Json info;
    ASSERT_TRUE(platform::JsonParse(zolttest::ReadText(zolt_->Path("models/lin_json_.info")), info));
    info["Algokey"] = key;
    info["Filename"] = csvpath;
    zolttest::WriteText(zolt_->Path("models/" + key + "_.info"), platform::JsonIndented(info));
    if (!yfiles) return;
    for (const char* ext : {"_.ymean", "_.ystd"})
      zolttest::WriteText(zolt_->Path("models/" + key + ext),
                          zolttest::ReadText(zolt_->Path("models/lin_json" + std::string(ext))));
  }

  static ZoltProcess* zolt_;
  static platform::Json lin_, cls_;
};

ZoltProcess* Zoltoptimize::zolt_ = nullptr;
platform::Json Zoltoptimize::lin_;
platform::Json Zoltoptimize::cls_;

TEST_F(Zoltoptimize, MinimisingAndMaximisingPushTheInputsOppositeWaysWithinThePlausibilityCheck) {
  const double ymean = FileNumber("models/lin_json_.ymean");
  const double s = FileNumber("models/lin_json_.ystd");
  const double low = ymean - s - 0.2 * s, high = s + ymean + 0.2 * s;
  const std::string minmax = lin_["Minmax"];

  Result min = Optimize({{"algokey", "lin_json"}, {"constraints", "Best"}});
  Result max = Optimize({{"algokey", "lin_json"}, {"constraints", "Best"}, {"ismin", "0"}});
  Result max2 = Optimize({{"algokey", "lin_json"}, {"constraints", "Best"}, {"ismin", "2"}});
  ASSERT_EQ(min.optimal.size(), 2u) << min.reply.body;
  ASSERT_EQ(max.optimal.size(), 2u) << max.reply.body;
  EXPECT_EQ(min.json["OptimizedValues"]["Objective"], "Minimization");
  EXPECT_EQ(max.json["OptimizedValues"]["Objective"], "Maximization");
  EXPECT_EQ(max2.json["OptimizedValues"]["Objective"], "Maximization");

  // y rises with x0 and falls with x1: the minimum takes x0 below its data range
  // and x1 towards its top, the maximum the other way round, each as far as the
  // prediction stays plausible (within 10 % of the band around the mean). Once
  // that bound holds, every row on its line is equally optimal, so x1 is only
  // required near its end, not at it (the search is random).
  EXPECT_LT(min.Value("x0"), 20);
  EXPECT_GT(min.Value("x1"), 1.7);
  EXPECT_GT(max.Value("x0"), 22);
  EXPECT_LT(max.Value("x1"), 1.3);
  EXPECT_LT(min.objective, max.objective);
  EXPECT_GE(min.objective, 0.9 * low - 1e-9);
  EXPECT_LT(min.objective, low);
  EXPECT_LE(max.objective, 1.1 * high + 1e-9);
  EXPECT_GT(max.objective, high);

  // Each objective is the model's prediction of the optimal row as /plexapredict
  // gives it, with the same scaling, rounding and check.
  for (const Result* r : {&min, &max, &max2}) {
    EXPECT_DOUBLE_EQ(r->objective, Plexapredict("lin_json", r->Row(), minmax, "0")) << r->Row();
    EXPECT_NEAR(r->objective, 3 * r->Value("x0") - 2 * r->Value("x1") + 1, 1e-6);
  }
}

TEST_F(Zoltoptimize, ReplyLayoutConsoleLogFileAndRegistry) {
  Result r = Optimize({{"algokey", "lin_json"},
                       {"constraints", "Best"},
                       {"identifier", "plant 7"},
                       {"topicid", "12"},
                       {"epsilon", "5"},
                       {"fullpathtomodels", ""}});
  ASSERT_EQ(r.reply.status, 200);
  ASSERT_TRUE(r.json.is_object()) << r.reply.body;
  EXPECT_EQ(r.reply.Header("Access-Control-Allow-Origin"), "*");
  for (const char* spacing : {"\n", "\": ", ", \""})
    EXPECT_EQ(r.reply.body.find(spacing), std::string::npos);  // compact

  EXPECT_EQ(Keys(r.json),
            (std::vector<std::string>{"UserDetails", "OptimizedValues", "Constraints", "DescriptiveStats"}));
  const auto& u = r.json["UserDetails"];
  EXPECT_EQ(Keys(u),
            (std::vector<std::string>{"Identifier", "Topicid", "Algokey", "CreatedOn", "Unixtime", "ZOLTHOST",
                                      "ConstraintType", "Epsilon", "StretchBounds", "Usedeploy", "Fullpathtomodels"}));
  EXPECT_EQ(u["Identifier"], "plant 7");
  EXPECT_EQ(u["Topicid"], 12);
  EXPECT_EQ(u["Algokey"], "lin_json");
  EXPECT_TRUE(std::regex_match(u["CreatedOn"].get<std::string>(),
                               std::regex(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} \S+)")))
      << u["CreatedOn"];
  EXPECT_TRUE(u["Unixtime"].is_number_integer());
  EXPECT_GT(u["Unixtime"].get<long long>(), 1'600'000'000'000'000'000LL);
  EXPECT_EQ(u["ZOLTHOST"], "127.0.0.1:" + std::to_string(zolt_->Port()));
  EXPECT_EQ(u["ConstraintType"], "USE min/max for bounds");
  EXPECT_EQ(u["Epsilon"], 5);
  EXPECT_EQ(u["StretchBounds"], 0);
  EXPECT_EQ(u["Usedeploy"], 0);
  EXPECT_EQ(u["Fullpathtomodels"], "./models");  // an empty folder means the default

  const auto& ov = r.json["OptimizedValues"];
  EXPECT_EQ(Keys(ov), (std::vector<std::string>{"Objective", "ObjectiveFunctionValue", "DependentVariable", "Model",
                                                "OptimalValues"}));
  EXPECT_EQ(ov["DependentVariable"], "y");
  EXPECT_EQ(ov["Model"], "lin_json");
  EXPECT_TRUE(std::regex_search(r.reply.body, std::regex(R"("ObjectiveFunctionValue":-?\d+\.\d{3},)")));
  EXPECT_TRUE(std::regex_search(r.reply.body,
                                std::regex(R"("OptimalValues":\[\{"x0":-?\d+\.\d{3}\},\{"x1":-?\d+\.\d{3}\}\]\})")))
      << r.reply.body;

  // Statistics: sorted keys; the data's own figures; the final box (+/- 5 % of
  // the first search's best) holds the optimum.
  ASSERT_EQ(r.json["DescriptiveStats"].size(), 2u);
  const auto& d0 = r.json["DescriptiveStats"][0];
  EXPECT_EQ(Keys(d0), (std::vector<std::string>{"Max", "Mean", "Min", "STD", "Variable"}));
  EXPECT_EQ(d0["Variable"], "x0");
  EXPECT_EQ(d0["Min"], 20);
  EXPECT_EQ(d0["Max"], 22);
  for (int i = 0; i < 2; ++i) {
    const auto& c = r.json["Constraints"][i];
    EXPECT_EQ(Keys(c), (std::vector<std::string>{"Max", "Min", "Variable"}));
    const double v = r.optimal[i].second;
    EXPECT_GE(v, c["Min"].get<double>() - 0.001);
    EXPECT_LE(v, c["Max"].get<double>() + 0.001);
    EXPECT_NEAR(c["Max"].get<double>() / c["Min"].get<double>(), 1.05 / 0.95, 1e-3);
  }

  // Console lines in order (the optimiser's in the short time form), the log file.
  EXPECT_TRUE(InOrder(r.console,
                      {"] INFO [zoltoptimizer]\n", "] INFO [Dooptimize - Getting Optimal algorithm]\n",
                       "] INFO [readinfoalgoplexa Root path=./models]\n", "] INFO [Dooptimize - Generating stats]\n",
                       "x0 20 22 0.59", "\nx1 1 2 0.29", "] INFO [Dooptimize - Checking constraints]\n",
                       "] INFO [Dooptimize - Generating variables - pathtomodels=./models]\n",
                       "] INFO [Dooptimize - Optimizing...]\n", "] INFO [epsilonoptimizemain]\n", r.reply.body + "\n",
                       "] INFO [Dooptimize - Completed - writing results to DB]\n", "] INFO [opendb zoldb]\n\n"}));
  EXPECT_TRUE(std::regex_search(
      r.console,
      std::regex(
          R"(\n\[[A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} \S+\] INFO \[Dooptimize - Optimizing\.\.\.\]\n)")));
  EXPECT_EQ(r.console.find("ERROR"), std::string::npos) << r.console;
  EXPECT_NE(zolttest::ReadText(zolt_->Path("zoltlogs/zoltlogs.txt")).find("] INFO [ZOLT optimize started]\n"),
            std::string::npos);

  // The registry keeps the reply as the model's Optimal value, byte for byte.
  auto store = platform::kv::Store::Open(zolt_->Path("zolt.db"));
  ASSERT_FALSE(store.err) << store.err.text();
  auto stored = store.value->View([](platform::kv::Txn& tx) -> platform::Result<std::string> {
    platform::Result<std::string> out;
    if (auto b = tx.FindBucket("lin_json")) out.value = b->Get("Optimal").value_or("<absent>");
    return out;
  });
  EXPECT_EQ(stored.value, r.reply.body);
}

TEST_F(Zoltoptimize, NamedBoundsNarrowTheFirstSearch) {
  // Double-encoded commas reach the handler as "%2C" and are decoded there. With
  // epsilon 0 the second box collapses onto the first search's best row.
  Result r = Optimize({{"algokey", "lin_json"},
                       {"constraints", "x0:20:20.5%2Cx1:none:1.5%2Cnosuch:0:1"},
                       {"ismin", "0"},
                       {"epsilon", "0"}});
  ASSERT_EQ(r.optimal.size(), 2u) << r.reply.body;
  EXPECT_GE(r.Value("x0"), 20.4);  // pushed to the named maximum
  EXPECT_LE(r.Value("x0"), 20.5);
  EXPECT_GE(r.Value("x1"), 1);  // "none" keeps the data minimum
  EXPECT_LE(r.Value("x1"), 1.1);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(r.json["Constraints"][i]["Min"].get<double>(), r.optimal[i].second);
    EXPECT_EQ(r.json["Constraints"][i]["Max"].get<double>(), r.optimal[i].second);
  }
  EXPECT_EQ(r.objective, Plexapredict("lin_json", r.Row(), lin_["Minmax"], "0"));
}

TEST_F(Zoltoptimize, BoundTypesWidenTheFirstSearchAndAnUnknownTypeFindsNothing) {
  struct Case {
    const char* ctype;
    const char* stretch;
    const char* text;
    double x0max;  // the upper end of x0's first box
  };
  const double std0 = Optimize({{"algokey", "lin_json"}, {"constraints", "Best"}, {"epsilon", "0"}})
                          .json["DescriptiveStats"][0]["STD"]
                          .get<double>();
  const Case cases[] = {
      {"1", "0", "USE min/max for bounds", 22},
      {"2", "0", "USE min-std, max+std for bounds", 22 + std0},
      {"3", "50", "USE min-min*stretchbounds, max+max*stretchbounds for bounds", 33},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ctype);
    Result r = Optimize({{"algokey", "lin_json"},
                         {"constraints", "Best"},
                         {"ismin", "0"},
                         {"epsilon", "0"},
                         {"a1constype", c.ctype},
                         {"stretchbounds", c.stretch}});
    ASSERT_EQ(r.optimal.size(), 2u) << r.reply.body;
    EXPECT_EQ(r.json["UserDetails"]["ConstraintType"], c.text);
    EXPECT_EQ(r.json["UserDetails"]["StretchBounds"], std::stoi(c.stretch));
    EXPECT_LE(r.Value("x0"), c.x0max + 0.001);
    // Wider boxes reach further up: type 2 past the data's maximum of x0, type 3
    // past the largest prediction inside the data box (65).
    if (c.ctype == std::string("2")) {
      EXPECT_GT(r.Value("x0"), 22);
    }
    if (c.ctype == std::string("3")) {
      EXPECT_GT(r.objective, 66);
    }
  }

  Result none = Optimize({{"algokey", "lin_json"}, {"constraints", "Best"}, {"a1constype", "7"}});
  EXPECT_EQ(none.reply.status, 200);
  EXPECT_EQ(none.reply.body, "");
  EXPECT_TRUE(InOrder(none.console, {"] ERROR [Dooptimize - Empty prediction array]\n"}));
  EXPECT_EQ(none.console.find("Optimizing"), std::string::npos);
}

TEST_F(Zoltoptimize, UsedeployPredictsWithTheDeployedCopy) {
  const Fields fields = {{"algokey", "lin_json"}, {"constraints", "Best"}, {"usedeploy", "1"}};
  // No deploy copy yet: no candidate can be predicted.
  Result none = Optimize(fields);
  EXPECT_EQ(none.reply.body, "");
  EXPECT_NE(none.console.find("] ERROR [Dooptimize - Empty prediction array]\n"), std::string::npos) << none.console;

  ::mkdir(zolt_->Path("models/deploy").c_str(), 0755);
  zolttest::WriteText(zolt_->Path("models/deploy/lin_jsonlrg"), zolttest::ReadText(zolt_->Path("models/lin_jsonlrg")));
  Result r = Optimize(fields);
  ASSERT_EQ(r.optimal.size(), 2u) << r.reply.body << r.console;
  EXPECT_EQ(r.json["UserDetails"]["Usedeploy"], 1);
  EXPECT_EQ(r.json["UserDetails"]["Fullpathtomodels"], "./models/deploy");
  EXPECT_DOUBLE_EQ(r.objective, Plexapredict("lin_json", r.Row(), lin_["Minmax"], "0"));
}

TEST_F(Zoltoptimize, FailuresReplyEmptyOrWithTheDataEntryError) {
  CopyModel("gone_json", "gone.csv", true);  // the training CSV has disappeared
  CopyModel("noy_json", "lin.csv", false);   // no y mean / y std files
  struct Case {
    Fields fields;
    const char* reply;
    const char* console;
  };
  const std::string entry = R"({"ERROR":"Must enter algokey and inputdata"})";
  const Case cases[] = {
      {{{"algokey", "nosuch_json"}, {"constraints", "Best"}},
       "",
       "] ERROR [Dooptimize - Getting Optimal algorithm.  Error="},
      {{{"algokey", "noy_json"}, {"constraints", "Best"}},
       "",
       "] ERROR [Dooptimize - Getting Optimal algorithm.  Error="},
      {{{"algokey", "gone_json"}, {"constraints", "Best"}}, "", "] ERROR [Dooptimize - Generating variables]\n"},
      {{{"constraints", "Best"}}, entry.c_str(), "] ERROR [zoltoptimizer - Data entry]\n"},
      {{{"algokey", "lin_json"}}, entry.c_str(), "] ERROR [zoltoptimizer - Data entry]\n"},
      {{{"algokey", "lin_json"}, {"constraints", ""}}, entry.c_str(), "] ERROR [zoltoptimizer - Data entry]\n"},
      // A constraints text with "%2C" that cannot be decoded becomes empty.
      {{{"algokey", "lin_json"}, {"constraints", "a%2C%zz"}}, entry.c_str(), "] ERROR [zoltoptimizer - Data entry]\n"},
      // A key holding a path would reach files outside the models folder and
      // leave a registry bucket nothing can remove.
      {{{"algokey", "../lin_json"}, {"constraints", "Best"}},
       R"({"ERROR":"not an algorithm key"})",
       "] ERROR [zoltoptimizer - not an algorithm key: ../lin_json]\n"},
      {{{"algokey", "a\\b"}, {"constraints", "Best"}},
       R"({"ERROR":"not an algorithm key"})",
       "] ERROR [zoltoptimizer - not an algorithm key: a\\b]\n"},
  };
  for (const Case& c : cases) {
    Result r = Optimize(c.fields);
    SCOPED_TRACE(zolttest::FormEncode(c.fields));
    EXPECT_EQ(r.reply.status, 200);
    EXPECT_EQ(r.reply.body, c.reply);
    EXPECT_NE(r.console.find(c.console), std::string::npos) << r.console;
    EXPECT_EQ(r.console.find("Completed"), std::string::npos);
  }
  auto keys = store::registry::Opendb(zolt_->Path("zolt.db"), "", store::registry::kListKeys, "");
  EXPECT_EQ(keys.value.find("../"), std::string::npos) << keys.value;
}

TEST_F(Zoltoptimize, AnInvalidIntegerIs400WithTheTextTwiceAndALogFileLine) {
  const size_t before = zolt_->Stdout().size();
  HttpReply r =
      zolt_->PostForm("/zoltoptimize", {{"algokey", "lin_json"}, {"constraints", "Best"}, {"epsilon", "ten"}});
  EXPECT_EQ(r.status, 400);
  const std::string text = "strconv.Atoi: parsing \"ten\": invalid syntax";
  EXPECT_EQ(r.body, text + text);
  const std::string console = zolt_->Stdout().substr(before);
  EXPECT_NE(console.find("] ERROR [zoltoptimizer - Form parse error]\n"), std::string::npos) << console;
  EXPECT_EQ(console.find("Dooptimize"), std::string::npos);
  EXPECT_NE(zolttest::ReadText(zolt_->Path("zoltlogs/zoltlogs.txt")).find("] INFO [ZOLT optimize error]\n"),
            std::string::npos);
}

TEST_F(Zoltoptimize, ClassificationOptimisesTheProbabilityWithoutTheMeanCheck) {
  const std::string minmax = cls_["Minmax"];
  Result max = Optimize({{"algokey", "cls_json"}, {"constraints", "Best"}, {"ismin", "0"}});
  Result min = Optimize({{"algokey", "cls_json"}, {"constraints", "Best"}});
  ASSERT_EQ(max.optimal.size(), 2u) << max.reply.body << max.console;
  ASSERT_EQ(min.optimal.size(), 2u) << min.reply.body;
  EXPECT_GT(max.objective, 0.5);
  EXPECT_LE(max.objective, 1);
  EXPECT_LT(min.objective, 0.5);
  EXPECT_GE(min.objective, 0);
  // Class 1 lies at large x0 and small x1.
  EXPECT_GT(max.Value("x0") - max.Value("x1"), min.Value("x0") - min.Value("x1"));
  for (const Result* r : {&min, &max})
    EXPECT_DOUBLE_EQ(r->objective, Plexapredict("cls_json", r->Row(), minmax, "1")) << r->Row();
}

}  // namespace
