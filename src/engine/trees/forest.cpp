#include "engine/trees/forest.h"

#include <algorithm>
#include <cmath>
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

// The number of splits on the longest path from `root` (children come after
// their parents, so one pass in order suffices).
int32_t Depth(const std::vector<Node>& nodes, int32_t root) {
  std::vector<int32_t> depth;
  int32_t deepest = 0;
  for (size_t i = static_cast<size_t>(root); i < nodes.size(); ++i) {
    const size_t k = i - static_cast<size_t>(root);
    if (depth.size() <= k) depth.resize(k + 1, 0);
    const Node& n = nodes[i];
    if (n.feature < 0) continue;
    for (int32_t child : {n.left, n.right}) {
      const size_t c = static_cast<size_t>(child - root);
      if (depth.size() <= c) depth.resize(c + 1, 0);
      depth[c] = depth[k] + 1;
      deepest = std::max(deepest, depth[c]);
    }
  }
  return deepest;
}

// Appends one tree's nodes; false when its arrays do not describe a tree.
bool ReadTree(const Json& t, uint32_t features, Forest& f) {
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
  const int32_t offset = static_cast<int32_t>(f.nodes.size());
  f.roots.push_back(offset);
  for (size_t i = 0; i < n; ++i) {
    const Json& l = (*left)[i];
    const Json& r = (*right)[i];
    const Json& c = (*cond)[i];
    if (!l.is_number_integer() || !r.is_number_integer() || !c.is_number()) return false;
    Node node;
    node.value = c.get<float>();
    const Json& d = (*dleft)[i];
    if (!d.is_boolean() && !d.is_number_integer()) return false;
    node.defaultLeft = d.is_boolean() ? d.get<bool>() : d.get<int64_t>() != 0;
    const int64_t li = l.get<int64_t>(), ri = r.get<int64_t>();
    if (li < 0) {
      node.left = node.right = offset + static_cast<int32_t>(i);
    } else {
      const Json& s = (*index)[i];
      if (!s.is_number_integer()) return false;
      const int64_t feature = s.get<int64_t>();
      // Children always come after their parent: this also rules out cycles.
      if (li <= static_cast<int64_t>(i) || ri <= static_cast<int64_t>(i) || li >= static_cast<int64_t>(n) ||
          ri >= static_cast<int64_t>(n) || feature < 0 || feature >= features)
        return false;
      node.feature = static_cast<int32_t>(feature);
      node.left = offset + static_cast<int32_t>(li);
      node.right = offset + static_cast<int32_t>(ri);
    }
    f.nodes.push_back(node);
  }
  f.depths.push_back(Depth(f.nodes, offset));
  return true;
}

// Rows up to this many features are copied to single precision once per row.
constexpr size_t kMaxFastFeatures = 256;

}  // namespace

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
  double sum = base;
  if (complete) {
    const Node* all = nodes.data();
    for (size_t t = 0; t < roots.size(); ++t) {
      int32_t at = roots[t];
      for (int32_t d = depths[t]; d > 0; --d) {
        const Node& n = all[at];
        at = x[n.feature < 0 ? 0 : n.feature] < n.value ? n.left : n.right;
      }
      sum += all[at].value;
    }
    return sum;
  }
  for (const int32_t root : roots) {
    const Node* n = &nodes[static_cast<size_t>(root)];
    while (n->feature >= 0) {
      const size_t k = static_cast<size_t>(n->feature);
      const float v = static_cast<float>(k < row.size() ? row[k] : NAN);
      const int32_t next = std::isnan(v) ? (n->defaultLeft ? n->left : n->right) : (v < n->value ? n->left : n->right);
      n = &nodes[static_cast<size_t>(next)];
    }
    sum += n->value;
  }
  return sum;
}

double Forest::Predict(std::span<const double> row) const {
  const double m = Margin(row);
  return logistic ? 1 / (1 + std::exp(-m)) : m;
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
