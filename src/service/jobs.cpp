/*
 * Keeps every training job in one id-keyed map, feeds queued jobs to runner threads through a
 * deque, and writes each job's JSON description to the store whenever its state moves, all under
 * one mutex and condition variable. Submit adds a job to map and queue and wakes a runner; Runner
 * pops the front, marks it running and calls RunOne, which runs the work, freezes the description
 * in final, persists it and trims old ended jobs through Forget. Describe expects its caller to
 * hold the mutex, while Persist and Forget lock for themselves, so those two are only called
 * unlocked.
 */
#include "service/jobs.h"

#include <algorithm>

#include "platform/consolelog.h"
#include "platform/crypto.h"
#include "platform/numfmt.h"
#include "platform/timefmt.h"

namespace zolt::service::jobs {

using platform::Json;

// Jobs loaded from the store fill only id, order, state and final; the rest keep their defaults,
// which is enough because Describe returns final before reading them.
struct Manager::Job {
  std::string id;
  long long order = 0;  // creation time in nanoseconds, ties broken by the sequence
  unsigned long long sequence = 0;
  State state = State::kQueued;
  Json request;
  std::string created, started, ended;
  std::shared_ptr<platform::TrainingProgress> progress;
  Work work;
  Outcome outcome;
  std::optional<Json> final;  // the description once ended (or as loaded from the store)
};

namespace {

// Indexed by State's underlying value, so the names must follow the enum's declaration order;
// StateName and StateOf both depend on it.
constexpr const char* kStateNames[] = {"queued", "running", "succeeded", "failed", "cancelled", "interrupted"};

std::optional<State> StateOf(const std::string& name) {
  for (size_t i = 0; i < std::size(kStateNames); ++i)
    if (name == kStateNames[i]) return static_cast<State>(i);
  return std::nullopt;
}

// Eight random bytes become sixteen lowercase hex characters, high nibble first, e.g. byte 0x3c
// gives "3" then "c"; when randomness fails the current nanosecond count is used, and Submit
// redraws on any collision with a known id.
std::string NewId() {
  auto bytes = platform::RandomBytes(8);
  static const char* kHex = "0123456789abcdef";
  std::string id;
  if (!bytes.err)
    for (unsigned char c : bytes.value) {
      id += kHex[c >> 4];
      id += kHex[c & 15];
    }
  else
    id = std::to_string(platform::NowNanos());
  return id;
}

Json Optional(const std::string& text) { return text.empty() ? Json() : Json(text); }
Json Optional(const std::optional<double>& v) { return v ? Json(*v) : Json(); }

// A pending key wait outranks everything; with no family reported yet the stage is null; otherwise
// family and run counters are given, and step fields only when stepName points at a non-empty
// string.
Json Stage(const platform::ProgressSnapshot& s) {
  if (!s.waitingFor.empty()) {
    Json stage = Json::object();
    stage["waiting_for_key"] = s.waitingFor;
    return stage;
  }
  if (s.family.empty()) return Json();
  Json stage = Json::object();
  stage["family"] = s.family;
  stage["family_index"] = s.familyIndex;
  stage["families"] = s.families;
  stage["run"] = s.run;
  stage["runs"] = s.runs;
  if (*s.stepName) {
    stage["step"] = s.stepName;
    stage["step_index"] = s.step;
    stage["steps"] = s.steps;
  }
  return stage;
}

Json FamilyJson(const platform::FamilyProgress& f) {
  Json row = Json::object();
  row["family"] = f.family;
  row["accuracy"] = Optional(f.accuracy);
  row["model"] = f.model;
  row["seconds"] = f.seconds;
  return row;
}

Json Links(const std::string& id) {
  Json links = Json::object();
  links["self"] = "/jobs/" + id;
  links["cancel"] = "/jobs/" + id + "/cancel";
  return links;
}

}  // namespace

const char* StateName(State s) { return kStateNames[static_cast<size_t>(s)]; }
bool Ended(State s) { return s != State::kQueued && s != State::kRunning; }

Manager::Manager(Settings settings, Store& store) : settings_(settings), store_(store) {
  auto stored = store_.LoadAll();
  if (stored.err)
    platform::Log(platform::Level::Error, platform::Stamp::Long, "Jobs cannot read the job records - " + stored.err.text());
  for (const std::string& text : stored.value) {
    Json j;
    // Records that don't parse or lack a string job field are skipped here but stay in the store.
    if (!platform::JsonParse(text, j) || !j.is_object() || !j.contains("job") || !j["job"].is_string()) continue;
    auto job = std::make_shared<Job>();
    job->id = j["job"].get<std::string>();
    // A missing order reads as 0, which sorts the job as oldest: last in List and first for Forget
    // to drop.
    job->order = j.value("order", 0LL);
    auto state = StateOf(j.value("state", ""));
    job->state = state.value_or(State::kInterrupted);
    if (!Ended(job->state)) {
      // The process that ran it is gone: say so rather than run it again unasked.
      job->state = State::kInterrupted;
      // The stored record is rewritten too, so the store itself shows the job interrupted with no
      // stage or time estimate left over.
      j["state"] = StateName(job->state);
      j["ended"] = platform::Rfc3339Nano();
      j["error"] = "the service stopped before this training ended";
      j["stage"] = Json();
      j["seconds_left"] = Json();
      j["cancel_requested"] = false;
      (void)store_.Save(job->id, platform::JsonCompact(j));
    }
    job->final = std::move(j);
    jobs_[job->id] = std::move(job);
  }
  Forget();
  // A runners setting of zero or below still gives one runner.
  const int n = std::max(1, settings_.runners);
  for (int i = 0; i < n; ++i) runners_.emplace_back([this] { Runner(); });
}

// Under the lock it sets stopping_ and asks every job that has a progress object to stop, then
// wakes and joins the runners; each finishes the job in hand and returns at its next wait, so
// queued jobs are never started.
Manager::~Manager() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    for (auto& [id, job] : jobs_)
      if (job->progress) job->progress->RequestStop();
  }
  wake_.notify_all();
  for (auto& t : runners_) t.join();
}

// Example: with queue 64 and 64 jobs waiting, the next Submit is refused; running jobs don't
// count, since Runner pops them first. The queued record is written after unlocking because
// Persist takes the lock itself.
platform::Result<std::string> Manager::Submit(Json request, Work work) {
  auto job = std::make_shared<Job>();
  job->request = std::move(request);
  job->work = std::move(work);
  job->created = platform::Rfc3339Nano();
  job->progress = std::make_shared<platform::TrainingProgress>();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (queue_.size() >= settings_.queue)
      return platform::Error::Of("training queue full: " + std::to_string(settings_.queue) +
                                 " trainings are waiting already, try again later");
    do job->id = NewId();
    while (jobs_.count(job->id));
    job->order = platform::NowNanos();
    job->sequence = ++sequence_;
    jobs_[job->id] = job;
    queue_.push_back(job);
  }
  Persist(*job);
  wake_.notify_one();
  return job->id;
}

// Stopping wins over a non-empty queue. State and start time change under the lock, so a later
// Cancel sees running and only requests a stop.
void Manager::Runner() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      job = queue_.front();
      queue_.pop_front();
      job->state = State::kRunning;
      job->started = platform::Rfc3339Nano();
    }
    RunOne(job);
  }
}

void Manager::RunOne(const std::shared_ptr<Job>& job) {
  // Runs unlocked, since the work may take long and Persist and the progress callback lock for
  // themselves; this first write records the running state Runner set.
  Persist(*job);
  // A record per finished family, so a reader after a crash sees how far it came.
  job->progress->OnChange([this, raw = job.get(), persisted = size_t{0}](const platform::ProgressSnapshot& s) mutable {
    // persisted counts finished families already written: after families one and two finish it is
    // 2, and other progress changes with two finished write nothing.
    if (s.finished.size() == persisted) return;
    persisted = s.finished.size();
    Persist(*raw);  // the runner holds the job while it trains
  });
  // The work's return decides the state: a stop requested while running ends as cancelled only if
  // the work reports cancelled.
  Outcome out = job->work(*job->progress);
  job->work = nullptr;  // what it captured is no longer needed
  {
    std::lock_guard<std::mutex> lock(mu_);
    job->outcome = std::move(out);
    job->ended = platform::Rfc3339Nano();
    if (job->outcome.ok) {
      job->state = State::kSucceeded;
      job->progress->Finish();
    } else {
      job->state = job->outcome.cancelled ? State::kCancelled : State::kFailed;
    }
    job->final = Describe(*job);  // an ended job reads the same ever after
  }
  Persist(*job);
  Forget();
}

// Unknown ids and ended jobs are answered without change. A running job is only asked to stop and
// keeps running until its work returns; a queued job leaves the queue and ends here with a fixed
// error, its record written after unlocking.
CancelResult Manager::Cancel(const std::string& id) {
  std::shared_ptr<Job> job;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return CancelResult::kUnknown;
    job = it->second;
    if (Ended(job->state)) return CancelResult::kAlreadyEnded;
    if (job->state == State::kRunning) {
      job->progress->RequestStop();
      return CancelResult::kStopping;
    }
    queue_.erase(std::remove(queue_.begin(), queue_.end(), job), queue_.end());
    job->state = State::kCancelled;
    job->ended = platform::Rfc3339Nano();
    job->outcome.error = "Training cancelled before it started";
    job->progress->RequestStop();
    job->final = Describe(*job);
  }
  Persist(*job);
  return CancelResult::kCancelled;
}

// Called with mu_ held. Without final, fields come from a progress snapshot: stage and
// seconds_left are null once ended, and elapsed is 0 until the job started.
Json Manager::Describe(const Job& job) const {
  if (job.final) return *job.final;
  const platform::ProgressSnapshot s = job.progress->Snapshot();
  Json j = Json::object();
  j["job"] = job.id;
  j["state"] = StateName(job.state);
  j["request"] = job.request;
  j["created"] = job.created;
  j["started"] = Optional(job.started);
  j["ended"] = Optional(job.ended);
  j["progress"] = s.fraction;
  j["stage"] = Ended(job.state) ? Json() : Stage(s);
  j["elapsed"] = job.started.empty() ? 0.0 : s.elapsed;
  j["seconds_left"] = Ended(job.state) ? Json() : Optional(s.secondsLeft);
  j["best"] = s.best ? FamilyJson(*s.best) : Json();
  Json board = Json::array();
  for (const auto& f : s.finished) board.push_back(FamilyJson(f));
  j["leaderboard"] = std::move(board);
  j["cancel_requested"] = s.stopRequested;
  Json record;
  // Only a successful outcome's record is parsed; any other outcome, or text that fails to parse,
  // gives null.
  if (job.outcome.ok && !platform::JsonParse(job.outcome.record, record)) record = Json();
  j["record"] = record;
  j["error"] = job.state == State::kFailed || job.state == State::kCancelled ? Json(job.outcome.error) : Json();
  j["links"] = Links(job.id);
  j["order"] = job.order;
  return j;
}

void Manager::Persist(const Job& job) {
  Json j;
  {
    std::lock_guard<std::mutex> lock(mu_);
    j = Describe(job);
  }
  if (auto e = store_.Save(job.id, platform::JsonCompact(j)))
    platform::Log(platform::Level::Error, platform::Stamp::Long, "Jobs cannot store job " + job.id + " - " + e.text());
}

std::optional<Json> Manager::Get(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  return Describe(*it->second);
}

Json Manager::List(size_t limit) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<const Job*> all;
  for (const auto& [id, job] : jobs_) all.push_back(job.get());
  std::sort(all.begin(), all.end(), [](const Job* a, const Job* b) {
    return a->order != b->order ? a->order > b->order : a->sequence > b->sequence;
  });
  Json list = Json::array();
  for (size_t i = 0; i < all.size() && i < limit; ++i) list.push_back(Describe(*all[i]));
  return list;
}

// Example: history 500 with 503 ended jobs sorts them oldest first and drops the three with the
// smallest order; queued and running jobs never count. The map is trimmed under the lock, the
// store after it.
void Manager::Forget() {
  std::vector<std::string> drop;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<const Job*> ended;
    for (const auto& [id, job] : jobs_)
      if (Ended(job->state)) ended.push_back(job.get());
    if (ended.size() <= settings_.history) return;
    std::sort(ended.begin(), ended.end(), [](const Job* a, const Job* b) { return a->order < b->order; });
    for (size_t i = 0; i + settings_.history < ended.size(); ++i) drop.push_back(ended[i]->id);
    for (const auto& id : drop) jobs_.erase(id);
  }
  for (const auto& id : drop) (void)store_.Remove(id);
}

}  // namespace zolt::service::jobs
