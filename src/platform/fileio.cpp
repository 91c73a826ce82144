#include "platform/fileio.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <utility>

#include "platform/consolelog.h"
#include "platform/parse.h"

namespace zolt::platform {
namespace {

// The batch open on this thread, if any.
thread_local StagedWrites* t_batch = nullptr;
thread_local std::vector<StagedWrites::File>* t_files = nullptr;
std::atomic<unsigned long> g_temp_seq{0};

std::string TempNameFor(const std::string& path) {
  return path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++g_temp_seq);
}

std::string FolderOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The staged temporary file of `path` in this thread's batch, or nullptr.
const std::string* StagedTemp(const std::string& path) {
  if (!t_files) return nullptr;
  for (const auto& f : *t_files)
    if (f.path == path) return &f.temp;
  return nullptr;
}

// testing::FailNextWriteOf / FailWriteNumber: which write fails, and with
// what; the path of the write that failed.
std::mutex g_fail_mu;
std::string g_fail_path;
size_t g_fail_countdown = 0;
int g_fail_errno = 0;
std::string g_failed_path;

int InjectedWriteError(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_fail_mu);
  // Only the callers' files count: a commit journal is the batch's own (and
  // optional: without one the renames go ahead).
  if (g_fail_errno == 0 || path.find(".commit-") != std::string::npos) return 0;
  if (g_fail_countdown > 0) {
    if (--g_fail_countdown > 0) return 0;
  } else if (g_fail_path != path) {
    return 0;
  }
  g_failed_path = path;
  return std::exchange(g_fail_errno, 0);
}

Error WriteAll(int fd, const std::string& data, const std::string& path) {
  if (int injected = InjectedWriteError(path)) return Error::Io("write " + path + ": " + ErrnoText(injected));
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Io("write " + path + ": " + ErrnoText(errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

// Writes and flushes the temporary file; removes it again on failure. Errors
// name the destination, as the caller knows only that.
// With `exact`, the mode is set whatever the umask.
Error WriteTemp(const std::string& path, const std::string& temp, const std::string& data, mode_t mode,
                bool exact = false) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error::Io("open " + path + ": is a directory");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Error::Io("open " + path + ": " + ErrnoText(errno));
  Error err;
  if (exact && ::fchmod(fd, mode) != 0) err = Error::Io("chmod " + path + ": " + ErrnoText(errno));
  if (!err) err = WriteAll(fd, data, path);
  if (!err && ::fsync(fd) != 0) err = Error::Io("sync " + path + ": " + ErrnoText(errno));
  if (::close(fd) != 0 && !err) err = Error::Io("close " + path + ": " + ErrnoText(errno));
  if (err) ::unlink(temp.c_str());
  return err;
}

// Syncs a folder so a rename inside it survives a power cut too.
void SyncFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

Error RenameInto(const StagedWrites::File& f) {
  if (::rename(f.temp.c_str(), f.path.c_str()) != 0) {
    Error e = Error::Io("rename " + f.path + ": " + ErrnoText(errno));
    ::unlink(f.temp.c_str());
    return e;
  }
  SyncFolder(FolderOf(f.path));
  return {};
}

// The commit journal. Its name is the last file's plus ".commit-<pid>-<n>", so
// it sorts with that file's key and tells whether its writer still runs. The
// body is a header line and, per file, the temporary and final names as
// netstrings ("<length>:<bytes>,"), relative to the journal's folder when
// inside it, so a moved models folder still recovers.
constexpr const char* kJournalMark = ".commit-";
constexpr const char* kJournalHeader = "zolt staged commit 1\n";
size_t g_exit_after_renames = 0;  // testing::ExitDuringNextCommit; 0 = off

std::string BaseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string RelativeTo(const std::string& folder, const std::string& path) {
  if (folder == "." && !path.empty() && path[0] != '/') return path;
  const std::string inside = folder == "/" ? folder : folder + "/";
  if (path.compare(0, inside.size(), inside) == 0) return path.substr(inside.size());
  if (!path.empty() && path[0] == '/') return path;
  char cwd[4096];
  return ::getcwd(cwd, sizeof cwd) ? JoinPath(cwd, path) : path;
}

std::string ResolveFrom(const std::string& folder, const std::string& name) {
  return !name.empty() && name[0] == '/' ? name : JoinPath(folder, name);
}

void AppendNetstring(std::string& out, const std::string& s) { out += std::to_string(s.size()) + ":" + s + ","; }

bool ReadNetstring(const std::string& in, size_t& at, std::string& out) {
  const size_t colon = in.find(':', at);
  if (colon == std::string::npos || colon == at || colon - at > 9) return false;
  const auto length = ParseDigits(std::string_view(in).substr(at, colon - at));
  if (!length) return false;
  const size_t n = static_cast<size_t>(*length);
  if (colon + 1 + n >= in.size() || in[colon + 1 + n] != ',') return false;
  out = in.substr(colon + 1, n);
  at = colon + 2 + n;
  return true;
}

// Writes the journal of `files` (flushed, renamed into place); returns its
// path, or "" when it could not be written (the renames then go ahead without).
std::string WriteJournal(const std::vector<StagedWrites::File>& files) {
  const std::string& last = files.back().path;
  const std::string folder = FolderOf(last);
  const std::string journal =
      JoinPath(folder, BaseName(last) + kJournalMark + std::to_string(::getpid()) + "-" + std::to_string(++g_temp_seq));
  std::string body = kJournalHeader;
  for (const auto& f : files) {
    AppendNetstring(body, RelativeTo(folder, f.temp));
    AppendNetstring(body, RelativeTo(folder, f.path));
    body += '\n';
  }
  StagedWrites::File j{journal, TempNameFor(journal)};
  Error e = WriteTemp(journal, j.temp, body, 0600);
  if (!e) e = RenameInto(j);
  if (!e) return journal;
  Log(Level::Error, Stamp::Long, "StagedWrites - no commit journal, renaming without: " + e.text());
  return "";
}

void RemoveJournal(const std::string& journal) {
  ::unlink(journal.c_str());
  SyncFolder(FolderOf(journal));
}

// The process id in a journal or temporary name after `mark`, or 0.
long WriterPid(const std::string& name, const std::string& mark) {
  const size_t at = name.rfind(mark);
  if (at == std::string::npos) return 0;
  return std::strtol(name.c_str() + at + mark.size(), nullptr, 10);
}

bool WriterIsGone(long pid, bool own_is_gone) {
  if (pid <= 0) return false;
  if (pid == ::getpid()) return own_is_gone;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Renames what the journal at `path` still lists under temporary names.
void FinishJournal(const std::string& folder, const std::string& path) {
  auto text = ReadFile(path);
  size_t at = std::string(kJournalHeader).size();
  bool whole = !text.err && text.value.compare(0, at, kJournalHeader) == 0;
  int renamed = 0;
  std::string temp, final_name;
  while (whole && at < text.value.size()) {
    if (!ReadNetstring(text.value, at, temp) || !ReadNetstring(text.value, at, final_name) ||
        at >= text.value.size() || text.value[at++] != '\n') {
      whole = false;
      break;
    }
    const StagedWrites::File f{ResolveFrom(folder, final_name), ResolveFrom(folder, temp)};
    struct stat st {};
    if (::lstat(f.temp.c_str(), &st) != 0) continue;  // renamed before the crash
    if (Error e = RenameInto(f)) Log(Level::Error, Stamp::Long, "StagedWrites - " + e.text());
    else ++renamed;
  }
  if (!whole) Log(Level::Warn, Stamp::Long, "StagedWrites - removed the unreadable commit journal " + path);
  else if (renamed > 0)
    Log(Level::Info, Stamp::Long,
        "StagedWrites - finished an interrupted commit: " + std::to_string(renamed) + " file(s) of " + path);
  RemoveJournal(path);
}

}  // namespace

int FinishInterruptedCommits(const std::string& folder, const std::string& prefix, bool at_start) {
  std::vector<std::string> journals;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name.compare(0, prefix.size(), prefix) != 0 || name.find(kJournalMark) == std::string::npos) continue;
      if (name.find(".tmp-", name.rfind(kJournalMark)) != std::string::npos) continue;  // a journal never placed
      if (WriterIsGone(WriterPid(name, kJournalMark), at_start)) journals.push_back(name);
    }
    ::closedir(dir);
  }
  for (const auto& name : journals) FinishJournal(folder, JoinPath(folder, name));
  return static_cast<int>(journals.size());
}

namespace testing {
void ExitDuringNextCommit(size_t renames) { g_exit_after_renames = renames + 1; }
void FailNextWriteOf(const std::string& path, int err) {
  std::lock_guard<std::mutex> lock(g_fail_mu);
  g_fail_path = path;
  g_fail_countdown = 0;
  g_fail_errno = err;
  g_failed_path.clear();
}
void FailWriteNumber(size_t n, int err) {
  std::lock_guard<std::mutex> lock(g_fail_mu);
  g_fail_path.clear();
  g_fail_countdown = n;
  g_fail_errno = n > 0 ? err : 0;
  g_failed_path.clear();
}
std::string InjectedFailurePath() {
  std::lock_guard<std::mutex> lock(g_fail_mu);
  return g_failed_path;
}
}  // namespace testing

Error ErrnoError(const std::string& what, int err) {
  const std::string text = what + ": " + ErrnoText(err);
  return err == ENOENT || err == ENOTDIR ? Error::NotFound(text) : Error::Io(text);
}

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

namespace {

std::atomic<size_t> g_read_limits[3] = {{size_t{1} << 20}, {size_t{256} << 20}, {size_t{64} << 10}};
std::atomic<long long> g_read_deadline_ms{60'000};

const char* LimitHint(FileKind kind) {
  switch (kind) {
    case FileKind::kSettings: return " bytes (setting MAXSETTINGSBYTES)";
    case FileKind::kCredentials: return " bytes (setting MAXCREDENTIALSBYTES)";
    case FileKind::kData: break;
  }
  return " bytes (setting MAXCSVBYTES)";
}

// Reads `fd` to its end or to `limit` bytes, whichever comes first, within the
// read deadline (a file on a stalled network mount must not hold a worker).
// `expected` is the size fstat gave. The bytes go straight into `out`, and the
// first read asks for one byte more than that: a read that comes back short
// once the size is reached is the end of the file, so a file that did not
// change costs one read (a second one only to learn of the end cost a system
// call per model read). A file that grew fills the extra byte and is read on.
Error ReadAll(int fd, const std::string& path, size_t limit, size_t expected, std::string& out) {
  using SteadyClock = std::chrono::steady_clock;
  const auto allowed = std::chrono::milliseconds(g_read_deadline_ms.load(std::memory_order_relaxed));
  const auto start = SteadyClock::now();
  constexpr size_t kStep = 65536;
  size_t want = std::min(limit, expected + 1);
  out.clear();
  for (bool first = true; out.size() < limit; first = false) {
    if (!first && SteadyClock::now() - start > allowed) {
      out.clear();
      return Error::Io("read " + path + ": timed out");
    }
    if (want <= out.size()) want = std::min(limit, out.size() + kStep);
    const size_t have = out.size();
    out.resize(want);
    const ssize_t n = ::read(fd, out.data() + have, want - have);
    if (n < 0) {
      out.resize(have);
      if (errno == EINTR) continue;
      out.clear();
      return Error::Io("read " + path + ": " + ErrnoText(errno));
    }
    out.resize(have + static_cast<size_t>(n));
    if (n == 0) break;
    if (out.size() < want && out.size() >= expected) break;
  }
  return {};
}

}  // namespace

void SetReadLimit(FileKind kind, size_t bytes) {
  if (bytes > 0) g_read_limits[static_cast<int>(kind)].store(bytes, std::memory_order_relaxed);
}

size_t ReadLimit(FileKind kind) { return g_read_limits[static_cast<int>(kind)].load(std::memory_order_relaxed); }

void SetReadDeadline(std::chrono::milliseconds deadline) {
  if (deadline.count() > 0) g_read_deadline_ms.store(deadline.count(), std::memory_order_relaxed);
}

// The service's own files (models, info files, its settings) are bounded too,
// far above any it writes, whatever the data setting says.
constexpr size_t kOwnFileLimit = size_t{1} << 30;

Result<std::string> ReadFile(const std::string& path) { return ReadRegularFile(path, kOwnFileLimit, " bytes"); }

Result<std::string> ReadCallerFile(const std::string& path, FileKind kind) {
  return ReadRegularFile(path, ReadLimit(kind), LimitHint(kind));
}

namespace {

std::mutex g_roots_mu;
std::vector<std::string> g_roots;  // resolved, guarded by g_roots_mu

// `path` made absolute with its existing part's links and dots resolved and
// the rest normalised; "" when that fails.
std::string ResolvedPath(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return "";
  std::filesystem::path p = std::filesystem::weakly_canonical(abs, ec);
  if (ec) return "";
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool Inside(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

}  // namespace

void SetDataRoots(const std::vector<std::string>& roots) {
  std::vector<std::string> resolved;
  for (const auto& r : roots)
    if (std::string s = ResolvedPath(r); !s.empty()) resolved.push_back(s);
  std::lock_guard<std::mutex> lock(g_roots_mu);
  g_roots = std::move(resolved);
}

std::vector<std::string> DataRoots() {
  std::lock_guard<std::mutex> lock(g_roots_mu);
  return g_roots;
}

Error CheckDataRoots(const std::string& path) {
  const std::vector<std::string> roots = DataRoots();
  if (roots.empty()) return {};
  const std::string resolved = ResolvedPath(path);
  for (const auto& root : roots)
    if (!resolved.empty() && Inside(resolved, root)) return {};
  return Error::InvalidInput(path + " is outside the folders this service may use (setting ZOLT_DATA_ROOTS)");
}

Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes, const std::string& limit_hint) {
  Result<std::string> r;
  const std::string* staged = StagedTemp(path);
  int fd = ::open(staged ? staged->c_str() : path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    r.err = ErrnoError("open " + path, errno);
    return r;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    r.err = Error::Io("stat " + path + ": " + ErrnoText(errno));
  } else if (S_ISDIR(st.st_mode)) {
    r.err = Error::Io("read " + path + ": not a regular file");  // a folder where a file belongs: a local fault
  } else if (!S_ISREG(st.st_mode)) {
    r.err = Error::InvalidInput("read " + path + ": not a regular file");
  } else if (static_cast<unsigned long long>(st.st_size) > max_bytes) {
    r.err = Error::InvalidInput("read " + path + ": the file has " + std::to_string(st.st_size) +
                                " bytes, more than the limit of " + std::to_string(max_bytes) + limit_hint);
  } else {
    // One byte more than allowed tells a file that grew since fstat.
    r.err = ReadAll(fd, path, max_bytes + 1, static_cast<size_t>(st.st_size), r.value);
    if (!r.err && r.value.size() > max_bytes) {
      r.value.clear();
      r.err = Error::InvalidInput("read " + path + ": the file grew past the limit of " + std::to_string(max_bytes) +
                                  limit_hint);
    }
  }
  ::close(fd);
  return r;
}

Error WriteFile(const std::string& path, const std::string& data, mode_t mode) {
  StagedWrites::File f{path, TempNameFor(path)};
  Error e = WriteTemp(path, f.temp, data, mode);
  if (!t_files) return e ? e : RenameInto(f);
  // The batch keeps the first failure itself, so a caller that drops the
  // error cannot make the rest of the batch appear without this file.
  if (e) {
    if (!t_batch->failure_) t_batch->failure_ = e;
    return e;
  }
  // A rewrite replaces the earlier staged copy and moves to the end of the order.
  for (auto it = t_files->begin(); it != t_files->end(); ++it) {
    if (it->path == path) {
      ::unlink(it->temp.c_str());
      t_files->erase(it);
      break;
    }
  }
  t_files->push_back(std::move(f));
  return {};
}

Error ReplaceFile(const std::string& path, const std::string& data, mode_t mode, ModeRule rule) {
  StagedWrites::File f{path, TempNameFor(path)};
  if (Error e = WriteTemp(path, f.temp, data, mode, rule == ModeRule::kExact)) return e;
  return RenameInto(f);
}

std::string CurrentPath(const std::string& path) {
  const std::string* staged = StagedTemp(path);
  return staged ? *staged : path;
}

bool FileExists(const std::string& path) {
  if (StagedTemp(path)) return true;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

int RemoveStaleTemporaries(const std::string& folder, const std::string& prefix, bool at_start) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return 0;
  int removed = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0 || name.rfind(".tmp-") == std::string::npos) continue;
    // ".tmp-<pid>-<n>": only a writer that is gone can have left it.
    if (!WriterIsGone(WriterPid(name, ".tmp-"), at_start)) continue;
    if (::unlink(JoinPath(folder, name).c_str()) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

StagedWrites::StagedWrites() {
  if (t_batch) return;  // joins the batch already open on this thread
  owner_ = true;
  t_batch = this;
  t_files = &files_;
}

StagedWrites::~StagedWrites() {
  if (!owner_) return;
  // A failure its owner already dealt with (nothing left staged) is not told again.
  const bool pending = !files_.empty() || !after_.empty();
  if (Error e = Commit(); e && pending) Log(Level::Error, Stamp::Long, "StagedWrites - " + e.text());
  t_batch = nullptr;
  t_files = nullptr;
}

void StagedWrites::RemoveStaged() {
  for (const auto& f : files_) ::unlink(f.temp.c_str());
  files_.clear();
  after_.clear();
}

void StagedWrites::Discard(Error why) {
  if (!owner_) {
    if (t_batch && t_batch != this) t_batch->Discard(std::move(why));
    return;
  }
  RemoveStaged();
  if (!failure_) failure_ = why ? std::move(why) : Error::Of("the staged writes were discarded");
}

Error StagedWrites::Commit() {
  if (!owner_) return {};
  if (failure_) {
    RemoveStaged();
    return failure_;
  }
  const std::string journal = files_.size() > 1 ? WriteJournal(files_) : "";
  const size_t exit_after = journal.empty() ? 0 : std::exchange(g_exit_after_renames, 0);
  Error first;
  size_t renamed = 0;
  for (const auto& f : files_) {
    if (exit_after > 0 && renamed + 1 == exit_after) ::_exit(0);
    Error e = RenameInto(f);
    if (e && !first) first = e;
    ++renamed;
  }
  if (!journal.empty()) RemoveJournal(journal);
  files_.clear();
  std::vector<std::function<void()>> actions;
  actions.swap(after_);
  if (first) {
    if (!actions.empty())
      Log(Level::Error, Stamp::Long, "StagedWrites - skipped what follows the renames: " + first.text());
    return first;
  }
  // The actions write outside the batch: their own files land at once.
  t_batch = nullptr;
  t_files = nullptr;
  for (auto& action : actions) action();
  t_batch = this;
  t_files = &files_;
  return first;
}

void AfterStagedWrites(std::function<void()> action) {
  if (!t_batch) {
    action();
    return;
  }
  if (t_batch->failure_) return;  // nothing of a failed batch is announced
  t_batch->after_.push_back(std::move(action));
}

void DiscardStagedWrites(Error why) {
  if (t_batch) t_batch->Discard(std::move(why));
}

}  // namespace zolt::platform
