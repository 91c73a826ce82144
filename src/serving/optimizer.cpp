/*
 * Searches for the input values that give the smallest or largest prediction of a stored model.
 * Dooptimize reads the model's info and builds per-variable statistics from the training CSV
 * (Readcsv, Getstats), then applies the user's bounds (checkconstraints). It then draws random
 * candidates (Generatevars, floatrandom) and scores them in parallel (ScoreCandidates) with a
 * Scorer that holds the loaded model. A second, narrower round is centred on the first winner, and
 * the result JSON is assembled, printed, returned and stored. Between steps the statistics travel
 * as JSON text, which each step parses and re-renders with sorted keys.
 */
#include "serving/optimizer.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "data/dataset.h"
#include "learners/numerics.h"
#include "store/modelfiles.h"
#include "store/registry.h"
#include "platform/consolelog.h"
#include "platform/fileio.h"
#include "platform/jsonw.h"
#include "platform/numfmt.h"
#include "platform/parse.h"
#include "platform/random.h"
#include "platform/timefmt.h"
#include "platform/utf8.h"

namespace zolt::serving::optimizer {
namespace {

using platform::Level;
using platform::Stamp;
using SortedJson = nlohmann::json;  // object keys in byte order, as the statistics are rendered

void Line(Level level, const std::string& message) { platform::Log(level, Stamp::Short, message); }

// Text read as a real number; anything that is not one (also a value that is
// not finite) reads as 0.
double Real(std::string_view text) {
  const auto v = platform::ParseCReal(text);
  // Zero is also what a constraint text such as "x" becomes, so such a text pins the bound to 0
  // rather than leaving it alone.
  return v && std::isfinite(*v) ? *v : 0;
}

// Always gives at least one piece, and adjacent separators keep their empty field: "" gives {""},
// and "a,,b" gives {"a","","b"}.
std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(sep, start);
    // A length of npos makes substr take the rest, so the last piece needs no special case.
    out.emplace_back(text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

// The sorted tree in the shared writer's types, so numbers come out shortest.
platform::Json Ordered(const SortedJson& v) {
  if (v.is_object()) {
    platform::Json o = platform::Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = Ordered(it.value());
    return o;
  }
  if (v.is_array()) {
    platform::Json a = platform::Json::array();
    for (const auto& item : v) a.push_back(Ordered(item));
    return a;
  }
  return platform::Json(v);
}

std::string RenderSorted(const SortedJson& v) { return platform::JsonCompact(Ordered(v)); }

bool ParseObject(const std::string& text, SortedJson& out) {
  // With no callback and exceptions turned off, invalid text yields a discarded value instead of
  // throwing.
  out = SortedJson::parse(text, nullptr, false);
  return !out.is_discarded() && out.is_object();
}

// A non-object, a missing key or a non-number all read as 0, so a missing STD widens type-2 bounds
// by nothing.
double Member(const SortedJson& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<double>() : 0;
}

std::string TextMember(const SortedJson& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

const SortedJson& ArrayMember(const SortedJson& obj, const char* key) {
  // Returned by reference from a function-local static, so the reference stays valid after the
  // call and callers can iterate without a check.
  static const SortedJson empty = SortedJson::array();
  if (!obj.is_object()) return empty;
  auto it = obj.find(key);
  return it != obj.end() && it->is_array() ? *it : empty;
}

// Sets Constraints[i][key] for the first DescriptiveStats[i] named `name`;
// false when nothing was set.
bool SetBound(SortedJson& stats, const std::string& name, const std::string& key, double value) {
  // DescriptiveStats and Constraints are parallel arrays as Getstats writes them: index i of one
  // pairs with index i of the other. For duplicate names, only the first match is set.
  const SortedJson& vars = ArrayMember(stats, "DescriptiveStats");
  for (size_t i = 0; i < vars.size(); ++i) {
    if (TextMember(vars[i], "Variable") != name) continue;
    auto cons = stats.find("Constraints");
    if (cons == stats.end() || !cons->is_array() || i >= cons->size() || !(*cons)[i].is_object()) return false;
    (*cons)[i][key] = value;
    return true;
  }
  return false;
}

// Only types 1 to 3 have a label; type 4 and any other value give an empty text.
std::string ConstraintType(long long ctype) {
  switch (ctype) {
    case 1: return "USE min/max for bounds";
    case 2: return "USE min-std, max+std for bounds";
    case 3: return "USE min-min*stretchbounds, max+max*stretchbounds for bounds";
    default: return "";
  }
}

// Every value other than 1 means maximisation, which matches the ismin == 1 tests elsewhere.
std::string Objective(long long ismin) { return ismin == 1 ? "Minimization" : "Maximization"; }

std::string DeployedFolder(const Request& req) { return req.usedeploy != 0 ? req.folder + "/deploy" : req.folder; }

// The model's training min/max string from its info file (the info read before
// has already recovered a fallback file). Empty when the file has none.
std::string InfoMinmax(const std::string& folder, const std::string& algokey) {
  // An unreadable file, unparsable JSON or a non-string Minmax all yield an empty string.
  auto text = platform::ReadFile(store::modelfiles::InfoPath(folder, algokey));
  if (text.err) return "";
  platform::Json info;
  if (!platform::JsonParse(text.value, info) || !info.is_object()) return "";
  auto it = info.find("Minmax");
  return it != info.end() && it->is_string() ? it->get<std::string>() : "";
}

// A y mean or y std text as the plausibility check needs it: a finite number
// other than -999, the mark of a file the driver could not write.
platform::Result<double> ReadStat(platform::Result<std::string> text, const std::string& what) {
  platform::Result<double> r;
  if (text.err) {
    r.err = text.err;
    return r;
  }
  const std::string& s = text.value;
  const auto v = platform::ParseCReal(s);
  // The value is set even on failure. For example, "12.5" gives 12.5, while "-999" and "abc" each
  // give an error that quotes the raw text.
  r.value = v.value_or(0);
  if (!v || !std::isfinite(r.value) || r.value == -999)
    r.err = platform::Error::Of("cannot use the " + what + " \"" + s + "\"");
  return r;
}

std::string UserDetails(const Request& req) {
  std::string out = "{\"Identifier\":" + platform::JsonQuote(req.identifier);
  out += ",\"Topicid\":" + platform::Int(req.topicid);
  out += ",\"Algokey\":" + platform::JsonQuote(req.algokey);
  // CreatedOn and Unixtime are taken when this runs, which in Dooptimize is after the first
  // search.
  out += ",\"CreatedOn\":" + platform::JsonQuote(platform::ShortStamp());
  out += ",\"Unixtime\":" + platform::Int(platform::NowNanos());
  out += ",\"ZOLTHOST\":" + platform::JsonQuote(req.host);
  out += ",\"ConstraintType\":" + platform::JsonQuote(ConstraintType(req.ctype));
  out += ",\"Epsilon\":" + platform::Int(req.epsilon);
  out += ",\"StretchBounds\":" + platform::Int(req.stretch);
  out += ",\"Usedeploy\":" + platform::Int(req.usedeploy);
  out += ",\"Fullpathtomodels\":" + platform::JsonQuote(DeployedFolder(req)) + "}";
  return out;
}

std::string OptimizedValues(const Request& req, const std::string& depvar, const Scored& best,
                            const std::vector<std::string>& names) {
  std::string out = "{\"Objective\":" + platform::JsonQuote(Objective(req.ismin));
  out += ",\"ObjectiveFunctionValue\":" + platform::Fixed(best.value, 3);
  out += ",\"DependentVariable\":" + platform::JsonQuote(depvar);
  out += ",\"Model\":" + platform::JsonQuote(req.algokey);
  out += ",\"OptimalValues\":[";
  // Names and values pair by index, up to the shorter list. Values go in as raw text: with names
  // {"a","b"} and text "1.000,2.500", the result is [{"a":1.000},{"b":2.500}].
  const std::vector<std::string> values = Split(best.text, ',');
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('{');
    out += platform::JsonQuote(names[i]);
    out.push_back(':');
    out += values[i];
    out.push_back('}');
  }
  return out + "]}";
}

// {"UserDetails":...,"OptimizedValues":...,<members of the statistics JSON>}
std::string ResultJson(const std::string& user, const std::string& optimized, const std::string& stats) {
  std::string out = "{\"UserDetails\":" + user + ",\"OptimizedValues\":" + optimized;
  // The statistics' members are spliced in by stripping their outer braces; "{}" or a text that is
  // not braced adds nothing.
  if (stats.size() > 2 && stats.front() == '{' && stats.back() == '}') out += "," + stats.substr(1, stats.size() - 2);
  return out + "}";
}

}  // namespace

std::vector<std::vector<std::string>> Readcsv(const std::string& path, const std::string& depvar) {
  std::vector<std::vector<std::string>> rows;
  auto text = platform::ReadCallerFile(path, platform::FileKind::kData);
  // An unreadable file gives no rows. Getstats then yields empty arrays, and Dooptimize fails at
  // "Generating variables".
  if (text.err) return rows;
  data::csv::Reader reader(text.value);
  std::vector<std::string_view> fields;
  platform::Error err;
  size_t dep = 0;
  size_t width = 0;
  while (reader.Next(fields, err)) {
    if (rows.empty()) {
      width = fields.size();
      // Both searches run, and the exact match wins over the case-folded one. When neither
      // matches, dep stays 0.
      auto exact = std::find(fields.begin(), fields.end(), depvar);
      auto folded = std::find_if(fields.begin(), fields.end(),
                                 [&](std::string_view f) { return platform::utf8::EqualFold(f, depvar); });
      if (exact != fields.end())
        dep = static_cast<size_t>(exact - fields.begin());
      else if (folded != fields.end())
        dep = static_cast<size_t>(folded - fields.begin());
    } else if (fields.size() != width) {
      // One record of a different width discards the whole file, including the rows already read.
      return {};
    }
    std::vector<std::string> row;
    row.reserve(fields.size());
    for (size_t i = 0; i < fields.size(); ++i)
      if (i != dep) row.emplace_back(fields[i]);
    // This runs after the dependent column is gone. Header "id,x1,Y,x2" with depvar "y" drops Y,
    // then id, leaving "x1,x2". With no match, column 0 and the next column are both dropped.
    if (!row.empty()) row.erase(row.begin());  // the row-identifier column
    rows.push_back(std::move(row));
  }
  // A parse error partway through also discards everything read so far.
  if (err) return {};
  return rows;
}

std::string Getstats(const std::vector<std::vector<std::string>>& rows) {
  std::string stats, cons;
  // Needs the header plus at least one data row, so v[0] exists.
  if (rows.size() >= 2) {
    const auto& header = rows[0];
    std::vector<double> v(rows.size() - 1);
    for (size_t k = 0; k < header.size(); ++k) {
      // A field missing from a short row, or one that is not a number, counts as 0.
      for (size_t r = 1; r < rows.size(); ++r) v[r - 1] = k < rows[r].size() ? Real(rows[r][k]) : 0;
      double mn = v[0], mx = v[0], sum = 0;
      for (double x : v) {
        mn = std::min(mn, x);
        mx = std::max(mx, x);
        sum += x;
      }
      const double mean = sum / static_cast<double>(v.size());
      double sq = 0;
      for (double x : v) sq += (x - mean) * (x - mean);
      // This is the population deviation (divided by n). For values 1, 2, 3: mean 2, squares sum
      // to 2, sd = sqrt(2/3), which is written as "0.816".
      const double sd = std::sqrt(sq / static_cast<double>(v.size()));
      // The console line uses shortest formatting, while the JSON uses three decimals.
      platform::PrintRaw(header[k] + " " + platform::Shortest(mn) + " " + platform::Shortest(mx) + " " +
                         platform::Shortest(sd) + "\n");
      const std::string name = platform::JsonQuote(header[k]);
      if (k > 0) {
        stats += ",";
        cons += ",";
      }
      stats += "{\"Variable\":" + name + ",\"Mean\":" + platform::Fixed(mean, 3) +
               ",\"Min\":" + platform::Fixed(mn, 3) + ",\"Max\":" + platform::Fixed(mx, 3) +
               ",\"STD\":" + platform::Fixed(sd, 3) + "}";
      // Constraints start as the data's own min and max; checkconstraints and Generatevars
      // overwrite them later.
      cons +=
          "{\"Variable\":" + name + ",\"Min\":" + platform::Fixed(mn, 3) + ",\"Max\":" + platform::Fixed(mx, 3) + "}";
    }
  }
  return "{\"DescriptiveStats\":[" + stats + "],\"Constraints\":[" + cons + "]}";
}

std::string setjson(const std::string& json, const std::string& name, const std::string& key,
                    const std::string& value) {
  SortedJson stats;
  // On a parse failure or an unknown name, the input comes back byte for byte; otherwise it is
  // re-rendered.
  if (!ParseObject(json, stats)) return json;
  if (!SetBound(stats, name, key, Real(value))) return json;
  return RenderSorted(stats);
}

std::string checkconstraints(const std::string& constraints, const std::string& json) {
  SortedJson stats;
  if (!ParseObject(json, stats)) {
    Line(Level::Error, "checkconstraints Cannot parse json");
    return json;
  }
  for (const std::string& item : Split(constraints, ',')) {
    const std::vector<std::string> parts = Split(item, ':');
    // "x1:0:none,x2::5" sets x1 Min to 0 and x2 Max to 5, keeping the other two bounds. An empty
    // item from a trailing comma has one part and is skipped.
    if (parts.size() != 3) continue;
    if (!parts[1].empty() && parts[1] != "none") SetBound(stats, parts[0], "Min", Real(parts[1]));
    if (!parts[2].empty() && parts[2] != "none") SetBound(stats, parts[0], "Max", Real(parts[2]));
  }
  return RenderSorted(stats);
}

Drawn floatrandom(int count, long long ctype, long long stretch, std::string_view optimal, double min, double max,
                  double std) {
  // The bounds start as min and max, so type 1 and any unknown type keep them. An unknown type
  // returns with no values drawn.
  Drawn d{{}, min, max};
  switch (ctype) {
    case 1: break;
    case 2:
      d.lo = min - std;
      d.hi = max + std;
      break;
    case 3: {
      // With stretch 10, min 2 and max 8: f = 0.1, giving [1.8, 8.8].
      const double f = static_cast<double>(stretch) / 100.0;
      d.lo = min - f * min;
      d.hi = max + f * max;
      break;
    }
    case 4: {
      const double c = Real(optimal);
      // With optimal "5.000" and stretch 10: c = 5 and delta = 0.5, giving [4.5, 5.5]. A missing
      // optimal reads as 0, giving [0, 0].
      const double delta = static_cast<double>(stretch) / 100.0 * c;
      d.lo = c - delta;
      d.hi = c + delta;
      break;
    }
    default: return d;
  }
  // A generator of its own, seeded from the clock like the process-wide one
  // would be at this point: the draws take no lock, and concurrent requests do
  // not reseed each other's sequences.
  platform::Rng rng(static_cast<uint64_t>(platform::NowNanos()));
  // A count of zero or less draws nothing.
  d.values.resize(count > 0 ? static_cast<size_t>(count) : 0);
  const double width = d.hi - d.lo;
  // Each generator value is scaled by the width and shifted to lo.
  for (double& v : d.values) v = rng.Float64() * width + d.lo;
  return d;
}

Generated Generatevars(const std::string& json, long long ctype, long long stretch, int count,
                       const std::string& optimal) {
  Generated g;
  SortedJson stats;
  if (!ParseObject(json, stats)) {
    Line(Level::Error, "Generatevars Cannot parse json");
    g.json = json;
    return g;
  }
  const std::vector<std::string> best = Split(optimal, ',');
  // Taken as copies, since the loop reads them while SetBound rewrites the Constraints inside
  // stats.
  const SortedJson vars = ArrayMember(stats, "DescriptiveStats");
  const SortedJson cons = ArrayMember(stats, "Constraints");
  // A null value: a variable without a Constraints entry reads bounds 0 and an empty name.
  static const SortedJson none;
  for (size_t n = 0; n < vars.size(); ++n) {
    const SortedJson& c = n < cons.size() ? cons[n] : none;
    const std::string name = TextMember(c, "Variable");
    Drawn d = floatrandom(count, ctype, stretch, n < best.size() ? std::string_view(best[n]) : std::string_view(),
                          Member(c, "Min"), Member(c, "Max"), Member(vars[n], "STD"));
    // The bounds are recorded as their three-decimal texts read back.
    SetBound(stats, name, "Min", Real(platform::Fixed(d.lo, 3)));
    SetBound(stats, name, "Max", Real(platform::Fixed(d.hi, 3)));
    // Column n, name n and variable n stay aligned, and OptimizedValues relies on that order.
    g.columns.push_back(std::move(d.values));
    g.names.push_back(name);
  }
  g.json = RenderSorted(stats);
  return g;
}

platform::Result<double> doplexapredict(const Scorer& scorer, std::string_view text) {
  platform::Result<double> r;
  // Failures carry the value -999.
  r.value = -999;
  if (!scorer.handle.model) {
    r.err = platform::Error::Of("no learner predicts the model " + scorer.modelfile);
    return r;
  }
  auto p = scorer.handle.model->PredictText(text, scorer.minmax, "", true);
  if (p.err) {
    r.err = std::move(p.err);
    return r;
  }
  // Example of the plausibility check with ymean 10 and ystd 2: 35 (at least 30) gives 10. The
  // band is [7.6, 12.4], so 11 stays, 13 is within 10% of 12.4 and stays, and 14 gives 10.
  const double v = learners::numerics::ToFixed(p.value, 3);
  if (scorer.logistic) {
    // A probability is not compared with a mean; anything that is not one (also
    // a value that is not a number) is the undecided 0.5, as the prediction
    // service reports it.
    r.value = (v >= 0 && v <= 1) ? v : 0.5;
  } else {
    r.value = serving::prediction::Checkprediction(v, scorer.ymean, scorer.ystd);
  }
  return r;
}

void CandidateText(const std::vector<std::vector<double>>& columns, size_t row, size_t ncols, std::string& out) {
  // Cleared, not reallocated, so one buffer serves every row. Columns {1.23456} and {7} give
  // "1.235,7.000".
  out.clear();
  for (size_t c = 0; c < ncols && c < columns.size(); ++c) {
    if (c > 0) out.push_back(',');
    platform::AppendFixed3(out, columns[c][row]);
  }
}

void Best::Offer(double value, const std::string& text) {
  // Minimising replaces only on a strictly smaller value, so 3,1,1 keeps the first 1. Maximising
  // replaces on any value at least as large, so 5,5 keeps the second. A NaN offered after a winner
  // exists is never taken.
  if (found_ && (minimise_ ? !(value < best_.value) : !(value >= best_.value))) return;
  best_.value = value;
  best_.text = text;
  found_ = true;
}

void Best::Merge(const Best& later) {
  // Offer's tie rules make merging chunk winners in row order equal to one pass over all rows.
  if (later.found_) Offer(later.best_.value, later.best_.text);
}

Scan ScoreCandidates(const std::vector<std::vector<double>>& columns, size_t ncols, const Scorer& scorer, bool minimise,
                     bool stop_on_error, size_t workers) {
  const size_t rows = columns.empty() ? 0 : columns[0].size();
  // hardware_concurrency may report 0; the clamp keeps at least one worker.
  if (workers == 0) workers = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxWorkers);
  // 50,000 rows with 8 workers give min(8, 25) = 8 chunks of 6,250 rows each. 3,000 rows give 1
  // chunk, and 0 rows give 1 empty chunk, which finds nothing.
  const size_t chunks = std::max<size_t>(1, std::min(workers, rows / kMinRowsPerWorker));
  std::vector<Scan> scans(chunks, Scan(minimise));
  // Relaxed ordering is enough here: the flag only cuts other chunks short. Each chunk's error
  // lives in its own Scan and is read after the join.
  std::atomic<bool> stop{false};
  // Chunk k scores the rows [rows·k/chunks, rows·(k+1)/chunks) in order.
  auto work = [&](size_t k) {
    Scan& scan = scans[k];
    std::string text;
    for (size_t i = rows * k / chunks, end = rows * (k + 1) / chunks; i < end; ++i) {
      // A chunk stopped this way keeps its partial winner, but the stored error makes the merged
      // Scan an error.
      if (stop_on_error && stop.load(std::memory_order_relaxed)) return;
      CandidateText(columns, i, ncols, text);
      auto p = doplexapredict(scorer, text);
      if (!p.err) {
        scan.best.Offer(p.value, text);
      } else if (stop_on_error) {
        scan.err = std::move(p.err);
        stop.store(true, std::memory_order_relaxed);
        return;
      }
    }
  };
  {
    // jthread joins when destroyed, so every chunk has finished before the merge below reads the
    // scans.
    std::vector<std::jthread> helpers;
    for (size_t k = 1; k < chunks; ++k) {
      try {
        helpers.emplace_back(work, k);
      } catch (const std::system_error&) {
        // The chunk still writes only its own Scan, so running it on this thread gives the same
        // merged result.
        work(k);  // no thread to be had: score the chunk here
      }
    }
    work(0);
  }  // joins the helpers
  // Chunks merged in row order keep the sequential choice among equal values.
  Scan out(minimise);
  for (Scan& scan : scans) {
    // The error kept is the first in chunk order, not the first in time.
    if (scan.err && !out.err) out.err = std::move(scan.err);
    out.best.Merge(scan.best);
  }
  return out;
}

platform::Result<Scored> epsilonoptimizemain(const std::vector<std::vector<double>>& columns, long long ismin,
                                             const Scorer& scorer, const std::string& best) {
  Line(Level::Info, "epsilonoptimizemain");
  platform::Result<Scored> r;
  // The column count is the number of values in the first winner. Failures stop the scan.
  Scan scan = ScoreCandidates(columns, Split(best, ',').size(), scorer, ismin == 1, true);
  if (scan.err) {
    Line(Level::Error, "Dooptimize - Cannot generate prediction for " + scorer.modelfile);
    r.err = std::move(scan.err);
    return r;
  }
  // Empty columns, or columns with no rows, end here.
  if (!scan.best.Found()) {
    r.err = platform::Error::Of("no candidates");
    return r;
  }
  r.value = scan.best.Get();
  return r;
}

void writetodb(const std::string& algokey, const std::string& result) {
  // The reply text of the registry call goes to the console; no error reaches the caller.
  auto r = store::registry::Opendb("zolt.db", algokey, store::registry::kStoreOptimal, result);
  platform::PrintRaw(r.value + "\n");
}

namespace {

// Whether the model predicts class probabilities. The trees family holds
// regressors and classifiers alike: its model says which.
bool IsClassifier(serving::prediction::Family family, const Request& req, const std::string& modelfile) {
  using serving::prediction::Family;
  // The logistic families are known without loading. For trees, the model is opened (through the
  // cache) and asked. If that open fails, the model counts as a regressor, so the y mean and std
  // files become required.
  if (family == Family::Logistic || family == Family::L2Logistic) return true;
  if (family != Family::Trees) return false;
  auto opened = serving::prediction::OpenModel(req.folder, req.usedeploy, modelfile, serving::prediction::Order::Optimiser);
  return !opened.err && opened.value.model->Classifier();
}

}  // namespace

std::string Dooptimize(std::string& reply, const Request& req) {
  auto fail = [](const std::string& line) {
    Line(Level::Error, line);
    return line;
  };
  Line(Level::Info, "Dooptimize - Getting Optimal algorithm");
  // Passing "" as islogistic keeps the y files out of this read, so they are read separately
  // below.
  const auto info = serving::prediction::ReadInfo(req.algokey, req.usedeploy, req.topicid, req.folder, "");
  if (info.err) return fail("Dooptimize - Getting Optimal algorithm.  Error=" + info.err.text());

  // Regression predictions are checked against the dependent variable's mean and
  // deviation files; classification models have neither.
  Scorer scorer;
  scorer.modelfile = info.modelfile;
  const auto family = serving::prediction::SelectFamily(info.modelfile, serving::prediction::Order::Optimiser);
  scorer.logistic = IsClassifier(family, req, info.modelfile);
  scorer.minmax = InfoMinmax(req.folder, req.algokey);
  // With no known family, the handle stays empty. Every prediction then fails and is skipped, so
  // the run ends at "Empty prediction array".
  if (family != serving::prediction::Family::None && !scorer.logistic) {
    auto ymean = ReadStat(store::modelfiles::ReadYMean(req.folder, req.algokey), "y mean");
    if (ymean.err) return fail("Dooptimize - Getting Optimal algorithm.  Error=" + ymean.err.text());
    auto ystd = ReadStat(store::modelfiles::ReadYStd(req.folder, req.algokey), "y std");
    if (ystd.err) return fail("Dooptimize - Getting Optimal algorithm.  Error=" + ystd.err.text());
    scorer.ymean = ymean.value;
    scorer.ystd = ystd.value;
  }

  // The CSV path and dependent variable come from the info, so a failed or empty read makes later
  // steps find no variables.
  const auto rows = Readcsv(info.csvpath, info.depvar);
  Line(Level::Info, "Dooptimize - Generating stats");
  std::string stats = Getstats(rows);
  // User bounds are applied over the data's own min and max.
  stats = checkconstraints(req.constraints, stats);
  Line(Level::Info, "Dooptimize - Checking constraints");

  const Generated first = Generatevars(stats, req.ctype, req.stretch, kFirstSearchCount, "");
  // This fails only when there are no variables. An unknown ctype gives one empty column per
  // variable, which fails at the scan instead.
  if (first.columns.empty()) return fail("Dooptimize - Generating variables");
  Line(Level::Info, "Dooptimize - Generating variables - pathtomodels=" + req.folder);

  // Read and decrypt once; every candidate is predicted with this model. A model
  // that cannot be loaded fails every prediction.
  if (family != serving::prediction::Family::None) {
    auto opened = serving::prediction::OpenModel(req.folder, req.usedeploy, info.modelfile, serving::prediction::Order::Optimiser);
    // A load failure reports the same line as an empty scan.
    if (opened.err) return fail("Dooptimize - Empty prediction array");
    scorer.handle = opened.value;
  }
  // Candidates whose prediction fails are left out.
  const Scan scan = ScoreCandidates(first.columns, first.columns.size(), scorer, req.ismin == 1, false);
  if (!scan.best.Found()) return fail("Dooptimize - Empty prediction array");
  const Scored best = scan.best.Get();

  // The second round is always type 4: epsilon percent around each winning value. A winner of x =
  // 5.000 with epsilon 10 gives [4.5, 5.5], and these bounds replace the recorded Constraints.
  const Generated second = Generatevars(first.json, 4, req.epsilon, kSecondSearchCount, best.text);
  const std::string user = UserDetails(req);
  Line(Level::Info, "Dooptimize - Optimizing...");
  auto final = epsilonoptimizemain(second.columns, req.ismin, scorer, best.text);
  // Any failed prediction in the second round ends the run.
  if (final.err) return fail("Dooptimize - Cannot generate data for otimization");

  const std::string objective = platform::Fixed(final.value.value, 3);
  const std::string result =
      ResultJson(user, OptimizedValues(req, info.depvar, final.value, second.names), second.json);
  platform::PrintRaw(result + "\n");
  // The reply is touched only on success, since every earlier exit returns before this line.
  reply += result;
  Line(Level::Info, "Dooptimize - Completed - writing results to DB");
  // The result is stored after it has been printed and appended to the reply.
  writetodb(req.algokey, result);
  return "Optimization Details: Objective=" + Objective(req.ismin) + ", ObjectiveFunctionValue=" + objective +
         ", DependentVariable=" + info.depvar + ", Model=" + req.algokey;
}

}  // namespace zolt::serving::optimizer
