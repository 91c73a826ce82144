// /training: train on a CSV file named by the caller, inside the request, and
// answer with the echoed request and the stored model's record.
#include <string>

#include "platform/consolelog.h"
#include "platform/form.h"
#include "platform/progress.h"
#include "service/routes.h"
#include "service/training_request.h"
#include "store/settings.h"
#include "training/progress_lines.h"

namespace zolt::service {

using platform::Level;
using platform::Stamp;

void Endpoints::training(const Request& req, Response& res) {
  platform::LogDebug(Level::Info, Stamp::Long, "training");
  platform::LogDebug(Level::Info, Stamp::Long, "HTTP Request: " + platform::RequestDump(req));

  TrainingForm t;
  if (!ParseTrainingForm(req, res, t)) return;
  res.Write(Echo(t) + "\n");
  store::Busy().store(1);

  // The console follows the training: a progress line per family, at most one a second.
  platform::TrainingProgress progress;
  progress.OnChange(training::ProgressLines());
  const training::TrainingOutcome outcome = RunTraining(t, &progress);
  if (outcome.err)
    res.Write("{Error: " + outcome.err.text() + "}");
  else
    res.Write(outcome.json);
}

}  // namespace zolt::service
