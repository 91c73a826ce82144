#include "learners/programs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>

#include "engine/gp/metrics.h"
#include "engine/gp/pareto.h"
#include "learners/formula.h"
#include "learners/numerics.h"
#include "store/sealing.h"
#include "store/modelfiles.h"
#include "store/settings.h"
#include "platform/consolelog.h"
#include "platform/fileio.h"
#include "platform/jsonw.h"
#include "platform/numfmt.h"
#include "platform/parse.h"
#include "platform/random.h"
#include "platform/timefmt.h"
#include "platform/progress.h"

namespace zolt::learners::programs {

using store::ModelPassphrase;

namespace {

using learners::numerics::kNoAccuracy;
using platform::Level;
using platform::Stamp;

void Info(const std::string& m) { platform::Log(Level::Info, Stamp::Long, m); }
void Warn(const std::string& m) { platform::Log(Level::Warn, Stamp::Long, m); }
void Fail(const std::string& m) { platform::Log(Level::Error, Stamp::Long, m); }

std::string F3(double v) { return platform::Fixed(v, 3); }

std::string ModelKey(const std::string& filename, const char* suffix) {
  return store::modelfiles::ModelFileName(store::modelfiles::AlgorithmKey(filename), suffix);
}

// The forecast accuracy of one model run. A test set of exactly two rows is
// never scored: two points say nothing about a model.
double Score(std::span<const double> ytest, const std::vector<double>& ypred, double searchtuner) {
  double acc = learners::numerics::Forecastaccuracy(ytest, ypred, searchtuner);
  if (ypred.size() == 2) acc = kNoAccuracy;
  return acc;
}

// A parameter file: the accuracy of its first line and the text after the
// last line break of the rest.
struct ParamFile {
  double accuracy = -1;
  std::string body;
};

double NumberOrZero(std::string_view s) { return platform::ParseCReal(s).value_or(0); }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

platform::Result<ParamFile> ReadParamFile(const std::string& path) {
  auto text = platform::ReadFile(path);
  if (text.err) return text.err;
  const std::string& all = text.value;
  size_t nl = all.find('\n');
  std::string_view first(all.data(), nl == std::string::npos ? all.size() : nl);
  std::string_view rest = nl == std::string::npos ? std::string_view() : std::string_view(all).substr(nl + 1);
  // Only the line feed is dropped: a carriage return stays and spoils the number.
  first = TrimBlanks(first);
  size_t comma = first.find(',');
  if (comma == std::string_view::npos) return platform::Error::Corrupt("Error: Malformed model parameters");
  std::string_view second = first.substr(comma + 1);
  second = second.substr(0, second.find(','));
  ParamFile pf;
  pf.accuracy = NumberOrZero(second);
  size_t last = rest.rfind('\n');
  pf.body = std::string(last == std::string_view::npos ? rest : rest.substr(last + 1));
  return pf;
}

bool HasNonFinite(const platform::Json& j) {
  switch (j.type()) {
    case platform::Json::value_t::number_float: return !std::isfinite(j.get<double>());
    case platform::Json::value_t::object:
    case platform::Json::value_t::array:
      for (const auto& v : j)
        if (HasNonFinite(v)) return true;
      return false;
    default: return false;
  }
}

// The run that is kept: the most accurate run that has a model.
template <typename Rec, typename HasModel>
void OrderRuns(std::vector<Rec>& runs, HasModel has) {
  std::stable_sort(runs.begin(), runs.end(), [&](const Rec& a, const Rec& b) {
    if (has(a) != has(b)) return has(a);
    return a.mape > b.mape;
  });
}

// A configuration the estimator can run at all; others are skipped as the
// worst run instead of being handed to the engine.
bool Runnable(const engine::gp::GPConfig& c) {
  return c.NIndividuals > 0 && c.NGenerations > 0 && c.NPopulations > 0 && !c.Funcs.empty() &&
         c.MinHeight <= c.MaxHeight;
}

int64_t IntFromJson(const platform::Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    char* end = nullptr;
    long long n = std::strtoll(s.c_str(), &end, 10);
    if (!s.empty() && end == s.c_str() + s.size()) return n;
  }
  return 0;  // a number with a fraction or exponent is not a decimal integer
}

unsigned UnsignedFromJson(const platform::Json& v) {
  int64_t n = IntFromJson(v);
  if (n < 0 || n > std::numeric_limits<unsigned>::max()) return 0;
  return static_cast<unsigned>(n);
}

double FloatFromJson(const platform::Json& v) { return v.is_number() ? v.get<double>() : 0; }

double AroundF(double v) {
  double a = 0.5 * v, b = 1.5 * v;
  return learners::numerics::RandFloatsSingle(std::min(a, b), std::max(a, b));
}

int64_t AroundI(double v) {
  int lo = static_cast<int>(0.5 * v), hi = static_cast<int>(1.5 * v);
  if (hi < lo) std::swap(lo, hi);
  return learners::numerics::RandIntsSingle(lo, hi);
}

Columns ToColumns(std::span<const double> row) {
  Columns cols;
  cols.reserve(row.size());
  for (double v : row) cols.push_back({v});
  return cols;
}

// The function sets the runs of a training take in turn: arithmetic alone
// searches its smaller space fastest; powers, roots, exponentials,
// logarithms and waves reach the laws that need them.
constexpr const char* kLawFunctions[] = {
    "add,sub,mul,div",
    "add,sub,mul,div,square,sqrt",
    "add,sub,mul,div,square,sqrt,exp,log,sin,cos",
};
// Laws are compact formulas: new trees of at most this height (and programs of
// at most twice a full tree of it) hold them, and smaller trees make every
// constant fit and evaluation cheaper.
constexpr unsigned kLawMaxHeight = 4;

void ShapeForLaws(engine::gp::GPConfig& c, int run) {
  c.Funcs = kLawFunctions[static_cast<size_t>(run - 1) % std::size(kLawFunctions)];
  c.MinHeight = std::min(c.MinHeight, 2u);
  c.MaxHeight = std::clamp(c.MaxHeight, c.MinHeight, kLawMaxHeight);
}

// Raw training columns with the shift and scale that map scaled values back
// to them: raw = shift + scale * scaled.
struct RawInputs {
  Columns train;
  std::vector<double> shift, scale;
};

std::optional<RawInputs> RawInputsOf(const RawColumns& raw, const Columns& scaled) {
  const auto bounds = learners::numerics::MinMaxBounds(raw.minmax);
  if (raw.train.size() != scaled.size() || bounds.size() != scaled.size() || scaled.empty()) return std::nullopt;
  RawInputs out;
  for (size_t j = 0; j < scaled.size(); ++j) {
    const auto& [min, max] = bounds[j];
    if (raw.train[j].size() != scaled[j].size() || !std::isfinite(min) || !std::isfinite(max)) return std::nullopt;
    out.train.push_back(raw.train[j]);
    out.shift.push_back(min);
    out.scale.push_back(max - min);
  }
  return out;
}

// Model files written since every Var reads the column of its own index carry
// this member; in older files a Var of index 1 read column 0.
constexpr const char* kVarRuleMember = "varcolumns";
constexpr const char* kVarRuleIndex = "index";

bool ReadsVarsByIndex(const platform::Json& file) {
  auto it = file.find(kVarRuleMember);
  return it != file.end() && it->is_string() && it->get<std::string>() == kVarRuleIndex;
}

// Rewrites the serial trees of an older file so that they read, under the
// present rule, what they read when written: every Var 1 becomes Var 0.
void ReadLegacyVarColumns(platform::Json& j) {
  if (j.is_object()) {
    auto type = j.find("type");
    auto value = j.find("value");
    if (type != j.end() && value != j.end() && *type == "var" && *value == "1") *value = "0";
  }
  if (j.is_structured())
    for (auto& v : j) ReadLegacyVarColumns(v);
}

// Share of the training rows, at their end, that boosting validates on; with
// fewer than kMinValidationRows of them it fits on every row without validation.
constexpr double kValidationShare = 0.2;
constexpr size_t kMinValidationRows = 2;

struct HeldOut {
  Columns fitX, valX;
  std::vector<double> fitY, valY;
};

HeldOut HoldOutTail(const Columns& X, std::span<const double> Y) {
  HeldOut h;
  const size_t n = Y.size();
  size_t nval = static_cast<size_t>(kValidationShare * static_cast<double>(n));
  if (nval < kMinValidationRows || nval >= n) nval = 0;
  const size_t nfit = n - nval;
  h.fitY.assign(Y.begin(), Y.begin() + static_cast<std::ptrdiff_t>(nfit));
  h.valY.assign(Y.begin() + static_cast<std::ptrdiff_t>(nfit), Y.end());
  for (const auto& col : X) {
    const size_t cut = std::min(nfit, col.size());
    h.fitX.emplace_back(col.begin(), col.begin() + static_cast<std::ptrdiff_t>(cut));
    if (nval) h.valX.emplace_back(col.begin() + static_cast<std::ptrdiff_t>(cut), col.end());
  }
  return h;
}

// Accuracy of a fitted model on the held-out rows; kNoAccuracy without them.
double ValidationAccuracy(const engine::gp::GradientBoosting& gb, const HeldOut& split, double searchtuner) {
  if (split.valY.empty()) return kNoAccuracy;
  auto pred = gb.Predict(split.valX, false);
  return pred.err ? kNoAccuracy : Score(split.valY, pred.value, searchtuner);
}

// Upper end of a round's step search. A round moves the predictions by
// learning rate x step x program; for the squared loss a program that matches
// its gradient exactly needs learning rate x step = 0.5. A fixed range of
// [0, 10] cannot reach that with a learning rate below 0.05 (drawn rates go
// down to 0.001), and such runs underfit; the range reaches at least twice
// the full step at every rate, and 10 at the larger ones.
constexpr double kStepSearchMax = 10;

double StepSearchMax(double learningRate) {
  if (!(learningRate > 0)) return kStepSearchMax;
  return std::max(kStepSearchMax, 1 / learningRate);
}

// Rounds of a fresh boosting draw. Each round's program is small and its
// step nearly a full one, so on a set with much structure a run is usually
// still improving on its validation rows after 100 rounds; early stopping
// ends the runs that stop improving long before.
constexpr int64_t kMinFreshRounds = 30;
constexpr int64_t kMaxFreshRounds = 150;
// Programs per round of a fresh draw: up to 70 rather than 50 finds better
// rounds on sets with much structure for about a sixth more training time.
constexpr int64_t kMinFreshPopulation = 20;
constexpr int64_t kMaxFreshPopulation = 70;

bool WantsLog(std::string_view transformtype) { return learners::numerics::IsLogTransform(transformtype); }

// ---- the plain family's front ----

// The rows a model run evolves on and the rows that judge its formulas: the
// last fifth of the training rows (as boosting validates), so neither the
// test rows nor the rows that ranked a formula choose it.
struct PlainRows {
  HeldOut scaled;
  std::optional<RawInputs> raw;  // the fit rows' raw columns, when the programs evolve on them
  double floor = 0;              // validation errors this close count as equal (rounding)
};

PlainRows SplitPlainRows(const Columns& XCols, std::span<const double> YTrain, const RawColumns& raw) {
  PlainRows out;
  out.scaled = HoldOutTail(XCols, YTrain);
  if (raw.train.size() == XCols.size()) {
    const HeldOut rawSplit = HoldOutTail(Columns(raw.train.begin(), raw.train.end()), YTrain);
    out.raw = RawInputsOf(RawColumns{rawSplit.fitX, raw.minmax}, out.scaled.fitX);
  }
  // The noise floor of the evolution's stop rule, as a mean squared error.
  double mean = 0, ss = 0;
  for (double y : out.scaled.fitY) mean += y;
  mean /= std::max<double>(1, static_cast<double>(out.scaled.fitY.size()));
  for (double y : out.scaled.fitY) ss += (y - mean) * (y - mean);
  out.floor = 1e-12 * ss / std::max<double>(1, static_cast<double>(out.scaled.fitY.size()));
  return out;
}

double MeanSquaredError(std::span<const double> y, std::span<const double> pred) {
  if (y.empty() || y.size() != pred.size()) return std::numeric_limits<double>::infinity();
  double s = 0;
  for (size_t i = 0; i < y.size(); ++i) s += (y[i] - pred[i]) * (y[i] - pred[i]);
  return s / static_cast<double>(y.size());
}

// A front member of one run as the family would store it, scored on the
// validation and test rows; none when it cannot predict them.
std::optional<FrontFormula> ScoreFormula(const engine::gp::FrontMember<engine::gp::Program>& m, const PlainRows& rows,
                                         const Columns& XTestCols, std::span<const double> YTest, int run) {
  FrontFormula f;
  f.model = m.item.Detached();
  if (rows.raw) {
    f.raw = f.model.op;
    f.model.op = engine::gp::OverScaledInputs(f.raw, rows.raw->shift, rows.raw->scale);
  }
  f.complexity = m.complexity;
  f.run = run;
  auto test = f.model.Predict(XTestCols, false);
  if (test.err) return std::nullopt;
  f.testAccuracy = learners::numerics::MeanForecastAccuracy(YTest, test.value).value_or(kNoAccuracy);
  f.testR2 = learners::numerics::RSquared(YTest, test.value);
  if (rows.scaled.valY.empty()) {
    // Too few rows to hold any out: the error on the ranking rows judges.
    f.validationError = m.error;
    f.validationR2 = std::nan("");
    return f;
  }
  auto val = f.model.Predict(rows.scaled.valX, false);
  if (val.err) return std::nullopt;
  f.validationError = MeanSquaredError(rows.scaled.valY, val.value);
  f.validationAccuracy = learners::numerics::MeanForecastAccuracy(rows.scaled.valY, val.value).value_or(kNoAccuracy);
  f.validationR2 = learners::numerics::RSquared(rows.scaled.valY, val.value);
  return f;
}

}  // namespace

size_t SelectFormula(std::span<const FrontFormula> front, double floor) {
  std::vector<double> errors;
  for (const FrontFormula& f : front) errors.push_back(f.validationError);
  return engine::gp::SimplestWithin(errors, kSelectionTolerance, floor);
}

std::string FormulaText(const FrontFormula& f, std::string_view minmax, std::span<const std::string> names) {
  namespace fm = learners::formula;
  const fm::Builder b(fm::Layout::Distributed);
  const fm::Scaling s = fm::ParseScaling(minmax);
  const engine::gp::Op& op = f.raw ? f.raw : f.model.op;
  size_t vars = s.size();
  engine::gp::walk(op, [&vars](const engine::gp::Op& node, size_t, size_t) {
    if (node->Kind() == engine::gp::OpKind::Var) vars = std::max<size_t>(vars, node->Index() + 1);
    return false;
  });
  std::vector<fm::Expr> inputs;
  std::vector<std::string> written(names.begin(), names.end());
  for (size_t j = 0; j < vars; ++j) {
    // An input the min/max text does not cover is read as it comes.
    inputs.push_back(f.raw ? b.Var(j) : fm::Scaled(b, s, j));
    if (written.size() <= j) written.push_back("x" + std::to_string(j));
  }
  auto e = fm::Program(b, op, inputs);
  if (e.err) return e.err.text();
  return fm::Print(e.value, fm::Dialect::Readable, written);
}

// ---------------------------------------------------------------------------
// Plain family
// ---------------------------------------------------------------------------

platform::Result<GPParams> readparams(const std::string& models, const std::string& key) {
  auto pf = ReadParamFile(store::modelfiles::ParamPath(models, key));
  if (pf.err) return pf.err;
  if (pf.value.body.empty()) {
    Fail("readparams Empty XP model parameters");
    return platform::Error::Corrupt("Error: Empty model parameters");
  }
  GPParams out;
  platform::Json j;
  if (platform::JsonParse(pf.value.body, j)) out.config = engine::gp::GPConfig::FromJson(j);
  out.config.LossMetric = std::make_shared<engine::gp::MSE>();
  out.accuracy = pf.value.accuracy;
  return out;
}

platform::Error storeparams(const std::string& models, const std::string& key, const engine::gp::GPConfig& config,
                            double accuracy) {
  engine::gp::GPConfig c = config;
  c.LossMetric.reset();
  platform::Json j = c.ToJson();
  Info("storeparams ");
  if (HasNonFinite(j)) {
    platform::Error e = platform::Error::Of("json: unsupported value: NaN or Inf");
    Fail("storeparams - " + e.text());
    return e;
  }
  return platform::WriteFile(store::modelfiles::ParamPath(models, key),
                             "mape," + F3(accuracy) + "\n" + platform::JsonCompact(j), 0644);
}

platform::Error writeProgram(const std::string& path, const engine::gp::Program& program) {
  platform::Json j = platform::Json::object();
  j["flavor"] = "vanilla";
  j["model"] = program.ToJson();
  j[kVarRuleMember] = kVarRuleIndex;
  Info("writeProgram ");
  if (HasNonFinite(j)) {
    platform::Error e = platform::Error::Of("json: unsupported value: NaN or Inf");
    Fail("writeProgram - " + e.text());
    return e;
  }
  if (auto e = store::sealing::EncryptFile(path, platform::JsonCompact(j), ModelPassphrase())) {
    Fail("writeProgram - " + e.text());
    return platform::Error::Of("Error: encrypting - kelvo");
  }
  return {};
}

RunResult Run(const Columns& XCols, std::span<const double> YTrain, const Columns& XTestCols,
              std::span<const double> YTest, const std::string& filename, const std::string& /*depvar*/, int modelruns,
              int totruns, int /*simple*/, double searchtuner, const std::string& models, bool storedCompetes,
              const RawColumns& raw) {
  RunResult out;
  Info("Run");
  out.key = ModelKey(filename, store::modelfiles::kGp);
  const std::string path = store::modelfiles::ModelPath(models, out.key);

  // A missing parameter file is the first training; a damaged or unreadable
  // one is treated the same way, and the first model stored replaces it.
  const auto stored = readparams(models, out.key);
  const PlainRows rows = SplitPlainRows(XCols, YTrain, raw);
  // Errors within a millionth of a percent are one error: rounding, not a
  // better formula.
  engine::gp::ParetoFront<FrontFormula> front(1e-8);
  std::vector<engine::gp::GPConfig> configs;  // of each run, in run order

  for (int j = 1; j <= modelruns && !platform::progress::StopRequested(); ++j) {
    platform::progress::BeginRun(j, modelruns);
    Info("Run - ZOLT trying several model combinations...wait GP..Model " + std::to_string(j) + " of " +
         std::to_string(totruns));
    engine::gp::GPConfig cfg;
    // Stored settings the estimator cannot run (a hand-edited file, or sizes
    // perturbed down to 0) would pin every later training to failing runs:
    // such a search starts afresh, still measured against the stored accuracy.
    if (stored.err || !Runnable(stored.value.config))
      cfg = engine::gp::NewDefaultGPConfig(false);
    else if (j == 1)
      cfg = stored.value.config;
    else
      cfg = engine::gp::NewDefaultGPConfig(true, stored.value.config);

    ShapeForLaws(cfg, j);
    nodegp rec;
    rec.bestconfig = cfg;
    rec.mape = kNoAccuracy;
    std::vector<double> ypred;
    // A source of its own lets the estimator polish the constants of its best
    // program (without one it skips polishing), as every boosting round does.
    cfg.RNG = std::make_shared<platform::Rng>(static_cast<uint64_t>(platform::NowNanos()) + static_cast<uint64_t>(j));
    cfg.LinearScaling = true;
    cfg.FitConstants = true;
    cfg.KeepFront = true;
    if (Runnable(cfg)) {
      auto gp = cfg.NewGP();
      if (!gp.err && gp.value) {
        if (!gp.value->Fit(rows.raw ? rows.raw->train : rows.scaled.fitX, rows.scaled.fitY, true)) {
          auto best = gp.value->BestProgram();
          if (!best.err) {
            rec.model = best.value.Detached();
            if (rows.raw) rec.model->op = engine::gp::OverScaledInputs(rec.model->op, rows.raw->shift, rows.raw->scale);
            auto pred = rec.model->Predict(XTestCols, false);
            if (!pred.err) ypred = std::move(pred.value);
          }
          // Errors below the rounding floor are all "exact": a larger formula
          // that is only better by rounding must not push onto the front
          // behind the simplest exact one.
          for (const auto& m : gp.value->Front())
            if (auto f = ScoreFormula(m, rows, XTestCols, YTest, j)) {
              const double error = std::max(f->validationError, rows.floor);
              front.Offer(std::move(*f), m.complexity, error);
            }
        }
      }
    }
    rec.mape = Score(YTest, ypred, searchtuner);
    if (!rec.model) rec.mape = kNoAccuracy;
    Info("Run MAPE - " + F3(rec.mape));
    configs.push_back(rec.bestconfig);
    out.results.push_back(std::move(rec));
    out.runs = j;
  }

  OrderRuns(out.results, [](const nodegp& r) { return r.model.has_value(); });
  for (const auto& m : front.Members()) out.front.push_back(m.item);
  // The stored program is the front's choice; without a front (no run gave a
  // program that predicts every row) nothing is stored.
  std::optional<nodegp> chosen;
  if (!out.front.empty()) {
    out.selected = SelectFormula(out.front, rows.floor);
    const FrontFormula& f = out.front[*out.selected];
    chosen.emplace();
    chosen->model = f.model;
    chosen->bestconfig = configs[static_cast<size_t>(f.run - 1)];
    auto pred = f.model.Predict(XTestCols, false);
    chosen->mape = pred.err ? kNoAccuracy : Score(YTest, pred.value, searchtuner);
    Info("Run - formula " + std::to_string(*out.selected + 1) + " of the front of " +
         std::to_string(out.front.size()) + " (complexity " + std::to_string(f.complexity) + ") MAPE - " +
         F3(chosen->mape));
  }
  const nodegp* best = chosen ? &*chosen : nullptr;
  const double bestAcc = best && best->model ? best->mape : kNoAccuracy;
  const bool storable = best && best->model && bestAcc > kNoAccuracy;

  auto store = [&]() -> bool {
    if (!storable) return true;
    // Without its parameter file the model still serves; the next training
    // then starts afresh.
    (void)storeparams(models, out.key, best->bestconfig, bestAcc);
    if (auto e = writeProgram(path, *best->model)) {
      Fail("Run Cannot write KELVO algorithm - " + e.text());
      out.err = platform::Error::Of("Error: Cannot write algorithm - kelvo");
      out.accuracy = -1;
      return false;
    }
    return true;
  };

  if (stored.err) {
    Info("Run Gradient XP First Run Updating Mape and Program with Mape=" + F3(bestAcc) + " for next run");
    if (!store()) return out;
    out.accuracy = bestAcc;
  } else if (!storedCompetes || learners::numerics::ReplacesStored(bestAcc, stored.value.accuracy)) {
    Info("Run Gradient XP Found Better Values - Updating Mape and Storing program with New Mape=" + F3(bestAcc) +
         " (Old Mape=" + F3(stored.value.accuracy) + ") for next run");
    if (!store()) return out;
    out.accuracy = bestAcc;
  } else {
    Info("Run Gradient XP Not updating Mape and Program - older values are better for next run: Old Mape=" +
         F3(stored.value.accuracy) + " (New Mape=" + F3(bestAcc) + ")");
    out.accuracy = stored.value.accuracy;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Boosting family
// ---------------------------------------------------------------------------

std::string ParamText(const BoostingSettings& c) {
  char buf[2048];
  std::snprintf(buf, sizeof buf,
                "{\"flavor\":\"boosting\",\"lossName\":\"mse\",\"evalName\":\"\",\"parsimonyCoeff\":%.7f,"
                "\"polishBest\":\"true\",\"funcs\":\"%s\",\"constMin\":%.7f,\"constMax\":%.7f, \"pConst\":%.7f, "
                "\"pFull\":%.7f, \"pLeaf\":%.7f, \"minHeight\":%d, \"maxHeight\":%d, \"nPops\":1, "
                "\"popSize\":%d,\"nGenerations\":%d, \"pHoistMut\":%.7f, \"pSubtreeMut\":%.7f, "
                "\"pPointMut\":%.7f, \"pointMutRate\":%.7f, \"pSubtreeCross\":%.7f, \"nRounds\":%d,"
                "\"nEarlyStoppingRounds\":%d,\"learningRate\":%.7f,\"lineSearch\":\"true\",\"rowSampling\":1.0,"
                "\"colSampling\":1.0,\"useBestRounds\":\"true\",\"monitorEvery\":1,\"seed\":%lld,"
                "\"ignoredCols\":\"\"}",
                c.parsimonyCoeff, c.funcs.c_str(), c.constMin, c.constMax, c.pConst, c.pFull, c.pLeaf,
                static_cast<int>(c.minHeight), static_cast<int>(c.maxHeight), static_cast<int>(c.popSize),
                static_cast<int>(c.nGenerations), c.pHoistMut, c.pSubtreeMut, c.pPointMut, c.pointMutRate,
                c.pSubtreeCross, static_cast<int>(c.nRounds), static_cast<int>(c.nEarlyStoppingRounds), c.learningRate,
                static_cast<long long>(c.seed));
  return buf;
}

NewFitCmdResult newFitCmd(bool perturb, const BoostingSettings& prev) {
  using learners::numerics::RandFloatsSingle;
  using learners::numerics::RandIntsSingle;
  BoostingSettings c;  // the fixed settings are the record's defaults
  if (!perturb) {
    c.parsimonyCoeff = RandFloatsSingle(0.00005, 0.0009);
    c.pConst = RandFloatsSingle(0.025, 0.759);
    c.pFull = RandFloatsSingle(0.025, 0.759);
    c.pLeaf = RandFloatsSingle(0.025, 0.759);
    c.popSize = static_cast<unsigned>(RandIntsSingle(kMinFreshPopulation, kMaxFreshPopulation));
    c.nGenerations = static_cast<unsigned>(RandIntsSingle(3, 10));
    c.pHoistMut = RandFloatsSingle(0.05, 0.615559028);
    c.pSubtreeMut = RandFloatsSingle(0.05, 0.615559028);
    c.pPointMut = RandFloatsSingle(0.05, 0.615559028);
    c.pointMutRate = RandFloatsSingle(0.015, 0.75559028);
    c.pSubtreeCross = RandFloatsSingle(0.025, 0.755559028);
    c.nRounds = static_cast<unsigned>(RandIntsSingle(kMinFreshRounds, kMaxFreshRounds));
    c.learningRate = RandFloatsSingle(0.001, 0.115);
    c.seed = RandIntsSingle(0, 10);
  } else {
    c.parsimonyCoeff = AroundF(prev.parsimonyCoeff);
    c.pConst = AroundF(prev.pConst);
    c.pFull = AroundF(prev.pFull);
    c.pLeaf = AroundF(prev.pLeaf);
    c.pHoistMut = AroundF(prev.pHoistMut);
    c.pSubtreeMut = AroundF(prev.pSubtreeMut);
    c.pPointMut = AroundF(prev.pPointMut);
    c.pointMutRate = AroundF(prev.pointMutRate);
    c.pSubtreeCross = AroundF(prev.pSubtreeCross);
    c.learningRate = AroundF(prev.learningRate);
    c.popSize = static_cast<unsigned>(std::max<int64_t>(0, AroundI(prev.popSize)));
    c.nGenerations = static_cast<unsigned>(std::max<int64_t>(0, AroundI(prev.nGenerations)));
    c.nRounds = static_cast<unsigned>(std::max<int64_t>(0, AroundI(prev.nRounds)));
    c.seed = AroundI(static_cast<double>(prev.seed));
  }
  NewFitCmdResult r;
  r.cmd = c;
  r.text = ParamText(c);
  r.copy = c;
  return r;
}

platform::Result<GBParams> readparamsGB(const std::string& models, const std::string& key) {
  auto pf = ReadParamFile(store::modelfiles::ParamPath(models, key));
  if (pf.err) return pf.err;
  platform::Json j;
  if (!platform::JsonParse(pf.value.body, j) || !j.is_object()) {
    Fail("readparamsGB Cannot parse json: " + pf.value.body);
    return platform::Error::Corrupt("readparamsGB Cannot parse json: " + pf.value.body);
  }
  BoostingSettings c;
  auto get = [&j](const char* k) -> platform::Json {
    auto it = j.find(k);
    return it == j.end() ? platform::Json() : *it;
  };
  c.parsimonyCoeff = FloatFromJson(get("parsimonyCoeff"));
  c.pConst = FloatFromJson(get("pConst"));
  c.pFull = FloatFromJson(get("pFull"));
  c.pLeaf = FloatFromJson(get("pLeaf"));
  c.pHoistMut = FloatFromJson(get("pHoistMut"));
  c.pSubtreeMut = FloatFromJson(get("pSubtreeMut"));
  c.pPointMut = FloatFromJson(get("pPointMut"));
  c.pointMutRate = FloatFromJson(get("pointMutRate"));
  c.pSubtreeCross = FloatFromJson(get("pSubtreeCross"));
  c.learningRate = FloatFromJson(get("learningRate"));
  c.popSize = UnsignedFromJson(get("popSize"));
  c.nGenerations = UnsignedFromJson(get("nGenerations"));
  c.nRounds = UnsignedFromJson(get("nRounds"));
  c.seed = IntFromJson(get("seed"));
  GBParams out;
  out.cmd = c;
  out.accuracy = pf.value.accuracy;
  return out;
}

platform::Error storeparamsGB(const std::string& models, const std::string& key, const std::string& text,
                              double accuracy) {
  Info("storeparamsGB ");
  return platform::WriteFile(store::modelfiles::ParamPath(models, key), "mape," + F3(accuracy) + "\n" + text, 0644);
}

platform::Error writeGradientBoosting(const std::string& path, const engine::gp::GradientBoosting& gb) {
  platform::Json j = platform::Json::object();
  j["flavor"] = "boosting";
  j["model"] = gb.ToJson();
  j[kVarRuleMember] = kVarRuleIndex;
  Info("writeGradientBoosting");
  if (HasNonFinite(j)) {
    platform::Error e = platform::Error::Of("json: unsupported value: NaN or Inf");
    Fail("writeGradientBoosting - " + e.text());
    return e;
  }
  if (auto e = store::sealing::EncryptFile(path, platform::JsonCompact(j), ModelPassphrase())) {
    Fail("writeGradientBoosting - " + e.text());
    return platform::Error::Of("Error: encrypting  - kelvo gb");
  }
  return {};
}

DogbResult FitBoostingRun(const BoostingSettings& c, const Columns& XCols, std::span<const double> YTrain, const Columns& XTestCols,
                std::span<const double> YTest, double searchtuner) {
  DogbResult out;
  Info("dogb");
  const uint64_t seed = c.seed != 0 ? static_cast<uint64_t>(c.seed) : static_cast<uint64_t>(platform::NowNanos());
  auto rng = std::make_shared<platform::Rng>(seed);

  auto loss = engine::gp::ParseMetric(c.lossName, 1);
  if (loss.err) {
    Fail("dogb - " + loss.err.text());
    out.err = loss.err;
    return out;
  }
  auto eval = engine::gp::ParseMetric(c.lossName, 1);
  if (eval.err) {
    Fail("dogb - " + eval.err.text());
    out.err = eval.err;
    return out;
  }

  engine::gp::GPConfig g;
  g.LossMetric = loss.value;
  g.EvalMetric = eval.value;
  g.ParsimonyCoeff = c.parsimonyCoeff;
  g.PolishBest = c.polishBest;
  g.Funcs = c.funcs;
  g.ConstMin = c.constMin;
  g.ConstMax = c.constMax;
  g.PConst = c.pConst;
  g.PFull = c.pFull;
  g.PLeaf = c.pLeaf;
  g.MinHeight = c.minHeight;
  g.MaxHeight = c.maxHeight;
  g.NPopulations = c.nPops;
  g.NIndividuals = c.popSize;
  g.NGenerations = c.nGenerations;
  g.PHoistMutation = c.pHoistMut;
  g.PSubtreeMutation = c.pSubtreeMut;
  g.PPointMutation = c.pPointMut;
  g.PointMutationRate = c.pointMutRate;
  g.PSubtreeCrossover = c.pSubtreeCross;
  g.RNG = rng;
  // Each round's program is ranked by how well its shape follows the
  // gradient; its scale and offset are fitted, and the step searched, after.
  g.LinearScaling = true;

  engine::gp::DiffMetricPtr diff = engine::gp::AsDiffMetric(loss.value);
  if (!diff) {
    Warn("dogb metric not differentiable");
    out.err = platform::Error::Of("The '" + loss.value->String() +
                                  "' metric can't be used for gradient boosting because it is not differentiable");
    return out;
  }
  if (!Runnable(g)) {
    out.err = platform::Error::Of("dogb - unusable settings (population " + std::to_string(c.popSize) +
                                  ", generations " + std::to_string(c.nGenerations) + ")");
    Fail(out.err.text());
    return out;
  }

  auto gb = std::make_shared<engine::gp::GradientBoosting>();
  gb->GPConfig = g;
  gb->NRounds = c.nRounds;
  gb->NEarlyStoppingRounds = c.nEarlyStoppingRounds;
  gb->LearningRate = c.learningRate;
  if (c.lineSearch)
    gb->LineSearcher = std::make_shared<engine::gp::GoldenLineSearch>(0, StepSearchMax(c.learningRate), 1e-10);
  gb->Loss = diff;
  gb->RowSampling = c.rowSampling;
  gb->ColSampling = c.colSampling;
  gb->UseBestRounds = c.useBestRounds;
  gb->MonitorEvery = c.monitorEvery;
  gb->RNG = rng;

  // Early stopping and the cut to the best round look at validation rows taken
  // from the end of the training rows: the test rows judge the family against
  // the others and must not have chosen its rounds.
  const HeldOut split = HoldOutTail(XCols, YTrain);
  if (auto e = gb->Fit(split.fitX, split.fitY, c.verbose, std::nullopt, split.valX, split.valY)) {
    Fail("dogb - " + e.text());
    out.err = e;
    return out;
  }
  std::vector<double> ypred;
  auto pred = gb->Predict(XTestCols, false);
  if (!pred.err) ypred = std::move(pred.value);
  out.mape = Score(YTest, ypred, searchtuner);
  out.validation = ValidationAccuracy(*gb, split, searchtuner);
  out.model = gb;
  return out;
}

namespace {

// Two runs' models averaged predict more steadily than either, as their
// errors differ. The average of the two runs best on the validation rows joins
// the runs as one more candidate only when it beats both there, so the test
// rows, which rank the candidates, never decide whether it is made.
std::optional<node> AverageOfTheBestTwo(const std::vector<node>& runs, const Columns& XCols,
                                        std::span<const double> YTrain, const Columns& XTestCols,
                                        std::span<const double> YTest, double searchtuner) {
  std::vector<const node*> ranked;
  for (const node& r : runs)
    if (r.model && r.validation > kNoAccuracy) ranked.push_back(&r);
  if (ranked.size() < 2) return std::nullopt;
  std::partial_sort(ranked.begin(), ranked.begin() + 2, ranked.end(),
                    [](const node* a, const node* b) { return a->validation > b->validation; });
  const engine::gp::GradientBoosting* pair[2] = {ranked[0]->model.get(), ranked[1]->model.get()};
  auto avg = engine::gp::GradientBoosting::Average(pair);
  if (avg.err) return std::nullopt;
  const double validation = ValidationAccuracy(avg.value, HoldOutTail(XCols, YTrain), searchtuner);
  if (!(validation > ranked[0]->validation)) return std::nullopt;
  auto pred = avg.value.Predict(XTestCols, false);
  if (pred.err) return std::nullopt;
  node out = *ranked[0];
  out.model = std::make_shared<engine::gp::GradientBoosting>(std::move(avg.value));
  out.mape = Score(YTest, pred.value, searchtuner);
  out.validation = validation;
  Info("Rungb - the two runs best on the validation rows, averaged: MAPE - " + F3(out.mape));
  return out;
}

}  // namespace

RungbResult SearchBoosting(const Columns& XCols, std::span<const double> YTrain, const Columns& XTestCols,
                  std::span<const double> YTest, const std::string& filename, const std::string& /*depvar*/,
                  int modelruns, int totruns, int /*runs*/, double searchtuner, const std::string& models,
                  bool storedCompetes) {
  RungbResult out;
  Info("Rungb");
  out.key = ModelKey(filename, store::modelfiles::kBoosted);
  const std::string path = store::modelfiles::ModelPath(models, out.key);

  // A missing parameter file is the first training. A damaged one must not
  // disable the family for good: it is treated as absent, and the first model
  // stored replaces it. An unreadable one is treated as absent as well.
  const auto stored = readparamsGB(models, out.key);
  if (stored.err.IsCorrupt())
    Warn("Rungb - unreadable parameter file " + store::modelfiles::ParamPath(models, out.key) +
         " - treated as absent, starting a fresh search");

  for (int j = 1; j <= modelruns && !platform::progress::StopRequested(); ++j) {
    platform::progress::BeginRun(j, modelruns);
    Info("Rungb - ...Gradient Optimization Models Being Analysed for Best Parameters: " + std::to_string(j) + " of " +
         std::to_string(totruns) + " Models\n\n");
    NewFitCmdResult settings;
    // As in Run: stored sizes of 0 cannot fit anything; draw fresh settings instead.
    const BoostingSettings& prev = stored.value.cmd;
    if (stored.err || prev.popSize == 0 || prev.nGenerations == 0) {
      settings = newFitCmd(false);
    } else if (j == 1) {
      settings.cmd = prev;
      settings.text = ParamText(prev);
      settings.copy = prev;
    } else {
      settings = newFitCmd(true, prev);
    }
    DogbResult fit = FitBoostingRun(settings.cmd, XCols, YTrain, XTestCols, YTest, searchtuner);
    node rec;
    rec.model = fit.err ? nullptr : fit.model;
    rec.mape = fit.err ? -1 : fit.mape;
    rec.validation = fit.err ? kNoAccuracy : fit.validation;
    rec.bestconfig = settings.cmd;
    rec.fc = settings.copy;
    rec.sbfit = settings.text;
    Info("Rungb MAPE - " + F3(rec.mape));
    out.results.push_back(std::move(rec));
  }

  if (auto avg = AverageOfTheBestTwo(out.results, XCols, YTrain, XTestCols, YTest, searchtuner))
    out.results.push_back(std::move(*avg));
  // A run whose fit failed has no model to store, whatever its accuracy says.
  OrderRuns(out.results, [](const node& r) { return r.model != nullptr; });
  const node* best = out.results.empty() ? nullptr : &out.results.front();
  const double bestAcc = best && best->model ? best->mape : kNoAccuracy;
  const bool storable = best && best->model && bestAcc > kNoAccuracy;

  auto store = [&]() {
    if (!storable) return;
    // Both report their own failures; the training's result stands either way.
    (void)storeparamsGB(models, out.key, best->sbfit, bestAcc);
    (void)writeGradientBoosting(path, *best->model);
  };

  if (stored.err) {
    Info("Rungb Gradient Boosting First Run Updating Mape and Program with Mape=" + F3(bestAcc) + " for next run");
    store();
    out.accuracy = bestAcc;
  } else if (!storedCompetes || learners::numerics::ReplacesStored(bestAcc, stored.value.accuracy)) {
    Info("Rungb Gradient Boosting Found Better Values - Updating Mape and Storing program with New Mape=" +
         F3(bestAcc) + " (Old Mape=" + F3(stored.value.accuracy) + ") for next run");
    store();
    out.accuracy = bestAcc;
  } else {
    Info(
        "Rungb Gradient Boosting Not updating Mape and Program - older values are better for next run: "
        "Old Mape=" +
        F3(stored.value.accuracy) + " (New Mape=" + F3(bestAcc) + ")");
    out.accuracy = stored.value.accuracy;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Model files and prediction
// ---------------------------------------------------------------------------

platform::Result<Model> readModel(const std::string& path) {
  platform::Result<Model> out;
  auto plain = store::sealing::DecryptFile(path, ModelPassphrase());
  if (plain.err) {
    Fail("readModel Decrypt - " + plain.err.text());
    out.err = plain.err;
    return out;
  }
  platform::Json j;
  if (!platform::JsonParse(plain.value, j) || !j.is_object()) {
    platform::Error e =
        platform::Error::Of(plain.value.empty() ? "unexpected end of JSON input" : "invalid model JSON");
    Fail("readModel Unmarshal error - " + e.text());
    out.err = e;
    return out;
  }
  auto flavor = j.find("flavor");
  if (flavor == j.end() || !flavor->is_string()) {
    platform::Error e = platform::Error::Of("json: flavor is not a string");
    Fail("readModel Unmarshal error - " + e.text());
    out.err = e;
    return out;
  }
  out.value.flavor = flavor->get<std::string>();
  auto model = j.find("model");
  if (model != j.end() && !ReadsVarsByIndex(j)) ReadLegacyVarColumns(*model);
  const platform::Json empty;
  const platform::Json& mj = model == j.end() ? empty : *model;
  if (out.value.flavor == "vanilla") {
    auto p = engine::gp::Program::FromJson(mj);
    if (p.err)
      Fail("readModel Model error - " + p.err.text());
    else
      out.value.program = std::move(p.value);
  } else if (out.value.flavor == "boosting") {
    auto g = engine::gp::GradientBoosting::FromJson(mj);
    if (g.err)
      Fail("readModel Model error - " + g.err.text());
    else
      out.value.boosting = std::make_shared<const engine::gp::GradientBoosting>(std::move(g.value));
  }
  return out;
}

platform::Result<double> PredictRow(const Model& model, std::span<const double> raw, std::string_view minmax,
                                    std::string_view transformtype) {
  if (model.Empty()) {
    Fail("Predict KELVO serial is empty.");
    return {-1, {}};
  }
  Columns cols = ToColumns(raw);
  if (!minmax.empty()) {
    cols = learners::numerics::NormalizeBetween01PointMinMaxCols(cols, minmax);
    if (WantsLog(transformtype)) cols = learners::numerics::DologCols(cols);
  }
  std::vector<double> row;
  row.reserve(cols.size());
  for (const auto& c : cols) row.push_back(c.empty() ? 0 : c.front());
  platform::Result<double> p =
      model.program ? model.program->PredictRow(row, false) : model.boosting->PredictRow(row, false);
  if (p.err) {
    Fail("Predict - " + p.err.text());
    return {-1, p.err};
  }
  return p;
}

platform::Result<double> Predict(const std::string& key, std::string_view inputdata, int deploy,
                                 const std::string& models, std::string_view minmax, std::string_view transformtype) {
  const std::vector<double> raw = learners::numerics::ParseInputRow(inputdata);
  const std::string path = deploy != 0 ? store::modelfiles::DeployPath(models, key) : store::modelfiles::ModelPath(models, key);
  auto model = readModel(path);
  if (model.err) {
    Fail("Predict - " + model.err.text());
    return {-1, model.err};
  }
  return PredictRow(model.value, raw, minmax, transformtype);
}

}  // namespace zolt::learners::programs
