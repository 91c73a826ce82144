/*
 * Serves predictions from stored model files and caches both models and info files. SelectFamily
 * maps a file name's tag to a learner family, and each adapter class wraps that learner's loaded
 * model behind the Model interface. OpenModel and ReadInfo look in process-wide maps, each guarded
 * by its own shared_mutex, and reuse an entry only while the files keep the stat identity recorded
 * before they were read. Loads of files changed within the racy window are never stored. Stats
 * reads the hit and load counters, and ClearCaches empties both maps.
 */
#include "mainzol/prediction.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "mainzol/algoutils.h"
#include "mainzol/kelvo_gp.h"
#include "mainzol/lineargradient.h"
#include "mainzol/linearregression.h"
#include "mainzol/logisticregression.h"
#include "mainzol/neuralzol.h"
#include "mainzol/ridgereg.h"
#include "platform/consolelog.h"
#include "platform/timefmt.h"

namespace mainzol::prediction {
namespace {

using platform::Error;
using platform::Result;

// ---- one adapter per learner family -------------------------------------------
// Each holds what the learner's own loader produced and predicts with the
// learner's own row predictor.

class LinearGradientModel final : public Model {
 public:
  explicit LinearGradientModel(lineargradient::Model m) : m_(std::move(m)) {}
  Family family() const override { return Family::LinearGradient; }
  Result<double> PredictText(std::string_view text, std::string_view minmax, std::string_view tt,
                             bool) const override {
    // The quiet flag is ignored; text, minmax and tt go straight to the learner. The least-squares
    // and ridge adapters behave the same way.
    return lineargradient::PredictText(m_, text, minmax, tt);
  }

 private:
  lineargradient::Model m_;
};

class LeastSquaresModel final : public Model {
 public:
  explicit LeastSquaresModel(linearregression::Model m) : m_(std::move(m)) {}
  Family family() const override { return Family::LeastSquares; }
  Result<double> PredictText(std::string_view text, std::string_view minmax, std::string_view tt,
                             bool) const override {
    return linearregression::PredictText(m_, text, minmax, tt);
  }

 private:
  linearregression::Model m_;
};

class RidgeModel final : public Model {
 public:
  explicit RidgeModel(ridgereg::Model m) : m_(std::move(m)) {}
  Family family() const override { return Family::Ridge; }
  Result<double> PredictText(std::string_view text, std::string_view minmax, std::string_view tt,
                             bool) const override {
    return ridgereg::PredictText(m_, text, minmax, tt);
  }

 private:
  ridgereg::Model m_;
};

class LogisticModel final : public Model {
 public:
  explicit LogisticModel(logisticregression::LoadedModel m) : m_(std::move(m)) {}
  Family family() const override { return Family::Logistic; }
  Result<double> PredictText(std::string_view text, std::string_view minmax, std::string_view tt,
                             bool) const override {
    // 1: the row comes raw from a caller outside training.
    return logisticregression::PredictLoaded(m_, text, 1, minmax, tt);
  }

 private:
  logisticregression::LoadedModel m_;
};

class NeuralModel final : public Model {
 public:
  explicit NeuralModel(neuralzol::LoadedModel m) : m_(std::move(m)) {}
  Family family() const override { return Family::Neural; }
  Result<double> PredictText(std::string_view text, std::string_view minmax, std::string_view tt,
                             bool quiet) const override {
    // The learner takes a verbosity flag, so quiet is inverted.
    return neuralzol::PredictLoaded(m_, text, minmax, tt, !quiet);
  }

 private:
  neuralzol::LoadedModel m_;
};

class GpModel final : public Model {
 public:
  explicit GpModel(kelvo::Model m) : m_(std::move(m)) {}
  Family family() const override { return Family::Gp; }
  // A model file that decoded to nothing is read again on every request, so
  // its loader's console line appears each time, as without the cache.
  bool Cacheable() const override { return !m_.Empty(); }
  Result<double> PredictText(std::string_view text, std::string_view minmax, std::string_view tt,
                             bool quiet) const override {
    (void)quiet;
    // The text is parsed into a numeric row first, because the program learner predicts from
    // values, not text.
    return kelvo::PredictRow(m_, algoutils::ParseInputRow(text), minmax, tt);
  }

 private:
  kelvo::Model m_;
};

// Moves the loader's error out unchanged. On success it calls make with the loaded value to build
// the adapter.
template <typename T>
Result<std::shared_ptr<const Model>> Wrap(Result<T> loaded, auto make) {
  Result<std::shared_ptr<const Model>> r;
  if (loaded.err) {
    r.err = std::move(loaded.err);
    return r;
  }
  r.value = make(std::move(loaded.value));
  return r;
}

// Loads a model with its learner's loader. On failure the learner has printed its
// console lines; the error is the learner's.
Result<std::shared_ptr<const Model>> Load(Family family, const std::string& folder, long long usedeploy,
                                          const std::string& modelfile, const std::string& path) {
  // The logistic and neural loaders take the file name, deploy flag and folder and build the path
  // themselves. The other loaders take the full path. Family::None falls through to the error.
  switch (family) {
    case Family::LinearGradient:
      return Wrap(lineargradient::LoadModel(path), [](lineargradient::Model m) {
        return std::make_shared<const LinearGradientModel>(std::move(m));
      });
    case Family::LeastSquares:
      return Wrap(linearregression::LoadModel(path), [](linearregression::Model m) {
        return std::make_shared<const LeastSquaresModel>(std::move(m));
      });
    case Family::Ridge:
      return Wrap(ridgereg::LoadModel(path), [](ridgereg::Model m) {
        return std::make_shared<const RidgeModel>(std::move(m));
      });
    case Family::Logistic:
      return Wrap(logisticregression::LoadModel(modelfile, usedeploy, folder),
                  [](logisticregression::LoadedModel m) {
                    return std::make_shared<const LogisticModel>(std::move(m));
                  });
    case Family::Neural:
      return Wrap(neuralzol::LoadModel(modelfile, usedeploy, folder), [](neuralzol::LoadedModel m) {
        return std::make_shared<const NeuralModel>(std::move(m));
      });
    case Family::Gp:
      return Wrap(kelvo::LoadModel(path),
                  [](kelvo::Model m) { return std::make_shared<const GpModel>(std::move(m)); });
    case Family::None:
      break;
  }
  Result<std::shared_ptr<const Model>> r;
  r.err = Error::Of("no learner for model file " + modelfile);
  return r;
}

// Three learners' composed operations (PredictPlexa / Predict) print one more
// line of their own, outside their loaders, when loading fails; the same line is
// printed here for the same failure so the console reads as it would without
// the cache.
void LoadFailureLine(Family family, const Error& err) {
  using platform::Level;
  using platform::Stamp;
  // The Gp line uses the long stamp, unlike the two short-stamp lines.
  switch (family) {
    case Family::LeastSquares:
      platform::Log(Level::Error, Stamp::Short, "PredictPlexa Linearregression -" + err.text());
      break;
    case Family::Ridge:
      platform::Log(Level::Error, Stamp::Short, "PredictPlexa ridge - " + err.text());
      break;
    case Family::Gp:
      platform::Log(Level::Error, Stamp::Long, "Predict - " + err.text());
      break;
    default:
      break;
  }
}

// ---- caches ---------------------------------------------------------------------

std::atomic<int64_t> g_racy_window_ns{3'000'000'000};

// Bounds the memory a long-running service spends on models it no longer uses.
constexpr size_t kMaxEntries = 512;

// id is the file identity taken before the file was read, and it is compared on every lookup.
struct ModelEntry {
  FileIdentity id;
  std::shared_ptr<const Model> model;
};

// For keys without y files, ymean and ystd keep the probe's default values, which compare the same
// way on lookup.
struct InfoEntry {
  FileIdentity info;
  FileIdentity ymean;
  FileIdentity ystd;
  modelfiles::InfoPlexa value;
};

// The counters are relaxed atomics updated outside both locks; each map is touched only under its
// own mutex.
struct Caches {
  std::shared_mutex model_mu;
  std::unordered_map<std::string, ModelEntry> models;  // guarded by model_mu
  std::shared_mutex info_mu;
  std::unordered_map<std::string, InfoEntry> infos;  // guarded by info_mu
  std::atomic<uint64_t> model_hits{0}, model_loads{0}, info_hits{0}, info_loads{0};
};

// A function-local static, created once on first use in a thread-safe way and shared by every
// caller.
Caches& TheCaches() {
  static Caches c;
  return c;
}

template <typename Map, typename Entry>
void Store(Map& map, std::string key, Entry entry) {
  // At 512 entries a new key evicts whichever entry unordered_map iterates first, which is not
  // necessarily the oldest. Replacing an existing key never evicts.
  if (map.size() >= kMaxEntries && map.find(key) == map.end()) map.erase(map.begin());
  map.insert_or_assign(std::move(key), std::move(entry));
}

}  // namespace

// ---- selection and the plausibility check ------------------------------------------

Family SelectFamily(std::string_view name, Order order) {
  // Tags are matched anywhere in the name. Plexapredict order tries lrg before nn and rdg, and the
  // other order tries nn, rdg, then lrg. Example: "a_jsonlrg_jsonnn" is LeastSquares under
  // Plexapredict and Neural otherwise.
  auto has = [&](std::string_view suffix) { return name.find(suffix) != std::string_view::npos; };
  if (has("_jsongb") || has("_jsongp")) return Family::Gp;
  if (has("_jsonlgt")) return Family::Logistic;
  if (has("_jsonlgr")) return Family::LinearGradient;
  if (order == Order::Plexapredict) {
    if (has("_jsonlrg")) return Family::LeastSquares;
    if (has("_jsonnn")) return Family::Neural;
    if (has("_jsonrdg")) return Family::Ridge;
  } else {
    if (has("_jsonnn")) return Family::Neural;
    if (has("_jsonrdg")) return Family::Ridge;
    if (has("_jsonlrg")) return Family::LeastSquares;
  }
  return Family::None;
}

const char* FamilyWords(Family family) {
  switch (family) {
    case Family::Gp: return "Predict error";
    case Family::Logistic: return "LogisticPredict error";
    case Family::LinearGradient: return "LGRP predict error";
    case Family::LeastSquares: return "Linear regression predict error";
    case Family::Neural: return "Neural Net predict error";
    case Family::Ridge: return "Ridge regression predict error";
    case Family::None: break;
  }
  return "";
}

// Example: ymean 10 and ystd 2 give low 7.6 and high 12.4. mp 11 is kept. mp 13 is within 10% of
// 12.4 and is kept. mp 20 returns 10. mp 30 reaches 3 × ymean and returns 10.
double Checkprediction(double mp, double ymean, double ystd) {
  if (mp >= 3 * ymean || mp <= -3 * ymean) return ymean;
  const double s = (ystd / ymean) * ymean;
  const double low = (ymean - s) - 0.2 * s;
  const double high = (s + ymean) + 0.2 * s;
  bool near = false;
  if (low != 0 && std::abs(mp - low) / std::abs(low) <= 0.1) near = true;
  if (high != 0 && std::abs(mp - high) / std::abs(high) <= 0.1) near = true;
  if (low <= mp && mp <= high) return mp;
  if (near) return mp;
  return ymean;
}

// Any non-zero usedeploy inserts the deploy folder: "/m", 1 and "a_jsonnn" give
// "/m/deploy/a_jsonnn".
std::string ModelPath(const std::string& folder, long long usedeploy, const std::string& modelfile) {
  return folder + (usedeploy != 0 ? "/deploy/" : "/") + modelfile;
}

// Times are combined into nanoseconds from the POSIX st_mtim and st_ctim fields. On failure out is
// left unchanged and false is returned.
bool StatIdentity(const std::string& path, FileIdentity& out) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  out.dev = st.st_dev;
  out.ino = st.st_ino;
  out.size = st.st_size;
  out.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  out.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return true;
}

void SetRacyWindow(int64_t nanoseconds) { g_racy_window_ns.store(nanoseconds); }

// True when the later of mtime and ctime is within the window of now; the window defaults to 3
// seconds. Such a file could still be rewritten without visibly changing its identity, so a load
// of it is not cached. Example: a change 1 second before now is racy.
bool Racy(const FileIdentity& id, int64_t now_ns) {
  return now_ns - std::max(id.mtime_ns, id.ctime_ns) <= g_racy_window_ns.load(std::memory_order_relaxed);
}

// ---- models -------------------------------------------------------------------------

Result<Handle> OpenModel(const std::string& folder, long long usedeploy, const std::string& modelfile,
                         Order order) {
  Result<Handle> r;
  r.value.family = SelectFamily(modelfile, order);
  if (r.value.family == Family::None) {
    r.err = Error::Of("no learner for model file " + modelfile);
    return r;
  }
  Caches& c = TheCaches();
  const std::string path = ModelPath(folder, usedeploy, modelfile);
  // The NUL byte separates the path from the family digit, so the same file opened as two families
  // gets two entries.
  std::string key = path;
  key.push_back('\0');
  key.push_back(static_cast<char>('0' + static_cast<int>(r.value.family)));

  // The identity is taken before reading, so a file replaced during the load is
  // seen as changed by the next call rather than cached under its new identity.
  FileIdentity id;
  const bool stat_ok = StatIdentity(path, id);
  const int64_t now = platform::NowNanos();
  // When stat fails the cache is not consulted, and the load that follows is not stored.
  if (stat_ok) {
    std::shared_lock lock(c.model_mu);
    auto it = c.models.find(key);
    // A stale entry is not removed here; it is replaced when the next successful load stores the
    // same key.
    if (it != c.models.end() && it->second.id == id) {
      c.model_hits.fetch_add(1, std::memory_order_relaxed);
      r.value.model = it->second.model;
      return r;
    }
  }

  // Counts every load attempt, including those that fail.
  c.model_loads.fetch_add(1, std::memory_order_relaxed);
  auto loaded = Load(r.value.family, folder, usedeploy, modelfile, path);
  if (loaded.err) {
    LoadFailureLine(r.value.family, loaded.err);
    r.err = std::move(loaded.err);
    return r;
  }
  r.value.model = loaded.value;
  // now was taken before the load, so the racy test judges the file as it was when stat ran.
  if (stat_ok && !Racy(id, now) && r.value.model->Cacheable()) {
    std::unique_lock lock(c.model_mu);
    // If another thread stored this key in the meantime, insert_or_assign overwrites its entry.
    Store(c.models, std::move(key), ModelEntry{id, std::move(loaded.value)});
  }
  return r;
}

Outcome Predict(const std::string& folder, long long usedeploy, const std::string& modelfile,
                std::string_view inputdata, std::string_view minmax, std::string_view transformtype,
                Order order) {
  Outcome out;
  out.family = SelectFamily(modelfile, order);
  // Unknown names return with only the family set and no load attempted.
  if (out.family == Family::None) return out;
  auto handle = OpenModel(folder, usedeploy, modelfile, order);
  if (handle.err) {
    out.err = std::move(handle.err);
    // A load failure reports the learner's error together with a prediction of -1.
    out.value = -1;
    return out;
  }
  auto r = handle.value.model->PredictText(inputdata, minmax, transformtype, false);
  out.err = std::move(r.err);
  out.value = r.value;
  return out;
}

// ---- info files ------------------------------------------------------------------------

modelfiles::InfoPlexa ReadInfo(const std::string& algokey, long long usedeploy, long long topicid,
                               const std::string& folder, const std::string& islogistic) {
  // An empty folder always goes straight to the reader, with no caching and no fallback recovery.
  if (folder.empty()) return modelfiles::Readinfoalgoplexa(algokey, usedeploy, topicid, folder, islogistic);
  Caches& c = TheCaches();
  // The y mean and deviation files are tracked only when islogistic is exactly "0"; any other
  // string skips them.
  const bool with_y = islogistic == "0";

  // The fallback must replace the info file before its identity is taken.
  modelfiles::RecoverInfoFallback(folder, algokey);
  InfoEntry probe;
  bool ok = StatIdentity(modelfiles::InfoPath(folder, algokey), probe.info);
  // If any of the tracked files cannot be stat'ed, ok is false, so the call neither reads from nor
  // stores into the cache.
  if (ok && with_y) {
    ok = StatIdentity(modelfiles::YMeanPath(folder, algokey), probe.ymean) &&
         StatIdentity(modelfiles::YStdPath(folder, algokey), probe.ystd);
  }
  const int64_t now = platform::NowNanos();
  std::string key = folder;
  key.push_back('\0');
  key += algokey;
  // The trailing flag keeps entries with and without y files apart for the same folder and key.
  key.push_back(with_y ? '1' : '0');
  if (ok) {
    std::shared_lock lock(c.info_mu);
    auto it = c.infos.find(key);
    if (it != c.infos.end() && it->second.info == probe.info && it->second.ymean == probe.ymean &&
        it->second.ystd == probe.ystd) {
      c.info_hits.fetch_add(1, std::memory_order_relaxed);
      modelfiles::InfoPlexa hit = it->second.value;
      // Released before logging so the console write does not hold the shared lock.
      lock.unlock();
      // The reader's own line, printed on every read.
      platform::Log(platform::Level::Info, platform::Stamp::Short, "readinfoalgoplexa Root path=" + folder);
      return hit;
    }
  }

  c.info_loads.fetch_add(1, std::memory_order_relaxed);
  modelfiles::InfoPlexa read = modelfiles::Readinfoalgoplexa(algokey, usedeploy, topicid, folder, islogistic);
  // Every tracked file must lie outside the racy window, measured from the time taken before the
  // read.
  const bool settled = !Racy(probe.info, now) && (!with_y || (!Racy(probe.ymean, now) && !Racy(probe.ystd, now)));
  // Failed reads are returned but never cached, so the next call reads the files again.
  if (ok && settled && !read.err) {
    probe.value = read;
    std::unique_lock lock(c.info_mu);
    Store(c.infos, std::move(key), std::move(probe));
  }
  return read;
}

// Each counter is loaded separately, so the four values need not come from one instant.
CacheStats Stats() {
  Caches& c = TheCaches();
  CacheStats s;
  s.model_hits = c.model_hits.load();
  s.model_loads = c.model_loads.load();
  s.info_hits = c.info_hits.load();
  s.info_loads = c.info_loads.load();
  return s;
}

// The two locks are taken one after the other and never together. The counters are left as they
// are.
void ClearCaches() {
  Caches& c = TheCaches();
  {
    std::unique_lock lock(c.model_mu);
    c.models.clear();
  }
  {
    std::unique_lock lock(c.info_mu);
    c.infos.clear();
  }
}

}  // namespace mainzol::prediction
