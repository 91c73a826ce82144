/*
 * Scalar activations and the layer-wide softmax used by the network's neurons; Activate picks a
 * function by its numeric code and falls back to the identity.
 */
#include "engine/neural/activation.h"

#include <algorithm>
#include <cmath>

namespace zolt::engine::neural {

bool KnownActivation(ActivationType a) { return a >= ActivationNone && a <= ActivationSoftmax; }

double Sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

double Tanh(double x) {
  const double e = std::exp(-2.0 * x);
  // For very negative x the exponential overflows and the quotient would be
  // inf/inf; the limit is -1.
  if (std::isinf(e)) return -1.0;
  return (1.0 - e) / (1.0 + e);
}

double ReLU(double x) { return std::max(x, 0.0); }

double Activate(ActivationType a, double x) {
  switch (a) {
    case ActivationSigmoid: return Sigmoid(x);
    case ActivationTanh: return Tanh(x);
    case ActivationReLU: return ReLU(x);
    default: return x;
  }
}

std::vector<double> Softmax(std::span<const double> values) {
  std::vector<double> out(values.begin(), values.end());
  if (out.empty()) return out;
  // Subtracting the largest value keeps every exponent at or below zero, so exp cannot overflow;
  // e.g. {1000, 1001} becomes {-1, 0} and gives about 0.27 and 0.73.
  const double top = *std::max_element(out.begin(), out.end());
  double sum = 0;
  for (double& v : out) {
    v = std::exp(v - top);
    sum += v;
  }
  for (double& v : out) v /= sum;
  return out;
}

}  // namespace zolt::engine::neural
