// The request flows of the two anomaly endpoints, with the stream platform
// behind AnomalyStreamOps.
#include "stream/anomaly_messages.h"

#include <atomic>
#include <limits>

#include "stream/stream_json.h"
#include "stream/training_flow.h"
#include "store/settings.h"
#include "platform/consolelog.h"
#include "platform/fileio.h"
#include "platform/numfmt.h"
#include "platform/timefmt.h"

namespace zolt::stream::anomalies {

using platform::ParseRequest;
using platform::http::Request;
using platform::http::Response;
namespace {

namespace peer_groups = zolt::anomaly::peer_groups;
using platform::Int;
using platform::Level;
using platform::Stamp;

// Handler name put at the head of this endpoint's log lines, published lines and the consume call.
constexpr const char* kTrain = "tarskanomalytrainzolt";
constexpr const char* kPredict = "tarskanomalypredictzolt";
// Reply body of both endpoints when the security settings cannot be loaded.
constexpr const char* kInvalidCertificates = R"({"ERROR":"ZOLT Invalid certificates."})";
// Reply body when no observations or peer groups could be read; shared by the training and
// prediction flows.
constexpr const char* kNoDataReply =
    R"({"ERROR":"Could not retrieve data from Kafka - may want to increase your delay parameter or check if Kafka running"})";

// Always written to the console; Debug lines below go through the debug logger instead.
void Line(Level level, const std::string& message) { platform::Log(level, Stamp::Long, message); }
void Debug(const std::string& message) { platform::LogDebug(Level::Info, Stamp::Long, message); }
// A debug line outside the bracketed form (data dumps, texts that follow a head line).
void DebugRaw(const std::string& text) {
  // Printed only while debug lines are on, with a newline appended, so dumps stay silent in normal
  // runs.
  if (platform::DebugLines()) platform::PrintRaw(text + "\n");
}

using store::logtopic::LogAndPublish;
using store::logtopic::PublishLine;

// A column or flags map as compact JSON, for debug lines.
template <typename Map>
std::string DumpMap(const Map& m) {
  // The map is first converted to a Json value, then written compactly, so any type the Json
  // constructor accepts can be dumped.
  return platform::JsonCompact(platform::Json(m));
}

// Drops the final character whatever it is; an empty text stays empty. Callers append "}"
// afterwards, so `{"a":1,` becomes `{"a":1}`.
std::string WithoutLast(std::string text) {
  if (!text.empty()) text.pop_back();
  return text;
}

// One WARN per flags key that names no field of the observations: such a field
// gets no peers and no scores, and without the line nothing would say why.
void WarnUnmatchedKeys(const char* handler, const FlagsMap& flags, const peer_groups::SplitColumns& split) {
  // Runs once per request after the observations are split, for both training and prediction
  // flags.
  for (const auto& [key, list] : flags) {
    // These two keys are skipped: they are never looked up among the fields and never warned
    // about.
    if (key == "Grand" || key == "Grandscore") continue;
    // A key counts as matched when it names either a numeric or a text column; only keys missing
    // from both get a warning.
    if (peer_groups::FindField(split.numbers, key) != split.numbers.end() ||
        peer_groups::FindField(split.texts, key) != split.texts.end())
      continue;
    Line(Level::Warn, std::string(handler) + " Flags key=" + key + " matches no field of the observations");
  }
}

// One request's stream context: settings in effect, the log target and the cluster.
struct Context {
  // The settings returned by refreshsettings for this request's config file.
  StreamSettings settings;
  // Log target built from the stream servers, log topic and producer config, plus host and port
  // from the current global settings snapshot.
  store::logtopic::Target log;
  // Either the request's own broker address or the servers from the settings.
  std::string cluster;
};

Context MakeContext(const AnomalyStreamOps& ops, const std::string& configfile, long long enabletls,
                    const std::string& brokerhost, long long brokerport) {
  Context c;
  // The third argument is true only when the request names no broker host, so settings are
  // refreshed knowing whether the cluster will come from them.
  c.settings = ops.refreshsettings(configfile, enabletls, brokerhost.empty());
  const auto snapshot = store::CurrentSettings();
  c.log = {c.settings.servers, c.settings.logtopic, c.settings.producerconfig, snapshot->ZOLTHOST, snapshot->ZOLTPORT};
  // A request broker wins over the settings: brokerhost "b1" with port 9092 gives "b1:9092"; an
  // empty brokerhost keeps settings.servers.
  c.cluster = brokerhost.empty() ? c.settings.servers : brokerhost + ":" + Int(brokerport);
  return c;
}

// TARSK's security settings; false when the request ended with the certificates
// reply (the console line is the loader's; the training endpoint also mirrors it).
bool SecurityLoaded(const AnomalyStreamOps& ops, const Context& c, const std::string& handler,
                    const std::string& configfile, long long enabletls, bool mirror, Response& res) {
  // When the loader succeeds nothing is written here and the caller continues.
  if (ops.loadsecurity(handler, configfile, enabletls)) return true;
  // Training passes mirror true, prediction false, so only training also publishes the failure to
  // the log topic.
  if (mirror) PublishLine(c.log, Level::Error, handler + " Invalid certificates");
  res.body = kInvalidCertificates;
  return false;
}

// A topic-id file's JSON text; error when the file cannot be read.
platform::Result<std::string> ReadTopicFile(const Context& c, const std::string& handler, long long topicid,
                                            const std::string& file) {
  // The path is converted to forward slashes before reading; the error line below still shows the
  // path as given.
  auto content = platform::ReadCallerFile(ForwardSlashes(file), platform::FileKind::kData);
  if (content.err) {
    LogAndPublish(c.log, Level::Error,
                  handler + " Cannot read Training datafile for Topicid=" + Int(topicid) + " from: " + file +
                      "; Error=" + content.err.text());
    // The read error is passed back unchanged; the response body is left untouched, so the reply
    // stays empty.
    return {{}, content.err};
  }
  // The file text is passed through UnquoteTopicFile before it is returned, so callers see it the
  // same way as consumed text.
  return {UnquoteTopicFile(content.value), {}};
}

// The first JSON object of `text` in canonical form; error (reply and line done) when none.
platform::Result<platform::Json> ParsedOrReply(const Context& c, const std::string& handler, const std::string& text,
                                               const std::string& consumefrom, Response& res) {
  // Only the first JSON object in the text is taken; anything after it is ignored.
  auto parsed = FirstJsonObject(text);
  if (parsed.err) {
    // The reply names the topic or file path the text came from, so the caller can tell which
    // source failed.
    res.body = R"({"ERROR":"ZOLT cannot parse the json in topic:)" + consumefrom + R"("})";
    LogAndPublish(c.log, Level::Error, handler + " Cannot parse JSON");
  }
  return parsed;
}

// ---- training -----------------------------------------------------------------

struct TrainRun {
  // Parsed request; its consumefrom is overwritten with the file path when a topic-id file is
  // read.
  AnomalyTrainingRequest t;
  Context c;
  // From PartitionList; its size is the partition count passed to consume.
  std::vector<long long> partitions;
};

// Steps up to the observations; empty optional-like result (err) ends the request.
platform::Result<std::string> ReadObservations(TrainRun& r, const AnomalyStreamOps& ops) {
  AnomalyTrainingRequest& t = r.t;
  // Stream mode: a single consume call over all listed partitions from the requested offset. Its
  // text is returned with no error even when empty; the caller checks for emptiness.
  if (t.topicid == kNoTopicid)
    return {ops.consume({static_cast<long long>(r.partitions.size()), t.enabletls, t.offset, r.c.cluster, t.consumefrom,
                         t.consumerid, t.partition, kTrain, t.topicid}),
            {}};
  // Topic-id mode reads the training file instead of consuming; a read failure ends the request
  // with the error already logged and published.
  auto text = ReadTopicFile(r.c, kTrain, t.topicid, t.maintrainingfile);
  // From here on log lines and the message head name the file as the source, not the configured
  // topic.
  if (!text.err) t.consumefrom = ForwardSlashes(t.maintrainingfile);
  return text;
}

std::string TrainingMessage(const TrainRun& r, const std::string& key, const std::string& observationkey,
                            const FlagsMap& flags, const PeerGroups& peers) {
  const AnomalyTrainingRequest& t = r.t;
  PeerGroupHead head;
  head.createdon = platform::LongStamp();
  head.topicid = t.topicid;
  head.unixtime = platform::NowNanos();
  // Stream mode records the topic the message is produced to; topic-id mode records the peer-group
  // file path derived from the training data path and topic id.
  head.produceto = t.topicid == kNoTopicid ? t.produceto : PeerGroupFilePath(t.fullpathtotrainingdata, t.topicid);
  head.producerid = t.producerid;
  head.consumefrom = t.consumefrom;
  head.kafkakey = key;
  head.observationkey = observationkey;
  return PeerGroupMessage(head, NumericStreamsObject(flags, peers.numeric),
                          StringStreamsObject(flags, peers.words, peers.counts));
}

// Result of BuildPeerGroups; the empty message, not an error value, tells the caller to stop.
struct Keyed {
  std::string message;  // empty: the request ended (reply and lines done)
  std::string key;
};

// Steps 12-18: from the observation text to the peer-group message.
Keyed BuildPeerGroups(TrainRun& r, const std::string& observations, const AnomalyStreamOps& ops, Response& res) {
  const AnomalyTrainingRequest& t = r.t;
  const std::string where = " Consumerid=" + t.consumerid + " Partition=" + Int(t.partition);
  // The last character of the consumed text is replaced by "}" before parsing, as in the
  // prediction flow.
  auto parsed = ParsedOrReply(r.c, kTrain, WithoutLast(observations) + "}", t.consumefrom, res);
  if (parsed.err) return {};
  const std::string json = platform::JsonCompact(parsed.value);
  Debug(std::string(kTrain) + " Raw Data From Topic=" + t.consumefrom + where);
  DebugRaw(json);

  // The observations come from the compact canonical form, not the raw text.
  auto obs = parseanomalyjson(json, t.consumerid);
  Debug(std::string(kTrain) + " Training Data Set From Topic=" + t.consumefrom + where);
  auto split = peer_groups::checkanomalymap(obs.columns);
  DebugRaw("MAPNUM: " + DumpMap(split.numbers));
  DebugRaw("MAPSTRING: " + DumpMap(split.texts));

  // The topic id is narrowed to int for the flag parser; the training methods on the next call use
  // the same narrowing.
  auto flags = peer_groups::ParseTrainingFlags(t.flags, static_cast<int>(t.topicid));
  if (flags.err) {
    const std::string line = std::string(kTrain) + " Invalid flags:" + flags.err.text();
    // The console line also carries whatever flags were parsed; the published line carries only
    // the error.
    Line(Level::Error, line + " " + DumpMap(flags.value));
    PublishLine(r.c.log, Level::Error, line);
    return {};
  }
  // Warnings come before the analysis so they appear even when a key yields no peers.
  WarnUnmatchedKeys(kTrain, flags.value, split);
  auto peers = peer_groups::Peergroupanalysis(split.numbers, split.texts, flags.value,
                                              peer_groups::TrainingMethods(t.flags, static_cast<int>(t.topicid)));
  Debug(std::string(kTrain) + " Success getting training flags=");
  DebugRaw(DumpMap(flags.value));
  Keyed out;
  // The key is created once and used both inside the message and, in stream mode, as the produce
  // key.
  out.key = ops.newkey();
  out.message = TrainingMessage(r, out.key, obs.key, flags.value, peers);
  return out;
}

// Step 19: publishes the message (Kafka mode); false when the request ended.
bool PublishPeerGroups(const TrainRun& r, const std::string& message, const std::string& key,
                       const AnomalyStreamOps& ops, Produced& placed) {
  const AnomalyTrainingRequest& t = r.t;
  // placed is filled even on failure; the caller reads its partition and offset for the reply only
  // after success.
  placed = ops.produce(r.c.cluster, t.enabletls, t.produceto, message, key);
  if (placed.err) {
    LogAndPublish(r.c.log, Level::Error, std::string(kTrain) + ": " + placed.err.text());
    return false;
  }
  Debug(std::string(kTrain) + " Peer group results written to Topic=" + t.produceto +
        ", Partition=" + placed.partition + ", Offset=" + placed.offset);
  Debug(std::string(kTrain) + " Success writing peer groups to Partition=" + placed.partition +
        ", Offset=" + placed.offset);
  return true;
}

// ---- prediction -----------------------------------------------------------------

struct PredictRun {
  // Parsed request; consumefrom is replaced by file paths in topic-id mode.
  AnomalyScoringRequest t;
  Context c;
  // Parsed once from the request flags and used for peer parsing, scoring and the risk message.
  FlagsMap flags;
};

// Steps 8-11: the peer-group JSON; error when the request ended.
platform::Result<platform::Json> ReadPeerGroups(PredictRun& r, const AnomalyStreamOps& ops, Response& res) {
  AnomalyScoringRequest& t = r.t;
  const std::string partition = Int(t.peergrouppartition);
  std::string text;
  if (t.topicid == kNoTopicid) {
    // Peer groups are read with a count of 1 and offset -1 from the peer-group partition, unlike
    // training, which passes its partition count and requested offset.
    text = ops.consume(
        {1, t.enabletls, -1, r.c.cluster, t.consumefrom, t.consumerid, t.peergrouppartition, kPredict, t.topicid});
  } else {
    // In topic-id mode the peer groups come from a file; a read failure returns its error with no
    // reply body set.
    auto file = ReadTopicFile(r.c, kPredict, t.topicid, t.fullpathtopeergroupdata);
    if (file.err) return {{}, file.err};
    text = std::move(file.value);
    Debug(std::string(kPredict) + " Success reading Peer Group file=" + t.fullpathtopeergroupdata);
    // Later log lines and the risk head name the file instead of a topic.
    t.consumefrom = ForwardSlashes(t.fullpathtopeergroupdata);
  }
  if (text.empty()) {
    LogAndPublish(r.c.log, Level::Warn,
                  std::string(kPredict) + " Could not retrieve data from Kafka Topic=" + t.consumefrom +
                      ", Partition=" + partition + " - does not seem to be any data");
    res.body = kNoDataReply;
    // The error text only tells the caller to stop; the warning and the reply body are already
    // done.
    return {{}, platform::Error::Of("no peer groups")};
  }
  Debug(std::string(kPredict) + " Success reading message(s) from: " + t.consumefrom + " Partition=" + partition +
        " - " + Int(static_cast<long long>(text.size())) + " bytes read");
  // Same repair as in training: the final character is replaced by "}" before parsing.
  text = WithoutLast(std::move(text)) + "}";
  // The head of a console line without its closing bracket, the text right after it.
  DebugRaw("[" + platform::LongStamp() + "] INFO [" + kPredict + " Here is the peer group=" + text);
  return ParsedOrReply(r.c, kPredict, text, t.consumefrom, res);
}

// Steps 14-15: the observations to score; error when the request ended.
platform::Result<Observations> ReadTestData(PredictRun& r, const AnomalyStreamOps& ops, Response& res) {
  AnomalyScoringRequest& t = r.t;
  std::string text;
  if (t.topicid == kNoTopicid) {
    // Test data comes from the input stream with its own consumer id and partition, again with a
    // count of 1 and offset -1.
    text = ops.consume({1, t.enabletls, -1, r.c.cluster, t.inputstream, t.consumeridinputstream, t.inputstreampartition,
                        kPredict, t.topicid});
  } else {
    auto file = ReadTopicFile(r.c, kPredict, t.topicid, t.fullpathtotestdata);
    if (file.err) return {{}, file.err};
    text = std::move(file.value);
    t.consumefrom = ForwardSlashes(t.fullpathtotestdata);
    Debug(std::string(kPredict) + " Success reading Anomaly Test Data File=" + t.fullpathtotestdata);
  }
  // An empty text is left empty so it falls through to the no-data check below instead of becoming
  // "}".
  if (!text.empty()) text = WithoutLast(std::move(text)) + "}";
  DebugRaw("[" + platform::LongStamp() + "] INFO [" + kPredict + " Here is the Anomaly Test JSON=" + text);
  // Stream mode names the input stream; topic-id mode names the test-data file set above.
  const std::string source = t.topicid == kNoTopicid ? t.inputstream : t.consumefrom;
  Observations obs;
  if (!text.empty()) {
    // Parsed with the input-stream consumer id; an empty text is never parsed and leaves obs
    // default-constructed.
    obs = parseanomalyjson(text, t.consumeridinputstream);
    if (obs.err) {
      res.body = R"({"ERROR":"ZOLT cannot parse the json in topic:)" + source + R"("})";
      LogAndPublish(r.c.log, Level::Error, std::string(kPredict) + " Cannot parse JSON");
      return {{}, obs.err};
    }
  }
  // Nothing to score is no data: publishing an all-clear risk would report a
  // silent stream as healthy.
  if (!HasValues(obs.columns)) {
    // Reached both for empty text and for parsed text that holds no values.
    LogAndPublish(r.c.log, Level::Warn,
                  std::string(kPredict) + " Could not retrieve data from Kafka Topic=" + source +
                      ", Partition=" + Int(t.inputstreampartition) + " - does not seem to be any data");
    res.body = kNoDataReply;
    return {{}, platform::Error::Of("no observations")};
  }
  return {std::move(obs), {}};
}

std::string RiskMessage(const PredictRun& r, const std::string& key, const AnomalyResults& results) {
  const AnomalyScoringRequest& t = r.t;
  RiskHead head;
  head.createdon = platform::LongStamp();
  head.topicid = t.topicid;
  head.unixtime = platform::NowNanos();
  head.kafkakey = key;
  head.consumefrom = t.consumefrom;
  head.peergroup = t.fullpathtopeergroupdata;
  head.inputstream = t.inputstream;
  head.producedto = t.produceto;
  head.producerid = t.producerid;
  return RiskResultMessage(head, results, r.flags);
}

// Default limit of one billion comparisons; atomic, so the setter and concurrent requests read and
// write it without a lock.
std::atomic<long long> g_max_scoring_pairs{1'000'000'000};

// Comparisons a scoring makes: per test field, its values times its peers.
template <typename Tests, typename PeerMap>
long long ScoringPairs(const Tests& tests, const PeerMap& peers) {
  // For fields 'a' with 3 values and 4 peers and 'b' with 2 values and no peer entry: 3 * 4 = 12,
  // and 'b' adds nothing.
  long long pairs = 0;
  for (const auto& [field, values] : tests) {
    auto it = peer_groups::FindField(peers, field);
    // Test fields without peers are skipped, since they make no comparisons.
    if (it == peers.end()) continue;
    const long long n = static_cast<long long>(values.size()) * static_cast<long long>(it->second.size());
    // Saturating sum: once n would push the total past the largest long long, the total stays at
    // that maximum instead of wrapping to a negative count.
    pairs = n > std::numeric_limits<long long>::max() - pairs ? std::numeric_limits<long long>::max() : pairs + n;
  }
  return pairs;
}

void Score(PredictRun& r, const platform::Json& peergroup, const AnomalyStreamOps& ops, Response& res) {
  const AnomalyScoringRequest& t = r.t;
  Debug(std::string(kPredict) + " Parse peers with flags=");
  DebugRaw(DumpMap(r.flags));
  Debug("parsejsonpeers");
  // Peers are parsed with the request flags, so only fields the flags allow are used.
  Peers peers = parsejsonpeers(peergroup, r.flags);
  Debug(std::string(kPredict) + " WORDPEERS:");
  DebugRaw(DumpMap(peers.words) + "\n]");
  Debug(std::string(kPredict) + " MATRIXPEERS:");
  DebugRaw(DumpMap(peers.numbers) + "\n]");
  // The key is created before the test data is read and is shared by the risk message and the
  // produce call.
  const std::string key = ops.newkey();

  // On failure ReadTestData has already set the reply and the log lines, so scoring just returns.
  auto obs = ReadTestData(r, ops, res);
  if (obs.err) return;
  auto split = peer_groups::checkanomalymap(obs.value.columns);
  WarnUnmatchedKeys(kPredict, r.flags, split);
  // Numeric values are counted against numeric peers and text values against word peers, matching
  // how ScoreObservations pairs them.
  const long long pairs = ScoringPairs(split.numbers, peers.numbers) + ScoringPairs(split.texts, peers.words);
  // The check runs before any scoring, so an oversized request ends with an error reply rather
  // than starting the work.
  if (pairs > MaxScoringPairs()) {
    const std::string why = "scoring needs " + Int(pairs) + " value-peer comparisons, more than the limit of " +
                            Int(MaxScoringPairs()) + " (setting ZOLT_MAX_SCORING_PAIRS)";
    LogAndPublish(r.c.log, Level::Error, std::string(kPredict) + " " + why);
    res.body = R"({"ERROR":"ZOLT )" + why + R"("})";
    return;
  }
  // peers.counts is moved here; ScoringPairs above used only numbers and words, so the move comes
  // safely after it.
  peer_groups::ScoringExtras extras{peer_groups::ScoringMethods(t.flags, static_cast<int>(t.topicid)),
                                    std::move(peers.counts)};
  auto results = peer_groups::ScoreObservations(r.flags, split.numbers, split.texts, peers.numbers, peers.words, extras);
  const std::string message = RiskMessage(r, key, results);

  // Unlike training, prediction produces its result in both stream and topic-id modes.
  Produced placed = ops.produce(r.c.cluster, t.enabletls, t.produceto, message, key);
  if (placed.err) {
    LogAndPublish(r.c.log, Level::Error, std::string(kPredict) + ": " + placed.err.text());
    return;
  }
  Debug(std::string(kPredict) + " Results written to Topic= " + t.produceto + ", Partition=" + placed.partition +
        ", Offset=" + placed.offset);
  // The reply is built only after a successful produce and carries the message with its partition
  // and offset.
  res.body = PlacedReply(message, placed.partition, placed.offset);
  Debug(std::string(kPredict) + " Risk Results:");
  DebugRaw(res.body);
}

}  // namespace

// Training endpoint: validate, set up context and security, read observations, build peer groups,
// publish in stream mode, reply.
void RunTarskanomalytrainzolt(const Request& req, Response& res, const AnomalyStreamOps& ops) {
  Debug(kTrain);
  TrainRun r;
  AnomalyTrainingRequest& t = r.t;
  if (!ParseRequest(req, res, AnomalyTrainingRequestFields(t))) return;
  // These three fields are checked before any settings are touched; the reply names all three.
  if (t.produceto.empty() || t.tarskconfigfile.empty() || t.companyname.empty()) {
    res.body = R"({"ERROR":"ZOLT must specify produceto,tarskconfigfile,companyname."})";
    Line(Level::Error, std::string(kTrain) + " Data entry");
    return;
  }
  // Set only after the required fields pass, before any stream work starts.
  store::Busy() = 1;
  // Unescaped before MakeContext so both the settings refresh and the security loader receive the
  // plain path.
  t.tarskconfigfile = HtmlUnescape(t.tarskconfigfile);
  r.c = MakeContext(ops, t.tarskconfigfile, t.enabletls, t.brokerhost, t.brokerport);
  if (r.c.cluster.empty()) {
    Line(Level::Error,
         std::string(kTrain) + " Invalid Kafka cluster: " + r.c.cluster + " From File=" + t.tarskconfigfile);
    return;
  }
  Debug(std::string(kTrain) + " Making connection to: " + r.c.cluster);
  if (!SecurityLoaded(ops, r.c, kTrain, t.tarskconfigfile, t.enabletls, true, res)) return;
  // Built from the requested partition and partition count; an empty list ends the request.
  r.partitions = PartitionList(t.partition, t.numpartition);
  if (r.partitions.empty()) {
    LogAndPublish(r.c.log, Level::Error, std::string(kTrain) + " ZOLT Cannot not get partitions");
    return;
  }
  // A true result from checkcluster ends the request here without setting a reply.
  if (ops.checkcluster(r.c.cluster, t.enabletls)) return;

  auto observations = ReadObservations(r, ops);
  if (observations.err) return;
  // Stream mode can return empty text without an error; this is where that case ends the request.
  if (observations.value.empty()) {
    LogAndPublish(r.c.log, Level::Error,
                  std::string(kTrain) + " Could not retrieve data from Kafka for Topic=" + t.consumefrom +
                      " at partition=" + Int(t.partition) +
                      "- may want to increase your delay parameter or check if Kafka running");
    res.body = kNoDataReply;
    return;
  }
  Debug(std::string(kTrain) + " Success reading message(s) from: " + t.consumefrom + " - " +
        Int(static_cast<long long>(observations.value.size())) + " bytes read from partition=" + Int(t.partition));

  const Keyed built = BuildPeerGroups(r, observations.value, ops, res);
  if (built.message.empty()) return;
  Produced placed;  // "-1" texts: nothing is sent for topic-id files
  // Only stream mode publishes; for topic-id files the message is returned in the reply alone.
  if (t.topicid == kNoTopicid && !PublishPeerGroups(r, built.message, built.key, ops, placed)) return;
  // The reply also carries the requested partition next to where the message was placed.
  res.body = TrainingReply(built.message, placed.partition, placed.offset, t.partition);
  DebugRaw(res.body);
}

// Prediction endpoint: validate, set up context, parse flags, load security, read peer groups,
// then score and publish.
void RunTarskanomalypredictzolt(const Request& req, Response& res, const AnomalyStreamOps& ops) {
  Debug(kPredict);
  PredictRun r;
  AnomalyScoringRequest& t = r.t;
  if (!ParseRequest(req, res, AnomalyScoringRequestFields(t))) return;
  if (t.tarskconfigfile.empty() || t.companyname.empty()) {
    res.body = R"({"ERROR":"ZOLT must specify tarskconfigfile,companyname."})";
    Line(Level::Error, std::string(kPredict) + " Data entry");
    return;
  }
  t.tarskconfigfile = HtmlUnescape(t.tarskconfigfile);
  store::Busy() = 1;
  // Passes an empty broker host so the settings refresh always gets true; a request broker then
  // overrides the cluster on the next line.
  r.c = MakeContext(ops, t.tarskconfigfile, t.enabletls, "", 0);
  if (!t.brokerhost.empty()) r.c.cluster = t.brokerhost + ":" + Int(t.brokerport);
  // Empty flags are rejected before parsing, with a published error and no reply body.
  if (t.flags.empty()) {
    LogAndPublish(r.c.log, Level::Error, std::string(kPredict) + " Empty flags");
    return;
  }
  // Topic id narrowed to int, as in training.
  auto flags = peer_groups::ParseScoringFlags(t.flags, static_cast<int>(t.topicid));
  if (flags.err) {
    Line(Level::Error, std::string(kPredict) + " incomplete flags " + flags.err.text());
    return;
  }
  r.flags = std::move(flags.value);
  Debug(std::string(kPredict) + " Found flags");
  if (r.c.cluster.empty()) {
    Line(Level::Error, std::string(kPredict) + " Invalid Kafka cluster: " + r.c.cluster);
    return;
  }
  Debug(std::string(kPredict) + " Making connection to: " + r.c.cluster);
  if (!SecurityLoaded(ops, r.c, kPredict, t.tarskconfigfile, t.enabletls, false, res)) return;
  Debug(std::string(kPredict) + " Reading from Kafka - " + t.consumefrom + ", Partition=" + Int(t.peergrouppartition));
  // The partition list is only checked for emptiness here; prediction reads single partitions and
  // does not keep it.
  if (PartitionList(t.inputstreampartition, t.numpartition).empty()) {
    LogAndPublish(r.c.log, Level::Error, std::string(kPredict) + " ZOLT Cannot not get partitions");
    return;
  }
  auto peergroup = ReadPeerGroups(r, ops, res);
  if (peergroup.err) return;
  // Score sets the reply body itself, on success and on each error it reports.
  Score(r, peergroup.value, ops, res);
}

void SetMaxScoringPairs(long long pairs) {
  // Zero or negative values are ignored, so SetMaxScoringPairs(0) leaves the previous limit in
  // force.
  if (pairs > 0) g_max_scoring_pairs.store(pairs);
}

long long MaxScoringPairs() { return g_max_scoring_pairs.load(); }

}  // namespace zolt::stream::anomalies
