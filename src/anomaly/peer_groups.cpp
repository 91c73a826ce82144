/*
 * Builds peer groups (reference values) from observed field columns and scores new observations
 * against them, ending in a per-field anomaly count and an overall risk map. Flags text is first
 * parsed into a FlagsMap keyed by field key (ParseTrainingFlags for training, ParseScoringFlags
 * for scoring), and TrainingMethods or ScoringMethods mark the fields that use the robust method.
 * Peergroupanalysis keeps, for each numeric column, the values that survive a z-score pass and sit
 * near the mean, and for each text column the words that repeat often; robust fields keep the
 * newest values or their word counts instead. ScoreObservations tests each value against its
 * field's peers (or a fitted robust model), turns the per-peer marks into a local score, and
 * RiskMap combines the fields' anomaly shares under the "Grand" rule. Console output of one
 * operation collects in a Lines buffer, and a Run holds the state shared by one scoring pass.
 */
#include "anomaly/peer_groups.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "learners/numerics.h"
#include "anomaly/robust.h"
#include "anomaly/text_similarity.h"
#include "anomaly/zscore.h"
#include "platform/consolelog.h"
#include "platform/numfmt.h"
#include "platform/parse.h"

namespace zolt::anomaly::peer_groups {
namespace {

using platform::Fixed;
using platform::Level;
using platform::Shortest;

// Console lines of one operation, written in large blocks: a field of 100,000
// values prints 100,000 lines, and one write per line would cost more than the
// analysis. Lines keep their own time stamps; the block is written before any
// other module prints and when the operation ends.
class Lines {
 public:
  Lines() = default;
  // Copying is refused because two objects would then hold the same buffered text and each would
  // print it when destroyed.
  Lines(const Lines&) = delete;
  Lines& operator=(const Lines&) = delete;
  // Flushing in the destructor prints whatever is still buffered on every exit path, early returns
  // included.
  ~Lines() { Flush(); }

  void Info(std::string_view message) { Line(Level::Info, message); }
  void Warn(std::string_view message) { Line(Level::Warn, message); }
  // Drops every later line (scoring a stream message by message).
  void Silence() { quiet_ = true; }
  // A plain line (data dumps), no stamp or brackets.
  void Plain(std::string_view text) {
    // Once Silence has been called, no further text enters the buffer, so nothing more is ever
    // printed by this object.
    if (quiet_) return;
    buf_ += text;
    buf_ += '\n';
    FlushWhenFull();
  }
  // Dumps whose size grows with values x peers: printed only with debug lines on.
  static bool Detailed() { return platform::DebugLines(); }
  // Writes the whole buffer in one PrintRaw call and empties it; an empty buffer is not written at
  // all.
  void Flush() {
    if (!buf_.empty()) platform::PrintRaw(buf_);
    buf_.clear();
  }

 private:
  // The time stamp is formatted when the line is buffered, not when the block is written, so it
  // records when the event happened.
  void Line(Level level, std::string_view message) {
    if (quiet_) return;
    buf_ += platform::FormatLine(level, platform::Stamp::Long, message);
    FlushWhenFull();
  }
  // The limit is 1 << 16 = 65,536 bytes; the buffer is written as soon as it reaches that size, so
  // a long run prints in blocks of about that length.
  void FlushWhenFull() {
    if (buf_.size() >= (1u << 16)) Flush();
  }
  std::string buf_;
  bool quiet_ = false;
};

// ---- small text rules -------------------------------------------------------

using text_similarity::Upper;
using text_similarity::Words;

// Only ASCII letters change; any other byte, including bytes of multi-byte characters, is returned
// as it is, so every case-insensitive comparison in this file is ASCII-only.
char LowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerChar(c);
  return out;
}

// The same six characters that isspace accepts in the C locale, checked directly so the result
// never depends on the current locale.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Always returns at least one piece: an empty text gives one empty piece, "a,,b" gives "a", "" and
// "b", and a trailing separator gives an empty last piece. The pieces are views into `text`, which
// must outlive them.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = text.find(sep, start);
    out.push_back(text.substr(start, at == std::string_view::npos ? text.npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A flags number; anything that is not a finite decimal reads as 0.
double Number(std::string_view text) { return learners::numerics::ParseFiniteDecimal(text).value_or(0); }

// One "key<op>value" item of a flags entry. The key is the text before the first
// operator character of `ops`; an item without one has no operator.
struct Item {
  std::string_view key;
  char op = 0;
  std::string_view value;
};
// Only the key is trimmed; the value keeps its spaces. With ops "=<>", "v1>100" gives key "v1", op
// '>' and value "100", while "lag=5" with ops "=" gives key "lag", op '=' and value "5".
Item ParseItem(std::string_view item, std::string_view ops) {
  size_t at = item.find_first_of(ops);
  if (at == std::string_view::npos) return {Trim(item), 0, {}};
  return {Trim(item.substr(0, at)), item[at], item.substr(at + 1)};
}

// The first item whose key is `key` (ignoring case) with one of the operators `want`.
const Item* FindItem(const std::vector<Item>& items, std::string_view key, std::string_view want = "=") {
  // Items without an operator never match, and only the first match counts, so a repeated key in
  // one entry is ignored after its first occurrence.
  for (const Item& it : items)
    if (it.op != 0 && want.find(it.op) != std::string_view::npos && EqualsIgnoreCase(it.key, key)) return &it;
  return nullptr;
}

// With topic id 3 the name "amount" becomes "topicid3_amount"; NameOfKey strips that prefix again.
// kNoTopicId leaves the name unchanged.
std::string FieldKey(std::string_view name, int topicid) {
  if (topicid == kNoTopicId) return std::string(name);
  return "topicid" + platform::Int(topicid) + "_" + std::string(name);
}

// A field entry's "method" item: robust marks the field key, any other value (a later
// entry for the same key included) leaves the specified method.
void NoteMethod(const std::vector<Item>& items, int topicid, Methods& out) {
  // An entry without a "topic" item says nothing about any field and leaves the map unchanged.
  const Item* topic = FindItem(items, "topic");
  if (!topic) return;
  const std::string key = FieldKey(topic->value, topicid);
  const Item* method = FindItem(items, "method");
  // The method value is trimmed and compared ignoring case, so " Robust" marks the field as well.
  if (method && EqualsIgnoreCase(Trim(method->value), "robust"))
    out[key] = Method::Robust;
  else
    out.erase(key);
}

// ---- data dumps -------------------------------------------------------------

std::string Dump(const std::vector<double>& v) {
  // Numbers are written in their shortest form, separated by single spaces: {1.5, 2} prints as
  // "[1.5 2]".
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    platform::AppendShortest(out, v[i]);
  }
  return out + "]";
}
std::string Dump(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    out += v[i];
  }
  return out + "]";
}
// Serves both number and text columns, because Dump is overloaded for each value vector type; map
// order gives the print order.
template <typename Map>
std::string DumpMap(const Map& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    out += k + ": " + Dump(v);
  }
  return out + "}";
}

// ---- peer-group training ----------------------------------------------------

constexpr const char* kNumericRatiosHead =
    "NUMERIC DATA DISTANCE RATIOS (smaller the number - the more closer the value is to the "
    "centroid - closer values will be added to peer group):";
constexpr const char* kStringRatiosHead =
    "STRING DATA DISTANCE RATIOS (smaller the number - the more closer the value is to the "
    "centroid - closer values will be added to peer group):";

// t = d / sqrt(d / (n - 1)) with d = (a - b)^2; 0 when the root's argument is not
// positive or t is infinite. Ratios are t / sum(t), all 0 when the sum is 0.
void DistanceRatios(std::span<const double> points, double from, std::vector<double>& out) {
  // For n > 1 and d > 0, t equals |a - b| * sqrt(n - 1), so each ratio is that point's distance
  // divided by the sum of all distances. Points {1, 3} seen from 2 give t = 1 and 1, ratios 0.5
  // and 0.5. With a single point n - 1 is 0, q is infinite or not a number, and every ratio comes
  // out 0; an empty span gives an empty output.
  out.resize(points.size());
  const double nm1 = static_cast<double>(points.size()) - 1;
  double sum = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    const double d = (from - points[i]) * (from - points[i]);
    const double q = d / nm1;
    double t = q > 0 ? d / std::sqrt(q) : 0;
    // A distance large enough to overflow would make the sum infinite and turn every other ratio
    // into 0 or NaN, so such a term counts as 0.
    if (std::isinf(t)) t = 0;
    out[i] = t;
    sum += t;
  }
  // When every point equals `from`, the sum is 0 and all ratios are 0, so every point passes any
  // non-negative threshold.
  for (double& t : out) t = sum != 0 ? t / sum : 0;
}

// "5" -> 5; anything not written as digits ("5.0", "+5", " 5") -> none; too many
// digits -> LLONG_MAX.
std::optional<long long> WholeNumber(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const auto v = platform::ParseDigits(text);
  if (!v || *v > static_cast<unsigned long long>(LLONG_MAX)) return LLONG_MAX;
  return static_cast<long long>(*v);
}

// Outliers flagged by the z-score are dropped first, then each remaining value's distance ratio to
// their mean is compared with `thresh`. Kept {1, 2, 3} have mean 2 and ratios 0.5, 0 and 0.5, so a
// threshold of 0.3 keeps only 2. Ratios never exceed 1, so any threshold of 1 or more keeps every
// remaining value.
std::vector<double> PeerNumbers(Lines& lines, const std::vector<double>& observation, double thresh, long long lag,
                                double zthresh, double influence, std::string_view topic) {
  // A lag below 1 or above the number of observations is refused before the z-score runs, and the
  // field then has no peers.
  if (lag < 1 || static_cast<unsigned long long>(lag) > observation.size()) {
    lines.Warn("getpeergroupnumber Topic=" + std::string(topic) + " lag=" + platform::Int(lag) +
               " must be between 1 and the " + platform::Int(static_cast<long long>(observation.size())) +
               " observations - No peers");
    return {};
  }
  // Buffered lines are written out first, so on the console they appear before the z-score's own
  // line rather than after it.
  lines.Flush();  // the z-score prints its own line
  const std::vector<int> signals = anomaly::zscore::ZScore(observation, lag, zthresh, influence);
  std::vector<double> kept;
  kept.reserve(observation.size());
  for (size_t i = 0; i < observation.size(); ++i) {
    // One signal per observation is read; a zero signal keeps the value, any other signal removes
    // it as an outlier.
    if (signals[i] == 0) {
      kept.push_back(observation[i]);
      continue;
    }
    lines.Info("getpeergroupnumber performing z-score analysis..found outlier:");
    lines.Plain(" Removed=" + Shortest(observation[i]) + "]");
  }
  double centre = 0;
  for (double v : kept) centre += v;
  centre /= static_cast<double>(kept.size());
  std::vector<double> ratios;
  DistanceRatios(kept, centre, ratios);
  lines.Plain(kNumericRatiosHead);
  lines.Plain(Dump(ratios));
  std::vector<double> peers;
  const std::string tail = ",User threshold=" + Fixed(thresh, 4) + ",Topic=" + std::string(topic);
  for (size_t i = 0; i < kept.size(); ++i) {
    if (ratios[i] <= thresh) {
      peers.push_back(kept[i]);
      lines.Info("getpeergroupnumber PEER GROUP MEMBER FOUND:Ratio=" + Fixed(ratios[i], 4) + tail +
                 ",Value=" + Fixed(kept[i], 3));
    } else {
      lines.Info("getpeergroupnumber REMOVED Value From Numeric Array - Does Not Meet Threshold: Ratio=" +
                 Fixed(ratios[i], 4) + tail + ",value=" + Fixed(kept[i], 4));
    }
  }
  return peers;
}

// A robust field's reference: its observations in order, the newest that count.
std::vector<double> RobustReference(Lines& lines, const std::vector<double>& values, const std::string& line) {
  const size_t keep = std::min(values.size(), robust::kMaxReference);
  lines.Info(line + " - robust reference of " + platform::Int(static_cast<long long>(keep)) + " values");
  return std::vector<double>(values.end() - static_cast<long>(keep), values.end());
}

// A column with no flags entry gets no output key at all, whereas a column with fewer than 5
// values gets an empty peer list, so that scoring still sees the field. Robust fields are handled
// before the settings check and therefore need no numeric settings.
NumberColumns PgaInto(Lines& lines, const NumberColumns& mapnum, const FlagsMap& flagsmap, const Methods& methods) {
  lines.Info("pga analysing...numeric stream");
  lines.Info("pga Flagsmaps:");
  lines.Plain(DumpMap(flagsmap));
  NumberColumns out;
  for (const auto& [key, values] : mapnum) {
    const std::string line = "pga analysing...numeric stream, Fieldname=" + key;
    lines.Info(line);
    auto flags = FindField(flagsmap, key);
    if (flags == flagsmap.end()) continue;
    if (values.size() < 5) {
      lines.Info(line + " - No peers");
      out[key] = {};
      continue;
    }
    // The method is looked up under the flags key that was found, which can differ from the column
    // key.
    if (IsRobust(methods, flags->first)) {
      out[key] = RobustReference(lines, values, line);
      continue;
    }
    const auto& f = flags->second;
    // The training list is [type, threshnumber, lag, zthresh, influence]; indexes 1 to 4 are read
    // below.
    if (f.size() < 5) {
      lines.Warn(line + " - no numeric settings (threshnumber, lag, zthresh, influence) in the flags");
      continue;
    }
    // The lag must be written as digits only, so "5.0" or " 5" is refused here instead of being
    // truncated.
    auto lag = WholeNumber(f[2]);
    if (!lag) {
      lines.Warn(line + " - lag=" + f[2] + " is not a whole number - No peers");
      out[key] = {};
      continue;
    }
    out[key] = PeerNumbers(lines, values, Number(f[1]), *lag, Number(f[3]), Number(f[4]), key);
  }
  return out;
}

// A word's ratio is 1 minus its share of all words, so frequent words have small ratios and become
// peers when the ratio is at most `thresh`. "A A A B" gives A 1 - 3/4 = 0.25 and B 0.75; with a
// threshold of 0.5 only A is a peer. An empty text has no words and no peers. Peers come out in
// byte order of the words.
Repetition RepetitionInto(Lines& lines, std::string_view st, double thresh, std::string_view topic) {
  Repetition r;
  const std::vector<std::string> words = Words(st);
  for (const auto& w : words) ++r.counts[w];
  const double total = static_cast<double>(words.size());
  std::map<std::string, std::vector<double>> ratios;
  // Each ratio is wrapped in a one-element vector so that DumpMap can print the map like a column
  // map.
  for (const auto& [w, n] : r.counts) ratios[w] = {1 - n / total};
  lines.Plain(kStringRatiosHead);
  lines.Plain(DumpMap(ratios));
  const std::string tail = ",User threshold=" + Fixed(thresh, 4) + ",Topic=" + std::string(topic);
  for (const auto& [w, rv] : ratios) {
    if (rv[0] <= thresh) {
      r.peers.push_back(w);
      lines.Info("repetition PEER GROUP MEMBER FOUND:Ratio=" + Fixed(rv[0], 4) + tail + ",Value=" + w);
    } else {
      lines.Info("repetition REMOVED Value From String Array - Does Not Meet Threshold: Ratio=" + Fixed(rv[0], 4) +
                 tail + ",value=" + w);
    }
  }
  lines.Plain("PEER GROUP Found:");
  lines.Plain(Dump(r.peers));
  return r;
}

// A robust text field's reference: every distinct word (byte order) and its count.
std::vector<std::string> RobustWords(Lines& lines, const std::string& joined, const std::string& line,
                                     std::map<std::string, long long>& counts) {
  for (auto& w : Words(joined)) ++counts[w];
  lines.Info(line + " - robust reference of " + platform::Int(static_cast<long long>(counts.size())) + " words");
  std::vector<std::string> words;
  for (const auto& [w, n] : counts) words.push_back(w);
  return words;
}

// Fewer than 3 texts gives an empty peer list. Otherwise the non-empty texts are joined with
// single spaces and upper-cased before words are counted, so words are compared without regard to
// case and empty texts add nothing.
TextColumns PgastringInto(Lines& lines, const TextColumns& mapstring, const FlagsMap& flagsmap, const Methods& methods,
                          WordCounts& counts) {
  lines.Info("pgastring analysing...string stream");
  TextColumns out;
  for (const auto& [key, texts] : mapstring) {
    const std::string line = "pgastring analysing...string stream, Fieldname=" + key;
    lines.Info(line);
    auto flags = FindField(flagsmap, key);
    if (flags == flagsmap.end()) continue;
    if (texts.size() < 3) {
      lines.Info(line + " No peers found");
      out[key] = {};
      continue;
    }
    const bool isrobust = IsRobust(methods, flags->first);
    // Robust fields use word counts rather than a threshold, so only fields using the peer rule
    // need the threshnumber item.
    if (flags->second.size() < 2 && !isrobust) {
      lines.Warn(line + " - no threshnumber in the flags");
      continue;
    }
    std::string joined;
    for (const auto& t : texts) {
      if (t.empty()) continue;
      if (!joined.empty()) joined += ' ';
      joined += t;
    }
    if (isrobust) {
      out[key] = RobustWords(lines, Upper(joined), line, counts[key]);
      continue;
    }
    out[key] = RepetitionInto(lines, Upper(joined), Number(flags->second[1]), key).peers;
  }
  return out;
}

// ---- scoring ----------------------------------------------------------------

// A scoring field list read by position: [type, combination, rule..., contains, tag, score].
struct FieldRule {
  std::string combination;
  std::string ruletag;              // number rule tag, or text rule tag ("orstr" for a plain v2)
  std::optional<double> bound;      // numbers: the v1 value, none for valueany
  std::vector<std::string> values;  // texts: the v2 value list
  bool contains = true;
  std::string scoretag;
  double score = 0;
};

bool IsNumberTag(std::string_view t) {
  return t == "valueany" || t == "valueequal" || t == "valuegreaterthan" || t == "valuelessthan";
}

// The last three items are always contains, score tag and score; the rule starts at index 2. A
// numeric list needs at least seven items (a tag and its value) and its tag must be one of the
// four number tags. For ["string", "or", "orstr", "cash", "card", "1", "scoregreaterthan", "0.5"],
// n is 8, contains reads "1", and the values are the items at indexes 3 and 4. A valueany rule on
// text has no values and leaves the verdict to the similarity mark alone.
std::optional<FieldRule> ReadRule(const std::vector<std::string>& list, bool numeric) {
  if (list.size() < (numeric ? 7u : 6u)) return std::nullopt;
  FieldRule r;
  const size_t n = list.size();
  r.combination = list[1];
  r.contains = Number(list[n - 3]) == 1;
  r.scoretag = list[n - 2];
  r.score = Number(list[n - 1]);
  r.ruletag = list[2];
  if (numeric) {
    if (!IsNumberTag(r.ruletag)) return std::nullopt;
    if (r.ruletag != "valueany") r.bound = Number(list[3]);
    return r;
  }
  if (r.ruletag == "valueany") return r;
  // "orstr"/"andstr" head their values; a plain v2 value is itself a one-item list.
  const size_t first = (r.ruletag == "orstr" || r.ruletag == "andstr") ? 3 : 2;
  if (first == 2) r.ruletag = "orstr";
  for (size_t i = first; i + 3 < n; ++i) r.values.push_back(list[i]);
  return r;
}

// Any combination other than "and" or "or" (ignoring case) sets `known` to false and returns 0, so
// callers can tell a failed test from an unusable rule.
int Combine(std::string_view combination, bool valuetest, bool mark, bool& known) {
  known = true;
  if (EqualsIgnoreCase(combination, "and")) return valuetest && mark;
  if (EqualsIgnoreCase(combination, "or")) return valuetest || mark;
  known = false;
  return 0;
}

// The greater and less tests include the bound, so valuegreaterthan 100 passes 100; valueany and
// any unknown tag fail.
bool ValueTest(std::string_view tag, double v, double bound) {
  if (tag == "valuegreaterthan") return v >= bound;
  if (tag == "valuelessthan") return v <= bound;
  if (tag == "valueequal") return v == bound;
  return false;
}

// Ratios are taken from the test value to every peer, and a peer is marked when its ratio is at
// least `sc`; the score tag only appears in the printout. With "and" or "or" and no bound, the
// local results are the marks themselves; with a bound, each mark is combined with the one value
// test. Any other combination leaves the local results empty. Peers {10, 20, 30} and test value 40
// give distances 30, 20, 10, ratios 0.5, 0.333, 0.167; sc 0.3 marks the first two, a local score
// of 0.667.
void TestNumber(Lines& lines, std::string_view topic, std::span<const double> peers, double tv,
                std::optional<double> bound, double sc, std::string_view valuetag, std::string_view scoretag,
                std::string_view combination, PeerTest& out) {
  lines.Info("Testnumpeers");
  DistanceRatios(peers, tv, out.ratios);
  out.local.clear();
  const bool isand = EqualsIgnoreCase(combination, "and");
  const bool isor = EqualsIgnoreCase(combination, "or");
  if (isand || isor) {
    out.local.resize(peers.size());
    const bool vt = bound && ValueTest(valuetag, tv, *bound);
    for (size_t i = 0; i < peers.size(); ++i) {
      const bool mark = out.ratios[i] >= sc;
      out.local[i] = !bound ? mark : isand ? (vt && mark) : (vt || mark);
    }
  }
  if (!Lines::Detailed()) return;
  std::vector<double> marks(peers.size());
  for (size_t i = 0; i < peers.size(); ++i) marks[i] = out.ratios[i] >= sc;
  lines.Plain("TOPICNAME=" + std::string(topic) + "\nPEERS=" + Dump(std::vector<double>(peers.begin(), peers.end())) +
              "\nTESTVALUE=" + Shortest(tv) + "\nSCORELESSGREATER=" + std::string(scoretag) +
              "\nTHRESHOLDTEST=" + Shortest(sc) + "\nTDISTS=" + Dump(out.ratios) + "\nTV=" + Dump(marks) +
              "\nTHRESHOLDVALUENUM=" + Shortest(bound.value_or(-999999999)));
}

// Returns 1 when at least one listed value matches: as a substring ignoring case when
// `iscontains`, else as the whole text ignoring case. Only valueany is treated differently (always
// 0); any other tag needs just one match.
int CheckValues(Lines& lines, bool iscontains, std::string_view testvalue, std::string_view typeorandstr,
                const std::vector<std::string>& threshstrs) {
  if (EqualsIgnoreCase(typeorandstr, "valueany")) return 0;
  int any = 0;
  for (const auto& v : threshstrs) {
    lines.Info("checkvaluesstring Checking User value=\"" + Upper(v) + "\" Against Test Value=\"" + Upper(testvalue) +
               "\"");
    // An empty listed value (a stray "|") would be contained in every text.
    if (v.empty()) continue;
    if (iscontains ? Contains(testvalue, v) : EqualsIgnoreCase(testvalue, v)) any = 1;
  }
  return any;
}

// The two vectors run in parallel: index i of both describes the same peer.
struct PreparedPeers {
  std::vector<std::string> words;  // upper case
  std::vector<anomaly::text_similarity::Bigrams> bigrams;
};
// Upper-casing and bigram preparation are done once per field, so each test text only prepares its
// own words.
PreparedPeers Prepare(const std::vector<std::string>& peers) {
  PreparedPeers p;
  for (const auto& w : peers) {
    p.words.push_back(Upper(w));
    p.bigrams.push_back(anomaly::text_similarity::PrepareBigrams(p.words.back()));
  }
  return p;
}

// Each word of the test text is compared with every peer; a word counts as known when some peer's
// similarity exceeds 0.8, and the mark is set as soon as one word is unknown. `ratios` collects
// words x peers similarities in that order. Without value rules the local result is the mark
// alone; with them it is the mark combined with CheckValues, and an unknown combination leaves the
// local results empty.
void TestText(Lines& lines, std::string_view topic, const PreparedPeers& peers, std::string_view testvalue,
              const FieldRule& rule, PeerTest& out) {
  lines.Info("Teststringpeers");
  std::vector<std::string> words = Words(Upper(testvalue));
  if (words.empty()) words.emplace_back();  // an empty text resembles no peer
  out.ratios.clear();
  out.local.clear();
  const bool detailed = Lines::Detailed();
  bool mark = false;
  for (const auto& word : words) {
    const anomaly::text_similarity::Bigrams b = anomaly::text_similarity::PrepareBigrams(word);
    bool known = false;
    for (size_t i = 0; i < peers.words.size(); ++i) {
      const float s = anomaly::text_similarity::Similarity(peers.bigrams[i], b);
      out.ratios.push_back(s);
      if (s > 0.8f) known = true;
      if (detailed)
        lines.Info("Teststringpeers Compare String TestValue=" + word + " with PeerValue=" + peers.words[i] +
                   " SimilarityRatio=" + Fixed(s, 3));
    }
    if (!known) mark = true;
  }
  if (detailed)
    lines.Plain("TOPICNAME=" + std::string(topic) + "\nPEERS=" + Dump(peers.words) +
                "\nTESTVALUE=" + std::string(testvalue) + "\nSCORELESSGREATER=" + rule.scoretag +
                "\nTHRESHOLDTEST=" + Shortest(rule.score) + "\nTDISTS=" + Dump(out.ratios) +
                "\nTV=" + (mark ? "[1]" : "[0]") + "\nTHRESHVALUESTRING=" + Dump(rule.values));
  if (rule.values.empty()) {
    out.local.push_back(mark);
    return;
  }
  const int c = CheckValues(lines, rule.contains, testvalue, rule.ruletag, rule.values);
  bool known = false;
  const int r = Combine(rule.combination, c == 1, mark, known);
  if (known) out.local.push_back(r);
}

// Returns the mean of the local results; an empty list gives NaN, and since NaN >= threshold is
// false, a value with no local results is never reported.
double LocalScore(Lines& lines, std::string_view topic, const std::vector<double>& mi) {
  lines.Info("computelocalscore");
  if (Lines::Detailed()) {
    std::string s = "Local Scores for " + std::string(topic) + ":";
    for (double v : mi) s += ' ' + Shortest(v);
    lines.Plain(s);
  }
  if (mi.empty()) return std::nan("");
  double sum = 0;
  for (double v : mi) sum += v;
  return sum / static_cast<double>(mi.size());
}

// Only the prefix of the report; each caller appends the tested value and its own wording.
std::string FoundLine(double s, double threshold, std::string_view key) {
  return "Checkanomaly FOUND Anomaly with Score=" + Fixed(s, 2) + " >= " + Fixed(threshold, 2) +
         " in Topic=" + std::string(key) + " with Test Value=";
}

// A missing field yields a reference to one static empty value, so callers can iterate over the
// result without a check and the reference stays valid.
template <typename Map>
const typename Map::mapped_type& FieldValues(const Map& m, std::string_view key) {
  static const typename Map::mapped_type kNone{};
  auto it = FindField(m, key);
  return it == m.end() ? kNone : it->second;
}

// Per-run state of ScoreObservations.
struct Run {
  double threshold = 0.7;
  Lines lines;
  LocalResults mainrisk;
  std::map<std::string, FieldShare> numshares, wordshares;
  AnomalyResults results;
};

// The counts of one scored field: its share for the risk and the reply's counts.
void CountField(Run& run, const std::string& key, int anomalies, size_t tests, bool numeric) {
  (numeric ? run.numshares : run.wordshares)[key] = {anomalies, static_cast<int>(tests)};
  run.results.test_counts[key] = static_cast<int>(tests);
  run.results.anomaly_counts[key] = anomalies;
}

// A field without peers has its values counted as tests but none scored, which makes its anomaly
// share 0.
void ScoreNumberField(Run& run, const std::string& key, const FieldRule& rule, const NumberColumns& tests,
                      const NumberColumns& peersmap) {
  const auto& values = FieldValues(tests, key);
  const auto& peers = FieldValues(peersmap, key);
  run.results.numeric_peers[key] = peers;
  std::vector<double> anomalies;
  PeerTest pt;
  if (!peers.empty()) {
    for (double v : values) {
      TestNumber(run.lines, key, peers, v, rule.bound, rule.score, rule.ruletag, rule.scoretag, rule.combination, pt);
      run.mainrisk[key] = pt.local;
      const double s = LocalScore(run.lines, key, pt.local);
      // With the example of TestNumber, a local score of 0.667 stays below the default threshold
      // of 0.7 and the value is not reported.
      if (s >= run.threshold) {
        anomalies.push_back(v);
        run.lines.Info(FoundLine(s, run.threshold, key) + Fixed(v, 3) + " is likely an anomaly to investigate.");
      }
    }
  }
  CountField(run, key, static_cast<int>(anomalies.size()), values.size(), true);
  // When no value was flagged, the field's list holds the single kNoNumericAnomaly value instead
  // of being empty.
  run.results.anomalous_numbers[key] = anomalies.empty() ? std::vector<double>{kNoNumericAnomaly} : anomalies;
}

void ScoreTextField(Run& run, const std::string& key, const FieldRule& rule, const TextColumns& tests,
                    const TextColumns& peersmap) {
  const auto& texts = FieldValues(tests, key);
  const auto& peers = FieldValues(peersmap, key);
  run.results.word_peers[key] = peers;
  std::vector<std::string> anomalies;
  if (!peers.empty()) {
    const PreparedPeers prepared = Prepare(peers);
    PeerTest pt;
    for (const auto& t : texts) {
      TestText(run.lines, key, prepared, t, rule, pt);
      run.mainrisk[key] = pt.local;
      const double s = LocalScore(run.lines, key, pt.local);
      if (s >= run.threshold) {
        anomalies.push_back(t);
        run.lines.Info(FoundLine(s, run.threshold, key) + "\"" + t + "\" is likely an anomaly to investigate.");
      }
    }
  }
  CountField(run, key, static_cast<int>(anomalies.size()), texts.size(), false);
  run.results.anomalous_texts[key] = anomalies.empty() ? std::vector<std::string>{kNoTextAnomaly} : anomalies;
}

// ---- robust fields ------------------------------------------------------------

// The verdict of a robust field: the scorer's, combined with a value rule the way
// the peer mark is ("and" / "or"); an unknown combination never alarms, as the
// peer test gives it no local results.
bool RobustVerdict(const FieldRule& rule, bool valuetest, bool hasrule, bool scored, bool& known) {
  // Without a value bound the scorer's verdict stands alone, but only under "and" or "or"; any
  // other combination reports nothing.
  if (!hasrule) {
    known = EqualsIgnoreCase(rule.combination, "and") || EqualsIgnoreCase(rule.combination, "or");
    return known && scored;
  }
  return Combine(rule.combination, valuetest, scored, known) == 1;
}

// The scorer returns one verdict per value, read by index. An unusable model reports no anomalies
// and leaves the field's risk entry unset, yet an explanation is still stored for every value.
// When the combination is unknown, the risk entry is emptied so the field does not count as having
// results.
void ScoreNumbersAgainst(Run& run, const std::string& key, const FieldRule& rule, const std::vector<double>& values,
                         const robust::NumberModel& model) {
  const auto verdicts = robust::ScoreNumbers(model, values, run.threshold);
  std::vector<double> anomalies;
  auto& explained = run.results.explanations[key];
  for (size_t i = 0; i < values.size(); ++i) {
    const robust::NumberVerdict& v = verdicts[i];
    bool known = false;
    const bool anomalous =
        robust::Usable(model) &&
        RobustVerdict(rule, rule.bound && ValueTest(rule.ruletag, values[i], *rule.bound), rule.bound.has_value(),
                      v.anomalous, known);
    if (robust::Usable(model)) run.mainrisk[key] = known ? std::vector<double>{anomalous ? 1.0 : 0.0} : std::vector<double>{};
    if (anomalous) {
      anomalies.push_back(values[i]);
      run.lines.Info(FoundLine(v.score, run.threshold, key) + Fixed(values[i], 3) +
                     " is likely an anomaly to investigate. Reason=" + v.reason);
    }
    Explanation e;
    e.value = values[i];
    e.score = v.score;
    e.anomalous = anomalous;
    e.typical = v.typical;
    e.low = v.low;
    e.high = v.high;
    e.reason = v.reason;
    explained.push_back(std::move(e));
  }
  CountField(run, key, static_cast<int>(anomalies.size()), values.size(), true);
  run.results.anomalous_numbers[key] = anomalies.empty() ? std::vector<double>{kNoNumericAnomaly} : anomalies;
}

// The stored peers are the robust reference kept at training; the model is fitted from them on
// every scoring call.
void ScoreNumberFieldRobust(Run& run, const std::string& key, const FieldRule& rule, const NumberColumns& tests,
                            const NumberColumns& peersmap) {
  const auto& peers = FieldValues(peersmap, key);
  run.results.numeric_peers[key] = peers;
  const robust::NumberModel model = robust::FitNumbers(peers);
  run.lines.Info("Checkanomaly Topic=" + key + " method=robust reference=" +
                 platform::Int(static_cast<long long>(model.n)) + " period=" +
                 platform::Int(static_cast<long long>(model.period)) + " typical spread=" + Shortest(model.sigma));
  ScoreNumbersAgainst(run, key, rule, FieldValues(tests, key), model);
}

// A robust text reference: the counts published with the peer group, else each
// peer word once.
robust::TextModel TextReference(const std::vector<std::string>& peers, const std::map<std::string, long long>* counts) {
  if (!counts || counts->empty()) return robust::FitWords(peers);
  robust::TextModel m;
  for (const auto& [word, n] : *counts) {
    if (n <= 0) continue;
    m.counts[Upper(word)] += n;
    m.total += n;
  }
  return m;
}

// A model with a total of zero never flags a text and leaves the risk entry unset. `known` starts
// true so that texts without value rules always leave a result of 1 or 0 in the risk entry.
void ScoreTextsAgainst(Run& run, const std::string& key, const FieldRule& rule, const std::vector<std::string>& texts,
                       const robust::TextModel& model) {
  const auto verdicts = robust::ScoreTexts(model, texts, run.threshold);
  std::vector<std::string> anomalies;
  auto& explained = run.results.explanations[key];
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string& t = texts[i];
    const robust::TextVerdict& v = verdicts[i];
    // As in the peer test, a text without value rules is judged by the scorer alone.
    const bool hasrule = !rule.values.empty();
    const bool valuetest = hasrule && CheckValues(run.lines, rule.contains, t, rule.ruletag, rule.values) == 1;
    bool known = !hasrule;
    const bool anomalous =
        model.total > 0 && (hasrule ? RobustVerdict(rule, valuetest, true, v.anomalous, known) : v.anomalous);
    if (model.total > 0) run.mainrisk[key] = known ? std::vector<double>{anomalous ? 1.0 : 0.0} : std::vector<double>{};
    if (anomalous) {
      anomalies.push_back(t);
      run.lines.Info(FoundLine(v.score, run.threshold, key) + "\"" + t +
                     "\" is likely an anomaly to investigate. Reason=" + v.reason);
    }
    Explanation e;
    e.numeric = false;
    e.text = t;
    e.score = v.score;
    e.anomalous = anomalous;
    e.typical_text = v.typical;
    e.share = v.share;
    e.reason = v.reason;
    explained.push_back(std::move(e));
  }
  CountField(run, key, static_cast<int>(anomalies.size()), texts.size(), false);
  run.results.anomalous_texts[key] = anomalies.empty() ? std::vector<std::string>{kNoTextAnomaly} : anomalies;
}

// Published word counts are looked up under the field key in the same way as the peers; when none
// exist, the peer words themselves form the reference.
void ScoreTextFieldRobust(Run& run, const std::string& key, const FieldRule& rule, const TextColumns& tests,
                          const TextColumns& peersmap, const WordCounts& counts) {
  const auto& peers = FieldValues(peersmap, key);
  run.results.word_peers[key] = peers;
  auto c = FindField(counts, key);
  const robust::TextModel model = TextReference(peers, c == counts.end() ? nullptr : &c->second);
  run.lines.Info("Checkanomaly Topic=" + key + " method=robust reference=" +
                 platform::Int(static_cast<long long>(model.counts.size())) + " words");
  ScoreTextsAgainst(run, key, rule, FieldValues(tests, key), model);
}

// The risk rule of the flags ("Grand", default "or"); sets the run's threshold from "Grandscore".
std::string ReadGrand(Run& run, const FlagsMap& flags) {
  // Empty lists keep the defaults "or" and 0.7; a Grandscore that is not a finite decimal reads as
  // 0, so every computed score reaches it.
  auto grand = flags.find("Grand");
  const std::string rule = grand != flags.end() && !grand->second.empty() ? grand->second[0] : "or";
  auto grandscore = flags.find("Grandscore");
  if (grandscore != flags.end() && !grandscore->second.empty()) run.threshold = Number(grandscore->second[0]);
  return rule;
}

// Calls score(key, rule, numeric) for every numeric and string field of the flags
// whose rule can be read (the others get a WARN).
template <typename Score>
void ScoreFields(Run& run, const FlagsMap& flags, Score score) {
  for (const auto& [key, list] : flags) {
    if (key == "Grand" || key == "Grandscore") continue;
    const std::string type = list.empty() ? "" : Lower(list[0]);
    if (type != "string" && type != "numeric") {
      run.lines.Warn("Checkanomaly Topic=" + key + " has topic type=" + type + " - not scored");
      continue;
    }
    const bool numeric = type == "numeric";
    auto fieldrule = ReadRule(list, numeric);
    if (!fieldrule) {
      run.lines.Warn("Checkanomaly Topic=" + key + " flags cannot be read: " + Dump(list) + " - not scored");
      continue;
    }
    score(key, *fieldrule, numeric);
  }
}

// Share rounded up to hundredths in whole numbers: 7 of 100 is 0.07 exactly.
double CeilHundredths(const FieldShare& s) {
  if (s.tests <= 0) return 0;
  const long long h = (100LL * s.anomalies + s.tests - 1) / s.tests;
  return static_cast<double>(h) / 100;
}
// The exact share feeds the risk rule; rounding applies only to the per-field figure in the reply.
double Raw(const FieldShare& s) { return s.tests > 0 ? static_cast<double>(s.anomalies) / s.tests : 0; }

double Mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

// The risk a of the rule over the raw shares; nullopt for an unknown rule.
std::optional<double> RuleRisk(std::string_view rule, const std::vector<double>& shares, double threshold,
                               int withresults) {
  std::vector<double> reached;
  for (double s : shares)
    if (s >= threshold) reached.push_back(s);
  if (EqualsIgnoreCase(rule, "or"))
    return reached.empty() ? Mean(shares) : *std::max_element(reached.begin(), reached.end());
  if (EqualsIgnoreCase(rule, "and")) return Mean(shares);
  if (rule.size() < 2 || LowerChar(rule[0]) != 'p') return std::nullopt;
  auto pct = WholeNumber(rule.substr(1));
  if (!pct) return std::nullopt;
  const double want = std::round(static_cast<double>(*pct) / 100 * withresults);
  const double m = std::clamp(want, 1.0, static_cast<double>(std::max(withresults, 1)));
  return static_cast<double>(reached.size()) >= m ? Mean(reached) : Mean(shares);
}

// computeriskscore, printing into `lines`.
std::map<std::string, double> RiskMap(Lines& lines, std::string_view grandor, double grandscore,
                                      const std::map<std::string, FieldShare>& fraudpercmat,
                                      const std::map<std::string, FieldShare>& fraudpercword,
                                      const LocalResults& mainrisk) {
  lines.Info("computeriskscore - MAINRISK MAP: ");
  lines.Plain(DumpMap(mainrisk));
  int withresults = 0;
  // A field counts as having results only when its last local result list is non-empty, so this
  // number can be smaller than the number of shares.
  for (const auto& [k, v] : mainrisk) withresults += !v.empty();
  std::map<std::string, double> risk;
  std::vector<double> shares;
  for (const auto* m : {&fraudpercmat, &fraudpercword}) {
    for (const auto& [key, share] : *m) {
      risk[key] = CeilHundredths(share);
      shares.push_back(Raw(share));
    }
  }
  double a = 0;
  if (shares.empty()) {
    lines.Warn("computeriskscore No numeric or string field in the flags - Riskscore 0, Status 0");
  } else if (auto r = RuleRisk(grandor, shares, grandscore, withresults)) {
    a = *r;
  } else {
    lines.Warn("computeriskscore Unknown complete rule=" + std::string(grandor) + " - Riskscore 0");
  }
  risk["Riskscore"] = learners::numerics::ToFixed(a, 3);
  risk["Riskscorethreshold"] = learners::numerics::ToFixed(grandscore, 3);
  risk["Status"] = !shares.empty() && a >= grandscore ? 1 : 0;
  return risk;
}

}  // namespace

// ---- joining field keys -----------------------------------------------------

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // Differing lengths end the test at once; otherwise bytes are compared with ASCII case folding.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerChar(a[i]) != LowerChar(b[i])) return false;
  return true;
}

bool Contains(std::string_view text, std::string_view part) {
  // Both texts are lower-cased copies on every call; an empty part is found in any text, which is
  // why CheckValues skips empty listed values.
  return Lower(text).find(Lower(part)) != std::string::npos;
}

// "topicid12_amount" and "topicid-999_amount" both give "amount"; "topicid_amount" (no digits) and
// "topicid12" (no underscore) come back unchanged. Only the first underscore after the digits
// separates the name.
std::string_view NameOfKey(std::string_view key) {
  constexpr std::string_view kPrefix = "topicid";
  if (key.substr(0, kPrefix.size()) != kPrefix) return key;
  size_t i = kPrefix.size();
  if (i < key.size() && key[i] == '-') ++i;  // ids are whole numbers, -999 included
  const size_t digits = i;
  while (i < key.size() && key[i] >= '0' && key[i] <= '9') ++i;
  if (i == digits || i >= key.size() || key[i] != '_') return key;
  return key.substr(i + 1);
}

// Joins a plain name with a numbered one only: "amount" and "topicid3_AMOUNT" match when case is
// ignored, while "amount" and "amount" do not.
bool SameNamedField(std::string_view a, std::string_view b, bool ignorecase) {
  const std::string_view na = NameOfKey(a), nb = NameOfKey(b);
  const bool anumbered = na.size() != a.size(), bnumbered = nb.size() != b.size();
  if (anumbered == bnumbered) return false;  // two plain names, or two ids: no join
  return ignorecase ? EqualsIgnoreCase(na, nb) : na == nb;
}

// ---- observations -----------------------------------------------------------

SplitColumns checkanomalymap(const TextColumns& columns) {
  SplitColumns out;
  for (const auto& [key, values] : columns) {
    std::vector<double> numbers;
    numbers.reserve(values.size());
    bool numeric = true;
    for (const auto& v : values) {
      auto d = learners::numerics::ParseFiniteDecimal(v);
      if (!d) {
        numeric = false;
        break;
      }
      numbers.push_back(*d);
    }
    if (numeric)
      out.numbers[key] = std::move(numbers);
    else
      out.texts[key] = values;
  }
  return out;
}

// ---- peer-group training ----------------------------------------------------

platform::Result<FlagsMap> ParseTrainingFlags(std::string_view flags, int topicid) {
  platform::Log(Level::Info, platform::Stamp::Long, "Getflagstraining");
  FlagsMap out;
  for (std::string_view entry : Split(flags, '~')) {
    std::vector<std::string> lowered;
    for (std::string_view it : Split(entry, ',')) lowered.push_back(Lower(it));
    std::vector<Item> items;
    for (const auto& it : lowered) {
      Item item = ParseItem(it, "=");
      // "lag=5=6" keeps "5".
      item.value = item.value.substr(0, item.value.find('='));  // up to a second "="
      items.push_back(item);
    }
    const Item* topic = FindItem(items, "topic");
    if (!topic) return {{}, platform::Error::Of("Topic not found")};
    const Item* type = FindItem(items, "topictype");
    if (!type) return {{}, platform::Error::Of("Topic type not found")};
    const Item* thresh = FindItem(items, "threshnumber");
    // The default threshold of 300 exceeds every ratio (numeric and word ratios are at most 1), so
    // a field without threshnumber keeps all of its values or words.
    std::vector<std::string> list{std::string(type->value), thresh ? std::string(thresh->value) : "300"};
    // Numeric fields always receive lag 5, zthresh 3.5 and influence 0.5 when these are not given;
    // text fields receive only the tuning items actually written.
    const bool numeric = type->value == "numeric";
    const std::pair<const char*, const char*> tuning[] = {{"lag", "5"}, {"zthresh", "3.5"}, {"influence", "0.5"}};
    for (const auto& [key, fallback] : tuning) {
      if (const Item* it = FindItem(items, key))
        list.emplace_back(it->value);
      else if (numeric)
        list.emplace_back(fallback);
    }
    out[FieldKey(topic->value, topicid)] = std::move(list);
  }
  return {std::move(out), {}};
}

PeerGroups Peergroupanalysis(const NumberColumns& mapnum, const TextColumns& mapstring, const FlagsMap& flagsmap) {
  return Peergroupanalysis(mapnum, mapstring, flagsmap, {});
}

// Either side is skipped when its columns or the flags are empty. `out.counts` is filled only by
// robust text fields.
PeerGroups Peergroupanalysis(const NumberColumns& mapnum, const TextColumns& mapstring, const FlagsMap& flagsmap,
                             const Methods& methods) {
  Lines lines;
  lines.Info("Peergroupanalysis");
  PeerGroups out;
  if (!mapnum.empty() && !flagsmap.empty())
    out.numeric = PgaInto(lines, mapnum, flagsmap, methods);
  else
    lines.Info("Peergroupanalysis No numeric stream peers found");
  if (!mapstring.empty() && !flagsmap.empty())
    out.words = PgastringInto(lines, mapstring, flagsmap, methods, out.counts);
  else
    lines.Info("Peergroupanalysis No string stream peers found");
  lines.Info("Peergroupanalysis complete");
  return out;
}

// No methods are passed, so every field follows the peer rule, even one that was marked robust in
// its flags.
NumberColumns NumericPeerGroups(const NumberColumns& mapnum, const FlagsMap& flagsmap) {
  Lines lines;
  return PgaInto(lines, mapnum, flagsmap, {});
}

// The word counts are only filled for robust fields, and none are here, so the discarded map stays
// empty.
TextColumns TextPeerGroups(const TextColumns& mapstring, const FlagsMap& flagsmap) {
  Lines lines;
  WordCounts none;
  return PgastringInto(lines, mapstring, flagsmap, {}, none);
}

// Its own Lines object prints everything when the call returns.
std::vector<double> getpeergroupnumber(const std::vector<double>& observation, double thresh, long long lag,
                                       double zthresh, double influence, std::string_view topic) {
  Lines lines;
  return PeerNumbers(lines, observation, thresh, lag, zthresh, influence, topic);
}

Repetition repetition(std::string_view st, double thresh, std::string_view topic) {
  Lines lines;
  return RepetitionInto(lines, st, thresh, topic);
}

// ---- scoring methods --------------------------------------------------------

Methods TrainingMethods(std::string_view flags, int topicid) {
  Methods out;
  for (std::string_view entry : Split(flags, '~')) {
    std::vector<std::string> lowered;
    for (std::string_view it : Split(entry, ',')) lowered.push_back(Lower(it));
    std::vector<Item> items;
    for (const auto& it : lowered) {
      Item item = ParseItem(it, "=");
      item.value = item.value.substr(0, item.value.find('='));
      items.push_back(item);
    }
    NoteMethod(items, topicid, out);
  }
  return out;
}

// Entries are not lower-cased and "<" and ">" also split items, as in ParseScoringFlags, so the
// keys match the scoring map's keys. Split always yields at least one item, so raw[0] exists.
Methods ScoringMethods(std::string_view flags, int topicid) {
  Methods out;
  for (std::string_view entry : Split(flags, '~')) {
    const std::vector<std::string_view> raw = Split(entry, ',');
    const std::string_view head = ParseItem(raw[0], "=").key;
    if (EqualsIgnoreCase(head, "riskscore") || EqualsIgnoreCase(head, "complete")) continue;
    std::vector<Item> items;
    for (std::string_view it : raw) items.push_back(ParseItem(it, "=<>"));
    NoteMethod(items, topicid, out);
  }
  return out;
}

// The key must match exactly, case included.
bool IsRobust(const Methods& methods, std::string_view key) {
  auto it = methods.find(std::string(key));
  return it != methods.end() && it->second == Method::Robust;
}

// ---- scoring ----------------------------------------------------------------

platform::Result<FlagsMap> ParseScoringFlags(std::string_view flags, int topicid) {
  FlagsMap out{{"Grand", {"or"}}, {"Grandscore", {"0.7"}}};
  for (std::string_view entry : Split(flags, '~')) {
    const std::vector<std::string_view> raw = Split(entry, ',');
    std::vector<Item> items;
    for (std::string_view it : raw) items.push_back(ParseItem(it, "=<>"));
    const std::string_view head = ParseItem(raw[0], "=").key;
    const bool isrisk = EqualsIgnoreCase(head, "riskscore"), iscomplete = EqualsIgnoreCase(head, "complete");
    // "riskscore=0.8" sets Grandscore to "0.8" and "complete=p50" sets Grand to "p50"; the text
    // after the "=" is not trimmed.
    if (isrisk || iscomplete) {
      // A global value is everything after the entry's first "=".
      if (size_t eq = entry.find('='); eq != std::string_view::npos)
        out[isrisk ? "Grandscore" : "Grand"] = {std::string(entry.substr(eq + 1))};
      continue;
    }
    const Item* topic = FindItem(items, "topic");
    if (!topic) return {{}, platform::Error::Of("Topic not found")};
    const Item* type = FindItem(items, "topictype");
    if (!type) return {{}, platform::Error::Of("Topic type not found")};
    const Item* comb = FindItem(items, "type");
    std::vector<std::string> list{std::string(type->value), comb ? std::string(comb->value) : "or"};
    bool anyv2 = false, anyv1 = false, anysc = false;
    for (const Item& it : items) {
      if (it.op != '=' || !EqualsIgnoreCase(it.key, "v2")) continue;
      anyv2 = true;
      const std::string_view v = it.value;
      if (EqualsIgnoreCase(v, "valueany")) {
        // The "-1" placeholder keeps the list shape that ReadRule expects after a rule tag.
        list.insert(list.end(), {"valueany", "-1"});
      } else if (v.find('|') != std::string_view::npos || v.find('^') != std::string_view::npos) {
        // When both separators occur, "|" decides and "^" stays part of the values.
        const char sep = v.find('|') != std::string_view::npos ? '|' : '^';
        list.emplace_back(sep == '|' ? "orstr" : "andstr");
        for (std::string_view part : Split(v, sep)) list.emplace_back(part);
      } else {
        list.emplace_back(v);
      }
    }
    if (!anyv2 && EqualsIgnoreCase(type->value, "string")) list.insert(list.end(), {"valueany", "-1"});
    for (const Item& it : items) {
      if (it.op == 0 || !EqualsIgnoreCase(it.key, "v1")) continue;
      anyv1 = true;
      // The operator chooses the tag: "=" equal, ">" greater than, "<" less than.
      list.emplace_back(it.op == '=' ? "valueequal" : it.op == '>' ? "valuegreaterthan" : "valuelessthan");
      list.emplace_back(it.value);
    }
    if (!anyv1 && EqualsIgnoreCase(type->value, "numeric")) list.insert(list.end(), {"valueany", "-1"});
    const Item* contains = FindItem(items, "stringcontains");
    list.emplace_back(contains ? std::string(contains->value) : "1");
    for (const Item& it : items) {
      if (it.op == 0 || !EqualsIgnoreCase(it.key, "sc")) continue;
      anysc = true;
      list.emplace_back(it.op == '=' ? "scoreequal" : it.op == '>' ? "scoregreaterthan" : "scorelessthan");
      list.emplace_back(it.value);
    }
    // A field entry without any "sc" item fails the whole parse.
    if (!anysc) return {{}, platform::Error::Of("Score value not found")};
    out[FieldKey(topic->value, topicid)] = std::move(list);
  }
  return {std::move(out), {}};
}

AnomalyResults ScoreObservations(const FlagsMap& flags, const NumberColumns& testmatrix, const TextColumns& testwordpeers,
                                 const NumberColumns& matrix, const TextColumns& wordpeers) {
  return ScoreObservations(flags, testmatrix, testwordpeers, matrix, wordpeers, {});
}

// The threshold is read before any field is scored, since each local score is compared with it.
// The buffer is flushed before computeriskscore, which prints through its own Lines, so the risk
// lines follow the dumps on the console.
AnomalyResults ScoreObservations(const FlagsMap& flags, const NumberColumns& testmatrix, const TextColumns& testwordpeers,
                                 const NumberColumns& matrix, const TextColumns& wordpeers, const ScoringExtras& extras) {
  Run run;
  run.lines.Info("Checkanomaly");
  const std::string rule = ReadGrand(run, flags);
  run.lines.Info("Checkanomaly Flags: ");
  run.lines.Plain(DumpMap(flags));
  ScoreFields(run, flags, [&](const std::string& key, const FieldRule& fieldrule, bool numeric) {
    const bool isrobust = IsRobust(extras.methods, key);
    if (numeric && isrobust)
      ScoreNumberFieldRobust(run, key, fieldrule, testmatrix, matrix);
    else if (numeric)
      ScoreNumberField(run, key, fieldrule, testmatrix, matrix);
    else if (isrobust)
      ScoreTextFieldRobust(run, key, fieldrule, testwordpeers, wordpeers, extras.counts);
    else
      ScoreTextField(run, key, fieldrule, testwordpeers, wordpeers);
  });
  run.lines.Info("Checkanomaly NUMERIC STREAM PEERS: ");
  run.lines.Plain(DumpMap(matrix));
  run.lines.Info("Checkanomaly NUMERIC STREAM TEST DATA: ");
  run.lines.Plain(DumpMap(testmatrix));
  run.lines.Info("Checkanomaly STRING STREAM PEERS: ");
  run.lines.Plain(DumpMap(wordpeers));
  run.lines.Info("Checkanomaly STRING STREAM TEST DATA: ");
  run.lines.Plain(DumpMap(testwordpeers));
  run.lines.Flush();
  run.results.risk = computeriskscore(rule, run.threshold, run.numshares, run.wordshares, run.mainrisk);
  return std::move(run.results);
}

// Nothing is printed. Models are looked up by exact key, and a missing or null model is replaced
// by an empty one that flags nothing. The empty peer entries keep every scored field present in
// the reply.
AnomalyResults ScoreWithReferences(const FlagsMap& flags, const NumberColumns& testmatrix,
                                   const TextColumns& testwordpeers, const FittedReferences& refs) {
  // Shared default models with nothing fitted, used when a field has no reference.
  static const robust::NumberModel kNoNumbers;
  static const robust::TextModel kNoWords;
  Run run;
  run.lines.Silence();
  const std::string rule = ReadGrand(run, flags);
  ScoreFields(run, flags, [&](const std::string& key, const FieldRule& fieldrule, bool numeric) {
    if (numeric) {
      auto it = refs.numbers.find(key);
      run.results.numeric_peers[key];
      ScoreNumbersAgainst(run, key, fieldrule, FieldValues(testmatrix, key),
                          it != refs.numbers.end() && it->second ? *it->second : kNoNumbers);
    } else {
      auto it = refs.texts.find(key);
      run.results.word_peers[key];
      ScoreTextsAgainst(run, key, fieldrule, FieldValues(testwordpeers, key),
                        it != refs.texts.end() && it->second ? *it->second : kNoWords);
    }
  });
  run.results.risk = RiskMap(run.lines, rule, run.threshold, run.numshares, run.wordshares, run.mainrisk);
  return std::move(run.results);
}

// The combination argument decides the local results exactly as in scoring; the score tag is only
// printed.
PeerTest Testnumpeers(std::string_view topicname, const std::vector<double>& observation, double testvalue,
                      std::optional<double> valuebound, double thresholdtest, std::string_view valuelessgreater,
                      std::string_view scorelessgreater, std::string_view typeorand) {
  Lines lines;
  PeerTest out;
  TestNumber(lines, topicname, observation, testvalue, valuebound, thresholdtest, valuelessgreater, scorelessgreater,
             typeorand, out);
  return out;
}

// The arguments are placed in a FieldRule so the test runs exactly as in scoring; the peers are
// prepared again on each call.
PeerTest Teststringpeers(std::string_view topicname, const std::vector<std::string>& observation,
                         std::string_view testvalue, bool stringcontains, double thresholdtest,
                         const std::vector<std::string>& threshvaluestring, std::string_view scorelessgreater,
                         std::string_view typeorand, std::string_view typeorandstr) {
  Lines lines;
  FieldRule rule;
  rule.combination = typeorand;
  rule.ruletag = typeorandstr;
  rule.values = threshvaluestring;
  rule.contains = stringcontains;
  rule.scoretag = scorelessgreater;
  rule.score = thresholdtest;
  PeerTest out;
  TestText(lines, topicname, Prepare(observation), testvalue, rule, out);
  return out;
}

// Its own Lines object prints the per-value check lines when the call returns.
int checkvaluesstring(bool iscontains, std::string_view testvalue, std::string_view typeorandstr,
                      const std::vector<std::string>& threshstrs) {
  Lines lines;
  return CheckValues(lines, iscontains, testvalue, typeorandstr, threshstrs);
}

// Empty results give NaN, as in scoring.
double computelocalscore(std::string_view topic, const std::vector<double>& mi) {
  Lines lines;
  return LocalScore(lines, topic, mi);
}

// Prints through its own Lines object, which writes everything when the call returns.
std::map<std::string, double> computeriskscore(std::string_view grandor, double grandscore,
                                               const std::map<std::string, FieldShare>& fraudpercmat,
                                               const std::map<std::string, FieldShare>& fraudpercword,
                                               const LocalResults& mainrisk) {
  Lines lines;
  return RiskMap(lines, grandor, grandscore, fraudpercmat, fraudpercword, mainrisk);
}

}  // namespace zolt::anomaly::peer_groups
