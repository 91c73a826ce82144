// The running half of continuous scoring: one thread per subscription with its
// group member and producer, and the instance's table of subscriptions.
#include "stream/subscriptions.h"

#include <chrono>
#include <condition_variable>
#include <thread>

#include "platform/consolelog.h"
#include "platform/crypto.h"
#include "platform/numfmt.h"
#include "platform/threads.h"
#include "platform/timefmt.h"
#include "store/registry.h"
#include "store/settings.h"
#include "stream/anomaly_messages.h"
#include "stream/kafka/group_consumer.h"
#include "stream/kafka_settings.h"
#include "stream/stream_json.h"

namespace zolt::stream::subscriptions {

using platform::Json;
using platform::Level;
using platform::Stamp;
using Clock = std::chrono::steady_clock;

namespace {

// Log prefix of every line this file writes.
constexpr const char* kHandler = "anomalysubscription";
// Each subscription is stored as one record in this bucket, keyed by its id, with the text
// {"id","created","form"}.
constexpr const char* kSubscriptionsTable = "anomaly_subscriptions";
constexpr const char* kSubscriptionsBucket = "subscriptions";
// The references' table; the bucket comes from ReferenceBucket and each record is keyed by
// CheckpointKey.
constexpr const char* kReferencesTable = "anomaly_references";
// Messages scored between two commits at most, and the longest wait for the first.
constexpr size_t kBatch = 5000;
constexpr std::chrono::milliseconds kPollWait{100};
// How long a batch's results may take to be delivered before they are sent again.
constexpr std::chrono::milliseconds kDeliveryWait{10'000};
// Dirty references of the assigned partitions are saved at most this often while running.
constexpr std::chrono::seconds kCheckpointEvery{5};
// Delay after a failed session before the next attempt; Pause cuts it short when stopped.
constexpr std::chrono::seconds kRetryAfter{5};

void Line(Level level, const std::string& message) { platform::Log(level, Stamp::Long, message); }

// Eight random bytes become sixteen lowercase hex digits after "sub-"; for example, bytes
// 0x1f,0xa0 give "1fa0". When the random read reports an error, the current nanoseconds are
// appended to whatever hex was made.
std::string NewId() {
  auto bytes = platform::RandomBytes(8);
  std::string id = "sub-";
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : bytes.value) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 15]);
  }
  if (bytes.err) id += platform::Int(platform::NowNanos());
  return id;
}

// Where a subscription's cluster is and how to reach it, from its form.
struct Cluster {
  // The text split into a host list for the Kafka clients.
  std::vector<std::string> brokers;
  // The cluster as given, host:port or the config file's servers, for logs and Describe.
  std::string text;
  kafka::KafkaConfig config;
};

// An explicit brokerhost wins and is joined to its port; otherwise the servers come from the
// config file. An empty result or a failed security load refuses the form before any client is
// opened.
platform::Result<Cluster> ClusterOf(const SubscriptionRequest& form) {
  const anomalies::AnomalyStreamOps ops = anomalies::KafkaAnomalyOps();
  const std::string configfile = HtmlUnescape(form.tarskconfigfile);
  const auto settings = ops.refreshsettings(configfile, form.enabletls, form.brokerhost.empty());
  Cluster c;
  c.text = form.brokerhost.empty() ? settings.servers : form.brokerhost + ":" + platform::Int(form.brokerport);
  if (c.text.empty()) return platform::Error::Of("ZOLT Invalid Kafka cluster: none in " + configfile);
  if (!ops.loadsecurity(kHandler, configfile, form.enabletls)) return platform::Error::Of("ZOLT Invalid certificates.");
  c.brokers = kafka::SplitBrokers(c.text);
  c.config = getkafkasaslconfig(static_cast<int>(form.enabletls));
  return c;
}

}  // namespace

// ---- one subscription ----------------------------------------------------------------

class Runner {
 public:
  // The bucket is fixed from group and topic here, so every checkpoint and load of this runner
  // uses the same registry bucket.
  Runner(std::string id, SubscriptionRequest form, CheckedForm checked, std::string created, std::string registry)
      : id_(std::move(id)),
        form_(std::move(form)),
        checked_(std::move(checked)),
        created_(std::move(created)),
        registry_(std::move(registry)),
        bucket_(ReferenceBucket(form_.groupid, form_.consumefrom)) {}
  // Destroying a runner always stops and joins its thread, so Manager can stop a subscription just
  // by erasing it.
  ~Runner() { Stop(); }

  // On failure thread_ stays empty, so a later Stop finds nothing to join.
  platform::Error Start() {
    auto t = platform::StartThread("anomaly subscription " + id_, [this] { Run(); });
    if (t.err) return t.err;
    thread_ = std::move(t.value);
    return {};
  }

  // Finishes the batch in hand, commits, checkpoints and leaves the group.
  void Stop() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Called from another thread through Manager::List. status_ and cluster_text_ are copied under
  // mu_, while the const members are read without it.
  Json Describe() const {
    Json j = Json::object();
    j["id"] = id_;
    for (const char* name : {"consumefrom", "produceto", "groupid"}) j[name] = FormJson(form_)[name];
    Status s;
    std::string cluster;
    {
      std::lock_guard<std::mutex> g(mu_);
      s = status_;
      cluster = cluster_text_;
    }
    j["cluster"] = cluster;
    j["created"] = created_;
    j["state"] = s.state;
    j["partitions"] = s.partitions;
    j["lag"] = s.lag;
    j["scored"] = s.scored;
    j["anomalies"] = s.anomalies;
    j["keys"] = s.keys;
    j["unreferenced"] = s.unreferenced;
    j["error"] = s.error;
    return j;
  }

 private:
  bool Stopping() {
    std::lock_guard<std::mutex> g(mu_);
    return stop_;
  }
  // Waits `d` unless stopped first; true when stopping.
  bool Pause(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> l(mu_);
    return wake_.wait_for(l, d, [&] { return stop_; });
  }
  // The error is replaced only by a new non-empty one or cleared by "running", so "starting",
  // "retrying" and "stopped" keep the last failure visible.
  void SetState(const std::string& state, const std::string& error) {
    std::lock_guard<std::mutex> g(mu_);
    status_.state = state;
    if (!error.empty() || state == "running") status_.error = error;
  }

  // Session reports an error only when opening the cluster, producer or consumer failed. Once Loop
  // ends, it returns none, which is why a clean return means the thread is stopping.
  void Run() {
    while (!Stopping()) {
      platform::Error e = Session();
      if (!e) break;
      Line(Level::Warn, std::string(kHandler) + " " + id_ + " " + e.text() + " - trying again in 5 s");
      SetState("retrying", e.text());
      if (Pause(kRetryAfter)) break;
    }
    SetState("stopped", "");
  }

  // One life of the group member: from joining to leaving (or an error).
  platform::Error Session() {
    // A new Scorer is made on each session, so references come only from the checkpoints
    // OnAssigned loads.
    SetState("starting", "");
    auto cluster = ClusterOf(form_);
    if (cluster.err) return cluster.err;
    {
      std::lock_guard<std::mutex> g(mu_);
      cluster_text_ = cluster.value.text;
    }
    // The scorer must exist before the consumer opens, because the assignment hook calls
    // scorer_->Load. The producer id falls back to the subscription id.
    scorer_ = std::make_unique<Scorer>(
        Scorer::Head{id_, form_.consumefrom, form_.produceto, form_.producerid.empty() ? id_ : form_.producerid},
        checked_, CurrentLimits(), InstanceKeys());
    auto producer = kafka::BatchProducer::Open(cluster.value.brokers, cluster.value.config);
    if (producer.err) return producer.err;
    producer_ = std::move(producer.value);
    kafka::RebalanceHooks hooks;
    hooks.assigned = [this](const std::vector<int32_t>& p) { OnAssigned(p); };
    hooks.revoked = [this](const std::vector<int32_t>& p) { OnRevoked(p); };
    auto consumer =
        kafka::GroupConsumer::Open(cluster.value.brokers, cluster.value.config, form_.groupid, form_.consumefrom, hooks);
    if (consumer.err) return consumer.err;
    consumer_ = std::move(consumer.value);
    Line(Level::Info, std::string(kHandler) + " " + id_ + " joined group=" + form_.groupid +
                          " on Topic=" + form_.consumefrom + " at " + cluster.value.text);
    // "running" clears the error left by an earlier retry.
    SetState("running", "");
    platform::Error failed = Loop();
    // The consumer is closed first, while scorer_ and the registry are still there for the revoke
    // hook. The scorer goes last, and its destructor gives its keys back to the budget.
    consumer_->Close();  // the revoke hook checkpoints; the group hands the partitions on at once
    consumer_.reset();
    producer_.reset();
    scorer_.reset();
    return failed;
  }

  // Each turn polls up to kBatch messages for at most kPollWait, processes them, then updates the
  // status at most once a second and checkpoints dirty keys every kCheckpointEvery.
  platform::Error Loop() {
    std::vector<kafka::GroupMessage> batch;
    auto checkpointed = Clock::now();
    // Starts at the epoch, so the first turn measures the status at once.
    auto measured = Clock::time_point{};
    std::string lastwarning;
    while (!Stopping()) {
      batch.clear();
      // A warning is logged only when its text differs from the previous one, so a broker down for
      // minutes logs once.
      if (platform::Error e = consumer_->Poll(batch, kBatch, kPollWait); e && e.text() != lastwarning) {
        lastwarning = e.text();  // transient (a broker restarting): the client reconnects by itself
        Line(Level::Warn, std::string(kHandler) + " " + id_ + " " + lastwarning);
      }
      if (!batch.empty() && !Process(batch)) return {};  // stopped before its results were delivered
      const auto now = Clock::now();
      if (now - measured >= std::chrono::seconds(1)) {
        measured = now;
        std::lock_guard<std::mutex> g(mu_);
        status_.lag = consumer_->Lag();
        status_.partitions = consumer_->Assigned();
        status_.keys = static_cast<long long>(scorer_->Keys());
        status_.unreferenced = scorer_->Unreferenced();
      }
      if (now - checkpointed >= kCheckpointEvery) {
        checkpointed = now;
        SaveCheckpoint(consumer_->Assigned(), false);
      }
    }
    return {};
  }

  // Scores, publishes and commits one batch; false when stopped before every
  // result was delivered (nothing of the batch is committed then).
  bool Process(std::vector<kafka::GroupMessage>& batch) {
    // The key and value are moved out of each message; only partition and offset are read from the
    // batch afterward.
    std::vector<Scored> results(batch.size());
    long long anomalies = 0;
    for (size_t i = 0; i < batch.size(); ++i) {
      kafka::GroupMessage& m = batch[i];
      results[i] = scorer_->Score({m.partition, m.offset, std::move(m.key), std::move(m.value)});
      anomalies += results[i].anomalies;
    }
    if (!Deliver(results)) return false;
    std::map<int32_t, int64_t> next;
    // Each partition commits its highest offset plus one; for example, offsets 10, 11 and 12 on
    // partition 0 commit 13. Nothing is committed before every result is delivered.
    for (const kafka::GroupMessage& m : batch) next[m.partition] = std::max(next[m.partition], m.offset + 1);
    if (platform::Error e = consumer_->Commit(next))
      Line(Level::Warn, std::string(kHandler) + " " + id_ + " commit: " + e.text() +
                            " (the batch's observations may be scored again)");
    // Counters rise only for delivered batches, so "scored" never counts a batch abandoned by a
    // stop.
    std::lock_guard<std::mutex> g(mu_);
    status_.scored += static_cast<long long>(batch.size());
    status_.anomalies += anomalies;
    return true;
  }

  // Sends every result until all are delivered; false when stopped first.
  bool Deliver(const std::vector<Scored>& results) {
    // Indexes into `results` still to be delivered; each round resends only those that failed.
    std::vector<size_t> pending(results.size());
    for (size_t i = 0; i < pending.size(); ++i) pending[i] = i;
    for (;;) {
      std::vector<kafka::DeliveryReport> reports(pending.size());
      for (size_t i = 0; i < pending.size(); ++i) {
        const Scored& r = results[pending[i]];
        // A send refused outright is marked done with err -1, so it counts as undelivered and is
        // retried next round.
        if (platform::Error e = producer_->Send(form_.produceto, r.key, r.message, reports[i])) {
          reports[i].done = true;
          reports[i].err = -1;
        }
      }
      platform::Error flushed = producer_->Flush(kDeliveryWait);
      if (flushed) producer_->Abandon();  // no report may arrive once `reports` is gone
      std::vector<size_t> again;
      for (size_t i = 0; i < pending.size(); ++i)
        if (!reports[i].done || reports[i].err != 0) again.push_back(pending[i]);
      if (again.empty()) return true;
      Line(Level::Warn, std::string(kHandler) + " " + id_ + " " + platform::Int(static_cast<long long>(again.size())) +
                            " results not delivered to Topic=" + form_.produceto +
                            (flushed ? " (" + flushed.text() + ")" : "") + " - sending them again");
      // The one-second pause between rounds is the only exit besides full delivery: retries go on
      // until everything is delivered or the subscription stops.
      if (Pause(std::chrono::seconds(1))) return false;
      pending = std::move(again);
    }
  }

  // Reads every record of the group's bucket and lets Scorer::Load keep only the assigned
  // partitions. A read failure only logs, and those partitions start cold. The logged count
  // includes keys already held from earlier assignments.
  void OnAssigned(const std::vector<int32_t>& partitions) {
    auto records = store::registry::LoadRecords(registry_, kReferencesTable, bucket_);
    if (records.err)
      Line(Level::Warn, std::string(kHandler) + " " + id_ + " cannot read the references: " + records.err.text());
    else
      scorer_->Load(records.value, partitions);
    Line(Level::Info, std::string(kHandler) + " " + id_ + " assigned partitions=" + PartitionText(partitions) +
                          " keys with references=" + platform::Int(static_cast<long long>(scorer_->Keys())));
    std::lock_guard<std::mutex> g(mu_);
    status_.partitions = partitions;
  }

  // Dirty references of the revoked partitions are saved before Drop forgets them, so the next
  // owner loads them current. The partition list in the status is emptied even when only some
  // partitions were revoked.
  void OnRevoked(const std::vector<int32_t>& partitions) {
    SaveCheckpoint(partitions, false);
    scorer_->Drop(partitions);
    Line(Level::Info, std::string(kHandler) + " " + id_ + " handed on partitions=" + PartitionText(partitions));
    std::lock_guard<std::mutex> g(mu_);
    status_.partitions.clear();
  }

  void SaveCheckpoint(const std::vector<int32_t>& partitions, bool all) {
    auto records = scorer_->Checkpoint(partitions, all);
    // Nothing changed means no write to the registry.
    if (records.empty()) return;
    if (platform::Error e = store::registry::SaveRecords(registry_, kReferencesTable, bucket_, records))
      Line(Level::Warn, std::string(kHandler) + " " + id_ + " cannot checkpoint the references: " + e.text());
  }

  // For example, {0,3} gives "[0,3]" and an empty list gives "[]".
  static std::string PartitionText(const std::vector<int32_t>& partitions) {
    std::string out = "[";
    for (size_t i = 0; i < partitions.size(); ++i) out += (i ? "," : "") + platform::Int(partitions[i]);
    return out + "]";
  }

  const std::string id_;
  const SubscriptionRequest form_;
  const CheckedForm checked_;
  const std::string created_;
  const std::string registry_;
  const std::string bucket_;

  // Guards stop_, status_ and cluster_text_, the members shared with the calling threads. wake_
  // waits on it in Pause.
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  // The lag is -1 until the first measurement in Loop.
  Status status_{"starting", "", {}, -1, 0, 0, 0, 0};
  std::string cluster_text_;
  std::thread thread_;

  // The subscription thread's own.
  std::unique_ptr<Scorer> scorer_;
  std::unique_ptr<kafka::BatchProducer> producer_;
  std::unique_ptr<kafka::GroupConsumer> consumer_;
};

// ---- the instance's subscriptions ---------------------------------------------------------

Manager::Manager(std::string registry) : registry_(std::move(registry)) {}

// Erasing each runner stops and joins its thread while mu_ is held, so List and Remove wait until
// all have left their groups.
Manager::~Manager() {
  std::lock_guard<std::mutex> g(mu_);
  runners_.clear();
}

// The form is checked again because resumed records never went through Create. The runner is
// entered only after its thread started, and an entry with the same id is replaced, which stops
// the old runner.
platform::Error Manager::Start(const std::string& id, const SubscriptionRequest& form, const std::string& created) {
  auto checked = CheckForm(form);
  if (checked.err) return checked.err;
  auto runner = std::make_unique<Runner>(id, form, std::move(checked.value), created, registry_);
  if (platform::Error e = runner->Start()) return e;
  std::lock_guard<std::mutex> g(mu_);
  runners_[id] = std::move(runner);
  return {};
}

// Refusals carry 400 for a bad form or cluster, 502 for an unreachable cluster, 500 when storing
// fails, and 503 when the thread cannot start. The record is stored before the start, so a
// subscription that runs is already stored for Resume.
Manager::Created Manager::Create(const SubscriptionRequest& form) {
  auto refuse = [](int status, const std::string& text) {
    Line(Level::Error, std::string(kHandler) + " " + text);
    Json j = Json::object();
    j["ERROR"] = text;
    return Created{status, platform::JsonCompact(j)};
  };
  auto checked = CheckForm(form);
  if (checked.err) return refuse(400, checked.err.text());
  auto cluster = ClusterOf(form);
  if (cluster.err) return refuse(400, cluster.err.text());
  if (platform::Error e = anomalies::KafkaAnomalyOps().checkcluster(cluster.value.text, form.enabletls))
    return refuse(502, "ZOLT cannot reach the Kafka cluster " + cluster.value.text + ": " + e.text());
  const std::string id = NewId();
  const std::string created = platform::LongStamp();
  Json stored = Json::object();
  stored["id"] = id;
  stored["created"] = created;
  stored["form"] = FormJson(form);
  if (platform::Error e =
          store::registry::SaveRecords(registry_, kSubscriptionsTable, kSubscriptionsBucket, {{id, platform::JsonCompact(stored)}}))
    return refuse(500, "ZOLT cannot store the subscription: " + e.text());
  if (platform::Error e = Start(id, form, created)) {
    (void)store::registry::SaveRecords(registry_, kSubscriptionsTable, kSubscriptionsBucket, {{id, ""}});  // never ran
    return refuse(503, "ZOLT cannot start the subscription: " + e.text());
  }
  Line(Level::Info, std::string(kHandler) + " " + id + " created: group=" + form.groupid + " Topic=" + form.consumefrom +
                        " -> Topic=" + form.produceto);
  Json reply = Json::object();
  reply["id"] = id;
  reply["groupid"] = form.groupid;
  reply["consumefrom"] = form.consumefrom;
  reply["produceto"] = form.produceto;
  return {200, platform::JsonCompact(reply)};
}

// runners_ is an ordered map, so the list is in id order. Each Describe takes its runner's mu_
// while this mu_ is held.
Json Manager::List() const {
  Json list = Json::array();
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& [id, runner] : runners_) list.push_back(runner->Describe());
  Json j = Json::object();
  j["subscriptions"] = std::move(list);
  return j;
}

// The runner leaves the table under the lock, so List no longer shows it while it stops. The
// record is cleared only after the stop, and if clearing fails, the next Resume starts it again.
bool Manager::Remove(const std::string& id) {
  std::unique_ptr<Runner> runner;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = runners_.find(id);
    if (it == runners_.end()) return false;
    runner = std::move(it->second);
    runners_.erase(it);
  }
  runner->Stop();  // outside the lock: leaving the group takes a moment
  if (platform::Error e = store::registry::SaveRecords(registry_, kSubscriptionsTable, kSubscriptionsBucket, {{id, ""}}))
    Line(Level::Warn, std::string(kHandler) + " " + id + " stopped but still stored: " + e.text());
  Line(Level::Info, std::string(kHandler) + " " + id + " stopped and removed");
  return true;
}

// Each record is handled on its own: an unreadable one or a failed start is logged and the rest
// still start. A missing or non-string "created" becomes "".
void Manager::Resume() {
  auto records = store::registry::LoadRecords(registry_, kSubscriptionsTable, kSubscriptionsBucket);
  if (records.err) {
    Line(Level::Warn, std::string(kHandler) + " cannot read the stored subscriptions: " + records.err.text());
    return;
  }
  for (const auto& [id, text] : records.value) {
    Json j;
    platform::Result<SubscriptionRequest> form = platform::Error::Of("the record is not JSON");
    if (platform::JsonParse(text, j) && j.is_object() && j.contains("form")) form = FormOfJson(j["form"]);
    platform::Error e = form.err;
    if (!e) e = Start(id, form.value, j.contains("created") && j["created"].is_string() ? j["created"].get<std::string>() : "");
    if (e)
      Line(Level::Warn, std::string(kHandler) + " " + id + " not resumed: " + e.text());
    else
      Line(Level::Info, std::string(kHandler) + " " + id + " resumed");
  }
}

// Made on first use and never deleted, so its destructor does not run at process exit.
Manager& Subscriptions() {
  static Manager* manager = new Manager("zolt.db");  // lives until the process ends
  return *manager;
}

}  // namespace zolt::stream::subscriptions
