/*
 * Logs one statistics line per population and runs an operation over all populations as concurrent
 * TBB tasks, with one error slot each.
 */
#include "engine/ga/population.h"

#include <exception>

#include <tbb/task_group.h>

#include "platform/numfmt.h"

namespace zolt::engine::ga {

void Population::Log(const Logger& logger) const {
  // An empty logger skips computing the statistics.
  if (!logger) return;
  logger("pop_id=" + ID + " min=" + platform::Fixed(Individuals.FitMin(), 6) +
         " max=" + platform::Fixed(Individuals.FitMax(), 6) + " avg=" + platform::Fixed(Individuals.FitAvg(), 6) +
         " std=" + platform::Fixed(Individuals.FitStd(), 6));
}

platform::Error Populations::Apply(const std::function<platform::Error(Population&)>& op) {
  std::vector<platform::Error> errs(size());
  tbb::task_group tg;
  for (size_t i = 0; i < size(); ++i) {
    tg.run([this, i, &op, &errs] {
      // Exceptions become errors so that none escapes the task group.
      try {
        errs[i] = op((*this)[i]);
      } catch (const std::exception& ex) {
        errs[i] = platform::Error::Of(ex.what());
      }
    });
  }
  tg.wait();
  // All tasks have finished here; list order decides which error wins.
  for (auto& e : errs)
    if (e) return e;
  return {};
}

}  // namespace zolt::engine::ga
