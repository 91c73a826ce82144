// /training: train on a CSV file named by the caller, inside the request, and
// answer with the echoed request and the stored model's record.
#include <optional>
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
  // With the setting, a caller that hangs up stops the training as a cancelled
  // job stops: nothing it staged reaches the models folder.
  std::optional<platform::StopWhen> hangup;
  if (req.client_gone && store::CurrentSettings()->CancelOnDisconnect) hangup.emplace(progress, req.client_gone);
  const training::TrainingOutcome outcome = RunTraining(t, &progress);
  if (hangup && hangup->Fired() && outcome.cancelled)
    platform::Log(Level::Warn, Stamp::Long,
                  "training cancelled: the client closed the connection (setting ZOLT_CANCEL_ON_DISCONNECT)");
  if (outcome.err)
    res.Write("{Error: " + outcome.err.text() + "}");
  else
    res.Write(outcome.json);
}

}  // namespace zolt::service
