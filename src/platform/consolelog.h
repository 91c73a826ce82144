#pragma once
// The single console-line routine: "[" + time + "] " + level + " [" + message + "]".
// Lines go through one buffered writer: they keep the order in which they were
// printed, never mix inside, and reach standard output within a few
// milliseconds (FlushConsole writes them at once).
#include <string>
#include <string_view>

namespace zolt::platform {

enum class Level { Info, Warn, Error, Debug };
enum class Stamp { Long, Short };

// Prints one console line to standard output.
void Log(Level level, Stamp stamp, std::string_view message);
// The same with the message given in two pieces (message + more), for lines
// printed on every request: no text is built for it.
void Log(Level level, Stamp stamp, std::string_view message, std::string_view more);
// Prints a debug line: only when debug lines are switched on (see SetDebugLines).
void LogDebug(Level level, Stamp stamp, std::string_view message);
// Whether lines called debug lines are printed; on until start-up decides.
void SetDebugLines(bool on);
bool DebugLines();

// Prints raw text through the same writer (for the few messages that are not
// in the bracketed line form).
void PrintRaw(std::string_view text);

// Writes every pending console line now, in order (before a reply is sent,
// before the process exits). Cheap when nothing is pending.
void FlushConsole();

// Bounds the console output of one request: while alive on a thread, what that
// thread prints beyond the limit (SetConsoleRequestLimit; 0: none) is dropped,
// and one WARN line at the end says how much. The server opens one per request.
class RequestConsole {
 public:
  RequestConsole();
  ~RequestConsole();
  RequestConsole(const RequestConsole&) = delete;
  RequestConsole& operator=(const RequestConsole&) = delete;

  // Whether `bytes` more may be printed (counted when they may, else dropped).
  bool Take(size_t bytes);

 private:
  RequestConsole* outer_;
  size_t limit_, used_ = 0, dropped_bytes_ = 0, dropped_writes_ = 0;
};
void SetConsoleRequestLimit(size_t bytes);
size_t ConsoleRequestLimit();

// Builds the line text without printing it (tests, log topic mirrors).
std::string FormatLine(Level level, Stamp stamp, std::string_view message);
const char* LevelName(Level level);

// Redirects console output to a capture buffer while alive (tests only).
class ConsoleCapture {
 public:
  ConsoleCapture();
  ~ConsoleCapture();
  std::string Text() const;
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;
};

}  // namespace zolt::platform
