#pragma once
// Reading the latest data of a topic for the stream endpoints: all partitions
// or one, from a start offset up to the newest message present when the read
// began. Per partition the result is the last message read with its final
// character replaced by ","; the texts of several partitions are concatenated
// in partition order.
//
// ReadPartitions opens one client (settings of getkafkasaslconfig) for the
// call, learns the topic's partition count from metadata and reads the listed
// partitions on a few threads (the request's own and at most three helpers,
// each read with its feeder, stream::kafka::Startconsumer); every thread and
// the client end before it returns. At most MaxPartitions() partitions of a
// topic are read, so a caller naming its own cluster cannot multiply threads.
#include <cstdint>
#include <string>

#include "stream/kafka/client.h"
#include "stream/kafka/consumer.h"
#include "store/settings.h"

namespace zolt::stream {

struct ChannelsRead {
  std::string text;     // the partition texts, concatenated in partition order
  long long total = 0;  // the sum of their lengths
};

// `mpartition` -1 reads partitions 0 .. numpartitions-1, any other value that
// one partition; numbers past the topic's partition count or MaxPartitions()
// are not read (WARN "Startconsumer Invalid offset or partition: ..."). `offset` -1 starts at the
// newest message. `filter`, `comingfrom` (the calling handler's name) and
// `topicid` only appear in console lines. `settings` null: the current snapshot.
ChannelsRead ReadPartitions(int numpartitions, int enabletls, long long offset, const std::string& kafkacluster,
                                  const std::string& topic, const std::string& consumerid, int mpartition,
                                  const std::string& filter, const std::string& comingfrom, long long topicid,
                                  const store::SettingsSnapshot& settings = nullptr,
                                  const stream::kafka::ReadLimits& limits = {});

// The request-wide limit on partition numbers (setting MAXPARTITIONS, default
// 256); values below 1 leave it unchanged.
void SetMaxPartitions(int count);
int MaxPartitions();

// The newest offset of `topic`/`partition` (the offset the next message gets),
// -1 when the look-up fails. Debug INFO "getlastoffsetchannel lastoffset for ...".
int64_t getlastoffsetchannel(stream::kafka::KafkaClient& client, const std::string& topic, int enabletls, int partition,
                             const stream::kafka::ReadLimits& limits = {});

// The outcome of one partition read.
struct Consumelinuxmess {
  std::string Topic;     // the trimmed topic name
  std::string Mainjson;  // the partition's result text
  int64_t Lastoffset = 0;
  std::string Merr;  // never filled

  struct Result {
    std::string text;
    int64_t lastoffset = 0;
  };
  // Reads `partition` from `start` (>= 0) up to the newest message; fills the
  // record and returns its text and last offset. `client` answers the offset
  // look-up, `consumer` reads (they may be the same handle).
  Result consumelinux(stream::kafka::KafkaClient& client, stream::kafka::KafkaClient& consumer, const std::string& topic,
                      int partition, int64_t start, const std::string& consumerid, int enabletls,
                      const std::string& filter, const std::string& comingfrom, long long topicid,
                      const stream::kafka::ReadLimits& limits = {});
};

}  // namespace zolt::stream
