/*
 * Builds and reads the JSON texts of the anomaly endpoints: it turns an observation message into
 * per-name value columns, writes the peer-group message and the risk result message, and reads a
 * published peer group back into per-field arrays. Messages are assembled as strings from Member
 * and Object rather than through a JSON writer, so members appear in the fixed head order and then
 * in each map's iteration order. Numbers go through JsonNumber or JsonNumbers, which zero or drop
 * non-finite values so the output stays valid JSON. Field lookups inside a peer group go through
 * FindMember: exact first, then loose.
 */
#include "stream/anomaly_messages.h"

#include <cmath>

#include "stream/stream_json.h"
#include "learners/numerics.h"
#include "platform/numfmt.h"

namespace zolt::stream::anomalies {

using platform::Field;
namespace {

using anomaly::peer_groups::EqualsIgnoreCase;
using platform::Json;

// Only objects carrying this member name a column; ReadElement skips the rest.
constexpr const char* kIndependent = "Independentvariable";

// The values of a variable object as texts: an array item by item, a single
// value as one item, nothing when absent or null.
std::vector<std::string> ValueTexts(const Json& obj) {
  std::vector<std::string> out;
  auto it = obj.find("Values");
  if (it == obj.end() || it->is_null()) return out;
  // A non-array Values member counts as one value, so a scalar gives a one-item column.
  if (!it->is_array()) {
    out.push_back(ValueText(*it));
    return out;
  }
  out.reserve(it->size());
  for (const Json& v : *it) out.push_back(ValueText(v));
  return out;
}

// Returns "" for a non-array RowsAlignedData; elements that are not objects or lack Kafkakey add
// nothing to the array.
std::string KeyText(const Json& rows) {
  if (!rows.is_array()) return "";
  Json keys = Json::array();
  for (const Json& element : rows)
    if (element.is_object() && element.contains("Kafkakey")) keys.push_back(element["Kafkakey"]);
  std::string text = platform::JsonCompact(keys);
  // One key ["abc"] (7 characters) becomes substr(2, 3), that is abc; two keys ["a","b"] become
  // a","b. A non-string key such as [5] does not start with [" and is kept whole.
  if (text.rfind("[\"", 0) == 0) text = text.substr(2, text.size() - 4);
  return text;
}

// Reads one element's variable objects into `columns`, first object of a name wins.
void ReadElement(const Json& element, Observations& out) {
  // Tracks names within this element only: a repeated name inside one element keeps its first
  // object, while the same name in a later element overwrites the column.
  std::map<std::string, bool> seen;
  const std::string text = TrainingDataText(element);  // the pieces below point into it
  for (std::string_view piece : SplitVariableObjects(text)) {
    Json obj;
    if (!platform::JsonParse(piece, obj) || !obj.is_object()) continue;
    auto name = obj.find(kIndependent);
    if (name == obj.end()) continue;
    const std::string field = ValueText(*name);
    // Counts every named object, including repeats that the next check then skips.
    ++out.names;
    if (seen[field]) continue;
    seen[field] = true;
    out.columns[field] = ValueTexts(obj);
  }
}

// Both type checks read only the flags list's first item, ignoring case; an empty list is neither
// numeric nor string.
bool IsNumericType(const std::vector<std::string>& list) {
  return !list.empty() && EqualsIgnoreCase(list[0], "numeric");
}
bool IsStringType(const std::vector<std::string>& list) { return !list.empty() && EqualsIgnoreCase(list[0], "string"); }

// The value is inserted as is, so callers must pass text that is already JSON: a quoted string, a
// number, an object or an array.
std::string Member(const std::string& name, const std::string& value) {
  return platform::JsonQuote(name) + ":" + value;
}

// Joins "name":value members with commas into an object.
std::string Object(const std::vector<std::string>& members) {
  std::string out = "{";
  // A comma goes before every member but the first, so no members gives "{}".
  for (size_t i = 0; i < members.size(); ++i) out += (i ? "," : "") + members[i];
  return out + "}";
}

// Adds one member per map entry, using the entry's key as the name and the writer (JsonNumbers or
// JsonTexts) for its values.
template <typename Map, typename Writer>
void AppendArrays(std::vector<std::string>& members, const Map& m, Writer write) {
  for (const auto& [key, values] : m) members.push_back(Member(key, write(values)));
}

// The member of `object` named `key` by FindField's rule: exactly, else ignoring
// case, else a numbered flags key meeting the plain name the observations gave the
// peer group (first in order).
const Json* FindMember(const Json& object, const std::string& key) {
  if (!object.is_object()) return nullptr;
  // The exact match is tried first; the loose search runs only when it fails. The returned pointer
  // points into `object` and is valid only while `object` lives.
  auto it = object.find(key);
  if (it == object.end())
    it = anomaly::peer_groups::FindFieldLoosely(object.begin(), object.end(), key,
                                                [](auto i) -> std::string_view { return i.key(); });
  return it == object.end() ? nullptr : &*it;
}

// Keeps only positive integer members. Floats, strings, zero and negatives are dropped, and a null
// or non-object gives an empty map, so an empty result means no usable counts.
std::map<std::string, long long> CountsOf(const Json* object) {
  std::map<std::string, long long> out;
  if (!object || !object->is_object()) return out;
  for (auto i = object->begin(); i != object->end(); ++i)
    if (i->is_number_integer() && i->get<long long>() > 0) out[i.key()] = i->get<long long>();
  return out;
}

std::string ExplanationJson(const anomaly::peer_groups::Explanation& e) {
  // The score is rounded to three decimals before formatting; the other numbers are written at
  // full shortest precision.
  const std::string score = JsonNumber(learners::numerics::ToFixed(e.score, 3));
  if (!e.numeric)
    return Object({Member("Value", platform::JsonQuote(e.text)), Member("Score", score),
                   Member("Typical", platform::JsonQuote(e.typical_text)), Member("Share", JsonNumber(e.share)),
                   Member("Reason", platform::JsonQuote(e.reason))});
  return Object({Member("Value", JsonNumber(e.value)), Member("Score", score), Member("Typical", JsonNumber(e.typical)),
                 Member("Normallow", JsonNumber(e.low)), Member("Normalhigh", JsonNumber(e.high)),
                 Member("Reason", platform::JsonQuote(e.reason))});
}

// Finite numbers are kept, and strings are kept when they parse as finite decimals. Anything else
// is dropped, so [1,"x",null,"2.5"] yields {1, 2.5}.
std::vector<double> NumbersOf(const Json* array) {
  std::vector<double> out;
  if (!array || !array->is_array()) return out;
  for (const Json& v : *array) {
    if (v.is_number()) {
      const double d = v.get<double>();
      if (std::isfinite(d)) out.push_back(d);
    } else if (v.is_string()) {
      if (auto d = learners::numerics::ParseFiniteDecimal(v.get_ref<const std::string&>())) out.push_back(*d);
    }
  }
  return out;
}

std::vector<std::string> TextsOf(const Json* array) {
  std::vector<std::string> out;
  if (!array || !array->is_array()) return out;
  // Unlike NumbersOf, every item is kept, converted by ValueText.
  for (const Json& v : *array) out.push_back(ValueText(v));
  return out;
}

bool IsNoNumericAnomaly(const std::vector<double>& v) {
  // A single value equal to the no-anomaly sentinel marks a field without numeric anomalies;
  // RiskDetailsObject then writes the text marker instead of the number.
  return v.size() == 1 && v[0] == anomaly::peer_groups::kNoNumericAnomaly;
}

template <typename Map>
std::string CountsObject(const Map& m) {
  std::vector<std::string> members;
  for (const auto& [key, n] : m) members.push_back(Member(key, platform::Int(n)));
  return Object(members);
}

}  // namespace

std::vector<Field> AnomalyTrainingRequestFields(AnomalyTrainingRequest& t) {
  // Pairs each form key with the record field it fills; the list is passed to StreamLinkFields
  // together with the record.
  return StreamLinkFields(t, {{"delay", &t.delay},
                              {"enabletls", &t.enabletls},
                              {"tarskconfigfile", &t.tarskconfigfile},
                              {"offset", &t.offset},
                              {"threshstring", &t.threshstring},
                              {"threshnumber", &t.threshnumber},
                              {"lag", &t.lag},
                              {"zthresh", &t.zthresh},
                              {"influence", &t.influence},
                              {"partition", &t.partition},
                              {"numpartition", &t.numpartition},
                              {"flags", &t.flags},
                              {"topicid", &t.topicid},
                              {"maintrainingfile", &t.maintrainingfile},
                              {"fullpathtotrainingdata", &t.fullpathtotrainingdata}});
}

std::vector<Field> AnomalyScoringRequestFields(AnomalyScoringRequest& t) {
  return StreamLinkFields(t, {{"delay", &t.delay},
                              {"enabletls", &t.enabletls},
                              {"tarskconfigfile", &t.tarskconfigfile},
                              {"offset", &t.offset},
                              {"numpartition", &t.numpartition},
                              {"flags", &t.flags},
                              {"inputstream", &t.inputstream},
                              {"consumeridinputstream", &t.consumeridinputstream},
                              {"peergrouppartition", &t.peergrouppartition},
                              {"inputstreampartition", &t.inputstreampartition},
                              {"topicid", &t.topicid},
                              {"fullpathtopeergroupdata", &t.fullpathtopeergroupdata},
                              {"fullpathtotestdata", &t.fullpathtotestdata}});
}

Observations parseanomalyjson(std::string_view json, const std::string& /*consumerid*/) {
  Observations out;
  auto data = FirstJsonObject(json);
  // An error is set only when no JSON object is found. A missing RowsAlignedData returns empty
  // columns with no error.
  if (data.err) {
    out.err = data.err;
    return out;
  }
  auto rows = data.value.find("RowsAlignedData");
  if (rows == data.value.end()) return out;
  // The key is taken before the array check; KeyText returns "" when rows is not an array.
  out.key = KeyText(*rows);
  if (!rows->is_array()) return out;
  for (const Json& element : *rows) ReadElement(element, out);
  return out;
}

bool HasValues(const TextColumns& columns) {
  for (const auto& [key, values] : columns)
    if (!values.empty()) return true;
  return false;
}

std::string FlagNumber(std::string_view text) {
  // Text that is not a finite decimal, such as "abc" or "", is written as 0.
  return JsonNumber(learners::numerics::ParseFiniteDecimal(text).value_or(0));
}

std::string JsonNumber(double v) { return std::isfinite(v) ? platform::Shortest(v, platform::FloatStyle::Json) : "0"; }

std::string JsonNumbers(const std::vector<double>& v) {
  std::string out = "[";
  bool first = true;
  for (double d : v) {
    // `first` turns false only once a value is written, so skipped values leave no stray comma:
    // [1, NaN, 2] gives [1,2].
    if (!std::isfinite(d)) continue;
    if (!first) out += ',';
    first = false;
    platform::AppendShortest(out, d, platform::FloatStyle::Json);
  }
  return out + "]";
}

std::string JsonTexts(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    out += platform::JsonQuote(v[i]);
  }
  return out + "]";
}

std::string NumericStreamsObject(const FlagsMap& flags, const NumberColumns& peers) {
  // With no numeric peer groups, the flag settings are left out as well.
  if (peers.empty()) return "{}";
  std::vector<std::string> members;
  for (const auto& [key, list] : flags) {
    // Needs the type plus four settings in items 1 to 4. For key amount,
    // ["numeric","200","5","3.5","0.5"] gives amount_threshnumber 200, amount_lag 5,
    // amount_zthresh 3.5 and amount_influence 0.5; shorter numeric lists add nothing.
    if (!IsNumericType(list) || list.size() < 5) continue;
    members.push_back(Member(key + "_threshnumber", FlagNumber(list[1])));
    members.push_back(Member(key + "_lag", FlagNumber(list[2])));
    members.push_back(Member(key + "_zthresh", FlagNumber(list[3])));
    members.push_back(Member(key + "_influence", FlagNumber(list[4])));
  }
  AppendArrays(members, peers, JsonNumbers);
  return Object(members);
}

std::string StringStreamsObject(const FlagsMap& flags, const TextColumns& peers,
                                const anomaly::peer_groups::WordCounts& counts) {
  std::string out = StringStreamsObject(flags, peers);
  // The closing brace is removed so the wordcounts members can be appended. An empty "{}" is
  // returned unchanged, since popping its brace and adding "," would give invalid JSON.
  if (counts.empty() || out == "{}") return out;
  out.pop_back();
  for (const auto& [key, words] : counts) {
    std::vector<std::string> members;
    for (const auto& [word, n] : words) members.push_back(Member(word, platform::Int(n)));
    out += "," + Member(key + "_wordcounts", Object(members));
  }
  return out + "}";
}

std::string StringStreamsObject(const FlagsMap& flags, const TextColumns& peers) {
  if (peers.empty()) return "{}";
  std::vector<std::string> members;
  for (const auto& [key, list] : flags)
    if (!IsNumericType(list) && list.size() >= 2) members.push_back(Member(key + "_threshnumber", FlagNumber(list[1])));
  AppendArrays(members, peers, JsonTexts);
  return Object(members);
}

std::string PeerGroupMessage(const PeerGroupHead& h, const std::string& numericstreams,
                             const std::string& stringstreams) {
  std::string out = "{ ";
  out += Member("CreatedOn", platform::JsonQuote(h.createdon)) + ",";
  // Topicid is written only for a real topic id, and the two key members only for the Kafka case
  // (kNoTopicid), so each message carries exactly one of the two.
  if (h.topicid != kNoTopicid) out += Member("Topicid", platform::Int(h.topicid)) + ",";
  out += Member("Unixtime", platform::Int(h.unixtime)) + ",";
  out += Member("Produceto", platform::JsonQuote(h.produceto)) + ",";
  out += Member("Producerid", platform::JsonQuote(h.producerid)) + ",";
  out += Member("Consumefrom", platform::JsonQuote(h.consumefrom)) + ",";
  if (h.topicid == kNoTopicid) {
    out += Member("Kafkakey", platform::JsonQuote(h.kafkakey)) + ",";
    out += Member(h.consumefrom + "_Kafkakey", platform::JsonQuote(h.observationkey)) + ",";
  }
  out += "\"numericstreams\":" + numericstreams + ", \"stringstreams\":" + stringstreams + "}";
  return out;
}

std::string PeerGroupFilePath(const std::string& folder, long long topicid) {
  // For folder "data" and topic id 7 this gives data/anomaly_peergroup_topicid7_.json; backslashes
  // anywhere in the folder are turned into forward slashes.
  return ForwardSlashes(folder + "/anomaly_peergroup_topicid" + platform::Int(topicid) + "_.json");
}

std::string TrainingReply(const std::string& message, const std::string& partition, const std::string& offset,
                          long long requested) {
  // Drops the message's last character, which is taken to be its closing brace, and inserts
  // partition and offset unquoted. {"a":1} with "0", "12" and 3 gives
  // {"a":1,"Partition":0,"Offset":12,"TrainingData_Partition":3}.
  return message.substr(0, message.empty() ? 0 : message.size() - 1) + ",\"Partition\":" + partition +
         ",\"Offset\":" + offset + ",\"TrainingData_Partition\":" + platform::Int(requested) + "}";
}

Peers parsejsonpeers(const Json& peergroup, const FlagsMap& flags) {
  Peers out;
  // Either may be null; a missing streams object still gives every matching field an empty array.
  const Json* numeric = FindMember(peergroup, "numericstreams");
  const Json* words = FindMember(peergroup, "stringstreams");
  for (const auto& [key, list] : flags) {
    // Flags that are neither numeric nor string get no entry in any map.
    if (IsNumericType(list))
      out.numbers[key] = NumbersOf(numeric ? FindMember(*numeric, key) : nullptr);
    else if (IsStringType(list)) {
      out.words[key] = TextsOf(words ? FindMember(*words, key) : nullptr);
      // Counts are stored only when the field's _wordcounts member holds at least one positive
      // integer.
      if (words)
        if (auto counts = CountsOf(FindMember(*words, key + "_wordcounts")); !counts.empty())
          out.counts[key] = std::move(counts);
    }
  }
  return out;
}

std::string RiskDetailsObject(const AnomalyResults& r) {
  std::vector<std::string> members;
  for (const auto& [key, found] : r.anomalous_numbers) {
    const bool none = IsNoNumericAnomaly(found);
    members.push_back(
        Member("Anomaly_" + key, none ? JsonTexts({anomaly::peer_groups::kNoTextAnomaly}) : JsonNumbers(found)));
    auto peers = r.numeric_peers.find(key);
    // Peers_ is written even when the field has no peer list, as an empty array.
    members.push_back(
        Member("Peers_" + key, JsonNumbers(peers != r.numeric_peers.end() ? peers->second : std::vector<double>{})));
  }
  for (const auto& [key, found] : r.anomalous_texts) {
    members.push_back(Member("Anomaly_" + key, JsonTexts(found)));
    auto peers = r.word_peers.find(key);
    members.push_back(
        Member("Peers_" + key, JsonTexts(peers != r.word_peers.end() ? peers->second : std::vector<std::string>{})));
  }
  return Object(members);
}

std::string ExplanationsObject(const AnomalyResults& r) {
  std::vector<std::string> fields;
  for (const auto& [key, list] : r.explanations) {
    // Each field's explanations go into one array, in list order, joined with commas.
    std::string array = "[";
    for (size_t i = 0; i < list.size(); ++i) array += (i ? "," : "") + ExplanationJson(list[i]);
    fields.push_back(Member(key, array + "]"));
  }
  return Object(fields);
}

std::string RiskResultMessage(const RiskHead& h, const AnomalyResults& r, const FlagsMap& flags) {
  std::vector<std::string> m;
  m.push_back(Member("Createdon", platform::JsonQuote(h.createdon)));
  // Topicid and Peergroup are added only for a real topic id. Riskdetails is pushed by hand with a
  // blank after its colon rather than through Member, and Explanations follows it only when the
  // robust scorer produced some.
  if (h.topicid != kNoTopicid) m.push_back(Member("Topicid", platform::Int(h.topicid)));
  m.push_back(Member("Unixtime", platform::Int(h.unixtime)));
  m.push_back(Member("Kafkakey", platform::JsonQuote(h.kafkakey)));
  m.push_back(Member("Consumefrom", platform::JsonQuote(h.consumefrom)));
  if (h.topicid != kNoTopicid) m.push_back(Member("Peergroup", platform::JsonQuote(h.peergroup)));
  m.push_back(Member("Inputstream", platform::JsonQuote(h.inputstream)));
  m.push_back(Member("Producedto", platform::JsonQuote(h.producedto)));
  m.push_back(Member("Producerid", platform::JsonQuote(h.producerid)));
  std::vector<std::string> risk;
  for (const auto& [key, v] : r.risk) risk.push_back(Member(key, JsonNumber(v)));
  m.push_back(Member("Riskresults", Object(risk)));
  m.push_back(Member("TransactionCounts", CountsObject(r.test_counts)));
  m.push_back(Member("AnomalyCounts", CountsObject(r.anomaly_counts)));
  std::vector<std::string> f;
  AppendArrays(f, flags, JsonTexts);
  m.push_back(Member("Flags", Object(f)));
  m.push_back("\"Riskdetails\": " + RiskDetailsObject(r));
  if (!r.explanations.empty()) m.push_back(Member("Explanations", ExplanationsObject(r)));
  return Object(m);
}

}  // namespace zolt::stream::anomalies
