#pragma once
// Feed-forward network made of layers of neurons joined by weighted synapses.
// Networks are built from a shape (`NewNeural`) or from a dump of a trained
// network (`FromDump`, `Unmarshal`) and predict one row at a time.
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/neural/activation.h"
#include "platform/error.h"

namespace zolt::engine::neural {

using ModeType = int;
inline constexpr ModeType ModeDefault = 0;
inline constexpr ModeType ModeMultiClass = 1;
inline constexpr ModeType ModeRegression = 2;
inline constexpr ModeType ModeBinary = 3;
inline constexpr ModeType ModeMultiLabel = 4;

using LossType = int;
inline constexpr LossType LossNone = 0;
inline constexpr LossType LossCrossEntropy = 1;        // "CE"
inline constexpr LossType LossBinaryCrossEntropy = 2;  // "BinCE"
inline constexpr LossType LossMeanSquared = 3;         // "MSE"

// Draws one initial weight.
using WeightInitializer = std::function<double()>;
// (u − 0.5) × 0.5 with u uniform in [0, 1) from the process-wide generator.
double UniformWeight();

struct Config {
  int Inputs = 0;
  // Neurons per layer, first hidden layer first, output layer last.
  std::vector<int> Layout;
  ActivationType Activation = ActivationNone;
  ModeType Mode = ModeDefault;
  WeightInitializer Weight;  // not part of a dump; empty means UniformWeight
  LossType Loss = LossNone;
  bool Bias = false;
};

// A trained network as stored: Weights[i][j][k] is the weight of the k-th
// incoming synapse of neuron j in layer i (bias synapse last).
struct Dump {
  Config config;
  std::vector<std::vector<std::vector<double>>> Weights;
};

struct Synapse {
  double Weight = 0;
  double In = 0;
  double Out = 0;
  bool IsBias = false;
};

struct Neuron {
  ActivationType A = ActivationNone;
  std::vector<Synapse*> In;
  std::vector<Synapse*> Out;
  double Value = 0;
};

struct Layer {
  std::vector<Neuron*> Neurons;
  ActivationType A = ActivationNone;
};

// Owns its neurons and synapses; movable, not copyable (the records point at
// each other).
class Neural {
 public:
  Neural() = default;
  Neural(Neural&&) = default;
  Neural& operator=(Neural&&) = default;
  Neural(const Neural&) = delete;
  Neural& operator=(const Neural&) = delete;

  std::vector<Layer> Layers;
  std::vector<std::vector<Synapse*>> Biases;  // bias synapses of each layer
  Config config;

  // Feeds one row through the network, leaving every neuron's Value set.
  platform::Error Forward(std::span<const double> input);
  // Forward, then the Values of the output neurons in order.
  platform::Result<std::vector<double>> Predict(std::span<const double> input);
  // The same computation as Predict without touching the network's state, so
  // one network can serve concurrent callers.
  platform::Result<std::vector<double>> Evaluate(std::span<const double> input) const;

  // Each layer's weight matrix, one layer per line.
  std::string String() const;
  // The weights in dump form.
  Dump ToDump() const;

 private:
  friend platform::Result<Neural> Build(Config c, bool draw);
  // Reserved to their final sizes before the records are created, so the
  // pointers between them stay valid (and moving the network keeps them).
  std::vector<Synapse> synapses_;
  std::vector<Neuron> neurons_;
};

// Fills the defaults of a shape: Activation none → sigmoid; Loss none → the mode's default.
Config WithDefaults(Config c);
// Activation of the output layer for a shape.
ActivationType OutputActivation(const Config& c);

// A network of the given shape with weights drawn from the initializer.
platform::Result<Neural> NewNeural(Config c);
// The network a dump describes. Fails when the shape is invalid or the dump
// has fewer weights than the network has synapses.
platform::Result<Neural> FromDump(const Dump& d);
// Reads a dump from its JSON text.
platform::Result<Dump> ParseDump(std::string_view text);
// ParseDump followed by FromDump.
platform::Result<Neural> Unmarshal(std::string_view text);
// The same; `textForm` receives the layout of Neural::String() with every
// weight written as the dump wrote it (cheap to produce while loading).
platform::Result<Neural> Unmarshal(std::string_view text, std::string* textForm);
// JSON text of a dump ({"Config":{...},"Weights":[...]}).
std::string Marshal(const Dump& d);

}  // namespace zolt::engine::neural
