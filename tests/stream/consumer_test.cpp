// Reading topics against the mock cluster (a separate process), read back and
// cross-checked with kcat; faults against the in-process mock.
#include "stream/partition_reads.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "stream/kafka/consumer.h"
#include "stream/kafka/producer.h"
#include "platform/consolelog.h"
#include "platform/threads.h"
#include "support/kafka_fixture.h"

using namespace zolt;

namespace {

int ThreadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

std::vector<std::string> Numbered(int count, const std::string& prefix) {
  std::vector<std::string> v;
  for (int i = 0; i < count; ++i) v.push_back(prefix + std::to_string(i) + ".");
  return v;
}

class Reading : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kafka_ = new zolttest::MockKafkaProcess({{"c3", 3}, {"objs", 1}, {"dashes", 1}, {"gaps", 1}, {"wide", 300}});
    if (!kafka_->Started()) return;
    const std::string b = kafka_->Bootstrap();
    ready_ = zolttest::KcatProduce(b, "c3", 0, {"p0-first.", "p0-last."}) &&
             zolttest::KcatProduce(b, "c3", 1, Numbered(100, "m")) && zolttest::KcatProduce(b, "objs", 0, {"{}"}) &&
             zolttest::KcatProduce(b, "dashes", 0, {"a---", "b>>>", "end."}) &&
             zolttest::KcatProduce(b, "wide", 0, {"w0."}) && zolttest::KcatProduce(b, "wide", 255, {"w255."}) &&
             zolttest::KcatProduce(b, "wide", 299, {"w299."});
  }
  static void TearDownTestSuite() { delete kafka_; }
  static stream::ChannelsRead Read(int numpartitions, long long offset, int mpartition,
                                  const std::string& topic = "c3") {
    return stream::ReadPartitions(numpartitions, 0, offset, kafka_->Bootstrap(), topic, "consumer-1", mpartition,
                                       "", "tarsktraining", -999);
  }
  static inline zolttest::MockKafkaProcess* kafka_ = nullptr;
  static inline bool ready_ = false;
};

TEST_F(Reading, OnePartitionFromEachStartOffset) {
  ASSERT_TRUE(ready_) << kafka_->Error();
  ASSERT_EQ(zolttest::KcatRead(kafka_->Bootstrap(), "c3", 1, 99), (std::vector<std::string>{"|m99."}));
  struct Case {
    long long offset;
    int mpartition;
    std::string text;
  };
  const std::vector<Case> cases = {
      {-1, 1, "m99,"},                   // newest message
      {40, 1, "m99,"},                   // from 40 on: the last message, never the one before it
      {500, 1, "m99,"},                  // lowered to the last offset
      {-5, 1, ""},                       // a negative start contributes nothing
      {0, 1, "m99,"},      {-1, 2, ""},  // an empty partition
      {-1, 0, "p0-last,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + " on " + std::to_string(c.mpartition));
    platform::ConsoleCapture cap;
    auto r = Read(3, c.offset, c.mpartition);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.total, static_cast<long long>(c.text.size()));
  }
}

TEST_F(Reading, AllPartitionsConcatenatedInPartitionOrder) {
  ASSERT_TRUE(ready_);
  platform::ConsoleCapture cap;
  EXPECT_EQ(Read(3, -1, -1).text, "p0-last,m99,");
}

// More partitions asked than the topic has: only the real ones are read.
TEST_F(Reading, PartitionNumbersAreCappedByTheTopic) {
  ASSERT_TRUE(ready_);
  platform::ConsoleCapture cap;
  const int before = ThreadCount();
  EXPECT_EQ(Read(1'000'000, -1, -1).text, "p0-last,m99,");
  EXPECT_NE(cap.Text().find("WARN [Startconsumer Invalid offset or partition: Topic=c3, Partition=3, Offset=-1]"),
            std::string::npos);
  EXPECT_EQ(cap.Text().find("Partition=4,"), std::string::npos);
  EXPECT_EQ(ThreadCount(), before);  // no thread outlives its read
}

// A caller can name its own cluster and a topic of any partition count: one
// read takes at most MaxPartitions() partitions (256 by default), past them
// the invalid-partition warning, and a few threads whatever the count.
TEST_F(Reading, ManyPartitionsAreCappedAndReadByAFewThreads) {
  ASSERT_TRUE(ready_);
  ASSERT_EQ(stream::MaxPartitions(), 256);
  platform::ConsoleCapture cap;
  const int before = ThreadCount();
  std::atomic<bool> done{false};
  std::atomic<int> peak{before};
  std::thread watch([&] {
    while (!done) {
      peak = std::max(peak.load(), ThreadCount());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const auto r = Read(1000, -1, -1, "wide");
  done = true;
  watch.join();
  EXPECT_EQ(r.text, "w0,w255,");
  EXPECT_NE(cap.Text().find("WARN [Startconsumer Invalid offset or partition: Topic=wide, Partition=256, Offset=-1]"),
            std::string::npos);
  EXPECT_EQ(cap.Text().find("Partition=257,"), std::string::npos);
  // The watcher, the client's own threads and four readers with their feeders;
  // a thread per partition was 500 and more.
  EXPECT_LT(peak - before, 40) << "threads during the read";
  EXPECT_EQ(ThreadCount(), before);
}

// With no thread to be had the read still ends and answers: the helper readers
// give their share to the request's thread, a read without its feeder says so.
TEST_F(Reading, ThreadStartFailuresEndTheReadWithoutEndingTheProcess) {
  ASSERT_TRUE(ready_);
  platform::ConsoleCapture cap;
  platform::testing::FailThreadStarts(1000);
  const auto r = Read(3, -1, -1);
  platform::testing::FailThreadStarts(0);
  EXPECT_EQ(r.text, "");
  EXPECT_NE(cap.Text().find("WARN [getconsumelinuxchanneldata cannot start a partition reader: resource temporarily "
                            "unavailable - reading with fewer threads]"),
            std::string::npos)
      << cap.Text();
  EXPECT_NE(cap.Text().find("ERROR [Startconsumer cannot start the partition feeder: resource temporarily unavailable]"),
            std::string::npos);
  EXPECT_EQ(Read(3, -1, -1).text, "p0-last,m99,") << "reads work again";
}

TEST_F(Reading, ValuesAreTakenAsTheyAre) {
  ASSERT_TRUE(ready_);
  platform::ConsoleCapture cap;
  EXPECT_EQ(Read(1, -1, 0, "objs").text, "{,");
  // Texts that look like end markers are data: the read goes on to the last message.
  EXPECT_EQ(Read(1, 0, 0, "dashes").text, "end,");
  EXPECT_EQ(Read(1, 0, 0, "no-such-topic").text, "");
}

TEST_F(Reading, ConsoleLinesOfOneRead) {
  ASSERT_TRUE(ready_);
  platform::ConsoleCapture cap;
  Read(3, -1, 1);
  const std::string out = cap.Text();
  for (const std::string want :
       {"INFO [Startconsumer Topic=c3 offset= 99, Partition = 1, lastoffset=99,Topicid=-999,Comingfrom=tarsktraining,"
        "Filter=,consumerid=consumer-1, Formattype=1]",
        "INFO [consume Topics=]\n[c3]\n",
        "INFO [consume Valid offset found at OFFSET=99, ki=0 - Reading partition=1 "
        "for topic=c3]\n Start consuming topic c3\n",
        "DEBUG [consumelinux Getting JSON for Topic=c3]\nm99,\n",
        "DEBUG [consumelinux  Getting Offset for Topic=c3]\n"
        "Offset= 99\n"})
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n---\n" << out;
}

// An empty value ends the read with what it had, and says so.
TEST_F(Reading, AnEmptyValueEndsTheRead) {
  ASSERT_TRUE(ready_);
  platform::ConsoleCapture cap;
  ASSERT_FALSE(stream::kafka::Startproducer({kafka_->Bootstrap()}, {}, "gaps", "first.", "k").err);
  ASSERT_FALSE(stream::kafka::Startproducer({kafka_->Bootstrap()}, {}, "gaps", "", "k").err);
  ASSERT_FALSE(stream::kafka::Startproducer({kafka_->Bootstrap()}, {}, "gaps", "third.", "k").err);
  EXPECT_EQ(Read(1, 0, 0, "gaps").text, "first,");
  EXPECT_NE(cap.Text().find("WARN [Startconsumer No data found in topic: gaps.  Your data may be too old"),
            std::string::npos);
}

// A broker that goes down while a partition is read: the read ends (error or
// idle limit) with at most what it had, and leaves no thread behind.
TEST(ReadingFaults, BrokerGoesDownMidRead) {
  zolttest::InProcessMockKafka mock;
  ASSERT_TRUE(mock.CreateTopic("big", 1));
  for (int i = 0; i < 30; ++i)
    ASSERT_FALSE(
        stream::kafka::Startproducer({mock.Bootstrap()}, {}, "big", std::string(100'000, 'a' + i % 26) + ".", "k").err);
  const int before = ThreadCount();
  platform::ConsoleCapture cap;
  std::thread stopper([&] {
    for (int i = 0; i < 500 && cap.Text().find("Start consuming topic") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    mock.SetBrokerDown(1);
  });
  stream::kafka::ReadLimits limits;
  limits.idle = std::chrono::milliseconds(1000);
  limits.deadline = std::chrono::milliseconds(5000);
  limits.lookup = std::chrono::milliseconds(2000);
  auto r =
      stream::ReadPartitions(1, 0, 0, mock.Bootstrap(), "big", "c", 0, "", "tarsktraining", -999, nullptr, limits);
  stopper.join();
  if (!r.text.empty()) {
    EXPECT_EQ(r.text.size(), 100'001u);
  }
  EXPECT_EQ(ThreadCount(), before);
}

}  // namespace
