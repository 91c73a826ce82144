#pragma once
// Reading one partition from a start offset up to the newest message.
//
// A read has two threads: a feeder that takes messages from the partition
// consumer and a reader (the caller's thread) that builds the result. They
// meet on one ordered hand-over, so the marker of the last message, errors and
// the end of the read arrive in the order they happened. A read always ends:
//  - at the partition's last offset present when the read began (an empty
//    partition, or a start past it, contributes nothing at once);
//  - after `idle` without a new message while offsets remain;
//  - at the overall `deadline`;
//  - on a consumer error or an empty message value.
// The feeder is joined before Startconsumer returns, whatever ended the read.
// Nothing is committed to the cluster and no consumer group is joined.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "stream/kafka/client.h"
#include "platform/error.h"

namespace zolt::stream::kafka {

struct ReadLimits {
  std::chrono::milliseconds idle{10'000};
  std::chrono::milliseconds deadline{120'000};
  std::chrono::milliseconds lookup{10'000};  // each metadata/offset request
};

// A one-shot signal: closed once, seen by any thread.
class Completion {
 public:
  void Close() { closed_.store(true, std::memory_order_release); }
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> closed_{false};
};

// True when `done` has already been closed (does not wait).
bool IsClosed(const Completion& done);

// An open partition consumer: consuming `topic`/`partition` from an offset.
class PartitionConsumer {
 public:
  ~PartitionConsumer();
  PartitionConsumer(const PartitionConsumer&) = delete;
  PartitionConsumer& operator=(const PartitionConsumer&) = delete;
  int64_t Offset() const { return offset_; }
  // The partition's last offset present when it was opened (-1: empty).
  int64_t LastOffset() const { return last_; }

 private:
  friend struct ConsumeAccess;
  PartitionConsumer() = default;
  KafkaClient* client_ = nullptr;
  void* topic_ = nullptr;  // rd_kafka_topic_t*
  std::string topic_name_;
  int partition_ = 0;
  int64_t offset_ = 0;
  int64_t last_ = -1;
  bool started_ = false;
};

// Opens a partition consumer at start + k for the first k = 0, 1, ... whose
// offset the partition still holds, giving up once k exceeds
// min(end / 2, 1000). Null when nothing can be opened (console WARN lines say
// why); a topic containing "__consumer_offsets" is never opened.
std::unique_ptr<PartitionConsumer> consume(const std::string& topic, KafkaClient& consumer, int partition,
                                           int64_t start, int64_t end, const ReadLimits& limits = {});

struct ConsumerRead {
  std::string text;        // the last accepted message without its last character, + ","
  platform::Error err;     // a consumer error that ended the read
  int64_t lastoffset = 0;  // offset of the last message seen (start when none)
};

// Reads `topic`/`partition` from `start`; `end` is the caller's end offset
// (shown in the console lines and bounding the open attempts). The other texts
// only appear in console lines.
ConsumerRead Startconsumer(KafkaClient& consumer, const std::string& topic, int partition, int64_t start, int64_t end,
                           const std::string& consumerid, const std::string& filter, const std::string& comingfrom,
                           long long topicid, const ReadLimits& limits = {});

}  // namespace zolt::stream::kafka
