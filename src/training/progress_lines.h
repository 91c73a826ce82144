#pragma once
// Console lines that follow a training's progress: one line on a change of
// family or model run, at most one a second, each naming the family, its runs
// done, the best accuracy of the families finished so far and the seconds
// since the training began.
#include <chrono>
#include <string>

#include "platform/progress.h"
#include "store/logtopic.h"

namespace zolt::training {

class ProgressLines {
 public:
  // Lines go to the console only.
  ProgressLines() = default;
  // Lines also go to the log topic of `log` (stream trainings).
  explicit ProgressLines(store::logtopic::Target log) : log_(std::move(log)) {}
  // The first line may come at once.
  void operator()(const platform::ProgressSnapshot& s);
  // The line's text, without the console's time and level.
  static std::string Text(const platform::ProgressSnapshot& s);

 private:
  std::chrono::steady_clock::time_point last_{};
  bool printed_ = false;
  store::logtopic::Target log_;
};

}  // namespace zolt::training
