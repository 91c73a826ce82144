#include "platform/consolelog.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/timefmt.h"

namespace platform {
namespace {

std::atomic<bool> g_debug{true};
std::mutex g_capture_mu;
std::string* g_capture = nullptr;  // guarded by g_capture_mu

void WriteAll(std::string_view text) {
  {
    std::lock_guard<std::mutex> lock(g_capture_mu);
    if (g_capture) {
      g_capture->append(text);
      return;
    }
  }
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

const char* LevelName(Level level) {
  switch (level) {
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Debug: return "DEBUG";
  }
  return "INFO";
}

std::string FormatLine(Level level, Stamp stamp, std::string_view message) {
  std::string line = "[";
  line += stamp == Stamp::Long ? LongStamp() : ShortStamp();
  line += "] ";
  line += LevelName(level);
  line += " [";
  line += message;
  line += "]\n";
  return line;
}

void Log(Level level, Stamp stamp, std::string_view message) {
  WriteAll(FormatLine(level, stamp, message));
}

void LogDebug(Level level, Stamp stamp, std::string_view message) {
  if (g_debug.load(std::memory_order_relaxed)) Log(level, stamp, message);
}

void SetDebugLines(bool on) { g_debug.store(on); }
bool DebugLines() { return g_debug.load(); }

void PrintRaw(std::string_view text) { WriteAll(text); }

namespace {
std::string g_capture_buf;
}

ConsoleCapture::ConsoleCapture() {
  std::lock_guard<std::mutex> lock(g_capture_mu);
  g_capture_buf.clear();
  g_capture = &g_capture_buf;
}
ConsoleCapture::~ConsoleCapture() {
  std::lock_guard<std::mutex> lock(g_capture_mu);
  g_capture = nullptr;
}
std::string ConsoleCapture::Text() const {
  std::lock_guard<std::mutex> lock(g_capture_mu);
  return g_capture_buf;
}

}  // namespace platform
