/*
 * Checks the neural network loaded from a JSON dump. The dump has a Config (Inputs, Layout,
 * Activation, Mode, Bias, Loss) and Weights nested as layer, neuron, input, with any bias last.
 * The tests cover the output activation per mode, bias placement, defaults, error texts for bad
 * dumps and lenient member reading. They also check that Evaluate matches the stateful Predict,
 * that Marshal of ToDump round-trips exactly, that AppendShortest matches Shortest, and the
 * activation functions. Load and Out record a test failure on error but still return what they
 * got.
 */
#include "engine/neural/neural.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/neural/activation.h"
#include "platform/numfmt.h"
#include "platform/random.h"

using namespace zolt;

namespace {

using engine::neural::Dump;
using engine::neural::Neural;

// Reference logistic for expected outputs.
double Sigmoid(double z) { return 1.0 / (1.0 + std::exp(-z)); }

Neural Load(std::string_view text) {
  auto n = engine::neural::Unmarshal(text);
  EXPECT_FALSE(n.err) << n.err.text();
  return std::move(n.value);
}

std::vector<double> Out(Neural& n, std::vector<double> x) {
  auto p = n.Predict(x);
  EXPECT_FALSE(p.err) << p.err.text();
  return p.value;
}

TEST(NeuralDump, OutputActivationFollowsTheMode) {
  struct Case {
    int mode;
    double want;  // for x = (2, 4)
  };
  // 0.5·2 + 0.25·4 = 2.
  const double sum = 0.5 * 2 + 0.25 * 4;
  for (const Case& c :
       {Case{2, sum}, Case{3, Sigmoid(sum)}, Case{4, Sigmoid(sum)}, Case{0, Sigmoid(sum)}, Case{7, sum}}) {
    // Without bias the single neuron has exactly the two weights given.
    Neural n = Load(R"({"Config":{"Inputs":2,"Layout":[1],"Mode":)" + std::to_string(c.mode) +
                    R"(,"Bias":false},"Weights":[[[0.5,0.25]]]})");
    EXPECT_DOUBLE_EQ(Out(n, {2, 4})[0], c.want) << "mode " << c.mode;
  }
}

TEST(NeuralDump, MultiClassOutputIsTheSoftmax) {
  // Two output neurons with weights 1 and 3 give sums 0.5 and 1.5 for input 0.5, and the output is
  // their softmax.
  Neural n = Load(R"({"Config":{"Inputs":1,"Layout":[2],"Mode":1},"Weights":[[[1],[3]]]})");
  auto out = Out(n, {0.5});
  ASSERT_EQ(out.size(), 2u);
  const double a = std::exp(0.5), b = std::exp(1.5);
  EXPECT_DOUBLE_EQ(out[0], a / (a + b));
  EXPECT_DOUBLE_EQ(out[0] + out[1], 1.0);
}

TEST(NeuralDump, BiasIsTheLastWeightAndRegressionOutputHasNone) {
  // Hidden layer: two inputs plus bias; output: two hidden neurons, no bias.
  const std::string dump = R"({"Config":{"Inputs":2,"Layout":[2,1],"Activation":4,"Mode":2,"Bias":true},)"
                           R"("Weights":[[[1,2,0.5],[-1,1,-0.25]],[[2,3]]]})";
  Neural n = Load(dump);
  // Hidden neurons take the two inputs plus a bias; the mode-2 output layer has no bias, so its
  // neuron has only the two hidden inputs and Biases[1] is empty.
  ASSERT_EQ(n.Layers[0].Neurons[0]->In.size(), 3u);
  ASSERT_EQ(n.Layers[1].Neurons[0]->In.size(), 2u);
  EXPECT_TRUE(n.Layers[0].Neurons[0]->In[2]->IsBias);
  EXPECT_EQ(n.Biases[0].size(), 2u);
  EXPECT_TRUE(n.Biases[1].empty());
  // h1 = 1 + 4 + 0.5 = 5.5 and h2 = −1 + 2 − 0.25 = 0.75; activation 4 passes these positive sums
  // through unchanged, so the output is 2·5.5 + 3·0.75 = 13.25.
  const double h1 = 1 * 1 + 2 * 2 + 0.5, h2 = -1 * 1 + 1 * 2 - 0.25;
  EXPECT_DOUBLE_EQ(Out(n, {1, 2})[0], 2 * h1 + 3 * h2);
  // One line per layer, neurons in brackets, numbers separated by spaces.
  EXPECT_EQ(n.String(), "[[1 2 0.5] [-1 1 -0.25]]\n[[2 3]]");

  // Loading can produce the same text from the weights as written; weights the
  // network does not use are left out.
  std::string text;
  // The extra weight 99, the third hidden neuron, the third output weight and the whole third
  // layer are ignored, and the text lists only the weights in use.
  auto again = engine::neural::Unmarshal(R"({"Config":{"Inputs":2,"Layout":[2,1],"Activation":4,"Mode":2,"Bias":true},)"
                                R"("Weights":[[[1,2,0.5,99],[-1,1,-0.25],[5,5,5]],[[2,3,4]],[[7]]]})",
                                &text);
  ASSERT_FALSE(again.err);
  EXPECT_EQ(text, "[[1 2 0.5] [-1 1 -0.25]]\n[[2 3]]");
  // Members may come in any order; null reads as zero, and the listing keeps the number as it was
  // written ("2.50"). In the default mode the output neuron has a bias weight.
  ASSERT_FALSE(
      engine::neural::Unmarshal(R"({"Weights":[[[2.50, null]]],"Config":{"Inputs":1,"Layout":[1],"Bias":true}})", &text).err);
  EXPECT_EQ(text, "[[2.50 0]]");

  // The same network in mode 3 has an output bias and needs its weight.
  auto missing = engine::neural::Unmarshal(
      R"({"Config":{"Inputs":2,"Layout":[2,1],"Mode":3,"Bias":true},"Weights":[[[1,2,0.5],[-1,1,-0.25]],[[2,3]]]})");
  EXPECT_TRUE(missing.err);
}

TEST(NeuralDump, DefaultsOfTheConfig) {
  // With no Activation, Mode or Loss given, the hidden activation, the output activation and the
  // loss all take their defaults.
  Neural n = Load(R"({"Config":{"Inputs":1,"Layout":[1,1]},"Weights":[[[1]],[[1]]]})");
  EXPECT_EQ(n.config.Activation, engine::neural::ActivationSigmoid);
  EXPECT_EQ(n.config.Loss, engine::neural::LossMeanSquared);
  EXPECT_EQ(n.Layers[0].A, engine::neural::ActivationSigmoid);
  EXPECT_EQ(n.Layers[1].A, engine::neural::ActivationSigmoid);  // mode 0: the hidden activation
  engine::neural::Config multi, binary;
  multi.Mode = engine::neural::ModeMultiClass;
  binary.Mode = engine::neural::ModeBinary;
  // WithDefaults picks the loss from the mode when none is set.
  EXPECT_EQ(engine::neural::WithDefaults(multi).Loss, engine::neural::LossCrossEntropy);
  EXPECT_EQ(engine::neural::WithDefaults(binary).Loss, engine::neural::LossBinaryCrossEntropy);
}

TEST(NeuralDump, InputDimensionIsChecked) {
  Neural n = Load(R"({"Config":{"Inputs":2,"Layout":[1],"Mode":2},"Weights":[[[0.5,0.25]]]})");
  auto p = n.Predict(std::vector<double>{1, 2, 3});
  ASSERT_TRUE(p.err);
  EXPECT_EQ(p.err.text(), "Invalid input dimension - expected: 2 got: 3");
  // Evaluate applies the same input-length check as Predict.
  EXPECT_EQ(n.Evaluate(std::vector<double>{}).err.text(), "Invalid input dimension - expected: 2 got: 0");
}

TEST(NeuralDump, BadDumpsAreErrors) {
  struct Case {
    const char* text;
    const char* error;  // a part of the error text
  };
  // Each error text only has to contain the given part.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"[1,2]", "cannot unmarshal array"},
      {"not json", "invalid character 'n'"},
      {R"({"Config":{"Inputs":2,"Layout":[1]},"Weights":[[[0.5]]]})", "missing weights for neuron 0"},
      {R"({"Config":{"Inputs":1,"Layout":[2]},"Weights":[[[0.5]]]})", "missing weights for layer 0"},
      {R"({"Config":{"Inputs":1,"Layout":[1,1]},"Weights":[[[0.5]]]})", "missing weights for layer 1"},
      {R"({"Config":{"Inputs":1,"Layout":[1]},"Weights":[[["x"]]]})", "cannot unmarshal string"},
      {R"({"Config":{"Inputs":1,"Layout":[1]},"Weights":[[[1e999]]]})", "cannot unmarshal number 1e999"},
      {R"({"Config":{"Inputs":1.5,"Layout":[1]},"Weights":[[[1,1]]]})", "number 1.5 into Config.Inputs"},
      {R"({"Config":{"Inputs":-1,"Layout":[1]},"Weights":[[[]]]})", "negative number of inputs"},
      {R"({"Config":{"Inputs":1,"Layout":[-1]},"Weights":[]})", "negative number of neurons"},
      {R"({"Config":{"Inputs":1,"Layout":[]},"Weights":[]})", "no layers"},
      {R"({"Config":{"Inputs":1,"Layout":[1],"Activation":9},"Weights":[[[1]]]})", "unknown activation 9"},
      // Checked against the weights before anything is allocated.
      {R"({"Config":{"Inputs":1000000000,"Layout":[1000000000]},"Weights":[[[1]]]})", "missing weights"},
      {R"({"Config":{"Inputs":1,"Layout":[1]},"Weights":[[[1]]]} extra)", "after top-level value"},
      {R"({"Config":{"Inputs":1,"Layout":[1]},"Weights":[[[1]]])", "unexpected end of JSON input"},
      {R"({"Config":{"Inputs":1,"Layout":[1],"Bias":"yes"},"Weights":[[[1,1]]]})", "Config.Bias"},
  };
  for (const Case& c : cases) {
    auto n = engine::neural::Unmarshal(c.text);
    ASSERT_TRUE(n.err) << c.text;
    EXPECT_NE(n.err.text().find(c.error), std::string::npos) << c.text << " => " << n.err.text();
  }
}

TEST(NeuralDump, LenientReadingOfMembers) {
  // Names match regardless of case, unknown members are skipped, null is zero.
  Neural n = Load(R"({"config":{"inputs":1,"LAYOUT":[1],"mode":2,"Loss":null,"Extra":{"a":[1,"b",null]}},)"
                  R"("Version":"x","weights":[[[2.5e0, 7]]]})");
  // The 7 is left unused, since without a Bias member the neuron has no bias weight; mode 2 gives
  // 2.5·2 = 5.
  EXPECT_DOUBLE_EQ(Out(n, {2})[0], 5);
}

TEST(NeuralDump, MarshalRoundTrip) {
  engine::neural::Config c;
  c.Inputs = 3;
  c.Layout = {4, 2};
  c.Activation = engine::neural::ActivationTanh;
  c.Mode = engine::neural::ModeMultiClass;
  c.Bias = true;
  // Seeding the shared generator makes NewNeural's random weights repeatable.
  platform::shared_rng::Seed(7);
  auto made = engine::neural::NewNeural(c);
  ASSERT_FALSE(made.err);
  Neural again = Load(engine::neural::Marshal(made.value.ToDump()));
  const std::vector<double> x = {0.2, -0.4, 0.9};
  // Outputs are compared exactly, so the marshalled numbers must read back as the same doubles.
  EXPECT_EQ(Out(made.value, x), Out(again, x));
  EXPECT_EQ(made.value.String(), again.String());
}

// Evaluate must give exactly what the stateful forward pass gives, for every
// activation, with and without bias, including a softmax on a hidden layer.
TEST(NeuralForward, EvaluateMatchesForwardPass) {
  platform::shared_rng::Seed(11);
  // Five activations, five modes and both bias settings give 50 networks, each with weights
  // uniform in [−2, 2).
  for (int act = 1; act <= 5; ++act) {
    for (int mode = 0; mode <= 4; ++mode) {
      for (bool bias : {false, true}) {
        engine::neural::Config c;
        c.Inputs = 3;
        c.Layout = {5, 4, 2};
        c.Activation = act;
        c.Mode = mode;
        c.Bias = bias;
        c.Weight = [] { return (platform::shared_rng::Float64() - 0.5) * 4; };
        auto n = engine::neural::NewNeural(c);
        ASSERT_FALSE(n.err);
        const std::vector<double> x = {0.3, -1.2, 2.5};
        auto fresh = n.value.Evaluate(x);
        ASSERT_FALSE(fresh.err);
        // Exact equality, not nearness, is required.
        EXPECT_EQ(fresh.value, Out(n.value, x)) << act << " " << mode << " " << bias;
      }
    }
  }
}

// The weight listing is built with the allocation-free number appender; it
// must write exactly the texts of the ordinary shortest form.
TEST(NeuralString, NumbersMatchTheShortestForm) {
  // A fixed seed keeps the 2000 random values the same on every run.
  platform::Rng rng(3);
  const platform::FloatStyle styles[] = {platform::FloatStyle::General, platform::FloatStyle::Json,
                                         platform::FloatStyle::Plain, platform::FloatStyle::ExpUpper};
  // Signed zero, exponent-form boundaries, the smallest subnormal, the largest double, NaN and
  // both infinities.
  std::vector<double> values = {0,
                                -0.0,
                                1,
                                -1,
                                0.1,
                                1e-5,
                                1e-4,
                                123456,
                                1234567,
                                1e21,
                                1e20,
                                1e-7,
                                5e-324,
                                1.7976931348623157e308,
                                NAN,
                                INFINITY,
                                -INFINITY,
                                100,
                                0.30000000000000004};
  for (int i = 0; i < 2000; ++i) {
    // Magnitudes from about 1e-30 up to about 1e29, both signs.
    values.push_back((rng.Float64() - 0.5) * std::pow(10.0, static_cast<int>(rng.Intn(60)) - 30));
  }
  for (double v : values) {
    for (auto style : styles) {
      // The "x" prefix checks that the number is appended and the existing text kept.
      std::string s = "x";
      platform::AppendShortest(s, v, style);
      ASSERT_EQ(s, "x" + platform::Shortest(v, style)) << v;
    }
  }
}

TEST(Activation, FunctionsAndSoftmax) {
  EXPECT_DOUBLE_EQ(engine::neural::Sigmoid(0), 0.5);
  EXPECT_DOUBLE_EQ(engine::neural::ReLU(-2), 0);
  EXPECT_DOUBLE_EQ(engine::neural::ReLU(2), 2);
  EXPECT_NEAR(engine::neural::Tanh(0.5), std::tanh(0.5), 1e-15);
  EXPECT_EQ(engine::neural::Tanh(-1000), -1);  // the quotient of the formula would be inf/inf
  EXPECT_EQ(engine::neural::Tanh(1000), 1);
  EXPECT_EQ(engine::neural::Activate(engine::neural::ActivationLinear, -3), -3);
  // Applied to a single value, the softmax activation leaves it unchanged; the softmax itself
  // works on a whole vector.
  EXPECT_EQ(engine::neural::Activate(engine::neural::ActivationSoftmax, -3), -3);

  // A naive exp(1000) would overflow, yet the result must be exactly one half each.
  auto s = engine::neural::Softmax(std::vector<double>{1000, 1000});
  EXPECT_EQ(s, (std::vector<double>{0.5, 0.5}));
  EXPECT_TRUE(engine::neural::Softmax(std::vector<double>{}).empty());
}

}  // namespace
