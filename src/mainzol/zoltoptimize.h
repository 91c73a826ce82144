#pragma once
// The optimiser: which input values give the smallest (or largest) prediction of
// a stored model. Two rounds of random sampling under per-variable bounds: a wide
// round of 50,000 candidates, then 20,000 in a box of +/- epsilon percent around
// the best. The model is loaded once per run and every candidate is predicted
// through the same prediction layer /plexapredict uses, scaled with the model's
// own min/max string so candidates (kept in raw units) are fed the way the model
// was trained.
#include <string>
#include <vector>

#include "mainzol/prediction.h"
#include "platform/error.h"
#include "platform/jsonw.h"

namespace mainzol::zoltoptimize {

inline constexpr int kFirstSearchCount = 50000;
inline constexpr int kSecondSearchCount = 20000;

// Records of the training CSV without the dependent column and without the
// row-identifier column that follows; the header stays first. Empty when the
// file cannot be read or parsed.
std::vector<std::vector<std::string>> Readcsv(const std::string& path, const std::string& depvar);

// {"DescriptiveStats":[...],"Constraints":[...]} of the variables, numbers with
// three decimals. Prints each variable's name, minimum, maximum and deviation.
std::string Getstats(const std::vector<std::vector<std::string>>& rows);

// Applies "name:min:max" items ("none" or empty keep the data's bound).
std::string checkconstraints(const std::string& constraints, const std::string& json);

// Sets Constraints[i][key] = value (a real) for the first DescriptiveStats[i]
// whose Variable is `name`; re-renders compactly with sorted keys.
std::string setjson(const std::string& json, const std::string& name, const std::string& key,
                    const std::string& value);

struct Drawn {
  std::vector<double> values;
  double lo = 0;
  double hi = 0;
};
// `count` uniform values between the bounds of bound type `ctype` (1 data range,
// 2 widened by the deviation, 3 stretched by percent, 4 +/- stretch percent of
// `optimal`); any other type gives no values.
Drawn floatrandom(int count, long long ctype, long long stretch, const std::string& optimal, double min,
                  double max, double std);

struct Generated {
  std::vector<std::vector<double>> columns;
  std::vector<std::string> names;
  std::string json;  // the statistics with the bounds actually used
};
Generated Generatevars(const std::string& json, long long ctype, long long stretch, int count,
                       const std::string& optimal);

// The model every candidate is scored with, and how its predictions are checked.
struct Scorer {
  prediction::Handle handle;
  std::string minmax;  // the model's training min/max string
  bool logistic = false;
  double ymean = -999;
  double ystd = -999;
};

// One candidate predicted: rounded to three decimals, then the plausibility check
// (regression) or the probability rule (classification).
platform::Result<double> doplexapredict(const Scorer& scorer, const std::string& text);

// Candidate text: each value with three decimals, joined by commas.
std::string CandidateText(const std::vector<std::vector<double>>& columns, size_t row, size_t ncols);

struct Scored {
  double value = 0;
  std::string text;
};
// The best candidate of the columns, or an error when a prediction fails.
platform::Result<Scored> epsilonoptimizemain(const std::vector<std::vector<double>>& columns, long long ismin,
                                             const Scorer& scorer, const std::string& best,
                                             const std::string& modelfile);

// Stores the result JSON as the model's Optimal value in the registry.
void writetodb(const std::string& algokey, const std::string& result);

struct Request {
  std::string algokey;
  long long ismin = 1;
  std::string constraints;
  long long ctype = 1;
  long long stretch = 0;
  long long timeout = 120;
  std::string host;  // the request's Host header
  long long usedeploy = 0;
  long long epsilon = 10;
  long long topicid = -999;
  std::string folder = "./models";
  std::string identifier;
};

// Runs the whole search. The reply (result JSON, or nothing on failure) goes to
// `reply`; returns the summary text or the failure's console line.
std::string Dooptimize(std::string& reply, const Request& req);

}  // namespace mainzol::zoltoptimize
