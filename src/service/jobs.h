#pragma once
// Trainings run as jobs: a caller starts one and gets its id at once, reads
// its state and progress while it runs, and may cancel it.
//
// A fixed number of runner threads take jobs from a bounded queue in the order
// they came; a job past the queue's bound is refused. Every change of state is
// written to the job store (the registry), so a job's record outlives the
// process; at start the jobs a dead process left queued or running are marked
// interrupted, never run again behind the caller's back.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/jsonw.h"
#include "platform/progress.h"

namespace zolt::service::jobs {

enum class State { kQueued, kRunning, kSucceeded, kFailed, kCancelled, kInterrupted };
// "queued", "running", "succeeded", "failed", "cancelled", "interrupted".
const char* StateName(State s);
bool Ended(State s);

// What a training hands back to its job.
struct Outcome {
  bool ok = false;
  std::string record;  // the record JSON text, as /training replies it
  std::string error;   // the error text, as /training puts it in braces
  bool cancelled = false;
};

// Runs one job's training, reporting to and stopping with `progress`.
using Work = std::function<Outcome(platform::TrainingProgress& progress)>;

// Where job records live: one JSON text per job id.
class Store {
 public:
  virtual ~Store() = default;
  virtual platform::Error Save(const std::string& id, const std::string& json) = 0;
  virtual platform::Error Remove(const std::string& id) = 0;
  // Every stored record, any order.
  virtual platform::Result<std::vector<std::string>> LoadAll() = 0;
};

struct Settings {
  int runners = 1;        // trainings at once, at least 1
  size_t queue = 64;      // jobs waiting for a runner
  size_t history = 500;   // ended jobs kept (the oldest beyond are removed from the store)
};

enum class CancelResult { kUnknown, kCancelled, kStopping, kAlreadyEnded };

class Manager {
 public:
  // Loads the stored records and marks those left queued or running as
  // interrupted; then starts the runners.
  Manager(Settings settings, Store& store);
  // Cancels what runs and waits for the runners (for tests; the service never ends it).
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Queues a training: `request` is what the job shows of it, `work` runs it.
  // The job's id, or an error when the queue is full.
  platform::Result<std::string> Submit(platform::Json request, Work work);
  // The job's JSON (see Describe in jobs.cpp), or nullopt for an unknown id.
  std::optional<platform::Json> Get(const std::string& id) const;
  // The newest `limit` jobs, newest first, each as Get gives it.
  platform::Json List(size_t limit) const;
  CancelResult Cancel(const std::string& id);

  size_t QueueLimit() const { return settings_.queue; }

 private:
  struct Job;
  void Runner();
  void RunOne(const std::shared_ptr<Job>& job);
  void Persist(const Job& job);
  void Forget();  // drops ended jobs beyond the history bound
  platform::Json Describe(const Job& job) const;

  const Settings settings_;
  Store& store_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::deque<std::shared_ptr<Job>> queue_;
  std::map<std::string, std::shared_ptr<Job>> jobs_;  // every job known, by id
  unsigned long long sequence_ = 0;                   // orders jobs created in the same instant
  std::vector<std::thread> runners_;
};

}  // namespace zolt::service::jobs

namespace zolt::service {
// The service's jobs, kept in the registry file "zolt.db"; sized by the settings.
// Start-up calls StartTrainingJobs once, before serving.
void StartTrainingJobs();
jobs::Manager& TrainingJobs();
}  // namespace zolt::service
