#pragma once
// Embedded single-file transactional key-value store with top-level buckets, on
// SQLite: one table of (bucket, key, value) blobs, so every listing is in byte
// order. A bucket exists while it has its marker row (empty key); real keys are
// never empty.
//
// Every Store is its own connection; threads and processes are serialised by
// SQLite's file locks. A write transaction takes the write lock when it begins
// (no reader-to-writer upgrade, so no deadlock); a lock held by another
// connection is waited for up to the busy time-out, then the call fails with
// "database is locked". A damaged file gives errors, never a crash: SQLite reads
// through ordinary file I/O (no memory mapping) and checks every page it uses.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.h"

namespace zolt::platform::kv {

class Txn;

// One bucket inside a transaction; valid while the transaction lives.
class Bucket {
 public:
  const std::string& Name() const { return name_; }
  // The value of `key`, nullopt when absent (or unreadable).
  std::optional<std::string> Get(const std::string& key) const;
  // Writes `key` (write transactions only).
  Error Put(const std::string& key, const std::string& value);
  // Visits the keys in ascending byte order. The callback returns an error and
  // bytes; iteration stops at the first error and returns it with that
  // callback's bytes, otherwise no error and the last callback's bytes (empty
  // when nothing was visited).
  Result<std::string> ForEachJson(
      const std::function<Result<std::string>(const std::string& key, const std::string& value)>& fn) const;

 private:
  friend class Txn;
  Bucket(Txn* txn, std::string name) : txn_(txn), name_(std::move(name)) {}
  Txn* txn_;
  std::string name_;
};

class Txn {
 public:
  bool Writable() const { return writable_; }
  // The bucket `name`, nullopt when absent (or the name is not a valid bucket name).
  std::optional<Bucket> FindBucket(const std::string& name);
  // The bucket `name`, created when absent (write transactions only).
  Result<std::optional<Bucket>> CreateBucketIfNotExists(const std::string& name);
  // Visits the top-level buckets in ascending byte order of their names; same
  // stop/return rule as Bucket::ForEachJson.
  Result<std::string> ForEachJson(
      const std::function<Result<std::string>(const std::string& name, Bucket& bucket)>& fn);

  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;

 private:
  friend class Store;
  friend class Bucket;
  Txn(void* db, bool writable, bool has_table, std::string table)
      : db_(db), writable_(writable), has_table_(has_table), table_(std::move(table)) {}
  void* db_;  // sqlite3*
  bool writable_;
  bool has_table_;  // false for a read-only store that was never written
  std::string table_;
};

class Store {
 public:
  static constexpr int kDefaultBusyMs = 30000;
  // The table of the file that holds the buckets. A file may hold other tables
  // beside it, each a store of its own buckets (the registry keeps job records
  // apart from its model buckets this way); names are fixed identifiers.
  static constexpr const char* kDefaultTable = "kv";
  // Opens the store file read-write, creating it with mode 0600 when absent
  // (and the table when the file has none of that name).
  static Result<std::unique_ptr<Store>> Open(const std::string& path, int busy_ms = kDefaultBusyMs,
                                             const std::string& table = kDefaultTable);
  // Opens an existing store file read-only; never creates, never writes. A
  // writer holding the file is waited for at most `busy_ms`.
  static Result<std::unique_ptr<Store>> OpenReadOnly(const std::string& path, int busy_ms = 2000,
                                                     const std::string& table = kDefaultTable);
  ~Store();  // closes the connection

  // Read-only transaction; returns the callback's result.
  Result<std::string> View(const std::function<Result<std::string>(Txn&)>& fn);
  // Write transaction: commits when the callback returns no error, otherwise
  // rolls back and returns that error.
  Error Update(const std::function<Error(Txn&)>& fn);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

 private:
  Store() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zolt::platform::kv
