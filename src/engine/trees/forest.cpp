#include "engine/trees/forest.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace zolt::engine::trees {
namespace {

using Json = nlohmann::json;
using platform::Error;

// The library writes its parameters as strings ("0.5").
bool NumberOf(const Json& v, double& out) {
  if (v.is_number()) {
    out = v.get<double>();
    return true;
  }
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  return !s.empty() && end == s.c_str() + s.size() && std::isfinite(out);
}

const Json* Find(const Json& j, std::initializer_list<const char*> path) {
  const Json* at = &j;
  for (const char* key : path) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

// One tree's arrays as the library writes them (node 0 the root).
struct TreeArrays {
  std::vector<int64_t> left, right, feature;
  std::vector<float> condition;  // a split's threshold, a leaf's value
  std::vector<uint8_t> defaultLeft;
};

// False when the arrays do not describe a tree over `features` features.
bool ReadArrays(const Json& t, uint32_t features, TreeArrays& a) {
  const Json* left = Find(t, {"left_children"});
  const Json* right = Find(t, {"right_children"});
  const Json* index = Find(t, {"split_indices"});
  const Json* cond = Find(t, {"split_conditions"});
  const Json* dleft = Find(t, {"default_left"});
  if (!left || !right || !index || !cond || !dleft) return false;
  const size_t n = left->size();
  if (n == 0 || !left->is_array() || right->size() != n || index->size() != n || cond->size() != n ||
      dleft->size() != n)
    return false;
  for (size_t i = 0; i < n; ++i) {
    const Json& l = (*left)[i];
    const Json& r = (*right)[i];
    const Json& c = (*cond)[i];
    const Json& d = (*dleft)[i];
    if (!l.is_number_integer() || !r.is_number_integer() || !c.is_number()) return false;
    if (!d.is_boolean() && !d.is_number_integer()) return false;
    const int64_t li = l.get<int64_t>(), ri = r.get<int64_t>();
    int64_t feature = 0;
    if (li >= 0) {
      const Json& s = (*index)[i];
      if (!s.is_number_integer()) return false;
      feature = s.get<int64_t>();
      // Children always come after their parent: this also rules out cycles.
      if (li <= static_cast<int64_t>(i) || ri <= static_cast<int64_t>(i) || li >= static_cast<int64_t>(n) ||
          ri >= static_cast<int64_t>(n) || feature < 0 || feature >= features)
        return false;
    }
    a.left.push_back(li);
    a.right.push_back(ri);
    a.feature.push_back(feature);
    a.condition.push_back(c.get<float>());
    a.defaultLeft.push_back(d.is_boolean() ? d.get<bool>() : d.get<int64_t>() != 0);
  }
  return true;
}

// Appends one tree's reachable nodes breadth first, the children of each split
// side by side; false when its arrays do not describe a tree (a node with two
// parents included).
bool ReadTree(const Json& t, uint32_t features, Forest& f) {
  TreeArrays a;
  if (!ReadArrays(t, features, a)) return false;
  const int32_t offset = static_cast<int32_t>(f.nodes.size());
  std::vector<size_t> order = {0};  // the library's index of each stored node
  std::vector<int32_t> level = {0};
  std::vector<bool> placed(a.left.size(), false);
  placed[0] = true;
  int32_t deepest = 0;
  for (size_t k = 0; k < order.size(); ++k) {
    const size_t i = order[k];
    const int32_t self = offset + static_cast<int32_t>(k);
    Node node;
    uint8_t kind = 0;
    if (a.left[i] < 0) {
      node.threshold = -std::numeric_limits<float>::infinity();
      node.left = self - 1;
      node.leaf = a.condition[i];
      kind = Forest::kLeaf;
    } else {
      node.threshold = a.condition[i];
      node.feature = static_cast<int32_t>(a.feature[i]);
      node.left = offset + static_cast<int32_t>(order.size());
      kind = a.defaultLeft[i] ? Forest::kMissingLeft : 0;
      for (const int64_t child : {a.left[i], a.right[i]}) {
        const size_t c = static_cast<size_t>(child);
        if (placed[c]) return false;
        placed[c] = true;
        order.push_back(c);
        level.push_back(level[k] + 1);
      }
      deepest = std::max(deepest, level[k] + 1);
    }
    f.nodes.push_back(node);
    f.kinds.push_back(kind);
  }
  f.roots.push_back(offset);
  f.depths.push_back(deepest);
  return true;
}

// Rows up to this many features are copied to single precision once per row.
constexpr size_t kMaxFastFeatures = 256;
// Walks that run side by side: trees of one row, or rows of one tree. Each
// step waits for the load before it; independent walks fill that wait.
constexpr int kLanes = 8;
// Rows of a batch walked together, tree by tree (a multiple of kLanes).
constexpr size_t kBlock = 64;

// The next node of a walk at `n` for a value that is not missing.
inline int32_t Step(const Node& n, float value) { return n.left + static_cast<int32_t>(!(value < n.threshold)); }

}  // namespace

double Forest::Link(double margin) const { return logistic ? 1 / (1 + std::exp(-margin)) : margin; }

double Forest::Margin(std::span<const double> row) const {
  // The library compares in single precision; a value missing from the row
  // (NaN, or a row shorter than the model) takes each split's default way.
  float x[kMaxFastFeatures];
  const size_t nf = features;
  bool complete = nf <= kMaxFastFeatures && row.size() >= nf;
  for (size_t k = 0; complete && k < nf; ++k) {
    x[k] = static_cast<float>(row[k]);
    complete = !std::isnan(x[k]);
  }
  if (!complete) return MarginOfMissing(row);
  // The leaves are added in tree order, as one walk after another would.
  const Node* all = nodes.data();
  double sum = base;
  size_t t = 0;
  for (; t + kLanes <= roots.size(); t += kLanes) {
    int32_t at[kLanes];
    int32_t depth = 0;
    for (int j = 0; j < kLanes; ++j) {
      at[j] = roots[t + j];
      depth = std::max(depth, depths[t + j]);
    }
    for (int32_t d = 0; d < depth; ++d) {
#pragma GCC unroll 8
      for (int j = 0; j < kLanes; ++j) at[j] = Step(all[at[j]], x[all[at[j]].feature]);
    }
    for (int j = 0; j < kLanes; ++j) sum += all[at[j]].leaf;
  }
  for (; t < roots.size(); ++t) {
    int32_t at = roots[t];
    for (int32_t d = depths[t]; d > 0; --d) at = Step(all[at], x[all[at].feature]);
    sum += all[at].leaf;
  }
  return sum;
}

double Forest::MarginOfMissing(std::span<const double> row) const {
  double sum = base;
  for (const int32_t root : roots) {
    size_t at = static_cast<size_t>(root);
    while (!(kinds[at] & kLeaf)) {
      const Node& n = nodes[at];
      const size_t k = static_cast<size_t>(n.feature);
      const float v = static_cast<float>(k < row.size() ? row[k] : NAN);
      const bool left = std::isnan(v) ? (kinds[at] & kMissingLeft) != 0 : v < n.threshold;
      at = static_cast<size_t>(left ? n.left : n.left + 1);
    }
    sum += nodes[at].leaf;
  }
  return sum;
}

double Forest::Predict(std::span<const double> row) const { return Link(Margin(row)); }

void Forest::PredictRows(std::span<const double> rows, std::span<double> out) const {
  const size_t nf = features;
  if (nf > kMaxFastFeatures) {
    for (size_t r = 0; r < out.size(); ++r) out[r] = Predict(rows.subspan(r * nf, nf));
    return;
  }
  // Zeros at first: lanes past the last row of a block walk to some leaf that
  // nobody reads.
  std::vector<float> block(kBlock * nf);
  size_t index[kBlock];
  double acc[kBlock];
  size_t filled = 0;
  auto walk = [&] {
    WalkBlock(block.data(), (filled + kLanes - 1) / kLanes * kLanes, acc);
    for (size_t j = 0; j < filled; ++j) out[index[j]] = Link(acc[j]);
    filled = 0;
  };
  for (size_t r = 0; r < out.size(); ++r) {
    const std::span<const double> row = rows.subspan(r * nf, nf);
    bool complete = true;
    for (size_t k = 0; k < nf; ++k) {
      const float v = static_cast<float>(row[k]);
      block[k * kBlock + filled] = v;
      complete = complete && !std::isnan(v);
    }
    if (!complete) {
      out[r] = Link(MarginOfMissing(row));
      continue;
    }
    index[filled++] = r;
    if (filled == kBlock) walk();
  }
  if (filled > 0) walk();
}

void Forest::WalkBlock(const float* x, size_t lanes, double* acc) const {
  const Node* all = nodes.data();
  for (size_t j = 0; j < lanes; ++j) acc[j] = base;
  for (size_t t = 0; t < roots.size(); ++t) {
    const int32_t root = roots[t], depth = depths[t];
    for (size_t g = 0; g < lanes; g += kLanes) {
      const float* xg = x + g;
      int32_t at[kLanes];
      for (int j = 0; j < kLanes; ++j) at[j] = root;
      for (int32_t d = 0; d < depth; ++d) {
#pragma GCC unroll 8
        for (int j = 0; j < kLanes; ++j) {
          const Node& n = all[at[j]];
          at[j] = Step(n, xg[static_cast<size_t>(n.feature) * kBlock + static_cast<size_t>(j)]);
        }
      }
      for (int j = 0; j < kLanes; ++j) acc[g + static_cast<size_t>(j)] += all[at[j]].leaf;
    }
  }
}

platform::Result<Forest> ReadModelJson(std::string_view text) {
  const Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return Error::Corrupt("trees model is not JSON");
  const Json* objective = Find(j, {"learner", "objective", "name"});
  const Json* base = Find(j, {"learner", "learner_model_param", "base_score"});
  const Json* nfeature = Find(j, {"learner", "learner_model_param", "num_feature"});
  const Json* booster = Find(j, {"learner", "gradient_booster", "name"});
  const Json* trees = Find(j, {"learner", "gradient_booster", "model", "trees"});
  if (!objective || !objective->is_string() || !base || !nfeature || !booster || *booster != "gbtree" || !trees ||
      !trees->is_array())
    return Error::Corrupt("trees model lacks its objective, base score, feature count or trees");
  Forest f;
  const std::string& name = objective->get_ref<const std::string&>();
  if (name == "binary:logistic") {
    f.logistic = true;
  } else if (name != "reg:squarederror") {
    return Error::Corrupt("trees model has an objective this service does not predict: " + name);
  }
  double score = 0, features = 0;
  if (!NumberOf(*base, score) || !NumberOf(*nfeature, features) || features < 1 || features > 1e6)
    return Error::Corrupt("trees model has an unreadable base score or feature count");
  if (f.logistic) {
    if (!(score > 0 && score < 1)) return Error::Corrupt("trees model has a base probability outside (0, 1)");
    f.base = std::log(score / (1 - score));
  } else {
    f.base = score;
  }
  f.features = static_cast<uint32_t>(features);
  for (const Json& t : *trees)
    if (!ReadTree(t, f.features, f)) return Error::Corrupt("trees model holds a tree that cannot be read");
  return f;
}

}  // namespace zolt::engine::trees
