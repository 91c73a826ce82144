#pragma once
// One gradient-descent fit: normalise, descend, and hold the predictor.
#include <span>
#include <string>
#include <vector>

#include "engine/linear/predict.h"
#include "platform/error.h"

namespace zolt::engine::linear {

struct LearnConfiguration {
  std::string TrainingFileName;    // not used
  std::string PredictionFileName;  // not used
  double Alpha = 0;                // learning rate
  int NumberIteration = 0;
  bool PrintCostFunction = false;
  std::string Depvar;
  int Modelruns = 0;
  int Isdeploy = 1;
};

// Normalises `inputs` (a constant feature leaves nothing to descend on, which ends
// in "Lineargradient: Error no data "), descends from theta = 0 and returns the
// predictor for `xtest`.
platform::Result<predictSlice> Learn(std::span<const std::vector<double>> inputs, std::span<const double> y,
                                     const LearnConfiguration& config, std::span<const std::vector<double>> xtest);

}  // namespace zolt::engine::linear
