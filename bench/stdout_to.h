#pragma once
// Sends standard output (console lines) to a file, /dev/null by default, while alive,
// so benchmarks measure what writing the lines costs without flooding the report.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

class StdoutTo {
 public:
  explicit StdoutTo(const char* path = "/dev/null") : saved_(::dup(STDOUT_FILENO)) {
    std::cout.flush();
    std::fflush(stdout);
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      ::dup2(fd, STDOUT_FILENO);
      ::close(fd);
    }
  }
  ~StdoutTo() {
    std::cout.flush();
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  StdoutTo(const StdoutTo&) = delete;
  StdoutTo& operator=(const StdoutTo&) = delete;

 private:
  int saved_;
};
