#include "engine/logistic/newton.h"

#include <algorithm>
#include <cmath>

namespace zolt::engine::logistic {
namespace {

// The intercept carries a tiny penalty so that data of a single class keeps
// it finite instead of walking off towards infinity.
constexpr double kInterceptPenalty = 1e-6;
constexpr int kHalvings = 40;

// log(1 + e^z) without overflow.
double Softplus(double z) { return z > 0 ? z + std::log1p(std::exp(-z)) : std::log1p(std::exp(z)); }

double Objective(std::span<const std::vector<double>> X, std::span<const double> y, std::span<const double> th,
                 double lambda) {
  double f = 0;
  for (size_t i = 0; i < X.size(); ++i) {
    const double z = Margin(th, X[i]);
    f += Softplus(z) - y[i] * z;
  }
  double pen = kInterceptPenalty * th[0] * th[0];
  for (size_t j = 1; j < th.size(); ++j) pen += lambda * th[j] * th[j];
  return f + pen / 2;
}

// Solves A·x = b for a symmetric positive definite A (m×m, row-major, lower
// triangle used) by Cholesky, in place; false when A is not positive definite.
bool CholeskySolve(std::vector<double>& A, std::vector<double>& b, size_t m) {
  for (size_t j = 0; j < m; ++j) {
    double d = A[j * m + j];
    for (size_t k = 0; k < j; ++k) d -= A[j * m + k] * A[j * m + k];
    if (!(d > 0)) return false;
    d = std::sqrt(d);
    A[j * m + j] = d;
    for (size_t i = j + 1; i < m; ++i) {
      double s = A[i * m + j];
      for (size_t k = 0; k < j; ++k) s -= A[i * m + k] * A[j * m + k];
      A[i * m + j] = s / d;
    }
  }
  for (size_t i = 0; i < m; ++i) {
    double s = b[i];
    for (size_t k = 0; k < i; ++k) s -= A[i * m + k] * b[k];
    b[i] = s / A[i * m + i];
  }
  for (size_t i = m; i-- > 0;) {
    double s = b[i];
    for (size_t k = i + 1; k < m; ++k) s -= A[k * m + i] * b[k];
    b[i] = s / A[i * m + i];
  }
  return true;
}

// Gradient and Hessian (lower triangle) of the objective at θ.
void Derivatives(std::span<const std::vector<double>> X, std::span<const double> y, std::span<const double> th,
                 double lambda, std::vector<double>& g, std::vector<double>& H) {
  const size_t m = th.size();
  std::fill(g.begin(), g.end(), 0.0);
  std::fill(H.begin(), H.end(), 0.0);
  std::vector<double> xi(m);
  for (size_t i = 0; i < X.size(); ++i) {
    const double p = Sigmoid(Margin(th, X[i]));
    const double r = p - y[i];
    const double w = std::max(p * (1 - p), 1e-12);
    xi[0] = 1;
    std::copy(X[i].begin(), X[i].end(), xi.begin() + 1);
    for (size_t a = 0; a < m; ++a) {
      g[a] += r * xi[a];
      const double wa = w * xi[a];
      double* row = &H[a * m];
      for (size_t b = 0; b <= a; ++b) row[b] += wa * xi[b];
    }
  }
  g[0] += kInterceptPenalty * th[0];
  H[0] += kInterceptPenalty;
  for (size_t j = 1; j < m; ++j) {
    g[j] += lambda * th[j];
    H[j * m + j] += lambda;
  }
}

}  // namespace

double Sigmoid(double z) {
  if (z >= 0) return 1 / (1 + std::exp(-z));
  const double e = std::exp(z);
  return e / (1 + e);
}

double Margin(std::span<const double> theta, std::span<const double> x) {
  double z = theta.empty() ? 0 : theta[0];
  for (size_t j = 0; j < x.size() && j + 1 < theta.size(); ++j) z += theta[j + 1] * x[j];
  return z;
}

NewtonFit FitNewton(std::span<const std::vector<double>> X, std::span<const double> y, const NewtonOptions& o,
                    std::span<const double> start) {
  const size_t m = (X.empty() ? 0 : X.front().size()) + 1;
  NewtonFit fit;
  fit.theta.assign(m, 0.0);
  if (start.size() == m) fit.theta.assign(start.begin(), start.end());
  if (X.empty() || y.size() < X.size()) return fit;
  const double n = static_cast<double>(X.size());
  std::vector<double> g(m), H(m * m), step(m), trial(m);
  double f = Objective(X, y, fit.theta, o.penalty);
  for (int it = 0; it <= o.maxIterations; ++it) {
    Derivatives(X, y, fit.theta, o.penalty, g, H);
    double gmax = 0;
    for (double v : g) gmax = std::max(gmax, std::fabs(v));
    fit.gradient = gmax / n;
    fit.iterations = it;
    if (fit.gradient <= o.tolerance) {
      fit.converged = true;
      break;
    }
    if (it == o.maxIterations) break;
    step = g;
    // With a positive penalty the Hessian is positive definite; should rounding
    // spoil it, a plain gradient step still descends.
    if (!CholeskySolve(H, step, m))
      for (double& v : step) v = g[&v - step.data()] / n;
    double slope = 0;
    for (size_t a = 0; a < m; ++a) slope += g[a] * step[a];
    bool moved = false;
    double t = 1;
    for (int k = 0; k < kHalvings && !moved; ++k, t /= 2) {
      for (size_t a = 0; a < m; ++a) trial[a] = fit.theta[a] - t * step[a];
      const double ft = Objective(X, y, trial, o.penalty);
      if (ft <= f - 1e-4 * t * slope) {
        fit.theta = trial;
        f = ft;
        moved = true;
      }
    }
    // No decrease is possible at machine precision: θ is as good as it gets.
    if (!moved) {
      fit.converged = true;
      break;
    }
  }
  return fit;
}

}  // namespace zolt::engine::logistic
