#pragma once
// The learners print their raw data ("Inputs= [[0 0.5] [1 1]]") while they work.
// These lines can be megabytes for a large training file, so they can be switched
// off process-wide (benchmarks do; the service leaves them on).
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zolt::engine::linear {

void SetDataDumps(bool on);
bool DataDumps();

// "[1 2.5 3]" and "[[1 2] [3 4]]", numbers in their shortest exact form.
std::string FormatRow(std::span<const double> row);
std::string FormatRows(std::span<const std::vector<double>> rows);
// Prints label + " " + text + "\n" as one write, when data dumps are on.
void DumpRow(std::string_view label, std::span<const double> row);
void DumpRows(std::string_view label, std::span<const std::vector<double>> rows);

}  // namespace zolt::engine::linear
