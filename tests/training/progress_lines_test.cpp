// The console and log-topic lines that follow a training.
#include "training/progress_lines.h"

#include <gtest/gtest.h>

namespace {

using namespace zolt;

TEST(ProgressLines, TextNamesTheFamilyItsRunsTheBestAndTheTime) {
  platform::ProgressSnapshot s;
  s.family = "Gradient Program";
  s.run = 4;
  s.runs = 25;
  s.elapsed = 12.44;
  // Run 4 is still under way, so the text counts 3 runs as done, and 12.44 s prints with one
  // decimal.
  EXPECT_EQ(training::ProgressLines::Text(s),
            "Training progress - Gradient Program: 3 of 25 runs done, best accuracy none yet, 12.4 s");
  s.best = platform::FamilyProgress{"Linear Regression", 0.9123, "new", 1};
  // With a run count of zero the family reads as searching, and the best accuracy 0.9123 prints as
  // 0.912.
  s.runs = 0;
  EXPECT_EQ(training::ProgressLines::Text(s),
            "Training progress - Gradient Program: searching, best accuracy 0.912 (Linear Regression), 12.4 s");
  // With no current family, the line names the finished family and says done.
  s.family.clear();
  s.finished.push_back(*s.best);
  EXPECT_EQ(training::ProgressLines::Text(s),
            "Training progress - Linear Regression: done, best accuracy 0.912 (Linear Regression), 12.4 s");
}

}  // namespace
