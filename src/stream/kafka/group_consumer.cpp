/*
 * Wraps librdkafka's high-level consumer for one topic and a batching producer. Open registers
 * Access::Rebalance with the GroupConsumer's own address and subscribes; afterwards
 * rd_kafka_consumer_poll inside Poll runs that callback, which calls the caller's hooks and keeps
 * assigned_ matching the member's partitions. Commit and Lag act on assigned_ and the topic stored
 * at Open. BatchProducer queues messages with Send and gathers their delivery reports in Flush, or
 * drops them with Abandon.
 */
#include "stream/kafka/group_consumer.h"

#include <librdkafka/rdkafka.h>

#include <algorithm>

namespace zolt::stream::kafka {

using platform::Error;
using platform::Result;

namespace {

int TimeoutMs(std::chrono::milliseconds t) { return static_cast<int>(t.count()); }

// Sorted partition numbers: a list holding 3, 0, 1 gives {0, 1, 3}; a null list gives an empty
// vector.
std::vector<int32_t> PartitionsOf(const rd_kafka_topic_partition_list_t* list) {
  std::vector<int32_t> out;
  for (int i = 0; list && i < list->cnt; ++i) out.push_back(list->elems[i].partition);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

struct GroupConsumer::Access {
  static void Rebalance(rd_kafka_s* rk, int err, void* partitions, void* owner) {
    auto* self = static_cast<GroupConsumer*>(owner);
    auto* list = static_cast<rd_kafka_topic_partition_list_t*>(partitions);
    const std::vector<int32_t> changed = PartitionsOf(list);
    if (err == RD_KAFKA_RESP_ERR__ASSIGN_PARTITIONS) {
      // The caller loads what it needs for the partitions before their first message.
      if (self->hooks_.assigned) self->hooks_.assigned(changed);
      // The hook runs before rd_kafka_assign, so no message of these partitions is fetched before
      // the caller has prepared them.
      rd_kafka_assign(rk, list);
      self->assigned_ = changed;
      return;
    }
    // Revoked (or an error): finish and commit before the partitions move on.
    if (self->hooks_.revoked && !self->assigned_.empty()) self->hooks_.revoked(self->assigned_);
    rd_kafka_assign(rk, nullptr);
    self->assigned_.clear();
  }
};

Result<std::unique_ptr<GroupConsumer>> GroupConsumer::Open(const std::vector<std::string>& brokers, KafkaConfig config,
                                                           const std::string& groupid, const std::string& topic,
                                                           RebalanceHooks hooks) {
  // Heap-allocated, so the address given to the callback stays valid after the unique_ptr is moved
  // out.
  std::unique_ptr<GroupConsumer> g(new GroupConsumer);
  g->topic_ = topic;
  g->hooks_ = std::move(hooks);
  config["group.id"] = groupid;
  // With auto commit and auto offset store off, offsets move only through Commit.
  config["enable.auto.commit"] = "false";
  config["enable.auto.offset.store"] = "false";
  config["enable.partition.eof"] = "false";
  config["auto.offset.reset"] = "earliest";
  // A member that stops answering loses its partitions after this long.
  if (!config.contains("session.timeout.ms")) config["session.timeout.ms"] = "6000";
  if (!config.contains("heartbeat.interval.ms")) config["heartbeat.interval.ms"] = "1000";
  config["fetch.wait.max.ms"] = "10";
  config["queued.max.messages.kbytes"] = "16384";
  auto client = KafkaClient::CreateGroupMember(brokers, config, &Access::Rebalance, g.get());
  if (client.err) return client.err;
  g->client_ = std::move(client.value);
  rd_kafka_t* rk = g->client_->Handle();
  // Routes the main queue, rebalance events included, into the consumer queue, so the callback
  // runs inside Poll.
  rd_kafka_poll_set_consumer(rk);
  rd_kafka_topic_partition_list_t* subscription = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(subscription, topic.c_str(), RD_KAFKA_PARTITION_UA);
  const rd_kafka_resp_err_t e = rd_kafka_subscribe(rk, subscription);
  rd_kafka_topic_partition_list_destroy(subscription);
  // g is destroyed on this return, and its destructor closes the client created above.
  if (e != RD_KAFKA_RESP_ERR_NO_ERROR) return Error::Of(rd_kafka_err2str(e));
  Result<std::unique_ptr<GroupConsumer>> r;
  r.value = std::move(g);
  return r;
}

GroupConsumer::~GroupConsumer() { Close(); }

Error GroupConsumer::Poll(std::vector<GroupMessage>& out, size_t most, std::chrono::milliseconds wait) {
  rd_kafka_t* rk = client_->Handle();
  int timeout = TimeoutMs(wait);
  for (size_t n = 0; n < most; ++n) {
    rd_kafka_message_t* m = rd_kafka_consumer_poll(rk, timeout);
    if (!m) return {};
    // With most 100 and wait 500 ms: up to 500 ms for the first message, then only what is already
    // queued.
    timeout = 0;  // the rest only takes what has arrived
    if (m->err) {
      Error e = Error::Of(rd_kafka_message_errstr(m));
      rd_kafka_message_destroy(m);
      return e;
    }
    GroupMessage& g = out.emplace_back();
    g.partition = m->partition;
    g.offset = m->offset;
    if (m->key) g.key.assign(static_cast<const char*>(m->key), m->key_len);
    if (m->payload) g.value.assign(static_cast<const char*>(m->payload), m->len);
    rd_kafka_message_destroy(m);
  }
  return {};
}

Error GroupConsumer::Commit(const std::map<int32_t, int64_t>& next) {
  if (next.empty()) return {};
  rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(static_cast<int>(next.size()));
  for (const auto& [partition, offset] : next)
    rd_kafka_topic_partition_list_add(list, topic_.c_str(), partition)->offset = offset;
  rd_kafka_resp_err_t e = rd_kafka_commit(client_->Handle(), list, 0);
  // If the request as a whole succeeded, the first per-partition error decides the result; e.g.
  // {0: 42, 1: 17} with partition 1 rejected returns partition 1's error.
  for (int i = 0; e == RD_KAFKA_RESP_ERR_NO_ERROR && i < list->cnt; ++i) e = list->elems[i].err;
  rd_kafka_topic_partition_list_destroy(list);
  return e == RD_KAFKA_RESP_ERR_NO_ERROR ? Error{} : Error::Of(rd_kafka_err2str(e));
}

long long GroupConsumer::Lag() const {
  if (assigned_.empty()) return 0;
  rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(static_cast<int>(assigned_.size()));
  for (int32_t p : assigned_) rd_kafka_topic_partition_list_add(list, topic_.c_str(), p);
  long long lag = 0;
  // Fills each element's offset with the next offset this member will read.
  if (rd_kafka_position(client_->Handle(), list) != RD_KAFKA_RESP_ERR_NO_ERROR) lag = -1;
  for (int i = 0; lag >= 0 && i < list->cnt; ++i) {
    int64_t low = -1, high = -1;
    if (rd_kafka_get_watermark_offsets(client_->Handle(), topic_.c_str(), list->elems[i].partition, &low, &high) !=
            RD_KAFKA_RESP_ERR_NO_ERROR ||
        high < 0) {
      lag = -1;
      break;
    }
    // A partition with no position yet (negative offset) counts from the low watermark: low 10,
    // high 100 gives 90; position 40, high 100 gives 60.
    const int64_t position = list->elems[i].offset >= 0 ? list->elems[i].offset : low;
    lag += std::max<int64_t>(0, high - std::max<int64_t>(position, 0));
  }
  rd_kafka_topic_partition_list_destroy(list);
  return lag;
}

void GroupConsumer::Close() {
  // A second call, e.g. Close then the destructor, does nothing, and a consumer whose Open failed
  // before the client existed is skipped.
  if (closed_ || !client_) return;
  closed_ = true;
  // Runs the revoke hook through the rebalance callback and leaves the group.
  rd_kafka_consumer_close(client_->Handle());
}

Result<std::unique_ptr<BatchProducer>> BatchProducer::Open(const std::vector<std::string>& brokers, KafkaConfig config) {
  std::unique_ptr<BatchProducer> p(new BatchProducer);
  // A few milliseconds of lingering fill batches; delivery is awaited per batch anyway.
  config["linger.ms"] = "5";
  config["acks"] = "all";
  config["message.max.bytes"] = std::to_string(kMaxMessageBytes + 100'000);
  config["message.timeout.ms"] = "9000";
  config["queue.buffering.max.messages"] = "1000000";
  auto client = KafkaClient::Create(KafkaClient::Role::Producer, brokers, config);
  if (client.err) return client.err;
  p->client_ = std::move(client.value);
  Result<std::unique_ptr<BatchProducer>> r;
  r.value = std::move(p);
  return r;
}

Error BatchProducer::Send(const std::string& topic, const std::string& key, const std::string& value,
                          DeliveryReport& report) {
  if (static_cast<int64_t>(value.size()) > kMaxMessageBytes)
    return Error::Of(rd_kafka_err2str(RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE));
  rd_kafka_t* rk = client_->Handle();
  for (;;) {
    // The library copies the value, so only `report` must stay in place until its delivery report
    // is served.
    const rd_kafka_resp_err_t e =
        rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                          RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()),
                          RD_KAFKA_V_KEY(key.data(), key.size()), RD_KAFKA_V_OPAQUE(&report), RD_KAFKA_V_END);
    if (e == RD_KAFKA_RESP_ERR_NO_ERROR) return {};
    // Only a full queue is retried, with no limit on the number of attempts.
    if (e != RD_KAFKA_RESP_ERR__QUEUE_FULL) return Error::Of(rd_kafka_err2str(e));
    rd_kafka_poll(rk, 10);  // delivery reports make room
  }
}

Error BatchProducer::Flush(std::chrono::milliseconds wait) {
  const rd_kafka_resp_err_t e = rd_kafka_flush(client_->Handle(), TimeoutMs(wait));
  if (e == RD_KAFKA_RESP_ERR_NO_ERROR) return {};
  // Errors the client gathered in the background are appended in parentheses when any exist.
  std::string cause = client_->BackgroundErrors();
  return Error::Of(std::string(rd_kafka_err2str(e)) + (cause.empty() ? "" : " (" + cause + ")"));
}

void BatchProducer::Abandon() {
  rd_kafka_t* rk = client_->Handle();
  // Purged messages get failed reports, which the flush below serves for up to one second while
  // the caller's records still exist.
  rd_kafka_purge(rk, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
  (void)rd_kafka_flush(rk, 1000);  // only serves the purged messages' reports now
}

}  // namespace zolt::stream::kafka
