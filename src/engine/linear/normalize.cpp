/*
 * Works in two passes: the first finds each feature's mean and range and stops at the first
 * constant feature; the second writes a centred and scaled copy of the rows.
 */
#include "engine/linear/normalize.h"

#include <limits>

namespace zolt::engine::linear {

Normalized Normalize(std::span<const Row> rows) {
  Normalized out;
  // Empty input returns all-empty results with no error.
  if (rows.empty()) return out;
  const size_t nf = rows.front().size();
  for (const Row& r : rows) {
    if (r.size() != nf) {
      out.err = platform::Error::Of("Rows differ in length");
      return out;
    }
  }
  const double n = static_cast<double>(rows.size());
  Row means(nf, 0.0), ranges(nf, 0.0);
  for (size_t j = 0; j < nf; ++j) {
    double sum = 0;
    double min = std::numeric_limits<double>::max();
    double max = 0;
    for (const Row& r : rows) {
      const double v = r[j];
      sum += v;
      if (v < min) min = v;
      if (v > max) max = v;
    }
    means[j] = sum / n;
    ranges[j] = max - min;
    // Returning here leaves rows, means and ranges all empty, even for features already measured.
    if (ranges[j] == 0) {
      out.err = platform::Error::Of("Min max should not be 0");
      return out;
    }
  }
  out.rows.assign(rows.size(), Row(nf));
  for (size_t i = 0; i < rows.size(); ++i)
    for (size_t j = 0; j < nf; ++j) out.rows[i][j] = (rows[i][j] - means[j]) / ranges[j];
  out.means = std::move(means);
  out.ranges = std::move(ranges);
  return out;
}

}  // namespace zolt::engine::linear
