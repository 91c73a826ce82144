#pragma once
// Mean/range normalisation of the gradient-descent learner: each feature is
// centred on its mean and divided by its range (maximum - minimum).
#include <span>
#include <vector>

#include "platform/error.h"

namespace zolt::engine::linear {

using Row = std::vector<double>;
using Rows = std::vector<Row>;

struct Normalized {
  Rows rows;
  Row means;
  Row ranges;
  platform::Error err;  // "Min max should not be 0" for a constant feature; results empty
};

// The maximum starts at 0 and the minimum at the largest float, so a feature of
// only negative values keeps the maximum 0.
Normalized Normalize(std::span<const Row> rows);

}  // namespace zolt::engine::linear
