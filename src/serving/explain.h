#pragma once
// What a stored model is and how well it does: the model as a formula over the
// raw inputs, its scores on the test rows of its training, points for a
// predicted-against-actual plot and the permutation importance of every input.
//
// Everything comes from the model's files in the models folder: the info file
// (names, ranges, the stored accuracy), the model file (read by the learner's
// own loader), the predictions file of the test rows (scaled inputs, actual
// and predicted values) and, when present, the leaderboard of the training.
// Nothing is written and nothing is cached.
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/error.h"

namespace zolt::serving::explain {

// The reply of GET /explain: status 200 and the description as compact JSON,
// or 404 and {"error": "..."} when there is nothing to describe.
struct Reply {
  int status = 200;
  std::string body;
};

// `modelfile` names another family's model of the same key (a leaderboard
// row); empty: the model of the info file.
Reply Explain(const std::string& models, const std::string& algokey, const std::string& modelfile = "");

// ---- the parts, for tests and benchmarks -----------------------------------------

// The predictions file: per test row its inputs as the model saw them, the
// actual and the predicted value.
struct TestRows {
  std::vector<std::string> features;     // header names of the inputs
  std::vector<std::vector<double>> cols;  // cols[j][i]: input j of row i
  std::vector<double> actual, predicted;
  size_t Rows() const { return actual.size(); }
};
platform::Result<TestRows> ParsePredictions(std::string_view text);

struct Confusion {
  size_t truePositive = 0, falsePositive = 0, trueNegative = 0, falseNegative = 0;
};
// Labels are 1 (positive) and anything else; a probability of 0.5 or more
// predicts 1.
Confusion Confuse(std::span<const double> labels, std::span<const double> probabilities, double boundary = 0.5);
// Area under the ROC curve (ties count one half); NaN without both classes.
double AreaUnderCurve(std::span<const double> labels, std::span<const double> probabilities);

// Predictions for the test rows, inputs given column by column.
using BatchPredictor = std::function<std::vector<double>(const std::vector<std::vector<double>>& cols)>;
// Higher is better.
using Score = std::function<double(std::span<const double> actual, std::span<const double> predicted)>;

// The forecast accuracy of the regression families, quietly, as importance
// scores every shuffle: 0 when no row is forecast within 100 % of its value.
double ForecastScore(std::span<const double> actual, std::span<const double> predicted);

struct Importance {
  size_t feature = 0;
  double drop = 0;  // baseline score minus the mean score with the input shuffled
};
// Permutation importance: each input shuffled `repeats` times (fixed seed),
// largest drop first.
std::vector<Importance> PermutationImportance(const TestRows& rows, const BatchPredictor& predict, const Score& score,
                                              int repeats = 5);

}  // namespace zolt::serving::explain
