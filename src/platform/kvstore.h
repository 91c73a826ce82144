#pragma once
// Embedded single-file transactional key-value store with top-level buckets,
// on LMDB: one named database per bucket, the bucket list is the main database.
//
// A Store holds the whole file exclusively from Open until it is destroyed: a
// process-wide mutex (LMDB must never have one file open twice in a process)
// plus flock on the data file (other processes). Waiting has no time-out.
// A thread must not hold two Stores at once.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.h"

namespace platform::kv {

class Txn;

// One bucket inside a transaction; valid while the transaction lives.
class Bucket {
 public:
  const std::string& Name() const { return name_; }
  // The value of `key`, nullopt when absent.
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
  Bucket(Txn* txn, std::string name, unsigned dbi) : txn_(txn), name_(std::move(name)), dbi_(dbi) {}
  Txn* txn_;
  std::string name_;
  mutable unsigned dbi_;  // opened on first use when the bucket came from a listing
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
  Txn(void* txn, bool writable) : txn_(txn), writable_(writable) {}
  void* txn_;  // MDB_txn*
  bool writable_;
};

class Store {
 public:
  // Opens (creating with mode 0600) the store file and takes it exclusively.
  static Result<std::unique_ptr<Store>> Open(const std::string& path);
  // Opens an existing store file for reading only: never creates or writes it,
  // and shares it with other readers (a shared flock, waited for at most
  // `lock_wait`, then an error). An absent file gives no error and a null
  // store. Only View may be called on the result.
  static Result<std::unique_ptr<Store>> OpenReadOnly(const std::string& path,
                                                      std::chrono::milliseconds lock_wait);
  ~Store();  // closes the file and releases the locks

  // Read-only transaction; returns the callback's result.
  Result<std::string> View(const std::function<Result<std::string>(Txn&)>& fn);
  // Write transaction (stores from Open only): commits when the callback returns no error, otherwise
  // rolls back and returns that error.
  Error Update(const std::function<Error(Txn&)>& fn);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

 private:
  Store() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::kv
