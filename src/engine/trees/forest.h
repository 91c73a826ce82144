#pragma once
// A boosted-trees model read from the tree library's JSON model text into flat
// arrays, and evaluated natively: serving a row walks the arrays and creates no
// library object, so the library is needed only for training.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace zolt::engine::trees {

// One node, 16 bytes. Each tree is stored breadth first with the two children
// of a split side by side: a row goes to `left` when its value of `feature` is
// below `threshold`, else to left + 1. A leaf's step leads back to itself
// (threshold -inf, left one before it), so that every row can take as many
// steps as its tree is deep: the walk needs no test for leaves, a step is a
// load, a compare and an add, and many walks can run side by side.
struct Node {
  float threshold = 0;
  int32_t feature = 0;
  int32_t left = 0;  // absolute index into Forest::nodes
  float leaf = 0;    // a leaf's value, added to the margin
};

struct Forest {
  std::vector<Node> nodes;
  // Per node: kLeaf, kMissingLeft. Read only for rows with a missing value.
  std::vector<uint8_t> kinds;
  std::vector<int32_t> roots;   // the first node of each tree
  std::vector<int32_t> depths;  // the longest path of each tree, in splits
  double base = 0;             // margin every row starts from
  bool logistic = false;       // a classifier: the prediction is 1/(1+e^-margin)
  uint32_t features = 0;       // features the model was trained with

  static constexpr uint8_t kLeaf = 1;
  static constexpr uint8_t kMissingLeft = 2;  // a missing value goes left at this split

  double Margin(std::span<const double> row) const;
  // The prediction for one row: the margin, or the probability of class 1.
  double Predict(std::span<const double> row) const;
  // The predictions of out.size() rows of `features` values each, one after
  // another in `rows`: each exactly what Predict gives for that row, found
  // tree by tree over blocks of rows so that a tree's nodes stay in cache.
  void PredictRows(std::span<const double> rows, std::span<double> out) const;
  size_t Trees() const { return roots.size(); }

 private:
  double Link(double margin) const;
  double MarginOfMissing(std::span<const double> row) const;
  // Adds every tree's leaf to acc[0, lanes) for the rows of a block stored
  // feature by feature (value k of row j at x[k * kBlock + j]).
  void WalkBlock(const float* x, size_t lanes, double* acc) const;
};

// Reads the library's JSON model (objective "reg:squarederror" or
// "binary:logistic", tree booster). Anything else is kCorrupt.
platform::Result<Forest> ReadModelJson(std::string_view json);

}  // namespace zolt::engine::trees
