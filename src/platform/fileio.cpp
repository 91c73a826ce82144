#include "platform/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace platform {
namespace {

// Writes all of `data` to `fd` and closes it.
Error WriteAllAndClose(int fd, const std::string& path, const std::string& data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Error::Of("write " + path + ": " + ErrnoText(e));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Error::Of("close " + path + ": " + ErrnoText(errno));
  return {};
}

}  // namespace

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Result<std::string> ReadFile(const std::string& path) {
  Result<std::string> r;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.err = Error::Of("open " + path + ": " + ErrnoText(errno));
    return r;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    r.err = Error::Of("read " + path + ": is a directory");
    return r;
  }
  if (st.st_size > 0) r.value.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.err = Error::Of("read " + path + ": " + ErrnoText(errno));
      r.value.clear();
      break;
    }
    if (n == 0) break;
    r.value.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return r;
}

Error WriteFile(const std::string& path, const std::string& data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error::Of("open " + path + ": " + ErrnoText(errno));
  return WriteAllAndClose(fd, path, data);
}

Error ReplaceFile(const std::string& path, const std::string& data, mode_t mode) {
  static std::atomic<unsigned long long> serial{0};
  const std::string temp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Error::Of("open " + temp + ": " + ErrnoText(errno));
  if (Error e = WriteAllAndClose(fd, temp, data)) {
    ::unlink(temp.c_str());
    return e;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    Error e = Error::Of("rename " + temp + " " + path + ": " + ErrnoText(errno));
    ::unlink(temp.c_str());
    return e;
  }
  return {};
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

}  // namespace platform
