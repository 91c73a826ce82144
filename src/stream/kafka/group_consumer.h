#pragma once
// A member of a consumer group and a batching producer: the clients of
// continuous scoring.
//
// GroupConsumer joins `groupid` on one topic with librdkafka's high-level
// consumer: the group coordinator splits the topic's partitions between the
// members and moves them when a member joins, leaves or stops answering. Nothing
// is committed by itself (the caller commits what it has finished), and a group
// without committed offsets starts at the oldest message. The rebalance hooks run
// on the polling thread, inside Poll, before the partitions are taken or handed on:
// `revoked` is the last moment to commit the partitions' finished offsets.
//
// BatchProducer sends many messages and waits for all their delivery reports at
// once (Flush), so one round trip serves a whole batch.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "stream/kafka/client.h"
#include "platform/error.h"

namespace zolt::stream::kafka {

struct GroupMessage {
  int32_t partition = 0;
  int64_t offset = 0;
  std::string key;
  std::string value;
};

struct RebalanceHooks {
  std::function<void(const std::vector<int32_t>& partitions)> assigned;
  std::function<void(const std::vector<int32_t>& partitions)> revoked;
};

class GroupConsumer {
 public:
  // `config` is the cluster's client configuration (security, compression);
  // the group's own properties are added here.
  static platform::Result<std::unique_ptr<GroupConsumer>> Open(const std::vector<std::string>& brokers,
                                                               KafkaConfig config, const std::string& groupid,
                                                               const std::string& topic, RebalanceHooks hooks);
  ~GroupConsumer();  // closes (leaves the group) when Close was not called
  GroupConsumer(const GroupConsumer&) = delete;
  GroupConsumer& operator=(const GroupConsumer&) = delete;

  // Appends up to `most` messages, waiting at most `wait` for the first. A
  // consumer error is returned after the messages read before it.
  platform::Error Poll(std::vector<GroupMessage>& out, size_t most, std::chrono::milliseconds wait);
  // Commits, per partition, the offset of the next message to read (synchronous).
  platform::Error Commit(const std::map<int32_t, int64_t>& next);
  // The partitions this member holds now.
  const std::vector<int32_t>& Assigned() const { return assigned_; }
  // Messages of the held partitions not read yet, from the client's cached
  // watermarks (no request to the cluster); -1 while unknown.
  long long Lag() const;
  // Commits nothing more and leaves the group (its partitions go to the others at once).
  void Close();

  struct Access;  // the rebalance callback's way in

 private:
  GroupConsumer() = default;
  std::unique_ptr<KafkaClient> client_;
  std::string topic_;
  RebalanceHooks hooks_;
  std::vector<int32_t> assigned_;
  bool closed_ = false;
};

class BatchProducer {
 public:
  static platform::Result<std::unique_ptr<BatchProducer>> Open(const std::vector<std::string>& brokers,
                                                               KafkaConfig config);
  // Queues one keyed message; `report` receives its delivery report during Flush
  // and must stay in place until then.
  platform::Error Send(const std::string& topic, const std::string& key, const std::string& value,
                       DeliveryReport& report);
  // Waits until every queued message has its report (at most `wait`).
  platform::Error Flush(std::chrono::milliseconds wait);
  // Drops every message still queued or in flight and serves their (failed)
  // reports, so no report arrives after the caller's records are gone.
  void Abandon();

 private:
  BatchProducer() = default;
  std::unique_ptr<KafkaClient> client_;
};

}  // namespace zolt::stream::kafka
