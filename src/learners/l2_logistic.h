#pragma once
// The L2 logistic regression family: a two-class logistic regression on the
// unit-range rows, fitted by Newton's method to convergence for each penalty
// of a fixed list on the fit rows; the penalty whose model has the lowest
// log-loss on the validation rows is refitted on all training rows and stored.
//
// Files in the models folder M, with K the algorithm key:
//   M/K + "lgn"          sealed {"penalty":<λ>,"theta":[θ0, θ1, ...]}
//   M/K + "lgn_.param"   "penalty,<λ>,mape,<validation accuracy>"
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace zolt::learners::l2_logistic {

// A stored model: p(class 1) = 1 / (1 + e^-(θ0 + Σ θ(j+1)·x(j))) on the row
// scaled to the unit range with the training ranges.
struct Model {
  std::vector<double> theta;
  double penalty = 0;
};

struct RunResult {
  platform::Error err;
  std::string key;                  // model file name
  std::vector<double> validation;   // probabilities of the validation rows (fit-rows model)
  double validationAccuracy = 0;    // at boundary 0.5
  Model model;                      // the stored model (refitted on all training rows)
};

// `rows` are the training rows scaled to the unit range; `labels` 0 or 1.
RunResult Run(std::span<const std::vector<double>> rows, std::span<const double> labels, const std::string& filename,
              const std::string& models);

// The penalties tried, largest first (each fit starts from the previous one).
std::span<const double> Penalties();

std::string ModelText(const Model& m);
platform::Result<Model> ReadModelText(std::string_view text);
platform::Result<Model> LoadModel(const std::string& path);
// Probability of class 1 for one raw row: scaled with `minmax` when given,
// then the logarithm when `transformtype` asks for it. The row must have one
// value per feature.
platform::Result<double> PredictRow(const Model& m, std::span<const double> raw, std::string_view minmax,
                                    std::string_view transformtype);
// A row already scaled and transformed as PredictRow does it.
platform::Result<double> PredictPrepared(const Model& m, std::span<const double> x);
platform::Result<double> PredictText(const Model& m, std::string_view inputdata, std::string_view minmax,
                                     std::string_view transformtype);

}  // namespace zolt::learners::l2_logistic
