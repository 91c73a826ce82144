/*
 * Fits the constants of an expression tree so that a + b * tree(x) matches y in least squares,
 * with a and b always solved in closed form. A forward-mode pass evaluates the tree together with
 * the derivative of its value with respect to every constant, taking its buffers from a per-thread
 * pool. Each Levenberg–Marquardt iteration builds the normal equations over the constants plus a
 * and b, solves them with damping and accepts a step only when refitting the line over the new
 * values lowers the sum of squares. The damping factor is kept across iterations.
 */
#include "engine/gp/constfit.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace zolt::engine::gp {

namespace {

// One forward-mode pass. Constants of a subtree are consecutive in pre-order,
// so a node's derivatives are the rows [first, end) of the Jacobian, which the
// node scales in place by its own derivative (the chain rule); operands'
// rows are disjoint and need no copies.
class JacobianPass {
 public:
  // jac must hold n doubles per constant in the tree; X and the pool are held by reference and
  // must outlive the pass.
  JacobianPass(std::span<const double> consts, const Columns& X, size_t n, double* jac, BufferPool& pool)
      : consts_(consts), X_(X), n_(n), jac_(jac), pool_(pool) {}

  // The node's values in a buffer of the pool (the caller releases it);
  // null when the tree holds a node this pass does not know.
  double* Node(const Operator& op) {
    switch (op.Kind()) {
      case OpKind::Const: return Constant();
      case OpKind::Var: return Variable(op.Index());
      default: break;
    }
    // Constants are numbered in visit order, so first is the index of this subtree's first
    // constant.
    const size_t first = next_;
    if (op.Arity() == 1) {
      double* a = Node(*op.Child(0));
      if (!a) return nullptr;
      // After the child returns, rows [first, next_) are exactly the child's constants.
      return Unary(op.Kind(), a, first, next_) ? a : Fail(a);
    }
    if (op.Arity() == 2) {
      double* a = Node(*op.Child(0));
      if (!a) return nullptr;
      // mid separates the left operand's constants from the right operand's.
      const size_t mid = next_;
      double* b = Node(*op.Child(1));
      if (!b) return Fail(a);
      const bool ok = Binary(op.Kind(), a, b, first, mid, next_);
      pool_.Release(b);
      return ok ? a : Fail(a);
    }
    // Where the condition is positive the third child is chosen, otherwise the second,
    // elementwise.
    if (op.Kind() == OpKind::If) {
      double* c = Node(*op.Child(0));
      if (!c) return nullptr;
      const size_t lower = next_;
      double* l = Node(*op.Child(1));
      if (!l) return Fail(c);
      const size_t upper = next_;
      double* u = Node(*op.Child(2));
      if (!u) {
        pool_.Release(c);
        return Fail(l);
      }
      // The condition only selects a branch, so its constants get zero derivative.
      for (size_t j = first; j < lower; ++j) std::fill(Row(j), Row(j) + n_, 0.0);
      for (size_t j = lower; j < upper; ++j) {
        double* r = Row(j);
        // Rows of the second child are zeroed where it is not selected (c > 0); the loop below
        // zeroes the third child's rows where c <= 0.
        for (size_t i = 0; i < n_; ++i) r[i] = c[i] > 0.0 ? 0.0 : r[i];
      }
      for (size_t j = upper; j < next_; ++j) {
        double* r = Row(j);
        for (size_t i = 0; i < n_; ++i) r[i] = c[i] > 0.0 ? r[i] : 0.0;
      }
      for (size_t i = 0; i < n_; ++i) l[i] = c[i] > 0.0 ? u[i] : l[i];
      pool_.Release(c);
      pool_.Release(u);
      return l;
    }
    // Any other kind or arity yields null, and every caller above releases its buffers and passes
    // the null up.
    return nullptr;
  }

  size_t Constants() const { return next_; }

 private:
  double* Row(size_t j) { return jac_ + j * n_; }

  double* Fail(double* buffer) {
    pool_.Release(buffer);
    return nullptr;
  }

  double* Constant() {
    const size_t j = next_++;
    // Constants beyond consts_ evaluate as 0; the row is seeded with 1 because a constant's
    // derivative with respect to itself is 1.
    const double v = j < consts_.size() ? consts_[j] : 0.0;
    std::fill(Row(j), Row(j) + n_, 1.0);
    double* r = pool_.Acquire(n_);
    std::fill(r, r + n_, v);
    return r;
  }

  double* Variable(uint64_t col) {
    double* r = pool_.Acquire(n_);
    // A missing column, or rows past a short column, read as NaN.
    const size_t have = col < X_.size() ? std::min(n_, X_[col].size()) : 0;
    if (have) std::memcpy(r, X_[col].data(), have * sizeof(double));
    std::fill(r + have, r + n_, std::nan(""));
    return r;
  }

  // Rows [first, end) times the factor of each row.
  void Scale(size_t first, size_t end, const double* factor) {
    for (size_t j = first; j < end; ++j) {
      double* r = Row(j);
      for (size_t i = 0; i < n_; ++i) r[i] *= factor[i];
    }
  }

  void Negate(size_t first, size_t end) {
    for (size_t j = first; j < end; ++j) {
      double* r = Row(j);
      for (size_t i = 0; i < n_; ++i) r[i] = -r[i];
    }
  }

  // f(a) in place, its derivative scaling rows [first, end).
  bool Unary(OpKind kind, double* a, size_t first, size_t end) {
    const bool rows = end > first;
    // The scratch vector is per thread and used only within this call, which makes no recursive
    // calls, so no nested pass overwrites it.
    thread_local std::vector<double> d;
    d.resize(n_);
    switch (kind) {
      // A derivative of -1 only needs the rows negated, so Neg returns without the shared scaling
      // step.
      case OpKind::Neg:
        Negate(first, end);
        for (size_t i = 0; i < n_; ++i) a[i] = -a[i];
        return true;
      case OpKind::Abs:
        for (size_t i = 0; i < n_; ++i) d[i] = a[i] > 0 ? 1.0 : a[i] < 0 ? -1.0 : 0.0;
        for (size_t i = 0; i < n_; ++i) a[i] = std::fabs(a[i]);
        break;
      case OpKind::Square:
        for (size_t i = 0; i < n_; ++i) d[i] = 2 * a[i];
        for (size_t i = 0; i < n_; ++i) a[i] = a[i] * a[i];
        break;
      case OpKind::Sin:
        for (size_t i = 0; i < n_; ++i) d[i] = std::cos(a[i]);
        for (size_t i = 0; i < n_; ++i) a[i] = std::sin(a[i]);
        break;
      case OpKind::Cos:
        for (size_t i = 0; i < n_; ++i) d[i] = -std::sin(a[i]);
        for (size_t i = 0; i < n_; ++i) a[i] = std::cos(a[i]);
        break;
      case OpKind::Inv:
        for (size_t i = 0; i < n_; ++i) {
          // The inverse of 0 is taken as 1, with a flat derivative there.
          const double q = a[i] == 0.0 ? 1.0 : 1.0 / a[i];
          d[i] = a[i] == 0.0 ? 0.0 : -q * q;
          a[i] = q;
        }
        break;
      case OpKind::Cube:
        for (size_t i = 0; i < n_; ++i) d[i] = 3 * a[i] * a[i];
        for (size_t i = 0; i < n_; ++i) a[i] = a[i] * a[i] * a[i];
        break;
      case OpKind::Exp:
        // The value is computed first because exp is its own derivative.
        for (size_t i = 0; i < n_; ++i) a[i] = std::exp(a[i]);
        for (size_t i = 0; i < n_; ++i) d[i] = a[i];
        break;
      case OpKind::Log:
        // log|a|, 0 where a is 0 (and flat there).
        for (size_t i = 0; i < n_; ++i) {
          // d log|a| / da is 1/a for either sign of a.
          d[i] = a[i] == 0.0 ? 0.0 : 1.0 / a[i];
          a[i] = a[i] == 0.0 ? 0.0 : std::log(std::fabs(a[i]));
        }
        break;
      case OpKind::Sqrt:
        for (size_t i = 0; i < n_; ++i) {
          const double s = std::sqrt(std::fabs(a[i]));
          // d sqrt|a| / da = sign(a) / (2 sqrt|a|), with 0 taken at a = 0.
          d[i] = s > 0.0 ? (a[i] > 0.0 ? 0.5 : -0.5) / s : 0.0;
          a[i] = s;
        }
        break;
      default: return false;
    }
    if (rows) Scale(first, end, d.data());
    return true;
  }

  bool Binary(OpKind kind, double* a, const double* b, size_t first, size_t mid, size_t end) {
    thread_local std::vector<double> d;
    d.resize(n_);
    switch (kind) {
      case OpKind::Add:
        // Addition passes both operands' derivative rows through unchanged.
        for (size_t i = 0; i < n_; ++i) a[i] += b[i];
        return true;
      case OpKind::Sub:
        Negate(mid, end);
        for (size_t i = 0; i < n_; ++i) a[i] -= b[i];
        return true;
      case OpKind::Mul:
        // Product rule: left rows times b and right rows times a, both done before a is
        // overwritten with the product.
        Scale(first, mid, b);
        Scale(mid, end, a);
        for (size_t i = 0; i < n_; ++i) a[i] *= b[i];
        return true;
      case OpKind::Div: {
        // Where the divisor is exactly 0 the quotient is the constant 1.
        for (size_t i = 0; i < n_; ++i) d[i] = b[i] == 0.0 ? 0.0 : 1.0 / b[i];
        // d(a/b)/da = 1/b and d(a/b)/db = -a/b^2; both use the original a, which is overwritten
        // last.
        Scale(first, mid, d.data());
        for (size_t i = 0; i < n_; ++i) d[i] = b[i] == 0.0 ? 0.0 : -a[i] / (b[i] * b[i]);
        Scale(mid, end, d.data());
        for (size_t i = 0; i < n_; ++i) a[i] = b[i] == 0.0 ? 1.0 : a[i] / b[i];
        return true;
      }
      case OpKind::Max:
      case OpKind::Min: {
        const bool max = kind == OpKind::Max;
        // d is 1 where b wins and ties go to a. For Max with a = 2 and b = 3: the right rows are
        // kept, the flipped d of 0 zeroes the left rows, and a becomes 3.
        for (size_t i = 0; i < n_; ++i) d[i] = (max ? b[i] > a[i] : b[i] < a[i]) ? 1.0 : 0.0;
        Scale(mid, end, d.data());
        for (size_t i = 0; i < n_; ++i) d[i] = 1.0 - d[i];
        Scale(first, mid, d.data());
        for (size_t i = 0; i < n_; ++i) a[i] = d[i] == 0.0 ? b[i] : a[i];
        return true;
      }
      default: return false;
    }
  }

  std::span<const double> consts_;
  const Columns& X_;
  size_t n_;
  double* jac_;
  BufferPool& pool_;
  size_t next_ = 0;
};

// The line y ≈ a + b f and its residual sum of squares.
struct LineFit {
  double a = 0, b = 0, sse = 0;
};

// The least-squares line through y over the values f, and its sum of squares
// (infinite when a value is not finite).
LineFit FitLineSSE(const double* f, std::span<const double> y) {
  const size_t n = y.size();
  double sf = 0, sy = 0;
  for (size_t i = 0; i < n; ++i) {
    sf += f[i];
    sy += y[i];
  }
  // n must be positive; FitConstants returns before calling this when y is empty.
  const double mf = sf / static_cast<double>(n), my = sy / static_cast<double>(n);
  double sff = 0, sfy = 0, syy = 0;
  for (size_t i = 0; i < n; ++i) {
    const double df = f[i] - mf, dy = y[i] - my;
    sff += df * df;
    sfy += df * dy;
    syy += dy * dy;
  }
  LineFit out;
  if (!std::isfinite(sff) || !std::isfinite(sfy)) {
    out.sse = std::numeric_limits<double>::infinity();
    return out;
  }
  // When f is nearly flat, b is 0 and a is the mean of y, so sse equals syy.
  out.b = sff > 1e-300 * static_cast<double>(n) ? sfy / sff : 0.0;
  out.a = my - out.b * mf;
  // The residual after projecting y onto f; the max with 0 absorbs round-off. With f = y this
  // gives b = 1 and sse = 0.
  out.sse = std::max(0.0, syy - out.b * sfy);
  return out;
}

// Solves (A + lambda diag A) x = g for a symmetric m x m A by Cholesky;
// false when the damped matrix is not positive definite.
bool SolveDamped(const std::vector<double>& A, const std::vector<double>& g, size_t m, double lambda,
                 std::vector<double>& x) {
  thread_local std::vector<double> L;
  L.assign(m * m, 0.0);
  double scale = 0;
  for (size_t j = 0; j < m; ++j) scale = std::max(scale, A[j * m + j]);
  // floor keeps a zero diagonal entry damped, and adding it on top of the damping keeps the
  // diagonal positive even when lambda is 0.
  const double floor = 1e-15 * std::max(scale, 1e-300);
  for (size_t j = 0; j < m; ++j) {
    for (size_t k = 0; k <= j; ++k) {
      double s = A[j * m + k];
      if (j == k) s += lambda * std::max(A[j * m + j], floor) + floor;
      for (size_t p = 0; p < k; ++p) s -= L[j * m + p] * L[k * m + p];
      if (j == k) {
        // Written as !(s > 0) so that a NaN pivot also fails.
        if (!(s > 0)) return false;
        L[j * m + j] = std::sqrt(s);
      } else {
        L[j * m + k] = s / L[k * m + k];
      }
    }
  }
  x.assign(m, 0.0);
  // Forward substitution solves L u = g; the loop below then solves L^T x = u.
  for (size_t j = 0; j < m; ++j) {
    double s = g[j];
    for (size_t p = 0; p < j; ++p) s -= L[j * m + p] * x[p];
    x[j] = s / L[j * m + j];
  }
  for (size_t j = m; j-- > 0;) {
    double s = x[j];
    for (size_t p = j + 1; p < m; ++p) s -= L[p * m + j] * x[p];
    x[j] = s / L[j * m + j];
  }
  for (double v : x)
    if (!std::isfinite(v)) return false;
  return true;
}

}  // namespace

// value needs n doubles and jac needs n per constant; on false their contents are partial.
bool EvalWithJacobian(const Operator& root, std::span<const double> consts, const Columns& X, size_t n,
                      double* value, double* jac) {
  BufferPool& pool = BufferPool::ForThread();
  JacobianPass pass(consts, X, n, jac, pool);
  double* v = pass.Node(root);
  if (!v) return false;
  // The result buffer belongs to the pool, so it is copied out before being released.
  std::memcpy(value, v, n * sizeof(double));
  pool.Release(v);
  return true;
}

ConstFit FitConstants(const Operator& tree, std::span<const double> start, const Columns& X,
                      std::span<const double> y, const ConstFitSettings& settings) {
  const size_t n = y.size();
  const size_t k = start.size();
  // The unknowns are the k constants plus a and b.
  const size_t m = k + 2;
  ConstFit out;
  out.consts.assign(start.begin(), start.end());
  BufferPool& pool = BufferPool::ForThread();
  // With no rows the start constants are returned, with a, b and sse left at 0 and no evaluation
  // done.
  if (n == 0) return out;

  PooledBuffer f(pool.Acquire(n), pool);
  // At least n doubles are taken even when there are no constants.
  PooledBuffer jac(pool.Acquire(std::max<size_t>(k, 1) * n), pool);
  {
    PooledBuffer v(tree.EvalPooledWith(out.consts, X, n, pool), pool);
    std::memcpy(f.data(), v.data(), n * sizeof(double));
    ++out.evaluations;
  }
  LineFit line = FitLineSSE(f.data(), y);
  out.a = line.a;
  out.b = line.b;
  out.sse = line.sse;
  // Without constants only the line fit applies; an infinite sse means the start values cannot be
  // used.
  if (k == 0 || !std::isfinite(out.sse)) return out;

  std::vector<double> A(m * m), g(m), col(m), step, trial(k);
  // On success lambda is multiplied by 0.03 (never below 1e-9); on failure it is multiplied by 10.
  double lambda = 1e-3;
  for (unsigned it = 0; it < settings.MaxIterations && out.sse > 0; ++it) {
    // This also overwrites f with the values at the current constants, which the residuals below
    // use.
    if (!EvalWithJacobian(tree, out.consts, X, n, f.data(), jac.data())) return out;
    ++out.evaluations;
    // Normal equations of the residual y - a - b f over (consts, a, b):
    // column j < k is b df/dc_j, then 1, then f.
    std::fill(A.begin(), A.end(), 0.0);
    std::fill(g.begin(), g.end(), 0.0);
    const double* J = jac.data();
    for (size_t i = 0; i < n; ++i) {
      const double r = y[i] - out.a - out.b * f.data()[i];
      // d(a + b f)/dc_j = b df/dc_j, so each constant's column is scaled by b.
      for (size_t j = 0; j < k; ++j) col[j] = out.b * J[j * n + i];
      col[k] = 1.0;
      col[k + 1] = f.data()[i];
      for (size_t j = 0; j < m; ++j) {
        g[j] += col[j] * r;
        // Only the lower triangle is accumulated; the loop below mirrors it.
        for (size_t q = 0; q <= j; ++q) A[j * m + q] += col[j] * col[q];
      }
    }
    for (size_t j = 0; j < m; ++j)
      for (size_t q = 0; q < j; ++q) A[q * m + j] = A[j * m + q];
    bool accepted = false;
    // A generation gets at most 6 tries, so lambda can grow by up to a factor of 10^6 before it
    // gives up.
    for (int attempt = 0; attempt < 6 && !accepted; ++attempt) {
      if (!SolveDamped(A, g, m, lambda, step)) {
        lambda *= 10;
        continue;
      }
      // Step entries k and k+1, for a and b, are dropped because the line is refitted exactly over
      // the trial values.
      for (size_t j = 0; j < k; ++j) trial[j] = out.consts[j] + step[j];
      PooledBuffer v(tree.EvalPooledWith(trial, X, n, pool), pool);
      ++out.evaluations;
      const LineFit next = FitLineSSE(v.data(), y);
      if (next.sse < out.sse) {
        // Relative gain: an sse falling from 10 to 9.99 gives 0.001, and a gain below RelTol ends
        // the fit after keeping the step.
        const double gain = (out.sse - next.sse) / out.sse;
        out.consts = trial;
        out.a = next.a;
        out.b = next.b;
        out.sse = next.sse;
        out.improved = true;
        accepted = true;
        lambda = std::max(lambda * 0.03, 1e-9);
        if (gain < settings.RelTol) return out;
      } else {
        lambda *= 10;
      }
    }
    // No damping gave an improvement, so the current constants are returned as the best found.
    if (!accepted) return out;
  }
  return out;
}

}  // namespace zolt::engine::gp
