/*
 * Reads one Kafka partition from a start offset on two threads. consume opens a PartitionConsumer
 * at the first offset the partition still holds. Startconsumer then starts a feeder thread running
 * Feed, which pulls messages from librdkafka and pushes batched Events into a HandOver; the
 * caller's thread pops those Events until the last message, an error, the idle limit, the deadline
 * or an empty value. The HandOver's queue and its Completion are the only state the two threads
 * share, and Cancel must come before the feeder is joined so that a Push blocked on a full queue
 * returns.
 */
#include "stream/kafka/consumer.h"
#include "stream/kafka/producer.h"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/consolelog.h"
#include "platform/threads.h"

namespace zolt::stream::kafka {

using platform::Level;
using platform::Stamp;
using Clock = std::chrono::steady_clock;

namespace {

void Info(const std::string& m) { platform::Log(Level::Info, Stamp::Long, m); }
void Warn(const std::string& m) { platform::Log(Level::Warn, Stamp::Long, m); }
std::string N(int64_t v) { return std::to_string(v); }

// One element of the hand-over between feeder and reader.
struct Message {
  int64_t offset = 0;
  std::string value;
  // Set by Feed when the offset is at or past PartitionConsumer::LastOffset(); Startconsumer stops
  // at the first such message.
  bool last = false;  // the partition's last offset present when the read began
};
struct Event {
  enum class Kind { Messages, Error, Idle, Deadline } kind = Kind::Messages;
  // For Error, Idle and Deadline this stays empty, and only Error fills `error`.
  std::vector<Message> messages;  // in offset order
  std::string error;
};

// Bounded, ordered hand-over; Cancel (by the reader) releases a waiting feeder.
class HandOver {
 public:
  explicit HandOver(size_t capacity) : capacity_(capacity) {}
  // Blocks while the queue is full. It returns false, without queuing, once Cancel has closed the
  // hand-over, and the feeder must then stop.
  bool Push(Event e) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return q_.size() < capacity_ || done_.Closed(); });
    if (done_.Closed()) return false;
    q_.push_back(std::move(e));
    cv_.notify_all();
    return true;
  }
  // Waits only for an element, not for Cancel, so only the reader calls it, and only before it
  // cancels.
  Event Pop() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return !q_.empty(); });
    Event e = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return e;
  }
  void Cancel() {
    std::lock_guard<std::mutex> g(mu_);
    done_.Close();
    cv_.notify_all();
  }
  const Completion& Done() const { return done_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> q_;
  size_t capacity_;
  Completion done_;
};

// Messages per hand-over element, and the bytes after which an element is
// passed on early (large messages travel one by one).
constexpr size_t kBatchMessages = 512;
// 1 MiB. The check runs after each message is added, so a batch can exceed this by at most its
// last message.
constexpr size_t kBatchBytes = 1 << 20;
// The longest single wait in Feed, and so roughly how long Cancel can take to be noticed before
// the join returns.
constexpr int kPollMs = 100;

std::string ConsumerErrorText(const std::string& topic, int partition, const std::string& cause) {
  return "kafka: error while consuming " + topic + "/" + std::to_string(partition) + ": " + cause;
}

}  // namespace

struct ConsumeAccess {
  // Builds the consumer field by field through friendship. On either failure `pc` is destroyed,
  // and its destructor stops or releases only what was set (started_ false, topic_ null or the new
  // topic).
  static std::unique_ptr<PartitionConsumer> Open(KafkaClient& client, const std::string& topic, int partition,
                                                 int64_t offset, int64_t last, std::string& err) {
    std::unique_ptr<PartitionConsumer> pc(new PartitionConsumer);
    pc->client_ = &client;
    pc->topic_name_ = topic;
    pc->partition_ = partition;
    pc->offset_ = offset;
    pc->last_ = last;
    rd_kafka_topic_t* rkt = rd_kafka_topic_new(client.Handle(), topic.c_str(), nullptr);
    if (!rkt) {
      err = rd_kafka_err2str(rd_kafka_last_error());
      return nullptr;
    }
    pc->topic_ = rkt;
    if (rd_kafka_consume_start(rkt, partition, offset) != 0) {
      err = rd_kafka_err2str(rd_kafka_last_error());
      return nullptr;
    }
    pc->started_ = true;
    return pc;
  }
  static rd_kafka_topic_t* Topic(const PartitionConsumer& pc) { return static_cast<rd_kafka_topic_t*>(pc.topic_); }
  static int Partition(const PartitionConsumer& pc) { return pc.partition_; }
  static const std::string& Name(const PartitionConsumer& pc) { return pc.topic_name_; }
};

PartitionConsumer::~PartitionConsumer() {
  auto* rkt = static_cast<rd_kafka_topic_t*>(topic_);
  if (started_) rd_kafka_consume_stop(rkt, partition_);
  if (rkt) rd_kafka_topic_destroy(rkt);
}

bool IsClosed(const Completion& done) { return done.Closed(); }

std::unique_ptr<PartitionConsumer> consume(const std::string& topic, KafkaClient& consumer, int partition,
                                           int64_t start, int64_t end, const ReadLimits& limits) {
  Info("consume Topics=");
  platform::PrintRaw("[" + topic + "]\n");
  if (topic.find("__consumer_offsets") != std::string::npos) return nullptr;
  // The partition's offsets, asked once: an offset can be opened while the
  // partition still holds it, or is the next one to be written.
  auto marks = consumer.QueryWatermarks(topic, partition, limits.lookup);
  const std::string p = std::to_string(partition);
  // Example: end=300 gives 150. Attempts run for k=0..151, the break coming after the warning at
  // k=151. With end=0 only k=0 is tried, and a negative end tries nothing.
  const int64_t give_up_after = std::min<int64_t>(end / 2, 1000);
  int64_t tried = start;
  for (int64_t k = 0; k <= end; ++k) {
    tried = start + k;
    // Defaults to the lookup error or an out-of-range text; Open overwrites it with librdkafka's
    // reason when the offset is in range but cannot be started.
    std::string err = marks.err ? marks.err.text() : rd_kafka_err2str(RD_KAFKA_RESP_ERR_OFFSET_OUT_OF_RANGE);
    // `high` is the next offset to be written and is accepted. Example: low=100, high=250,
    // start=90 fails for k=0..9 and opens at 100 with last=249, provided give_up_after is at least
    // 10.
    if (!marks.err && tried >= marks.value.low && tried <= marks.value.high) {
      auto pc = ConsumeAccess::Open(consumer, topic, partition, tried, marks.value.high - 1, err);
      if (pc) {
        Info("consume Valid offset found at OFFSET=" + N(tried) + ", ki=" + N(k) + " - Reading partition=" + p +
             " for topic=" + topic);
        platform::PrintRaw(" Start consuming topic " + topic + "\n");
        return pc;
      }
    }
    Warn("consume Invalid OFFSET=" + N(tried) + " will re-try - Reading partition=" + p + " for topic=" + topic + ":" +
         err);
    if (k > give_up_after) {
      Warn("consume No messages found in Topic=" + topic + " ki=" + N(k) + " smainoffset=" + N(end));
      break;
    }
  }
  Warn("consume Offset=" + N(tried) + " not found - Reading partition=" + p + " for topic=" + topic);
  return nullptr;
}

namespace {

// Moves messages from the partition consumer to the hand-over until the last
// offset, an error, the idle limit or the deadline; stops early when the
// reader cancels.
void Feed(PartitionConsumer& pc, int64_t start, const ReadLimits& limits, HandOver& out) {
  rd_kafka_topic_t* rkt = ConsumeAccess::Topic(pc);
  const int partition = ConsumeAccess::Partition(pc);
  const int64_t last = pc.LastOffset();
  const auto deadline = Clock::now() + limits.deadline;
  auto last_progress = Clock::now();
  std::vector<rd_kafka_message_t*> buf(kBatchMessages);
  while (!IsClosed(out.Done())) {
    if (Clock::now() >= deadline) {
      out.Push({Event::Kind::Deadline, {}, {}});
      return;
    }
    // Wait for one message, then take what is already queued without waiting
    // (a batch call would wait for a full batch or the whole poll time).
    ssize_t n = 0;
    // Waits up to kPollMs for one message, then takes whatever is already queued with a zero
    // timeout. A negative batch result keeps just the first message.
    if (rd_kafka_message_t* first = rd_kafka_consume(rkt, partition, kPollMs)) {
      buf[0] = first;
      ssize_t more = rd_kafka_consume_batch(rkt, partition, 0, buf.data() + 1, buf.size() - 1);
      n = more < 0 ? 1 : 1 + more;
    } else if (rd_kafka_last_error() != RD_KAFKA_RESP_ERR__TIMED_OUT) {
      n = -1;
    }
    if (n < 0) {
      out.Push({Event::Kind::Error,
                {},
                ConsumerErrorText(ConsumeAccess::Name(pc), partition, rd_kafka_err2str(rd_kafka_last_error()))});
      return;
    }
    Event batch;
    std::string error;
    bool finished = false;
    size_t bytes = 0;
    for (ssize_t i = 0; i < n; ++i) {
      rd_kafka_message_t* m = buf[i];
      if (!finished && error.empty()) {
        if (m->err == RD_KAFKA_RESP_ERR__PARTITION_EOF) {
          // not a message
        } else if (m->err) {
          error = ConsumerErrorText(ConsumeAccess::Name(pc), partition, rd_kafka_message_errstr(m));
        } else if (m->offset >= start) {
          Message msg{m->offset, std::string(static_cast<const char*>(m->payload), m->len), m->offset >= last};
          bytes += msg.value.size();
          finished = msg.last;
          batch.messages.push_back(std::move(msg));
          Messages().read.Add();
        }
      }
      rd_kafka_message_destroy(m);
      // Passes a batch on early once it holds 1 MiB. If the reader has already cancelled, the
      // messages not yet visited are destroyed before returning.
      if (bytes >= kBatchBytes && !finished && error.empty()) {
        if (!out.Push(std::move(batch))) {
          for (ssize_t j = i + 1; j < n; ++j) rd_kafka_message_destroy(buf[j]);
          return;
        }
        batch = Event{};
        bytes = 0;
      }
    }
    if (!batch.messages.empty()) {
      // Idle time counts from the last non-empty batch pushed here, or from the start of Feed.
      last_progress = Clock::now();
      if (!out.Push(std::move(batch))) return;
    }
    if (!error.empty()) {
      // The messages accepted before the error were pushed just above, so the reader sees them
      // first.
      out.Push({Event::Kind::Error, {}, error});
      return;
    }
    if (finished) return;
    if (Clock::now() - last_progress >= limits.idle) {
      out.Push({Event::Kind::Idle, {}, {}});
      return;
    }
  }
}

}  // namespace

ConsumerRead Startconsumer(KafkaClient& consumer, const std::string& topic, int partition, int64_t start, int64_t end,
                           const std::string& consumerid, const std::string& filter, const std::string& comingfrom,
                           long long topicid, const ReadLimits& limits) {
  ConsumerRead out;
  Info("Startconsumer Topic=" + topic + " offset= " + N(start) + ", Partition = " + N(partition) +
       ", lastoffset=" + N(end) + ",Topicid=" + N(topicid) + ",Comingfrom=" + comingfrom + ",Filter=" + filter +
       ",consumerid=" + consumerid + ", Formattype=1");
  // Negative input is rejected before any lookup, and lastoffset reports `start`.
  if (start < 0 || partition < 0) {
    Warn("Startconsumer Invalid offset or partition: Topic=" + topic + ", Partition=" + N(partition) +
         ", Offset=" + N(start));
    out.lastoffset = start;
    return out;
  }
  std::unique_ptr<PartitionConsumer> pc = consume(topic, consumer, partition, start, end, limits);
  if (!pc) {
    Warn("Startconsumer consuming topic.   Either topic does not exist or your offset does not exist");
    out.lastoffset = start;
    return out;
  }
  // Happens when the open offset is the partition's next offset, because LastOffset is high - 1.
  if (pc->LastOffset() < pc->Offset()) return out;  // nothing at or after the start: done at once

  // Capacity 2 lets the feeder run at most two Events ahead and then block, which bounds the
  // memory held between the threads.
  HandOver handover(2);
  // The lambda captures `pc`, `limits` and `handover` by reference, and all three outlive the
  // thread because it is joined before returning.
  auto started = platform::StartThread("the partition feeder", [&] { Feed(*pc, pc->Offset(), limits, handover); });
  if (started.err) {
    platform::Log(Level::Error, Stamp::Long, "Startconsumer " + started.err.text());
    out.err = started.err;
    out.lastoffset = start;
    return out;
  }
  std::thread feeder = std::move(started.value);
  for (bool stop = false; !stop;) {
    Event e = handover.Pop();
    switch (e.kind) {
      case Event::Kind::Error:
        platform::Log(Level::Error, Stamp::Long, "Startconsumer " + e.error);
        out.err = platform::Error::Of(e.error);
        stop = true;
        break;
      case Event::Kind::Idle:
        Warn("Startconsumer No new message for " + N(limits.idle.count() / 1000) + " s: Topic=" + topic +
             ", Partition=" + N(partition) + " - ending the read");
        stop = true;
        break;
      case Event::Kind::Deadline:
        Warn("Startconsumer Read time limit reached: Topic=" + topic + ", Partition=" + N(partition) +
             " - ending the read");
        stop = true;
        break;
      case Event::Kind::Messages:
        for (Message& m : e.messages) {
          out.lastoffset = m.offset;
          // An empty value ends the read before the character replacement below, so back() is
          // never taken on an empty string.
          if (m.value.empty()) {
            Warn("Startconsumer No data found in topic: " + topic +
                 ".  Your data may be too old, or you are consuming too much data, or you have no data in the "
                 "topic - produce more data asap");
            stop = true;
            break;
          }
          // Replaces the final character with ','. Each message overwrites `text`, so only the
          // last accepted one remains.
          m.value.back() = ',';
          out.text = std::move(m.value);
          if (m.last) {
            stop = true;
            break;
          }
        }
        break;
    }
  }
  // Closing the hand-over releases a feeder blocked in Push, and the feeder's loop test sees it
  // within one poll. Without it, join could wait forever on a full queue.
  handover.Cancel();
  feeder.join();
  return out;
}

}  // namespace zolt::stream::kafka
