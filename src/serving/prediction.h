#pragma once
// Predicting one row with a stored model: the plausibility check, the choice of
// the learner by the model file name, and the one prediction layer that the
// /plexapredict handler and the optimiser share.
//
// Loading a model (read, decrypt, parse) costs far more than predicting with it,
// so loaded models are kept in memory keyed by their path. An entry is valid only
// while the file's identity (device, inode, size, modification time in
// nanoseconds) is unchanged. The model folders in use are watched for changes
// (platform/filewatch): while nothing changed in a folder its entries are used
// without a system call per file; after any change the identity is checked
// with stat, so a retrained, redeployed or replaced file is used from the very
// next request.
// Parsed info files and the y mean / y std texts are cached the same way; the
// info file's fallback recovery still runs on every read.
//
// Every prediction goes through the learner's own loader and row predictor;
// this layer adds no arithmetic of its own.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "learners/families.h"
#include "store/modelfiles.h"
#include "platform/error.h"

namespace zolt::serving::prediction {

// The families, the suffix orders of the callers and the loaded-model
// interface come from the families table.
using learners::families::Family;
using learners::families::FamilyWords;
using learners::families::Model;
using learners::families::Order;
using learners::families::SelectFamily;

// Plausibility check of a regression prediction `mp` against the dependent
// variable's mean and standard deviation: a value within 1.2 standard deviations
// of the mean, or within 10 % of either bound, is kept; anything else, and
// anything at or beyond three times the mean's magnitude in either direction
// (a rule skipped when the mean is 0), becomes the mean.
double Checkprediction(double mp, double ymean, double ystd);

// Where a learner reads its model: folder + "/deploy/" + modelfile when
// `usedeploy` is not 0, else folder + "/" + modelfile.
std::string ModelPath(const std::string& folder, long long usedeploy, const std::string& modelfile);

// ---- file identity ----------------------------------------------------------

// What tells one version of a file from the next: a replaced file has a new
// inode, a rewritten one a new size or time stamps. The change time is kept too:
// unlike the modification time it cannot be set back by the writer.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// stat(2) of `path`; false when it cannot be stat'ed.
bool StatIdentity(const std::string& path, FileIdentity& out);

// File systems stamp times with a coarse clock (a scheduler tick, two seconds on
// some), so two writes in quick succession can leave identical identities. A
// file changed within this window before it was read is therefore used but not
// kept; it is read again until it has been still for longer. Default 3 s; tests
// lower it.
void SetRacyWindow(int64_t nanoseconds);
// Whether a file with identity `id`, stat'ed at `now_ns`, is still settling.
bool Racy(const FileIdentity& id, int64_t now_ns);

// ---- loaded models ----------------------------------------------------------

// "Load once, predict many": the model of `modelfile` in `folder` (or its deploy
// subfolder), taken from the cache when the file is unchanged, loaded otherwise.
// The handle keeps its model alive even if the file is replaced meanwhile.
// A family of None gives an error. A load failure prints the learner's own
// console lines and returns the learner's error.
struct Handle {
  Family family = Family::None;
  std::shared_ptr<const Model> model;
};
platform::Result<Handle> OpenModel(const std::string& folder, long long usedeploy, const std::string& modelfile,
                                   Order order = Order::Plexapredict);

// One prediction as every caller wants it: select the learner, load (cached),
// predict. `family` is None (no error, value 0) when the name has no known
// suffix. On a learner error the value is -1, as the learners return it.
struct Outcome {
  Family family = Family::None;
  platform::Error err;
  double value = 0;
  bool classifier = false;  // the value is the probability of class 1
};
Outcome Predict(const std::string& folder, long long usedeploy, const std::string& modelfile,
                std::string_view inputdata, std::string_view minmax, std::string_view transformtype,
                Order order = Order::Plexapredict);

// ---- info file ----------------------------------------------------------------

// ReadModelInfo with a cache: the fallback recovery and the "Root path" line
// happen on every call; the info, y mean and y std files are read and parsed
// again only when one of them changed.
store::modelfiles::InfoPlexa ReadInfo(const std::string& algokey, long long usedeploy, long long topicid,
                               const std::string& fullpathtomodels, const std::string& islogistic);

// ---- cache control (tests, benchmarks) -------------------------------------------

struct CacheStats {
  uint64_t model_hits = 0;
  uint64_t model_loads = 0;
  uint64_t info_hits = 0;
  uint64_t info_loads = 0;
};
CacheStats Stats();
void ClearCaches();

}  // namespace zolt::serving::prediction
