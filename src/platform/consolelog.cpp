#include "platform/consolelog.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/timefmt.h"

namespace zolt::platform {
namespace {

std::atomic<bool> g_debug{true};
std::mutex g_capture_mu;
std::string* g_capture = nullptr;      // guarded by g_capture_mu
std::atomic<bool> g_capturing{false};  // whether g_capture is set: no lock per line otherwise

// Console lines are collected in one buffer, in the order they were printed,
// and written by whoever flushes first: the server before each reply (so a
// reply is never seen before the lines its request printed), or a flusher
// thread a couple of milliseconds after the first pending line (lines of long
// handlers and background work). Many lines thus leave in one system call.
constexpr auto kFlushDelay = std::chrono::milliseconds(2);
constexpr size_t kMaxPending = 1 << 20;  // beyond this the printing thread writes itself

struct Writer {
  std::mutex write_mu;  // held while writing, so flushed batches keep their order
  std::mutex mu;        // guards the fields below
  std::condition_variable cv;
  std::string pending;
  bool armed = false;  // the flusher has been told about pending text
  bool flusher = false;
  std::atomic<bool> has_pending{false};
};

// Never destroyed: the flusher thread may still run while the process exits.
Writer& TheWriter() {
  static Writer* w = new Writer;
  return *w;
}

void WriteOut(std::string_view text) {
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

void FlusherLoop() {
  Writer& w = TheWriter();
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(w.mu);
      w.cv.wait(lock, [&w] { return w.armed; });
    }
    std::this_thread::sleep_for(kFlushDelay);
    {
      // Disarmed before taking the text: a line added after this re-arms.
      std::lock_guard<std::mutex> lock(w.mu);
      w.armed = false;
    }
    FlushConsole();
  }
}

// Starts the flusher once; false when no thread can be had (then the caller
// writes at once, as an unbuffered console would).
bool EnsureFlusher(Writer& w) {
  if (w.flusher) return true;
  try {
    std::thread(FlusherLoop).detach();
  } catch (const std::system_error&) {
    return false;
  }
  w.flusher = true;
  std::atexit(FlushConsole);
  return true;
}

void WriteAll(std::string_view text) {
  if (g_capturing.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(g_capture_mu);
    if (g_capture) {
      g_capture->append(text);
      return;
    }
  }
  Writer& w = TheWriter();
  bool write_now = false;
  {
    std::lock_guard<std::mutex> lock(w.mu);
    w.pending.append(text);
    w.has_pending.store(true, std::memory_order_release);
    write_now = w.pending.size() >= kMaxPending || !EnsureFlusher(w);
    if (!write_now && !w.armed) {
      w.armed = true;
      w.cv.notify_one();
    }
  }
  if (write_now) FlushConsole();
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

namespace {

void AppendLine(std::string& line, Level level, Stamp stamp, std::string_view message, std::string_view more) {
  line += '[';
  if (stamp == Stamp::Long) {
    AppendLongStamp(line);
  } else {
    AppendShortStamp(line);
  }
  line += "] ";
  line += LevelName(level);
  line += " [";
  line += message;
  line += more;
  line += "]\n";
}

}  // namespace

std::string FormatLine(Level level, Stamp stamp, std::string_view message) {
  std::string line;
  AppendLine(line, level, stamp, message, {});
  return line;
}

void Log(Level level, Stamp stamp, std::string_view message) { Log(level, stamp, message, {}); }

void Log(Level level, Stamp stamp, std::string_view message, std::string_view more) {
  // Built in a text kept per thread: no allocation once it has grown.
  thread_local std::string line;
  line.clear();
  AppendLine(line, level, stamp, message, more);
  WriteAll(line);
  if (line.capacity() > 4096) std::string().swap(line);  // a rare long line is not kept
}

void LogDebug(Level level, Stamp stamp, std::string_view message) {
  if (g_debug.load(std::memory_order_relaxed)) Log(level, stamp, message);
}

void SetDebugLines(bool on) { g_debug.store(on); }
bool DebugLines() { return g_debug.load(); }

void PrintRaw(std::string_view text) { WriteAll(text); }

void FlushConsole() {
  Writer& w = TheWriter();
  if (!w.has_pending.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> write_lock(w.write_mu);
  std::string batch;
  {
    std::lock_guard<std::mutex> lock(w.mu);
    batch.swap(w.pending);
    w.has_pending.store(false, std::memory_order_relaxed);
  }
  WriteOut(batch);
}

namespace {
std::string g_capture_buf;
}

ConsoleCapture::ConsoleCapture() {
  std::lock_guard<std::mutex> lock(g_capture_mu);
  g_capture_buf.clear();
  g_capture = &g_capture_buf;
  g_capturing.store(true, std::memory_order_release);
}
ConsoleCapture::~ConsoleCapture() {
  std::lock_guard<std::mutex> lock(g_capture_mu);
  g_capture = nullptr;
  g_capturing.store(false, std::memory_order_release);
}
std::string ConsoleCapture::Text() const {
  std::lock_guard<std::mutex> lock(g_capture_mu);
  return g_capture_buf;
}

}  // namespace
