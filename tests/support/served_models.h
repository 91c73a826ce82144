#pragma once
// A models folder that a service under test serves: one small model of every
// serving family trained on the same two-feature data, with the info, y mean
// and y std files the prediction endpoints read.
//
//   const std::string errors = servedtest::TrainEveryFamily(zolt.Path("models"));
//   ASSERT_EQ(errors, "");  // lsq_json, lgr_json, rdg_json, gp_json, gb_json, nn_json, btr_json,
//                           // lgt_json, lgn_json, btc_json
#include <string>
#include <vector>

#include "engine/gp/op.h"
#include "learners/least_squares.h"
#include "learners/linear_gradient.h"
#include "learners/logistic.h"
#include "learners/programs.h"
#include "learners/l2_logistic.h"
#include "learners/ridge.h"
#include "learners/trees.h"
#include "platform/jsonw.h"
#include "store/sealing.h"
#include "store/settings.h"
#include "support/zolt_process.h"

namespace servedtest {

using Rows = std::vector<std::vector<double>>;

// Two features, raw x1 in [0, 10] and x2 in [0, 4]; the learners see them scaled
// to the unit range. y = 2 + 3·s1 + s2, the label is s1 > 0.5.
inline constexpr const char* kMinmax = "0.000:10.000,0.000:4.000";
inline constexpr const char* kCreated = "2022-11-11T10:00:00.1234567-05:00";

// A network computing 0.5·s1 + 0.25·s2 (linear output, no bias).
inline constexpr const char* kNeuralDump =
    R"({"Config":{"Inputs":2,"Layout":[1],"Activation":0,"Mode":2,"Loss":0,"Bias":false},)"
    R"("Weights":[[[0.5,0.25]]]})";

struct Data {
  Rows xtrain, xtest;
  zolt::engine::gp::Columns ctrain, ctest;
  std::vector<double> ytrain, ytest, ltrain, ltest;
};

// 50 rows on the unit range, the last 10 for testing.
inline Data MakeData() {
  Data d;
  d.ctrain.assign(2, {});
  d.ctest.assign(2, {});
  for (int i = 0; i < 50; ++i) {
    double s1 = ((i * 7) % 50) / 49.0;
    double s2 = ((i * 13) % 50) / 49.0;
    bool test = i >= 40;
    (test ? d.xtest : d.xtrain).push_back({s1, s2});
    (test ? d.ctest : d.ctrain)[0].push_back(s1);
    (test ? d.ctest : d.ctrain)[1].push_back(s2);
    (test ? d.ytest : d.ytrain).push_back(2 + 3 * s1 + s2);
    (test ? d.ltest : d.ltrain).push_back(s1 > 0.5 ? 1 : 0);
  }
  return d;
}

// The info file of key `key` naming the model file `algo`; `boundary`, when
// given, is stored as the classifier's DecisionBoundary.
inline std::string InfoText(const std::string& key, const std::string& algo, const char* boundary = nullptr,
                            const char* fieldnames = "x1,x2") {
  zolt::platform::Json j;
  j["Algokey"] = key;
  j["Algo"] = algo;
  j["DependentVariable"] = "y";
  j["Forecastaccuracy"] = 0.9;
  j["Filename"] = "/data/" + key + ".csv";
  j["Fieldnames"] = fieldnames;
  j["TestResultsFile"] = "";
  j["Deployed"] = 0;
  j["DeployedTo"] = "";
  j["Created"] = kCreated;
  j["Minmax"] = kMinmax;
  if (boundary) j["DecisionBoundary"] = std::stod(boundary);
  return zolt::platform::JsonIndented(j);
}

// Info, y mean and y std files of a regression model.
inline void WriteModelFiles(const std::string& models, const std::string& key, const std::string& algo,
                            const std::string& ymean = "4.000", const std::string& ystd = "2.000") {
  zolttest::WriteText(models + "/" + key + "_.info", InfoText(key, algo));
  zolttest::WriteText(models + "/" + key + "_.ymean", ymean);
  zolttest::WriteText(models + "/" + key + "_.ystd", ystd);
}

// Trains every family into `models` under the keys lsq_json, lgr_json,
// rdg_json, gp_json, gb_json, btr_json (regression trees), lgt_json, lgn_json
// (L2 logistic) and btc_json (classifier trees, the same file suffix as the
// regression trees), writes the network nn_json, and the files every key
// needs. The learners' error texts, empty when all went well.
// The learners print their training lines: call it under a ConsoleCapture.
inline std::string TrainEveryFamily(const std::string& models) {
  namespace l = zolt::learners;
  Data d = MakeData();
  auto lrg = l::least_squares::Run(d.xtrain, d.ytrain, d.xtest, d.ytest, "/d/lsq.csv", "y", 1, 1, 0.8, models);
  auto lgr = l::linear_gradient::Run(d.xtrain, d.ytrain, d.xtest, d.ytest, "/d/lgr.csv", "y", 3, 3, 0.8, models);
  auto rdg = l::ridge::Run(d.xtrain, d.ytrain, d.xtest, d.ytest, "/d/rdg.csv", "y", 3, 0.8, models);
  Rows xtrain = d.xtrain, xtest = d.xtest;
  auto lgt = l::logistic::Run(xtrain, d.ltrain, xtest, {}, d.ltest, {}, {}, 2, "/d/lgt.csv", models);
  auto gp = l::programs::Run(d.ctrain, d.ytrain, d.ctest, d.ytest, "/d/gp.csv", "y", 1, 1, 0, 0.8, models);
  auto gb = l::programs::SearchBoosting(d.ctrain, d.ytrain, d.ctest, d.ytest, "/d/gb.csv", "y", 1, 1, 0, 0.8, models);
  auto btr = l::trees::RunRegression({.trainRows = d.xtrain,
                                      .testRows = d.xtest,
                                      .ytrain = d.ytrain,
                                      .ytest = d.ytest,
                                      .filename = "/d/btr.csv",
                                      .models = models});
  auto btc = l::trees::RunClassification(d.xtrain, d.ltrain, "/d/btc.csv", models, 1);
  auto lgn = l::l2_logistic::Run(d.xtrain, d.ltrain, "/d/lgn.csv", models);
  std::string errors = lrg.err.text() + lgr.err.text() + rdg.err.text() + lgt.err.text() + gp.err.text() + gb.err.text() +
                       btr.err.text() + btc.err.text() + lgn.err.text();
  if (zolt::store::sealing::EncryptFile(models + "/nn_jsonnn", kNeuralDump, zolt::store::ModelPassphrase()))
    errors += "network not written";
  for (const char* k : {"lsq", "lgr", "rdg", "gp", "gb", "nn", "btr"}) {
    const std::string key = std::string(k) + "_json";
    const std::string suffix = k == std::string("lsq") ? "lrg" : k == std::string("btr") ? "bt" : k;
    WriteModelFiles(models, key, key + suffix);
  }
  zolttest::WriteText(models + "/lgt_json_.info", InfoText("lgt_json", "lgt_jsonlgt"));
  zolttest::WriteText(models + "/lgn_json_.info", InfoText("lgn_json", "lgn_jsonlgn"));
  zolttest::WriteText(models + "/btc_json_.info", InfoText("btc_json", "btc_jsonbt"));
  return errors;
}

}  // namespace servedtest
