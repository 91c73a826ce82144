#pragma once
// How far one training has come, and whether its caller wants it stopped.
//
// A TrainingProgress belongs to one training. Its caller (a job, a synchronous
// request) makes it and keeps it alive; readers on other threads take
// Snapshot() at any time; a cancel is RequestStop() from any thread.
//
// The training itself reaches it through ProgressScope: the driver installs
// the caller's TrainingProgress for its own thread, and the search loops deep
// inside the learners and the engine (model runs, generations, boosting
// rounds, polish iterations) call the free functions of `progress` below. They
// need no parameter of their own for it, so a loop gains progress and cancel
// with one line; without a scope the calls do nothing and cost one
// thread-local load. Every loop that checks runs on the driver's thread (the
// engine's parallel tasks are joined inside one generation or iteration).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zolt::platform {

// One finished family, as the progress and the leaderboard so far show it.
struct FamilyProgress {
  std::string family;
  std::optional<double> accuracy;  // none: the family has no usable model
  std::string model;               // "new", "kept" or "none"
  double seconds = 0;
};

struct ProgressSnapshot {
  double fraction = 0;  // overall, 0 to 1
  double elapsed = 0;   // seconds since the training began
  std::optional<double> secondsLeft;  // known once a family has finished
  std::string family;                 // the family being trained; empty before the first and after the last
  size_t familyIndex = 0;             // 1-based; 0 before the first
  size_t families = 0;
  int run = 0;  // model run `run` of `runs` of that family (0: not begun)
  int runs = 0;
  const char* stepName = "";  // "generation", "round", "iteration"; "" when the family has no steps
  unsigned step = 0;
  unsigned steps = 0;
  std::vector<FamilyProgress> finished;  // in training order
  std::optional<FamilyProgress> best;    // the most accurate finished family
  bool stopRequested = false;
  std::string waitingFor;  // the key whose training this one waits behind; empty when not waiting
};

class TrainingProgress {
 public:
  TrainingProgress();

  // ---- any thread ----
  void RequestStop() { stop_.store(true, std::memory_order_relaxed); }
  bool StopRequested() const { return stop_.load(std::memory_order_relaxed); }
  ProgressSnapshot Snapshot() const;
  // `listener` is called on the training's thread after each change of family
  // or run (not after steps): console lines, stored job records. Add listeners
  // before the training starts.
  void OnChange(std::function<void(const ProgressSnapshot&)> listener) { listeners_.push_back(std::move(listener)); }

  // ---- the training's thread ----
  void BeginFamily(std::string name, size_t index, size_t count);  // index 0-based
  void BeginRun(int run, int runs);                                // run 1-based
  void Step(const char* name, unsigned step, unsigned steps);      // step 1-based
  void EndFamily(FamilyProgress done);
  void Finish();  // the training is over: fraction 1
  // Waits behind another training of `key` (empty: no longer waits).
  void WaitingFor(std::string key);

 private:
  void Changed();
  double FractionLocked() const;

  std::atomic<bool> stop_{false};
  // Steps arrive many times a second: they only touch atomics.
  std::atomic<int> run_{0}, runs_{0};
  std::atomic<unsigned> step_{0}, steps_{0};
  std::atomic<const char*> stepName_{""};

  mutable std::mutex mu_;
  std::chrono::steady_clock::time_point begun_;
  std::string family_;
  size_t familyIndex_ = 0;  // 1-based, 0 before the first
  size_t families_ = 0;
  bool finished_ = false;
  std::string waitingFor_;
  std::vector<FamilyProgress> done_;
  std::vector<std::function<void(const ProgressSnapshot&)>> listeners_;
};

// Stops a training when a condition of the outside world turns true (its
// caller hung up): a thread of its own asks `gone` every `every` and, the
// first time it answers true, calls RequestStop. The training's loops are not
// slowed by the asking. The watch ends with the object, at once.
class StopWhen {
 public:
  StopWhen(TrainingProgress& progress, std::function<bool()> gone,
           std::chrono::milliseconds every = std::chrono::milliseconds(200));
  ~StopWhen();
  StopWhen(const StopWhen&) = delete;
  StopWhen& operator=(const StopWhen&) = delete;
  // Whether `gone` answered true and the stop was asked for.
  bool Fired() const { return fired_.load(std::memory_order_acquire); }

 private:
  void Watch(TrainingProgress& progress, const std::function<bool()>& gone, std::chrono::milliseconds every);

  std::mutex mu_;
  std::condition_variable wake_;
  bool ending_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

// Installs `p` as this thread's training for the scope's life (null: none);
// the previous one is restored at the end.
class ProgressScope {
 public:
  explicit ProgressScope(TrainingProgress* p);
  ~ProgressScope();
  ProgressScope(const ProgressScope&) = delete;
  ProgressScope& operator=(const ProgressScope&) = delete;

 private:
  TrainingProgress* previous_;
};

namespace progress {
// This thread's training, or null.
TrainingProgress* Current();
// Whether this thread's training should stop; loops check it at their natural
// boundaries and end early (their caller then sees the stop and gives up).
bool StopRequested();
// A family's model run `run` of `runs` begins.
void BeginRun(int run, int runs);

// A loop inside a model run whose steps show in the progress ("generation",
// "round"). Loops nest (each boosting round runs generations, a genetic run
// polishes its best program): only the outermost open loop on the thread
// reports, so the stage names what the run itself counts.
class StepLoop {
 public:
  StepLoop(const char* name, unsigned steps);  // `name` must be a literal
  ~StepLoop();
  void At(unsigned step);  // step `step` (1-based) begins
  StepLoop(const StepLoop&) = delete;
  StepLoop& operator=(const StepLoop&) = delete;

 private:
  const char* name_;
  unsigned steps_;
  bool outermost_;
};
}  // namespace progress

}  // namespace zolt::platform
