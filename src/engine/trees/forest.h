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

// One node. A split sends a row left when its feature value is below
// `value` (or, when the value is missing, when `defaultLeft`); a leaf
// (feature < 0) adds `value` to the margin. A leaf's children are the leaf
// itself, so that every row can take as many steps as its tree is deep: the
// walk then needs no test for leaves, and the step compiles to a conditional
// move instead of a branch the processor mispredicts half the time.
struct Node {
  int32_t feature = -1;
  float value = 0;
  int32_t left = -1;  // absolute indexes into Forest::nodes
  int32_t right = -1;
  bool defaultLeft = true;
};

struct Forest {
  std::vector<Node> nodes;
  std::vector<int32_t> roots;   // the first node of each tree
  std::vector<int32_t> depths;  // the longest path of each tree, in splits
  double base = 0;             // margin every row starts from
  bool logistic = false;       // a classifier: the prediction is 1/(1+e^-margin)
  uint32_t features = 0;       // features the model was trained with

  double Margin(std::span<const double> row) const;
  // The prediction for one row: the margin, or the probability of class 1.
  double Predict(std::span<const double> row) const;
  size_t Trees() const { return roots.size(); }
};

// Reads the library's JSON model (objective "reg:squarederror" or
// "binary:logistic", tree booster). Anything else is kCorrupt.
platform::Result<Forest> ReadModelJson(std::string_view json);

}  // namespace zolt::engine::trees
