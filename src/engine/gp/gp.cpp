#include "engine/gp/gp.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <set>

#include "engine/gp/cmaes.h"
#include "engine/gp/constfit.h"
#include "platform/jsonw.h"
#include "platform/numfmt.h"
#include "platform/timefmt.h"
#include "engine/ga/ga.h"
#include "engine/ga/selection.h"

namespace zolt::engine::gp {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

std::atomic<uint64_t> evaluatedNodeRows{0};

// ---- Clock-seeded draws for fresh and perturbed configurations ----
// Every draw reseeds from the wall clock, as the service's shared random
// routines do: reals come from the process-wide generator, integers from a
// fresh generator's permutation of the range.

double RandFloatsSingle(double min, double max) {
  platform::shared_rng::Seed(static_cast<uint64_t>(platform::NowNanos()));
  return platform::shared_rng::Float64() * (max - min) + min;
}

long long RandIntsSingle(long long min, long long max) {
  if (max <= min) return min;
  platform::Rng rng(static_cast<uint64_t>(platform::NowNanos()));
  return rng.Perm(static_cast<int>(max - min + 1))[0] + min;
}

// Uniform between 0.5 and 1.5 times v (bounds in order for a negative v).
double Around(double v) {
  double a = 0.5 * v, b = 1.5 * v;
  return RandFloatsSingle(std::min(a, b), std::max(a, b));
}

unsigned AroundInt(unsigned v) {
  return static_cast<unsigned>(RandIntsSingle(static_cast<long long>(0.5 * v), static_cast<long long>(1.5 * v)));
}

// ---- The GA's generation model ----

class GAModel : public engine::ga::Model {
 public:
  GAModel(double pMutate, double pCrossover, size_t maxNodes)
      : pMutate_(pMutate), pCrossover_(pCrossover), maxNodes_(maxNodes), select_(3) {}

  platform::Error Apply(engine::ga::Population& pop) const override {
    engine::ga::Individuals& ind = pop.Individuals;
    const size_t n = ind.size();
    engine::ga::Individuals offspring;
    offspring.reserve(n);
    // The population arrives sorted by fitness: its best program survives
    // unchanged, so a generation never loses the best fit found.
    if (n > 1) offspring.push_back(ind[0].Clone(pop.RNG));
    for (size_t i = offspring.size(); i < n; ++i) {
      auto first = select_.Apply(1, ind, pop.RNG);
      if (first.err) return first.err;
      engine::ga::Individual child = std::move(first.value.Selected[0]);
      auto* mine = dynamic_cast<Program*>(child.Genome.get());
      const Op parent = mine ? mine->op : nullptr;
      const double u = pop.RNG.Float64();
      if (u < pMutate_) {
        child.Mutate(pop.RNG);
      } else if (u < pMutate_ + pCrossover_) {
        auto second = select_.Apply(1, ind, pop.RNG);
        if (second.err) return second.err;
        auto* theirs = dynamic_cast<const Program*>(second.value.Selected[0].Genome.get());
        if (mine && theirs)
          mine->CrossoverFrom(*theirs, pop.RNG);
        else
          child.Genome->Crossover(*second.value.Selected[0].Genome, pop.RNG);
        child.Evaluated = false;
      }
      if (mine && parent && mine->op != parent && NodeCount(mine->op) > maxNodes_) {
        // Past the size limit the parent survives unchanged (and keeps its
        // fitness): such growth is bloat that costs evaluation time and
        // rarely fits better.
        mine->op = parent;
        child.Evaluated = true;
      }
      offspring.push_back(std::move(child));
    }
    ind = std::move(offspring);
    return {};
  }

  platform::Error Validate() const override { return {}; }

 private:
  double pMutate_;
  double pCrossover_;
  size_t maxNodes_;
  engine::ga::SelTournament select_;
};

double LeafOrFunctionWeight(const Op& node, size_t, platform::Rng&) { return node->Arity() > 0 ? 0.9 : 0.1; }
double UniformWeight(const Op&, size_t, platform::Rng&) { return 1; }

// Predictions of a classification loss are probabilities or 0/1 labels.
void MapClasses(double* v, size_t n, bool proba) {
  if (proba) {
    for (size_t i = 0; i < n; ++i) v[i] = 1 / (1 + std::exp(-v[i]));
  } else {
    for (size_t i = 0; i < n; ++i) v[i] = v[i] > 0 ? 1.0 : 0.0;
  }
}

bool AnyNaN(const double* v, size_t n) {
  bool nan = false;
  for (size_t i = 0; i < n; ++i) nan |= v[i] != v[i];
  return nan;
}

// Points the operator factories of a state at that state.
void BindOperators(GPCore& core) {
  const GPCore* raw = &core;
  core.PointMut.Mutate = [raw](const Op& op, platform::Rng& rng) { return raw->mutateOperator(op, rng); };
  core.SubtreeMut.NewOperator = [raw](platform::Rng& rng) { return raw->newOperator(rng); };
}

bool IsClassification(const GPCore* core) { return core && core->LossMetric && core->LossMetric->Classification(); }

// Largest program the variation operators may make: twice a full tree of the
// maximum initial height. Without a limit crossover grows trees to thousands
// of nodes over a long run, each evaluated on every ranking row, while the
// fit gets no better (often worse).
size_t MaxProgramNodes(unsigned maxHeight, const std::vector<Op>& functions) {
  size_t arity = 1;
  for (const Op& f : functions) arity = std::max(arity, f->Arity());
  size_t full = 1, level = 1;
  for (unsigned h = 0; h < std::min(maxHeight, 20u) && full < (size_t{1} << 40); ++h) {
    level *= arity;
    full += level;
  }
  return 2 * full;
}

// Stopping rule of the constant polish (see polishProgram). The budget grows
// with the number of constants up to a cap: a large tree has many constants,
// and the minimiser's own cost per iteration grows with their square.
constexpr double kPolishRelTol = 1e-6;
constexpr long kPolishBaseBudget = 1000;
constexpr long kPolishBudgetPerConst = 100;
constexpr long kPolishMaxBudget = 4000;
// Work of one polish in node-rows (tree nodes times rows per evaluation): a
// bloated tree gets fewer evaluations, and none when fewer than two
// minimiser iterations would fit (such a polish changes nothing that pays).
constexpr double kPolishNodeRows = 5e7;
// Below this many node-rows per evaluation the offspring of an iteration are
// scored on one core: handing out such small pieces costs more than it saves.
constexpr double kParallelNodeRows = 2e5;

// The evolution and the constant polish only rank programs by their loss; on a
// large training set an evenly spaced subset of this many rows ranks them as
// well as every row does, at a fraction of the cost. Predictions and scores
// outside the fit still use every row. Constants are few against the rows, so
// the polish ranks on fewer rows still; its result is kept only when it also
// scores better on the ranking rows of the evolution.
constexpr size_t kMaxFitnessRows = 2000;
constexpr size_t kMaxPolishRows = 500;
// Constant fitting during evolution works on this many of the ranking rows: a
// formula's few constants are pinned down by far fewer rows than rank it, and
// the fit costs its iterations times these rows. The iterations are capped so
// that a generation costs a few plain ones at most; the best program's final
// fit runs longer on every ranking row.
constexpr size_t kConstFitRows = 128;
constexpr unsigned kConstFitIterations = 8;
constexpr unsigned kFinalFitIterations = 60;
// R² above 1 - this on the ranking rows is the level of floating-point noise:
// the evolution has found the formula and stops.
constexpr double kNoiseFloor = 1e-12;

template <typename T>
std::vector<T> EverySpaced(const std::vector<T>& v, size_t keep) {
  std::vector<T> out;
  out.reserve(keep);
  const size_t n = v.size();
  for (size_t k = 0; k < keep; ++k) out.push_back(v[k * n / keep]);
  return out;
}

// What the linearly scaled squared error needs of the target, decided once per
// core instead of once per program scored.
void CacheTargetMoments(GPCore& core) {
  core.UnweightedSquaredError = !core.W && dynamic_cast<const MSE*>(core.LossMetric.get()) != nullptr;
  const size_t n = core.Y.size();
  double sum = 0;
  for (double y : core.Y) sum += y;
  core.YMean = n ? sum / static_cast<double>(n) : 0;
  double ss = 0;
  for (double y : core.Y) ss += (y - core.YMean) * (y - core.YMean);
  core.YSumSquares = ss;
}

void ThinRows(GPCore& core, size_t keep) {
  const size_t n = core.Y.size();
  if (n > keep) {
    for (auto& col : core.X) col = EverySpaced(col, keep);
    core.Y = EverySpaced(core.Y, keep);
    if (core.W) core.W = EverySpaced(*core.W, keep);
  }
  CacheTargetMoments(core);
}

void PickFitRows(GPCore& core) {
  const size_t keep = std::min(kConstFitRows, core.Y.size());
  core.XFit.clear();
  for (const auto& col : core.X) core.XFit.push_back(EverySpaced(col, keep));
  core.YFit = EverySpaced(core.Y, keep);
}

// The program over the polish's ranking rows (itself when it has no more).
Program OnPolishRows(const Program& prog) {
  if (prog.gp->Y.size() <= kMaxPolishRows) return prog;
  auto core = std::make_shared<GPCore>(*prog.gp);
  ThinRows(*core, kMaxPolishRows);
  return Program(core, prog.op);
}

struct PolishPlan {
  bool pays = false;
  long evaluations = 0;
  bool parallel = false;
};

PolishPlan PlanPolish(size_t nodes, size_t rows, size_t nConsts, int popSize) {
  PolishPlan plan;
  const double perEvaluation = static_cast<double>(nodes) * static_cast<double>(std::max<size_t>(rows, 1));
  const long affordable = static_cast<long>(kPolishNodeRows / perEvaluation);
  plan.evaluations =
      std::min({kPolishMaxBudget, kPolishBaseBudget + kPolishBudgetPerConst * static_cast<long>(nConsts), affordable});
  plan.pays = plan.evaluations >= 1 + 2L * popSize;
  plan.parallel = perEvaluation >= kParallelNodeRows;
  return plan;
}

// The least-squares line a + b x p through the target, over the rows p was
// evaluated on (weighted when the data set has weights).
struct Line {
  double a = 0;
  double b = 1;
};

// A program whose centred sum of squares is this small against its mean is
// (nearly) constant on these rows and explains nothing beyond the mean; its
// slope would be rounding noise.
bool NearlyConstant(double centredSumSquares, double mean, double weightSum) {
  return !(centredSumSquares > 1e-12 * (1 + mean * mean) * weightSum);
}

Line FitLine(const double* p, size_t n, const std::vector<double>& y, const std::optional<std::vector<double>>& w) {
  double sw = 0, sp = 0, sy = 0;
  for (size_t i = 0; i < n; ++i) {
    const double wi = w ? (*w)[i] : 1.0;
    sw += wi;
    sp += wi * p[i];
    sy += wi * y[i];
  }
  if (!(sw > 0)) return {};
  const double mp = sp / sw, my = sy / sw;
  double spp = 0, spy = 0;
  for (size_t i = 0; i < n; ++i) {
    const double wi = w ? (*w)[i] : 1.0;
    const double dp = p[i] - mp;
    spp += wi * dp * dp;
    spy += wi * dp * (y[i] - my);
  }
  // Infinite values leave the line undefined: the loss scores them as they are.
  if (!std::isfinite(spp) || !std::isfinite(spy)) return {};
  const double b = NearlyConstant(spp, mp, sw) ? 0.0 : spy / spp;
  return {my - b * mp, b};
}

void ApplyLine(const Line& line, double* p, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] = line.a + line.b * p[i];
}

bool ScalesLinearly(const GPCore& core) {
  return core.Config.LinearScaling && core.LossMetric && !core.LossMetric->Classification();
}

// The mean squared error of the least-squares line through the target, without
// applying it: the centred target sum of squares less the part the program
// explains. Only for the unweighted squared error, and only when the sums are
// finite (otherwise the caller scores the values as they are).
std::optional<double> ScaledSquaredError(const GPCore& core, const double* p, size_t n) {
  if (!core.UnweightedSquaredError || n == 0 || n != core.Y.size()) return std::nullopt;
  // Four partial sums per quantity let the loops run in vector registers.
  double sp[4] = {0, 0, 0, 0};
  const size_t n4 = n - n % 4;
  for (size_t i = 0; i < n4; i += 4)
    for (size_t k = 0; k < 4; ++k) sp[k] += p[i + k];
  for (size_t i = n4; i < n; ++i) sp[0] += p[i];
  const double mp = (sp[0] + sp[1] + sp[2] + sp[3]) / static_cast<double>(n);
  const double* y = core.Y.data();
  const double my = core.YMean;
  double spp[4] = {0, 0, 0, 0}, spy[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < n4; i += 4)
    for (size_t k = 0; k < 4; ++k) {
      const double dp = p[i + k] - mp;
      spp[k] += dp * dp;
      spy[k] += dp * (y[i + k] - my);
    }
  for (size_t i = n4; i < n; ++i) {
    const double dp = p[i] - mp;
    spp[0] += dp * dp;
    spy[0] += dp * (y[i] - my);
  }
  const double pp = spp[0] + spp[1] + spp[2] + spp[3];
  const double py = spy[0] + spy[1] + spy[2] + spy[3];
  // NaN or infinite values: the caller scores them as they are.
  if (!std::isfinite(pp) || !std::isfinite(py)) return std::nullopt;
  const double explained = NearlyConstant(pp, mp, static_cast<double>(n)) ? 0.0 : py * py / pp;
  return std::max(0.0, core.YSumSquares - explained) / static_cast<double>(n);
}

platform::Error NotTrained() { return platform::Error::Of("The GP has not been trained yet"); }

// The tree with its constants fitted to the target with its line on every
// ranking row (the best program's final fit); the tree itself when it has no
// constants, the fit does not apply or does not improve it.
Op FinalFit(const GPCore& core, const Op& op) {
  std::vector<double> start = GetConsts(op);
  if (start.empty() || !core.UnweightedSquaredError || !ScalesLinearly(core)) return op;
  ConstFitSettings settings;
  settings.MaxIterations = kFinalFitIterations;
  settings.RelTol = 1e-14;
  ConstFit fit = FitConstants(*op, start, core.X, core.Y, settings);
  return fit.improved ? SetConsts(op, fit.consts) : op;
}

// The tree as the fitness sees it: a + b x tree with the least-squares line
// through the ranking rows (only a when b is 0; the tree itself without linear
// scaling); null when its values there are NaN or the line is not finite.
Op ScaledTree(const GPCore& core, const Op& op) {
  if (!ScalesLinearly(core) || core.X.empty()) return op;
  const size_t n = core.X[0].size();
  BufferPool& pool = BufferPool::ForThread();
  PooledBuffer pred(op->EvalPooled(core.X, n, pool), pool);
  if (AnyNaN(pred.data(), n)) return nullptr;
  const Line line = FitLine(pred.data(), n, core.Y, core.W);
  if (!std::isfinite(line.a) || !std::isfinite(line.b)) return nullptr;
  return line.b == 0 ? MakeConst(line.a)
                     : MakeFunc(OpKind::Add, MakeConst(line.a), MakeFunc(OpKind::Mul, MakeConst(line.b), op));
}

double Parsimony(const GPCore& core, size_t nodes) { return core.Config.ParsimonyCoeff * static_cast<double>(nodes); }

// Offers every evaluated program of the populations to the front, by its
// node count and its loss without the parsimony term.
void OfferEvaluated(const engine::ga::GA& ga, const GPCore& core, ParetoFront<Op>& front) {
  for (const auto& pop : ga.Populations)
    for (const auto& ind : pop.Individuals) {
      const auto* prog = ind.Evaluated ? dynamic_cast<const Program*>(ind.Genome.get()) : nullptr;
      if (!prog || !prog->op) continue;
      const size_t nodes = NodeCount(prog->op);
      front.Offer(prog->op, nodes, ind.Fitness - Parsimony(core, nodes));
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Configuration
// ---------------------------------------------------------------------------

GPConfig NewDefaultGPConfig(bool perturb, const GPConfig& prev) {
  GPConfig c;
  c.LossMetric = std::make_shared<MSE>();
  c.PolishBest = true;
  c.Funcs = "add,sub,mul,div";
  c.NPopulations = 1;
  if (!perturb) {
    c.ParsimonyCoeff = 0.00001;
    c.ConstMin = static_cast<double>(RandIntsSingle(-7, -2));
    c.ConstMax = static_cast<double>(RandIntsSingle(2, 7));
    c.PConst = RandFloatsSingle(0.025, 0.75);
    c.PFull = RandFloatsSingle(0.025, 0.75);
    c.PLeaf = RandFloatsSingle(0.015, 0.545);
    c.MinHeight = 3;
    c.MaxHeight = 7;
    c.NIndividuals = static_cast<unsigned>(RandIntsSingle(10, 100));
    c.NGenerations = static_cast<unsigned>(RandIntsSingle(3, 100));
    c.PHoistMutation = RandFloatsSingle(0.05, 0.615);
    c.PSubtreeMutation = RandFloatsSingle(0.05, 0.615);
    c.PPointMutation = RandFloatsSingle(0.05, 0.615);
    c.PointMutationRate = RandFloatsSingle(0.015, 0.55);
    c.PSubtreeCrossover = RandFloatsSingle(0.025, 0.75);
    return c;
  }
  c.MinHeight = 2;
  c.MaxHeight = 5;
  c.ParsimonyCoeff = Around(prev.ParsimonyCoeff);
  c.ConstMin = Around(prev.ConstMin);
  c.ConstMax = Around(prev.ConstMax);
  c.PConst = Around(prev.PConst);
  c.PFull = Around(prev.PFull);
  c.PLeaf = Around(prev.PLeaf);
  c.PHoistMutation = Around(prev.PHoistMutation);
  c.PPointMutation = Around(prev.PPointMutation);
  c.PSubtreeMutation = Around(prev.PSubtreeMutation);
  c.PointMutationRate = Around(prev.PointMutationRate);
  c.PSubtreeCrossover = Around(prev.PSubtreeCrossover);
  c.NIndividuals = AroundInt(prev.NIndividuals);
  c.NGenerations = AroundInt(prev.NGenerations);
  return c;
}

std::string GPConfig::String() const {
  auto f = [](double v) { return platform::Shortest(v, platform::FloatStyle::General); };
  auto u = [](unsigned v) { return std::to_string(v); };
  auto m = [](const MetricPtr& metric) { return metric ? metric->String() : std::string(); };
  const std::pair<const char*, std::string> lines[] = {
      {"Loss metric", m(LossMetric)},
      {"Evaluation metric", m(EvalMetric)},
      {"Parsimony coefficient", f(ParsimonyCoeff)},
      {"Polish best program", PolishBest ? "true" : "false"},
      {"Functions", Funcs},
      {"Constant minimum", f(ConstMin)},
      {"Constant maximum", f(ConstMax)},
      {"Constant probability", f(PConst)},
      {"Full initialization probability", f(PFull)},
      {"Terminal probability", f(PLeaf)},
      {"Minimum height", u(MinHeight)},
      {"Maximum height", u(MaxHeight)},
      {"Number of populations", u(NPopulations)},
      {"Number of individuals per population", u(NIndividuals)},
      {"Number of generations", u(NGenerations)},
      {"Hoist mutation probability", f(PHoistMutation)},
      {"Subtree mutation probability", f(PSubtreeMutation)},
      {"Point mutation probability", f(PPointMutation)},
      {"Point mutation rate", f(PointMutationRate)},
      {"Subtree crossover probability", f(PSubtreeCrossover)},
  };
  std::string out;
  for (const auto& [label, value] : lines) {
    if (!out.empty()) out += "\n";
    out += std::string(label) + ": " + value;
  }
  return out;
}

platform::Json GPConfig::ToJson() const {
  platform::Json j = platform::Json::object();
  j["LossMetric"] = nullptr;
  j["EvalMetric"] = nullptr;
  j["ParsimonyCoeff"] = ParsimonyCoeff;
  j["PolishBest"] = PolishBest;
  j["Funcs"] = Funcs;
  j["ConstMin"] = ConstMin;
  j["ConstMax"] = ConstMax;
  j["PConst"] = PConst;
  j["PFull"] = PFull;
  j["PLeaf"] = PLeaf;
  j["MinHeight"] = MinHeight;
  j["MaxHeight"] = MaxHeight;
  j["NPopulations"] = NPopulations;
  j["NIndividuals"] = NIndividuals;
  j["NGenerations"] = NGenerations;
  j["PHoistMutation"] = PHoistMutation;
  j["PSubtreeMutation"] = PSubtreeMutation;
  j["PPointMutation"] = PPointMutation;
  j["PointMutationRate"] = PointMutationRate;
  j["PSubtreeCrossover"] = PSubtreeCrossover;
  j["RNG"] = nullptr;
  return j;
}

GPConfig GPConfig::FromJson(const platform::Json& j) {
  GPConfig c;
  if (!j.is_object()) return c;
  auto real = [&j](const char* key, double& dst) {
    auto it = j.find(key);
    if (it != j.end() && it->is_number()) dst = it->get<double>();
  };
  auto whole = [&j](const char* key, unsigned& dst) {
    auto it = j.find(key);
    if (it == j.end()) return;
    if (it->is_number_unsigned() && it->get<unsigned long long>() <= std::numeric_limits<unsigned>::max())
      dst = static_cast<unsigned>(it->get<unsigned long long>());
  };
  real("ParsimonyCoeff", c.ParsimonyCoeff);
  if (auto it = j.find("PolishBest"); it != j.end() && it->is_boolean()) c.PolishBest = it->get<bool>();
  if (auto it = j.find("Funcs"); it != j.end() && it->is_string()) c.Funcs = it->get<std::string>();
  real("ConstMin", c.ConstMin);
  real("ConstMax", c.ConstMax);
  real("PConst", c.PConst);
  real("PFull", c.PFull);
  real("PLeaf", c.PLeaf);
  whole("MinHeight", c.MinHeight);
  whole("MaxHeight", c.MaxHeight);
  whole("NPopulations", c.NPopulations);
  whole("NIndividuals", c.NIndividuals);
  whole("NGenerations", c.NGenerations);
  real("PHoistMutation", c.PHoistMutation);
  real("PSubtreeMutation", c.PSubtreeMutation);
  real("PPointMutation", c.PPointMutation);
  real("PointMutationRate", c.PointMutationRate);
  real("PSubtreeCrossover", c.PSubtreeCrossover);
  return c;
}

platform::Result<std::shared_ptr<GP>> GPConfig::NewGP() const {
  auto core = std::make_shared<GPCore>();
  core->Config = *this;
  GPConfig& cfg = core->Config;
  if (!cfg.LossMetric) cfg.LossMetric = std::make_shared<MSE>();
  if (!cfg.EvalMetric) cfg.EvalMetric = std::make_shared<MSE>();
  if (cfg.LossMetric->BiggerIsBetter()) cfg.LossMetric = std::make_shared<Negative>(cfg.LossMetric);
  core->LossMetric = cfg.LossMetric;
  core->EvalMetric = cfg.EvalMetric;

  auto funcs = ParseFuncs(cfg.Funcs, ",");
  if (funcs.err) return {nullptr, funcs.err};
  core->Functions = funcs.value;
  // Heights outside this order would make the initialiser draw from an empty range.
  if (cfg.MinHeight > cfg.MaxHeight)
    return {nullptr, platform::Error::Of("MinHeight (" + std::to_string(cfg.MinHeight) +
                                         ") is higher than MaxHeight (" + std::to_string(cfg.MaxHeight) + ")")};
  core->Init = std::make_shared<RampedHaldAndHalfInit>(cfg.PFull, cfg.PLeaf);

  engine::ga::GAConfig gac;
  gac.NPops = cfg.NPopulations;
  gac.PopSize = cfg.NIndividuals;
  gac.NGenerations = cfg.NGenerations;
  gac.HofSize = 1;
  gac.Model = std::make_shared<GAModel>(cfg.PHoistMutation + cfg.PPointMutation + cfg.PSubtreeMutation,
                                        cfg.PSubtreeCrossover, MaxProgramNodes(cfg.MaxHeight, core->Functions));
  gac.ParallelEval = true;
  gac.MigFrequency = 0;
  gac.RNG = cfg.RNG;
  auto ga = gac.NewGA();
  if (ga.err) return {nullptr, ga.err};

  for (const Op& f : core->Functions) core->FunctionsByArity[f->Arity()].push_back(f);

  core->SubtreeCross.Weight = LeafOrFunctionWeight;
  core->SubtreeMut.Weight = LeafOrFunctionWeight;
  core->HoistMut.Weight1 = LeafOrFunctionWeight;
  core->HoistMut.Weight2 = UniformWeight;
  core->PointMut.Rate = cfg.PointMutationRate;
  BindOperators(*core);

  auto gp = std::make_shared<GP>();
  gp->core_ = core;
  gp->ga_ = std::make_unique<engine::ga::GA>(std::move(ga.value));
  return {gp, {}};
}

// ---------------------------------------------------------------------------
// Initialisers
// ---------------------------------------------------------------------------

namespace {

// Builds the node's operands in order and joins them under it.
template <typename Child>
Op WithOperands(const Op& node, Child child) {
  const size_t arity = node->Arity();
  if (arity == 0) return node;
  Op ops[3];
  for (size_t i = 0; i < arity; ++i) ops[i] = child();
  return MakeFunc(node->Kind(), ops[0], ops[1], ops[2]);
}

Op BuildFull(unsigned height, const NodeFactory& newNode, platform::Rng& rng) {
  Op node = newNode(height == 0, rng);
  return WithOperands(node, [&] { return BuildFull(height - 1, newNode, rng); });
}

Op BuildGrow(double pLeaf, unsigned minHeight, unsigned maxHeight, const NodeFactory& newNode, platform::Rng& rng) {
  bool leaf;
  if (maxHeight == 0)
    leaf = true;
  else if (minHeight > 0)
    leaf = false;
  else
    leaf = rng.Float64() < pLeaf;
  Op node = newNode(leaf, rng);
  const unsigned nextMin = minHeight > 0 ? minHeight - 1 : 0;
  return WithOperands(node, [&] { return BuildGrow(pLeaf, nextMin, maxHeight - 1, newNode, rng); });
}

}  // namespace

Op FullInit::Apply(unsigned, unsigned maxHeight, const NodeFactory& newNode, platform::Rng& rng) const {
  return BuildFull(maxHeight, newNode, rng);
}

Op GrowInit::Apply(unsigned minHeight, unsigned maxHeight, const NodeFactory& newNode, platform::Rng& rng) const {
  return BuildGrow(PLeaf, minHeight, maxHeight, newNode, rng);
}

Op RampedHaldAndHalfInit::Apply(unsigned minHeight, unsigned maxHeight, const NodeFactory& newNode,
                                platform::Rng& rng) const {
  if (rng.Float64() < PFull) {
    unsigned h = minHeight + static_cast<unsigned>(rng.Intn(uint64_t{maxHeight} - minHeight + 1));
    return FullInit().Apply(h, h, newNode, rng);
  }
  return Grow.Apply(minHeight, maxHeight, newNode, rng);
}

// ---------------------------------------------------------------------------
// Estimator state
// ---------------------------------------------------------------------------

double GPCore::newConst(platform::Rng& rng) const {
  return Config.ConstMin + rng.Float64() * (Config.ConstMax - Config.ConstMin);
}

Op GPCore::newOperator(platform::Rng& rng) const {
  NodeFactory newNode = [this](bool leaf, platform::Rng& r) -> Op {
    if (leaf) {
      if (r.Float64() < Config.PConst) return MakeConst(newConst(r));
      return MakeVar(r.Intn(X.size()));
    }
    return Functions[r.Intn(Functions.size())];
  };
  return Init->Apply(Config.MinHeight, Config.MaxHeight, newNode, rng);
}

Op GPCore::mutateOperator(const Op& op, platform::Rng& rng) const {
  switch (op->Kind()) {
    case OpKind::Var: return MakeVar(rng.Intn(X.size()));
    case OpKind::Const: return MakeConst(op->Value() * rng.NormFloat64());
    default: break;
  }
  const auto& same = FunctionsByArity[op->Arity()];
  if (same.empty()) return op;
  const Op& f = same[rng.Intn(same.size())];
  return MakeFunc(f->Kind(), op->Child(0), op->Arity() > 1 ? op->Child(1) : nullptr,
                  op->Arity() > 2 ? op->Child(2) : nullptr);
}

// ---------------------------------------------------------------------------
// Programs
// ---------------------------------------------------------------------------

std::unique_ptr<engine::ga::Genome> Program::Clone() const { return std::make_unique<Program>(*this); }

std::string Program::String() const { return op ? op->String() : std::string(); }

namespace {

Op PointMutate(const Op& node, const PointMutation& pm, platform::Rng& rng) {
  Op cur = node;
  for (size_t i = 0, a = node->Arity(); i < a; ++i) {
    Op sub = PointMutate(node->Child(i), pm, rng);
    if (sub != node->Child(i)) cur = cur->SetOperand(i, sub);
  }
  if (rng.Float64() < pm.Rate) cur = pm.Mutate(cur, rng);
  return cur;
}

}  // namespace

void Program::Mutate(platform::Rng& rng) {
  const GPConfig& c = gp->Config;
  const double u = rng.Float64();
  const double t = c.PHoistMutation + c.PSubtreeMutation + c.PPointMutation;
  if (c.PHoistMutation > u * t) {
    Sampled sub = Sample(op, gp->HoistMut.Weight1, rng);
    Sampled inner = Sample(sub.op, gp->HoistMut.Weight2, rng);
    op = ReplaceAt(op, sub.pos, inner.op);
  } else if (c.PSubtreeMutation + c.PHoistMutation > u * t) {
    Sampled at = Sample(op, gp->SubtreeMut.Weight, rng);
    op = ReplaceAt(op, at.pos, gp->SubtreeMut.NewOperator(rng));
  } else {
    op = PointMutate(op, gp->PointMut, rng);
  }
  op = op->Simplify();
}

void Program::Crossover(engine::ga::Genome& other, platform::Rng& rng) { CrossoverWith(static_cast<Program&>(other), rng); }

void Program::CrossoverWith(Program& other, platform::Rng& rng) {
  Sampled mine = Sample(op, gp->SubtreeCross.Weight, rng);
  Sampled theirs = Sample(other.op, gp->SubtreeCross.Weight, rng);
  op = ReplaceAt(op, mine.pos, theirs.op)->Simplify();
  other.op = ReplaceAt(other.op, theirs.pos, mine.op)->Simplify();
}

void Program::CrossoverFrom(const Program& other, platform::Rng& rng) {
  Sampled mine = Sample(op, gp->SubtreeCross.Weight, rng);
  Sampled theirs = Sample(other.op, gp->SubtreeCross.Weight, rng);
  op = ReplaceAt(op, mine.pos, theirs.op)->Simplify();
}

platform::Result<double> Program::Evaluate() {
  if (gp->Config.FitConstants) FitOwnConstants();
  return Fitness();
}

void Program::FitOwnConstants() {
  const GPCore& core = *gp;
  if (core.YFit.empty() || !core.UnweightedSquaredError || !ScalesLinearly(core)) return;
  std::vector<double> start = GetConsts(op);
  if (start.empty()) return;
  ConstFitSettings settings;
  settings.MaxIterations = kConstFitIterations;
  ConstFit fit = FitConstants(*op, start, core.XFit, core.YFit, settings);
  evaluatedNodeRows.fetch_add(NodeCount(op) * core.YFit.size() * fit.evaluations, std::memory_order_relaxed);
  if (fit.improved) op = SetConsts(op, fit.consts);
}

platform::Result<double> Program::Fitness() const { return FitnessOf(nullptr); }

platform::Result<double> Program::FitnessWith(std::span<const double> consts) const { return FitnessOf(&consts); }

platform::Result<double> Program::FitnessOf(const std::span<const double>* consts) const {
  const GPCore& core = *gp;
  // A prediction that fails (no columns, NaN values) is a bad program, not a
  // failed search: it scores +infinity and loses its tournaments.
  if (core.X.empty()) return {kInf, {}};
  const size_t n = core.X[0].size();
  const size_t nodes = NodeCount(op);
  evaluatedNodeRows.fetch_add(nodes * n, std::memory_order_relaxed);
  BufferPool& pool = BufferPool::ForThread();
  PooledBuffer pred(consts ? op->EvalPooledWith(*consts, core.X, n, pool) : op->EvalPooled(core.X, n, pool), pool);
  const double parsimony =
      core.Config.ParsimonyCoeff != 0 ? core.Config.ParsimonyCoeff * static_cast<double>(nodes) : 0.0;
  // Finite sums mean no NaN value, so this path needs no separate look for one.
  if (ScalesLinearly(core))
    if (auto mse = ScaledSquaredError(core, pred.data(), n)) return {*mse + parsimony, {}};
  if (AnyNaN(pred.data(), n)) return {kInf, {}};
  if (core.LossMetric->Classification()) MapClasses(pred.data(), n, core.LossMetric->NeedsProbabilities());
  if (ScalesLinearly(core)) ApplyLine(FitLine(pred.data(), n, core.Y, core.W), pred.data(), n);
  Weights w;
  if (core.W) w = std::span<const double>(*core.W);
  auto score = core.LossMetric->Apply(core.Y, std::span<const double>(pred.data(), n), w);
  if (score.err) return {kInf, score.err};
  double fitness = std::isnan(score.value) ? kInf : score.value;
  return {fitness + parsimony, {}};
}

platform::Result<std::vector<double>> Program::Predict(const Columns& X, bool proba) const {
  if (X.empty()) return {{}, platform::Error::Of("Program Length of X is <=1")};
  if (X[0].size() == 1) {
    // One row (a prediction request): walk the tree once over scalars.
    thread_local std::vector<double> row;
    row.resize(X.size());
    for (size_t j = 0; j < X.size(); ++j) row[j] = X[j].empty() ? std::nan("") : X[j][0];
    auto one = PredictRow(row, proba);
    if (one.err) return {{}, one.err};
    return {{one.value}, {}};
  }
  std::vector<double> y = op->Eval(X);
  if (AnyNaN(y.data(), y.size())) return {{}, platform::Error::Of("yPred contains NaNs")};
  if (IsClassification(gp.get())) MapClasses(y.data(), y.size(), proba);
  return {std::move(y), {}};
}

platform::Result<double> Program::PredictRow(std::span<const double> row, bool proba) const {
  if (row.empty()) return {0, platform::Error::Of("Program Length of X is <=1")};
  double y = op->EvalRow(row);
  if (std::isnan(y)) return {0, platform::Error::Of("yPred contains NaNs")};
  if (IsClassification(gp.get())) MapClasses(&y, 1, proba);
  return {y, {}};
}

platform::Json Program::ToJson() const {
  platform::Json j = platform::Json::object();
  j["op"] = SerialOpToJson(SerializeOp(op));
  j["loss_metric"] = gp && gp->LossMetric ? gp->LossMetric->String() : std::string();
  return j;
}

std::string Program::MarshalJSON() const { return platform::JsonCompact(ToJson()); }

platform::Result<Program> Program::FromJson(const platform::Json& j) {
  if (!j.is_object()) return {{}, platform::Error::Of("program: expected a JSON object")};
  std::string lossName;
  if (auto it = j.find("loss_metric"); it != j.end() && it->is_string()) lossName = it->get<std::string>();
  auto loss = ParseMetric(lossName, 1);
  if (loss.err) return {{}, loss.err};
  auto opJson = j.find("op");
  if (opJson == j.end()) return {{}, platform::Error::Of("program: no \"op\"")};
  auto serial = SerialOpFromJson(*opJson);
  if (serial.err) return {{}, serial.err};
  auto tree = ParseOp(serial.value);
  if (tree.err) return {{}, tree.err};
  auto core = std::make_shared<GPCore>();
  core->LossMetric = loss.value;
  core->Config.LossMetric = loss.value;
  return {Program(core, tree.value), {}};
}

platform::Result<Program> Program::UnmarshalJSON(std::string_view text) {
  platform::Json j;
  if (!platform::JsonParse(text, j)) return {{}, platform::Error::Of("program: invalid JSON")};
  return FromJson(j);
}

Program Program::Detached() const {
  auto core = std::make_shared<GPCore>();
  if (gp) {
    core->LossMetric = gp->LossMetric;
    core->Config.LossMetric = gp->LossMetric;
  }
  return Program(core, op);
}

// ---------------------------------------------------------------------------
// Estimator
// ---------------------------------------------------------------------------

GP::GP() = default;
GP::~GP() = default;

const GPConfig& GP::Config() const { return core_->Config; }

platform::Error GP::Fit(const Columns& X, const std::vector<double>& Y, bool /*verbose*/,
                        const std::optional<std::vector<double>>& W, const Columns& XVal,
                        const std::vector<double>& YVal, const std::optional<std::vector<double>>& WVal) {
  // Evaluation reads every column up to the row count; a short column would
  // read as missing values and a long one would be cut silently.
  for (const auto& col : X)
    if (col.size() != Y.size())
      return errMismatchedLengths(static_cast<int64_t>(Y.size()), static_cast<int64_t>(col.size()));
  // A fresh copy of the state, so programs of an earlier fit keep their data.
  auto core = std::make_shared<GPCore>(*core_);
  BindOperators(*core);
  core->X = X;
  core->Y = Y;
  core->W = W;
  ThinRows(*core, kMaxFitnessRows);
  if (core->Config.FitConstants) PickFitRows(*core);
  core->XVal = XVal;
  core->YVal = YVal;
  core->WVal = WVal;
  if (core->LossMetric->Classification()) {
    std::set<double> classes(Y.begin(), Y.end());
    core->nClasses = static_cast<unsigned>(classes.size());
    if (classes.size() > 2) return platform::Error::Of("Multi-class classification is not supported");
  }
  core_ = core;

  // The console progress display of a verbose fit shows no bar here, so a
  // verbose fit prints nothing of its own.
  std::shared_ptr<const GPCore> shared = core_;
  front_ = ParetoFront<Program>();
  ParetoFront<Op> found;
  auto callerCallback = ga_->Callback;
  if (core_->Config.KeepFront)
    ga_->Callback = [&found, shared, callerCallback](const engine::ga::GA& ga) {
      if (callerCallback) callerCallback(ga);
      OfferEvaluated(ga, *shared, found);
    };
  // The evolution ends early once its best program explains the ranking rows
  // to floating-point noise; a stop rule the caller set still applies.
  auto callerStop = ga_->EarlyStop;
  ga_->EarlyStop = [this, callerStop](const engine::ga::GA& ga) {
    return (callerStop && callerStop(ga)) || ReachedNoiseFloor();
  };
  auto err = ga_->Minimize([shared](platform::Rng& rng) -> std::unique_ptr<engine::ga::Genome> {
    return std::make_unique<Program>(shared, shared->newOperator(rng));
  });
  ga_->EarlyStop = callerStop;
  ga_->Callback = callerCallback;
  if (err) return err;
  if (core_->Config.FitConstants) {
    if (auto e = refitBest()) return e;
  } else if (core_->Config.PolishBest) {
    if (auto e = polishBest()) return e;
  }
  if (core_->Config.KeepFront) front_ = finishFront(found);
  return scaleBest();
}

ParetoFront<Program> GP::finishFront(const ParetoFront<Op>& found) const {
  ParetoFront<Program> out;
  for (const auto& m : found.Members()) {
    Program fitted(core_, FinalFit(*core_, m.item));
    auto score = fitted.Fitness();
    if (score.err) continue;
    Op scaled = ScaledTree(*core_, fitted.op);
    if (!scaled) continue;
    out.Offer(Program(core_, std::move(scaled)), m.complexity, score.value - Parsimony(*core_, m.complexity));
  }
  return out;
}

platform::Result<Program> GP::BestProgram() const {
  if (!ga_ || ga_->HallOfFame.empty() || !ga_->HallOfFame[0].Genome) return {{}, NotTrained()};
  const auto* prog = dynamic_cast<const Program*>(ga_->HallOfFame[0].Genome.get());
  if (!prog) return {{}, NotTrained()};
  return {*prog, {}};
}

platform::Result<std::vector<double>> GP::Predict(const Columns& X, bool proba) const {
  auto best = BestProgram();
  if (best.err) return {{}, best.err};
  return best.value.Predict(X, proba);
}

platform::Error GP::polishBest() {
  auto best = BestProgram();
  if (best.err) return best.err;
  auto polished = polishProgram(best.value, core_->Config.RNG.get());
  if (polished.err) return polished.err;
  auto fit = polished.value.Fitness();
  if (fit.err) return fit.err;
  engine::ga::Individual& top = ga_->HallOfFame[0];
  if (fit.value < top.Fitness) top.Genome = std::make_unique<Program>(std::move(polished.value));
  return {};
}

platform::Error GP::refitBest() {
  auto best = BestProgram();
  if (best.err) return best.err;
  Op fitted = FinalFit(*core_, best.value.op);
  if (fitted == best.value.op) return {};
  Program refit(best.value.gp, std::move(fitted));
  auto score = refit.Fitness();
  if (score.err) return score.err;
  engine::ga::Individual& top = ga_->HallOfFame[0];
  if (score.value < top.Fitness) {
    top.Genome = std::make_unique<Program>(std::move(refit));
    top.Fitness = score.value;
  }
  return {};
}

bool GP::ReachedNoiseFloor() const {
  if (!ga_ || ga_->HallOfFame.empty() || !ga_->HallOfFame[0].Genome || !core_) return false;
  const GPCore& core = *core_;
  if (!core.UnweightedSquaredError || !ScalesLinearly(core) || core.X.empty() || !(core.YSumSquares > 0)) return false;
  const auto* prog = dynamic_cast<const Program*>(ga_->HallOfFame[0].Genome.get());
  if (!prog || !prog->op) return false;
  const size_t n = core.X[0].size();
  BufferPool& pool = BufferPool::ForThread();
  PooledBuffer pred(prog->op->EvalPooled(core.X, n, pool), pool);
  auto mse = ScaledSquaredError(core, pred.data(), n);
  return mse && *mse * static_cast<double>(n) <= kNoiseFloor * core.YSumSquares;
}

platform::Error GP::scaleBest() {
  if (!ScalesLinearly(*core_) || core_->X.empty()) return {};
  auto best = BestProgram();
  if (best.err) return best.err;
  // The program as the fitness saw it.
  Op scaled = ScaledTree(*core_, best.value.op);
  if (!scaled) return {};
  ga_->HallOfFame[0].Genome = std::make_unique<Program>(best.value.gp, std::move(scaled));
  return {};
}

uint64_t EvaluatedNodeRows() { return evaluatedNodeRows.load(std::memory_order_relaxed); }

platform::Result<Program> polishProgram(const Program& prog, platform::Rng* rng) {
  std::vector<double> consts = GetConsts(prog.op);
  if (consts.empty() || !rng) return {prog, {}};
  CMAESSettings settings;
  settings.PopSize = 15 + static_cast<int>(std::floor(3 * std::log(static_cast<double>(consts.size()))));
  settings.Seed = rng->Uint64();
  const Program ranked = OnPolishRows(prog);
  const PolishPlan plan = PlanPolish(NodeCount(prog.op), ranked.gp->Y.size(), consts.size(), settings.PopSize);
  if (!plan.pays) return {prog, {}};
  // Polishing refines constants the evolution already placed: gains below a
  // millionth of the fitness over the usual history length change no
  // prediction that matters, and a budget bounds a run on a flat objective.
  settings.RelFunctionTol = kPolishRelTol;
  settings.MaxEvaluations = plan.evaluations;
  // Fitness evaluation only reads the program's state, so the offspring of an
  // iteration may be scored on all cores (the result is the same); that pays
  // only when one evaluation is large against the cost of handing it out.
  settings.Parallel = plan.parallel;
  auto objective = [&ranked](const std::vector<double>& x) {
    auto f = ranked.FitnessWith(x);
    return f.err ? kInf : f.value;
  };
  auto res = MinimizeCMAES(objective, consts, settings);
  if (res.err) return {prog, res.err};
  return {Program(prog.gp, SetConsts(prog.op, res.value.X)), {}};
}

}  // namespace zolt::engine::gp
