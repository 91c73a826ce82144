#pragma once
// Symbolic regression by genetic programming: GP evolves expression trees
// (Programs) that predict a target from the columns of a data set, keeps the
// best one, optionally polishes its constants with CMA-ES, and predicts.
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/gp/metrics.h"
#include "engine/gp/op.h"
#include "engine/gp/pareto.h"
#include "platform/error.h"
#include "platform/random.h"
#include "engine/ga/individual.h"

namespace zolt::engine::ga {
struct GA;
}  // namespace zolt::engine::ga

namespace zolt::engine::gp {

class GP;
struct GPCore;

// Tuning parameters of one GP run. The parameter file stores the JSON of
// these fields under their own names (see ToJson).
struct GPConfig {
  MetricPtr LossMetric;  // minimised fitness
  MetricPtr EvalMetric;  // reported scores; MSE when absent
  double ParsimonyCoeff = 0;
  bool PolishBest = false;
  std::string Funcs;
  double ConstMin = 0;
  double ConstMax = 0;
  double PConst = 0;
  double PFull = 0;
  double PLeaf = 0;
  unsigned MinHeight = 0;
  unsigned MaxHeight = 0;
  unsigned NPopulations = 0;
  unsigned NIndividuals = 0;
  unsigned NGenerations = 0;
  double PHoistMutation = 0;
  double PSubtreeMutation = 0;
  double PPointMutation = 0;
  double PointMutationRate = 0;
  double PSubtreeCrossover = 0;
  // Regression fitness scores a + b x program with the least-squares a and b
  // of each program, and the best program is stored with them: the search
  // then looks for the shape of the target, not its scale and offset, which
  // constants of a random tree rarely match. Not part of the serial form; the
  // service's families set it.
  bool LinearScaling = false;
  // Every candidate's constants are fitted to the target (with its line) by
  // Levenberg-Marquardt on a subsample of the ranking rows before it is
  // scored, and the fitted constants stay in its tree; the best program gets a
  // longer fit on every ranking row instead of the CMA-ES polish. Needs
  // LinearScaling and the squared error. Not part of the serial form; the
  // service's plain family sets it.
  bool FitConstants = false;
  // The fit keeps the Pareto front of the programs it evaluates by size
  // against error on the ranking rows (GP::Front). Not part of the serial
  // form; the service's plain family sets it.
  bool KeepFront = false;
  // Source of the genetic algorithm and of polishing; absent: the algorithm
  // seeds its own from the clock and the best program is not polished.
  std::shared_ptr<platform::Rng> RNG;

  platform::Result<std::shared_ptr<GP>> NewGP() const;
  // Twenty "Label: value" lines.
  std::string String() const;
  // {"LossMetric":null,"EvalMetric":null,"ParsimonyCoeff":..,...,"RNG":null}
  nlohmann::ordered_json ToJson() const;
  // Reads the fields present with the right type and ignores the rest;
  // metrics and RNG stay absent.
  static GPConfig FromJson(const nlohmann::ordered_json& j);
};

// A fresh random configuration (perturb false) or one drawn around `prev`.
GPConfig NewDefaultGPConfig(bool perturb, const GPConfig& prev = {});

// ---- Tree builders ----

// Makes one node with empty operands: a leaf when asked, else a function.
using NodeFactory = std::function<Op(bool leaf, platform::Rng& rng)>;

class Initializer {
 public:
  virtual ~Initializer() = default;
  virtual Op Apply(unsigned minHeight, unsigned maxHeight, const NodeFactory& newNode, platform::Rng& rng) const = 0;
};

// Every branch reaches maxHeight.
struct FullInit : Initializer {
  Op Apply(unsigned minHeight, unsigned maxHeight, const NodeFactory& newNode, platform::Rng& rng) const override;
};

// Functions down to minHeight, then a leaf with probability PLeaf per node.
struct GrowInit : Initializer {
  double PLeaf = 0;
  explicit GrowInit(double pLeaf = 0) : PLeaf(pLeaf) {}
  Op Apply(unsigned minHeight, unsigned maxHeight, const NodeFactory& newNode, platform::Rng& rng) const override;
};

// Full with probability PFull (height uniform in [min, max]), else grow.
struct RampedHaldAndHalfInit : Initializer {
  double PFull = 0;
  GrowInit Grow;
  RampedHaldAndHalfInit(double pFull, double pLeaf) : PFull(pFull), Grow(pLeaf) {}
  Op Apply(unsigned minHeight, unsigned maxHeight, const NodeFactory& newNode, platform::Rng& rng) const override;
};

// ---- Programs ----

// One candidate expression and the estimator state it reads. Copies share the
// (immutable) tree and the estimator.
class Program : public engine::ga::Genome {
 public:
  Program() = default;
  Program(std::shared_ptr<const GPCore> gp, Op op) : gp(std::move(gp)), op(std::move(op)) {}

  // engine::ga::Genome
  std::unique_ptr<engine::ga::Genome> Clone() const override;
  void Crossover(engine::ga::Genome& other, platform::Rng& rng) override;
  // Loss on the training data plus the parsimony penalty. A program whose
  // prediction fails (NaN values) scores +infinity without an error, so it
  // simply loses its tournaments; a failing metric is an error.
  platform::Result<double> Evaluate() override;
  void Mutate(platform::Rng& rng) override;
  std::string String() const override;

  // Fits the tree's constants with its line to the target on the constant
  // fitting rows and keeps them when they fit better there (FitConstants).
  void FitOwnConstants();

  void CrossoverWith(Program& other, platform::Rng& rng);
  // The same draws as CrossoverWith, but only this program takes its new
  // subtree (the generation model discards the other offspring).
  void CrossoverFrom(const Program& other, platform::Rng& rng);
  // The fitness as the estimator defines it, without touching this program.
  platform::Result<double> Fitness() const;
  // The fitness of this tree with its constants replaced (SetConsts order),
  // without building the new tree.
  platform::Result<double> FitnessWith(std::span<const double> consts) const;

  // One value per row; "Program Length of X is <=1" without columns,
  // "yPred contains NaNs" when a value is NaN. Classification losses map
  // values to probabilities (proba) or 0/1 labels.
  platform::Result<std::vector<double>> Predict(const Columns& X, bool proba) const;
  // One row given as its variable values: the same result as Predict over a
  // one-row data set, without allocating.
  platform::Result<double> PredictRow(std::span<const double> row, bool proba) const;

  // {"op": <SerialOp>, "loss_metric": "<name>"}
  nlohmann::ordered_json ToJson() const;
  std::string MarshalJSON() const;
  // The program gets a new estimator carrying only its loss metric.
  static platform::Result<Program> FromJson(const nlohmann::ordered_json& j);
  static platform::Result<Program> UnmarshalJSON(std::string_view text);

  // A copy whose estimator carries only the loss metric (drops the training
  // data it would otherwise keep alive); enough to predict and serialise.
  Program Detached() const;

  std::shared_ptr<const GPCore> gp;
  Op op;

 private:
  platform::Result<double> FitnessOf(const std::span<const double>* consts) const;
};

// ---- Estimator ----

// Mutation and crossover settings.
struct PointMutation {
  double Rate = 0;
  std::function<Op(const Op&, platform::Rng&)> Mutate;
};
struct SubtreeMutation {
  WeightFunc Weight;
  std::function<Op(platform::Rng&)> NewOperator;
};
struct HoistMutation {
  WeightFunc Weight1;
  WeightFunc Weight2;
};
struct SubtreeCrossover {
  WeightFunc Weight;
};

// The estimator state programs read during a fit: settings, metrics, function
// set, operators and training data. Shared read-only by every program.
struct GPCore {
  GPConfig Config;
  MetricPtr EvalMetric;
  MetricPtr LossMetric;
  std::vector<Op> Functions;
  std::vector<Op> FunctionsByArity[4];
  std::shared_ptr<const Initializer> Init;
  engine::gp::PointMutation PointMut;
  engine::gp::SubtreeMutation SubtreeMut;
  engine::gp::HoistMutation HoistMut;
  engine::gp::SubtreeCrossover SubtreeCross;
  Columns X;
  std::vector<double> Y;
  std::optional<std::vector<double>> W;
  // Mean of Y and its centred sum of squares: the linearly scaled squared
  // error of a program follows from these and two passes over its values.
  double YMean = 0;
  double YSumSquares = 0;
  // The loss is the plain mean squared error and rows carry no weights: the
  // only case those sums give the scaled loss for.
  bool UnweightedSquaredError = false;
  // The rows constant fitting works on: an evenly spaced subsample of X, Y.
  Columns XFit;
  std::vector<double> YFit;
  Columns XVal;
  std::vector<double> YVal;
  std::optional<std::vector<double>> WVal;
  unsigned nClasses = 0;

  // A new random tree (the initializer over this node set).
  Op newOperator(platform::Rng& rng) const;
  double newConst(platform::Rng& rng) const;
  // Point-mutation of one node.
  Op mutateOperator(const Op& op, platform::Rng& rng) const;
};

class GP {
 public:
  // Use GPConfig::NewGP.
  GP();
  ~GP();
  GP(const GP&) = delete;
  GP& operator=(const GP&) = delete;

  platform::Error Fit(const Columns& X, const std::vector<double>& Y, bool verbose = false,
                      const std::optional<std::vector<double>>& W = std::nullopt, const Columns& XVal = {},
                      const std::vector<double>& YVal = {},
                      const std::optional<std::vector<double>>& WVal = std::nullopt);
  // "The GP has not been trained yet" before a successful fit.
  platform::Result<std::vector<double>> Predict(const Columns& X, bool proba) const;
  // The best program of the last fit.
  platform::Result<Program> BestProgram() const;
  std::string String() const { return Config().String(); }

  const GPConfig& Config() const;
  const GPCore& Core() const { return *core_; }
  const engine::ga::GA& GA() const { return *ga_; }
  // Whether the best program's error on the ranking rows is at the level of
  // floating-point noise (R² above 1 - 1e-12 there), which ends the evolution.
  bool ReachedNoiseFloor() const;
  // With KeepFront, the last fit's programs that no other program evaluated
  // beats at once in size and in error on the ranking rows. Each got the best
  // program's final treatment (its constants fitted on every ranking row,
  // then the line a + b x tree), its complexity is the node count of its tree
  // without that line and its error the mean squared error of the line on the
  // ranking rows; in order of rising complexity. Empty without KeepFront.
  std::span<const FrontMember<Program>> Front() const { return front_.Members(); }

 private:
  friend struct GPConfig;
  platform::Error polishBest();
  platform::Error refitBest();
  platform::Error scaleBest();
  // The front of the evolution's programs after the final fit of each.
  ParetoFront<Program> finishFront(const ParetoFront<Op>& found) const;

  std::shared_ptr<GPCore> core_;
  std::unique_ptr<engine::ga::GA> ga_;
  ParetoFront<Program> front_;
};

// Node-rows evaluated by fitness evaluations in this process so far (tree
// nodes times training rows, summed over every evaluation); for benchmarks
// and monitoring.
uint64_t EvaluatedNodeRows();

// Minimises the program's fitness over its constants with CMA-ES; returns the
// program unchanged when it has no constants or rng is null.
platform::Result<Program> polishProgram(const Program& prog, platform::Rng* rng);

}  // namespace zolt::engine::gp
