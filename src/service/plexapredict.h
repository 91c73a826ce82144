#pragma once
// The request record of /plexapredict, shared with /zoltoptimize.
#include <string>

namespace zolt::service {

struct Plexapredict {
  std::string Algokey;
  std::string Inputdata;
  long long Usedeploy = 0;
  long long Ismin = 0;       // optimiser only
  long long Stretch = 0;     // optimiser only
  long long A1constype = 0;  // optimiser only
  long long Timeout = 0;     // optimiser only
  long long Epsilon = 0;     // optimiser only
  std::string Fieldnames;
  long long Topicid = 0;
  std::string Fullpathtomodels;
  std::string Islogistic;
  std::string Mainalgo;  // not used
  std::string Identifier;
  std::string Produceto;
  std::string Kafkacluster;
  std::string Minmax;
  std::string MachineLearningAlgorithm;
  std::string ParameterEstimates;
  std::string HasConstantTerm;
  std::string Transformtype;
};

}  // namespace zolt::service
