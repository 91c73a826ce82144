// /zoltoptimize: the input values that minimise or maximise a model's prediction.
#include "service/plexapredict.h"
#include "platform/form.h"
#include "service/routes.h"
#include "store/logtopic.h"
#include "store/modelfiles.h"
#include "store/settings.h"
#include "store/logfile.h"
#include "serving/optimizer.h"
#include "platform/consolelog.h"

namespace zolt::service {

using platform::ParseForm;
using platform::ParseRequest;
using platform::QueryUnescape;
namespace {

using platform::Level;
using platform::Stamp;

// All log lines of this file carry the long timestamp.
void Line(Level level, const std::string& message) { platform::Log(level, Stamp::Long, message); }

// The process-wide log topic, when the stream settings name one.
store::logtopic::Target StreamLogTarget() {
  // One snapshot, so every field of the target comes from the same settings state.
  const store::SettingsSnapshot s = store::CurrentSettings();
  store::logtopic::Target t;
  t.servers = s->KAFKA_CONNECT_BOOTSTRAP_SERVERS;
  t.topic = s->LOGSTREAMTOPIC;
  t.producerconfig = s->Mainproducerconfig;
  t.host = s->ZOLTHOST;
  t.port = s->ZOLTPORT;
  return t;
}

}  // namespace

void Endpoints::zoltoptimizer(const Request& req, Response& res) {
  platform::LogDebug(Level::Info, Stamp::Long, "zoltoptimizer");

  Plexapredict p;
  // These defaults stand for any key the form leaves out.
  p.Ismin = 1;
  p.A1constype = 1;
  p.Timeout = 120;
  p.Epsilon = 10;
  p.Topicid = -999;
  p.Fullpathtomodels = "./models";
  if (!ParseRequest(req, res,
                    {{"algokey", &p.Algokey},
                     {"constraints", &p.Inputdata},
                     {"ismin", &p.Ismin},
                     {"stretchbounds", &p.Stretch},
                     {"a1constype", &p.A1constype},
                     {"timeout", &p.Timeout},
                     {"usedeploy", &p.Usedeploy},
                     {"epsilon", &p.Epsilon},
                     {"topicid", &p.Topicid},
                     {"fullpathtomodels", &p.Fullpathtomodels},
                     {"identifier", &p.Identifier}})) {
    // The reply holds the parse error text twice.
    const std::string text = res.body;  // the error text goes into the body twice
    res.Write(text);
    // A second, plain parse tells the cases apart: if it succeeds, one of the numeric fields
    // failed to convert, and only that case is logged.
    if (!ParseForm(req).err) {  // the form parsed: an integer was invalid
      store::Writezoltlogs("ZOLT optimize error");
      Line(Level::Error, "zoltoptimizer - Form parse error");
    }
    return;
  }
  store::Writezoltlogs("ZOLT optimize started");

  // Decoding happens only when an encoded comma is present; a decode failure empties the
  // constraints, which the next check refuses.
  if (p.Inputdata.find("%2C") != std::string::npos) {
    auto decoded = QueryUnescape(p.Inputdata);
    p.Inputdata = decoded.err ? "" : decoded.value;
  }
  if (p.Algokey.empty() || p.Inputdata.empty()) {
    res.Write("{\"ERROR\":\"Must enter algokey and inputdata\"}");
    Line(Level::Error, "zoltoptimizer - Data entry");
    return;
  }
  // The key names files in the models folder and a registry bucket.
  if (!store::modelfiles::IsPlainKey(p.Algokey)) {
    res.Write("{\"ERROR\":\"not an algorithm key\"}");
    Line(Level::Error, "zoltoptimizer - not an algorithm key: " + p.Algokey);
    return;
  }

  // The busy flag is raised only after the input has been checked.
  store::Busy().store(1);
  serving::optimizer::Request o;
  o.algokey = p.Algokey;
  o.ismin = p.Ismin;
  o.constraints = p.Inputdata;
  o.ctype = p.A1constype;
  o.stretch = p.Stretch;
  o.timeout = p.Timeout;
  o.host = req.Header("Host");
  o.usedeploy = p.Usedeploy;
  o.epsilon = p.Epsilon;
  o.topicid = p.Topicid;
  // An explicitly empty folder from the form also falls back to "./models".
  o.folder = p.Fullpathtomodels.empty() ? "./models" : p.Fullpathtomodels;
  o.identifier = p.Identifier;
  // Dooptimize writes the reply into the body and returns a summary, which is then sent to the log
  // topic.
  std::string summary = serving::optimizer::Dooptimize(res.body, o);

  store::logtopic::Publish(StreamLogTarget(), summary);
}

}  // namespace zolt::service
