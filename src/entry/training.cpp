#include "entry/training.h"

#include "mainzol/modelfiles.h"
#include "platform/consolelog.h"
#include "platform/fileio.h"
#include "platform/keylock.h"

namespace entry {
namespace {

// Files of a training that a killed process left half-written under temporary
// names; the trained files themselves were never touched.
void RemoveLeftovers(const std::string& models, const std::string& algokey) {
  platform::RemoveStaleTemporaries(models, algokey);
  platform::RemoveStaleTemporaries(mainzol::modelfiles::DeployFolder(models), algokey);
}

}  // namespace

using platform::Level;
using platform::Stamp;

// Trainings of one algorithm key write the same files: one waits for the
// other. Every file of the training is staged and renamed into place at the end,
// the info file last.
TrainingOutcome doallxptraining(const mainzol::kelvo::RunallxpArgs& args) {
  const std::string key = mainzol::modelfiles::AlgorithmKey(args.filename);
  platform::KeyLock one(key);
  RemoveLeftovers(args.trainingdatafilepath, key);
  platform::StagedWrites files;
  auto r = mainzol::kelvo::Runallxp(args);
  TrainingOutcome out;
  if (r.err) {
    platform::Log(Level::Error, Stamp::Long, "doallxptraining - " + r.err.text());
    out.err = r.err;
    out.estimates = r.estimates;
    return out;
  }
  out.json = std::move(r.json);
  out.algokey = std::move(r.algokey);
  out.modelkey = std::move(r.modelkey);
  out.estimates = std::move(r.estimates);
  out.rows = r.rows;
  return out;
}

TrainingOutcome dotraininglogistic(const mainzol::logisticregression::RunallArgs& args) {
  platform::LogDebug(Level::Info, Stamp::Long, "dotraininglogistic");
  const std::string key = mainzol::modelfiles::AlgorithmKey(args.filename);
  platform::KeyLock one(key);
  RemoveLeftovers(args.filepathtomodels, key);
  platform::StagedWrites files;
  auto r = mainzol::logisticregression::Runall(args);
  TrainingOutcome out;
  if (r.err) {
    platform::Log(Level::Error, Stamp::Long, "dotraininglogistic - " + r.err.text());
    out.err = r.err;
    return out;
  }
  out.json = std::move(r.json);
  out.algokey = std::move(r.algokey);
  out.modelkey = std::move(r.modelkey);
  out.estimates = std::move(r.estimates);
  out.rows = r.rows;
  return out;
}

}  // namespace entry
