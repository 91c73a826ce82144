#pragma once
// The request of a training as /training and /jobs/training take it: its form
// fields, their checks, the echo line and the run of the chosen driver.
#include <string>

#include "platform/form.h"
#include "platform/progress.h"
#include "training/keyed_run.h"

namespace zolt::service {

// The request record of /training.
struct TrainingForm {
  std::string Filename;
  std::string Depvar;
  long long Modelruns = 25;
  long long Classify = 0;
  long long Deploy = 0;
  std::string Zoltremotepath;
  std::string Credsfile;
  long long modelsearchtuner = 80;  // internal: not echoed
};

// Parses the form into `t` and checks the run count against the setting.
// False when the 400 reply is written and the handler must end.
bool ParseTrainingForm(const platform::http::Request& req, platform::http::Response& res, TrainingForm& t);

// The request as the reply echoes it: one JSON object on one line (no line
// end), <, > and & escaped as \u003c, \u003e and \u0026.
std::string Echo(const TrainingForm& t);

// Runs the driver the form asks for, with the models folder "./models"; a tuner
// outside 0 to 100 runs as 80. `progress` (may be null) follows and may stop it.
training::TrainingOutcome RunTraining(TrainingForm t, platform::TrainingProgress* progress);

}  // namespace zolt::service
