/*
 * Searches for input values that minimise or maximise a trained model's prediction. Dooptimize
 * reads the model's info and training CSV, builds per-variable statistics and a parallel
 * Constraints array as JSON, and applies the user's bounds. It then draws random candidates within
 * those bounds and scores each with the model. A second, narrower round is drawn around the first
 * winner. The statistics JSON is the state passed through Getstats, checkconstraints and two
 * Generatevars calls, with bounds rewritten in place. The final result joins the user details, the
 * optimum and the last bounds; it is added to the reply and stored in the database.
 */
#include "mainzol/zoltoptimize.h"

#include <cmath>
#include <cstdlib>

#include "lumo/base.h"
#include "mainzol/algoutils.h"
#include "mainzol/zoldb.h"
#include "platform/consolelog.h"
#include "platform/fileio.h"
#include "platform/numfmt.h"
#include "platform/timefmt.h"

namespace mainzol::zoltoptimize {
namespace {

using platform::Level;
using platform::Stamp;
using SortedJson = nlohmann::json;  // object keys in alphabetical order

void Line(Level level, const std::string& message) { platform::Log(level, Stamp::Short, message); }

// Text read as a real number; anything that is not one reads as 0.
double Real(std::string_view text) {
  std::string s(text);
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // Empty text, trailing characters, infinities and NaN all read as 0; e.g. "3.5x" gives 0 and
  // "1e3" gives 1000.
  if (end == s.c_str() || *end != '\0' || !std::isfinite(v)) return 0;
  return v;
}

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(sep, start);
    // Empty fields are kept, so "a,,b" gives {a, "", b} and "" gives one empty string; the result
    // is never empty.
    out.push_back(text.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) return out;
    start = pos + 1;
  }
}

// Rebuilds the value member by member, visiting object keys in the parsed value's order, which for
// SortedJson is alphabetical; the output therefore lists keys sorted.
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

// Compact, keys sorted, shortest numbers.
std::string RenderSorted(const SortedJson& v) { return platform::JsonCompact(Ordered(v)); }

bool ParseObject(const std::string& text, SortedJson& out) {
  // Parses without throwing: invalid text yields a discarded value, and a valid non-object fails
  // too.
  out = SortedJson::parse(text, nullptr, false);
  return !out.is_discarded() && out.is_object();
}

double Member(const SortedJson& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  // Missing, non-numeric or non-object input reads as 0.
  return it != obj.end() && it->is_number() ? it->get<double>() : 0;
}

std::string TextMember(const SortedJson& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

const SortedJson& ArrayMember(const SortedJson& obj, const char* key) {
  static const SortedJson empty = SortedJson::array();
  auto it = obj.find(key);
  // A missing or non-array member yields a static empty array, so callers can loop without
  // checking.
  return it != obj.end() && it->is_array() ? *it : empty;
}

// Sets the member in place; false when no variable of that name exists.
bool SetBound(SortedJson& stats, const std::string& name, const std::string& key, double value) {
  const SortedJson& vars = ArrayMember(stats, "DescriptiveStats");
  for (size_t i = 0; i < vars.size(); ++i) {
    // The variable is found by name in DescriptiveStats and the bound is written at the same index
    // in Constraints, so the two arrays must stay parallel; only the first match changes.
    if (TextMember(vars[i], "Variable") != name) continue;
    auto cons = stats.find("Constraints");
    // A missing or shorter Constraints array leaves the stats untouched and returns false.
    if (cons == stats.end() || !cons->is_array() || i >= cons->size()) return false;
    (*cons)[i][key] = value;
    return true;
  }
  return false;
}

std::string ConstraintType(long long ctype) {
  switch (ctype) {
    case 1: return "USE min/max for bounds";
    case 2: return "USE min-std, max+std for bounds";
    case 3: return "USE min-min*stretchbounds, max+max*stretchbounds for bounds";
    default: return "";
  }
}

std::string DeployedFolder(const Request& req) {
  // A nonzero usedeploy points to the deploy subfolder, e.g. folder /m gives /m/deploy.
  return req.usedeploy != 0 ? req.folder + "/deploy" : req.folder;
}

// The model's training min/max string, from its info file (already recovered
// from a fallback by the info read).
std::string InfoMinmax(const std::string& folder, const std::string& algokey) {
  auto text = platform::ReadFile(platform::JoinPath(folder, algokey + "_.info"));
  // Any read or parse failure, or a Minmax that is not a string, gives an empty string.
  if (text.err) return "";
  platform::Json info;
  if (!platform::JsonParse(text.value, info) || !info.is_object()) return "";
  auto it = info.find("Minmax");
  return it != info.end() && it->is_string() ? it->get<std::string>() : "";
}

platform::Result<double> ReadStat(const std::string& path) {
  platform::Result<double> r;
  auto text = platform::ReadFile(path);
  if (text.err) {
    r.err = text.err;
    return r;
  }
  char* end = nullptr;
  r.value = std::strtod(text.value.c_str(), &end);
  // The whole file must be one finite number, so empty text or any trailing text, even a newline,
  // is an error.
  if (text.value.empty() || *end != '\0' || !std::isfinite(r.value))
    r.err = platform::Error::Of("cannot read " + path + " as a number");
  return r;
}

// Index of the winner: the first of the smallest when minimising, the last of
// the largest otherwise, which is what a stable ascending sort then picking the
// first or the last gives.
bool Better(double candidate, double best, bool minimise) {
  // Using >= means equal scores move the winner later when maximising; e.g. scores 5, 7, 7 pick
  // the third.
  return minimise ? candidate < best : candidate >= best;
}

std::string UserDetails(const Request& req) {
  // Built by hand so members keep this written order, unlike the sorted renders.
  std::string out = "{\"Identifier\":" + platform::JsonQuote(req.identifier);
  out += ",\"Topicid\":" + platform::Int(req.topicid);
  out += ",\"Algokey\":" + platform::JsonQuote(req.algokey);
  out += ",\"CreatedOn\":" + platform::JsonQuote(platform::ShortStamp());
  out += ",\"Unixtime\":" + platform::Int(platform::NowNanos());
  out += ",\"ZOLTHOST\":" + platform::JsonQuote(req.host);
  // ctype 4 and unknown values give an empty description.
  out += ",\"ConstraintType\":" + platform::JsonQuote(ConstraintType(req.ctype));
  out += ",\"Epsilon\":" + platform::Int(req.epsilon);
  out += ",\"StretchBounds\":" + platform::Int(req.stretch);
  out += ",\"Usedeploy\":" + platform::Int(req.usedeploy);
  out += ",\"Fullpathtomodels\":" + platform::JsonQuote(DeployedFolder(req)) + "}";
  return out;
}

std::string OptimizedValues(const Request& req, const std::string& depvar, const Scored& best,
                            const std::vector<std::string>& names) {
  std::string out = "{\"Objective\":";
  out += req.ismin == 1 ? "\"Minimization\"" : "\"Maximization\"";
  // The objective is printed with three decimals; candidate values are pasted raw from best.text,
  // which already holds three-decimal texts.
  out += ",\"ObjectiveFunctionValue\":" + platform::Fixed(best.value, 3);
  out += ",\"DependentVariable\":" + platform::JsonQuote(depvar);
  out += ",\"Model\":" + platform::JsonQuote(req.algokey);
  out += ",\"OptimalValues\":[";
  std::vector<std::string> values = Split(best.text, ',');
  // Names and values pair up by position and stop at the shorter list; e.g. names {x,y} and
  // "1.000,2.000" give [{"x":1.000},{"y":2.000}].
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
    if (i > 0) out += ",";
    out += "{" + platform::JsonQuote(names[i]) + ":" + values[i] + "}";
  }
  return out + "]}";
}

// {"UserDetails":...,"OptimizedValues":...,<members of the statistics>}
std::string ResultJson(const std::string& user, const std::string& optimized, const std::string& stats) {
  std::string out = "{\"UserDetails\":" + user + ",\"OptimizedValues\":" + optimized;
  // Strips the stats object's outer braces and splices its members in; "{}" adds nothing.
  if (stats.size() > 2) out += "," + stats.substr(1, stats.size() - 2);
  return out + "}";
}

}  // namespace

std::vector<std::vector<std::string>> Readcsv(const std::string& path, const std::string& depvar) {
  std::vector<std::vector<std::string>> rows;
  auto text = platform::ReadFile(path);
  if (text.err) return rows;
  lumo::csv::Reader reader(text.value);
  std::vector<std::string_view> fields;
  platform::Error err;
  size_t dep = 0;
  size_t width = 0;
  while (reader.Next(fields, err)) {
    // The first record is the header: it fixes the width every later record must match and locates
    // depvar.
    if (rows.empty()) {
      width = fields.size();
      for (size_t i = 0; i < fields.size(); ++i)
        if (fields[i] == depvar) {
          // If depvar is absent, dep stays 0, so column 0 is dropped here and the next column as
          // the identifier.
          dep = i;
          break;
        }
    } else if (fields.size() != width) {
      return {};  // a ragged file cannot be parsed
    }
    std::vector<std::string> row;
    for (size_t i = 0; i < fields.size(); ++i)
      if (i != dep) row.emplace_back(fields[i]);
    // The first remaining field is dropped from the header too, so names and values stay aligned;
    // e.g. header id,x,y,z with depvar z gives x,y.
    if (!row.empty()) row.erase(row.begin());  // the row-identifier column
    rows.push_back(std::move(row));
  }
  // A reader error discards every row read so far.
  if (err) return {};
  return rows;
}

std::string Getstats(const std::vector<std::vector<std::string>>& rows) {
  std::string stats, cons;
  // Fewer than two rows, meaning no data under the header, give empty arrays.
  if (rows.size() >= 2) {
    const auto& header = rows[0];
    for (size_t k = 0; k < header.size(); ++k) {
      std::vector<double> v;
      v.reserve(rows.size() - 1);
      // A field missing from a short row counts as 0, as does non-numeric text.
      for (size_t r = 1; r < rows.size(); ++r) v.push_back(k < rows[r].size() ? Real(rows[r][k]) : 0);
      double mn = v[0], mx = v[0], sum = 0;
      for (double x : v) {
        mn = std::min(mn, x);
        mx = std::max(mx, x);
        sum += x;
      }
      double mean = sum / static_cast<double>(v.size());
      double std = algoutils::GetStd(v);
      platform::PrintRaw(header[k] + " " + platform::Shortest(mn) + " " + platform::Shortest(mx) + " " +
                         platform::Shortest(std) + "\n");
      std::string name = platform::JsonQuote(header[k]);
      // Each entry after the first gets a comma, keeping both arrays in header order and parallel,
      // which SetBound relies on.
      if (k > 0) {
        stats += ",";
        cons += ",";
      }
      stats += "{\"Variable\":" + name + ",\"Mean\":" + platform::Fixed(mean, 3) +
               ",\"Min\":" + platform::Fixed(mn, 3) + ",\"Max\":" + platform::Fixed(mx, 3) +
               ",\"STD\":" + platform::Fixed(std, 3) + "}";
      cons += "{\"Variable\":" + name + ",\"Min\":" + platform::Fixed(mn, 3) +
              ",\"Max\":" + platform::Fixed(mx, 3) + "}";
    }
  }
  return "{\"DescriptiveStats\":[" + stats + "],\"Constraints\":[" + cons + "]}";
}

std::string setjson(const std::string& json, const std::string& name, const std::string& key,
                    const std::string& value) {
  SortedJson stats;
  // A parse failure or unknown variable returns the input text unchanged; success re-renders it
  // with sorted keys.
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
  // Each item is name:min:max, and an empty or "none" part leaves that bound; e.g. "x:0:none" sets
  // only x's Min to 0. Malformed items and unknown names are skipped.
  for (const std::string& item : Split(constraints, ',')) {
    std::vector<std::string> parts = Split(item, ':');
    if (parts.size() != 3) continue;
    if (!parts[1].empty() && parts[1] != "none") SetBound(stats, parts[0], "Min", Real(parts[1]));
    if (!parts[2].empty() && parts[2] != "none") SetBound(stats, parts[0], "Max", Real(parts[2]));
  }
  return RenderSorted(stats);
}

Drawn floatrandom(int count, long long ctype, long long stretch, const std::string& optimal, double min,
                  double max, double std) {
  // ctype 1 keeps the data bounds; an unknown ctype returns those bounds with no values drawn.
  Drawn d{{}, min, max};
  switch (ctype) {
    case 1: break;
    // E.g. min 2, max 10 and std 3 give [-1, 13].
    case 2: d.lo = min - std; d.hi = max + std; break;
    case 3: {
      double f = static_cast<double>(stretch) / 100.0;
      // Each bound is stretched by a percentage of itself, e.g. stretch 10 with min 20 and max 50
      // gives [18, 55]; a negative min moves toward zero.
      d.lo = min - f * min;
      d.hi = max + f * max;
      break;
    }
    case 4: {
      double c = Real(optimal);
      // Centres on the previous optimum, e.g. stretch 5 around 40 gives [38, 42]; an optimum that
      // reads as 0 gives a zero-width range.
      double delta = static_cast<double>(stretch) / 100.0 * c;
      d.lo = c - delta;
      d.hi = c + delta;
      break;
    }
    default: return d;
  }
  // Reseeds the process-wide generator from the clock, then draws (hi-lo)*U+lo.
  d.values = algoutils::RandFloats(d.lo, d.hi, count);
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
  // Only ctype 4 reads optimal; its n-th field pairs with the n-th variable.
  std::vector<std::string> best = Split(optimal, ',');
  // These are copies, so SetBound's writes to stats during the loop do not disturb the iteration.
  const SortedJson vars = ArrayMember(stats, "DescriptiveStats");
  const SortedJson cons = ArrayMember(stats, "Constraints");
  for (size_t n = 0; n < vars.size(); ++n) {
    // Name and min/max come from Constraints and STD from DescriptiveStats at the same index; a
    // missing constraint entry gives an empty name and bounds of 0.
    const SortedJson& c = n < cons.size() ? cons[n] : SortedJson();
    std::string name = TextMember(c, "Variable");
    Drawn d = floatrandom(count, ctype, stretch, n < best.size() ? best[n] : "", Member(c, "Min"),
                          Member(c, "Max"), Member(vars[n], "STD"));
    // Bounds are stored as their three-decimal texts read back.
    SetBound(stats, name, "Min", Real(platform::Fixed(d.lo, 3)));
    SetBound(stats, name, "Max", Real(platform::Fixed(d.hi, 3)));
    // One column per variable, in stats order, matching names.
    g.columns.push_back(std::move(d.values));
    g.names.push_back(name);
  }
  g.json = RenderSorted(stats);
  return g;
}

platform::Result<double> doplexapredict(const Scorer& scorer, const std::string& text) {
  platform::Result<double> r;
  // With no model, every candidate scores -999 without an error, so a search still completes, with
  // all scores equal.
  if (!scorer.handle.model) {
    r.value = -999;  // a model file name of no known family
    return r;
  }
  auto p = scorer.handle.model->PredictText(text, scorer.minmax, "", true);
  if (p.err) {
    r.err = p.err;
    r.value = -999;
    return r;
  }
  // Rounded to three decimals before the range checks.
  double v = algoutils::ToFixed(p.value, 3);
  if (scorer.logistic) {
    // Probabilities are not compared with a mean; one outside [0, 1] is unusable,
    // as the prediction service treats it.
    r.value = (v < 0 || v > 1) ? 0.5 : v;
  } else {
    r.value = prediction::Checkprediction(v, scorer.ymean, scorer.ystd);
  }
  return r;
}

// Precondition: each of the first ncols columns has at least row+1 values; e.g. row values 1.5 and
// 2 give "1.500,2.000".
std::string CandidateText(const std::vector<std::vector<double>>& columns, size_t row, size_t ncols) {
  std::string text;
  for (size_t c = 0; c < ncols && c < columns.size(); ++c) {
    if (c > 0) text.push_back(',');
    text += platform::Fixed(columns[c][row], 3);
  }
  return text;
}

platform::Result<Scored> epsilonoptimizemain(const std::vector<std::vector<double>>& columns, long long ismin,
                                             const Scorer& scorer, const std::string& best,
                                             const std::string& modelfile) {
  Line(Level::Info, "epsilonoptimizemain");
  platform::Result<Scored> r;
  // The number of fields in the first-round winner fixes how many columns each candidate uses.
  const size_t ncols = Split(best, ',').size();
  const size_t rows = columns.empty() ? 0 : columns[0].size();
  bool found = false;
  for (size_t i = 0; i < rows; ++i) {
    std::string text = CandidateText(columns, i, ncols);
    auto p = doplexapredict(scorer, text);
    // Unlike the first round in Dooptimize, one failed prediction here aborts the whole search.
    if (p.err) {
      Line(Level::Error, "Dooptimize - Cannot generate prediction for " + modelfile);
      r.err = p.err;
      return r;
    }
    double v = algoutils::ToFixed(p.value, 3);
    if (!found || Better(v, r.value.value, ismin == 1)) {
      r.value = {v, std::move(text)};
      found = true;
    }
  }
  // Zero rows give an error rather than a default score.
  if (!found) r.err = platform::Error::Of("no candidates");
  return r;
}

void writetodb(const std::string& algokey, const std::string& result) {
  auto r = zoldb::Opendb("zolt.db", algokey, zoldb::kStoreOptimal, result);
  platform::PrintRaw(r.value + "\n");
}

std::string Dooptimize(std::string& reply, const Request& req) {
  // Logs the line and returns it as the result; reply is changed only on the success path.
  auto fail = [](const std::string& line) {
    Line(Level::Error, line);
    return line;
  };
  Line(Level::Info, "Dooptimize - Getting Optimal algorithm");
  auto info = prediction::ReadInfo(req.algokey, req.usedeploy, req.topicid, req.folder, "");
  if (info.err) return fail("Dooptimize - Getting Optimal algorithm.  Error=" + info.err.text());

  Scorer scorer;
  const auto family = prediction::SelectFamily(info.modelfile, prediction::Order::Optimiser);
  scorer.logistic = family == prediction::Family::Logistic;
  scorer.minmax = InfoMinmax(req.folder, req.algokey);
  // Logistic models and unknown families skip the ymean and ystd files; any other family needs
  // both to read as numbers.
  if (family != prediction::Family::None && !scorer.logistic) {
    auto ymean = ReadStat(platform::JoinPath(req.folder, req.algokey + "_.ymean"));
    auto ystd = ReadStat(platform::JoinPath(req.folder, req.algokey + "_.ystd"));
    if (ymean.err || ystd.err)
      return fail("Dooptimize - Getting Optimal algorithm.  Error=" + (ymean.err ? ymean.err : ystd.err).text());
    scorer.ymean = ymean.value;
    scorer.ystd = ystd.value;
  }

  auto rows = Readcsv(info.csvpath, info.depvar);
  Line(Level::Info, "Dooptimize - Generating stats");
  std::string stats = Getstats(rows);
  stats = checkconstraints(req.constraints, stats);
  Line(Level::Info, "Dooptimize - Checking constraints");

  // First round: kFirstSearchCount candidates per variable, drawn with the request's constraint
  // type.
  Generated first = Generatevars(stats, req.ctype, req.stretch, kFirstSearchCount, "");
  if (first.columns.empty()) return fail("Dooptimize - Generating variables");
  Line(Level::Info, "Dooptimize - Generating variables - pathtomodels=" + req.folder);

  // With no known family no model is opened, so scoring falls back to the -999 sentinel.
  if (family != prediction::Family::None) {
    auto opened = prediction::OpenModel(req.folder, req.usedeploy, info.modelfile, prediction::Order::Optimiser);
    if (opened.err) return fail("Dooptimize - Empty prediction array");
    scorer.handle = opened.value;
  }
  bool found = false;
  Scored best;
  const size_t ncols = first.columns.size();
  // Indexing columns[0] relies on the empty check above; here a failed prediction only skips that
  // candidate.
  for (size_t i = 0; i < first.columns[0].size(); ++i) {
    std::string text = CandidateText(first.columns, i, ncols);
    auto p = doplexapredict(scorer, text);
    if (p.err) continue;
    double v = algoutils::ToFixed(p.value, 3);
    if (!found || Better(v, best.value, req.ismin == 1)) {
      best = {v, std::move(text)};
      found = true;
    }
  }
  if (!found) return fail("Dooptimize - Empty prediction array");

  // Second round: ctype 4 around the first winner, using epsilon as the percentage width;
  // first.json's bounds, already the first-round ranges, are rewritten to the narrower ones.
  Generated second = Generatevars(first.json, 4, req.epsilon, kSecondSearchCount, best.text);
  std::string user = UserDetails(req);
  Line(Level::Info, "Dooptimize - Optimizing...");
  // Only the second round's winner is reported, even if a first-round score was better.
  auto final = epsilonoptimizemain(second.columns, req.ismin, scorer, best.text, info.modelfile);
  if (final.err) return fail("Dooptimize - Cannot generate data for otimization");

  // second.json's Constraints therefore show the final search ranges.
  std::string result = ResultJson(user, OptimizedValues(req, info.depvar, final.value, second.names), second.json);
  platform::PrintRaw(result + "\n");
  reply += result;
  Line(Level::Info, "Dooptimize - Completed - writing results to DB");
  writetodb(req.algokey, result);
  return "Optimization Details: Objective=" + std::string(req.ismin == 1 ? "Minimization" : "Maximization") +
         ", ObjectiveFunctionValue=" + platform::Fixed(final.value.value, 3) +
         ", DependentVariable=" + info.depvar + ", Model=" + req.algokey;
}

}  // namespace mainzol::zoltoptimize
