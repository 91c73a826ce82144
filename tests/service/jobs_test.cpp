// The job manager with a store in memory and trainings that only wait for
// their progress to be stopped or for the test to let them finish.
#include "service/jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "platform/jsonw.h"

namespace {

using namespace zolt;
using platform::Json;
using service::jobs::CancelResult;
using service::jobs::Manager;
using service::jobs::Outcome;

// Keeps each record as its JSON text keyed by job id, behind one mutex because runner threads save
// while the test reads; tests may also fill `records` directly before a Manager is built from it.
class MemoryStore final : public service::jobs::Store {
 public:
  platform::Error Save(const std::string& id, const std::string& json) override {
    std::lock_guard<std::mutex> lock(mu);
    records[id] = json;
    return {};
  }
  platform::Error Remove(const std::string& id) override {
    std::lock_guard<std::mutex> lock(mu);
    records.erase(id);
    return {};
  }
  // Returns the texts in the map's id order, not submission order; the list order seen through the
  // manager follows each record's "order" member, as the interrupted-jobs test seeds it.
  platform::Result<std::vector<std::string>> LoadAll() override {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    for (auto& [id, json] : records) out.push_back(json);
    return out;
  }
  // operator[] on an unknown id inserts an empty text, whose parse fails and marks the test failed
  // instead of returning a stale value.
  Json Record(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu);
    Json j;
    EXPECT_TRUE(platform::JsonParse(records[id], j));
    return j;
  }
  std::mutex mu;
  std::map<std::string, std::string> records;
};

// A training of two families that runs until stopped, or until `release` is set.
struct FakeTraining {
  std::atomic<bool> release{false};
  std::atomic<bool> started{false};
  // Reports the first family's run, then sleeps in 2 ms steps until `release` is set or a stop is
  // requested; a stop gives back an Outcome whose error text "Training cancelled" the queue test
  // reads as the job's "error", otherwise both families end and the record text carries Algokey
  // "x_json".
  Outcome operator()(platform::TrainingProgress& p) {
    started = true;
    p.BeginFamily("First", 0, 2);
    p.BeginRun(1, 1);
    while (!release && !p.StopRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Checked again after the loop because `release` and a stop can both hold by then; the stop
    // wins.
    if (p.StopRequested()) return {false, "", "Training cancelled", true};
    p.EndFamily({"First", 0.8, "new", 0.1});
    p.BeginFamily("Second", 1, 2);
    p.EndFamily({"Second", 0.9, "kept", 0.1});
    return {true, "{\n \"Algokey\": \"x_json\"\n}", "", false};
  }
};

// Polls every 2 ms for at most 10 s and returns the last description; dereferencing Get presumes
// the id is known to the manager.
template <typename Done>
Json WaitFor(Manager& m, const std::string& id, Done done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  Json j = *m.Get(id);
  while (!done(j) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    j = *m.Get(id);
  }
  return j;
}

Json Request(const char* file) {
  Json r = Json::object();
  r["Filename"] = file;
  return r;
}

// Captures the training by reference so the test can set `release` and read `started` while the
// job runs on a runner thread.
service::jobs::Work Work(FakeTraining& t) {
  return [&t](platform::TrainingProgress& p) { return t(p); };
}

TEST(JobManager, AJobRunsToItsRecordWithItsLeaderboardAndEveryStateIsStored) {
  MemoryStore store;
  Manager m({1, 4, 100}, store);
  FakeTraining t;
  auto id = m.Submit(Request("a.csv"), Work(t));
  ASSERT_FALSE(id.err);
  // The stage appears once the fake calls BeginFamily, and by then the store already holds the
  // "running" state.
  auto running = WaitFor(m, id.value, [](const Json& j) { return j["stage"].is_object(); });
  EXPECT_EQ(running["stage"]["family"], "First");
  EXPECT_EQ(running["stage"]["families"], 2);
  EXPECT_EQ(store.Record(id.value)["state"], "running");
  t.release = true;
  auto done = WaitFor(m, id.value, [](const Json& j) { return j["state"] == "succeeded"; });
  ASSERT_EQ(done["state"], "succeeded") << done.dump();
  EXPECT_EQ(done["progress"], 1.0);
  EXPECT_EQ(done["record"]["Algokey"], "x_json");
  EXPECT_EQ(done["request"]["Filename"], "a.csv");
  ASSERT_EQ(done["leaderboard"].size(), 2u);
  EXPECT_EQ(done["best"]["family"], "Second");
  EXPECT_TRUE(done["error"].is_null());
  EXPECT_FALSE(done["ended"].is_null());
  // The stored record equals what Get returns, so every final member reaches the store, and a
  // cancel after the end reports kAlreadyEnded.
  EXPECT_EQ(store.Record(id.value), done);
  EXPECT_EQ(m.Cancel(id.value), CancelResult::kAlreadyEnded);
}

TEST(JobManager, TheQueueIsBoundedAndCancelsTakeQueuedAndRunningJobs) {
  MemoryStore store;
  // With these limits one job runs and one waits; a third Submit returns an error whose text names
  // the queue.
  Manager m({1, 1, 100}, store);
  FakeTraining first, second, third;
  auto a = m.Submit(Request("a.csv"), Work(first));
  WaitFor(m, a.value, [](const Json& j) { return j["state"] == "running"; });
  auto b = m.Submit(Request("b.csv"), Work(second));
  ASSERT_FALSE(b.err);
  EXPECT_EQ((*m.Get(b.value))["state"], "queued");
  auto c = m.Submit(Request("c.csv"), Work(third));
  ASSERT_TRUE(c.err);
  EXPECT_NE(c.err.text().find("queue"), std::string::npos);

  // The queued job is cancelled at once and never starts (second.started stays false), while the
  // running one only reports kStopping until the fake sees StopRequested.
  EXPECT_EQ(m.Cancel(b.value), CancelResult::kCancelled);
  EXPECT_EQ((*m.Get(b.value))["state"], "cancelled");
  EXPECT_EQ(m.Cancel(a.value), CancelResult::kStopping);
  auto stopped = WaitFor(m, a.value, [](const Json& j) { return j["state"] == "cancelled"; });
  EXPECT_EQ(stopped["state"], "cancelled");
  EXPECT_EQ(stopped["error"], "Training cancelled");
  EXPECT_FALSE(second.started);
  EXPECT_EQ(m.Cancel("nosuchjob"), CancelResult::kUnknown);
  // Newest first.
  auto list = m.List(10);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["job"], b.value);
  EXPECT_EQ(list[1]["job"], a.value);
  EXPECT_EQ(m.List(1).size(), 1u);
}

TEST(JobManager, JobsLeftQueuedOrRunningByADeadProcessAreInterrupted) {
  MemoryStore store;
  // Records a dead process left behind: at construction the running and queued ones turn
  // "interrupted" and are stored back with an end time, the succeeded one is untouched; r1 has the
  // highest order and lists first.
  store.records["r1"] = R"({"job":"r1","state":"running","order":2})";
  store.records["q1"] = R"({"job":"q1","state":"queued","order":1})";
  store.records["s1"] = R"({"job":"s1","state":"succeeded","order":0})";
  Manager m({1, 4, 100}, store);
  EXPECT_EQ((*m.Get("r1"))["state"], "interrupted");
  EXPECT_EQ((*m.Get("q1"))["state"], "interrupted");
  EXPECT_EQ((*m.Get("s1"))["state"], "succeeded");
  EXPECT_EQ(store.Record("r1")["state"], "interrupted");
  EXPECT_FALSE(store.Record("q1")["ended"].is_null());
  auto list = m.List(10);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["job"], "r1");
  EXPECT_EQ(m.Cancel("r1"), CancelResult::kAlreadyEnded);
}

TEST(JobManager, OnlyTheNewestEndedJobsAreKept) {
  MemoryStore store;
  // Two runners, and only two ended jobs are kept: after four finished jobs the two oldest
  // disappear from both the manager and the store.
  Manager m({2, 8, 2}, store);
  std::vector<std::string> ids;
  FakeTraining t[4];
  for (auto& one : t) {
    one.release = true;
    auto id = m.Submit(Request("a.csv"), Work(one));
    ASSERT_FALSE(id.err);
    WaitFor(m, id.value, [](const Json& j) { return j["state"] == "succeeded"; });
    ids.push_back(id.value);
  }
  // The last runner forgets right after it stored the ended state.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Forgetting comes after the ended state is stored, so ids[1] can still be known just after
  // WaitFor saw it succeed; waiting here removes that race.
  while (m.Get(ids[1]) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_FALSE(m.Get(ids[0]));
  EXPECT_FALSE(m.Get(ids[1]));
  EXPECT_TRUE(m.Get(ids[3]));
  EXPECT_EQ(store.LoadAll().value.size(), 2u);
}

}  // namespace
