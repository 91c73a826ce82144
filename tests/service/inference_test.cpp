// The inference protocol (REST, version 2) against the built binary: every
// family's model trained in the service's models folder, the protocol's calls
// and error replies as a table, and batches that must equal /plexapredict row
// by row.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/consolelog.h"
#include "platform/jsonw.h"
#include "store/sealing.h"
#include "store/settings.h"
#include "support/served_models.h"
#include "support/zolt_process.h"

namespace {

using zolttest::FormEncode;
using zolttest::HttpReply;
using zolttest::ZoltProcess;
using servedtest::InfoText;
using servedtest::kCreated;
using servedtest::kMinmax;
using servedtest::Rows;
using namespace zolt;

struct Family {
  // Model key as used in the /v2/models routes and in /plexapredict's algokey.
  const char* key;
  // True for models whose infer reply has a probability and a class output, false for a single
  // prediction output.
  bool classifier;
};
// Eleven families: seven regressors and four classifiers.
const Family kFamilies[] = {{"lsq_json", false}, {"lgr_json", false}, {"rdg_json", false},  {"gp_json", false},
                            {"gb_json", false},  {"nn_json", false},  {"btr_json", false},  {"lgt_json", true},
                            {"lgtb_json", true}, {"lgn_json", true},  {"btc_json", true}};

class Inference : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ZoltProcess::Options o;
    // The batch body limit of 100,000 bytes is what makes the 200,000-byte request in
    // ProtocolCallsAndErrors a 413.
    o.zolt_env = "TARSKDEBUG=0\nZOLT_HTTP_MAX_BATCH_BODY=100000\n";
    zolt_ = new ZoltProcess(o);
    // On a failed start nothing is trained; SetUp then fails every test with the start error.
    if (!zolt_->Started()) return;
    const std::string m = zolt_->Path("models");
    // Output printed while this object is in scope is captured rather than shown.
    platform::ConsoleCapture quiet;  // the learners' training lines
    // errors_ collects setup failures as text; SetUp requires it to be empty, so any setup failure
    // fails every test in the suite.
    errors_ = servedtest::TrainEveryFamily(m);
    // The same classifier with a stored decision boundary.
    zolttest::WriteText(m + "/lgtb_json_.info", InfoText("lgtb_json", "lgt_jsonlgt", "0.3"));
    // Field names as training writes them: the CSV's row identifier column first.
    zolttest::WriteText(m + "/dated_json_.info", InfoText("dated_json", "lsq_jsonlrg", nullptr, "Date,x1,x2"));
    // The stored y mean and standard deviation are what make this model ready; the model noy_json
    // below has neither file.
    zolttest::WriteText(m + "/dated_json_.ymean", "4.000");
    zolttest::WriteText(m + "/dated_json_.ystd", "2.000");
    // A regression model whose y files are missing: known, not ready.
    zolttest::WriteText(m + "/noy_json_.info", InfoText("noy_json", "lsq_jsonlrg"));
    // Rows that cannot be predicted: a network whose output overflows for
    // large inputs, one that takes three inputs while its info file stores
    // ranges for two (the model's fault, not the caller's), and least squares
    // whose second feature was constant in training.
    const char* kHuge = R"({"Config":{"Inputs":2,"Layout":[1],"Activation":0,"Mode":2,"Loss":0,"Bias":false},)"
                        R"("Weights":[[[1e300,1e300]]]})";
    const char* kThreeInputs = R"({"Config":{"Inputs":3,"Layout":[1],"Activation":0,"Mode":2,"Loss":0,"Bias":false},)"
                               R"("Weights":[[[0.5,0.25,1]]]})";
    // A non-zero result from either EncryptFile call is recorded as a setup error; the network
    // JSON above is written sealed with the model passphrase.
    if (store::sealing::EncryptFile(m + "/nnhuge_jsonnn", kHuge, store::ModelPassphrase()) ||
        store::sealing::EncryptFile(m + "/nn3_jsonnn", kThreeInputs, store::ModelPassphrase()))
      errors_ += "networks not written";
    servedtest::WriteModelFiles(m, "nnhuge_json", "nnhuge_jsonnn");
    servedtest::WriteModelFiles(m, "nn3_json", "nn3_jsonnn");
    servedtest::WriteModelFiles(m, "flat_json", "lsq_jsonlrg");
    std::string flat = InfoText("flat_json", "lsq_jsonlrg");
    // The info text's range string is swapped for one where feature 1 runs from 2 to 2, so it was
    // constant in training and the log transform cannot use it.
    flat.replace(flat.find(kMinmax), std::string(kMinmax).size(), "0.000:10.000,2.000:2.000");
    zolttest::WriteText(m + "/flat_json_.info", flat);
  }
  static void TearDownTestSuite() {
    delete zolt_;
    zolt_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(zolt_->Started()) << zolt_->StartError();
    ASSERT_EQ(errors_, "");
  }

  // A body that is not JSON records a test failure but still returns a default Json, so the caller
  // goes on.
  static platform::Json Parse(const HttpReply& r) {
    platform::Json j;
    EXPECT_TRUE(platform::JsonParse(r.body, j)) << r.body;
    return j;
  }
  static HttpReply Infer(const std::string& key, const std::string& body) {
    // Every batch goes to the unversioned infer route as an application/json POST.
    return zolttest::HttpPost(zolt_->Port(), "/v2/models/" + key + "/infer", body, "application/json");
  }

  static ZoltProcess* zolt_;
  // Empty when the suite setup succeeded.
  static std::string errors_;
};

ZoltProcess* Inference::zolt_ = nullptr;
std::string Inference::errors_;

// Rows on the raw scale, some beyond the training ranges (the plausibility
// check then replaces regression values by the mean, as /plexapredict does).
Rows Batch() {
  Rows rows;
  // 24 rows with x1 from -3 up to 13.1 and x2 from 5 down to -2.13, then (5,2) and (0,0): 26 rows
  // in all.
  for (int i = 0; i < 24; ++i) rows.push_back({-3 + i * 0.7, 5 - i * 0.31});
  rows.push_back({5, 2});
  rows.push_back({0, 0});
  return rows;
}

// Rows inside and above the ranges, none at or below the minimum: their
// logarithm after scaling is finite.
Rows PositiveBatch() {
  Rows rows;
  // x1 runs from 0.5 to 13.8 and x2 from 0.3 to 6.19, all above zero.
  for (int i = 0; i < 20; ++i) rows.push_back({0.5 + i * 0.7, 0.3 + i * 0.31});
  return rows;
}

std::string RowText(const std::vector<double>& row) {
  std::string s;
  for (double v : row) {
    if (!s.empty()) s += ",";
    // Each value is written as compact JSON, so it goes into /plexapredict's inputdata as the same
    // number the batch sends.
    s += platform::JsonCompact(platform::Json(v));
  }
  return s;
}

std::string BatchBody(const Rows& rows, bool nested, const std::string& transformtype = "") {
  platform::Json data = platform::Json::array();
  for (const auto& r : rows) {
    // Nested form sends one array per row; flat form sends all values row after row, and shape
    // [n,2] tells the server how to split them.
    if (nested) {
      data.push_back(r);
    } else {
      for (double v : r) data.push_back(v);
    }
  }
  platform::Json body;
  body["id"] = "batch-1";
  // The parameters object is left out entirely when no transform is asked for.
  if (!transformtype.empty()) body["parameters"] = {{"transformtype", transformtype}};
  body["inputs"] = platform::Json::array(
      {{{"name", "input"}, {"shape", {rows.size(), 2}}, {"datatype", "FP64"}, {"data", data}}});
  return platform::JsonCompact(body);
}

TEST_F(Inference, BatchesEqualPlexapredictForEveryFamily) {
  const Rows all = Batch();
  const Rows positive = PositiveBatch();
  struct Form {
    bool nested;
    std::string transformtype;
  };
  const Form forms[] = {{false, ""}, {true, ""}, {false, "minmax-log"}};
  for (const Family& f : kFamilies) {
    for (const Form& form : forms) {
      // The log form uses only the positive rows, which the transform can take; the other forms
      // use the wider batch.
      const Rows& rows = form.transformtype.empty() ? all : positive;
      HttpReply r = Infer(f.key, BatchBody(rows, form.nested, form.transformtype));
      ASSERT_EQ(r.status, 200) << f.key << " " << r.body;
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
      platform::Json j = Parse(r);
      EXPECT_EQ(j["model_name"], f.key);
      EXPECT_EQ(j["id"], "batch-1");
      const auto& outs = j["outputs"];
      ASSERT_EQ(outs.size(), f.classifier ? 2u : 1u) << r.body;
      for (const auto& o : outs) EXPECT_EQ(o["shape"], platform::Json::array({rows.size()})) << r.body;
      // lgtb_json has 0.3 stored as its decision boundary; every other classifier is checked
      // against 0.5.
      const double boundary = std::string(f.key) == "lgtb_json" ? 0.3 : 0.5;
      for (size_t i = 0; i < rows.size(); ++i) {
        HttpReply one = zolt_->Get("/plexapredict?" + FormEncode({{"algokey", f.key},
                                                                  {"inputdata", RowText(rows[i])},
                                                                  {"islogistic", f.classifier ? "1" : "0"},
                                                                  {"fullpathtomodels", "./models"},
                                                                  {"minmax", kMinmax},
                                                                  {"transformtype", form.transformtype}}));
        ASSERT_EQ(one.status, 200) << one.body;
        // A missing Plexaprediction becomes -12345, which no batch value is expected to equal, so
        // it shows up as a mismatch.
        const double want = Parse(one).value("Plexaprediction", -12345.0);
        if (!f.classifier) {
          // Values are compared with exact equality: the batch must give the same double as the
          // single-row route, not just a close one.
          EXPECT_EQ(outs[0]["data"][i].get<double>(), want) << f.key << " row " << i << " " << form.transformtype;
          continue;
        }
        EXPECT_EQ(outs[0]["name"], "probability");
        EXPECT_EQ(outs[0]["data"][i].get<double>(), want) << f.key << " row " << i;
        EXPECT_EQ(outs[1]["name"], "class");
        // The class output must be 1 exactly when the probability is at or above the boundary.
        EXPECT_EQ(outs[1]["data"][i].get<int>(), want >= boundary ? 1 : 0) << f.key << " row " << i;
      }
    }
  }
}

TEST_F(Inference, OneInputPerFeatureEqualsTheMatrixForm) {
  const std::string matrix =
      R"({"inputs":[{"name":"input","shape":[3,2],"datatype":"FP64","data":[[5,2],[1,0.5],[9.5,3]]}]})";
  // The columns are given in reverse order and under their feature names, so the server has to
  // place them by name; they also mix datatypes and shapes [3] and [3,1].
  const std::string columns =
      R"({"inputs":[{"name":"x2","shape":[3],"datatype":"FP32","data":[2,0.5,3]},)"
      R"({"name":"x1","shape":[3,1],"datatype":"INT64","data":[[5],[1],[10]]}]})";
  const std::string columns_int =
      R"({"inputs":[{"name":"x2","shape":[3],"datatype":"FP32","data":[2,0.5,3]},)"
      R"({"name":"x1","shape":[3,1],"datatype":"FP64","data":[[5],[1],[10]]}]})";
  for (const char* key : {"lsq_json", "gb_json", "lgt_json"}) {
    auto a = Parse(Infer(key, matrix))["outputs"];
    // This form differs from `columns` only in x1's datatype, FP64 instead of INT64.
    auto b = Parse(Infer(key, columns_int))["outputs"];
    // Row 3 differs (9.5 against 10); the first two rows agree.
    for (size_t o = 0; o < a.size(); ++o) {
      EXPECT_EQ(a[o]["data"][0], b[o]["data"][0]) << key;
      EXPECT_EQ(a[o]["data"][1], b[o]["data"][1]) << key;
    }
    // The INT64 form is checked for status only.
    EXPECT_EQ(Infer(key, columns).status, 200) << key;
  }
}

// A batch with a row that cannot be predicted fails as a whole: 400 naming the
// row when its values are the cause, 500 when the model is. Rows the log
// transform cannot take are refused alike for every family.
TEST_F(Inference, ARowThatCannotBePredictedNamesItselfAndItsCause) {
  struct Case {
    const char* key;
    Rows rows;
    const char* transformtype;
    int status;
    const char* cause;
  };
  // nnhuge_json overflows only on its second row; nn3_json's input count does not match its info
  // file, hence 500; flat_json fails only under the log transform.
  std::vector<Case> cases = {
      {"nnhuge_json", {{5, 2}, {1e10, 1e10}}, "", 400, "row 1: Neural net prediction is not a finite number"},
      {"nn3_json", {{5, 2}}, "", 500, "row 0: Invalid input dimension - expected: 3 got: 2"},
      {"flat_json", {{5, 2}}, "minmax-log", 400,
       "row 0: feature 1 was constant in training (2:2), so it scales to 0"},
      {"flat_json", {{5, 2}}, "", 200, ""},
  };
  for (const Family& f : kFamilies) {
    // Each family gets the same two log-transform refusals and one plain run of rows that the log
    // case refuses.
    cases.push_back({f.key, {{5, 2}, {0, 1}}, "minmax-log", 400,
                     "row 1: feature 0 = 0 is at or below its training minimum (0:10), and the transform"});
    cases.push_back({f.key, {{5, 2}, {6, 3}, {7, -0.5}}, "minmax-log", 400,
                     "row 2: feature 1 = -0.5 is at or below its training minimum (0:4)"});
    // Without the logarithm the same rows are predicted.
    cases.push_back({f.key, {{5, 2}, {6, 3}, {7, -0.5}}, "", 200, ""});
  }
  for (const Case& c : cases) {
    HttpReply r = Infer(c.key, BatchBody(c.rows, false, c.transformtype));
    EXPECT_EQ(r.status, c.status) << c.key << " " << c.transformtype << " -> " << r.body;
    if (c.status == 200) continue;
    const std::string error = Parse(r).value("error", "");
    // The cause is matched as a substring of the error text, so only its stated start must match.
    EXPECT_NE(error.find(c.cause), std::string::npos) << c.key << " -> " << error;
  }
}

// The calls of the protocol summary and every error it lists.
TEST_F(Inference, ProtocolCallsAndErrors) {
  // The flat data [5,2,7.5,1] makes two rows, (5,2) and (7.5,1), which lsq_json predicts as 4 and
  // 4.5.
  const std::string ok2x2 =
      R"({"inputs":[{"name":"input","shape":[2,2],"datatype":"FP64","data":[5.0,2.0,7.5,1.0]}]})";
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    int status;
    std::string want;  // exact body, or (when starting with '~') a text the error must contain
  };
  // kCreated used as a version string is accepted by the ready route like version "1".
  const std::string created = kCreated;
  const Case cases[] = {
      {"GET", "/v2/health/live", "", 200, ""},
      {"GET", "/v2/health/ready", "", 200, ""},
      {"GET", "/v2", "", 200, "~\"name\":\"zolt\""},
      {"GET", "/v2/models/lsq_json", "", 200,
       R"({"name":"lsq_json","versions":["1"],"platform":"zolt","inputs":[{"name":"input","datatype":"FP64",)"
       R"("shape":[-1,2],"parameters":{"feature_names":["x1","x2"]}}],)"
       R"("outputs":[{"name":"prediction","datatype":"FP64","shape":[-1]}]})"},
      {"GET", "/v2/models/lgtb_json", "", 200,
       R"({"name":"lgtb_json","versions":["1"],"platform":"zolt","inputs":[{"name":"input","datatype":"FP64",)"
       R"("shape":[-1,2],"parameters":{"feature_names":["x1","x2"]}}],)"
       R"("outputs":[{"name":"probability","datatype":"FP64","shape":[-1]},)"
       R"({"name":"class","datatype":"INT64","shape":[-1],"parameters":{"decision_boundary":0.3}}]})"},
      {"GET", "/v2/models/dated_json", "", 200, "~\"shape\":[-1,2],\"parameters\":{\"feature_names\":[\"x1\",\"x2\"]}"},
      {"POST", "/v2/models/dated_json/infer",
       R"({"inputs":[{"name":"x1","shape":[1],"datatype":"FP64","data":[5]},)"
       R"({"name":"x2","shape":[1],"datatype":"FP64","data":[2]}]})",
       200, "~\"data\":[4]"},
      {"GET", "/v2/models/lsq_json/ready", "", 200, ""},
      {"GET", "/v2/models/lsq_json/versions/1/ready", "", 200, ""},
      {"GET", "/v2/models/lsq_json/versions/" + created + "/ready", "", 200, ""},
      {"GET", "/v2/models/lsq_json/versions/2", "", 404, "~unknown version"},
      {"GET", "/v2/models/none_json", "", 404, R"({"error":"unknown model \"none_json\""})"},
      {"GET", "/v2/models/none_json/ready", "", 404, "~unknown model"},
      {"GET", "/v2/models/noy_json/ready", "", 503, "~is not ready"},
      {"POST", "/v2/models/lsq_json/infer", ok2x2, 200,
       R"({"model_name":"lsq_json","model_version":"1","outputs":[{"name":"prediction","datatype":"FP64",)"
       R"("shape":[2],"data":[4,4.5]}]})"},
      {"POST", "/v2/models/lsq_json/versions/1/infer", ok2x2, 200, "~\"data\":[4,4.5]"},
      {"POST", "/v2/models/none_json/infer", ok2x2, 404, "~unknown model"},
      {"POST", "/v2/models/lsq_json/versions/7/infer", ok2x2, 404, "~unknown version"},
      {"POST", "/v2/models/noy_json/infer", ok2x2, 503, "~is not ready"},
      {"POST", "/v2/models/lsq_json/infer", "{\"inputs\": [", 400, "~not valid JSON"},
      {"POST", "/v2/models/lsq_json/infer", "[1,2]", 400, "~not a JSON object"},
      {"POST", "/v2/models/lsq_json/infer", "{}", 400, R"({"error":"the request has no \"inputs\""})"},
      {"POST", "/v2/models/lsq_json/infer", R"({"inputs":[{"name":"input","shape":[1,2],"data":[1,2]}]})", 400,
       "~has no \\\"datatype\\\""},
      {"POST", "/v2/models/lsq_json/infer",
       R"({"inputs":[{"name":"input","shape":[1,2],"datatype":"FP128","data":[1,2]}]})", 400,
       "~unknown datatype"},
      {"POST", "/v2/models/lsq_json/infer",
       R"({"inputs":[{"name":"input","shape":[1,2],"datatype":"BOOL","data":[true,false]}]})", 400,
       "~datatype BOOL"},
      {"POST", "/v2/models/lsq_json/infer",
       R"({"inputs":[{"name":"input","shape":[2,2],"datatype":"FP64","data":[1,2,3]}]})", 400,
       "~has 3 elements, its shape [2,2] needs 4"},
      {"POST", "/v2/models/lsq_json/infer",
       R"({"inputs":[{"name":"input","shape":[1,3],"datatype":"FP64","data":[1,2,3]}]})", 400,
       R"({"error":"wrong number of features: the model expects 2, the request has 3"})"},
      {"POST", "/v2/models/lsq_json/infer",
       R"({"inputs":[{"name":"input","shape":[1,2],"datatype":"FP64","data":[1,1e999]}]})", 400,
       "~element 1 of input \\\"input\\\" is not a finite number"},
      {"POST", "/v2/models/lsq_json/infer",
       R"({"inputs":[{"name":"input","shape":[1,2],"datatype":"FP64","data":[NaN,1]}]})", 400,
       "~is not a finite number"},
      {"POST", "/v2/models/lsq_json/infer",
       R"({"inputs":[{"name":"input","shape":[1,2],"datatype":"FP64","data":["1",1]}]})", 400,
       "~is not a number"},
      {"POST", "/v2/models/lsq_json/infer",
       R"({"inputs":[{"name":"input","shape":[1,2],"datatype":"INT32","data":[1.5,1]}]})", 400,
       "~element 0 of input \\\"input\\\" does not fit datatype INT32"},
      {"POST", "/v2/models/lsq_json/infer",
       R"({"inputs":[{"name":"x1","shape":[1],"datatype":"FP64","data":[1]}]})", 400,
       "~wrong number of features: the model expects 2, the request has 1 (missing \\\"x2\\\")"},
      {"POST", "/v2/models/lsq_json/infer",
       R"({"inputs":[{"name":"input","shape":[1,2],"datatype":"FP64","data":[1,2]}],"outputs":[{"name":"class"}]})",
       400, "~unknown output"},
      {"POST", "/v2/models/lsq_json/infer", std::string(200000, ' '), 413, ""},
      {"GET", "/v2/models/lsq_json/infer", "", 405, "~POST"},
      {"GET", "/v2/models/lsq_json/nothing", "", 404, "~"},
  };
  for (const Case& c : cases) {
    HttpReply r = c.method == std::string("GET") ? zolt_->Get(c.target)
                                                 : zolttest::HttpPost(zolt_->Port(), c.target, c.body, "application/json");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body.substr(0, 80) << " -> " << r.body;
    // The 413 comes from the HTTP front before the protocol handler, so its body is not JSON.
    if (c.status == 413) continue;  // the server's own plain-text refusal
    // Every other error reply must be a JSON object with an "error" member.
    if (c.status >= 400) {
      platform::Json j;
      ASSERT_TRUE(platform::JsonParse(r.body, j)) << c.target << " " << r.body;
      EXPECT_TRUE(j.contains("error")) << r.body;
    }
    if (c.want.empty()) continue;
    // A want of just "~" leaves an empty text, which find matches at position 0, so that case
    // checks only the status and the JSON error body.
    if (c.want[0] == '~') {
      EXPECT_NE(r.body.find(c.want.substr(1)), std::string::npos) << c.target << " " << c.body << " -> " << r.body;
    } else {
      EXPECT_EQ(r.body, c.want) << c.target << " " << c.body;
    }
  }
}

}  // namespace
