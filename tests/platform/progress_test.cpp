// A training's progress: the fraction done, the stage, the finished families,
// the stop flag, and what the search loops reach through the thread's scope.
#include "platform/progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>


namespace {

using namespace zolt;
using platform::TrainingProgress;

// Each family is an equal share, and runs within it split that share equally. At run 2 of 4, one
// run is done: 0.25 of the family times 0.25 gives 0.0625. Halfway through that run's steps adds
// 0.5 run, giving 0.25 × 1.5/4. Ending the family rounds up to 0.25, and Finish gives 1.
TEST(TrainingProgress, FractionCountsFamiliesRunsAndStepsOfTheOutermostLoop) {
  TrainingProgress p;
  EXPECT_EQ(p.Snapshot().fraction, 0);
  struct Case {
    const char* what;
    std::function<void()> step;
    double fraction;
  };
  const Case cases[] = {
      {"first of four families begins", [&] { p.BeginFamily("A", 0, 4); }, 0},
      {"its run 2 of 4", [&] { p.BeginRun(2, 4); }, 0.25 * 0.25},
      {"half of that run's generations", [&] { p.Step("generation", 5, 10); }, 0.25 * (1.5 / 4)},
      {"the family ends", [&] { p.EndFamily({"A", 0.5, "new", 1}); }, 0.25},
      {"the second begins", [&] { p.BeginFamily("B", 1, 4); }, 0.25},
      {"its only run", [&] { p.BeginRun(1, 1); }, 0.25},
      {"the training finishes", [&] { p.Finish(); }, 1},
  };
  for (const Case& c : cases) {
    c.step();
    EXPECT_DOUBLE_EQ(p.Snapshot().fraction, c.fraction) << c.what;
  }
}

// familyIndex counts from one, so index 0 reads as 1. best and secondsLeft stay empty until a
// family ends. ProgressScope ties p to this thread while it lives, and only the outermost StepLoop
// reports, so inner.At(2) leaves the step at 7 of 40.
TEST(TrainingProgress, SnapshotNamesTheStageTheBestFamilyAndTheTimeLeft) {
  TrainingProgress p;
  p.BeginFamily("Linear Regression", 0, 2);
  auto s = p.Snapshot();
  EXPECT_EQ(s.family, "Linear Regression");
  EXPECT_EQ(s.familyIndex, 1u);
  EXPECT_FALSE(s.secondsLeft);  // nothing finished yet
  EXPECT_FALSE(s.best);
  p.EndFamily({"Linear Regression", 0.7, "new", 0.1});
  p.BeginFamily("Gradient Program", 1, 2);
  p.BeginRun(3, 10);
  {
    platform::ProgressScope scope(&p);
    platform::progress::StepLoop rounds("round", 40);
    platform::progress::StepLoop inner("generation", 5);  // nested: does not report
    rounds.At(7);
    inner.At(2);
  }
  s = p.Snapshot();
  EXPECT_EQ(s.family, "Gradient Program");
  EXPECT_EQ(s.run, 3);
  EXPECT_STREQ(s.stepName, "round");
  EXPECT_EQ(s.step, 7u);
  EXPECT_EQ(s.steps, 40u);
  ASSERT_TRUE(s.best);
  EXPECT_EQ(s.best->family, "Linear Regression");
  EXPECT_TRUE(s.secondsLeft);
  EXPECT_EQ(s.finished.size(), 1u);
}

// RequestStop from another thread sets p's own flag, but progress::StopRequested reads through
// this thread's scope. It is false with no scope and true inside one, where Current is p. Current
// returns to null once the scope ends.
TEST(TrainingProgress, LoopsSeeTheStopOnlyInsideTheScopeOfTheirTraining) {
  TrainingProgress p;
  EXPECT_FALSE(platform::progress::StopRequested());
  std::thread other([&] { p.RequestStop(); });
  other.join();
  EXPECT_TRUE(p.StopRequested());
  EXPECT_FALSE(platform::progress::StopRequested());  // no training on this thread
  {
    platform::ProgressScope scope(&p);
    EXPECT_TRUE(platform::progress::StopRequested());
    EXPECT_EQ(platform::progress::Current(), &p);
  }
  EXPECT_EQ(platform::progress::Current(), nullptr);
}

// The watch asks its condition on its own thread and stops the training the
// first time it holds; a watch whose condition never holds stops nothing and
// stops asking when its object ends.
TEST(StopWhen, StopsTheTrainingOnceItsConditionHoldsAndOnlyThen) {
  // Spins until the condition has been asked at least n times, which shows the watch thread is
  // polling.
  auto askedAtLeast = [](const std::atomic<int>& asked, int n) {
    while (asked.load() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  TrainingProgress p;
  std::atomic<bool> gone{false};
  std::atomic<int> asked{0};
  {
    platform::StopWhen watch(
        p,
        [&] {
          asked.fetch_add(1);
          return gone.load();
        },
        std::chrono::milliseconds(2));
    askedAtLeast(asked, 3);
    EXPECT_FALSE(p.StopRequested());
    EXPECT_FALSE(watch.Fired());
    // Once the condition holds, the watch calls RequestStop, and this loop waits for it to arrive.
    gone = true;
    while (!p.StopRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(watch.Fired());
  }

  TrainingProgress untouched;
  std::atomic<int> looks{0};
  {
    platform::StopWhen watch(
        untouched,
        [&] {
          looks.fetch_add(1);
          return false;
        },
        std::chrono::milliseconds(1));
    askedAtLeast(looks, 3);
  }
  // The count read after the watch is destroyed must not grow over the next 20 ms.
  const int after = looks.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(looks.load(), after);
  EXPECT_FALSE(untouched.StopRequested());
}

}  // namespace
