#include "platform/kvstore.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/fileio.h"

namespace platform::kv {
namespace {

// LMDB must never have one file open twice in a process (crashes, lost
// writes); calls of all threads are serialised here, other processes by flock.
std::mutex g_process_mu;

constexpr unsigned kUnopened = ~0u;
constexpr size_t kMaxNameLen = 511;  // LMDB's default maximum key size

MDB_txn* T(void* p) { return static_cast<MDB_txn*>(p); }

Error MdbError(int rc) { return Error::Of(mdb_strerror(rc)); }

bool ValidName(const std::string& name) {
  return !name.empty() && name.size() <= kMaxNameLen && name.find('\0') == std::string::npos;
}

MDB_val Val(const std::string& s) {
  MDB_val v;
  v.mv_size = s.size();
  v.mv_data = const_cast<char*>(s.data());
  return v;
}

std::string Str(const MDB_val& v) { return std::string(static_cast<const char*>(v.mv_data), v.mv_size); }

// Opens bucket `name` in `txn`; MDB_NOTFOUND when absent and !create.
int OpenDbi(MDB_txn* txn, const std::string& name, bool create, MDB_dbi* dbi) {
  return mdb_dbi_open(txn, name.c_str(), create ? MDB_CREATE : 0, dbi);
}

}  // namespace

struct Store::Impl {
  std::unique_lock<std::mutex> process_lock{g_process_mu, std::defer_lock};
  int fd = -1;
  MDB_env* env = nullptr;
  bool read_only = false;

  ~Impl() {
    if (env) mdb_env_close(env);
    if (fd >= 0) ::close(fd);  // releases the flock, only after the env is closed
  }
};

// ---- Bucket ----

std::optional<std::string> Bucket::Get(const std::string& key) const {
  MDB_txn* txn = T(txn_->txn_);
  if (dbi_ == kUnopened) {
    MDB_dbi d;
    if (OpenDbi(txn, name_, false, &d) != 0) return std::nullopt;
    dbi_ = d;
  }
  if (key.empty() || key.size() > kMaxNameLen) return std::nullopt;
  MDB_val k = Val(key), v;
  if (mdb_get(txn, dbi_, &k, &v) != 0) return std::nullopt;
  return Str(v);  // copied out: the page is only valid inside the transaction
}

Error Bucket::Put(const std::string& key, const std::string& value) {
  if (!txn_->writable_) return Error::Of("tx not writable");
  if (key.empty()) return Error::Of("key required");
  if (key.size() > kMaxNameLen) return Error::Of("key too large");
  MDB_txn* txn = T(txn_->txn_);
  if (dbi_ == kUnopened) {
    MDB_dbi d;
    int rc = OpenDbi(txn, name_, false, &d);
    if (rc != 0) return MdbError(rc);
    dbi_ = d;
  }
  MDB_val k = Val(key), v = Val(value);
  int rc = mdb_put(txn, dbi_, &k, &v, 0);
  return rc == 0 ? Error{} : MdbError(rc);
}

Result<std::string> Bucket::ForEachJson(
    const std::function<Result<std::string>(const std::string&, const std::string&)>& fn) const {
  Result<std::string> out;
  MDB_txn* txn = T(txn_->txn_);
  if (dbi_ == kUnopened) {
    MDB_dbi d;
    int rc = OpenDbi(txn, name_, false, &d);
    if (rc == MDB_NOTFOUND) return out;
    if (rc != 0) {
      out.err = MdbError(rc);
      return out;
    }
    dbi_ = d;
  }
  MDB_cursor* cur = nullptr;
  int rc = mdb_cursor_open(txn, dbi_, &cur);
  if (rc != 0) {
    out.err = MdbError(rc);
    return out;
  }
  MDB_val k, v;
  for (rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
    Result<std::string> r = fn(Str(k), Str(v));
    out.value = std::move(r.value);
    if (r.err) {
      out.err = r.err;
      break;
    }
  }
  mdb_cursor_close(cur);
  return out;
}

// ---- Txn ----

std::optional<Bucket> Txn::FindBucket(const std::string& name) {
  if (!ValidName(name)) return std::nullopt;
  MDB_dbi d;
  if (OpenDbi(T(txn_), name, false, &d) != 0) return std::nullopt;
  return Bucket(this, name, d);
}

Result<std::optional<Bucket>> Txn::CreateBucketIfNotExists(const std::string& name) {
  Result<std::optional<Bucket>> r;
  if (!writable_) {
    r.err = Error::Of("tx not writable");
    return r;
  }
  if (name.empty()) {
    r.err = Error::Of("bucket name required");
    return r;
  }
  if (!ValidName(name)) {
    r.err = Error::Of("bucket name invalid");
    return r;
  }
  MDB_dbi d;
  int rc = OpenDbi(T(txn_), name, true, &d);
  if (rc != 0) {
    r.err = MdbError(rc);
    return r;
  }
  r.value = Bucket(this, name, d);
  return r;
}

Result<std::string> Txn::ForEachJson(
    const std::function<Result<std::string>(const std::string&, Bucket&)>& fn) {
  Result<std::string> out;
  MDB_dbi main;
  int rc = mdb_dbi_open(T(txn_), nullptr, 0, &main);
  if (rc != 0) {
    out.err = MdbError(rc);
    return out;
  }
  MDB_cursor* cur = nullptr;
  rc = mdb_cursor_open(T(txn_), main, &cur);
  if (rc != 0) {
    out.err = MdbError(rc);
    return out;
  }
  MDB_val k, v;
  for (rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
    // Opened lazily: listing names must not use up the environment's handle slots.
    Bucket b(this, Str(k), kUnopened);
    Result<std::string> r = fn(b.Name(), b);
    out.value = std::move(r.value);
    if (r.err) {
      out.err = r.err;
      break;
    }
  }
  mdb_cursor_close(cur);
  return out;
}

// ---- Store ----

Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  Result<std::unique_ptr<Store>> r;
  std::unique_ptr<Store> s(new Store);
  s->impl_ = std::make_unique<Impl>();
  Impl& im = *s->impl_;
  im.process_lock.lock();

  im.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (im.fd < 0) {
    r.err = Error::Of("open " + path + ": " + ErrnoText(errno));
    return r;
  }
  while (::flock(im.fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      r.err = Error::Of("flock " + path + ": " + ErrnoText(errno));
      return r;
    }
  }
  int rc = mdb_env_create(&im.env);
  if (rc == 0) rc = mdb_env_set_maxdbs(im.env, 256);
  if (rc == 0) rc = mdb_env_set_mapsize(im.env, size_t(1) << 32);  // address space only; the file grows as needed
  // The flock above serialises every user of the file, so LMDB's own lock file is not needed.
  if (rc == 0) rc = mdb_env_open(im.env, path.c_str(), MDB_NOSUBDIR | MDB_NOLOCK, 0600);
  if (rc != 0) {
    if (im.env) {
      mdb_env_close(im.env);
      im.env = nullptr;
    }
    r.err = MdbError(rc);
    return r;
  }
  r.value = std::move(s);
  return r;
}

Result<std::unique_ptr<Store>> Store::OpenReadOnly(const std::string& path,
                                                   std::chrono::milliseconds lock_wait) {
  Result<std::unique_ptr<Store>> r;
  std::unique_ptr<Store> s(new Store);
  s->impl_ = std::make_unique<Impl>();
  Impl& im = *s->impl_;
  im.process_lock.lock();

  im.read_only = true;
  im.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (im.fd < 0) {
    if (errno != ENOENT) r.err = Error::Of("open " + path + ": " + ErrnoText(errno));
    return r;  // absent: null store, no error
  }
  // Another program may hold the file for writing; wait a bounded time for it.
  const auto deadline = std::chrono::steady_clock::now() + lock_wait;
  while (::flock(im.fd, LOCK_SH | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      r.err = Error::Of("flock " + path + ": " + ErrnoText(errno));
      return r;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      r.err = Error::Of("flock " + path + ": timeout");
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  int rc = mdb_env_create(&im.env);
  if (rc == 0) rc = mdb_env_set_maxdbs(im.env, 256);
  if (rc == 0) rc = mdb_env_open(im.env, path.c_str(), MDB_NOSUBDIR | MDB_NOLOCK | MDB_RDONLY, 0400);
  if (rc != 0) {
    if (im.env) {
      mdb_env_close(im.env);
      im.env = nullptr;
    }
    r.err = MdbError(rc);
    return r;
  }
  r.value = std::move(s);
  return r;
}

Store::~Store() = default;

Result<std::string> Store::View(const std::function<Result<std::string>(Txn&)>& fn) {
  Result<std::string> r;
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(impl_->env, nullptr, MDB_RDONLY, &txn);
  if (rc != 0) {
    r.err = MdbError(rc);
    return r;
  }
  Txn t(txn, false);
  r = fn(t);
  mdb_txn_abort(txn);
  return r;
}

Error Store::Update(const std::function<Error(Txn&)>& fn) {
  if (impl_->read_only) return Error::Of("tx not writable");
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(impl_->env, nullptr, 0, &txn);
  if (rc != 0) return MdbError(rc);
  Txn t(txn, true);
  Error err = fn(t);
  if (err) {
    mdb_txn_abort(txn);
    return err;
  }
  rc = mdb_txn_commit(txn);
  return rc == 0 ? Error{} : MdbError(rc);
}

}  // namespace platform::kv
