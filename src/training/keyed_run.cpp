#include "training/keyed_run.h"

#include <chrono>

#include "store/modelfiles.h"
#include "platform/consolelog.h"
#include "platform/fileio.h"
#include "platform/keylock.h"

namespace zolt::training {
namespace {

// What a killed process left of its trainings: a training that was renaming its
// files into place is finished from its journal, so the files of one training
// appear together; files still half-written under temporary names are removed
// (the trained files themselves were never touched).
void RemoveLeftovers(const std::string& models, const std::string& prefix, bool at_start) {
  for (const std::string& folder : {models, store::modelfiles::DeployFolder(models)}) {
    platform::FinishInterruptedCommits(folder, prefix, at_start);
    platform::RemoveStaleTemporaries(folder, prefix);
  }
}

using platform::Level;
using platform::Stamp;

TrainingCounts& TheCounts() {
  static TrainingCounts* c = new TrainingCounts;  // read by /metrics until the process ends
  return *c;
}

// Trainings of one algorithm key write the same files: one waits for the
// other (a watched training tells its progress that it waits, and gives up
// waiting when asked to stop). Every file of the training is staged and
// renamed into place at the end, the info file last; a training that fails or
// is stopped drops its staged files, so the models folder, the info file and
// the registry stay as they were and the earlier model keeps serving. `run` is
// one driver; its failure is logged as `caller`'s.
template <typename Run>
TrainingOutcome TrainKey(const std::string& filename, const std::string& models, const char* caller,
                         bool estimatesOnError, platform::TrainingProgress* progress, Run run) {
  const std::string key = store::modelfiles::AlgorithmKey(filename);
  TrainingOutcome out;
  if (progress && platform::KeyLock::Busy(key)) progress->WaitingFor(key);
  platform::KeyLock one(key, [progress] { return progress && progress->StopRequested(); });
  if (progress) progress->WaitingFor("");
  if (!one.Held()) {
    out.err = platform::Error::Of(training::steps::kCancelledText);
    out.cancelled = true;
    return out;
  }
  RemoveLeftovers(models, key, false);
  platform::ProgressScope watched(progress);
  platform::StagedWrites files;
  const auto started = std::chrono::steady_clock::now();
  auto r = run();
  const int kind = estimatesOnError ? 0 : 1;
  TheCounts().seconds[kind].ObserveSeconds(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  (r.err ? TheCounts().failed : TheCounts().succeeded)[kind].Add();
  if (r.err) {
    files.Discard();
    out.cancelled = progress && progress->StopRequested();
    platform::Log(Level::Error, Stamp::Long, std::string(caller) + " - " + r.err.text());
    out.err = r.err;
    if (estimatesOnError) out.estimates = std::move(r.estimates);
    return out;
  }
  if (progress) progress->Finish();
  out.json = std::move(r.json);
  out.algokey = std::move(r.algokey);
  out.modelkey = std::move(r.modelkey);
  out.estimates = std::move(r.estimates);
  out.rows = r.rows;
  return out;
}

}  // namespace

const TrainingCounts& Trainings() { return TheCounts(); }

void FinishInterruptedTrainings(const std::string& models) { RemoveLeftovers(models, "", true); }

TrainingOutcome RunRegressionTraining(const training::regression::RegressionTrainingArgs& args) {
  return TrainKey(args.filename, args.trainingdatafilepath, "doallxptraining", true, args.progress,
                  [&] { return training::regression::TrainRegression(args); });
}

TrainingOutcome RunClassificationTraining(const training::classification::ClassificationTrainingArgs& args) {
  platform::LogDebug(Level::Info, Stamp::Long, "dotraininglogistic");
  return TrainKey(args.filename, args.filepathtomodels, "dotraininglogistic", false, args.progress,
                  [&] { return training::classification::TrainClassifier(args); });
}

}  // namespace zolt::training
