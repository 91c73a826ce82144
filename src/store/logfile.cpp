#include "store/logfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/consolelog.h"
#include "platform/fileio.h"
#include "platform/timefmt.h"

namespace zolt::store {

void Writezoltlogs(const std::string& message) {
  const std::string path = "./zoltlogs/zoltlogs.txt";
  std::string line = "[" + platform::LongStamp() + "] INFO [" + message + "]\n";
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
