#pragma once
// Peer-group anomaly detection without any stream code: building peer groups of
// typical numbers and words from a window of observations, and scoring new values
// against them into anomaly lists and a risk score.
//
// How the two anomaly endpoints use it
//
//   Training:  columns = values per field name (texts, as read from the observations)
//              split    = checkanomalymap(columns)               numeric / text columns
//              flags    = ParseTrainingFlags(flagstext, topicid)   error text -> "Invalid flags"
//              peers    = Peergroupanalysis(split.numbers, split.texts, flags.value)
//              publish peers.numeric / peers.words (keys are the observation keys) with the
//              per-field settings of flags.value (positions 1..4, see FlagsMap).
//   Scoring:   flags    = ParseScoringFlags(flagstext, topicid)           error text -> "incomplete flags"
//              peers    = read back from the peer-group message, for the numeric and string
//                         fields of flags.value (find members with FindField's rule)
//              split    = checkanomalymap(columns of the new observations)
//              results  = ScoreObservations(flags.value, split.numbers, split.texts,
//                                      numeric peers, word peers)
//              publish results (risk map, anomaly lists, peers, counts) and flags.value.
//
// Field keys join ignoring ASCII letter case wherever observations, flags and peer
// groups meet (FindField); results keep the key forms they are documented with.
// Every function prints its own console lines; nothing here throws.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "anomaly/robust.h"
#include "platform/error.h"

namespace zolt::anomaly::peer_groups {

// key -> list of texts. Training flags (ParseTrainingFlags) per field:
//   [topic type, threshnumber, lag, zthresh, influence] (the last three as far as present;
//   always present for "numeric"). Scoring flags (ParseScoringFlags): "Grand" -> [rule],
//   "Grandscore" -> [threshold], and per field:
//   [topic type, combination, v2 / v1 rule items..., stringcontains, score tag, score value].
// Keys: the topic name, or "topicid" + id + "_" + name when a topic id other than -999
// is given. std::map: fields are always visited in key (byte) order.
using FlagsMap = std::map<std::string, std::vector<std::string>>;
using NumberColumns = std::map<std::string, std::vector<double>>;
using TextColumns = std::map<std::string, std::vector<std::string>>;

inline constexpr int kNoTopicId = -999;
// "No anomaly" markers of the anomaly lists (the risk result message relies on them).
inline constexpr double kNoNumericAnomaly = -999999999.99;
inline constexpr const char* kNoTextAnomaly = "NoAnomalyFound";

// ---- joining field keys -----------------------------------------------------

bool EqualsIgnoreCase(std::string_view a, std::string_view b);
// Case-insensitive containment of `part` in `text`.
bool Contains(std::string_view text, std::string_view part);

// The name part of a numbered field key: "topicid7_temp" -> "temp"; any other
// key is its own name.
std::string_view NameOfKey(std::string_view key);
// Whether `a` and `b` name the same field through a topic id: one is
// "topicid<N>_<name>" and the other the plain <name>; `ignorecase` compares the
// names ignoring ASCII case.
bool SameNamedField(std::string_view a, std::string_view b, bool ignorecase);

// FindField's rule after the exact look-up, over the entries [begin, end) of any
// keyed container (`keyof` gives an entry's key): the first key equal ignoring
// ASCII case, else the first naming the same field through a topic id (exact names
// before names ignoring case); end when none.
template <typename It, typename KeyOf>
It FindFieldLoosely(It begin, It end, std::string_view key, KeyOf keyof) {
  for (auto i = begin; i != end; ++i)
    if (EqualsIgnoreCase(keyof(i), key)) return i;
  for (bool ignorecase : {false, true})
    for (auto i = begin; i != end; ++i)
      if (SameNamedField(keyof(i), key, ignorecase)) return i;
  return end;
}

// The entry of `m` for field `key`: the exact key when present, otherwise the first
// key in key order that equals it ignoring ASCII case, otherwise the first that
// names the same field through a topic id (flags key "topicid7_temp" and field
// "temp", either way round; exact names before names ignoring case); m.end() when
// none.
template <typename Map>
typename Map::const_iterator FindField(const Map& m, std::string_view key) {
  auto it = m.find(std::string(key));
  if (it != m.end()) return it;
  return FindFieldLoosely(m.begin(), m.end(), key, [](auto i) -> std::string_view { return i->first; });
}

// ---- observations -----------------------------------------------------------

struct SplitColumns {
  NumberColumns numbers;
  TextColumns texts;
};
// A column is numeric when every value is a finite decimal number
// (learners::numerics::ParseFiniteDecimal: "NaN", "Inf", blanks make it textual); an empty
// column counts as numeric. Textual columns are kept unchanged.
SplitColumns checkanomalymap(const TextColumns& columns);

// ---- peer-group training ----------------------------------------------------

// Training flags text: entries separated by "~", items by ","; every item is
// lower-cased; an item's key is the text before its first "=" (blanks around it
// ignored) and must equal the wanted key exactly; its value is the text between the
// first and the second "=". Keys topic (required: "Topic not found"), topictype
// (required: "Topic type not found"), threshnumber (300), lag (5), zthresh (3.5),
// influence (0.5); the last three default only for "numeric". One bad entry rejects
// the whole text (err set, empty map). Prints the INFO line "Getflagstraining".
platform::Result<FlagsMap> ParseTrainingFlags(std::string_view flags, int topicid);

// Robust text fields: observation key -> word (upper case) -> occurrences.
using WordCounts = std::map<std::string, std::map<std::string, long long>>;

struct PeerGroups {
  NumberColumns numeric;  // observation key -> peer numbers (observation order)
  TextColumns words;      // observation key -> peer words (upper case, byte order)
  WordCounts counts;      // robust text fields only
};
// Numeric fields need 5 observations, text fields 3; fewer give an empty list. A
// field whose flags cannot be found has no entry; a numeric field whose flags list
// has fewer than five items is skipped with a WARN. A lag that is not written as
// digits, is 0, or exceeds the field's observations gives an empty list and a WARN.
PeerGroups Peergroupanalysis(const NumberColumns& mapnum, const TextColumns& mapstring, const FlagsMap& flagsmap);

// ---- scoring methods ----------------------------------------------------------

// The scorer of a field: the peer-group method, or the robust scorer
// (anomaly/robust.h) chosen by the item "method=robust" of the field's entry.
enum class Method { Peer, Robust };
// Flags key -> method, for the fields whose entry has "method=robust".
using Methods = std::map<std::string, Method>;
// The method items of a training flags text (keys as ParseTrainingFlags forms them).
Methods TrainingMethods(std::string_view flags, int topicid);
// The method items of a scoring flags text (keys as ParseScoringFlags forms them).
Methods ScoringMethods(std::string_view flags, int topicid);
bool IsRobust(const Methods& methods, std::string_view key);

// As above; fields whose flags key is robust in `methods` keep a reference for the
// robust scorer instead of a peer group: a numeric field its observations in order
// (the newest robust::kMaxReference of them), a text field every distinct word,
// with the word counts in `counts`.
PeerGroups Peergroupanalysis(const NumberColumns& mapnum, const TextColumns& mapstring, const FlagsMap& flagsmap,
                             const Methods& methods);

// Inner steps (exposed for tests and tools).
NumberColumns NumericPeerGroups(const NumberColumns& mapnum, const FlagsMap& flagsmap);
TextColumns TextPeerGroups(const TextColumns& mapstring, const FlagsMap& flagsmap);
// Drops the z-score outliers, then keeps the values whose share of the summed
// distance to the centre, ratio = t / sum(t) with t = d / sqrt(d / (n - 1)) and
// d = (v - centre)^2, is at most `thresh`. Keeps the observation order.
std::vector<double> getpeergroupnumber(const std::vector<double>& observation, double thresh, long long lag,
                                       double zthresh, double influence, std::string_view topic);
struct Repetition {
  std::map<std::string, int> counts;  // word -> occurrences
  std::vector<std::string> peers;     // words with 1 - count / total <= thresh, byte order
};
// Splits `st` at white space; A A A B gives ratios 0.25 (A) and 0.75 (B).
Repetition repetition(std::string_view st, double thresh, std::string_view topic);

// ---- scoring ----------------------------------------------------------------

// Scoring flags text: entries separated by "~", items by ","; values as written.
// An item's key is the text before its first "=", ">" or "<" (blanks around it
// ignored), compared with the wanted key ignoring case and exactly (so "type" never
// matches "topictype"). Global entries "complete=or|and|pNN" (default "or") and
// "riskscore=number" (default "0.7"), each an entry of its own. Field entries: topic
// (required), topictype (required), type ("or"), v2=valueany | a|b | a^b | plain,
// v1=, v1>, v1< (numeric default valueany, -1), stringcontains= ("1"), sc=, sc>, sc<
// (required: "Score value not found").
platform::Result<FlagsMap> ParseScoringFlags(std::string_view flags, int topicid);

// Why a test value of a robust field is (not) anomalous.
struct Explanation {
  bool numeric = true;
  double value = 0;          // numeric fields
  std::string text;          // text fields
  double score = 0;          // in [0, 1]; anomalous from the risk threshold on
  bool anomalous = false;    // the verdict in the anomaly list (value rules included)
  double typical = 0;        // numeric: the value expected here
  double low = 0, high = 0;  // numeric: the normal range at the risk threshold
  std::string typical_text;  // text: the known word compared with
  double share = 0;          // text: that word's share of the reference
  std::string reason;        // robust.h names them
};

struct AnomalyResults {
  // Per numeric and string field of the flags (flags key): its anomaly share rounded
  // up to hundredths; "Riskscore", "Riskscorethreshold", "Status".
  std::map<std::string, double> risk;
  NumberColumns anomalous_numbers;            // per numeric field; {kNoNumericAnomaly} when none
  NumberColumns numeric_peers;                // per numeric field: the peers it was tested against
  TextColumns anomalous_texts;                // per string field; {kNoTextAnomaly} when none
  TextColumns word_peers;                     // per string field
  std::map<std::string, int> test_counts;     // per field: test values given
  std::map<std::string, int> anomaly_counts;  // per field: anomalous test values
  // Robust fields: per field, one explanation per test value in test order.
  std::map<std::string, std::vector<Explanation>> explanations;
};

// What the robust fields need beside the flags map.
struct ScoringExtras {
  Methods methods;    // flags key -> method
  WordCounts counts;  // flags key -> word counts of robust text references (parsejsonpeers)
};
// Scores every test value of every numeric and string field of `flags` (flags key;
// test values and peers found with FindField) against the field's peers.
AnomalyResults ScoreObservations(const FlagsMap& flags, const NumberColumns& testmatrix, const TextColumns& testwordpeers,
                                 const NumberColumns& matrix, const TextColumns& wordpeers);
// As above; the fields robust in `extras.methods` are scored by the robust scorer
// against their peers as reference, their verdicts filling the same results, and
// each of their test values explained.
AnomalyResults ScoreObservations(const FlagsMap& flags, const NumberColumns& testmatrix, const TextColumns& testwordpeers,
                                 const NumberColumns& matrix, const TextColumns& wordpeers, const ScoringExtras& extras);

// Robust references fitted and kept by the caller, per flags key (continuous
// scoring keeps one per observation key and field and refits it now and then,
// instead of fitting the reference again for every message).
struct FittedReferences {
  std::map<std::string, const robust::NumberModel*> numbers;
  std::map<std::string, const robust::TextModel*> texts;
};
// As ScoreObservations with every field robust, against `refs` (a field without a
// reference gives "no reference" verdicts); the peer lists stay empty and nothing
// is printed: a stream scored message by message would print lines per message.
AnomalyResults ScoreWithReferences(const FlagsMap& flags, const NumberColumns& testmatrix,
                                   const TextColumns& testwordpeers, const FittedReferences& refs);

// Inner steps.
struct PeerTest {
  std::vector<double> ratios;  // distance ratios (numbers) or similarities (texts)
  std::vector<double> local;   // local results (0/1); empty for an unknown combination
};
// `valuebound`: the v1 bound, none for valueany; `valuelessgreater` its tag;
// `typeorand` "and" / "or" (any case); the peer mark is ratio >= thresholdtest.
PeerTest Testnumpeers(std::string_view topicname, const std::vector<double>& observation, double testvalue,
                      std::optional<double> valuebound, double thresholdtest, std::string_view valuelessgreater,
                      std::string_view scorelessgreater, std::string_view typeorand);
// The test text is tested word by word (split at white space, upper-cased): the peer
// mark is 1 when some word has no peer word with similarity above 0.8 (32-bit).
// `threshvaluestring`: the v2 value list (empty: none); the value test sees the text
// as given.
PeerTest Teststringpeers(std::string_view topicname, const std::vector<std::string>& observation,
                         std::string_view testvalue, bool stringcontains, double thresholdtest,
                         const std::vector<std::string>& threshvaluestring, std::string_view scorelessgreater,
                         std::string_view typeorand, std::string_view typeorandstr);
// 1 when some listed value is contained in (iscontains) or equal to the test text,
// ignoring case; 0 for "valueany".
int checkvaluesstring(bool iscontains, std::string_view testvalue, std::string_view typeorandstr,
                      const std::vector<std::string>& threshstrs);
// Mean of the local results; NaN when there are none.
double computelocalscore(std::string_view topic, const std::vector<double>& mi);

struct FieldShare {
  int anomalies = 0;
  int tests = 0;
};
// field key -> the local results of its last tested value (one scoring run).
using LocalResults = std::map<std::string, std::vector<double>>;
// Risk map of a run: per field its share rounded up to hundredths, then "Riskscore",
// "Riskscorethreshold" and "Status". Shares are compared raw. Rules (any case): "or"
// takes the largest share that reaches the threshold, else the mean of all shares;
// "and" the mean; "pNN" the mean of the shares that reach the threshold when at least
// m = round(NN% of the fields with local results), at least 1, do, else the mean of
// all; any other rule 0. No field at all: risk 0 and status 0 with one WARN.
std::map<std::string, double> computeriskscore(std::string_view grandor, double grandscore,
                                               const std::map<std::string, FieldShare>& fraudpercmat,
                                               const std::map<std::string, FieldShare>& fraudpercword,
                                               const LocalResults& mainrisk);

}  // namespace zolt::anomaly::peer_groups
