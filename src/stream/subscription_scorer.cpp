// The pure half of continuous scoring: the form, its checks, the bounds and the
// scoring of one message against the rolling references.
#include <algorithm>
#include <set>

#include "platform/consolelog.h"
#include "platform/numfmt.h"
#include "platform/parse.h"
#include "platform/timefmt.h"
#include "stream/anomaly_messages.h"
#include "stream/subscriptions.h"

namespace zolt::stream::subscriptions {

namespace peer_groups = anomaly::peer_groups;
namespace robust = anomaly::robust;
using platform::Json;

namespace {

// g_limits is read and written only under g_limits_mu, so SetLimits and CurrentLimits copy the
// whole struct at once.
std::mutex g_limits_mu;
Limits g_limits;

// An empty list is never a type, which keeps list[0] in range; the compare ignores case, so
// "NUMERIC" matches "numeric".
bool IsType(const std::vector<std::string>& list, std::string_view type) {
  return !list.empty() && peer_groups::EqualsIgnoreCase(list[0], type);
}

// A missing or non-string member reads as empty, so a stored form with a wrong-typed text member
// comes back blank.
std::string TextMember(const Json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// A missing or non-integer member reads as 0, so "brokerport":"9092" stored as a string gives 0.
long long IntMember(const Json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_number_integer() ? it->get<long long>() : 0;
}

// The form's text fields in one table: stored, read back and listed alike.
template <typename Form>
auto TextFields(Form& r) {
  // decltype(&r.groupid) is a const string pointer when Form is const and a mutable one otherwise,
  // so one table serves both FormJson and FormOfJson. The two numeric members are handled by the
  // callers.
  return std::vector<std::pair<const char*, decltype(&r.groupid)>>{
      {"consumefrom", &r.consumefrom}, {"produceto", &r.produceto},   {"consumerid", &r.consumerid},
      {"producerid", &r.producerid},   {"brokerhost", &r.brokerhost}, {"companyname", &r.companyname},
      {"groupid", &r.groupid},         {"trainingflags", &r.trainingflags}, {"flags", &r.flags},
      {"tarskconfigfile", &r.tarskconfigfile}};
}

}  // namespace

// Appends the five subscription fields after the seven StreamLink fields, so the form's keys begin
// with the shared ones.
std::vector<platform::Field> SubscriptionRequestFields(SubscriptionRequest& r) {
  return StreamLinkFields(r, {{"groupid", &r.groupid},
                              {"trainingflags", &r.trainingflags},
                              {"flags", &r.flags},
                              {"tarskconfigfile", &r.tarskconfigfile},
                              {"enabletls", &r.enabletls}});
}

// The ten text fields are stored as strings and brokerport and enabletls as numbers, which is the
// shape FormOfJson reads back.
Json FormJson(const SubscriptionRequest& r) {
  Json j = Json::object();
  for (const auto& [name, field] : TextFields(r)) j[name] = *field;
  j["brokerport"] = r.brokerport;
  j["enabletls"] = r.enabletls;
  return j;
}

// Only a non-object is refused. Absent members default to empty or 0 instead of failing, so a
// stored form is judged by CheckForm when it is started.
platform::Result<SubscriptionRequest> FormOfJson(const Json& j) {
  if (!j.is_object()) return platform::Error::Of("a stored subscription is not a JSON object");
  SubscriptionRequest r;
  for (const auto& [name, field] : TextFields(r)) *field = TextMember(j, name);
  r.brokerport = IntMember(j, "brokerport");
  r.enabletls = IntMember(j, "enabletls");
  return r;
}

// The first failing check wins. Required fields come first, then the port, enabletls and the flag
// parses, so a form missing groupid is refused before its flags are read.
platform::Result<CheckedForm> CheckForm(const SubscriptionRequest& r) {
  using platform::Error;
  if (r.consumefrom.empty() || r.produceto.empty() || r.groupid.empty() || r.trainingflags.empty() ||
      r.flags.empty() || r.tarskconfigfile.empty())
    return Error::Of("ZOLT must specify consumefrom,produceto,groupid,trainingflags,flags,tarskconfigfile.");
  // The port is checked only with an explicit brokerhost; without one the cluster comes from the
  // config file. For example, host "h" with port 0 is refused, but no host with port 0 passes.
  if (!r.brokerhost.empty() && (r.brokerport < 1 || r.brokerport > 65535))
    return Error::Of("ZOLT brokerport must be a port number from 1 to 65535 with brokerhost.");
  if (r.enabletls != 0 && r.enabletls != 1) return Error::Of("ZOLT enabletls must be 0 or 1.");
  CheckedForm out;
  auto training = peer_groups::ParseTrainingFlags(r.trainingflags, peer_groups::kNoTopicId);
  if (training.err) return Error::Of("ZOLT Invalid trainingflags:" + training.err.text());
  auto flags = peer_groups::ParseScoringFlags(r.flags, peer_groups::kNoTopicId);
  if (flags.err) return Error::Of("ZOLT incomplete flags " + flags.err.text());
  // Only entries typed numeric or string need a training entry; flags of any other type are passed
  // over here.
  for (const auto& [key, list] : flags.value) {
    if (!IsType(list, "numeric") && !IsType(list, "string")) continue;
    // A field without a training entry would keep no reference and never alarm.
    if (peer_groups::FindField(training.value, key) == training.value.end())
      return Error::Of("ZOLT flags field " + key + " has no entry in trainingflags.");
  }
  out.training = std::move(training.value);
  out.flags = std::move(flags.value);
  return out;
}

void SetLimits(const Limits& limits) {
  std::lock_guard<std::mutex> g(g_limits_mu);
  g_limits = limits;
}

Limits CurrentLimits() {
  std::lock_guard<std::mutex> g(g_limits_mu);
  return g_limits;
}

// compare_exchange_weak reloads `held` when it fails, so the bound is checked again on every
// retry. Concurrent callers from several subscriptions can never raise the count past `most`. With
// held == most it returns false without changing anything.
bool KeyBudget::Take(size_t most) {
  size_t held = held_.load();
  do {
    if (held >= most) return false;
  } while (!held_.compare_exchange_weak(held, held + 1));
  return true;
}

// The amount taken off is capped at the count loaded just before, so a large n brings the count
// down only as far as zero.
void KeyBudget::Give(size_t n) { held_.fetch_sub(std::min(n, held_.load())); }

// Allocated once and never deleted, so a Scorer destroyed late in shutdown still finds the budget
// it gives keys back to.
KeyBudget& InstanceKeys() {
  static KeyBudget* budget = new KeyBudget;  // shared by every subscription until the process ends
  return *budget;
}

// For example, partition 3 and key "a/b" give "3/a/b". Load splits at the first '/', and partition
// digits contain none, so slashes inside the key survive.
std::string CheckpointKey(int32_t partition, const std::string& key) { return std::to_string(partition) + "/" + key; }

// For example, groupid "g1" and topic "obs" give "group=g1 topic=obs". Every runner of the same
// group and topic shares this bucket, so a takeover finds the previous owner's records.
std::string ReferenceBucket(const std::string& groupid, const std::string& topic) {
  return "group=" + groupid + " topic=" + topic;
}

// ---- Scorer -----------------------------------------------------------------------

Scorer::Scorer(Head head, CheckedForm form, Limits limits, KeyBudget& budget)
    : head_(std::move(head)), form_(std::move(form)), limits_(limits), budget_(budget) {}

// Returns one unit per key still held, matching the Take made when each key was inserted.
Scorer::~Scorer() { budget_.Give(keys_.size()); }

// A known key costs nothing. A new key needs one unit of the instance budget. When that is refused
// it returns nullptr and counts the refusal, and the post-increment makes only the first refusal
// log a warning. Load also comes through here, so loaded keys use up the budget too.
Scorer::KeyState* Scorer::StateOf(const std::string& key, int32_t partition) {
  auto it = keys_.find(key);
  if (it == keys_.end()) {
    if (!budget_.Take(limits_.keys)) {
      if (unreferenced_++ == 0)
        platform::Log(platform::Level::Warn, platform::Stamp::Long,
                      "anomalysubscription " + head_.id + " keeps no reference for key=" + key + ": this instance holds " +
                          platform::Int(static_cast<long long>(limits_.keys)) +
                          " keys (setting ZOLT_SUBSCRIPTION_KEYS); its values are scored without one");
      return nullptr;
    }
    it = keys_.emplace(key, KeyState{}).first;
  }
  // The partition is overwritten on every visit, so Checkpoint and Drop file the key under the
  // partition it was last seen in.
  it->second.partition = partition;
  return &it->second;
}

// Begins with a comma and has no closing brace, so it can only be spliced in before an object's
// final '}'.
std::string Scorer::SourceMembers(const Observation& o) const {
  return ",\"Subscription\":" + platform::JsonQuote(head_.id) + ",\"Sourcetopic\":" +
         platform::JsonQuote(head_.consumefrom) + ",\"Sourcepartition\":" + platform::Int(o.partition) +
         ",\"Sourceoffset\":" + platform::Int(o.offset);
}

// The error result carries the source members but not the parse error. The unreadable message
// creates no key state and changes no reference.
std::string Scorer::ErrorResult(const Observation& o) const {
  return "{\"ERROR\":" + platform::JsonQuote("ZOLT cannot parse the json in topic:" + head_.consumefrom) +
         SourceMembers(o) + "}";
}

// Parses the message, picks the key's state, and scores against the references as they stood
// before this message. It then adds the message's values to those references and builds the risk
// result with the source members appended.
Scored Scorer::Score(const Observation& o) {
  Scored out;
  out.key = o.key;
  const anomalies::Observations obs = anomalies::parseanomalyjson(o.value, "");
  if (obs.err) {
    out.message = ErrorResult(o);
    return out;
  }
  const peer_groups::SplitColumns split = peer_groups::checkanomalymap(obs.columns);
  // A message without a Kafka key is referenced by the key it names inside.
  KeyState* state = StateOf(o.key.empty() ? obs.key : o.key, o.partition);
  peer_groups::FittedReferences refs;
  // References are collected before this message's values are added, so a value is never compared
  // with itself.
  if (state)
    for (const auto& [field, list] : form_.flags) {
      // operator[] creates the numeric and word references of every flagged field on first sight.
      // Only those entries are updated below; unflagged fields of the message are never kept.
      if (IsType(list, "numeric"))
        refs.numbers[field] = &state->numbers[field].Model(limits_.reference);
      else if (IsType(list, "string") && state->words[field].Model().total >= static_cast<long long>(robust::kMinReference))
        refs.texts[field] = &state->words[field].Model();  // a word or two is no reference: every other word is unseen
    }
  // With a null state, refs stays empty and every field gets the scorer's verdict for having no
  // reference.
  const peer_groups::AnomalyResults results =
      peer_groups::ScoreWithReferences(form_.flags, split.numbers, split.texts, refs);
  if (state) {
    for (auto& [field, reference] : state->numbers)
      if (auto it = peer_groups::FindField(split.numbers, field); it != split.numbers.end())
        for (double v : it->second) reference.Add(v, limits_.reference);
    for (auto& [field, reference] : state->words)
      if (auto it = peer_groups::FindField(split.texts, field); it != split.texts.end())
        for (const std::string& t : it->second) reference.Add(t, limits_.reference);
    // Marked dirty even if no flagged field was present, so the key is rewritten at the next
    // checkpoint.
    state->dirty = true;
  }
  // Sums the anomaly counts over all fields into the one figure the runner adds to its status.
  for (const auto& [field, n] : results.anomaly_counts) out.anomalies += n;

  anomalies::RiskHead head;
  // Both timestamps come from the clock at scoring time, not from the observation.
  head.createdon = platform::LongStamp();
  head.unixtime = platform::NowNanos();
  head.kafkakey = o.key.empty() ? obs.key : o.key;
  head.consumefrom = head_.consumefrom;
  head.inputstream = head_.consumefrom;
  head.producedto = head_.produceto;
  head.producerid = head_.producerid;
  out.message = anomalies::RiskResultMessage(head, results, form_.flags);
  // The result's last character is dropped and the source members plus a closing brace take its
  // place. This joins them into the result object when that object ends with its '}'.
  out.message.pop_back();
  out.message += SourceMembers(o) + "}";
  return out;
}

// Writes one record per key whose last partition is in `partitions` and that is dirty, or any such
// key when `all`. The form is
// {"partition":p,"numbers":{field:[values]},"words":{field:{word:count}}} under "p/key". The dirty
// mark is cleared as each record is written.
std::vector<std::pair<std::string, std::string>> Scorer::Checkpoint(const std::vector<int32_t>& partitions, bool all) {
  const std::set<int32_t> wanted(partitions.begin(), partitions.end());
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& [key, state] : keys_) {
    if (!wanted.contains(state.partition) || !(state.dirty || all)) continue;
    Json j = Json::object();
    j["partition"] = state.partition;
    Json numbers = Json::object();
    for (const auto& [field, reference] : state.numbers) {
      Json values = Json::array();
      for (double v : reference.Values()) values.push_back(v);
      numbers[field] = std::move(values);
    }
    Json words = Json::object();
    for (const auto& [field, reference] : state.words) {
      Json counts = Json::object();
      for (const auto& [word, n] : reference.Model().counts) counts[word] = n;
      words[field] = std::move(counts);
    }
    j["numbers"] = std::move(numbers);
    j["words"] = std::move(words);
    out.emplace_back(CheckpointKey(state.partition, key), platform::JsonCompact(j));
    state.dirty = false;
  }
  return out;
}

// The partition is taken from the record's JSON, not from its key prefix. A record lacking
// "partition" reads as 0. Only the part after the first '/' is used as the key.
void Scorer::Load(const std::vector<std::pair<std::string, std::string>>& records,
                  const std::vector<int32_t>& partitions) {
  const std::set<int32_t> wanted(partitions.begin(), partitions.end());
  for (const auto& [recordkey, text] : records) {
    Json j;
    if (!platform::JsonParse(text, j) || !j.is_object()) continue;
    const auto partition = static_cast<int32_t>(IntMember(j, "partition"));
    const size_t slash = recordkey.find('/');
    if (!wanted.contains(partition) || slash == std::string::npos) continue;
    KeyState* state = StateOf(recordkey.substr(slash + 1), partition);
    // Once the budget refuses a key, this return skips every later record, including ones for keys
    // already held.
    if (!state) return;  // the instance's key bound: the rest start cold
    if (auto n = j.find("numbers"); n != j.end() && n->is_object())
      for (auto it = n->begin(); it != n->end(); ++it) {
        // Non-numeric values in a numeric list and non-integer word counts are dropped, not
        // refused.
        std::vector<double> values;
        if (it->is_array())
          for (const Json& v : *it)
            if (v.is_number()) values.push_back(v.get<double>());
        state->numbers[it.key()].Load(values, limits_.reference);
      }
    if (auto w = j.find("words"); w != j.end() && w->is_object())
      for (auto it = w->begin(); it != w->end(); ++it) {
        std::map<std::string, long long> counts;
        if (it->is_object())
          for (auto c = it->begin(); c != it->end(); ++c)
            if (c->is_number_integer()) counts[c.key()] = c->get<long long>();
        state->words[it.key()].Load(counts, limits_.reference);
      }
    // Cleared because the state now matches what is stored, so it is not written back until a
    // message changes it.
    state->dirty = false;
  }
}

// Erases each key last seen in one of `partitions` and gives the erased count back to the budget
// in one call.
void Scorer::Drop(const std::vector<int32_t>& partitions) {
  const std::set<int32_t> gone(partitions.begin(), partitions.end());
  size_t dropped = 0;
  for (auto it = keys_.begin(); it != keys_.end();) {
    if (gone.contains(it->second.partition)) {
      it = keys_.erase(it);
      ++dropped;
    } else {
      ++it;
    }
  }
  budget_.Give(dropped);
}

}  // namespace zolt::stream::subscriptions
