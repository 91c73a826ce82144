/*
 * Tracks one training's position and lets loops deep in the code reach it through a thread-local
 * pointer. Family-level state sits under mu_, while runs and steps, which change many times a
 * second, live in relaxed atomics so Step never locks; Snapshot copies both under the lock and
 * derives the fraction and the time left. Changes of family or run call the listeners
 * synchronously on the training's thread. StopWhen runs a thread of its own that polls a condition
 * and requests a stop, and StepLoop counts open loops per thread so that only the outermost
 * reports.
 */
#include "platform/progress.h"

#include <algorithm>

namespace zolt::platform {
namespace {

thread_local TrainingProgress* t_current = nullptr;
// Depth of open StepLoops on this thread.
thread_local int t_open_loops = 0;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

TrainingProgress::TrainingProgress() : begun_(std::chrono::steady_clock::now()) {}

// Example: 4 families, 1 done, the second open, run 2 of 3 at step 5 of 10: within is (1 + 0.5) /
// 3 = 0.5, and the fraction is (1 + 0.5) / 4 = 0.375.
double TrainingProgress::FractionLocked() const {
  if (finished_) return 1;
  if (families_ == 0) return 0;
  double within = 0;
  const int runs = runs_.load(std::memory_order_relaxed);
  // A run of 0 before BeginRun counts as the first run, so within never goes negative.
  const int run = runs > 0 ? std::clamp(run_.load(std::memory_order_relaxed), 1, runs) : 0;
  if (runs > 0) {
    const unsigned steps = steps_.load(std::memory_order_relaxed);
    const double step = steps > 0 ? std::min(1.0, double(step_.load(std::memory_order_relaxed)) / steps) : 0;
    within = (run - 1 + step) / runs;
  }
  // Families count alike: their costs differ by data and settings, and the
  // estimate of the time left only starts once one has finished.
  const double families = static_cast<double>(families_);
  const double whole = static_cast<double>(done_.size());
  // The partial share counts only while a family is open beyond the finished ones; between
  // EndFamily and the next BeginFamily the stale run counters are ignored.
  return std::clamp((whole + (familyIndex_ > done_.size() ? within : 0)) / families, 0.0, 1.0);
}

ProgressSnapshot TrainingProgress::Snapshot() const {
  ProgressSnapshot s;
  std::lock_guard<std::mutex> lock(mu_);
  s.elapsed = Seconds(std::chrono::steady_clock::now() - begun_);
  s.fraction = FractionLocked();
  // Straight-line extrapolation: 60 s elapsed at 0.25 gives 60 / 0.25 * 0.75 = 180 s left.
  if (!done_.empty() && s.fraction > 0) s.secondsLeft = s.elapsed / s.fraction * (1 - s.fraction);
  // The current family's fields stay empty when none is open or the training is finished.
  if (familyIndex_ > done_.size() && !finished_) {
    s.family = family_;
    s.familyIndex = familyIndex_;
    s.run = run_.load(std::memory_order_relaxed);
    s.runs = runs_.load(std::memory_order_relaxed);
    s.stepName = stepName_.load(std::memory_order_relaxed);
    s.step = step_.load(std::memory_order_relaxed);
    s.steps = steps_.load(std::memory_order_relaxed);
  }
  s.families = families_;
  s.finished = done_;
  for (const FamilyProgress& f : done_)
    if (f.accuracy && (!s.best || *f.accuracy > *s.best->accuracy)) s.best = f;
  s.stopRequested = StopRequested();
  s.waitingFor = waitingFor_;
  return s;
}

void TrainingProgress::Changed() {
  if (listeners_.empty()) return;
  const ProgressSnapshot s = Snapshot();
  for (const auto& listener : listeners_) listener(s);
}

void TrainingProgress::BeginFamily(std::string name, size_t index, size_t count) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    family_ = std::move(name);
    familyIndex_ = index + 1;
    families_ = count;
    // Clears the previous family's run and step, so a snapshot never shows them under the new
    // name.
    run_.store(0, std::memory_order_relaxed);
    runs_.store(0, std::memory_order_relaxed);
    step_.store(0, std::memory_order_relaxed);
    steps_.store(0, std::memory_order_relaxed);
    stepName_.store("", std::memory_order_relaxed);
  }
  // Called after the lock's scope has closed, because Snapshot takes mu_ itself and std::mutex is
  // not recursive.
  Changed();
}

void TrainingProgress::BeginRun(int run, int runs) {
  run_.store(run, std::memory_order_relaxed);
  runs_.store(runs, std::memory_order_relaxed);
  step_.store(0, std::memory_order_relaxed);
  steps_.store(0, std::memory_order_relaxed);
  Changed();
}

// Touches only atomics and calls no listeners; `name` is kept as a pointer, so it must outlive the
// training.
void TrainingProgress::Step(const char* name, unsigned step, unsigned steps) {
  stepName_.store(name, std::memory_order_relaxed);
  steps_.store(steps, std::memory_order_relaxed);
  step_.store(step, std::memory_order_relaxed);
}

void TrainingProgress::EndFamily(FamilyProgress done) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    done_.push_back(std::move(done));
  }
  Changed();
}

void TrainingProgress::WaitingFor(std::string key) {
  std::lock_guard<std::mutex> lock(mu_);
  waitingFor_ = std::move(key);
}

// No listener is called here; from now on FractionLocked returns 1.
void TrainingProgress::Finish() {
  std::lock_guard<std::mutex> lock(mu_);
  finished_ = true;
}

// The thread starts in the initializer; thread_ is the last member, so mu_, wake_, ending_ and
// fired_ exist before the lambda runs.
StopWhen::StopWhen(TrainingProgress& progress, std::function<bool()> gone, std::chrono::milliseconds every)
    : thread_([this, &progress, gone = std::move(gone), every] { Watch(progress, gone, every); }) {}

// ending_ is set under the lock and then notified, so the watcher wakes at once rather than after
// `every`; join then waits out any call of `gone` in progress.
StopWhen::~StopWhen() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ending_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void StopWhen::Watch(TrainingProgress& progress, const std::function<bool()>& gone, std::chrono::milliseconds every) {
  std::unique_lock<std::mutex> lock(mu_);
  // wait_for returns true only once ending_ is set, which ends the loop; a timeout returns false
  // and leads to one call of `gone`, made with mu_ held.
  while (!wake_.wait_for(lock, every, [this] { return ending_; })) {
    if (!gone()) continue;
    // The watcher stops after the first true answer, so RequestStop is called at most once.
    fired_.store(true, std::memory_order_release);
    progress.RequestStop();
    return;
  }
}

// Scopes nest: each restores the pointer it found, so they must end in reverse order.
ProgressScope::ProgressScope(TrainingProgress* p) : previous_(t_current) { t_current = p; }
ProgressScope::~ProgressScope() { t_current = previous_; }

namespace progress {

TrainingProgress* Current() { return t_current; }
bool StopRequested() { return t_current && t_current->StopRequested(); }
void BeginRun(int run, int runs) {
  if (t_current) t_current->BeginRun(run, runs);
}
StepLoop::StepLoop(const char* name, unsigned steps)
    : name_(name), steps_(steps), outermost_(t_open_loops++ == 0) {}
StepLoop::~StepLoop() { --t_open_loops; }
void StepLoop::At(unsigned step) {
  // Inner loops, and threads with no scope installed, report nothing.
  if (outermost_ && t_current) t_current->Step(name_, step, steps_);
}

}  // namespace progress
}  // namespace zolt::platform
