// The job endpoints: a training started in the background, followed and stopped.
//   POST /jobs/training            the form of /training -> 202 {"job","state","links"}
//   GET  /jobs                     the newest jobs first ("limit", default 50, at most 200)
//   GET  /jobs/<id>                one job
//   DELETE /jobs/<id>, POST /jobs/<id>/cancel   cancels it
// Replies are JSON (content type application/json) with the CORS headers.
#include <algorithm>
#include <memory>
#include <string>

#include "platform/consolelog.h"
#include "platform/form.h"
#include "platform/jsonw.h"
#include "platform/parse.h"
#include "service/jobs.h"
#include "service/routes.h"
#include "service/training_request.h"
#include "store/registry.h"
#include "store/settings.h"
#include "training/progress_lines.h"

namespace zolt::service {
namespace {

using platform::Json;
using platform::Level;
using platform::Stamp;

// A relative file name, so the job registry is opened in the process's working directory.
constexpr const char* kRegistry = "zolt.db";
// Used when the list request has no "limit"; a larger "limit" is cut down to kMostListed rather
// than refused, so "limit=500" lists at most 200 jobs.
constexpr size_t kDefaultListed = 50;
constexpr size_t kMostListed = 200;

// Gives the job manager its persistence by forwarding each jobs::Store call to the registry file,
// keyed by job id, with the job as JSON text.
class RegistryJobs final : public jobs::Store {
 public:
  platform::Error Save(const std::string& id, const std::string& json) override {
    return store::registry::SaveJob(kRegistry, id, json);
  }
  platform::Error Remove(const std::string& id) override { return store::registry::RemoveJob(kRegistry, id); }
  platform::Result<std::vector<std::string>> LoadAll() override { return store::registry::LoadJobs(kRegistry); }
};

// A function-local static that stays empty until StartTrainingJobs fills it; TrainingJobs is the
// only reader here.
std::unique_ptr<jobs::Manager>& Instance() {
  static std::unique_ptr<jobs::Manager> manager;
  return manager;
}

// Every JSON reply in this file goes through here: status, content type, then the compact body.
void Reply(Response& res, int status, const Json& body) {
  res.status = status;
  res.SetHeader("Content-Type", "application/json");
  res.Write(platform::JsonCompact(body));
}

// Error replies carry one member, for example {"error":"no job x1"}.
void ReplyError(Response& res, int status, const std::string& text) {
  Json j = Json::object();
  j["error"] = text;
  Reply(res, status, j);
}

// The training of a job: as /training runs it, with a progress line on the console.
jobs::Outcome RunJob(const TrainingForm& form, platform::TrainingProgress& progress) {
  // The console listener is attached before the training starts, so the first progress change is
  // already printed.
  progress.OnChange(training::ProgressLines());
  const training::TrainingOutcome r = RunTraining(form, &progress);
  jobs::Outcome out;
  // On success `error` is the empty string; `ok` is exactly the absence of a training error.
  out.ok = !r.err;
  out.record = r.json;
  out.error = r.err ? r.err.text() : "";
  out.cancelled = r.cancelled;
  return out;
}

void Cancel(Response& res, const std::string& id) {
  // The job is fetched again after Cancel, so the reply shows its state after the cancel: unknown
  // ids get 404, jobs that had already ended get 409 with their record, and cancelled or stopping
  // jobs get 200 with their record.
  switch (TrainingJobs().Cancel(id)) {
    case jobs::CancelResult::kUnknown: return ReplyError(res, 404, "no job " + id);
    case jobs::CancelResult::kAlreadyEnded: return Reply(res, 409, *TrainingJobs().Get(id));
    case jobs::CancelResult::kCancelled:
    case jobs::CancelResult::kStopping: return Reply(res, 200, *TrainingJobs().Get(id));
  }
}

}  // namespace

void StartTrainingJobs() {
  // Static, so the store handed to the manager exists for the whole process.
  static RegistryJobs registry;
  const auto settings = store::CurrentSettings();
  jobs::Settings s;
  // Runners are clamped to 1..1024 and the queue is at least 1: JobRunners 0 gives 1 runner, 5000
  // gives 1024, and JobQueue -3 gives a queue of 1.
  s.runners = static_cast<int>(std::clamp<long long>(settings->JobRunners, 1, 1024));
  s.queue = static_cast<size_t>(std::max<long long>(settings->JobQueue, 1));
  // Assigning here destroys any manager made by an earlier call.
  Instance() = std::make_unique<jobs::Manager>(s, registry);
}

jobs::Manager& TrainingJobs() {
  // Creates the manager on first use when start-up has not done so.
  if (!Instance()) StartTrainingJobs();
  return *Instance();
}

void Endpoints::trainingjob(const Request& req, Response& res) {
  platform::LogDebug(Level::Info, Stamp::Long, "trainingjob");
  // Only this reply sets the CORS headers itself; the other replies of this endpoint come from
  // ParseTrainingForm or from Reply.
  if (req.method != "POST") {
    platform::setCors(res);
    res.SetHeader("Allow", "POST");
    return ReplyError(res, 405, "start a training job with POST");
  }
  TrainingForm form;
  // On failure ParseTrainingForm has already written the reply.
  if (!ParseTrainingForm(req, res, form)) return;
  Json request;
  (void)platform::JsonParse(Echo(form), request);
  // The busy flag is raised before the job is queued, as /training raises it before it trains.
  store::Busy().store(1);
  // The form is captured by value, so the background run owns its copy after this request ends.
  auto started = TrainingJobs().Submit(std::move(request), [form](platform::TrainingProgress& progress) {
    return RunJob(form, progress);
  });
  // A refused submission answers 503 with the manager's error text, and no job id is returned.
  if (started.err) return ReplyError(res, 503, started.err.text());
  Json reply = Json::object();
  reply["job"] = started.value;
  reply["state"] = "queued";
  // The links are copied from the record of the job just created, so they match what GET
  // /jobs/<id> shows.
  reply["links"] = (*TrainingJobs().Get(started.value))["links"];
  Reply(res, 202, reply);
}

void Endpoints::joblist(const Request& req, Response& res) {
  auto form = platform::ParseForm(req);
  // Form errors are answered by BadRequest before the CORS headers are set.
  if (form.err) return platform::BadRequest(res, form.err.text());
  platform::setCors(res);
  size_t limit = kDefaultListed;
  if (const std::string* text = form.value.Find("limit")) {
    auto n = platform::ParseInteger(*text);
    // "0", "-4" and "abc" are refused with 400.
    if (!n || *n < 1) return ReplyError(res, 400, "limit must be a whole number from 1 to 200");
    limit = static_cast<size_t>(std::min<long long>(*n, kMostListed));
  }
  Json reply = Json::object();
  reply["jobs"] = TrainingJobs().List(limit);
  Reply(res, 200, reply);
}

void Endpoints::job(const Request& req, Response& res) {
  platform::setCors(res);
  // Whatever follows the prefix is taken: "/jobs/ab12/cancel" gives "ab12/cancel".
  std::string rest = req.path.substr(std::string("/jobs/").size());
  const std::string cancelSuffix = "/cancel";
  // The length test needs an id before the suffix, so "/jobs//cancel" is not a cancel path; its
  // rest "/cancel" holds a slash and gets 404. "/jobs/cancel" is looked up as a job named
  // "cancel".
  const bool cancelPath = rest.size() > cancelSuffix.size() && rest.ends_with(cancelSuffix);
  if (cancelPath) rest.resize(rest.size() - cancelSuffix.size());
  // Empty ids and ids with further segments get 404 before any job lookup.
  if (rest.empty() || rest.find('/') != std::string::npos) return ReplyError(res, 404, "no such job path");
  if (cancelPath) {
    if (req.method != "POST") return ReplyError(res, 405, "cancel a job with POST");
    return Cancel(res, rest);
  }
  // DELETE on the plain path cancels; every other method reads the job.
  if (req.method == "DELETE") return Cancel(res, rest);
  auto j = TrainingJobs().Get(rest);
  if (!j) return ReplyError(res, 404, "no job " + rest);
  Reply(res, 200, *j);
}

}  // namespace zolt::service
