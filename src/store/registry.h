#pragma once
// The model registry (zolt.db) and the reader of single TARSK settings
// (tarsk.db): one entry point whose mode selects the operation. Every call opens
// the store, performs one operation and closes it again; the store's locking
// serialises writers across threads and processes, and a record is written in
// one transaction. The settings store is opened read-only and never created.
// A damaged store file gives an error, never a crash.
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/jsonw.h"

namespace zolt::store::registry {

// Modes of Opendb.
constexpr int kReadRecord = 0;     // bucket -> record JSON, or empty
constexpr int kWriteRecord = 1;    // bucket, json -> empty
constexpr int kListKeys = 4;       // -> {"ZOLTALGOKEYS":[{"key1":"NAME"},...]}
constexpr int kReadSetting = 30;   // bucket (= setting name) -> the value, or empty; the file is
                                   // only read (never created, shared lock waited for 2 s at most)
constexpr int kStoreOptimal = 41;  // bucket, json -> empty (key "Optimal")

// The registry record of a model, fields in their JSON order.
struct Traininggb {
  std::string Algokey;
  std::string Algo;
  std::string DependentVariable;
  double Forecastaccuracy = 0;
  std::string Filename;
  std::string Fieldnames;
  std::string TestResultsFile;
  long long Deployed = 0;
  std::string DeployedTo;
  std::string Created;

  platform::Json ToJson() const;
  // The record JSON: one-blank indentation, no line end after the brace.
  std::string ToText() const;
};

// Opendb(dbname, bucket, mode, json) -> (error, bytes). Modes not listed above
// read the record like mode 0. Console lines use the short time form.
platform::Result<std::string> Opendb(const std::string& dbname, const std::string& bucket, int mode,
                                     const std::string& json);

// ---- records of the service's own tables --------------------------------------------
// Tables beside the model buckets (`table` a fixed identifier): one text per key in
// bucket `bucket`; an empty text is a removed record. No console lines.
// Writes every record in one transaction.
platform::Error SaveRecords(const std::string& dbname, const std::string& table, const std::string& bucket,
                            const std::vector<std::pair<std::string, std::string>>& records);
// The bucket's records that are not empty, in byte order of their keys (none when
// the bucket does not exist).
platform::Result<std::vector<std::pair<std::string, std::string>>> LoadRecords(const std::string& dbname,
                                                                               const std::string& table,
                                                                               const std::string& bucket);

// ---- job records ----------------------------------------------------------------
// Records of training jobs live in the registry file in a table of their own,
// so they never show among the model buckets (mode 4 lists only models). One
// JSON text per job id; no console lines.
platform::Error SaveJob(const std::string& dbname, const std::string& id, const std::string& json);
platform::Error RemoveJob(const std::string& dbname, const std::string& id);
// Every job record, in byte order of the ids.
platform::Result<std::vector<std::string>> LoadJobs(const std::string& dbname);

}  // namespace zolt::store::registry
