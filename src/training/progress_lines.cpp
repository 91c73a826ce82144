/*
 * Turns training progress snapshots into throttled status lines, written to the console and, when
 * a log target is set, published to its topic. operator() drops snapshots that come before any
 * family has started, and any that arrive within a second of the last printed line, then hands the
 * rest to Text to build the line.
 */
#include "training/progress_lines.h"

#include "platform/consolelog.h"
#include "platform/numfmt.h"

#include <algorithm>

namespace zolt::training {

std::string ProgressLines::Text(const platform::ProgressSnapshot& s) {
  // Between families (or after the last) the line names the last one finished.
  const bool between = s.family.empty() && !s.finished.empty();
  const std::string family = between ? s.finished.back().family : s.family;
  // A family on run 3 has 2 runs done, and run 0 is clamped to 0. Between families done is -1, but
  // that branch never prints it.
  const int done = between ? -1 : std::max(0, s.run - 1);
  std::string line = "Training progress - " + family + ": ";
  if (between)
    line += "done";
  else if (s.runs == 0)
    line += "searching";  // a family without separate model runs (least squares)
  else
    line += std::to_string(done) + " of " + std::to_string(s.runs) + " runs done";
  line += ", best accuracy ";
  line += s.best && s.best->accuracy ? platform::Fixed(*s.best->accuracy, 3) + " (" + s.best->family + ")" : "none yet";
  line += ", " + platform::Fixed(s.elapsed, 1) + " s";
  return line;
}

void ProgressLines::operator()(const platform::ProgressSnapshot& s) {
  if (s.family.empty() && s.finished.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  // The first snapshot always prints because printed_ starts false, whatever last_ holds.
  if (printed_ && now - last_ < std::chrono::seconds(1)) return;
  printed_ = true;
  last_ = now;
  store::logtopic::LogAndPublish(log_, platform::Level::Info, Text(s));
}

}  // namespace zolt::training
