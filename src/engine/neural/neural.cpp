/*
 * Builds feed-forward networks and runs them. Build turns a Config into flat arrays of neurons and
 * synapses and wires each neuron's incoming synapses in a fixed order: inputs or previous-layer
 * neurons first, then bias. Forward, Evaluate, String, ToDump and FromDump all index by that
 * order. NewNeural draws fresh weights, while FromDump checks that a dump covers the shape, builds
 * with zero weights and copies the dump's weights in. Forward keeps intermediate values in the
 * synapses and neurons; Evaluate recomputes them in local vectors and leaves the network
 * unchanged.
 */
#include "engine/neural/neural.h"

#include <limits>
#include <utility>

#include "platform/numfmt.h"
#include "platform/random.h"

namespace zolt::engine::neural {
namespace {

using platform::Error;
using platform::Result;

// Upper bound on the synapses of a network built from a shape alone; a dump
// is bounded by the weights it carries.
constexpr size_t kMaxSynapses = size_t{1} << 26;

// With Bias set, every layer gets a bias synapse except the output layer of a regression network.
bool HasBias(const Config& c, size_t layer, size_t layers) {
  return c.Bias && !(layer + 1 == layers && c.Mode == ModeRegression);
}

// Incoming synapses of each neuron of `layer` (inputs or previous neurons, plus bias).
size_t FanIn(const Config& c, size_t layer) {
  // Expects a shape that passed CheckShape, so Layout is non-empty and `layer` indexes it. E.g.
  // with Inputs 4, Layout {3, 2} and Bias set, layer 0 has 4 + 1 synapses per neuron and layer 1
  // has 3 + 1, or just 3 in regression mode.
  size_t n = layer == 0 ? static_cast<size_t>(c.Inputs) : static_cast<size_t>(c.Layout[layer - 1]);
  return n + (HasBias(c, layer, c.Layout.size()) ? 1 : 0);
}

// Zero inputs and layers of zero neurons pass; only negative counts, an empty layout and an
// unknown activation are refused.
Error CheckShape(const Config& c) {
  if (c.Inputs < 0) return Error::Of("invalid network: negative number of inputs");
  if (c.Layout.empty()) return Error::Of("invalid network: the layout has no layers");
  for (int n : c.Layout) {
    if (n < 0) return Error::Of("invalid network: negative number of neurons in a layer");
  }
  if (!KnownActivation(c.Activation)) {
    return Error::Of("invalid network: unknown activation " + std::to_string(c.Activation));
  }
  return {};
}

}  // namespace

// Gives values in [-0.25, 0.25).
double UniformWeight() { return (platform::shared_rng::Float64() - 0.5) * 0.5; }

Config WithDefaults(Config c) {
  if (c.Activation == ActivationNone) c.Activation = ActivationSigmoid;
  if (c.Loss == LossNone) {
    switch (c.Mode) {
      case ModeMultiClass:
      case ModeMultiLabel: c.Loss = LossCrossEntropy; break;
      case ModeBinary: c.Loss = LossBinaryCrossEntropy; break;
      default: c.Loss = LossMeanSquared; break;
    }
  }
  // Filling the initializer here lets Build call it without checking for an empty function.
  if (!c.Weight) c.Weight = UniformWeight;
  return c;
}

ActivationType OutputActivation(const Config& c) {
  switch (c.Mode) {
    case ModeMultiClass: return ActivationSoftmax;
    case ModeRegression: return ActivationLinear;
    case ModeBinary:
    case ModeMultiLabel: return ActivationSigmoid;
    case ModeDefault: return c.Activation;
    // An unknown mode gives ActivationNone, which Activate treats as the identity.
    default: return ActivationNone;
  }
}

// Creates the layers and synapses of a shape. With `draw` false the weights are
// left at 0 for the caller to overwrite (loading a dump), which spares the
// process-wide generator one draw per synapse.
Result<Neural> Build(Config c, bool draw) {
  Result<Neural> r;
  c = WithDefaults(std::move(c));
  if (Error e = CheckShape(c)) {
    r.err = e;
    return r;
  }
  const size_t layers = c.Layout.size();
  size_t total = 0;
  for (size_t l = 0; l < layers; ++l) {
    const size_t fan = FanIn(c, l);
    const size_t count = static_cast<size_t>(c.Layout[l]);
    // Comparing count with the limit divided by fan avoids a product that could wrap. E.g. with
    // fan 1025, at most 65,472 neurons fit in one layer.
    if (fan != 0 && count > kMaxSynapses / fan) {
      r.err = Error::Of("invalid network: too many synapses");
      return r;
    }
    total += count * fan;
    if (total > kMaxSynapses) {
      r.err = Error::Of("invalid network: too many synapses");
      return r;
    }
  }

  Neural& n = r.value;
  n.config = c;
  size_t neuronCount = 0;
  for (int count : c.Layout) neuronCount += static_cast<size_t>(count);
  // Reserved for exactly the records created below, since the synapse total is count × fan summed
  // over layers. push_back therefore never reallocates and the pointers handed out stay valid; any
  // change to how synapses are created must keep this count in step.
  n.synapses_.reserve(total);
  n.neurons_.reserve(neuronCount);
  auto newSynapse = [&](bool bias) {
    // With `draw` false the initializer is never called.
    n.synapses_.push_back(Synapse{draw ? c.Weight() : 0.0, 0, 0, bias});
    return &n.synapses_.back();
  };

  n.Layers.resize(layers);
  for (size_t l = 0; l < layers; ++l) {
    Layer& layer = n.Layers[l];
    layer.Neurons.reserve(static_cast<size_t>(c.Layout[l]));
    // Hidden layers use the configured activation; only the last layer takes the mode's output
    // activation.
    layer.A = l + 1 == layers ? OutputActivation(c) : c.Activation;
    for (int j = 0; j < c.Layout[l]; ++j) {
      n.neurons_.push_back(Neuron{layer.A, {}, {}, 0});
      Neuron* neuron = &n.neurons_.back();
      neuron->In.reserve(FanIn(c, l));
      if (l + 1 < layers) neuron->Out.reserve(static_cast<size_t>(c.Layout[l + 1]));
      layer.Neurons.push_back(neuron);
    }
  }
  // Input synapses of the first layer come first in each neuron's list...
  for (Neuron* neuron : n.Layers[0].Neurons) {
    // Input synapses exist only in the first layer and take indices 0 to Inputs - 1 of each
    // neuron's In, which Forward relies on.
    for (int i = 0; i < c.Inputs; ++i) neuron->In.push_back(newSynapse(false));
  }
  // ...then one synapse from every neuron of the previous layer, in its order...
  for (size_t l = 0; l + 1 < layers; ++l) {
    // This loop order makes neuron j of layer l the j-th non-bias entry in every next-layer
    // neuron's In, which is the index Evaluate and the dump use.
    for (Neuron* from : n.Layers[l].Neurons) {
      for (Neuron* to : n.Layers[l + 1].Neurons) {
        Synapse* s = newSynapse(false);
        from->Out.push_back(s);
        to->In.push_back(s);
      }
    }
  }
  // ...and the bias synapse last.
  n.Biases.resize(layers);
  for (size_t l = 0; l < layers; ++l) {
    // Biases keeps an entry for every layer, empty where there is no bias, so its index matches
    // the layer's.
    if (!HasBias(c, l, layers)) continue;
    for (Neuron* neuron : n.Layers[l].Neurons) {
      Synapse* s = newSynapse(true);
      neuron->In.push_back(s);
      n.Biases[l].push_back(s);
    }
  }
  return r;
}

Result<Neural> NewNeural(Config c) { return Build(std::move(c), true); }

Result<Neural> FromDump(const Dump& d) {
  Result<Neural> r;
  // Check the weights cover the network before anything is allocated, so a
  // dump cannot ask for more memory than its own size.
  Config c = WithDefaults(d.config);
  if (Error e = CheckShape(c)) {
    r.err = e;
    return r;
  }
  for (size_t l = 0; l < c.Layout.size(); ++l) {
    const size_t count = static_cast<size_t>(c.Layout[l]);
    const size_t fan = FanIn(c, l);
    // Extra layers, neurons or weights in the dump are allowed and ignored; only too few fail, and
    // this check happens before Build allocates anything.
    if (l >= d.Weights.size() || d.Weights[l].size() < count) {
      r.err = Error::Of("invalid network dump: missing weights for layer " + std::to_string(l));
      return r;
    }
    for (size_t j = 0; j < count; ++j) {
      if (d.Weights[l][j].size() < fan) {
        r.err = Error::Of("invalid network dump: missing weights for neuron " + std::to_string(j) + " of layer " +
                          std::to_string(l));
        return r;
      }
    }
  }
  // Build applies WithDefaults and CheckShape again to the raw config and creates zero weights.
  // These are then overwritten in the same In order as the dump's k index.
  r = Build(d.config, false);
  if (r.err) return r;
  for (size_t l = 0; l < r.value.Layers.size(); ++l) {
    const auto& neurons = r.value.Layers[l].Neurons;
    for (size_t j = 0; j < neurons.size(); ++j) {
      for (size_t k = 0; k < neurons[j]->In.size(); ++k) neurons[j]->In[k]->Weight = d.Weights[l][j][k];
    }
  }
  return r;
}

Result<Neural> Unmarshal(std::string_view text) { return Unmarshal(text, nullptr); }

namespace {

Error InputDimension(size_t expected, size_t got) {
  return Error::Of("Invalid input dimension - expected: " + std::to_string(expected) + " got: " + std::to_string(got));
}

}  // namespace

Error Neural::Forward(std::span<const double> input) {
  // A row of the wrong length fails before any state changes.
  if (input.size() != static_cast<size_t>(config.Inputs)) {
    return InputDimension(static_cast<size_t>(config.Inputs), input.size());
  }
  if (Layers.empty()) return {};
  // Relies on Build's order, in which the first Inputs entries of a first-layer neuron's In are
  // its input synapses.
  for (Neuron* neuron : Layers[0].Neurons) {
    for (size_t i = 0; i < input.size(); ++i) {
      Synapse* s = neuron->In[i];
      s->In = input[i];
      s->Out = input[i] * s->Weight;
    }
  }
  // Bias synapses carry a constant input of 1, so their output is just the weight.
  for (auto& biases : Biases) {
    for (Synapse* s : biases) {
      s->In = 1;
      s->Out = s->Weight;
    }
  }
  std::vector<double> values;
  // Layers run in order, so by the time a neuron sums its incoming synapses, their Out has been
  // set by the inputs, the biases or the previous layer.
  for (Layer& layer : Layers) {
    for (Neuron* neuron : layer.Neurons) {
      double sum = 0;
      for (const Synapse* s : neuron->In) sum += s->Out;
      neuron->Value = Activate(neuron->A, sum);
      for (Synapse* s : neuron->Out) {
        s->In = neuron->Value;
        s->Out = s->Weight * neuron->Value;
      }
    }
    // Softmax replaces the Values only after the outgoing synapses were set, so a following layer
    // receives the values before softmax, while Predict reads them after it.
    if (layer.A == ActivationSoftmax) {
      values.clear();
      for (const Neuron* neuron : layer.Neurons) values.push_back(neuron->Value);
      const auto shares = Softmax(values);
      for (size_t j = 0; j < layer.Neurons.size(); ++j) layer.Neurons[j]->Value = shares[j];
    }
  }
  return {};
}

Result<std::vector<double>> Neural::Predict(std::span<const double> input) {
  Result<std::vector<double>> r;
  if (Error e = Forward(input)) {
    r.err = e;
    return r;
  }
  if (!Layers.empty()) {
    for (const Neuron* neuron : Layers.back().Neurons) r.value.push_back(neuron->Value);
  }
  return r;
}

Result<std::vector<double>> Neural::Evaluate(std::span<const double> input) const {
  Result<std::vector<double>> r;
  if (input.size() != static_cast<size_t>(config.Inputs)) {
    r.err = InputDimension(static_cast<size_t>(config.Inputs), input.size());
    return r;
  }
  // `fed` is what the next layer's synapses carry: the neurons' values before
  // any softmax of their layer, exactly as Forward passes them on.
  std::vector<double> fed(input.begin(), input.end());
  std::vector<double> next;
  for (size_t l = 0; l < Layers.size(); ++l) {
    const Layer& layer = Layers[l];
    next.resize(layer.Neurons.size());
    for (size_t j = 0; j < layer.Neurons.size(); ++j) {
      const Neuron* neuron = layer.Neurons[j];
      double sum = 0;
      for (size_t k = 0; k < neuron->In.size(); ++k) {
        const Synapse* s = neuron->In[k];
        // Non-bias synapses come first, in the order of the previous layer's neurons or the
        // inputs, so index k of In is index k of `fed`; the bias comes last and adds its weight
        // alone.
        sum += s->IsBias ? s->Weight : fed[k] * s->Weight;
      }
      next[j] = Activate(neuron->A, sum);
    }
    fed.swap(next);
    if (l + 1 == Layers.size()) {
      // Softmax is applied only to the final result, matching what Predict reads after Forward.
      r.value = layer.A == ActivationSoftmax ? Softmax(fed) : fed;
    }
  }
  return r;
}

std::string Neural::String() const {
  std::string s;
  for (size_t l = 0; l < Layers.size(); ++l) {
    if (l) s += "\n";
    s += "[";
    const auto& neurons = Layers[l].Neurons;
    for (size_t j = 0; j < neurons.size(); ++j) {
      if (j) s += " ";
      s += "[";
      // Weights appear in each neuron's In order, the layout Unmarshal reproduces from a dump's
      // texts.
      for (size_t k = 0; k < neurons[j]->In.size(); ++k) {
        if (k) s += " ";
        platform::AppendShortest(s, neurons[j]->In[k]->Weight);
      }
      s += "]";
    }
    s += "]";
  }
  return s;
}

Dump Neural::ToDump() const {
  Dump d;
  d.config = config;
  // The initializer is a function and is not part of a dump.
  d.config.Weight = nullptr;
  d.Weights.resize(Layers.size());
  for (size_t l = 0; l < Layers.size(); ++l) {
    for (const Neuron* neuron : Layers[l].Neurons) {
      std::vector<double> w;
      w.reserve(neuron->In.size());
      for (const Synapse* s : neuron->In) w.push_back(s->Weight);
      d.Weights[l].push_back(std::move(w));
    }
  }
  return d;
}

}  // namespace zolt::engine::neural
