#pragma once
// Sends standard output to /dev/null for the lifetime of the object: benchmark
// figures include formatting and writing console lines, not a terminal's speed.
#include <fcntl.h>
#include <unistd.h>

class MuteStdout {
 public:
  MuteStdout() : saved_(::dup(STDOUT_FILENO)) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~MuteStdout() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  MuteStdout(const MuteStdout&) = delete;
  MuteStdout& operator=(const MuteStdout&) = delete;

 private:
  int saved_;
};
