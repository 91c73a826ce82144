// /plexapredict against the built binary: every learner family's model trained
// by that family alone in the service's models folder, the replies, the error
// paths and the model cache.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "learners/least_squares.h"
#include "learners/linear_gradient.h"
#include "learners/logistic.h"
#include "learners/neural.h"
#include "learners/numerics.h"
#include "learners/programs.h"
#include "learners/ridge.h"
#include "platform/consolelog.h"
#include "platform/jsonw.h"
#include "serving/prediction.h"
#include "store/sealing.h"
#include "store/settings.h"
#include "support/served_models.h"
#include "support/zolt_process.h"

using namespace zolt;

namespace {

using zolttest::FormEncode;
using zolttest::HttpReply;
using zolttest::ZoltProcess;
using servedtest::InfoText;
using servedtest::kMinmax;
using servedtest::MakeData;
using servedtest::WriteModelFiles;

// The input every regression request sends: it scales to (0.5, 0.5), where y = 4.
constexpr const char* kInput = "5,2";
// The mean and standard deviation passed to Checkprediction. The regression reply reports the same
// values as YMean 4 and YStd 2.
constexpr double kYMean = 4;
constexpr double kYStd = 2;

// Seals plain text into path with the model passphrase. A fatal failure returns only from this
// helper.
void Encrypt(const std::string& path, const std::string& plain) {
  ASSERT_FALSE(store::sealing::EncryptFile(path, plain, store::ModelPassphrase()));
}

class Plexapredict : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ZoltProcess::Options o;
    // With TARSKDEBUG set, the reply is printed as debug output. The COMPRESSIONTYPE value is
    // echoed as Compression in each reply record.
    o.zolt_env = "TARSKDEBUG=1\nCOMPRESSIONTYPE=gzip\n";
    zolt_ = new ZoltProcess(o);
    // When the start fails, no models are trained, and each test's SetUp reports the start error.
    if (!zolt_->Started()) return;
    models_ = zolt_->Path("models");
    platform::ConsoleCapture quiet;  // the learners' training lines
    // Trains each family into the service's own models folder. Any training errors are kept as
    // text, which SetUp requires to be empty.
    train_errors_ = servedtest::TrainEveryFamily(models_);
  }
  static void TearDownTestSuite() {
    delete zolt_;
    zolt_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(zolt_->Started()) << zolt_->StartError();
    ASSERT_EQ(train_errors_, "");
  }

  static HttpReply Ask(std::vector<std::pair<std::string, std::string>> fields) {
    return zolt_->Get("/plexapredict?" + FormEncode(fields));
  }
  // A regression request for key K with the shared input, min/max string and islogistic 0.
  static HttpReply AskKey(const std::string& key, const std::string& input = kInput, long long usedeploy = 0) {
    return Ask({{"algokey", key},
                {"inputdata", input},
                {"usedeploy", std::to_string(usedeploy)},
                {"fieldnames", "x1,x2"},
                {"topicid", "7"},
                {"islogistic", "0"},
                {"fullpathtomodels", "./models"},
                {"minmax", kMinmax}});
  }
  // Console text printed while `f` ran.
  template <typename F>
  static std::string ConsoleOf(F f) {
    // Stdout only grows, so the text after this mark is what was printed while f ran.
    size_t mark = zolt_->Stdout().size();
    f();
    return zolt_->Stdout().substr(mark);
  }
  static platform::Json Parse(const HttpReply& r) {
    platform::Json j;
    // On a parse failure the empty Json is returned, so later value() lookups fall back to their
    // defaults.
    EXPECT_TRUE(platform::JsonParse(r.body, j)) << r.body;
    return j;
  }

  static ZoltProcess* zolt_;
  static std::string models_;
  static std::string train_errors_;
};

ZoltProcess* Plexapredict::zolt_ = nullptr;
std::string Plexapredict::models_;
std::string Plexapredict::train_errors_;

// What the learner's own prediction operation gives, after rounding and the check.
double Expected(double learner_value) {
  // Rounds to 3 decimals, then applies Checkprediction with kYMean and kYStd. The service reply
  // must equal exactly this composition.
  return serving::prediction::Checkprediction(learners::numerics::ToFixed(learner_value, 3), kYMean, kYStd);
}

TEST_F(Plexapredict, EveryRegressionFamilyPredictsWithItsOwnModel) {
  platform::ConsoleCapture quiet;
  const std::string m = models_;
  struct Case {
    const char* key;
    const char* algo;
    platform::Result<double> value;  // the learner's own composed operation
  };
  // Each learner predicts directly from the same model files the service reads, with usedeploy 0
  // and the same min/max string.
  const Case cases[] = {
      {"lsq_json", "lsq_jsonlrg", learners::least_squares::PredictPlexa("lsq_jsonlrg", kInput, 0, m, kMinmax, "")},
      {"lgr_json", "lgr_jsonlgr", learners::linear_gradient::PredictPlexa("lgr_jsonlgr", kInput, 0, m, kMinmax, "")},
      {"rdg_json", "rdg_jsonrdg", learners::ridge::PredictPlexa("rdg_jsonrdg", kInput, 0, m, kMinmax, "")},
      {"gp_json", "gp_jsongp", learners::programs::Predict("gp_jsongp", kInput, 0, m, kMinmax, "")},
      {"gb_json", "gb_jsongb", learners::programs::Predict("gb_jsongb", kInput, 0, m, kMinmax, "")},
      {"nn_json", "nn_jsonnn", learners::neural::PredictPlexa("nn_jsonnn", kInput, 0, m, kMinmax, "")},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.value.err) << c.key << ": " << c.value.err.text();
    auto r = AskKey(c.key);
    ASSERT_EQ(r.status, 200) << c.key;
    auto j = Parse(r);
    // The default -12345 makes a missing Plexaprediction field fail the comparison.
    EXPECT_DOUBLE_EQ(j.value("Plexaprediction", -12345.0), Expected(c.value.value)) << c.key << " " << r.body;
    EXPECT_EQ(j.value("Algo", ""), c.algo);
  }
  // The exact fits: least squares recovers y = 2 + 3·s1 + s2, the network is hand-made.
  EXPECT_NEAR(cases[0].value.value, 4.0, 1e-9);
  EXPECT_DOUBLE_EQ(cases[5].value.value, 0.375);
}

TEST_F(Plexapredict, RegressionReplyRecord) {
  auto r = Ask({{"algokey", "lsq_json"},
                {"inputdata", kInput},
                {"fieldnames", "x1,x2"},
                {"topicid", "-3"},
                {"islogistic", "0"},
                {"fullpathtomodels", "./models"},
                {"identifier", "id<1>"},
                {"produceto", "topicA"},
                {"kafkacluster", "k1"},
                {"minmax", kMinmax},
                {"mlname", "Linear Regression"},
                {"pest", "ignored"},
                {"hasconst", "ignored"},
                {"transformtype", "minmax"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
  auto got = Parse(r);
  const std::string created = got.value("Created", "");
  // Accepts an RFC 3339 time with an optional fraction of up to nine digits and either Z or an
  // offset. The value is then copied into want, since it changes per request.
  EXPECT_TRUE(std::regex_match(created, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d))")))
      << created;
  platform::Json want;
  // The input scales to (0.5, 0.5), and least squares gives 2 + 3·0.5 + 0.5 = 4.
  want["Plexaprediction"] = 4.0;
  want["Algokey"] = "lsq_json";
  want["Algo"] = "lsq_jsonlrg";
  want["Usedeploy"] = 0;
  want["Created"] = created;
  want["Inputdata"] = kInput;
  want["Fieldnames"] = "x1,x2";
  want["Topicid"] = -3;
  want["YMean"] = 4.0;
  want["Fullpathtomodels"] = "./models";
  want["YStd"] = 2.0;
  want["Identifier"] = "id<1>";
  want["Islogistic"] = "0";
  want["Compression"] = "gzip";  // the setting from zolt.env
  want["Produceto"] = "topicA";
  want["Kafkacluster"] = "k1";
  want["Minmax"] = kMinmax;
  want["MachineLearningAlgorithm"] = "Linear Regression";
  // The pest and hasconst values sent are not echoed for a regression request. Both fields come
  // back empty.
  want["ParameterEstimates"] = "";
  want["HasConstantTerm"] = "";
  want["Transformtype"] = "minmax";
  // Compares the whole body against the indented rendering, so field order, number formatting and
  // indentation all matter.
  EXPECT_EQ(r.body, platform::JsonIndented(want));
}

TEST_F(Plexapredict, LogisticReplyRecord) {
  platform::ConsoleCapture quiet;
  // The learner's own probability, computed from the same model files, which the reply fields are
  // checked against.
  auto p = learners::logistic::Predict("lgt_jsonlgt", kInput, 0, models_, 1, kMinmax, "");
  ASSERT_FALSE(p.err) << p.err.text();
  std::string console;
  HttpReply r;
  console = ConsoleOf([&] {
    r = Ask({{"algokey", "lgt_json"},
             {"inputdata", kInput},
             {"islogistic", "1"},
             {"fullpathtomodels", "./models"},
             {"minmax", kMinmax},
             {"pest", "0.1,0.2,0.3"}});
  });
  ASSERT_EQ(r.status, 200);
  auto got = Parse(r);
  std::vector<std::string> keys;
  for (auto it = got.begin(); it != got.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> want_keys = {"Plexaprediction",
                                              "Probability1",
                                              "Probability0",
                                              "Algokey",
                                              "Algo",
                                              "Usedeploy",
                                              "Created",
                                              "Inputdata",
                                              "Fieldnames",
                                              "Topicid",
                                              "Fullpathtomodels",
                                              "Identifier",
                                              "Islogistic",
                                              "Compression",
                                              "Produceto",
                                              "Kafkacluster",
                                              "Minmax",
                                              "MachineLearningAlgorithm",
                                              "ParameterEstimates",
                                              "HasConstantTerm",
                                              "Transformtype"};
  // want_keys is not alphabetical, so this relies on the parsed Json keeping the reply's key
  // order.
  EXPECT_EQ(keys, want_keys);
  const double prob = learners::numerics::ToFixed(p.value, 3);
  EXPECT_DOUBLE_EQ(got["Plexaprediction"].get<double>(), prob);
  EXPECT_DOUBLE_EQ(got["Probability1"].get<double>(), prob);
  // Probability0 is 1 minus the rounded probability, not a separately rounded value.
  EXPECT_DOUBLE_EQ(got["Probability0"].get<double>(), 1 - prob);
  EXPECT_EQ(got["ParameterEstimates"], "0.1,0.2,0.3");
  // HasConstantTerm is "1" for the logistic reply even though hasconst was not sent.
  EXPECT_EQ(got["HasConstantTerm"], "1");
  // The reply is also printed as debug output.
  EXPECT_NE(console.find(r.body + "\n"), std::string::npos) << console;
}

TEST_F(Plexapredict, DeployedModelIsReadFromTheDeployFolder) {
  ::mkdir((models_ + "/deploy").c_str(), 0755);
  WriteModelFiles(models_, "dep_json", "dep_jsonlrg");
  Encrypt(models_ + "/dep_jsonlrg", "1,2,0");         // 1 + 2·s1 = 2
  Encrypt(models_ + "/deploy/dep_jsonlrg", "3,1,1");  // 3 + s1 + s2 = 4
  // usedeploy 0 reads ./models and usedeploy 1 reads ./models/deploy. Fullpathtomodels in the
  // reply shows which folder was used.
  auto kept = Parse(AskKey("dep_json", kInput, 0));
  auto deployed = Parse(AskKey("dep_json", kInput, 1));
  EXPECT_DOUBLE_EQ(kept.value("Plexaprediction", 0.0), 2);
  EXPECT_EQ(kept.value("Fullpathtomodels", ""), "./models");
  EXPECT_DOUBLE_EQ(deployed.value("Plexaprediction", 0.0), 4);
  EXPECT_EQ(deployed.value("Fullpathtomodels", ""), "./models/deploy");
  EXPECT_EQ(deployed.value("Usedeploy", 0), 1);
}

TEST_F(Plexapredict, ReplacedModelFileIsUsedByTheNextRequest) {
  WriteModelFiles(models_, "swap_json", "swap_jsonlrg");
  Encrypt(models_ + "/swap_jsonlrg", "2,3,1");
  // Let the file settle so the service keeps it in memory.
  std::this_thread::sleep_for(std::chrono::milliseconds(3200));
  // Asked twice, so the second answer can come from memory.
  EXPECT_DOUBLE_EQ(Parse(AskKey("swap_json")).value("Plexaprediction", 0.0), 4);
  EXPECT_DOUBLE_EQ(Parse(AskKey("swap_json")).value("Plexaprediction", 0.0), 4);
  Encrypt(models_ + "/swap_jsonlrg", "3,3,1");  // rewritten in place, same size
  // Rewriting the file changes the answer, from 2 + 1.5 + 0.5 = 4 to 3 + 1.5 + 0.5 = 5. A file of
  // the same size must therefore still be noticed.
  EXPECT_DOUBLE_EQ(Parse(AskKey("swap_json")).value("Plexaprediction", 0.0), 5);
}

// A model with thousands of features is predicted from a form of about 40 KB
// (input values and min/max string), far beyond the common 8 KiB limits.
TEST_F(Plexapredict, WideModelIsPredictedFromA40KilobyteForm) {
  constexpr int kFeatures = 2500;
  std::string coefficients = "1", input, minmax;
  for (int i = 0; i < kFeatures; ++i) {
    coefficients += ",1";
    // Every input is 0.5, and each min/max pair is 0:1, so scaling leaves every value at 0.5.
    input += std::string(i ? "," : "") + "0.5";
    minmax += std::string(i ? "," : "") + "0.000:1.000";
  }
  // 1251 is the expected prediction, 1 + 0.5·2500.
  WriteModelFiles(models_, "wide_json", "wide_jsonlrg", "1251.000", "10.000");
  Encrypt(models_ + "/wide_jsonlrg", coefficients);  // 1 + the sum of the scaled inputs
  const std::string form = FormEncode({{"algokey", "wide_json"},
                                       {"inputdata", input},
                                       {"islogistic", "0"},
                                       {"fullpathtomodels", "./models"},
                                       {"minmax", minmax}});
  ASSERT_GT(form.size(), 40000u);
  // Sent as a POST form body because of its size.
  auto r = zolt_->PostForm("/plexapredict", form);
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
  EXPECT_DOUBLE_EQ(Parse(r).value("Plexaprediction", 0.0), 1 + 0.5 * kFeatures);
}

TEST_F(Plexapredict, EscapedCommasAreDecoded) {
  // %2C must decode to a comma before the input is split, so 5,2 is predicted as usual.
  auto r = AskKey("lsq_json", "5%2C2");
  auto j = Parse(r);
  EXPECT_EQ(j.value("Inputdata", ""), "5,2");
  EXPECT_NEAR(j.value("Plexaprediction", 0.0), 4, 1e-9);
  // A text that cannot be decoded becomes empty.
  auto bad = Parse(AskKey("lsq_json", "5%2C%zz"));
  EXPECT_EQ(bad.value("Inputdata", "x"), "");
}

TEST_F(Plexapredict, EmptyRepliesAndTheirConsoleLines) {
  // odd_model has no family suffix. The other two models get the y mean values "-999.000" and
  // "NaN".
  WriteModelFiles(models_, "odd_json", "odd_model");  // no known family
  WriteModelFiles(models_, "none_json", "none_jsonlrg", "-999.000", "1.000");
  WriteModelFiles(models_, "nan_json", "nan_jsonlrg", "NaN", "1.000");
  struct Case {
    std::vector<std::pair<std::string, std::string>> form;
    std::vector<std::string> lines;  // console lines expected, in order
  };
  // Cases in order: missing info files (regression, then logistic), no models path, the -999 mean,
  // the NaN mean, and an unknown family, which prints nothing expected.
  const Case cases[] = {
      {{{"algokey", "nokey_json"}, {"islogistic", "0"}, {"fullpathtomodels", "./models"}},
       {"ERROR [readinfoalgoplexa - Cannot open y mean file:",
        "WARN [plexapredict Cannot cannot convert y mean to float]"}},
      {{{"algokey", "nokey_json"}, {"islogistic", "1"}, {"fullpathtomodels", "./models"}},
       {"ERROR [readinfoalgoplexa - ", "ERROR [plexapredict Cannot read algo file - "}},
      {{{"algokey", "lsq_json"}, {"islogistic", "0"}},
       {"ERROR [readinfoalgoplexa Root path is empty for Topicid=0 PKEY=lsq_json]",
        "WARN [plexapredict Cannot cannot convert y mean to float]"}},
      {{{"algokey", "none_json"}, {"islogistic", "0"}, {"fullpathtomodels", "./models"}},
       {"WARN [plexapredict No prediction found]"}},
      {{{"algokey", "nan_json"}, {"islogistic", "0"}, {"fullpathtomodels", "./models"}},
       {"WARN [plexapredict Cannot cannot convert y mean to float]"}},
      {{{"algokey", "odd_json"}, {"islogistic", "0"}, {"fullpathtomodels", "./models"}, {"inputdata", "1"}}, {}},
  };
  for (const Case& c : cases) {
    HttpReply r;
    std::string console = ConsoleOf([&] { r = Ask(c.form); });
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "") << c.form[0].second;
    size_t at = 0;
    for (const std::string& line : c.lines) {
      // Each search starts where the last line was found, which enforces order. After one miss, at
      // is npos, so every later line fails too.
      at = console.find(line, at);
      EXPECT_NE(at, std::string::npos) << line << "\n" << console;
    }
    // None of these empty replies may be logged as a learner prediction error.
    EXPECT_EQ(console.find("predict error"), std::string::npos) << console;
  }
}

TEST_F(Plexapredict, LearnerErrorIsTheReply) {
  HttpReply r;
  // Four inputs against a two-feature model make the learner fail. Its error text is the plain
  // reply and is also logged.
  std::string console = ConsoleOf([&] { r = AskKey("lsq_json", "1,2,3,4"); });
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body, "");
  EXPECT_EQ(r.body.find('{'), std::string::npos) << r.body;
  EXPECT_NE(console.find("ERROR [plexapredict Linear regression predict error - " + r.body + "]"), std::string::npos)
      << console;

  // The neural net's error appears twice in the console: once in the ERROR line, then as an
  // "Error:" line.
  console = ConsoleOf([&] { r = AskKey("nn_json", "1,2,3"); });
  EXPECT_EQ(r.body, "Invalid input dimension - expected: 2 got: 3");
  EXPECT_NE(console.find("ERROR [plexapredict Neural Net predict error - " + r.body + "]\nError:  " + r.body + "\n"),
            std::string::npos)
      << console;

  ::remove((models_ + "/gone_jsongp").c_str());
  WriteModelFiles(models_, "gone_json", "gone_jsongp");
  console = ConsoleOf([&] { r = AskKey("gone_json"); });
  EXPECT_NE(r.body.find("no such file or directory"), std::string::npos) << r.body;
  EXPECT_NE(console.find("ERROR [plexapredict Predict error - " + r.body + "]"), std::string::npos) << console;
}

TEST_F(Plexapredict, RegressionModelAskedWithoutIslogisticGetsTheNotAvailableMean) {
  auto j = Parse(
      Ask({{"algokey", "lsq_json"}, {"inputdata", kInput}, {"fullpathtomodels", "./models"}, {"minmax", kMinmax}}));
  // Without islogistic, the y mean is not read, and the reply carries -999 for the prediction,
  // YMean and YStd.
  EXPECT_DOUBLE_EQ(j.value("Plexaprediction", 0.0), -999);
  EXPECT_DOUBLE_EQ(j.value("YMean", 0.0), -999);
  EXPECT_DOUBLE_EQ(j.value("YStd", 0.0), -999);
}

TEST_F(Plexapredict, BadIntegerGivesStatus400WithTheTextTwice) {
  auto r = Ask({{"algokey", "lsq_json"}, {"usedeploy", "abc"}});
  EXPECT_EQ(r.status, 400);
  const std::string text = "strconv.Atoi: parsing \"abc\": invalid syntax";
  // An unparsable usedeploy gives status 400 with the conversion error repeated twice in the body.
  EXPECT_EQ(r.body, text + text);
  auto bad_form = zolt_->Get("/plexapredict?algokey=%zz");
  // A malformed query also gives 400, and that reply carries no CORS header.
  EXPECT_EQ(bad_form.status, 400);
  EXPECT_EQ(bad_form.Header("Access-Control-Allow-Origin"), "");
}

// Writes the model files the wrk benchmark serves (bench/plexapredict_wrk.sh)
// into $ZOLT_BENCH_MODELS; skipped unless that is set.
TEST_F(Plexapredict, KeysHoldingAPathAreRefusedWithoutTouchingFiles) {
  // Fallback recovery would delete x_.info and rename x_.infow beside the models folder.
  const std::string info = zolt_->Path("x_.info"), fallback = zolt_->Path("x_.infow");
  zolttest::WriteText(info, "keep");
  zolttest::WriteText(fallback, "keep too");
  // Forward-slash, backslash and subdirectory keys must all be refused with the same JSON error,
  // and each is logged.
  for (const char* key : {"../x", "..\\x", "sub/x"}) {
    std::string console;
    HttpReply r;
    console = ConsoleOf([&] { r = AskKey(key); });
    EXPECT_EQ(r.body, R"({"ERROR":"not an algorithm key"})") << key;
    EXPECT_NE(console.find(std::string("ERROR [plexapredict - not an algorithm key: ") + key + "]"), std::string::npos)
        << console;
  }
  // Both files beside the models folder must keep their contents.
  EXPECT_EQ(zolttest::ReadText(info), "keep");
  EXPECT_EQ(zolttest::ReadText(fallback), "keep too");
}

TEST(PlexapredictBenchModels, Write) {
  const char* dir = std::getenv("ZOLT_BENCH_MODELS");
  // Skips when the variable is unset or empty. Otherwise least squares and programs models are
  // trained into that folder, and their info files are written.
  if (dir == nullptr || *dir == 0) GTEST_SKIP() << "ZOLT_BENCH_MODELS not set";
  const std::string models = dir;
  servedtest::Data d = MakeData();
  auto lrg =
      learners::least_squares::Run(d.xtrain, d.ytrain, d.xtest, d.ytest, "/d/benchlsq.csv", "y", 1, 1, 0.8, models);
  ASSERT_FALSE(lrg.err) << lrg.err.text();
  auto gp = learners::programs::Run(d.ctrain, d.ytrain, d.ctest, d.ytest, "/d/benchgp.csv", "y", 1, 1, 0, 0.8, models);
  ASSERT_FALSE(gp.err) << gp.err.text();
  WriteModelFiles(models, "benchlsq_json", "benchlsq_jsonlrg");
  WriteModelFiles(models, "benchgp_json", "benchgp_jsongp");
}

}  // namespace
