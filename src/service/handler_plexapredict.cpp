// /plexapredict: one row predicted with a stored model.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "service/plexapredict.h"
#include "platform/form.h"
#include "service/routes.h"
#include "learners/numerics.h"
#include "store/modelfiles.h"
#include "serving/prediction.h"
#include "store/settings.h"
#include "platform/consolelog.h"
#include "platform/jsonw.h"
#include "platform/parse.h"
#include "platform/timefmt.h"

namespace zolt::service {

using platform::ParseRequest;
using platform::QueryUnescape;
namespace {

using serving::prediction::Family;
using platform::Level;
using platform::Stamp;

void Line(Level level, const std::string& message) { platform::Log(level, Stamp::Long, message); }

// A real number written the way the y mean and y std files hold it. Text that is
// not a number, or a number out of range, is unreadable. A value that is not
// finite ("NaN", "Inf") cannot serve as a mean or spread either, and would make
// the reply invalid JSON, so it is unreadable too.
std::optional<double> ReadReal(const std::string& text) {
  auto v = platform::ParseCReal(text);
  if (v && !std::isfinite(*v)) return std::nullopt;
  return v;
}

// Debug output of a labelled value: the bracketed line is left open and the
// value follows on a line of its own.
void DebugValue(const std::string& label, const std::string& value) {
  if (!platform::DebugLines()) return;
  std::string text = "[";
  text.append(platform::LongStamp()).append("] INFO [plexapredict ").append(label).append("=\n");
  text.append(value).append("\n");
  platform::PrintRaw(text);
}

void DeployedFolder(platform::JsonRecordWriter& w, const Plexapredict& p) {
  std::string& out = w.Key("Fullpathtomodels");
  if (p.Usedeploy == 0) {
    platform::AppendJsonQuoted(out, p.Fullpathtomodels);
    return;
  }
  thread_local std::string folder;
  folder.assign(p.Fullpathtomodels).append("/deploy");
  platform::AppendJsonQuoted(out, folder);
}

// "Created": the time of the reply (the text needs no escaping).
void Created(platform::JsonRecordWriter& w) {
  std::string& out = w.Key("Created");
  out.push_back('"');
  platform::AppendRfc3339Nano(out);
  out.push_back('"');
}

// "Algokey" to "Topicid": the same in both replies.
void RequestMembers(platform::JsonRecordWriter& w, const Plexapredict& p, const std::string& algo) {
  w.Text("Algokey", p.Algokey);
  w.Text("Algo", algo);
  w.Integer("Usedeploy", p.Usedeploy);
  Created(w);
  w.Text("Inputdata", p.Inputdata);
  w.Text("Fieldnames", p.Fieldnames);
  w.Integer("Topicid", p.Topicid);
}

// "Identifier" to "MachineLearningAlgorithm": the same in both replies.
void RoutingMembers(platform::JsonRecordWriter& w, const Plexapredict& p) {
  w.Text("Identifier", p.Identifier);
  w.Text("Islogistic", p.Islogistic);
  w.Text("Compression", store::CurrentSettings()->COMPRESSIONTYPE);
  w.Text("Produceto", p.Produceto);
  w.Text("Kafkacluster", p.Kafkacluster);
  w.Text("Minmax", p.Minmax);
  w.Text("MachineLearningAlgorithm", p.MachineLearningAlgorithm);
}

// The reply of a regression model, written into `out`.
void PredictionJson(std::string& out, const Plexapredict& p, const std::string& algo, double value, double ymean,
                    double ystd) {
  platform::JsonRecordWriter w(out);
  w.Number("Plexaprediction", value);
  RequestMembers(w, p, algo);
  w.Number("YMean", ymean);
  DeployedFolder(w, p);
  w.Number("YStd", ystd);
  RoutingMembers(w, p);
  w.Text("ParameterEstimates", "");
  w.Text("HasConstantTerm", "");
  w.Text("Transformtype", p.Transformtype);
  w.End();
}

// The reply of a classification model, written into `out`.
void PredictionLogJson(std::string& out, const Plexapredict& p, const std::string& algo, double probability) {
  platform::JsonRecordWriter w(out);
  w.Number("Plexaprediction", probability);
  w.Number("Probability1", probability);
  w.Number("Probability0", 1 - probability);
  RequestMembers(w, p, algo);
  DeployedFolder(w, p);
  RoutingMembers(w, p);
  w.Text("ParameterEstimates", p.ParameterEstimates);
  w.Text("HasConstantTerm", p.HasConstantTerm);
  w.Text("Transformtype", p.Transformtype);
  w.End();
}

}  // namespace

void Endpoints::plexapredict(const Request& req, Response& res) {
  platform::LogDebug(Level::Info, Stamp::Long, "plexapredict");

  Plexapredict p;
  if (!ParseRequest(req, res,
                    {{"algokey", &p.Algokey},
                     {"inputdata", &p.Inputdata},
                     {"usedeploy", &p.Usedeploy},
                     {"fieldnames", &p.Fieldnames},
                     {"topicid", &p.Topicid},
                     {"islogistic", &p.Islogistic},
                     {"fullpathtomodels", &p.Fullpathtomodels},
                     {"identifier", &p.Identifier},
                     {"produceto", &p.Produceto},
                     {"kafkacluster", &p.Kafkacluster},
                     {"minmax", &p.Minmax},
                     {"mlname", &p.MachineLearningAlgorithm},
                     {"pest", &p.ParameterEstimates},
                     {"hasconst", &p.HasConstantTerm},
                     {"transformtype", &p.Transformtype}})) {
    // The error text goes into the body a second time.
    const std::string text = res.body;
    res.Write(text);
    return;
  }

  // The key names files in the models folder; a path in it would reach others.
  if (!store::modelfiles::IsPlainKey(p.Algokey)) {
    Line(Level::Error, "plexapredict - not an algorithm key: " + p.Algokey);
    res.Write("{\"ERROR\":\"not an algorithm key\"}");
    return;
  }

  store::Busy().store(1);

  DebugValue("Inputdata", p.Inputdata);
  DebugValue("Fieldnames", p.Fieldnames);

  if (p.Inputdata.find("%2C") != std::string::npos) {
    auto decoded = QueryUnescape(p.Inputdata);
    p.Inputdata = decoded.err ? std::string() : std::move(decoded.value);
  }

  auto info = serving::prediction::ReadInfo(p.Algokey, p.Usedeploy, p.Topicid, p.Fullpathtomodels, p.Islogistic);

  double ymean = -999;
  double ystd = -999;
  if (p.Islogistic == "0") {
    auto m = ReadReal(info.ymean);
    if (!m) {
      Line(Level::Warn, "plexapredict Cannot cannot convert y mean to float");
      return;
    }
    auto s = ReadReal(info.ystd);
    if (!s) {
      Line(Level::Warn, "plexapredict Cannot cannot convert y std to float");
      return;
    }
    ymean = *m;
    ystd = *s;
    if (ymean == -999 || ystd == -999) {
      Line(Level::Warn, "plexapredict No prediction found");
      return;
    }
  }

  if (info.err) {
    Line(Level::Error, "plexapredict Cannot read algo file - " + info.err.text());
    return;
  }

  auto out = serving::prediction::Predict(p.Fullpathtomodels, p.Usedeploy, info.modelfile, p.Inputdata, p.Minmax,
                                          p.Transformtype);
  if (out.family == Family::None) return;

  if (out.err) {
    res.Write(out.err.text());
    Line(Level::Error,
         std::string("plexapredict ") + serving::prediction::FamilyWords(out.family) + " - " + out.err.text());
    if (out.family == Family::Neural) platform::PrintRaw("Error:  " + out.err.text() + "\n");
    return;
  }

  const size_t reply_start = res.body.size();
  res.body.reserve(reply_start + 640 + p.Inputdata.size() + p.Fieldnames.size() + p.Minmax.size());
  if (out.classifier) {
    double probability = learners::numerics::ToFixed(out.value, 3);
    // Anything that is not a probability (also a value that is not a number)
    // is reported as the undecided 0.5.
    if (!(probability >= 0 && probability <= 1)) probability = 0.5;
    if (p.HasConstantTerm.empty()) p.HasConstantTerm.push_back('1');
    PredictionLogJson(res.body, p, info.modelfile, probability);
  } else {
    double value = serving::prediction::Checkprediction(learners::numerics::ToFixed(out.value, 3), ymean, ystd);
    PredictionJson(res.body, p, info.modelfile, value, ymean, ystd);
  }
  if (platform::DebugLines()) platform::PrintRaw(res.body.substr(reply_start) + "\n");
}

}  // namespace zolt::service
