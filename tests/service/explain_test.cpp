// GET /explain against the built service. One regression training stores a
// model of every regression family; each is then served under a key of its
// own (its files copied, the info file naming it), beside a classification
// training and a network model. For every family the formula, read by the
// small evaluator below (none of the service's code), must give what
// /plexapredict answers on 100 raw rows, and SymPy must read the same text.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/jsonw.h"
#include "store/sealing.h"
#include "store/settings.h"
#include "support/zolt_process.h"

namespace {

namespace platform = zolt::platform;
using platform::Json;
using zolttest::ZoltProcess;

// ---- an independent reader of the SymPy dialect ----------------------------------------

// Numbers, names, + - * / ** with unary minus and parentheses, and the calls
// pdiv, ifpos, Max, Min, Abs, sin, cos, exp, log, sqrt.
class Evaluator {
 public:
  // vars_ is held by reference, so the map must outlive the evaluator. Each test builds the map in
  // the same scope as the evaluator.
  Evaluator(const std::string& text, const std::map<std::string, double>& vars) : s_(text), vars_(vars) {}
  // Parsing and evaluating happen in one pass. Leftover text after the top-level sum is an error,
  // so a formula with an unsupported operator is not accepted as a shorter valid prefix.
  double Run() {
    double v = Sum();
    Blank();
    if (i_ != s_.size()) Fail("trailing text");
    return v;
  }
  std::string error;

 private:
  // Only the first failure is kept, with its position and up to 30 characters of context. Moving
  // i_ to the end makes every later Eat fail, so parsing unwinds quickly and Run adds no
  // trailing-text error on top.
  void Fail(const std::string& what) {
    if (error.empty()) error = what + " at " + std::to_string(i_) + ": " + s_.substr(i_, 30);
    i_ = s_.size();
  }
  // Only spaces are skipped. A tab or newline in a formula makes parsing fail.
  void Blank() {
    while (i_ < s_.size() && s_[i_] == ' ') ++i_;
  }
  // Blanks are skipped before matching, so callers never need to skip them.
  bool Eat(const std::string& t) {
    Blank();
    if (s_.compare(i_, t.size(), t) != 0) return false;
    i_ += t.size();
    return true;
  }
  // This is the lowest precedence. Addition and subtraction are left-associative, so a - b - c is
  // (a - b) - c.
  double Sum() {
    double v = Product();
    while (true) {
      if (Eat("+"))
        v += Product();
      else if (Eat("-"))
        v -= Product();
      else
        return v;
    }
  }
  // Middle precedence. A '**' ahead is left alone instead of being read as two multiplications.
  double Product() {
    double v = Unary();
    while (true) {
      Blank();
      if (s_.compare(i_, 2, "**") == 0) return v;  // handled in Power
      if (Eat("*"))
        v *= Unary();
      else if (Eat("/"))
        v /= Unary();
      else
        return v;
    }
  }
  // Unary minus binds looser than **, as in Python: -2**2 is -(2**2) = -4.
  double Unary() {
    if (Eat("-")) return -Unary();
    return Power();
  }
  // The exponent is parsed by Unary, which recurses back into Power, so ** is right-associative
  // and accepts a signed exponent. For example, 2**3**2 is 2**9 = 512.
  double Power() {
    double base = Atom();
    if (Eat("**")) return std::pow(base, Unary());
    return base;
  }
  // Arguments are comma-separated full expressions. An empty list such as f() fails, because Sum
  // is tried at least once.
  std::vector<double> Args() {
    std::vector<double> a;
    if (!Eat("(")) Fail("expected (");
    do a.push_back(Sum());
    while (Eat(","));
    if (!Eat(")")) Fail("expected )");
    return a;
  }
  double Atom() {
    Blank();
    if (Eat("(")) {
      double v = Sum();
      if (!Eat(")")) Fail("expected )");
      return v;
    }
    size_t start = i_;
    // A number may start with a digit or a dot. strtod reads the whole literal, exponent included,
    // so 1e-5 is not split at its minus sign.
    if (i_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[i_])) || s_[i_] == '.')) {
      char* end = nullptr;
      double v = std::strtod(s_.c_str() + i_, &end);
      i_ = static_cast<size_t>(end - s_.c_str());
      return v;
    }
    while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_')) ++i_;
    const std::string name = s_.substr(start, i_ - start);
    if (name.empty()) {
      Fail("unexpected text");
      return 0;
    }
    Blank();
    // A name followed by '(' is a call. Any other name is a variable looked up in vars_.
    if (i_ < s_.size() && s_[i_] == '(') {
      std::vector<double> a = Args();
      // need records an arity error but still resizes the arguments to exactly three, padding with
      // zeros, so the indexing below stays in range after a wrong count.
      auto need = [&](size_t n) {
        if (a.size() != n) Fail(name + " takes " + std::to_string(n) + " arguments");
        a.resize(3, 0);
      };
      // pdiv is a protected division: a zero divisor gives 1, so pdiv(5, 0) = 1 while pdiv(6, 3) =
      // 2. The comma operator runs the arity check before the value is computed.
      if (name == "pdiv") return need(2), a[1] == 0 ? 1 : a[0] / a[1];
      // ifpos takes the second argument only when the first is strictly positive. Zero selects the
      // third.
      if (name == "ifpos") return need(3), a[0] > 0 ? a[1] : a[2];
      if (name == "Max") return need(2), std::max(a[0], a[1]);
      if (name == "Min") return need(2), std::min(a[0], a[1]);
      if (name == "Abs") return need(1), std::fabs(a[0]);
      if (name == "sin") return need(1), std::sin(a[0]);
      if (name == "cos") return need(1), std::cos(a[0]);
      if (name == "exp") return need(1), std::exp(a[0]);
      if (name == "log") return need(1), std::log(a[0]);
      if (name == "sqrt") return need(1), std::sqrt(a[0]);
      Fail("unknown function " + name);
      return 0;
    }
    auto it = vars_.find(name);
    // An unknown name records an error and evaluates to 0, so parsing can still reach the end.
    if (it == vars_.end()) Fail("unknown name " + name);
    return it == vars_.end() ? 0 : it->second;
  }
  std::string s_;
  size_t i_ = 0;
  const std::map<std::string, double>& vars_;
};

// ---- the service's documented rules around a prediction ------------------------------

double ToFixed3(double v) { return std::trunc(v * 1000 + (v < 0 ? -0.5 : 0.5)) / 1000; }

// The plausibility check the prediction endpoint applies to regression values.
double Plausible(double mp, double ymean, double ystd) {
  // A value at or beyond three times the mean, in either direction, is replaced by the mean
  // outright. With ymean 100, both 300 and -300 give 100.
  if (mp >= 3 * ymean || mp <= -3 * ymean) return ymean;
  // s works out to ystd because the ymean factors cancel. The band is widened by 20% of s on each
  // side: ymean 100 and ystd 10 give low 88 and high 112.
  const double s = (ystd / ymean) * ymean;
  const double low = (ymean - s) - 0.2 * s, high = (s + ymean) + 0.2 * s;
  // A value within 10% of either edge, relative to that edge, also passes. With low 88, the value
  // 80 passes (8/88 ≈ 0.09) but 79 does not (9/88 ≈ 0.10). A zero edge is skipped, which avoids a
  // division by zero.
  bool near = (low != 0 && std::fabs(mp - low) / std::fabs(low) <= 0.1) ||
              (high != 0 && std::fabs(mp - high) / std::fabs(high) <= 0.1);
  return (low <= mp && mp <= high) || near ? mp : ymean;
}

// ---- data -------------------------------------------------------------------------------

using Rows = std::vector<std::vector<double>>;

// y = (30 - p)(20 + a/10) + 8 t over 240 days: an interaction for the programs.
Rows SalesRows() {
  Rows rows;
  for (int i = 0; i < 240; ++i) {
    // Price runs over 8.0 to 19.9 in steps of a tenth, and advertising over 0 to 499. The
    // multipliers 37 and 53 scatter the values so neighbouring days differ.
    const double p = 8 + (i * 37 % 120) / 10.0;
    const double a = (i * 53 % 500);
    const double t = 15 + 12 * std::sin(i / 20.0);
    // The last term adds noise in -6..6 that is the same on every run, so the data keep a small
    // error no model can fit.
    rows.push_back({p, a, t, (30 - p) * (20 + a / 10) + 8 * t + ((i * 7919) % 13 - 6)});
  }
  return rows;
}

Rows ChurnRows() {
  Rows rows;
  for (int i = 0; i < 240; ++i) {
    const double tenure = 1 + (i * 29 % 72);
    const double calls = i * 11 % 9;
    // The label is 1 when a linear score is positive, so short tenure and many calls mean churn.
    // The (i*31)%7 term adds repeatable noise of -1.2 to 1.2.
    const double z = 1 - 0.08 * tenure + 0.6 * calls + ((i * 31) % 7 - 3) * 0.4;
    rows.push_back({tenure, calls, z > 0 ? 1.0 : 0.0});
  }
  return rows;
}

// Every data row gets a leading id column d0, d1, … that the header names first. Precision 17
// writes each double so that it reads back exactly.
std::string Csv(const std::vector<std::string>& header, const Rows& rows) {
  std::ostringstream out;
  out.precision(17);
  for (size_t j = 0; j < header.size(); ++j) out << (j ? "," : "") << header[j];
  out << "\n";
  for (size_t i = 0; i < rows.size(); ++i) {
    out << "d" << i;
    for (double v : rows[i]) out << "," << v;
    out << "\n";
  }
  return out.str();
}

std::string Read(const std::string& path) {
  // A missing file yields an empty string rather than an error.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Serves the model file `modelfile` of key `from` under key `to`.
void ServeAs(const std::string& models, const std::string& from, const std::string& modelfile,
             const std::string& to, const std::string& suffix) {
  // The model file is copied under the new key plus the family suffix. The source key's info file
  // is rewritten so that Algokey and Algo name the copy. Its other fields, such as the data file,
  // stay those of the source training.
  const std::string target = to + suffix;
  zolttest::WriteText(models + "/" + target, Read(models + "/" + modelfile));
  Json info = Json::parse(Read(models + "/" + from + "_.info"));
  info["Algokey"] = to;
  info["Algo"] = target;
  zolttest::WriteText(models + "/" + to + "_.info", platform::JsonIndented(info));
  // A side file is copied only when the source has it. The ifstream test skips any that are
  // absent.
  for (const char* tail : {"_.ymean", "_.ystd", "_predictions.csv"})
    if (std::ifstream(models + "/" + from + tail)) zolttest::WriteText(models + "/" + to + tail, Read(models + "/" + from + tail));
}

// classification selects the churn data and the 0..1 prediction rule. formula set to false skips
// the formula comparisons.
struct Family {
  std::string key;
  std::string name;  // Family in the reply
  bool classification = false;
  bool formula = true;  // a family with a formula (the network has none)
};

class Explain : public ::testing::Test {
 protected:
  // One service and one pair of trainings are shared by every test in the suite. The raw pointer
  // lives until TearDownTestSuite deletes it.
  static void SetUpTestSuite() {
    zolt_ = new ZoltProcess();
    ASSERT_TRUE(zolt_->Started()) << zolt_->StartError();
    const std::string models = zolt_->Path("models");
    // Each CSV starts with a text id column. The numeric inputs follow, and the dependent variable
    // comes last.
    zolttest::WriteText(zolt_->Path("sales.csv"), Csv({"day", "price", "ad spend", "temperature", "revenue"}, SalesRows()));
    zolttest::WriteText(zolt_->Path("churn.csv"), Csv({"customer", "tenure", "calls", "churned"}, ChurnRows()));
    auto r = zolt_->PostForm("/training", {{"csvfile", "sales.csv"}, {"depvar", "revenue"}, {"modelruns", "1"}});
    ASSERT_EQ(r.status, 200);
    ASSERT_NE(r.body.find("\"Algokey\""), std::string::npos) << r.body;
    // classify set to 1 asks for a classification. Only the Algokey marker in the body is checked
    // here.
    r = zolt_->PostForm("/training", {{"csvfile", "churn.csv"}, {"depvar", "churned"}, {"modelruns", "2"}, {"classify", "1"}});
    ASSERT_NE(r.body.find("\"Algokey\""), std::string::npos) << r.body;
    for (const char* suffix : {"lrg", "lgr", "gp", "gb", "rdg"})
      ServeAs(models, "sales_json", std::string("sales_json") + suffix, std::string("fam") + suffix + "_json", suffix);
    // The L2 logistic model of the classification training, whichever family won it.
    ServeAs(models, "churn_json", "churn_jsonlgn", "famlgn_json", "lgn");
    // A network over the two churn inputs: 0.5 s1 + 0.25 s2, linear output.
    ServeAs(models, "sales_json", "sales_jsonlrg", "net_json", "nn");
    // Sealing the network after ServeAs replaces the copied linear model while keeping that key's
    // info and side files. The weights give two hidden neurons of 3 inputs plus a bias each, then
    // one output of 2 weights.
    ASSERT_FALSE(zolt::store::sealing::EncryptFile(
        models + "/net_jsonnn",
        R"({"Config":{"Inputs":3,"Layout":[2,1],"Activation":1,"Mode":2,"Loss":0,"Bias":true},)"
        R"("Weights":[[[0.5,0.25,0.1,0.2],[0.1,-0.3,0.2,0.0]],[[1.5,-2.0]]]})",
        zolt::store::ModelPassphrase()));
  }
  static void TearDownTestSuite() {
    delete zolt_;
    zolt_ = nullptr;
  }

  // The false argument turns off exceptions, so a non-JSON body becomes a discarded value. The
  // later checks then fail instead of the test aborting.
  static Json Get(const std::string& target, int* status = nullptr) {
    auto r = zolt_->Get(target);
    if (status) *status = r.status;
    return Json::parse(r.body, nullptr, false);
  }

  static ZoltProcess* zolt_;
};
ZoltProcess* Explain::zolt_ = nullptr;

// A function-local static builds the list once. churn_json is the classification training's own
// key, so its family is whichever model won that training.
const std::vector<Family>& Families() {
  static const std::vector<Family> f = {
      {"famlrg_json", "Linear Regression"}, {"famlgr_json", "Linear Gradient"}, {"famgp_json", "Gradient Program"},
      {"famgb_json", "Gradient Boosting"},  {"famrdg_json", "Ridge Regression"},
      {"churn_json", "Logistic Regression", true}, {"famlgn_json", "L2 Logistic Regression", true},
      {"net_json", "Neural Network", false, false}};
  return f;
}

TEST_F(Explain, EveryFamilysFormulaGivesThePredictionsOfTheEndpoint) {
  const Rows sales = SalesRows(), churn = ChurnRows();
  for (const Family& fam : Families()) {
    if (!fam.formula) continue;
    SCOPED_TRACE(fam.key);
    int status = 0;
    Json x = Get("/explain?algokey=" + fam.key, &status);
    ASSERT_EQ(status, 200) << x.dump();
    // When another family won the classification key, only a non-empty formula is required, and
    // boosted trees must report no deviation.
    if (fam.classification && x["Family"] != fam.name) {
      // Another classification family won the key: the L2 logistic regression
      // is checked under a key of its own; boosted trees have a summary, not a
      // formula.
      EXPECT_FALSE(x["Formula"].get<std::string>().empty());
      if (x["Family"] == "Boosted Trees") EXPECT_TRUE(x["FormulaDeviation"].is_null());
      continue;
    }
    EXPECT_EQ(x["Family"], fam.name);
    EXPECT_GT(x["Complexity"].get<int>(), 0);
    // The served formula must reproduce the model itself to within 1e-9 before it is compared with
    // the endpoint.
    EXPECT_LE(x["FormulaDeviation"].get<double>(), 1e-9);
    const std::string syntax = x["FormulaSyntax"];
    const auto& ids = x["Identifiers"];
    const Rows& data = fam.classification ? churn : sales;
    double ymean = 0, ystd = 0;
    if (!fam.classification) {
      // Regression predictions go through Plausible, which needs the key's stored mean and
      // standard deviation.
      ymean = std::stod(zolttest::ReadText(zolt_->Path("models/" + fam.key + "_.ymean")));
      ystd = std::stod(zolttest::ReadText(zolt_->Path("models/" + fam.key + "_.ystd")));
    }
    for (size_t i = 0; i < 100; ++i) {
      // This picks 100 rows spread evenly over the data. With 240 rows, i*240/100 gives rows 0, 2,
      // 4, 7 … 237.
      const auto& row = data[i * data.size() / 100];
      std::map<std::string, double> vars;
      std::string input;
      // Every column but the last (the target) is an input. Identifiers maps the columns to the
      // formula's variable names in column order, and the same values are sent as comma-separated
      // JSON numbers.
      for (size_t j = 0; j + 1 < row.size(); ++j) {
        vars[ids[j].get<std::string>()] = row[j];
        input += (j ? "," : "") + platform::JsonCompact(Json(row[j]));
      }
      Evaluator ev(syntax, vars);
      const double formula = ev.Run();
      ASSERT_TRUE(ev.error.empty()) << ev.error << "\n" << syntax;
      auto r = zolt_->PostForm("/plexapredict", {{"algokey", fam.key},
                                                 {"inputdata", input},
                                                 {"fullpathtomodels", "./models"},
                                                 {"minmax", x["Minmax"].get<std::string>()},
                                                 {"islogistic", fam.classification ? "1" : "0"}});
      Json reply = Json::parse(r.body, nullptr, false);
      ASSERT_TRUE(reply.is_object()) << r.body;
      const double served = reply["Plexaprediction"];
      // The formula value is rounded to three decimals, so 0.12345 becomes 0.123. A classification
      // value outside 0..1 then becomes 0.5, and a regression value goes through the plausibility
      // check.
      double want = ToFixed3(formula);
      if (fam.classification) {
        if (!(want >= 0 && want <= 1)) want = 0.5;
      } else {
        want = Plausible(want, ymean, ystd);
      }
      // The tolerance is absolute (1e-6) for values below 1 and relative above that.
      EXPECT_NEAR(want, served, 1e-6 * std::max(1.0, std::fabs(served))) << "row " << i << ": " << input;
    }
  }
}

TEST_F(Explain, SymPyReadsTheSyntaxAndAgrees) {
  if (zolttest::RunCommand("python3 -c 'import sympy'").exit_status != 0)
    GTEST_SKIP() << "python3-sympy is not installed (scripts/deps.sh --tests installs it)";
  Json cases = Json::array();
  const Rows sales = SalesRows(), churn = ChurnRows();
  for (const Family& fam : Families()) {
    if (!fam.formula) continue;
    Json x = Get("/explain?algokey=" + fam.key);
    if (x["FormulaSyntax"].get<std::string>().empty()) continue;  // a winner without a formula
    const Rows& data = fam.classification ? churn : sales;
    std::map<std::string, double> vars;
    Json values = Json::object();
    // Row 7 is the single sample point. Its values go both to the evaluator and, by identifier, to
    // the Python script.
    for (size_t j = 0; j + 1 < data[7].size(); ++j) {
      vars[x["Identifiers"][j].get<std::string>()] = data[7][j];
      values[x["Identifiers"][j].get<std::string>()] = data[7][j];
    }
    Evaluator ev(x["FormulaSyntax"].get<std::string>(), vars);
    // expected comes from this file's evaluator, so the script compares SymPy against it, not
    // against the service. FormulaFunctions gives the SymPy definitions of helper names such as
    // pdiv, which the script defines before sympify reads the text.
    cases.push_back({{"key", fam.key}, {"text", x["FormulaSyntax"]}, {"functions", x["FormulaFunctions"]},
                     {"values", values}, {"expected", ev.Run()}});
  }
  zolttest::WriteText(zolt_->Path("sympy_cases.json"), cases.dump());
  zolttest::WriteText(zolt_->Path("sympy_check.py"), R"(import json, sys
from sympy import sympify, Symbol, Lambda, Piecewise, Eq
cases = json.load(open(sys.argv[1]))
bad = 0
for c in cases:
    ns = {name: Symbol(name) for name in c["values"]}
    for f in c["functions"]:
        ns[f["Name"]] = sympify(f["SymPy"])
    expr = sympify(c["text"], locals=ns)
    got = float(expr.subs({ns[k]: v for k, v in c["values"].items()}).evalf(30))
    if abs(got - c["expected"]) > 1e-9 * max(1, abs(c["expected"])):
        print(c["key"], "sympy", got, "evaluator", c["expected"]); bad += 1
print("checked", len(cases)); sys.exit(1 if bad else 0)
)");
  auto r = zolttest::RunCommand("python3 " + zolt_->Path("sympy_check.py") + " " + zolt_->Path("sympy_cases.json"), 120);
  // The script exits with status 0 only when every case agreed within a relative 1e-9.
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
}

TEST_F(Explain, ScoresPlotAndImportanceComeFromTheTestRows) {
  for (const Family& fam : Families()) {
    SCOPED_TRACE(fam.key);
    Json x = Get("/explain?algokey=" + fam.key);
    ASSERT_TRUE(x.is_object());
    const size_t n = x["TestRows"];
    EXPECT_EQ(n, 60u);  // the last quarter of 240 rows
    EXPECT_EQ(x["Plot"]["Actual"].size(), n);
    EXPECT_EQ(x["Plot"]["Predicted"].size(), n);
    ASSERT_EQ(x["Importance"].size(), x["Features"].size());
    for (const Json& item : x["Importance"]) ASSERT_TRUE(item["Drop"].is_number()) << x.dump();
    // Importance must be sorted by Drop, largest first.
    for (size_t k = 1; k < x["Importance"].size(); ++k)
      EXPECT_GE(x["Importance"][k - 1]["Drop"].get<double>(), x["Importance"][k]["Drop"].get<double>());
    if (fam.classification) {
      ASSERT_TRUE(x["AUC"].is_number()) << x.dump();
      EXPECT_GE(x["AUC"].get<double>(), 0.5);
      const auto& c = x["Confusion"];
      // The four confusion cells together must account for every test row.
      EXPECT_EQ(c["TruePositive"].get<size_t>() + c["FalsePositive"].get<size_t>() + c["TrueNegative"].get<size_t>() +
                    c["FalseNegative"].get<size_t>(),
                n);
    } else if (fam.formula) {
      EXPECT_TRUE(x["R2"].is_number());
    }
  }
  // On the sales law the interaction of price and advertising matters more than temperature.
  Json gp = Get("/explain?algokey=famlrg_json");
  // Temperature enters the sales law only as an additive term, so it must not rank first.
  EXPECT_NE(gp["Importance"][0]["Feature"], "temperature");
}

// Boosted trees train for both kinds under one file suffix: the model itself
// says it is a classifier, whichever family won the key.
TEST_F(Explain, BoostedTreesOfAClassificationAreScoredAsAClassifier) {
  int status = 0;
  // algo selects a model file other than the one named in the key's info.
  Json x = Get("/explain?algokey=churn_json&algo=churn_jsonbt", &status);
  ASSERT_EQ(status, 200) << x.dump();
  EXPECT_EQ(x["Family"], "Boosted Trees");
  EXPECT_EQ(x["Kind"], "classification");
  ASSERT_TRUE(x["AUC"].is_number()) << x.dump();
  EXPECT_GE(x["AUC"].get<double>(), 0.5);
  EXPECT_EQ(x["ImportanceScore"], "accuracy");
  Json sales = Get("/explain?algokey=sales_json&algo=sales_jsonbt", &status);
  ASSERT_EQ(status, 200) << sales.dump();
  EXPECT_EQ(sales["Kind"], "regression");
}

TEST_F(Explain, TheNetworkIsDescribedByItsLayers) {
  Json x = Get("/explain?algokey=net_json");
  EXPECT_EQ(x["Formula"], "neural network: 3 inputs -> 2 (sigmoid) -> 1 (linear)");
  EXPECT_EQ(x["FormulaSyntax"], "");
  EXPECT_EQ(x["Complexity"], 10);  // 2 x (3 inputs + bias) + 2 weights
}

TEST_F(Explain, UnknownKeysAndForeignModelFilesAre404WithAJsonError) {
  // The targets are an unknown key, a key containing a path, no key at all, and a model file
  // belonging to another key. Each must give 404 with an error field.
  for (const char* target : {"/explain?algokey=nothing_json", "/explain?algokey=../models/sales_json", "/explain",
                             "/explain?algokey=sales_json&algo=churn_jsonlgt"}) {
    int status = 0;
    Json x = Get(target, &status);
    EXPECT_EQ(status, 404) << target;
    EXPECT_TRUE(x.is_object() && x.contains("error")) << target;
  }
  int status = 0;
  // An algo of the same key in another family is accepted and changes the reported family.
  Json other = Get("/explain?algokey=sales_json&algo=sales_jsonrdg", &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(other["Family"], "Ridge Regression");
}

}  // namespace
