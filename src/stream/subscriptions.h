#pragma once
// Continuous anomaly scoring on a Kafka consumer group.
//
// A subscription joins consumer group `groupid` on the observation topic
// `consumefrom`, scores every observation message as it arrives with the robust
// scorer against a rolling reference per (message key, field) that it updates as
// it goes, and publishes one risk result per message to `produceto` under the
// observation's key. Every instance given a subscription of the same group takes
// its share of the partitions; the group moves them when an instance joins or
// leaves.
//
//   poll a batch -> score each message (Scorer) -> send each result -> wait for
//   every delivery -> commit the batch's offsets
//
// Delivery is at least once: an offset is committed only after its result was
// delivered, so a crash or a move of partitions can score a message again. A
// result names its source ("Sourcetopic", "Sourcepartition", "Sourceoffset"):
// two results with the same source are the same observation scored twice.
//
// The references are checkpointed in the registry (table anomaly_references,
// one bucket per group and topic, one record per partition and key) every few
// seconds and when partitions are handed on, and loaded when partitions are
// assigned, so a restart or a takeover by an instance sharing the registry file
// does not start cold. Subscriptions are stored in the registry (table
// anomaly_subscriptions) and resumed at start.
//
// Bounds (settings): values per numeric reference, distinct words per text
// reference, keys with references per instance. A key past the last bound is
// still scored and answered, with "no reference" verdicts, and one WARN names it.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "anomaly/peer_groups.h"
#include "anomaly/rolling.h"
#include "platform/error.h"
#include "platform/form.h"
#include "platform/jsonw.h"
#include "stream/stream_link.h"

namespace zolt::stream::subscriptions {

using anomaly::peer_groups::FlagsMap;

// The form of POST /anomaly/subscriptions (the stream link's fields first).
struct SubscriptionRequest : StreamLink {
  std::string groupid;
  std::string trainingflags;
  std::string flags;
  std::string tarskconfigfile;
  long long enabletls = 0;
};
std::vector<platform::Field> SubscriptionRequestFields(SubscriptionRequest& r);

// The form as stored, and read back at start.
platform::Json FormJson(const SubscriptionRequest& r);
platform::Result<SubscriptionRequest> FormOfJson(const platform::Json& j);

// The flags a valid form gives.
struct CheckedForm {
  FlagsMap flags;     // scoring flags
  FlagsMap training;  // training flags
};
// The refusal text when the form cannot run: a required field missing, flags or
// training flags that cannot be read, a scored field without a training entry.
platform::Result<CheckedForm> CheckForm(const SubscriptionRequest& r);

struct Limits {
  anomaly::rolling::Limits reference;
  size_t keys = 20000;  // keys with references on this instance, all subscriptions together
};
void SetLimits(const Limits& limits);
Limits CurrentLimits();

// The keys with references this instance holds.
class KeyBudget {
 public:
  bool Take(size_t most);
  void Give(size_t n);
  size_t Held() const { return held_.load(); }

 private:
  std::atomic<size_t> held_{0};
};
KeyBudget& InstanceKeys();

struct Observation {
  int32_t partition = 0;
  int64_t offset = 0;
  std::string key;
  std::string value;
};

struct Scored {
  std::string message;  // the risk result (or the error result of an unreadable message)
  std::string key;      // the key it is published under (the observation's)
  int anomalies = 0;
};

// The scoring of one subscription: references per key and field, messages in,
// risk results out. Not thread-safe (one subscription's thread uses it).
class Scorer {
 public:
  struct Head {
    std::string id;           // subscription id
    std::string consumefrom;  // observation topic
    std::string produceto;
    std::string producerid;
  };
  Scorer(Head head, CheckedForm form, Limits limits, KeyBudget& budget);
  ~Scorer();
  Scorer(const Scorer&) = delete;
  Scorer& operator=(const Scorer&) = delete;

  Scored Score(const Observation& o);

  // Checkpoint records (partition "/" key -> JSON) of the keys last seen in
  // `partitions`; only those changed since the last call unless `all`.
  std::vector<std::pair<std::string, std::string>> Checkpoint(const std::vector<int32_t>& partitions, bool all);
  // Loads the records of `partitions` (records of other partitions are skipped).
  void Load(const std::vector<std::pair<std::string, std::string>>& records, const std::vector<int32_t>& partitions);
  // Forgets the keys of `partitions` (they moved to another instance).
  void Drop(const std::vector<int32_t>& partitions);
  size_t Keys() const { return keys_.size(); }
  // Messages scored without a reference because the instance's key bound was reached.
  long long Unreferenced() const { return unreferenced_; }

 private:
  struct KeyState {
    int32_t partition = 0;
    bool dirty = false;
    std::map<std::string, anomaly::rolling::NumberReference> numbers;  // flags key
    std::map<std::string, anomaly::rolling::WordReference> words;
  };
  KeyState* StateOf(const std::string& key, int32_t partition);
  std::string ErrorResult(const Observation& o) const;
  std::string SourceMembers(const Observation& o) const;

  Head head_;
  CheckedForm form_;
  Limits limits_;
  KeyBudget& budget_;
  std::unordered_map<std::string, KeyState> keys_;
  long long unreferenced_ = 0;
};

// The record key of a checkpoint and the registry bucket of a group's references.
std::string CheckpointKey(int32_t partition, const std::string& key);
std::string ReferenceBucket(const std::string& groupid, const std::string& topic);

// ---- running subscriptions ------------------------------------------------------

struct Status {
  std::string state;  // "starting", "running", "retrying", "stopped"
  std::string error;  // the last error, empty when none
  std::vector<int32_t> partitions;
  long long lag = -1;
  long long scored = 0;
  long long anomalies = 0;
  long long keys = 0;
  long long unreferenced = 0;  // messages scored without a reference (key bound reached)
};

class Runner;

// The subscriptions of this instance, stored in the registry file `registry`.
class Manager {
 public:
  explicit Manager(std::string registry);
  ~Manager();  // stops every subscription (leaving its group)
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  struct Created {
    int status = 200;    // 400: the form was refused; 502: the cluster does not answer
    std::string reply;   // JSON
  };
  Created Create(const SubscriptionRequest& form);
  // {"subscriptions":[...]} in id order.
  platform::Json List() const;
  // Stops and forgets one subscription; false when unknown.
  bool Remove(const std::string& id);
  // Starts the stored subscriptions (at start-up).
  void Resume();

 private:
  platform::Error Start(const std::string& id, const SubscriptionRequest& form, const std::string& created);

  std::string registry_;
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Runner>> runners_;
};

// The service's subscriptions (registry "zolt.db").
Manager& Subscriptions();

}  // namespace zolt::stream::subscriptions
