#include "platform/kvstore.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fileio.h"

namespace zolt::platform::kv {
namespace {

constexpr size_t kMaxNameLen = 32768;

sqlite3* Db(void* p) { return static_cast<sqlite3*>(p); }

Error DbError(sqlite3* db) {
  // A read-only connection cannot roll back what a killed writer left; SQLite's
  // own text ("attempt to write a readonly database") hides that.
  if (sqlite3_extended_errcode(db) == SQLITE_READONLY_ROLLBACK)
    return Error::Of(std::string(sqlite3_errmsg(db)) +
                     " (a write interrupted by a crash left a journal that only a writer of the file can roll back)");
  return Error::Of(sqlite3_errmsg(db));
}

// `sql` with every "{t}" replaced by the store's table name.
std::string Sql(const std::string& table, std::string sql) {
  for (size_t at; (at = sql.find("{t}")) != std::string::npos;) sql.replace(at, 3, table);
  return sql;
}

bool ValidName(const std::string& name) { return !name.empty() && name.size() <= kMaxNameLen; }

// A prepared statement, finalised on every exit.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK) {
      err_ = DbError(db);
      sqlite3_finalize(s_);
      s_ = nullptr;
    }
  }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Binds blobs to the parameters 1..n in order.
  template <typename... S>
  Stmt& Bind(const S&... blobs) {
    int i = 0;
    ((s_ && sqlite3_bind_blob(s_, ++i, blobs.data(), static_cast<int>(blobs.size()), SQLITE_STATIC)), ...);
    return *this;
  }
  // Steps once: true while a row is available; an error ends the walk and is kept.
  bool Row() {
    if (!s_ || err_) return false;
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) err_ = DbError(db_);
    return false;
  }
  // Runs a statement that returns no rows.
  Error Run() {
    while (Row()) {
    }
    return err_;
  }
  std::string Column(int i) const {
    const void* p = sqlite3_column_blob(s_, i);
    int n = sqlite3_column_bytes(s_, i);
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }
  const Error& err() const { return err_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
  Error err_;
};

const std::string kMarker;  // the empty key that marks an existing bucket

Error Exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? Error{} : DbError(db);
}

Result<bool> HasTable(sqlite3* db, const std::string& table) {
  Result<bool> r;
  Stmt s(db, Sql(table, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='{t}'").c_str());
  r.value = s.Row();
  r.err = s.err();
  return r;
}

// Visits rows of `s` (column 0 = name/key, column 1 = value when asked) with the
// ForEachJson stop rule.
template <typename Fn>
Result<std::string> Walk(Stmt& s, Fn&& visit) {
  Result<std::string> out;
  while (s.Row()) {
    Result<std::string> r = visit(s);
    out.value = std::move(r.value);
    if (r.err) {
      out.err = r.err;
      return out;
    }
  }
  if (s.err()) out.err = s.err();
  return out;
}

}  // namespace

struct Store::Impl {
  sqlite3* db = nullptr;
  bool has_table = false;
  std::string table;
  ~Impl() { sqlite3_close_v2(db); }
};

// ---- Bucket ----

std::optional<std::string> Bucket::Get(const std::string& key) const {
  if (!ValidName(key) || !txn_->has_table_) return std::nullopt;
  Stmt s(Db(txn_->db_), Sql(txn_->table_, "SELECT value FROM {t} WHERE bucket=?1 AND key=?2").c_str());
  s.Bind(name_, key);
  if (!s.Row()) return std::nullopt;
  return s.Column(0);
}

Error Bucket::Put(const std::string& key, const std::string& value) {
  if (!txn_->writable_) return Error::Of("tx not writable");
  if (key.empty()) return Error::Of("key required");
  if (key.size() > kMaxNameLen) return Error::Of("key too large");
  Stmt s(Db(txn_->db_), Sql(txn_->table_, "INSERT OR REPLACE INTO {t}(bucket, key, value) VALUES(?1, ?2, ?3)").c_str());
  return s.Bind(name_, key, value).Run();
}

Result<std::string> Bucket::ForEachJson(
    const std::function<Result<std::string>(const std::string&, const std::string&)>& fn) const {
  if (!txn_->has_table_) return {};
  Stmt s(Db(txn_->db_), Sql(txn_->table_, "SELECT key, value FROM {t} WHERE bucket=?1 AND key>?2 ORDER BY key").c_str());
  s.Bind(name_, kMarker);
  return Walk(s, [&](Stmt& row) { return fn(row.Column(0), row.Column(1)); });
}

// ---- Txn ----

std::optional<Bucket> Txn::FindBucket(const std::string& name) {
  if (!ValidName(name) || !has_table_) return std::nullopt;
  Stmt s(Db(db_), Sql(table_, "SELECT 1 FROM {t} WHERE bucket=?1 AND key=?2").c_str());
  s.Bind(name, kMarker);
  if (!s.Row()) return std::nullopt;
  return Bucket(this, name);
}

Result<std::optional<Bucket>> Txn::CreateBucketIfNotExists(const std::string& name) {
  Result<std::optional<Bucket>> r;
  if (!writable_)
    r.err = Error::Of("tx not writable");
  else if (name.empty())
    r.err = Error::Of("bucket name required");
  else if (!ValidName(name))
    r.err = Error::Of("bucket name invalid");
  if (r.err) return r;
  Stmt s(Db(db_), Sql(table_, "INSERT OR IGNORE INTO {t}(bucket, key, value) VALUES(?1, ?2, ?2)").c_str());
  r.err = s.Bind(name, kMarker).Run();
  if (!r.err) r.value = Bucket(this, name);
  return r;
}

Result<std::string> Txn::ForEachJson(const std::function<Result<std::string>(const std::string&, Bucket&)>& fn) {
  if (!has_table_) return {};
  Stmt s(Db(db_), Sql(table_, "SELECT bucket FROM {t} WHERE key=?1 ORDER BY bucket").c_str());
  s.Bind(kMarker);
  return Walk(s, [&](Stmt& row) {
    Bucket b(this, row.Column(0));
    return fn(b.Name(), b);
  });
}

// ---- Store ----

namespace {

Result<std::unique_ptr<Store>> Fail(Error err) {
  Result<std::unique_ptr<Store>> r;
  r.err = std::move(err);
  return r;
}

// Opens the connection; a failure to open still leaves a handle to close.
Error Connect(const std::string& path, int flags, int busy_ms, sqlite3** db) {
  if (sqlite3_open_v2(path.c_str(), db, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    if (!*db) return Error::Of("out of memory");
    const int sys = sqlite3_system_errno(*db);  // say why, as every other file error does
    return sys ? ErrnoError("open " + path, sys) : DbError(*db);
  }
  sqlite3_busy_timeout(*db, busy_ms);
  sqlite3_extended_result_codes(*db, 0);
  // Cheap extra checks of every page read, so damage is reported earlier.
  return Exec(*db, "PRAGMA cell_size_check=ON");
}

}  // namespace

Result<std::unique_ptr<Store>> Store::Open(const std::string& path, int busy_ms, const std::string& table) {
  // Never open the file ourselves: closing any descriptor of it would drop the
  // POSIX locks that SQLite holds for other connections of this process.
  struct stat st {};
  const bool existed = ::stat(path.c_str(), &st) == 0;
  std::unique_ptr<Store> s(new Store);
  s->impl_ = std::make_unique<Impl>();
  Impl& im = *s->impl_;
  im.table = table;
  if (Error e = Connect(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, busy_ms, &im.db)) return Fail(e);
  // Set before the first write, so the journal (which copies it) is private too.
  if (!existed) (void)::chmod(path.c_str(), 0600);
  if (Error e = Exec(im.db, "PRAGMA synchronous=FULL")) return Fail(e);
  Result<bool> has = HasTable(im.db, table);
  if (has.err) return Fail(has.err);
  if (!has.value) {
    Error e = Exec(im.db, Sql(table,
                              "CREATE TABLE IF NOT EXISTS {t}(bucket BLOB NOT NULL, key BLOB NOT NULL, value BLOB NOT NULL,"
                              " PRIMARY KEY(bucket, key)) WITHOUT ROWID")
                              .c_str());
    if (e) return Fail(e);
  }
  im.has_table = true;
  Result<std::unique_ptr<Store>> r;
  r.value = std::move(s);
  return r;
}

Result<std::unique_ptr<Store>> Store::OpenReadOnly(const std::string& path, int busy_ms, const std::string& table) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(ErrnoError("open " + path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error::Of("open " + path + ": not a regular file"));
  std::unique_ptr<Store> s(new Store);
  s->impl_ = std::make_unique<Impl>();
  Impl& im = *s->impl_;
  im.table = table;
  if (Error e = Connect(path, SQLITE_OPEN_READONLY, busy_ms, &im.db)) return Fail(e);
  Result<bool> has = HasTable(im.db, table);
  if (has.err) return Fail(has.err);
  im.has_table = has.value;
  Result<std::unique_ptr<Store>> r;
  r.value = std::move(s);
  return r;
}

Store::~Store() = default;

Result<std::string> Store::View(const std::function<Result<std::string>(Txn&)>& fn) {
  Result<std::string> r;
  if ((r.err = Exec(impl_->db, "BEGIN"))) return r;
  Txn t(impl_->db, false, impl_->has_table, impl_->table);
  r = fn(t);
  (void)Exec(impl_->db, "ROLLBACK");
  return r;
}

Error Store::Update(const std::function<Error(Txn&)>& fn) {
  if (!impl_->has_table) return Error::Of("attempt to write a readonly database");
  // Taking the write lock up front avoids two readers deadlocking on upgrade.
  if (Error e = Exec(impl_->db, "BEGIN IMMEDIATE")) return e;
  Txn t(impl_->db, true, true, impl_->table);
  Error err = fn(t);
  if (!err) err = Exec(impl_->db, "COMMIT");
  if (err) (void)Exec(impl_->db, "ROLLBACK");
  return err;
}

}  // namespace zolt::platform::kv
