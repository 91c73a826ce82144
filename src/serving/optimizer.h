#pragma once
// The optimiser: which input values give the smallest (or largest) prediction of
// a stored model. Two rounds of random sampling under per-variable bounds: a wide
// round of 50,000 candidates, then 20,000 in a box of +/- epsilon percent around
// the best. The model is loaded once per run and every candidate is predicted
// through the same prediction layer /plexapredict uses, scaled with the model's
// own min/max string so candidates (kept in raw units) are fed the way the model
// was trained.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "serving/prediction.h"
#include "platform/error.h"
#include "platform/numfmt.h"

namespace zolt::serving::optimizer {

inline constexpr int kFirstSearchCount = 50000;
inline constexpr int kSecondSearchCount = 20000;

// Records of the training CSV without the dependent column and without the
// row-identifier column that follows; the header stays first. The dependent
// column is the header field equal to `depvar`; when none is, one equal to it
// ignoring case (the way training found it), else column 0. Empty when the file
// cannot be read or parsed, or a record's length differs from the header's.
std::vector<std::vector<std::string>> Readcsv(const std::string& path, const std::string& depvar);

// {"DescriptiveStats":[...],"Constraints":[...]} of the variables, numbers with
// three decimals. Prints each variable's name, minimum, maximum and deviation.
// Rows without data give no variables.
std::string Getstats(const std::vector<std::vector<std::string>>& rows);

// Applies "name:min:max" items ("none" or empty keep the data's bound; items of
// any other shape, such as "Best", are ignored). The result is compact with
// sorted keys and shortest numbers, also when nothing was applied.
std::string checkconstraints(const std::string& constraints, const std::string& json);

// Sets Constraints[i][key] = value (read as a real; not a number reads as 0) for
// the first DescriptiveStats[i] whose Variable is `name`, re-rendered compactly
// with sorted keys. Unchanged when no variable has that name.
std::string setjson(const std::string& json, const std::string& name, const std::string& key, const std::string& value);

struct Drawn {
  std::vector<double> values;
  double lo = 0;
  double hi = 0;
};
// `count` uniform values between the bounds of bound type `ctype`:
//   1 [min, max]; 2 [min-std, max+std]; 3 [min-f*min, max+f*max] with f = stretch/100;
//   4 [c-d, c+d] with c = `optimal` and d = stretch/100*c; any other type: no values.
// Each call draws from a generator seeded from the clock.
Drawn floatrandom(int count, long long ctype, long long stretch, std::string_view optimal, double min, double max,
                  double std);

struct Generated {
  std::vector<std::vector<double>> columns;  // one column of draws per variable
  std::vector<std::string> names;
  std::string json;  // the statistics with the bounds actually used
};
// Draws `count` values for every variable of the statistics JSON; `optimal` is
// the comma-separated row that bound type 4 centres on.
Generated Generatevars(const std::string& json, long long ctype, long long stretch, int count,
                       const std::string& optimal);

// The model every candidate is scored with, and how its predictions are checked.
struct Scorer {
  serving::prediction::Handle handle;
  std::string modelfile;
  std::string minmax;  // the model's training min/max string
  bool logistic = false;
  double ymean = -999;
  double ystd = -999;
};

// One candidate predicted: rounded to three decimals, then the plausibility check
// (regression) or, for a probability, 0.5 when it is outside [0, 1]. A model of
// no known family is an error: it has no prediction to optimise.
platform::Result<double> doplexapredict(const Scorer& scorer, std::string_view text);

// Appends `v` with exactly three decimals, the text "%.3f" gives.
using platform::AppendFixed3;
// Candidate text of one row: each value with three decimals, joined by commas;
// `out` is overwritten.
void CandidateText(const std::vector<std::vector<double>>& columns, size_t row, size_t ncols, std::string& out);

struct Scored {
  double value = 0;
  std::string text;
};
// Keeps the winner of a stream of scored candidates as a stable ascending sort
// would pick it: the first of the smallest when minimising, the last of the
// largest otherwise.
class Best {
 public:
  explicit Best(bool minimise) : minimise_(minimise) {}
  void Offer(double value, const std::string& text);
  bool Found() const { return found_; }
  const Scored& Get() const { return best_; }
  // Offers the winner of candidates that came after this one's.
  void Merge(const Best& later);

 private:
  bool minimise_;
  bool found_ = false;
  Scored best_;
};

// Scoring is spread over up to this many threads, each taking a contiguous
// range of rows of at least kMinRowsPerWorker; the loaded model is shared
// read-only. The ranges' winners are merged in row order, so the result is
// the one a single pass over the rows gives.
inline constexpr size_t kMaxWorkers = 8;
inline constexpr size_t kMinRowsPerWorker = 2000;

struct Scan {
  explicit Scan(bool minimise) : best(minimise) {}
  Best best;
  platform::Error err;  // the first failed prediction, when failures stop the scan
};
// Scores every row of the columns (the first `ncols` of them) with `scorer`.
// Failed predictions are skipped, or, with `stop_on_error`, end the scan with
// their error. `workers` 0 means one per processor.
Scan ScoreCandidates(const std::vector<std::vector<double>>& columns, size_t ncols, const Scorer& scorer, bool minimise,
                     bool stop_on_error, size_t workers = 0);

// The second search: the best candidate of the columns (as many as `best` has
// values). A failed prediction prints its console line and gives an error.
platform::Result<Scored> epsilonoptimizemain(const std::vector<std::vector<double>>& columns, long long ismin,
                                             const Scorer& scorer, const std::string& best);

// Stores the result JSON as the model's Optimal value in the registry.
void writetodb(const std::string& algokey, const std::string& result);

struct Request {
  std::string algokey;
  long long ismin = 1;
  std::string constraints;
  long long ctype = 1;
  long long stretch = 0;
  long long timeout = 120;  // accepted and not used
  std::string host;         // the request's Host header
  long long usedeploy = 0;
  long long epsilon = 10;
  long long topicid = -999;
  std::string folder = "./models";
  std::string identifier;
};

// Runs the whole search. The reply (result JSON, or nothing on failure) is
// appended to `reply`; returns the summary text or the failure's console line.
std::string Dooptimize(std::string& reply, const Request& req);

}  // namespace zolt::serving::optimizer
