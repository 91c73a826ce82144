#pragma once
// Activation functions of the feed-forward network, by their numeric codes as
// they appear in network dumps.
#include <span>
#include <vector>

namespace zolt::engine::neural {

using ActivationType = int;
inline constexpr ActivationType ActivationNone = 0;
inline constexpr ActivationType ActivationSigmoid = 1;
inline constexpr ActivationType ActivationTanh = 2;
inline constexpr ActivationType ActivationReLU = 3;
inline constexpr ActivationType ActivationLinear = 4;
// Neurons compute linearly; the layer then replaces its values by their softmax.
inline constexpr ActivationType ActivationSoftmax = 5;

bool KnownActivation(ActivationType a);
// f(x) for one neuron; softmax, none and unknown codes are the identity.
double Activate(ActivationType a, double x);

double Sigmoid(double x);
double Tanh(double x);
double ReLU(double x);

// exp(v - max) / Σ exp(v - max); an empty list gives an empty list.
std::vector<double> Softmax(std::span<const double> values);

}  // namespace zolt::engine::neural
