#include "serving/prediction.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "platform/consolelog.h"
#include "platform/filewatch.h"
#include "platform/timefmt.h"

namespace zolt::serving::prediction {
namespace {

using platform::Error;
using platform::Result;

// Three learners' composed operations (PredictPlexa / Predict) print one more
// line of their own, outside their loaders, when loading fails; the same line is
// printed here for the same failure so the console reads as it would without
// the cache.
void LoadFailureLine(Family family, const Error& err) {
  using platform::Level;
  using platform::Stamp;
  switch (family) {
    case Family::LeastSquares:
      platform::Log(Level::Error, Stamp::Short, "PredictPlexa Linearregression -" + err.text());
      break;
    case Family::Ridge: platform::Log(Level::Error, Stamp::Short, "PredictPlexa ridge - " + err.text()); break;
    case Family::Gp: platform::Log(Level::Error, Stamp::Long, "Predict - " + err.text()); break;
    default: break;
  }
}

// ---- caches ---------------------------------------------------------------------

std::atomic<int64_t> g_racy_window_ns{3'000'000'000};

// Bounds the memory a long-running service spends on models it no longer uses.
constexpr size_t kMaxEntries = 512;

// `stamp` is the folder's change stamp when the identities were last found
// current (0: not watched); while nothing changed in the folder since, the
// entry is used without stat-ing its files.
struct ModelEntry {
  FileIdentity id;
  std::shared_ptr<const Model> model;
  uint64_t stamp = 0;
};

struct InfoEntry {
  FileIdentity info;
  FileIdentity ymean;
  FileIdentity ystd;
  store::modelfiles::InfoPlexa value;
  uint64_t stamp = 0;
};

struct Caches {
  std::shared_mutex model_mu;
  std::unordered_map<std::string, ModelEntry> models;  // guarded by model_mu
  std::shared_mutex info_mu;
  std::unordered_map<std::string, InfoEntry> infos;  // guarded by info_mu
  std::atomic<uint64_t> model_hits{0}, model_loads{0}, info_hits{0}, info_loads{0};
};

Caches& TheCaches() {
  static Caches c;
  return c;
}

template <typename Map, typename Entry>
void Store(Map& map, std::string key, Entry entry) {
  if (map.size() >= kMaxEntries && map.find(key) == map.end()) map.erase(map.begin());
  map.insert_or_assign(std::move(key), std::move(entry));
}

// One look at the folder events per request: ReadInfo takes in the queued
// events and hands the resulting view to the OpenModel call that follows it on
// the same thread within a millisecond (the prediction and the optimiser read
// the info, then the model). A change after the info was read is thus seen by
// the next request at the latest, as with a change made during a request.
struct EventView {
  uint64_t stamp_now = 0;
  int64_t taken_ns = 0;
};
thread_local EventView t_view;
constexpr int64_t kViewLifetimeNs = 1'000'000;

bool UnchangedForInfo(uint64_t stamp) {
  t_view.stamp_now = platform::filewatch::Current();
  t_view.taken_ns = platform::NowNanos();
  return stamp != 0 && stamp == t_view.stamp_now;
}

bool UnchangedForModel(uint64_t stamp) {
  if (t_view.taken_ns != 0 && platform::NowNanos() - t_view.taken_ns <= kViewLifetimeNs) {
    t_view.taken_ns = 0;  // one hand-off only
    return stamp != 0 && stamp == t_view.stamp_now;
  }
  return platform::filewatch::Unchanged(stamp);
}

}  // namespace

// ---- selection and the plausibility check ------------------------------------------

double Checkprediction(double mp, double ymean, double ystd) {
  // The three-times rule measures against the mean's magnitude, so targets with a
  // negative mean are checked like positive ones; a mean of 0 gives no scale for it.
  const double magnitude = std::fabs(ymean);
  if (ymean != 0 && (mp >= 3 * magnitude || mp <= -3 * magnitude)) return ymean;
  const double s = ymean != 0 ? (ystd / ymean) * ymean : ystd;
  const double low = (ymean - s) - 0.2 * s;
  const double high = (s + ymean) + 0.2 * s;
  bool near = false;
  if (low != 0 && std::abs(mp - low) / std::abs(low) <= 0.1) near = true;
  if (high != 0 && std::abs(mp - high) / std::abs(high) <= 0.1) near = true;
  if (low <= mp && mp <= high) return mp;
  if (near) return mp;
  return ymean;
}

std::string ModelPath(const std::string& folder, long long usedeploy, const std::string& modelfile) {
  return folder + (usedeploy != 0 ? "/deploy/" : "/") + modelfile;
}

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

bool Racy(const FileIdentity& id, int64_t now_ns) {
  return now_ns - std::max(id.mtime_ns, id.ctime_ns) <= g_racy_window_ns.load(std::memory_order_relaxed);
}

// ---- models -------------------------------------------------------------------------

Result<Handle> OpenModel(const std::string& folder, long long usedeploy, const std::string& modelfile, Order order) {
  Result<Handle> r;
  r.value.family = SelectFamily(modelfile, order);
  if (r.value.family == Family::None) {
    r.err = Error::Of("no learner for model file " + modelfile);
    return r;
  }
  Caches& c = TheCaches();
  // The key is built in a text kept per thread: a cached model costs no allocation.
  thread_local std::string scratch;
  scratch.assign(folder).append(usedeploy != 0 ? "/deploy/" : "/").append(modelfile);
  scratch.push_back('\0');
  scratch.push_back(static_cast<char>('0' + static_cast<int>(r.value.family)));

  {
    std::shared_lock lock(c.model_mu);
    auto it = c.models.find(scratch);
    if (it != c.models.end() && UnchangedForModel(it->second.stamp)) {
      c.model_hits.fetch_add(1, std::memory_order_relaxed);
      r.value.model = it->second.model;
      return r;
    }
  }
  std::string key = scratch;
  const std::string path = ModelPath(folder, usedeploy, modelfile);

  // The stamp and then the identity are taken before reading, so a file
  // replaced during the load is seen as changed by the next call rather than
  // cached under its new identity.
  const uint64_t stamp = platform::filewatch::Stamp(path.substr(0, path.rfind('/')));
  FileIdentity id;
  const bool stat_ok = StatIdentity(path, id);
  const int64_t now = platform::NowNanos();
  if (stat_ok) {
    std::unique_lock lock(c.model_mu);
    auto it = c.models.find(key);
    if (it != c.models.end() && it->second.id == id) {
      c.model_hits.fetch_add(1, std::memory_order_relaxed);
      it->second.stamp = stamp;
      r.value.model = it->second.model;
      return r;
    }
  }

  c.model_loads.fetch_add(1, std::memory_order_relaxed);
  auto loaded = learners::families::Load(r.value.family, folder, usedeploy, modelfile, path);
  if (loaded.err) {
    LoadFailureLine(r.value.family, loaded.err);
    r.err = std::move(loaded.err);
    return r;
  }
  r.value.model = loaded.value;
  if (stat_ok && !Racy(id, now) && r.value.model->Cacheable()) {
    std::unique_lock lock(c.model_mu);
    Store(c.models, std::move(key), ModelEntry{id, std::move(loaded.value), stamp});
  }
  return r;
}

Outcome Predict(const std::string& folder, long long usedeploy, const std::string& modelfile,
                std::string_view inputdata, std::string_view minmax, std::string_view transformtype, Order order) {
  Outcome out;
  out.family = SelectFamily(modelfile, order);
  if (out.family == Family::None) return out;
  auto handle = OpenModel(folder, usedeploy, modelfile, order);
  if (handle.err) {
    out.err = std::move(handle.err);
    out.value = -1;
    return out;
  }
  auto r = handle.value.model->PredictText(inputdata, minmax, transformtype, false);
  out.err = std::move(r.err);
  out.value = r.value;
  out.classifier = handle.value.model->Classifier();
  return out;
}

// ---- info files ------------------------------------------------------------------------

store::modelfiles::InfoPlexa ReadInfo(const std::string& algokey, long long usedeploy, long long topicid,
                               const std::string& folder, const std::string& islogistic) {
  if (folder.empty()) return store::modelfiles::ReadModelInfo(algokey, usedeploy, topicid, folder, islogistic);
  Caches& c = TheCaches();
  const bool with_y = islogistic == "0";
  t_view.taken_ns = 0;  // no view from an earlier request is handed on

  thread_local std::string scratch;  // the key without an allocation per call
  scratch.assign(folder).push_back('\0');
  scratch.append(algokey).push_back(with_y ? '1' : '0');
  auto hit = [&](const store::modelfiles::InfoPlexa& value) {
    c.info_hits.fetch_add(1, std::memory_order_relaxed);
    // The reader's own line, printed on every read.
    platform::Log(platform::Level::Info, platform::Stamp::Short, "readinfoalgoplexa Root path=", folder);
    return value;
  };
  {
    // Nothing changed in the folder: no fallback appeared, no file was replaced.
    std::shared_lock lock(c.info_mu);
    auto it = c.infos.find(scratch);
    if (it != c.infos.end() && UnchangedForInfo(it->second.stamp)) {
      store::modelfiles::InfoPlexa value = it->second.value;
      lock.unlock();
      return hit(value);
    }
  }
  std::string key = scratch;

  const uint64_t stamp = platform::filewatch::Stamp(folder);
  // The fallback must replace the info file before its identity is taken.
  store::modelfiles::RecoverInfoFallback(folder, algokey);
  InfoEntry probe;
  probe.stamp = stamp;
  bool ok = StatIdentity(store::modelfiles::InfoPath(folder, algokey), probe.info);
  if (ok && with_y) {
    ok = StatIdentity(store::modelfiles::YMeanPath(folder, algokey), probe.ymean) &&
         StatIdentity(store::modelfiles::YStdPath(folder, algokey), probe.ystd);
  }
  const int64_t now = platform::NowNanos();
  if (ok) {
    std::unique_lock lock(c.info_mu);
    auto it = c.infos.find(key);
    if (it != c.infos.end() && it->second.info == probe.info && it->second.ymean == probe.ymean &&
        it->second.ystd == probe.ystd) {
      it->second.stamp = stamp;
      store::modelfiles::InfoPlexa value = it->second.value;
      lock.unlock();
      return hit(value);
    }
  }

  c.info_loads.fetch_add(1, std::memory_order_relaxed);
  store::modelfiles::InfoPlexa read = store::modelfiles::ReadModelInfo(algokey, usedeploy, topicid, folder, islogistic);
  const bool settled = !Racy(probe.info, now) && (!with_y || (!Racy(probe.ymean, now) && !Racy(probe.ystd, now)));
  if (ok && settled && !read.err) {
    probe.value = read;
    std::unique_lock lock(c.info_mu);
    Store(c.infos, std::move(key), std::move(probe));
  }
  return read;
}

CacheStats Stats() {
  Caches& c = TheCaches();
  CacheStats s;
  s.model_hits = c.model_hits.load();
  s.model_loads = c.model_loads.load();
  s.info_hits = c.info_hits.load();
  s.info_loads = c.info_loads.load();
  return s;
}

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

}  // namespace zolt::serving::prediction
