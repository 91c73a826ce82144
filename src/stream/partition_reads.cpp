/*
 * Reads the newest data of a topic's partitions and concatenates the texts in partition order.
 * ReadPartitions opens one client, caps the topic's partition count by the shared g_max_partitions
 * and lists the partitions with PartitionsToRead. ReadListed spreads the ReadPartition calls over
 * the request's thread and a few helpers. Each ReadPartition picks a start offset and calls
 * Consumelinuxmess::consumelinux, which queries the newest offset again, bounds the range and
 * reads through stream::kafka::Startconsumer. Every helper is joined before the client it borrows
 * goes away.
 */
#include "stream/partition_reads.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/consolelog.h"
#include "platform/threads.h"
#include "stream/kafka_settings.h"

namespace zolt::stream {

using platform::Level;
using platform::Stamp;

namespace {

// Atomic because SetMaxPartitions and the readers of MaxPartitions may run on different request
// threads; 256 is the default.
std::atomic<int> g_max_partitions{256};

// Threads that read the partitions of one request, the request's own included:
// each read has a feeder thread beside it, so a read costs at most twice this
// many threads however many partitions the topic has.
constexpr size_t kPartitionReaders = 4;

void Debug(const std::string& m) { platform::LogDebug(Level::Info, Stamp::Long, m); }
std::string N(long long v) { return std::to_string(v); }

// Strips only spaces, not tabs or line breaks: "  t " gives "t", and a name made only of spaces
// gives "".
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// Holds references to the client and the limits, so a job must not outlive the call that built it.
struct PartitionJob {
  stream::kafka::KafkaClient& client;
  int enabletls;
  long long offset;
  std::string topic, consumerid, filter, comingfrom;
  long long topicid;
  const stream::kafka::ReadLimits& limits;
};

// One partition: the start offset by the caller's rules, then the read.
std::string ReadPartition(const PartitionJob& job, int p) {
  std::string shown, kind;
  int64_t start = job.offset;
  // A filter or offset -1 both start one message before the newest: newest 10 gives start 9, while
  // newest 0 or a failed look-up (-1) gives start 0. The branches differ only in what the log
  // lines show.
  if (!job.filter.empty() || job.offset == -1) {
    const int64_t newest = getlastoffsetchannel(job.client, job.topic, job.enabletls, p, job.limits);
    if (job.filter.empty()) {
      start = newest >= 1 ? newest - 1 : 0;
      shown = N(newest >= 1 ? newest - 1 : newest);
      kind = "offsets";
    } else {
      start = newest - 1 < 0 ? 0 : newest - 1;
      shown = N(newest);
      kind = "percent";
      Debug("getconsumelinuxchanneldata Topic=" + job.topic + " Filter=" + job.filter + " Setting startingoffset=" +
            N(start) + ", lastoffset=" + N(newest) + " , Partition=" + N(p) + ", rollingback lastoffset by 0 percent");
    }
  }
  // Only an explicit offset below -1 without a filter is still negative here; that partition
  // contributes an empty text.
  if (start < 0) return "";
  Debug("getconsumelinuxchanneldata Topic=" + job.topic + ",Partition=" + N(p) + ", Lastoffset=" + shown +
        ", Rollingback=0 " + kind + " from last offset, Rolledbackoffset=" + N(start));
  Debug("getconsumelinuxchanneldata Starting consumer data retrieval for Topic=" + job.topic +
        ", Consumerid=" + job.consumerid);
  Consumelinuxmess mess;
  auto r = mess.consumelinux(job.client, job.client, job.topic, p, start, job.consumerid, job.enabletls, job.filter,
                             job.comingfrom, job.topicid, job.limits);
  if (!r.text.empty())
    Debug("getconsumelinuxchanneldata Success reading message(s) from topic=" + job.topic + " partition: " + N(p) +
          " - " + N(static_cast<long long>(r.text.size())) + " bytes read");
  return r.text;
}

// The listed partitions that the topic has; a WARN for the first one it has not.
std::vector<int> PartitionsToRead(int numpartitions, int mpartition, int count, const std::string& topic,
                                  long long offset) {
  std::vector<int> out;
  // mpartition -1 walks 0 .. numpartitions-1. Any other value is a one-element range, so a
  // negative one such as -3 is refused below.
  const int first = mpartition == -1 ? 0 : mpartition;
  const int last = mpartition == -1 ? numpartitions - 1 : mpartition;
  for (int p = first; p <= last; ++p) {
    // count is already capped by MaxPartitions: with numpartitions 6 and count 4, partitions 0-3
    // are listed and 4 gets the WARN.
    if (p >= 0 && p < count) {
      out.push_back(p);
      continue;
    }
    platform::Log(
        Level::Warn, Stamp::Long,
        "Startconsumer Invalid offset or partition: Topic=" + topic + ", Partition=" + N(p) + ", Offset=" + N(offset));
    break;  // the numbers only grow: none after this one exists either
  }
  return out;
}

// Reads the listed partitions, each text in its partition's slot: the request's
// thread and up to kPartitionReaders - 1 helpers take the next partition in
// turn. A helper that cannot be started leaves its share to the others.
std::vector<std::string> ReadListed(const PartitionJob& job, const std::vector<int>& parts) {
  // One slot per listed partition, indexed like parts, keeps partition order whichever thread
  // finishes first.
  std::vector<std::string> texts(parts.size());
  std::atomic<size_t> next{0};
  auto reader = [&] {
    // fetch_add hands every index to exactly one thread, so each slot has a single writer.
    for (size_t i; (i = next.fetch_add(1)) < parts.size();) texts[i] = ReadPartition(job, parts[i]);
  };
  std::vector<std::thread> helpers;
  // Starts min(parts, kPartitionReaders) - 1 helpers: 10 partitions give 3, 2 give 1, and 0 or 1
  // give none.
  for (size_t k = 1; k < std::min(parts.size(), kPartitionReaders); ++k) {
    auto t = platform::StartThread("a partition reader", reader);
    if (t.err) {
      platform::Log(Level::Warn, Stamp::Long, "getconsumelinuxchanneldata " + t.err.text() + " - reading with fewer threads");
      break;
    }
    helpers.push_back(std::move(t.value));
  }
  // The request's thread reads too, and does all the work alone when no helper started.
  reader();
  // Joining is required before returning, because reader captures texts, next, job and parts by
  // reference.
  for (auto& t : helpers) t.join();
  return texts;
}

}  // namespace

void SetMaxPartitions(int count) {
  // Zero and negative counts keep the previous limit.
  if (count > 0) g_max_partitions.store(count);
}

int MaxPartitions() { return g_max_partitions.load(); }

int64_t getlastoffsetchannel(stream::kafka::KafkaClient& client, const std::string& topic, int, int partition,
                             const stream::kafka::ReadLimits& limits) {
  // The high watermark is the offset the next message will get. The look-up is bounded by
  // limits.lookup, and the unnamed enabletls argument is unused.
  auto marks = client.QueryWatermarks(topic, partition, limits.lookup);
  const int64_t newest = marks.err ? -1 : marks.value.high;
  Debug("getlastoffsetchannel lastoffset for " + topic + " is " + N(newest) + " from partition " + N(partition));
  return newest;
}

Consumelinuxmess::Result Consumelinuxmess::consumelinux(stream::kafka::KafkaClient& client,
                                                        stream::kafka::KafkaClient& consumer, const std::string& topic,
                                                        int partition, int64_t start, const std::string& consumerid,
                                                        int enabletls, const std::string& filter,
                                                        const std::string& comingfrom, long long topicid,
                                                        const stream::kafka::ReadLimits& limits) {
  Debug("consumelinux Topic=" + topic + " Filter=" + filter + " mainoffset= " + N(start) +
        " Partition=" + N(partition));
  const int64_t newest = getlastoffsetchannel(client, topic, enabletls, partition, limits);
  int64_t end = newest;
  // A positive start reads up to newest - 1 and is pulled down to that end: start 50 with newest
  // 40 reads from 39 to 39. Start 0 keeps end at newest.
  if (start > 0) {
    end = newest - 1;
    start = std::min(start, end);
  }
  Topic = Trim(topic);
  auto read =
      stream::kafka::Startconsumer(consumer, Topic, partition, start, end, consumerid, filter, comingfrom, topicid, limits);
  platform::Log(Level::Debug, Stamp::Long, "consumelinux Getting JSON for Topic=" + Topic);
  // The text and last offset also go to the console.
  platform::PrintRaw(read.text + "\n");
  platform::Log(Level::Debug, Stamp::Long, "consumelinux  Getting Offset for Topic=" + Topic);
  platform::PrintRaw("Offset= " + N(read.lastoffset) + "\n");
  Mainjson = read.text;
  Lastoffset = read.lastoffset;
  return {Mainjson, Lastoffset};
}

ChannelsRead ReadPartitions(int numpartitions, int enabletls, long long offset, const std::string& kafkacluster,
                                  const std::string& topic, const std::string& consumerid, int mpartition,
                                  const std::string& filter, const std::string& comingfrom, long long topicid,
                                  const store::SettingsSnapshot& settings, const stream::kafka::ReadLimits& limits) {
  ChannelsRead out;
  // If the client cannot be created, the result is empty; getClient logs the reason.
  auto client = getClient(kafkacluster, enabletls, settings);
  if (client.err) return out;
  auto count = client.value->PartitionCount(Trim(topic), limits.lookup);
  if (count.err) {
    platform::Log(Level::Warn, Stamp::Long,
                  "Startconsumer consuming topic.   Either topic does not exist or your offset does not exist");
    return out;
  }
  // Partitions past the request-wide limit are refused like partitions the
  // topic lacks: a caller naming its own cluster sets the partition count.
  const int readable = std::min(count.value, MaxPartitions());
  const std::vector<int> parts = PartitionsToRead(numpartitions, mpartition, readable, topic, offset);
  const PartitionJob job{*client.value, enabletls, offset, topic, consumerid, filter, comingfrom, topicid, limits};
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!filter.empty())
      Debug("getconsumelinuxchanneldata Using topic filter=" + filter);
    else
      Debug("getconsumelinuxchanneldata Topic=" + topic);
  }
  // Texts come back in the order of parts, so total is the sum of the partition texts' lengths.
  for (const std::string& t : ReadListed(job, parts)) {
    out.text += t;
    out.total += static_cast<long long>(t.size());
  }
  return out;
}

}  // namespace zolt::stream
