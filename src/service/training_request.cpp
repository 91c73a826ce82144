#include "service/training_request.h"

#include <algorithm>
#include <limits>

#include "platform/jsonw.h"
#include "store/settings.h"

namespace zolt::service {
namespace {

// Every training of these endpoints writes here (relative to the working directory).
constexpr const char* kModelsFolder = "./models";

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

}  // namespace

std::string Echo(const TrainingForm& t) {
  return "{\"Filename\":" + EchoString(t.Filename) + ",\"Depvar\":" + EchoString(t.Depvar) +
         ",\"Modelruns\":" + std::to_string(t.Modelruns) + ",\"Classify\":" + std::to_string(t.Classify) +
         ",\"Deploy\":" + std::to_string(t.Deploy) + ",\"Zoltremotepath\":" + EchoString(t.Zoltremotepath) +
         ",\"Credsfile\":" + EchoString(t.Credsfile) + "}";
}


bool ParseTrainingForm(const platform::http::Request& req, platform::http::Response& res, TrainingForm& t) {
  if (!platform::ParseRequest(req, res,
                              {{"csvfile", &t.Filename},
                               {"depvar", &t.Depvar},
                               {"modelruns", &t.Modelruns},
                               {"classify", &t.Classify},
                               {"deploy", &t.Deploy},
                               {"zoltremoterootpath", &t.Zoltremotepath},
                               {"credsfile", &t.Credsfile},
                               {"modelsearchtuner", &t.modelsearchtuner}}))
    return false;
  // Run counts that would keep a training going (and growing) for hours are refused.
  const long long maxruns = store::CurrentSettings()->MaxModelruns;
  if (t.Modelruns > maxruns) {
    platform::BadRequest(res, "modelruns " + std::to_string(t.Modelruns) + " is larger than the limit " +
                                  std::to_string(maxruns) + " (setting MAXMODELRUNS)");
    return false;
  }
  return true;
}

training::TrainingOutcome RunTraining(TrainingForm t, platform::TrainingProgress* progress) {
  if (t.modelsearchtuner < 0 || t.modelsearchtuner > 100) t.modelsearchtuner = 80;
  const double searchtuner = static_cast<double>(t.modelsearchtuner) / 100;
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
    a.progress = progress;
    return training::RunClassificationTraining(a);
  }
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
  a.progress = progress;
  return training::RunRegressionTraining(a);
}

}  // namespace zolt::service
