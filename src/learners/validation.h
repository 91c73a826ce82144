#pragma once
// Validation rows and what is measured on them. Families choose their own
// settings, and the classification driver compares families and chooses the
// decision boundary, on the last fifth of the training rows: models are fitted
// on the rows before them, so the test rows judge only the finished model.
//
// The class measures take a model's probabilities of class 1; labels are 0
// and 1, other values count as neither class.
#include <span>
#include <vector>

namespace zolt::learners::validation {

// The training rows split into fit rows and validation rows (the last fifth,
// as boosting over programs validates). With fewer than two validation rows
// there are none: everything is fit, and `validate` is false.
struct Split {
  std::span<const std::vector<double>> fitX, valX;
  std::span<const double> fitY, valY;
  bool validate = false;
};
Split TailSplit(std::span<const std::vector<double>> rows, std::span<const double> y);

// Share of rows classified right when p >= boundary means class 1.
double Accuracy(std::span<const double> probs, std::span<const double> labels, double boundary);
// Mean negative log-likelihood, probabilities held within [1e-15, 1 - 1e-15].
double LogLoss(std::span<const double> probs, std::span<const double> labels);
// Area under the ROC curve (ties count half); 0.5 when one class is absent.
double RocAuc(std::span<const double> probs, std::span<const double> labels);

// The boundary that classifies the most rows right, preferring the one nearest
// 0.5 among equals. A boundary other than 0.5 is taken only when the rows it
// puts right outnumber those it puts wrong (against 0.5) by at least twice the
// square root of all rows it changes: moving the boundary for a handful of rows
// fits the noise of these rows, not the model. A well-calibrated model keeps
// 0.5; a model whose probabilities crowd round another value gets its own.
double ChooseBoundary(std::span<const double> probs, std::span<const double> labels);

inline constexpr double kDefaultBoundary = 0.5;

}  // namespace zolt::learners::validation
