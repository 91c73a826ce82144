// Reference learners and synthetic data sets for the quality benchmark
// (bench/quality_bench.sh).
//
//   zolt_baseline list                 the data set names, one a line
//   zolt_baseline gen NAME FILE [SEED] writes data set NAME as a training CSV
//                                      (SEED 0, the default, is the set's own draw;
//                                      other seeds draw other rows of the same law)
//   zolt_baseline score NAME FILE      scores the reference learners on FILE
//   zolt_baseline shape ROWS FEATURES FILE   a regression set of that shape (timing)
//
// Data sets are drawn from a fixed seed with an own generator (splitmix64 and
// Box-Muller), so the same rows come out on every machine. Scoring uses the
// service's split (first ceil(0.75 n) rows train, the rest test, never
// shuffled) and its measures: for regression the mean of 1 - |relative error|
// over test rows with a non-zero actual and an error of at most 100 %, for
// classification the share of correctly classified test rows.
//
// The references are textbook forms of common library defaults:
//   ols   least squares with an intercept (column-pivoting QR);
//   gbr   gradient boosting of depth-3 regression trees, squared loss, 100
//         rounds, learning rate 0.1, exact best splits, no subsampling;
//   logit logistic regression with an unpenalised intercept and an L2
//         penalty of 1/(2C)|w|^2, C = 1, fitted by Newton's method on the raw
//         features; class 1 when p >= 0.5.
//   gbc   gradient boosting of depth-3 trees for two classes: log-loss,
//         100 rounds, learning rate 0.1, splits on the residuals, Newton
//         leaf values; class 1 when p >= 0.5.
#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

namespace {

// ---- deterministic random source ---------------------------------------------

struct Source {
  uint64_t state;
  explicit Source(uint64_t seed) : state(seed) {}
  uint64_t Next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  double Uniform(double lo, double hi) { return lo + (hi - lo) * static_cast<double>(Next() >> 11) * 0x1.0p-53; }
  int Int(int lo, int hi) { return lo + static_cast<int>(Next() % static_cast<uint64_t>(hi - lo + 1)); }
  double Normal(double sd) {
    const double u1 = Uniform(1e-12, 1), u2 = Uniform(0, 1);
    return sd * std::sqrt(-2 * std::log(u1)) * std::cos(2 * M_PI * u2);
  }
};

// ---- data sets ----------------------------------------------------------------

struct DataSet {
  std::vector<std::string> names;  // feature names
  std::vector<std::vector<double>> x;
  std::vector<double> y;
};

struct Spec {
  const char* name;
  bool classify;
  int rows;
  int features;
  uint64_t seed;
  std::function<double(const std::vector<double>&, Source&)> target;
  std::function<double(int feature, Source&)> draw;
};

double Sigmoid(double z) { return 1 / (1 + std::exp(-z)); }

const std::vector<Spec>& Specs() {
  static const std::vector<Spec> specs = {
      // Linear with noise; x4 carries nothing.
      {"linear", false, 1000, 5, 101,
       [](const std::vector<double>& x, Source& s) {
         return 20 + 3 * x[0] - 2 * x[1] + 1.5 * x[2] + 0.5 * x[3] + s.Normal(2);
       },
       [](int, Source& s) { return s.Uniform(0, 10); }},
      // Products and interactions.
      {"interaction", false, 2000, 4, 202,
       [](const std::vector<double>& x, Source& s) { return x[0] * x[1] + x[2] + s.Normal(1); },
       [](int, Source& s) { return s.Uniform(1, 10); }},
      // Smooth nonlinear: a sine, an exponential and a ratio of features.
      {"smooth", false, 3000, 5, 303,
       [](const std::vector<double>& x, Source& s) {
         return 12 + 3 * std::sin(x[0]) + std::exp(x[1] / 3) + x[2] / (1 + x[3]) + s.Normal(0.3);
       },
       [](int, Source& s) { return s.Uniform(0, 6); }},
      // A noise-free formula a program can match exactly: features on the grid
      // 0, 0.1, ..., 1 (so scaling leaves them as they are; the constant 1 is x/x).
      {"formula", false, 500, 3, 404, [](const std::vector<double>& x, Source&) { return 1 + x[0] * x[1] + x[2]; },
       [](int, Source& s) { return s.Int(0, 10) / 10.0; }},
      // A larger smooth set for timing-sized runs.
      {"smooth5k", false, 5000, 6, 505,
       [](const std::vector<double>& x, Source& s) {
         return 30 + 4 * std::sin(x[0]) * x[1] + std::exp(x[2] / 4) + x[3] * x[4] / 3 + s.Normal(0.5);
       },
       [](int, Source& s) { return s.Uniform(0, 6); }},
      // Logistic labels with known coefficients.
      {"logit_linear", true, 1500, 4, 606,
       [](const std::vector<double>& x, Source& s) {
         const double p = Sigmoid(-1 + 2 * x[0] - 3 * x[1] + 1.5 * x[2]);
         return s.Uniform(0, 1) < p ? 1.0 : 0.0;
       },
       [](int, Source& s) { return s.Normal(1); }},
      // Known coefficients on a product term: a nonlinear (hyperbolic) boundary.
      {"logit_curved", true, 1500, 3, 707,
       [](const std::vector<double>& x, Source& s) {
         const double p = Sigmoid(0.5 + 1.5 * x[0] + 2.5 * x[0] * x[1] - 1.0 * x[2]);
         return s.Uniform(0, 1) < p ? 1.0 : 0.0;
       },
       [](int, Source& s) { return s.Normal(1); }},
      // A ring: class 1 inside a circle, 5 % of the labels flipped.
      {"logit_ring", true, 1500, 2, 808,
       [](const std::vector<double>& x, Source& s) {
         const bool inside = x[0] * x[0] + x[1] * x[1] < 2.0;
         const bool flip = s.Uniform(0, 1) < 0.05;
         return (inside != flip) ? 1.0 : 0.0;
       },
       [](int, Source& s) { return s.Uniform(-2, 2); }},
      // Tabular regression: integer-coded categories (x0 five levels, x1 ten,
      // x2 two), step functions and interactions of the numeric columns.
      {"tabular", false, 20000, 9, 909,
       [](const std::vector<double>& x, Source& s) {
         const int c0 = static_cast<int>(x[0]), c1 = static_cast<int>(x[1]);
         double y = 50 + (c0 == 2 ? 8 : 0) - (c0 == 4 ? 5 : 0) + 3 * (c1 % 3) + (x[2] > 0 && x[3] > 5 ? 10 : 0);
         y += 2 * x[4] * x[5] / 10 + 6 * std::sin(x[6] / 2) + (x[7] > 7 ? 4 : 0) + 0.5 * x[8];
         return y + s.Normal(1.5);
       },
       [](int k, Source& s) {
         if (k == 0) return static_cast<double>(s.Int(0, 4));
         if (k == 1) return static_cast<double>(s.Int(0, 9));
         if (k == 2) return static_cast<double>(s.Int(0, 1));
         return s.Uniform(0, 10);
       }},
      // Imbalanced classes: about 10 % positives, a linear law.
      {"imbalanced", true, 5000, 6, 1010,
       [](const std::vector<double>& x, Source& s) {
         const double p = Sigmoid(-3.6 + 1.8 * x[0] - 1.2 * x[1] + 0.9 * x[2]);
         return s.Uniform(0, 1) < p ? 1.0 : 0.0;
       },
       [](int, Source& s) { return s.Normal(1); }},
      // 50 features of which 5 carry the (linear) law.
      {"wide50", true, 3000, 50, 1111,
       [](const std::vector<double>& x, Source& s) {
         const double p = Sigmoid(0.3 + 1.2 * x[0] - 1.5 * x[1] + 1.0 * x[2] - 0.8 * x[3] + 0.6 * x[4]);
         return s.Uniform(0, 1) < p ? 1.0 : 0.0;
       },
       [](int, Source& s) { return s.Normal(1); }},
      // Perfectly separable by a plane.
      {"separable", true, 1000, 4, 1212,
       [](const std::vector<double>& x, Source&) { return x[0] + 0.7 * x[1] - 0.5 * x[2] > 0.1 ? 1.0 : 0.0; },
       [](int, Source& s) { return s.Uniform(-1, 1); }},
      // 10,000 x 9 in three groups of strongly correlated features; a linear law.
      {"correlated", true, 10000, 9, 1313,
       [](const std::vector<double>& x, Source& s) {
         const double p = Sigmoid(0.2 + 1.0 * x[0] - 0.7 * x[4] + 0.5 * x[8] + 0.4 * x[1]);
         return s.Uniform(0, 1) < p ? 1.0 : 0.0;
       },
       // Each group shares a factor drawn at its first column (see WriteCsv).
       [](int, Source& s) { return s.Normal(0.5); }},
  };
  return specs;
}

const Spec* FindSpec(const std::string& name) {
  for (const auto& s : Specs())
    if (name == s.name) return &s;
  return nullptr;
}

// Columns of the "correlated" set: each group of three shares one factor.
void Correlate(const Spec& spec, std::vector<double>& x, Source& src) {
  if (std::string(spec.name) != "correlated") return;
  for (size_t g = 0; g + 3 <= x.size(); g += 3) {
    const double factor = src.Normal(0.85);
    for (size_t k = g; k < g + 3; ++k) x[k] += factor;
  }
}

void WriteCsv(const Spec& spec, const std::string& path, uint64_t seed = 0) {
  Source src(spec.seed + 7919 * seed);
  std::ofstream out(path);
  out << "Date";
  for (int k = 0; k < spec.features; ++k) out << ",x" << k;
  out << ",y\n";
  char buf[64];
  for (int i = 0; i < spec.rows; ++i) {
    std::vector<double> x(static_cast<size_t>(spec.features));
    for (int k = 0; k < spec.features; ++k) x[static_cast<size_t>(k)] = spec.draw(k, src);
    Correlate(spec, x, src);
    const double y = spec.target(x, src);
    out << "r" << i;
    for (double v : x) {
      std::snprintf(buf, sizeof buf, ",%.6f", v);
      out << buf;
    }
    std::snprintf(buf, sizeof buf, ",%.6f\n", y);
    out << buf;
  }
}

bool ReadCsv(const std::string& path, DataSet& d) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return false;
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    std::string cell;
    std::getline(ss, cell, ',');  // row identifier
    std::vector<double> row;
    while (std::getline(ss, cell, ',')) row.push_back(std::stod(cell));
    if (row.size() < 2) continue;
    d.y.push_back(row.back());
    row.pop_back();
    d.x.push_back(std::move(row));
  }
  return !d.x.empty();
}

// ---- measures -------------------------------------------------------------------

double ForecastAccuracy(const std::vector<double>& actual, const std::vector<double>& pred) {
  double total = 0;
  size_t count = 0;
  for (size_t i = 0; i < actual.size(); ++i) {
    if (actual[i] == 0) continue;
    const double a = 1 - std::fabs((actual[i] - pred[i]) / actual[i]);
    if (a >= 0 && a <= 1) {
      total += a;
      ++count;
    }
  }
  return count ? total / static_cast<double>(count) : -1;
}

double ClassAccuracy(const std::vector<double>& actual, const std::vector<double>& prob) {
  size_t right = 0;
  for (size_t i = 0; i < actual.size(); ++i) right += ((prob[i] >= 0.5 ? 1.0 : 0.0) == actual[i]);
  return actual.empty() ? -1 : static_cast<double>(right) / static_cast<double>(actual.size());
}

Eigen::MatrixXd WithIntercept(const std::vector<std::vector<double>>& x, size_t from, size_t to) {
  const size_t p = x[0].size();
  Eigen::MatrixXd m(static_cast<Eigen::Index>(to - from), static_cast<Eigen::Index>(p + 1));
  for (size_t i = from; i < to; ++i) {
    m(static_cast<Eigen::Index>(i - from), 0) = 1;
    for (size_t j = 0; j < p; ++j) m(static_cast<Eigen::Index>(i - from), static_cast<Eigen::Index>(j + 1)) = x[i][j];
  }
  return m;
}

// ---- least squares ----------------------------------------------------------------

std::vector<double> OlsPredict(const DataSet& d, size_t ntrain) {
  Eigen::MatrixXd a = WithIntercept(d.x, 0, ntrain);
  Eigen::VectorXd b = Eigen::Map<const Eigen::VectorXd>(d.y.data(), static_cast<Eigen::Index>(ntrain));
  Eigen::VectorXd w = a.colPivHouseholderQr().solve(b);
  Eigen::VectorXd p = WithIntercept(d.x, ntrain, d.x.size()) * w;
  return std::vector<double>(p.data(), p.data() + p.size());
}

// ---- gradient boosting of regression trees -----------------------------------------

struct Node {
  int feature = -1;  // -1: leaf
  double threshold = 0;
  double value = 0;
  int left = -1, right = -1;
};

struct Tree {
  std::vector<Node> nodes;
  // The index of the leaf that row x reaches.
  int Leaf(const std::vector<double>& x) const {
    int at = 0;
    while (nodes[static_cast<size_t>(at)].feature >= 0) {
      const Node& n = nodes[static_cast<size_t>(at)];
      at = x[static_cast<size_t>(n.feature)] <= n.threshold ? n.left : n.right;
    }
    return at;
  }
  double Predict(const std::vector<double>& x) const { return nodes[static_cast<size_t>(Leaf(x))].value; }
};

int Grow(Tree& t, const DataSet& d, const std::vector<double>& r, std::vector<size_t> rows, int depth) {
  const int id = static_cast<int>(t.nodes.size());
  t.nodes.push_back({});
  double sum = 0;
  for (size_t i : rows) sum += r[i];
  const double n = static_cast<double>(rows.size());
  t.nodes[static_cast<size_t>(id)].value = sum / n;
  if (depth == 0 || rows.size() < 2) return id;

  // Best split: the largest drop of the squared error (sum^2 / count gain).
  double bestGain = 0, bestThr = 0;
  int bestFeature = -1;
  const double parent = sum * sum / n;
  const size_t p = d.x[0].size();
  for (size_t f = 0; f < p; ++f) {
    std::sort(rows.begin(), rows.end(), [&](size_t a, size_t b) { return d.x[a][f] < d.x[b][f]; });
    double left = 0;
    for (size_t k = 0; k + 1 < rows.size(); ++k) {
      left += r[rows[k]];
      const double xa = d.x[rows[k]][f], xb = d.x[rows[k + 1]][f];
      if (xa == xb) continue;
      const double nl = static_cast<double>(k + 1), nr = n - nl;
      const double gain = left * left / nl + (sum - left) * (sum - left) / nr - parent;
      if (gain > bestGain) {
        bestGain = gain;
        bestFeature = static_cast<int>(f);
        bestThr = (xa + xb) / 2;
      }
    }
  }
  if (bestFeature < 0) return id;
  std::vector<size_t> lo, hi;
  for (size_t i : rows) (d.x[i][static_cast<size_t>(bestFeature)] <= bestThr ? lo : hi).push_back(i);
  const int l = Grow(t, d, r, std::move(lo), depth - 1);
  const int h = Grow(t, d, r, std::move(hi), depth - 1);
  Node& node = t.nodes[static_cast<size_t>(id)];
  node.feature = bestFeature;
  node.threshold = bestThr;
  node.left = l;
  node.right = h;
  return id;
}

std::vector<double> GbrPredict(const DataSet& d, size_t ntrain) {
  constexpr int kRounds = 100, kDepth = 3;
  constexpr double kRate = 0.1;
  double mean = 0;
  for (size_t i = 0; i < ntrain; ++i) mean += d.y[i];
  mean /= static_cast<double>(ntrain);
  std::vector<double> f(ntrain, mean), r(ntrain);
  std::vector<Tree> trees;
  std::vector<size_t> all(ntrain);
  std::iota(all.begin(), all.end(), 0);
  for (int round = 0; round < kRounds; ++round) {
    for (size_t i = 0; i < ntrain; ++i) r[i] = d.y[i] - f[i];
    Tree t;
    Grow(t, d, r, all, kDepth);
    for (size_t i = 0; i < ntrain; ++i) f[i] += kRate * t.Predict(d.x[i]);
    trees.push_back(std::move(t));
  }
  std::vector<double> out;
  for (size_t i = ntrain; i < d.x.size(); ++i) {
    double v = mean;
    for (const auto& t : trees) v += kRate * t.Predict(d.x[i]);
    out.push_back(v);
  }
  return out;
}

// Gradient boosting for two classes: each round fits a depth-3 tree to the
// residuals y - p and sets every leaf to its Newton step sum(r) / sum(p(1-p)).
std::vector<double> GbcPredict(const DataSet& d, size_t ntrain) {
  constexpr int kRounds = 100, kDepth = 3;
  constexpr double kRate = 0.1;
  double mean = 0;
  for (size_t i = 0; i < ntrain; ++i) mean += d.y[i];
  mean = std::clamp(mean / static_cast<double>(ntrain), 1e-6, 1 - 1e-6);
  const double prior = std::log(mean / (1 - mean));
  std::vector<double> f(ntrain, prior), r(ntrain);
  std::vector<Tree> trees;
  std::vector<size_t> all(ntrain);
  std::iota(all.begin(), all.end(), 0);
  for (int round = 0; round < kRounds; ++round) {
    for (size_t i = 0; i < ntrain; ++i) r[i] = d.y[i] - Sigmoid(f[i]);
    Tree t;
    Grow(t, d, r, all, kDepth);
    // Newton leaf values from the rows each leaf holds.
    std::vector<double> num(t.nodes.size(), 0), den(t.nodes.size(), 0);
    std::vector<int> leafOf(ntrain);
    for (size_t i = 0; i < ntrain; ++i) {
      const int at = t.Leaf(d.x[i]);
      leafOf[i] = at;
      const double p = Sigmoid(f[i]);
      num[static_cast<size_t>(at)] += r[i];
      den[static_cast<size_t>(at)] += p * (1 - p);
    }
    for (size_t k = 0; k < t.nodes.size(); ++k)
      if (t.nodes[k].feature < 0) t.nodes[k].value = den[k] > 1e-12 ? num[k] / den[k] : 0;
    for (size_t i = 0; i < ntrain; ++i) f[i] += kRate * t.nodes[static_cast<size_t>(leafOf[i])].value;
    trees.push_back(std::move(t));
  }
  std::vector<double> out;
  for (size_t i = ntrain; i < d.x.size(); ++i) {
    double v = prior;
    for (const auto& t : trees) v += kRate * t.Predict(d.x[i]);
    out.push_back(Sigmoid(v));
  }
  return out;
}

// ---- logistic regression ------------------------------------------------------------

std::vector<double> LogitPredict(const DataSet& d, size_t ntrain) {
  constexpr double kC = 1.0;
  const Eigen::MatrixXd a = WithIntercept(d.x, 0, ntrain);
  const Eigen::VectorXd y = Eigen::Map<const Eigen::VectorXd>(d.y.data(), static_cast<Eigen::Index>(ntrain));
  const Eigen::Index p = a.cols();
  Eigen::VectorXd w = Eigen::VectorXd::Zero(p);
  Eigen::MatrixXd penalty = Eigen::MatrixXd::Identity(p, p) / kC;
  penalty(0, 0) = 0;  // the intercept is not penalised
  for (int it = 0; it < 100; ++it) {
    Eigen::VectorXd prob = (a * w).unaryExpr([](double z) { return Sigmoid(z); });
    Eigen::VectorXd grad = a.transpose() * (prob - y) + penalty * w;
    Eigen::VectorXd s = prob.array() * (1 - prob.array());
    Eigen::MatrixXd h = a.transpose() * s.asDiagonal() * a + penalty;
    Eigen::VectorXd step = h.ldlt().solve(grad);
    w -= step;
    if (step.norm() < 1e-10) break;
  }
  Eigen::VectorXd z = WithIntercept(d.x, ntrain, d.x.size()) * w;
  std::vector<double> out;
  for (Eigen::Index i = 0; i < z.size(); ++i) out.push_back(Sigmoid(z[i]));
  return out;
}

// A timing-sized set of any shape: a linear trend with a smooth interaction.
void WriteShape(int rows, int features, const std::string& path) {
  Spec spec{"shape",
            false,
            rows,
            features,
            909,
            [](const std::vector<double>& x, Source& s) {
              double y = 10;
              for (size_t k = 0; k < x.size(); ++k) y += static_cast<double>(k + 1) * x[k] / 10;
              if (x.size() > 1) y += 2 * std::sin(x[0] / 10) * x[1] / 10;
              return y + s.Normal(0.5);
            },
            [](int, Source& s) { return s.Uniform(0, 100); }};
  WriteCsv(spec, path);
}

int Score(const Spec& spec, const std::string& path) {
  DataSet d;
  if (!ReadCsv(path, d)) {
    std::cerr << "cannot read " << path << "\n";
    return 1;
  }
  const size_t ntrain = static_cast<size_t>(std::ceil(0.75 * static_cast<double>(d.x.size())));
  const std::vector<double> ytest(d.y.begin() + static_cast<std::ptrdiff_t>(ntrain), d.y.end());
  if (spec.classify) {
    std::printf("logit=%.3f gbc=%.3f\n", ClassAccuracy(ytest, LogitPredict(d, ntrain)),
                ClassAccuracy(ytest, GbcPredict(d, ntrain)));
  } else {
    std::printf("ols=%.3f gbr=%.3f\n", ForecastAccuracy(ytest, OlsPredict(d, ntrain)),
                ForecastAccuracy(ytest, GbrPredict(d, ntrain)));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "list") {
    for (const auto& s : Specs()) std::printf("%s %s\n", s.name, s.classify ? "classify" : "regress");
    return 0;
  }
  if (cmd == "shape" && argc == 5) {
    WriteShape(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
    return 0;
  }
  if ((cmd == "gen" && (argc == 4 || argc == 5)) || (cmd == "score" && argc == 4)) {
    const Spec* spec = FindSpec(argv[2]);
    if (!spec) {
      std::cerr << "unknown data set " << argv[2] << "\n";
      return 2;
    }
    if (cmd == "gen") {
      WriteCsv(*spec, argv[3], argc == 5 ? std::strtoull(argv[4], nullptr, 10) : 0);
      return 0;
    }
    return Score(*spec, argv[3]);
  }
  std::cerr << "usage: zolt_baseline list | gen NAME FILE [SEED] | score NAME FILE\n";
  return 2;
}
