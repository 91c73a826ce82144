/*
 * Formats rows as bracketed, space-separated numbers in their shortest form and prints them only
 * while a process-wide flag is on, which starts on. Each dump builds its whole line first and
 * hands it to PrintRaw in a single call.
 */
#include "engine/linear/dump.h"

#include <atomic>

#include "platform/consolelog.h"
#include "platform/numfmt.h"

namespace zolt::engine::linear {
namespace {
// Atomic so any thread may switch dumps while learners on other threads read the flag; the flag
// guards no other data, so the relaxed load in DataDumps suffices.
std::atomic<bool> g_dumps{true};

void AppendRow(std::string& out, std::span<const double> row) {
  out.push_back('[');
  for (size_t i = 0; i < row.size(); ++i) {
    // A separator goes before every element but the first, so an empty row prints "[]".
    if (i) out.push_back(' ');
    out += platform::Shortest(row[i], platform::FloatStyle::General);
  }
  out.push_back(']');
}
}  // namespace

void SetDataDumps(bool on) { g_dumps.store(on); }
bool DataDumps() { return g_dumps.load(std::memory_order_relaxed); }

std::string FormatRow(std::span<const double> row) {
  std::string out;
  AppendRow(out, row);
  return out;
}

std::string FormatRows(std::span<const std::vector<double>> rows) {
  std::string out = "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    // An empty set of rows prints "[]"; nested rows use the same spacing as their elements.
    if (i) out.push_back(' ');
    AppendRow(out, rows[i]);
  }
  out.push_back(']');
  return out;
}

void DumpRow(std::string_view label, std::span<const double> row) {
  if (!DataDumps()) return;
  platform::PrintRaw(std::string(label) + " " + FormatRow(row) + "\n");
}

void DumpRows(std::string_view label, std::span<const std::vector<double>> rows) {
  if (!DataDumps()) return;
  platform::PrintRaw(std::string(label) + " " + FormatRows(rows) + "\n");
}

}  // namespace zolt::engine::linear
