// /training: train on a CSV file named by the caller, inside the request, and
// answer with the echoed request and the stored model's record.
#include <algorithm>
#include <limits>
#include <string>

#include "platform/form.h"
#include "service/routes.h"
#include "training/keyed_run.h"
#include "store/settings.h"
#include "platform/consolelog.h"
#include "platform/jsonw.h"

namespace zolt::service {

using platform::BadRequest;
using platform::ParseRequest;
using platform::RequestDump;
using training::RunClassificationTraining;
using training::RunRegressionTraining;
using training::TrainingOutcome;
namespace {

using platform::Level;
using platform::Stamp;

// Every training of this endpoint writes here (relative to the working directory).
constexpr const char* kModelsFolder = "./models";

// The request record of /training.
struct Training {
  std::string Filename;
  std::string Depvar;
  long long Modelruns = 25;
  long long Classify = 0;
  long long Deploy = 0;
  std::string Zoltremotepath;
  std::string Credsfile;
  long long modelsearchtuner = 80;  // internal: not echoed
};

// Request integers are 64-bit; the drivers take int. Saturating keeps a large
// value large (a deploy mode beyond 3 deploys nothing) instead of wrapping.
int Saturated(long long v) {
  return static_cast<int>(std::clamp<long long>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// A JSON string as the echo writes it: <, > and & (and the two Unicode line
// separators) escaped, so the echo is safe to embed in an HTML page.
std::string EchoString(const std::string& text) {
  const std::string q = platform::JsonQuote(text);
  std::string out;
  out.reserve(q.size());
  for (size_t i = 0; i < q.size(); ++i) {
    const char c = q[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < q.size() && q[i + 1] == '\x80' && (q[i + 2] == '\xa8' || q[i + 2] == '\xa9')) {
      out += q[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string Echo(const Training& t) {
  return "{\"Filename\":" + EchoString(t.Filename) + ",\"Depvar\":" + EchoString(t.Depvar) +
         ",\"Modelruns\":" + std::to_string(t.Modelruns) + ",\"Classify\":" + std::to_string(t.Classify) +
         ",\"Deploy\":" + std::to_string(t.Deploy) + ",\"Zoltremotepath\":" + EchoString(t.Zoltremotepath) +
         ",\"Credsfile\":" + EchoString(t.Credsfile) + "}";
}

}  // namespace

void Endpoints::training(const Request& req, Response& res) {
  platform::LogDebug(Level::Info, Stamp::Long, "training");
  platform::LogDebug(Level::Info, Stamp::Long, "HTTP Request: " + RequestDump(req));

  Training t;
  if (!ParseRequest(req, res,
                    {{"csvfile", &t.Filename},
                     {"depvar", &t.Depvar},
                     {"modelruns", &t.Modelruns},
                     {"classify", &t.Classify},
                     {"deploy", &t.Deploy},
                     {"zoltremoterootpath", &t.Zoltremotepath},
                     {"credsfile", &t.Credsfile},
                     {"modelsearchtuner", &t.modelsearchtuner}}))
    return;
  // A training runs inside the request with no way to stop it: refuse run
  // counts that would keep it going (and growing) for hours.
  const long long maxruns = store::CurrentSettings()->MaxModelruns;
  if (t.Modelruns > maxruns) {
    BadRequest(res, "modelruns " + std::to_string(t.Modelruns) + " is larger than the limit " +
                        std::to_string(maxruns) + " (setting MAXMODELRUNS)");
    return;
  }

  res.Write(Echo(t) + "\n");
  if (t.modelsearchtuner < 0 || t.modelsearchtuner > 100) t.modelsearchtuner = 80;
  store::Busy().store(1);

  const double searchtuner = static_cast<double>(t.modelsearchtuner) / 100;
  TrainingOutcome outcome;
  if (t.Classify != 0) {
    training::classification::ClassificationTrainingArgs a;
    a.filename = t.Filename;
    a.depvar = t.Depvar;
    a.modelruns = Saturated(t.Modelruns);
    a.deploy = Saturated(t.Deploy);
    a.zoltremotepath = t.Zoltremotepath;
    a.credsfile = t.Credsfile;
    a.searchtuner = searchtuner;
    a.filepathtomodels = kModelsFolder;
    a.topicid = -999;
    outcome = RunClassificationTraining(a);
  } else {
    training::regression::RegressionTrainingArgs a;
    a.filename = t.Filename;
    a.depvar = t.Depvar;
    a.modelruns = Saturated(t.Modelruns);
    a.deploy = Saturated(t.Deploy);
    a.zoltremotepath = t.Zoltremotepath;
    a.credsfile = t.Credsfile;
    a.istarsk = 0;
    a.searchtuner = searchtuner;
    a.ZOLTHOST = "";
    a.ZOLTPORT = -1;
    a.topicid = -999;
    a.trainingdatafilepath = kModelsFolder;
    outcome = RunRegressionTraining(a);
  }

  if (outcome.err)
    res.Write("{Error: " + outcome.err.text() + "}");
  else
    res.Write(outcome.json);
}

}  // namespace zolt::service
