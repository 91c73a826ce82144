/*
 * Minimises a function of real variables by sampling each generation's points around a moving mean
 * and ranking them. Each generation draws all offspring first, evaluates them (optionally
 * concurrently), folds any new best into the result, then recombines the best half to move the
 * mean and update the two evolution paths, the covariance, its Cholesky factor and the step size.
 * The mean, sigma, C, A and both paths carry over between generations, and the loop ends at the
 * first stopping test that fires, recording its reason in Status.
 */
#include "engine/gp/cmaes.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include <tbb/parallel_for.h>
#include <Eigen/Cholesky>
#include <Eigen/Core>

#include "platform/random.h"
#include "platform/progress.h"

namespace zolt::engine::gp {

namespace {

// NaN fails every comparison and would break the sort's ordering, so it is turned into +infinity
// and ranks as the worst value.
double Clean(double v) { return std::isnan(v) ? std::numeric_limits<double>::infinity() : v; }

}  // namespace

// (mu/mu_w, lambda)-CMA-ES with the covariance kept through its Cholesky
// factor A (C = A A^T): samples are x = m + sigma * A z with z ~ N(0, I), so
// the conjugate evolution path can use the weighted mean of the z's directly
// instead of C^(-1/2).
platform::Result<CMAESResult> MinimizeCMAES(const std::function<double(const std::vector<double>&)>& f,
                                            const std::vector<double>& x0, const CMAESSettings& s) {
  platform::Result<CMAESResult> out;
  const int n = static_cast<int>(x0.size());
  if (n == 0) {
    out.err = platform::Error::Of("CMA-ES needs at least one variable");
    return out;
  }
  if (s.PopSize < 0 || s.InitStepSize < 0 || !std::isfinite(s.InitStepSize)) {
    out.err = platform::Error::Of("CMA-ES settings must not be negative");
    return out;
  }
  const double dn = n;
  // For n = 2: lambda = 4 + floor(3 * 0.693) = 6 and mu = 3.
  const int lambda = s.PopSize > 0 ? s.PopSize : 4 + static_cast<int>(std::floor(3 * std::log(dn)));
  const int mu = std::max(1, lambda / 2);

  // Recombination weights, log-decreasing, summing to 1.
  Eigen::VectorXd w(mu);
  // Every weight is positive because log(mu + 0.5) exceeds log(i + 1) for all i < mu, so mueff
  // lies between 1 and mu.
  for (int i = 0; i < mu; ++i) w[i] = std::log(mu + 0.5) - std::log(i + 1.0);
  w /= w.sum();
  const double mueff = 1.0 / w.squaredNorm();

  const double cs = (mueff + 2) / (dn + mueff + 5);
  const double ds = 1 + 2 * std::max(0.0, std::sqrt((mueff - 1) / (dn + 1)) - 1) + cs;
  const double cc = (4 + mueff / dn) / (dn + 4 + 2 * mueff / dn);
  const double c1 = 2 / ((dn + 1.3) * (dn + 1.3) + mueff);
  const double cmu = std::min(1 - c1, 2 * (mueff - 2 + 1 / mueff) / ((dn + 2) * (dn + 2) + mueff));
  const double chiN = std::sqrt(dn) * (1 - 1 / (4 * dn) + 1 / (21 * dn * dn));
  // A StopLogDet of exactly 0 selects the default, so 0 itself cannot be asked for as a threshold.
  const double stopLogDet = s.StopLogDet != 0 ? s.StopLogDet : dn * std::log(1e-16);
  // For n = 2 and lambda = 6 this is 10 + ceil(10) = 20 generations without improvement.
  const int stallLimit =
      s.FunctionIterations > 0 ? s.FunctionIterations : 10 + static_cast<int>(std::ceil(30 * dn / lambda));

  platform::Rng rng(s.Seed);
  Eigen::VectorXd mean = Eigen::Map<const Eigen::VectorXd>(x0.data(), n);
  double sigma = s.InitStepSize > 0 ? s.InitStepSize : 0.5;
  // The step tolerance is relative to the starting sigma; a StepTol of 0 switches that test off.
  const double stepTol = s.StepTol * sigma;
  Eigen::MatrixXd C = Eigen::MatrixXd::Identity(n, n);
  Eigen::MatrixXd A = Eigen::MatrixXd::Identity(n, n);
  Eigen::VectorXd ps = Eigen::VectorXd::Zero(n), pc = Eigen::VectorXd::Zero(n);

  CMAESResult& res = out.value;
  res.X = x0;
  // The start counts as one evaluation, so the evaluation budget below includes it.
  res.F = Clean(f(x0));
  res.Evaluations = 1;

  Eigen::MatrixXd Z(n, lambda), Y(n, lambda), X(n, lambda);
  std::vector<double> fit(static_cast<size_t>(lambda));
  std::vector<int> order(static_cast<size_t>(lambda));
  double lastBest = res.F;
  int stale = 0;
  res.Status = "iterations";

  for (int gen = 1;; ++gen) {
    if (platform::progress::StopRequested()) {
      res.Status = "stopped";
      break;
    }
    if (s.MaxIterations > 0 && gen > s.MaxIterations) {
      res.Status = "iterations";
      break;
    }
    // Checked before sampling, so a run never goes past MaxEvaluations.
    if (s.MaxEvaluations > 0 && res.Evaluations + lambda > s.MaxEvaluations) {
      res.Status = "evaluations";
      break;
    }
    res.Iterations = gen;
    for (int k = 0; k < lambda; ++k) {
      // All random draws happen here, before any evaluation, so the random sequence does not
      // depend on Parallel.
      for (int i = 0; i < n; ++i) Z(i, k) = rng.NormFloat64();
      Y.col(k) = A.triangularView<Eigen::Lower>() * Z.col(k);
      for (int i = 0; i < n; ++i) X(i, k) = mean[i] + sigma * Y(i, k);
    }
    // Each call writes only its own slot of fit, so concurrent calls do not share results.
    auto evaluate = [&](int k) {
      std::vector<double> xk(X.col(k).data(), X.col(k).data() + n);
      fit[static_cast<size_t>(k)] = Clean(f(xk));
    };
    if (s.Parallel) {
      tbb::parallel_for(0, lambda, evaluate);
    } else {
      for (int k = 0; k < lambda; ++k) evaluate(k);
    }
    res.Evaluations += lambda;
    for (int k = 0; k < lambda; ++k) {
      // Strict < keeps the earliest sample among equal values, so parallel and sequential runs
      // choose the same best.
      if (fit[static_cast<size_t>(k)] < res.F) {
        res.F = fit[static_cast<size_t>(k)];
        res.X.assign(X.col(k).data(), X.col(k).data() + n);
      }
    }
    std::iota(order.begin(), order.end(), 0);
    // A stable sort breaks ties by sample index, keeping the ranking deterministic.
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return fit[static_cast<size_t>(a)] < fit[static_cast<size_t>(b)]; });

    Eigen::VectorXd zw = Eigen::VectorXd::Zero(n), yw = Eigen::VectorXd::Zero(n);
    for (int i = 0; i < mu; ++i) {
      zw += w[i] * Z.col(order[static_cast<size_t>(i)]);
      yw += w[i] * Y.col(order[static_cast<size_t>(i)]);
    }
    mean += sigma * yw;

    // Because y = A z, the z's weighted mean is already the whitened step, so no inverse square
    // root of C is needed.
    ps = (1 - cs) * ps + std::sqrt(cs * (2 - cs) * mueff) * zw;
    const double psNorm = ps.norm();
    // hsig is 0 when ps is unusually long; the sqrt term corrects for ps having started at zero in
    // early generations.
    const double hsig = psNorm / std::sqrt(1 - std::pow(1 - cs, 2.0 * gen)) < (1.4 + 2 / (dn + 1)) * chiN ? 1.0 : 0.0;
    pc = (1 - cc) * pc + hsig * std::sqrt(cc * (2 - cc) * mueff) * yw;

    Eigen::MatrixXd rankMu = Eigen::MatrixXd::Zero(n, n);
    for (int i = 0; i < mu; ++i) {
      const auto y = Y.col(order[static_cast<size_t>(i)]);
      rankMu.noalias() += w[i] * y * y.transpose();
    }
    // When hsig is 0 the (1 - hsig) term restores the variance that the stalled pc update would
    // otherwise lose.
    C = (1 - c1 - cmu) * C + c1 * (pc * pc.transpose() + (1 - hsig) * cc * (2 - cc) * C) + cmu * rankMu;
    // Round-off leaves C slightly asymmetric; averaging it with its transpose keeps the
    // factorisation consistent.
    C = 0.5 * (C + C.transpose());
    // sigma grows when ps is longer than the expected length chiN of a standard normal vector and
    // shrinks when it is shorter.
    sigma *= std::exp((cs / ds) * (psNorm / chiN - 1));

    Eigen::LLT<Eigen::MatrixXd> llt(C);
    if (llt.info() != Eigen::Success || !std::isfinite(sigma) || sigma <= 0) {
      // The distribution has degenerated numerically: nothing more to learn.
      res.Status = "logdet";
      break;
    }
    A = llt.matrixL();
    // log det(sigma^2 C) = 2 n log sigma + 2 * sum of log of the Cholesky diagonal.
    double logDet = 2 * dn * std::log(sigma);
    for (int i = 0; i < n; ++i) logDet += 2 * std::log(A(i, i));
    if (logDet < stopLogDet) {
      res.Status = "logdet";
      break;
    }

    // The search no longer moves in any coordinate.
    if (stepTol > 0) {
      double widest = 0;
      for (int i = 0; i < n; ++i) widest = std::max({widest, std::sqrt(C(i, i)), std::fabs(pc[i])});
      if (sigma * widest < stepTol) {
        res.Status = "step";
        break;
      }
    }

    // Stagnation of the best value found so far.
    const double tol = s.FunctionTol + s.RelFunctionTol * std::fabs(lastBest);
    // With lastBest infinite, tol becomes infinite or NaN, so the plain difference test can never
    // pass; the second clause resets the count at the first finite value.
    if (lastBest - res.F > tol || (std::isinf(lastBest) && std::isfinite(res.F))) {
      lastBest = res.F;
      stale = 0;
    } else if (++stale >= stallLimit) {
      res.Status = "function";
      break;
    }
  }
  return out;
}

}  // namespace zolt::engine::gp
