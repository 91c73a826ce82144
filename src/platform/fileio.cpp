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

#include "platform/consolelog.h"

namespace platform {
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

Error WriteAll(int fd, const std::string& data, const std::string& path) {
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

}  // namespace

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

// Reads `fd` to its end or to `limit` bytes, whichever comes first.
Error ReadAll(int fd, const std::string& path, size_t limit, std::string& out) {
  char buf[65536];
  while (out.size() < limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      out.clear();
      return Error::Io("read " + path + ": " + ErrnoText(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  Result<std::string> r;
  const std::string* staged = StagedTemp(path);
  int fd = ::open(staged ? staged->c_str() : path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.err = ErrnoError("open " + path, errno);
    return r;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    r.err = Error::Io("read " + path + ": is a directory");
    return r;
  }
  if (st.st_size > 0) r.value.reserve(static_cast<size_t>(st.st_size));
  r.err = ReadAll(fd, path, std::string::npos, r.value);
  ::close(fd);
  return r;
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
  } else if (!S_ISREG(st.st_mode)) {
    r.err = Error::InvalidInput("read " + path + ": not a regular file");
  } else if (static_cast<unsigned long long>(st.st_size) > max_bytes) {
    r.err = Error::InvalidInput("read " + path + ": the file has " + std::to_string(st.st_size) +
                                " bytes, more than the limit of " + std::to_string(max_bytes) + limit_hint);
  } else {
    r.value.reserve(static_cast<size_t>(st.st_size));
    // One byte more than allowed tells a file that grew since fstat.
    r.err = ReadAll(fd, path, max_bytes + 1, r.value);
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
  if (Error e = WriteTemp(path, f.temp, data, mode)) return e;
  if (!t_files) return RenameInto(f);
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

Error ReplaceFile(const std::string& path, const std::string& data, mode_t mode) {
  StagedWrites::File f{path, TempNameFor(path)};
  if (Error e = WriteTemp(path, f.temp, data, mode)) return e;
  return RenameInto(f);
}

Error ReplaceFileExactMode(const std::string& path, const std::string& data, mode_t mode) {
  StagedWrites::File f{path, TempNameFor(path)};
  if (Error e = WriteTemp(path, f.temp, data, mode, true)) return e;
  return RenameInto(f);
}

bool FileExists(const std::string& path) {
  if (StagedTemp(path)) return true;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

int RemoveStaleTemporaries(const std::string& folder, const std::string& prefix) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return 0;
  int removed = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    const size_t mark = name.rfind(".tmp-");
    if (name.compare(0, prefix.size(), prefix) != 0 || mark == std::string::npos) continue;
    // ".tmp-<pid>-<n>": only a writer that is gone can have left it.
    const long pid = std::strtol(name.c_str() + mark + 5, nullptr, 10);
    if (pid <= 0 || pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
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
  if (Error e = Commit()) Log(Level::Error, Stamp::Long, "StagedWrites - " + e.text());
  t_batch = nullptr;
  t_files = nullptr;
}

Error StagedWrites::Commit() {
  if (!owner_) return {};
  Error first;
  for (const auto& f : files_) {
    Error e = RenameInto(f);
    if (e && !first) first = e;
  }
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
  t_batch->after_.push_back(std::move(action));
}

}  // namespace platform
