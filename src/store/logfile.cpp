#include "store/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/consolelog.h"
#include "platform/fileio.h"
#include "platform/timefmt.h"

namespace zolt::store {
namespace {

std::atomic<long long> g_rotate_bytes{10LL << 20};
std::atomic<int> g_keep_files{3};
std::mutex g_rotate_mu;

// Moves the full log file aside (.1 the newest of the kept ones) so the file
// never grows without end. The size is checked again under the lock: of
// several writers that saw it full, one rotates.
void RotateWhenFull(const std::string& path, size_t adding) {
  struct stat st {};
  const long long limit = g_rotate_bytes.load(std::memory_order_relaxed);
  if (limit <= 0 || ::stat(path.c_str(), &st) != 0 || st.st_size + static_cast<long long>(adding) <= limit) return;
  std::lock_guard<std::mutex> lock(g_rotate_mu);
  if (::stat(path.c_str(), &st) != 0 || st.st_size + static_cast<long long>(adding) <= limit) return;
  const int keep = g_keep_files.load(std::memory_order_relaxed);
  if (keep <= 0) {
    ::unlink(path.c_str());
    return;
  }
  for (int k = keep - 1; k >= 1; --k)
    ::rename((path + "." + std::to_string(k)).c_str(), (path + "." + std::to_string(k + 1)).c_str());
  ::rename(path.c_str(), (path + ".1").c_str());
}

}  // namespace

void SetLogRotation(long long max_bytes, int keep) {
  g_rotate_bytes.store(max_bytes, std::memory_order_relaxed);
  g_keep_files.store(keep, std::memory_order_relaxed);
}

void Writezoltlogs(const std::string& message) {
  const std::string path = "./zoltlogs/zoltlogs.txt";
  std::string line = "[" + platform::LongStamp() + "] INFO [" + message + "]\n";
  RotateWhenFull(path, line.size());
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    platform::PrintRaw("ERROR: Cannot write to file: " + path + ":," + platform::ErrnoText(errno) + "\n");
    return;
  }
  // O_APPEND with one write per line keeps concurrent lines whole.
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    platform::PrintRaw("ERROR: Cannot write to file: " + path + "," + platform::ErrnoText(errno) + "\n");
  ::close(fd);
}

}  // namespace zolt::store
