/*
 * Keeps model records, plain text records and job records in a key-value store. Opendb opens the
 * registry and dispatches by mode to a helper, except for the read-setting mode, which opens
 * another store read-only. Each helper runs one read-only View or one Update transaction and logs
 * its own failures on the console. A model record lives in one bucket as one text per field:
 * WriteRecord turns request JSON into those texts, and ReadRecord rebuilds a Traininggb from them
 * and returns it as indented JSON. SaveRecords and LoadRecords keep key-to-text records in a named
 * table, and the job functions build on them, with an empty text standing for a removed job.
 */
#include "store/registry.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "platform/consolelog.h"
#include "platform/kvstore.h"
#include "platform/numfmt.h"
#include "platform/parse.h"

namespace zolt::store::registry {
namespace {

using platform::Error;
using platform::Level;
using platform::Result;
using platform::Stamp;

// Every console line from this file goes through these two helpers, so all of them carry the short
// time stamp.
void Info(const std::string& m) { platform::Log(Level::Info, Stamp::Short, m); }
void Err(const std::string& m) { platform::Log(Level::Error, Stamp::Short, m); }

// Texts of the record keys read from the request JSON; anything but a JSON
// string reads as empty, anything but a number as 0.
std::string TextOf(const platform::Json& map, const char* key) {
  auto it = map.find(key);
  // A JSON null, number or bool given for a text field becomes the empty string, not its printed
  // form; for example, {"Algo":5} stores Algo as empty.
  if (it == map.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

double RealOf(const platform::Json& map, const char* key) {
  auto it = map.find(key);
  // Integer and unsigned JSON numbers count as well as floating ones, so {"Forecastaccuracy":3}
  // reads as 3.0.
  if (it == map.end() || !it->is_number()) return 0;
  return it->get<double>();
}

long long IntOf(const platform::Json& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end()) return 0;
  // A number the parser holds as floating point, such as 2.5, matches neither check and falls
  // through to 0.
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number_unsigned()) return static_cast<long long>(it->get<unsigned long long>());
  return 0;  // a fraction or a text is not a deploy mode
}

// Turns a stored field text back into a double; this is the reverse of the text WriteRecord stores
// for Forecastaccuracy.
double ParseReal(const std::string& s) {
  if (s.empty()) return 0;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // Only text that strtod consumes completely is accepted: "0.5" gives 0.5, while "0.5x" gives 0.
  if (end != s.c_str() + s.size()) return 0;
  return v;
}

// Text that ParseInteger rejects reads as 0, which is also the default of Deployed.
long long ParseInt(const std::string& s) { return platform::ParseInteger(s).value_or(0); }

// Common first step: the JSON as an object of raw values, or no map.
bool ReadMap(const std::string& json, platform::Json& map) {
  // An empty body is never handed to the parser. A body that parses to an array or a scalar also
  // counts as no map, and WriteRecord then writes every field as empty text or zero.
  if (json.empty()) return false;
  return platform::JsonParse(json, map) && map.is_object();
}

Result<std::string> ReadRecord(platform::kv::Store& store, const std::string& bucket) {
  return store.View([&](platform::kv::Txn& tx) -> Result<std::string> {
    Result<std::string> r;
    auto b = tx.FindBucket(bucket);
    // A missing bucket returns a result with neither a value nor an error, so the caller gets an
    // empty record text.
    if (!b) {
      Err("opendb no bucket");
      return r;
    }
    Traininggb rec;
    bool any = false;
    // Keys are matched exactly. Any other key in the bucket, such as Optimal written by mode 41,
    // is skipped without marking a record as present.
    auto it = b->ForEachJson([&](const std::string& k, const std::string& v) -> Result<std::string> {
      if (k == "Algokey")
        rec.Algokey = v;
      else if (k == "Algo")
        rec.Algo = v;
      else if (k == "DependentVariable")
        rec.DependentVariable = v;
      else if (k == "Forecastaccuracy")
        rec.Forecastaccuracy = ParseReal(v);
      else if (k == "Filename")
        rec.Filename = v;
      else if (k == "Fieldnames")
        rec.Fieldnames = v;
      else if (k == "TestResultsFile")
        rec.TestResultsFile = v;
      else if (k == "Deployed")
        rec.Deployed = ParseInt(v);
      else if (k == "DeployedTo")
        rec.DeployedTo = v;
      else if (k == "Created")
        rec.Created = v;
      else
        return {};
      // Set by the first known key, so a bucket that holds only Optimal still counts as holding no
      // record.
      any = true;
      return {};
    });
    if (it.err) {
      Err("opendb zoldb - " + it.err.text());
      r.err = it.err;
      return r;
    }
    if (!any) return r;  // a bucket without record keys holds no record
    // strtod accepts texts such as "inf" and "nan", so a stored field can yield a value that
    // cannot be written as a JSON number.
    if (!std::isfinite(rec.Forecastaccuracy)) {
      // JSON has no text for these; report instead of writing an invalid record.
      r.err = Error::Of("json: unsupported value: " + platform::Shortest(rec.Forecastaccuracy));
      Err("opendb zoldb - " + r.err.text());
      return r;
    }
    r.value = rec.ToText();
    return r;
  });
}

void WriteRecord(platform::kv::Store& store, const std::string& bucket, const platform::Json& map, bool have_map) {
  // A missing map is replaced by an empty object. Every lookup below then misses, and each field
  // is written as its default: empty text, with 0 for Forecastaccuracy and for Deployed.
  static const platform::Json kEmpty = platform::Json::object();
  const platform::Json& m = have_map ? map : kEmpty;
  // All ten texts are built before the update starts, so no JSON work runs inside the transaction.
  // The fixed list also means that request keys outside it are never stored.
  const std::pair<const char*, std::string> items[] = {
      {"Algokey", TextOf(m, "Algokey")},
      {"Algo", TextOf(m, "Algo")},
      {"DependentVariable", TextOf(m, "DependentVariable")},
      {"Filename", TextOf(m, "Filename")},
      {"TestResultsFile", TextOf(m, "TestResultsFile")},
      {"Fieldnames", TextOf(m, "Fieldnames")},
      {"Forecastaccuracy", platform::Shortest32(RealOf(m, "Forecastaccuracy"), platform::FloatStyle::ExpUpper)},
      {"Deployed", platform::Int(IntOf(m, "Deployed"))},
      {"DeployedTo", TextOf(m, "DeployedTo")},
      {"Created", TextOf(m, "Created")},
  };
  // One transaction for the whole record: a reader sees it before or after the
  // update, and a crash never leaves half a record.
  Error err = store.Update([&](platform::kv::Txn& tx) -> Error {
    // The bucket is created on the first write for a model; a later write puts the same ten keys
    // into it again.
    auto b = tx.CreateBucketIfNotExists(bucket);
    if (b.err) return b.err;
    for (const auto& [key, value] : items) {
      // Returning the first failing Put's error from the closure stops the loop and hands that
      // error to Update.
      if (Error e = b.value->Put(key, value)) return e;
    }
    return {};
  });
  // Write failures are logged here, not returned: Opendb answers mode 1 with an empty result in
  // both cases.
  if (err) Err("opendb zoldb - " + err.text());
}

Result<std::string> ListKeys(platform::kv::Store& store) {
  Result<std::string> r = store.View([](platform::kv::Txn& tx) -> Result<std::string> {
    // Builds the JSON by hand. Each top-level bucket name becomes one object whose key counts up
    // from 1; for example, buckets a and b give {"ZOLTALGOKEYS":[{"key1":"a"},{"key2":"b"}]}.
    std::string out = "{\"ZOLTALGOKEYS\":[";
    int n = 0;
    auto it = tx.ForEachJson([&](const std::string& name, platform::kv::Bucket&) -> Result<std::string> {
      // A comma goes before every entry except the first.
      if (n > 0) out += ",";
      ++n;
      // Both the numbered key and the bucket name go through JsonQuote, so quotes or backslashes
      // in a name are escaped.
      out += "{" + platform::JsonQuote("key" + std::to_string(n)) + ":" + platform::JsonQuote(name) + "}";
      return {};
    });
    Result<std::string> r;
    if (it.err) {
      r.err = it.err;
      return r;
    }
    r.value = out + "]}";
    return r;
  });
  // On failure the partly built text is dropped, so the caller gets only the error and nothing is
  // printed.
  if (r.err) {
    Err("opendb zoldb - " + r.err.text());
    r.value.clear();
    return r;
  }
  // Besides being returned, the list is printed raw on the console with a trailing newline.
  platform::PrintRaw(r.value + "\n");
  return r;
}

Result<std::string> ReadSetting(platform::kv::Store& store, const std::string& name) {
  return store.View([&](platform::kv::Txn& tx) -> Result<std::string> {
    Result<std::string> r;
    // A setting lives in a bucket named after itself, under a key of the same name: setting X is
    // key X in bucket X. A missing bucket or key gives empty text and no error.
    auto b = tx.FindBucket(name);
    if (!b) return r;
    auto v = b->Get(name);
    if (v) r.value = *v;
    return r;
  });
}

// Shared by both open paths: it logs the open error and returns it with an empty value.
Result<std::string> OpenFailed(const Error& err) {
  Err("opendb zoldb - " + err.text());
  Result<std::string> r;
  r.err = err;
  return r;
}

// Another program's store (TARSK's settings): opened read-only, never created;
// an absent file, bucket or key reads as empty text.
Result<std::string> ReadForeignSetting(const std::string& dbname, const std::string& name) {
  // Passed to OpenReadOnly as the longest wait, in milliseconds, for a lock held elsewhere.
  constexpr int kLockWaitMs = 2000;
  Info("opendb zoldb");
  auto opened = platform::kv::Store::OpenReadOnly(dbname, kLockWaitMs);
  if (opened.err.IsNotFound()) return {};  // never created: no setting
  if (opened.err) return OpenFailed(opened.err);
  return ReadSetting(*opened.value, name);
}

// Stores the request body exactly as it came, without parsing it, under the key Optimal. The
// bucket may be a model's own bucket, and ReadRecord ignores this key there.
void StoreOptimal(platform::kv::Store& store, const std::string& bucket, const std::string& json) {
  Error err = store.Update([&](platform::kv::Txn& tx) -> Error {
    auto b = tx.CreateBucketIfNotExists(bucket);
    if (b.err) return b.err;
    return b.value->Put("Optimal", json);
  });
  if (err) Err("opendb zoldb - " + err.text());
}

}  // namespace

// Forecastaccuracy and Deployed go out as JSON numbers; every other field goes out as a string.
platform::Json Traininggb::ToJson() const {
  platform::Json j;
  j["Algokey"] = Algokey;
  j["Algo"] = Algo;
  j["DependentVariable"] = DependentVariable;
  j["Forecastaccuracy"] = Forecastaccuracy;
  j["Filename"] = Filename;
  j["Fieldnames"] = Fieldnames;
  j["TestResultsFile"] = TestResultsFile;
  j["Deployed"] = Deployed;
  j["DeployedTo"] = DeployedTo;
  j["Created"] = Created;
  return j;
}

std::string Traininggb::ToText() const { return platform::JsonIndented(ToJson()); }

platform::Result<std::string> Opendb(const std::string& dbname, const std::string& bucket, int mode,
                                     const std::string& json) {
  // Mode 30 returns before the body is parsed and before the registry file is opened.
  if (mode == kReadSetting) return ReadForeignSetting(dbname, bucket);
  platform::Json map;
  // The body is parsed for every remaining mode, but only mode 1 uses the map; mode 41 stores the
  // raw text instead.
  bool have_map = ReadMap(json, map);

  auto opened = platform::kv::Store::Open(dbname);
  // Logged after the open attempt, so the line appears whether or not the open failed.
  Info("opendb zoldb");
  if (opened.err) return OpenFailed(opened.err);
  platform::kv::Store& store = *opened.value;
  // Any mode other than 1, 4 and 41 reaches the default and reads the record, so an unknown mode
  // such as 7 behaves like mode 0.
  switch (mode) {
    case kWriteRecord: WriteRecord(store, bucket, map, have_map); return {};
    case kListKeys: return ListKeys(store);
    case kStoreOptimal: StoreOptimal(store, bucket, json); return {};
    default: return ReadRecord(store, bucket);
  }
}

namespace {

constexpr const char* kJobsTable = "jobs";
constexpr const char* kJobsBucket = "jobs";

}  // namespace

platform::Error SaveRecords(const std::string& dbname, const std::string& table, const std::string& bucket,
                            const std::vector<std::pair<std::string, std::string>>& records) {
  // Opens the store on the given table rather than the default one, so these buckets stay apart
  // from the model buckets that mode 4 lists.
  auto opened = platform::kv::Store::Open(dbname, platform::kv::Store::kDefaultBusyMs, table);
  if (opened.err) return opened.err;
  return opened.value->Update([&](platform::kv::Txn& tx) -> platform::Error {
    auto b = tx.CreateBucketIfNotExists(bucket);
    if (b.err) return b.err;
    for (const auto& [key, text] : records)
      if (platform::Error e = b.value->Put(key, text)) return e;
    return {};
  });
}

platform::Result<std::vector<std::pair<std::string, std::string>>> LoadRecords(const std::string& dbname,
                                                                               const std::string& table,
                                                                               const std::string& bucket) {
  // The result is filled from inside the View callback through r; the walk's own result is used
  // only for its error.
  platform::Result<std::vector<std::pair<std::string, std::string>>> r;
  auto opened = platform::kv::Store::Open(dbname, platform::kv::Store::kDefaultBusyMs, table);
  if (opened.err) return opened.err;
  auto walked = opened.value->View([&](platform::kv::Txn& tx) -> platform::Result<std::string> {
    auto b = tx.FindBucket(bucket);
    // A missing bucket ends the walk with no records and no error.
    if (!b) return std::string();
    return b->ForEachJson([&](const std::string& key, const std::string& value) -> platform::Result<std::string> {
      // Empty texts are skipped, which is how a record removed by RemoveJob drops out of the list.
      if (!value.empty()) r.value.emplace_back(key, value);
      return std::string();
    });
  });
  // On a walk error, the records gathered before it stay in r.value next to the error.
  if (walked.err) r.err = walked.err;
  return r;
}

platform::Error SaveJob(const std::string& dbname, const std::string& id, const std::string& json) {
  // A job is a single record, keyed by its id, in the jobs bucket of the jobs table.
  return SaveRecords(dbname, kJobsTable, kJobsBucket, {{id, json}});
}

platform::Error RemoveJob(const std::string& dbname, const std::string& id) {
  // The store has no delete: an emptied record is skipped by LoadJobs.
  return SaveJob(dbname, id, "");
}

platform::Result<std::vector<std::string>> LoadJobs(const std::string& dbname) {
  auto records = LoadRecords(dbname, kJobsTable, kJobsBucket);
  if (records.err) return records.err;
  std::vector<std::string> out;
  // The ids are dropped; the JSON texts keep the order in which LoadRecords returned them.
  for (auto& [id, json] : records.value) out.push_back(std::move(json));
  return out;
}

}  // namespace zolt::store::registry
