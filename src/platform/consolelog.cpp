#include "platform/consolelog.h"
#include "platform/requestlog.h"

#include <fcntl.h>
#include <sys/stat.h>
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
  std::string batch;    // guarded by write_mu: the text being written, its storage kept
  std::string tagged_batch;
  int request_log = -1;  // guarded by write_mu
  std::string request_log_path;
  size_t request_log_max = 0;
  size_t request_log_size = 0;
  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  std::string pending;
  std::string tagged;  // lines printed for a request, each behind its id
  bool tagging = false;  // a request log is set
  bool armed = false;  // the flusher has been told about pending text
  bool flusher = false;
  std::atomic<bool> has_pending{false};
};

// Never destroyed: the flusher thread may still run while the process exits.
Writer& TheWriter() {
  static Writer* w = new Writer;
  return *w;
}

thread_local std::string t_request_id;

void WriteTo(int fd, std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void WriteOut(std::string_view text) { WriteTo(STDOUT_FILENO, text); }

// Every line of `text` behind the request id (text that does not end a line
// is ended, so an id always starts a line of the request log).
void AppendTagged(std::string& out, std::string_view id, std::string_view text) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    out.append(id).push_back(' ');
    out.append(line).push_back('\n');
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Writes the tagged lines (write_mu held), starting a new file when full.
void WriteRequestLog(Writer& w, std::string_view text) {
  if (w.request_log < 0 || text.empty()) return;
  if (w.request_log_size + text.size() > w.request_log_max && w.request_log_size > 0) {
    ::close(w.request_log);
    (void)::rename(w.request_log_path.c_str(), (w.request_log_path + ".1").c_str());
    w.request_log = ::open(w.request_log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    w.request_log_size = 0;
    if (w.request_log < 0) return;
  }
  WriteTo(w.request_log, text);
  w.request_log_size += text.size();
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

thread_local RequestConsole* t_request = nullptr;
std::atomic<size_t> g_request_limit{size_t{4} << 20};

void WriteAll(std::string_view text) {
  if (t_request && !t_request->Take(text.size())) return;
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
    if (w.tagging && !t_request_id.empty()) AppendTagged(w.tagged, t_request_id, text);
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

// Texts larger than this are not kept between flushes.
constexpr size_t kKeptStorage = 4 << 20;

void FlushConsole() {
  Writer& w = TheWriter();
  if (!w.has_pending.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> write_lock(w.write_mu);
  {
    // The two texts trade places, so both keep their storage: a buffer given
    // back at every flush came back as fresh pages from the kernel, and each
    // first touch of a page costs far more than the line written into it.
    std::lock_guard<std::mutex> lock(w.mu);
    w.batch.swap(w.pending);
    w.tagged_batch.swap(w.tagged);
    w.has_pending.store(false, std::memory_order_relaxed);
  }
  WriteOut(w.batch);
  WriteRequestLog(w, w.tagged_batch);
  for (std::string* s : {&w.batch, &w.tagged_batch}) {
    if (s->capacity() > kKeptStorage) std::string().swap(*s);
    s->clear();
  }
}

// The thread's text keeps its storage from one request to the next; only an
// outer request's id (a tag inside a tag) is copied aside.
RequestTag::RequestTag(std::string_view request_id) {
  if (!t_request_id.empty()) previous_ = t_request_id;
  t_request_id.assign(request_id);
}

RequestTag::~RequestTag() { t_request_id.assign(previous_); }

void SetRequestLog(const std::string& path, size_t max_bytes) {
  Writer& w = TheWriter();
  FlushConsole();
  std::lock_guard<std::mutex> write_lock(w.write_mu);
  if (w.request_log >= 0) ::close(w.request_log);
  w.request_log = -1;
  w.request_log_path = path;
  w.request_log_max = max_bytes;
  w.request_log_size = 0;
  if (!path.empty()) {
    w.request_log = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    struct stat st {};
    if (w.request_log >= 0 && ::fstat(w.request_log, &st) == 0) w.request_log_size = static_cast<size_t>(st.st_size);
  }
  std::lock_guard<std::mutex> lock(w.mu);
  w.tagging = w.request_log >= 0;
}

RequestConsole::RequestConsole() : outer_(t_request), limit_(g_request_limit.load(std::memory_order_relaxed)) {
  t_request = this;
}

RequestConsole::~RequestConsole() {
  t_request = outer_;
  if (dropped_writes_ == 0) return;
  Log(Level::Warn, Stamp::Long,
      "Console output of this request reached its limit of " + std::to_string(limit_) +
          " bytes (setting ZOLT_CONSOLE_REQUEST_BYTES): " + std::to_string(dropped_bytes_) + " more bytes in " +
          std::to_string(dropped_writes_) + " writes were dropped");
}

bool RequestConsole::Take(size_t bytes) {
  if (limit_ == 0 || (dropped_writes_ == 0 && used_ + bytes <= limit_)) {
    used_ += bytes;
    return true;
  }
  dropped_bytes_ += bytes;
  ++dropped_writes_;
  return false;
}

void SetConsoleRequestLimit(size_t bytes) { g_request_limit.store(bytes, std::memory_order_relaxed); }
size_t ConsoleRequestLimit() { return g_request_limit.load(std::memory_order_relaxed); }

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
