#include "training/keyed_run.h"

#include <chrono>
#include <utility>
#include <vector>

#include "platform/consolelog.h"
#include "platform/fileio.h"
#include "platform/jsonw.h"
#include "platform/keylock.h"
#include "store/modelfiles.h"
#include "store/registry.h"

namespace zolt::training {
namespace {

// What a killed process left of its trainings: a training that was renaming its
// files into place is finished from its journal, so the files of one training
// appear together; files still half-written under temporary names are removed
// (the trained files themselves were never touched).
void RemoveLeftovers(const std::string& models, const std::string& prefix, bool at_start) {
  for (const std::string& folder : {models, store::modelfiles::DeployFolder(models)}) {
    platform::FinishInterruptedCommits(folder, prefix, at_start);
    platform::RemoveStaleTemporaries(folder, prefix, at_start);
  }
}

using platform::Level;
using platform::Stamp;

TrainingCounts& TheCounts() {
  static TrainingCounts* c = new TrainingCounts;  // read by /metrics until the process ends
  return *c;
}

// (models folder, algorithm key) of every registry record: the folder is the
// one of the record's predictions file, which a training writes beside its models.
std::vector<std::pair<std::string, std::string>> RecordedModelFolders(const std::string& registry) {
  std::vector<std::pair<std::string, std::string>> out;
  auto list = store::registry::Opendb(registry, "", store::registry::kListKeys, "");
  platform::Json keys;
  if (list.err || !platform::JsonParse(list.value, keys) || !keys.is_object()) return out;
  auto all = keys.find("ZOLTALGOKEYS");
  if (all == keys.end() || !all->is_array()) return out;
  for (const auto& item : *all) {
    if (!item.is_object() || item.empty() || !item.begin()->is_string()) continue;
    const std::string key = item.begin()->get<std::string>();
    auto text = store::registry::Opendb(registry, key, store::registry::kReadRecord, "");
    platform::Json record;
    if (text.err || !platform::JsonParse(text.value, record) || !record.is_object()) continue;
    auto file = record.find("TestResultsFile");
    if (file == record.end() || !file->is_string()) continue;
    const std::string path = file->get<std::string>();
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && store::modelfiles::IsPlainKey(key))
      out.emplace_back(path.substr(0, slash), key);
  }
  return out;
}

// Trainings of one algorithm key write the same files: one waits for the
// other (a watched training tells its progress that it waits, and gives up
// waiting when asked to stop). Every file of the training is staged and
// renamed into place at the end, the info file last, and only when the driver
// and every write succeeded: a failed or stopped driver or a failed write
// discards the whole batch (the earlier model and its registry record stay as
// they were, and the earlier model keeps serving) and the error names the file
// and reason. `run` is one driver; its failure is logged as `caller`'s.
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
  // A failed write is the cause a caller can act on (disk full, read-only),
  // also when the driver failed because of it or never looked at it.
  platform::Error write_failure = r.err ? files.Failure() : files.Commit();
  if (write_failure) r.err = platform::Error::Of(write_failure.code(), "training not stored - " + write_failure.text());
  const int kind = estimatesOnError ? 0 : 1;
  TheCounts().seconds[kind].ObserveSeconds(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  (r.err ? TheCounts().failed : TheCounts().succeeded)[kind].Add();
  if (r.err) {
    files.Discard(r.err);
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

void FinishInterruptedTrainings(const std::string& models, const std::string& registry) {
  RemoveLeftovers(models, "", true);
  // Trainings elsewhere (stream trainings name their folder): the leftovers of
  // every key the registry knows, in the folder of its predictions file.
  for (const auto& [folder, key] : RecordedModelFolders(registry))
    if (folder != models) RemoveLeftovers(folder, key, true);
}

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
