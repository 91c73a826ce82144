// /tarsktraining: train on the newest training message of a topic (or on a
// topic-id file), then publish the model description and chosen coefficients.
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <optional>

#include "stream/partition_reads.h"
#include "stream/kafka_settings.h"
#include "platform/form.h"
#include "stream/stream_json.h"
#include "stream/training_flow.h"
#include "stream/kafka/log_sender.h"
#include "stream/kafka/producer.h"
#include "learners/families.h"
#include "training/progress_lines.h"
#include "store/settings.h"
#include "store/logfile.h"
#include "platform/consolelog.h"
#include "platform/fileio.h"
#include "platform/jsonw.h"
#include "platform/numfmt.h"
#include "platform/timefmt.h"

namespace zolt::stream {

using platform::ParseRequest;
using training::TrainingOutcome;
namespace {

using platform::Int;
using platform::Level;
using platform::Stamp;

// The reply when HasRequiredFields fails; it names the same five fields that function checks.
constexpr const char* kMustSpecify =
    R"({"ERROR":"ZOLT must specify produceto,tarskconfigfile,companyname,consumerid,producerid."})";
constexpr const char* kInvalidCertificates = R"({"ERROR":"ZOLT Invalid certificates."})";
// When the read brings back no text, this goes to the log and, wrapped in an ERROR object, to the
// reply.
constexpr const char* kNoData =
    "Could not retrieve data from Kafka - may want to increase your delay parameter or check if Kafka running";
// Stands in the reply for any parsejson failure; the specific reason appears only in parsejson's
// own log line.
constexpr const char* kNoCsv = "ZOLT cannot create file for training. Minimum size of dataset is 20 rows";
// The reply when sending the model description fails. By then the coefficient sends have already
// been attempted.
constexpr const char* kCannotWrite = R"({"ERROR":"Cannot write to Kafka"})";

void Line(Level level, const std::string& message) { platform::Log(level, Stamp::Long, message); }
void Debug(const std::string& message) { platform::LogDebug(Level::Info, Stamp::Long, message); }

using store::logtopic::LogAndPublish;
using store::logtopic::PublishLine;

std::string MachineName() {
  char buf[256] = {};
  // The buffer is zeroed and gethostname may use one byte less than its size, so even a cut-off
  // name ends in NUL. On error the name is empty.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// "[0 1 2]", as the partition list is shown.
std::string PartitionsText(const std::vector<long long>& parts) {
  // {0,1,2} gives "[0 1 2]", and an empty list gives "[]".
  std::string out = "[";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ' ';
    out += Int(parts[i]);
  }
  return out + "]";
}

// Saturates instead of wrapping, so 5e9 becomes INT_MAX. It is used wherever the drivers and the
// Kafka helpers take an int.
int ClampToInt(long long v) { return v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : static_cast<int>(v); }

// One request's state between the steps.
struct Run {
  StreamTrainingRequest t;
  StreamSettings settings;
  // Built in RunTarskTraining from the refreshed settings; LogAndPublish and PublishLine send each
  // request's lines through it.
  store::logtopic::Target log;
  // Either brokerhost:brokerport, when a broker host is given, or the refreshed bootstrap servers.
  std::string cluster;
  std::string consumingfrom;  // the topic, or the topic-id file's path with forward slashes
};

// Steps 9-10: the training data text from the topic or from the topic-id file;
// false when the request ends here (with an empty reply).
bool ReadTrainingData(Run& r, const StreamTrainingOps& ops, Consumed& data) {
  const StreamTrainingRequest& t = r.t;
  // Without a topic id the data comes from the topic's partitions; with one it comes from the file
  // named by trainingdatafilepath.
  if (t.topicid == kNoTopicid) {
    const auto parts = PartitionList(t.partition, t.numpartition);
    if (parts.empty()) {
      LogAndPublish(r.log, Level::Error, "tarsktraining ZOLT Cannot not get partitions");
      return false;
    }
    Debug("tarsktraining ZOLT will consume from partition(s):");
    if (platform::DebugLines()) platform::PrintRaw(PartitionsText(parts) + "\n");
    // The partition count passed on is the size of the list, so a single requested partition gives
    // 1 whatever numpartition says.
    data = ops.consume({static_cast<long long>(parts.size()), t.enabletls, t.offset, r.cluster, t.consumefrom,
                        t.consumerid, t.partition, t.topicid});
    return true;
  }
  // A topic-id request ends with no reply text unless the path contains "topicid<N>_". For topic
  // id 7, "topicid7_" must appear somewhere in trainingdatafilepath.
  if (t.trainingdatafilepath.find("topicid" + Int(t.topicid) + "_") == std::string::npos) return false;
  // Folders may be separated by backslashes (the stream platform's own paths).
  const std::string path = ForwardSlashes(t.trainingdatafilepath);
  auto file = platform::ReadCallerFile(path, platform::FileKind::kData);
  if (file.err) {
    LogAndPublish(r.log, Level::Error,
                  "tarsktraining Cannot read Training datafile for Topicid=" + Int(t.topicid) +
                      " from: " + t.trainingdatafilepath + "; Error=" + file.err.text());
    return false;
  }
  // bytes stays 0 for a file, so the later "bytes read" line shows 0. consumingfrom becomes the
  // file path for the log lines and for the description.
  data.text = UnquoteTopicFile(file.value);
  data.bytes = 0;
  r.consumingfrom = path;
  return true;
}

// The coefficients that describe the stored model: the regression driver hands
// back the least-squares estimates whatever family won.
std::string PublishedEstimates(const StreamTrainingRequest& t, const TrainingOutcome& trained) {
  // Classification always publishes its estimates. For regression, estimates are published only
  // when the winning model key selects the least-squares family; otherwise the text is empty and
  // SelectCoefficients chooses nothing.
  if (t.islogistic != 0) return trained.estimates;
  const bool leastsquares = learners::families::SelectFamily(trained.modelkey, learners::families::Order::Training) ==
                            learners::families::Family::LeastSquares;
  return leastsquares ? trained.estimates : "";
}

StartTrainingArgs DriverArgs(const Run& r, const ParsejsonResult& csv) {
  const StreamTrainingRequest& t = r.t;
  // Host and port are read from one settings snapshot, so they match each other.
  const auto snapshot = store::CurrentSettings();
  StartTrainingArgs a;
  a.depvar = csv.depvar;
  a.trainingfile = csv.path;
  a.islogistic = t.islogistic;
  a.numrun = t.modelruns;
  a.deploy = t.deploy;
  // The percent becomes a fraction: 80 gives 0.8.
  a.searchtuner = static_cast<double>(t.modelsearchtuner) / 100;
  a.topicid = t.topicid;
  a.kafkacluster = r.settings.servers;
  a.logtopic = r.settings.logtopic;
  a.zolthost = snapshot->ZOLTHOST;
  a.zoltport = snapshot->ZOLTPORT;
  // The driver's model folder is trainingdatafilepathonly, the same folder parsejson wrote the CSV
  // into.
  a.trainingdatafilepath = t.trainingdatafilepathonly;
  a.enabletls = t.enabletls;
  a.identifier = t.identifier;
  a.minaccuracy = t.minforecast;
  a.formattype = t.transformtype;
  return a;
}

// Steps 17-19: publish the description (and coefficients) and reply.
void Publish(const Run& r, const Request& req, Response& res, const TrainingOutcome& trained,
             const StreamTrainingOps& ops) {
  const StreamTrainingRequest& t = r.t;
  DescriptionFields f;
  f.consumingfrom = r.consumingfrom;
  f.cluster = r.cluster;
  f.zolthost = req.Header("Host");
  f.machinename = MachineName();
  // One key is drawn for the description; tarskproducecoef draws its own key for each coefficient
  // message.
  f.kafkakey = ops.newkey();
  f.rows = trained.rows;
  const std::string message = DescriptionMessage(trained.json, t, f);
  auto sent = tarskproducealgo(t.produceto, message, r.cluster, t.enabletls, t.delay, f.kafkakey, ops);

  // Coefficients are sent even when the description send failed, because that error is only
  // checked below.
  if (!t.sendcoefto.empty() && !t.coeftoprocess.empty())
    tarskproducecoef(PublishedEstimates(t, trained), t.sendcoefto, t.coeftoprocess, t.coefsubtopicnames, t.topicid,
                     t.enabletls, t.identifier, t.produceto, Int(trained.rows), r.cluster, ops);

  // A failed description send yields the fixed kCannotWrite reply; the specific error goes only to
  // the log.
  if (sent.err) {
    LogAndPublish(r.log, Level::Error, "tarsktraining - " + sent.err.text());
    res.Write(kCannotWrite);
    return;
  }
  res.Write(sent.value);
  Debug("tarsktraining Algo file - " + sent.value);
  PublishLine(r.log, Level::Info,
              "tarsktraining Algo file generated with name=" + trained.algokey + " stored in ZOLT models folder");
}

}  // namespace

void RunTarskTraining(const Request& req, Response& res, const StreamTrainingOps& ops) {
  Debug("tarsktraining");
  Run r;
  StreamTrainingRequest& t = r.t;
  // When ParseRequest returns false, the request ends here; the response was handed to
  // ParseRequest.
  if (!ParseRequest(req, res, StreamTrainingRequestFields(t))) return;
  if (!HasRequiredFields(t)) {
    res.Write(kMustSpecify);
    Line(Level::Error, "tarsktraining Data entry");
    return;
  }
  // The tuner is brought into range before DriverArgs turns it into a fraction.
  t.modelsearchtuner = SearchTunerInRange(t.modelsearchtuner);
  // The settings path is HTML-unescaped before refreshsettings and loadsecurity read it.
  t.tarskconfigfile = HtmlUnescape(t.tarskconfigfile);

  // Settings are refreshed first, so the log target below uses the current servers, log topic and
  // producer configuration.
  r.settings = ops.refreshsettings(t.tarskconfigfile, t.enabletls);
  const auto snapshot = store::CurrentSettings();
  r.log = {r.settings.servers, r.settings.logtopic, r.settings.producerconfig, snapshot->ZOLTHOST, snapshot->ZOLTPORT};
  // Broker host "kafka1" with port 9092 gives "kafka1:9092".
  r.cluster = t.brokerhost.empty() ? r.settings.servers : t.brokerhost + ":" + Int(t.brokerport);
  store::Busy().store(1);
  // An empty cluster ends the request with only a log line and no reply text.
  if (r.cluster.empty()) {
    Line(Level::Error, "tarsktraining Invalid Kafka cluster: ");
    return;
  }
  Debug("tarsktraining Making connection to: " + r.cluster);
  // loadsecurity has already printed its own line; only the fixed reply is written here.
  if (!ops.loadsecurity(t.tarskconfigfile, t.enabletls)) {
    res.Write(kInvalidCertificates);
    return;
  }

  Line(Level::Info, "tarsktraining Reading from Kafka - " + t.consumefrom);
  // An empty folder falls back to "./models", the field's default.
  if (t.trainingdatafilepathonly.empty()) t.trainingdatafilepathonly = "./models";
  // Starts as the topic name; ReadTrainingData replaces it with the file path for a topic-id
  // request.
  r.consumingfrom = t.consumefrom;
  Consumed data;
  if (!ReadTrainingData(r, ops, data)) return;
  if (data.text.empty()) {
    Line(Level::Error, std::string("tarsktraining ") + kNoData);
    res.Write(std::string(R"({"ERROR":")") + kNoData + "\"}");
    return;
  }
  Debug("tarsktraining Success reading message(s) from: " + r.consumingfrom + " - " + Int(data.bytes) +
        " bytes read from partition=" + Int(t.partition));
  Debug("tarsktraining Here is the Training Dataset for Topicid=" + Int(t.topicid) + " Training Dataset=" + data.text);

  // Only the first JSON object in the read text is used. The error reply quotes the source with
  // JsonQuote and strips the outer quotes, so quotes and backslashes inside it stay escaped.
  auto object = FirstJsonObject(data.text);
  if (object.err) {
    const std::string topic = platform::JsonQuote(r.consumingfrom);
    res.Write(R"({"ERROR":"ZOLT cannot parse the json in topic:)" + topic.substr(1, topic.size() - 2) + "\"}");
    LogAndPublish(r.log, Level::Error, "tarsktraining Cannot parse JSON");
    return;
  }
  // The object is written back as compact text, and parsejson parses it again.
  auto csv = parsejson(platform::JsonCompact(object.value), t.consumerid, t.topicid, t.trainingdatafilepathonly);
  if (csv.err) {
    res.Write(std::string(R"({"ERROR":")") + kNoCsv + ".\"}");
    LogAndPublish(r.log, Level::Error, std::string("tarsktraining ") + kNoCsv);
    return;
  }
  PublishLine(r.log, Level::Info,
              t.topicid == kNoTopicid
                  ? "tarsktraining ZOLT successfully initiated Model Training. Consuming from=" + r.consumingfrom
                  : "tarsktraining ZOLT successfully initiated Model Training for Topicid=" + Int(t.topicid));

  StartTrainingArgs args = DriverArgs(r, csv);
  // The hang-up check is passed on so that tarskstarttraining can cancel the training when the
  // setting asks for it.
  args.clientGone = req.client_gone;
  const TrainingOutcome trained = tarskstarttraining(args, ops);
  // A driver error is only logged; the request gets no reply text.
  if (trained.err) {
    Line(Level::Error, "tarsktraining " + trained.err.text());
    return;
  }
  Publish(r, req, res, trained, ops);
}

namespace {

// Unlike StartRegression, this passes no Kafka settings and no log-topic progress lines to the
// driver.
TrainingOutcome StartClassification(const StartTrainingArgs& a, platform::TrainingProgress& progress,
                                    const StreamTrainingOps& ops) {
  training::classification::ClassificationTrainingArgs d;
  d.filename = a.trainingfile;
  d.depvar = a.depvar;
  // numrun and deploy arrive as long long and are clamped to the driver's int fields.
  d.modelruns = ClampToInt(a.numrun);
  d.deploy = ClampToInt(a.deploy);
  d.topicid = a.topicid;
  d.searchtuner = a.searchtuner;
  d.filepathtomodels = a.trainingdatafilepath;
  d.identifier = a.identifier;
  d.minaccuracy = a.minaccuracy;
  d.progress = &progress;
  return ops.classification(d);
}

TrainingOutcome StartRegression(const StartTrainingArgs& a, store::logtopic::ProducerConfig config,
                                platform::TrainingProgress& progress, const StreamTrainingOps& ops) {
  training::regression::RegressionTrainingArgs d;
  d.filename = a.trainingfile;
  d.depvar = a.depvar;
  d.modelruns = ClampToInt(a.numrun);
  d.deploy = ClampToInt(a.deploy);
  // Marks the regression run as a stream training for the driver.
  d.istarsk = 1;
  d.searchtuner = a.searchtuner;
  d.KAFKA_CONNECT_BOOTSTRAP_SERVERS = a.kafkacluster;
  d.LOGSTREAMTOPIC = a.logtopic;
  d.Mainproducerconfig = std::move(config);
  d.ZOLTHOST = a.zolthost;
  d.ZOLTPORT = a.zoltport;
  d.topicid = a.topicid;
  d.trainingdatafilepath = a.trainingdatafilepath;
  d.identifier = a.identifier;
  d.minaccuracy = a.minaccuracy;
  d.formattype = a.formattype;
  // The progress lines of the training also reach the log topic.
  progress.OnChange(training::ProgressLines(d.LogTarget()));
  d.progress = &progress;
  return ops.regression(d);
}

}  // namespace

TrainingOutcome tarskstarttraining(const StartTrainingArgs& a, const StreamTrainingOps& ops) {
  // The log-file line is written before any configuration or folder work.
  store::Writezoltlogs("TARSK initiated training");
  Debug("tarskstarttraining");
  // The configuration is built on every call, but only the regression path takes it.
  auto config = ops.kafkaconfig(a.enabletls);
  if (a.deploy == 1) {
    std::error_code ec;
    // The deploy folder is made inside the model folder only when deploy is exactly 1. A failure
    // shows only as a debug line, and training goes on.
    std::filesystem::create_directories(a.trainingdatafilepath + "/deploy", ec);
    if (ec) Debug("tarskstarttraining " + ec.message());
  }
  platform::TrainingProgress progress;
  // With the setting, a caller that hangs up stops the training as a cancelled
  // job stops: nothing it staged reaches the models folder.
  std::optional<platform::StopWhen> hangup;
  // The watcher exists only when both a hang-up check and the CancelOnDisconnect setting are
  // present. It lives until the function returns, which covers the whole driver run.
  if (a.clientGone && store::CurrentSettings()->CancelOnDisconnect) hangup.emplace(progress, a.clientGone);
  auto trained =
      a.islogistic != 0 ? StartClassification(a, progress, ops) : StartRegression(a, std::move(config), progress, ops);
  // The warning is printed only when the hang-up fired and the driver reports that it cancelled.
  if (hangup && hangup->Fired() && trained.cancelled)
    Line(Level::Warn, "tarsktraining cancelled: the client closed the connection (setting ZOLT_CANCEL_ON_DISCONNECT)");
  return trained;
}

platform::Result<std::string> tarskproducealgo(const std::string& topic, const std::string& algofile,
                                               const std::string& kafkahostport, long long enabletls,
                                               long long /*delay*/, const std::string& key,
                                               const StreamTrainingOps& ops) {
  Debug("tarskproducealgo Writing to Kafka - " + topic);
  if (enabletls == 1) Debug("tarskproducealgo SSL/TLS enabled");
  // The message is sent with the caller's key; `delay` plays no part.
  const Produced p = ops.produce(kafkahostport, enabletls, topic, algofile, key);
  if (p.err) {
    Line(Level::Error, "tarskproducealgo: " + p.err.text());
    return {"", p.err};
  }
  Debug("tarskproducealgo Results produced to Topic=" + topic + ", Partition=" + p.partition + ", Offset=" + p.offset);
  // The reply is the sent message with Partition and Offset appended, in the form PlacedReply
  // builds.
  return {PlacedReply(algofile, p.partition, p.offset), {}};
}

void tarskproducecoef(const std::string& mainparams, const std::string& sendcoefto, const std::string& coeftoprocess,
                      const std::string& coefsubtopicnames, long long topicid, long long enabletls,
                      const std::string& mainidentifier, const std::string& /*maintopic*/,
                      const std::string& numrecordsbuf, const std::string& kafkahostport,
                      const StreamTrainingOps& ops) {
  // An empty target sends nothing, even when coefficients were selected.
  if (sendcoefto.empty()) return;
  for (const Coefficient& c : SelectCoefficients(mainparams, coeftoprocess, coefsubtopicnames)) {
    CoefficientFields f;
    f.sendcoefto = sendcoefto;
    f.topicid = topicid;
    f.identifier = mainidentifier;
    f.numrecords = numrecordsbuf;
    // The timestamp, the nanosecond time and the key are all taken fresh for each message as it is
    // built.
    f.timestamp = platform::DateTimeSeconds();
    f.unixnanos = platform::NowNanos();
    f.kafkakey = ops.newkey();
    const std::string message = CoefficientMessage(c, f);
    // The first failed send ends the loop; coefficients already sent are not taken back.
    const Produced p = ops.produce(kafkahostport, enabletls, sendcoefto, message, f.kafkakey);
    if (p.err) {
      Line(Level::Error, "tarskproducecoef: " + p.err.text());
      return;
    }
    Debug("tarskproducecoef Results produced to Topic=" + sendcoefto + ", Partition=" + p.partition +
          ", Offset=" + p.offset);
    if (platform::DebugLines()) platform::PrintRaw(message + "\n");
  }
}

StreamTrainingOps KafkaStreamTrainingOps() {
  StreamTrainingOps ops;
  ops.refreshsettings = [](const std::string& tarskconfigfile, long long enabletls) {
    // The settings come back as a shared snapshot; only the three values StreamSettings holds are
    // copied out.
    const auto s = RefreshStreamSettings(tarskconfigfile, ClampToInt(enabletls));
    return StreamSettings{s->KAFKA_CONNECT_BOOTSTRAP_SERVERS, s->LOGSTREAMTOPIC, s->Mainproducerconfig};
  };
  ops.kafkaconfig = [](long long enabletls) { return getkafkasaslconfig(ClampToInt(enabletls)); };
  ops.loadsecurity = [](const std::string& tarskconfigfile, long long enabletls) {
    // Only the ok flag is kept; the line printed on failure comes from LoadTarskSecurity.
    return LoadTarskSecurity("tarsktraining", tarskconfigfile, ClampToInt(enabletls)).ok;
  };
  ops.consume = [](const ConsumeArgs& a) {
    auto read = ReadPartitions(ClampToInt(a.numpartitions), ClampToInt(a.enabletls), a.offset, a.cluster, a.topic,
                                     a.consumerid, ClampToInt(a.partition), "", "tarsktraining", a.topicid);
    // read.total becomes the byte count that RunTarskTraining reports.
    return Consumed{std::move(read.text), read.total};
  };
  ops.produce = [](const std::string& cluster, long long enabletls, const std::string& topic,
                   const std::string& message, const std::string& key) {
    // The broker text is split into a list, and a client configuration is made afresh for each
    // send.
    auto p = kafka::Startproducer(kafka::SplitBrokers(cluster), getkafkasaslconfig(ClampToInt(enabletls)),
                                      topic, message, key);
    return Produced{std::move(p.err), std::move(p.partition), std::move(p.offset)};
  };
  // Each key is a new random string of 30 characters.
  ops.newkey = [] { return kafka::GenerateRandomStringConsumer(30); };
  return ops;
}


}  // namespace zolt::stream
