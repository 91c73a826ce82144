#include "stream/kafka/client.h"

#include <librdkafka/rdkafka.h>

#include <mutex>

namespace zolt::stream::kafka {

using platform::Error;
using platform::Result;

struct KafkaClient::Errors {
  mutable std::mutex mu;
  std::string seen;  // distinct texts joined by "; ", at most kMaxErrorText bytes
  RebalanceCallback rebalance = nullptr;  // group members only
  void* owner = nullptr;

  void Add(const char* text) {
    constexpr size_t kMaxErrorText = 2048;
    if (!text || !*text) return;
    std::lock_guard<std::mutex> g(mu);
    if (seen.find(text) != std::string::npos || seen.size() >= kMaxErrorText) return;
    seen += (seen.empty() ? "" : "; ") + std::string(text);
  }
};

namespace {

// Background errors are kept for the caller's error text instead of being
// printed by the library on standard error.
void OnError(rd_kafka_t*, int, const char* reason, void* opaque) {
  static_cast<KafkaClient::Errors*>(opaque)->Add(reason);
}

void OnDelivery(rd_kafka_t*, const rd_kafka_message_t* m, void*) {
  auto* d = static_cast<DeliveryReport*>(m->_private);
  if (!d) return;
  d->err = m->err;
  d->partition = m->partition;
  d->offset = m->offset;
  d->done = true;
}

// The library's log lines are not printed; its error lines (connection
// failures, TLS and SASL refusals) are kept like background errors.
void KeepErrorLog(const rd_kafka_t* rk, int level, const char*, const char* line) {
  if (level > 3) return;  // LOG_ERR and worse only
  if (auto* errors = static_cast<KafkaClient::Errors*>(rd_kafka_opaque(rk))) errors->Add(line);
}

void OnRebalance(rd_kafka_t* rk, rd_kafka_resp_err_t err, rd_kafka_topic_partition_list_t* partitions, void* opaque) {
  auto* errors = static_cast<KafkaClient::Errors*>(opaque);
  errors->rebalance(rk, err, partitions, errors->owner);
}

int TimeoutMs(std::chrono::milliseconds t) { return static_cast<int>(t.count()); }

std::string JoinBrokers(const std::vector<std::string>& brokers) {
  std::string out;
  for (size_t i = 0; i < brokers.size(); ++i) out += (i ? "," : "") + brokers[i];
  return out;
}

Error SetProperty(rd_kafka_conf_t* conf, const std::string& name, const std::string& value) {
  char err[512];
  if (rd_kafka_conf_set(conf, name.c_str(), value.c_str(), err, sizeof err) == RD_KAFKA_CONF_OK) return {};
  return Error::Of("invalid client property " + name + ": " + err);
}

}  // namespace

std::vector<std::string> SplitBrokers(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t comma = text.find(',', pos);
    out.push_back(text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    if (comma == std::string::npos) return out;
    pos = comma + 1;
  }
}

void AddReaderProperties(KafkaConfig& config) {
  config["enable.auto.commit"] = "false";
  config["enable.auto.offset.store"] = "false";
  config["enable.partition.eof"] = "false";
  // An offset that vanished between the check and the fetch is an error, not a
  // silent jump to the end of the partition.
  config["auto.offset.reset"] = "error";
  // Prefetch per partition: at most 4 MB waiting in the client, fetches of at
  // most 4 MB (a fetch still returns a single larger message whole).
  config["queued.max.messages.kbytes"] = "4096";
  config["fetch.max.bytes"] = "4194304";
  config["receive.message.max.bytes"] = "8388608";
  config["fetch.message.max.bytes"] = "4194304";
  // One fetch request serves every partition of a broker: a partition started
  // while a fetch waits for new data would otherwise sit out the broker's whole
  // wait (500 ms by default) before its first message.
  config["fetch.wait.max.ms"] = "10";
}

KafkaClient::~KafkaClient() {
  if (rk_) rd_kafka_destroy(rk_);
}

Result<std::unique_ptr<KafkaClient>> KafkaClient::Create(Role role, const std::vector<std::string>& brokers,
                                                         const KafkaConfig& config) {
  return Make(role, brokers, config, nullptr, nullptr);
}

Result<std::unique_ptr<KafkaClient>> KafkaClient::CreateGroupMember(const std::vector<std::string>& brokers,
                                                                    const KafkaConfig& config,
                                                                    RebalanceCallback rebalance, void* owner) {
  return Make(Role::Reader, brokers, config, rebalance, owner);
}

Result<std::unique_ptr<KafkaClient>> KafkaClient::Make(Role role, const std::vector<std::string>& brokers,
                                                       const KafkaConfig& config, RebalanceCallback rebalance,
                                                       void* owner) {
  Result<std::unique_ptr<KafkaClient>> r;
  std::unique_ptr<KafkaClient> c(new KafkaClient);
  c->errors_ = std::make_unique<Errors>();
  c->errors_->rebalance = rebalance;
  c->errors_->owner = owner;
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  r.err = SetProperty(conf, "bootstrap.servers", JoinBrokers(brokers));
  for (auto it = config.begin(); !r.err && it != config.end(); ++it) r.err = SetProperty(conf, it->first, it->second);
  if (r.err) {
    rd_kafka_conf_destroy(conf);
    return r;
  }
  rd_kafka_conf_set_opaque(conf, c->errors_.get());
  rd_kafka_conf_set_error_cb(conf, OnError);
  rd_kafka_conf_set_log_cb(conf, KeepErrorLog);
  if (role == Role::Producer) rd_kafka_conf_set_dr_msg_cb(conf, OnDelivery);
  if (rebalance) rd_kafka_conf_set_rebalance_cb(conf, OnRebalance);
  char err[512];
  c->rk_ = rd_kafka_new(role == Role::Producer ? RD_KAFKA_PRODUCER : RD_KAFKA_CONSUMER, conf, err, sizeof err);
  if (!c->rk_) {
    rd_kafka_conf_destroy(conf);  // not taken over on failure
    r.err = Error::Of(err);
    return r;
  }
  r.value = std::move(c);
  return r;
}

Error KafkaClient::Ping(std::chrono::milliseconds timeout) {
  const rd_kafka_metadata_t* md = nullptr;
  rd_kafka_resp_err_t e = rd_kafka_metadata(rk_, 0, nullptr, &md, TimeoutMs(timeout));
  if (e != RD_KAFKA_RESP_ERR_NO_ERROR) {
    std::string cause = BackgroundErrors();
    return Error::Of(std::string(rd_kafka_err2str(e)) + (cause.empty() ? "" : " (" + cause + ")"));
  }
  rd_kafka_metadata_destroy(md);
  return {};
}

Result<int> KafkaClient::PartitionCount(const std::string& topic, std::chrono::milliseconds timeout) {
  Result<int> r;
  rd_kafka_topic_t* rkt = rd_kafka_topic_new(rk_, topic.c_str(), nullptr);
  if (!rkt) {
    r.err = Error::Of(rd_kafka_err2str(rd_kafka_last_error()));
    return r;
  }
  const rd_kafka_metadata_t* md = nullptr;
  rd_kafka_resp_err_t e = rd_kafka_metadata(rk_, 0, rkt, &md, TimeoutMs(timeout));
  rd_kafka_topic_destroy(rkt);
  if (e != RD_KAFKA_RESP_ERR_NO_ERROR) {
    r.err = Error::Of(rd_kafka_err2str(e));
    return r;
  }
  if (md->topic_cnt != 1 || md->topics[0].err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    r.err = Error::Of(rd_kafka_err2str(md->topic_cnt == 1 ? md->topics[0].err : RD_KAFKA_RESP_ERR__UNKNOWN_TOPIC));
  } else {
    r.value = md->topics[0].partition_cnt;
  }
  rd_kafka_metadata_destroy(md);
  return r;
}

Result<Watermarks> KafkaClient::QueryWatermarks(const std::string& topic, int partition,
                                                std::chrono::milliseconds timeout) {
  Result<Watermarks> r;
  int64_t lo = -1, hi = -1;
  rd_kafka_resp_err_t e = rd_kafka_query_watermark_offsets(rk_, topic.c_str(), partition, &lo, &hi, TimeoutMs(timeout));
  if (e != RD_KAFKA_RESP_ERR_NO_ERROR) {
    r.err = Error::Of(rd_kafka_err2str(e));
    return r;
  }
  r.value = {lo, hi};
  return r;
}

std::string KafkaClient::BackgroundErrors() const {
  std::lock_guard<std::mutex> g(errors_->mu);
  return errors_->seen;
}

}  // namespace zolt::stream::kafka
