#pragma once
// Test helpers shared by the training and optimiser tests. Header-only because
// they use the service's libraries, which the support library does not link.
#include <sstream>
#include <string>
#include <vector>

#include "learners/programs.h"
#include "support/zolt_process.h"

using namespace zolt;

namespace zolttest {

// The program families start from stored settings when a parameter file exists:
// small ones keep a training to about a second.
inline void SeedSmallSearchIn(const std::string& models, const std::string& base, unsigned rounds = 5,
                              unsigned early_stopping_rounds = 5) {
  const std::string gp =
      R"({"LossMetric":null,"EvalMetric":null,"ParsimonyCoeff":0.00001,"PolishBest":true,"Funcs":"add,sub,mul,div",)"
      R"("ConstMin":-5,"ConstMax":5,"PConst":0.3,"PFull":0.5,"PLeaf":0.3,"MinHeight":2,"MaxHeight":4,)"
      R"("NPopulations":1,"NIndividuals":16,"NGenerations":8,"PHoistMutation":0.2,"PSubtreeMutation":0.3,)"
      R"("PPointMutation":0.3,"PointMutationRate":0.3,"PSubtreeCrossover":0.5,"RNG":null})";
  learners::programs::BoostingSettings gb;
  gb.parsimonyCoeff = 0.0005;
  gb.pConst = 0.3;
  gb.pFull = 0.5;
  gb.pLeaf = 0.3;
  gb.popSize = 12;
  gb.nGenerations = 3;
  gb.pHoistMut = 0.2;
  gb.pSubtreeMut = 0.3;
  gb.pPointMut = 0.3;
  gb.pointMutRate = 0.3;
  gb.pSubtreeCross = 0.4;
  gb.nRounds = rounds;
  gb.nEarlyStoppingRounds = early_stopping_rounds;
  gb.learningRate = 0.1;
  gb.seed = 3;
  WriteText(models + "/" + base + "_jsongp_.param", "mape,-1.000\n" + gp);
  WriteText(models + "/" + base + "_jsongb_.param", "mape,-1.000\n" + learners::programs::ParamText(gb));
}

inline void SeedSmallSearch(const ZoltProcess& zolt, const std::string& base, unsigned rounds = 5,
                            unsigned early_stopping_rounds = 5) {
  SeedSmallSearchIn(zolt.Path("models"), base, rounds, early_stopping_rounds);
}

// Lines split at commas (the test files hold no quoted fields).
inline std::vector<std::vector<std::string>> SplitCsv(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::istringstream ls(line);
    std::string x;
    while (std::getline(ls, x, ',')) f.push_back(x);
    rows.push_back(f);
  }
  return rows;
}

}  // namespace zolttest
