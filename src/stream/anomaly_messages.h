#pragma once
// The two anomaly endpoints of the stream platform: /tarskanomalytrainzolt builds
// peer groups from a window of observations and publishes them as a peer-group
// message; /tarskanomalypredictzolt reads that message back, scores new
// observations against it and publishes a risk result message.
//
// Pure parts (this file's first half): the request records, the observation
// reader, the two messages and the peer-group reader. The flows (second half)
// reach the stream platform only through AnomalyStreamOps, so every reply and
// console line can be checked with stand-ins; the service passes the Kafka
// implementation (entry/handler_tarskanomaly*.cpp).
//
// Field keys: training flags are lower-cased, scoring flags and observation
// names keep their case. Wherever observations, flags and peer groups are joined
// the key is looked up exactly first and then ignoring ASCII case
// (anomaly::peer_groups::FindField); messages keep each map's own keys.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/form.h"
#include "stream/training_flow.h"
#include "store/logtopic.h"
#include "anomaly/peer_groups.h"
#include "platform/error.h"
#include "platform/jsonw.h"

namespace zolt::stream::anomalies {

using platform::Field;
using platform::http::Request;
using platform::http::Response;

using anomaly::peer_groups::AnomalyResults;
using anomaly::peer_groups::FlagsMap;
using anomaly::peer_groups::NumberColumns;
using anomaly::peer_groups::PeerGroups;
using anomaly::peer_groups::TextColumns;

// The topic id that means "read from Kafka" rather than from topic-id files.
inline constexpr long long kNoTopicid = -999;

// The request record of /tarskanomalytrainzolt (form keys equal the field names).
struct AnomalyTrainingRequest : StreamLink {
  long long delay = 100;  // accepted, no effect
  long long enabletls = 0;
  std::string tarskconfigfile;
  long long offset = -1;
  long long threshstring = 7;     // accepted, no effect (the flags carry it)
  long long threshnumber = 200;   // accepted, no effect
  long long lag = 5;              // accepted, no effect
  std::string zthresh = "3.5";    // accepted, no effect
  std::string influence = "0.5";  // accepted, no effect
  long long partition = -1;
  long long numpartition = 0;
  std::string flags;
  long long topicid = kNoTopicid;
  std::string maintrainingfile;
  std::string fullpathtotrainingdata;
};

// The request record of /tarskanomalypredictzolt.
// Its consumefrom is the topic of the peer-group message.
struct AnomalyScoringRequest : StreamLink {
  long long delay = 1000;  // accepted, no effect
  long long enabletls = 0;
  std::string tarskconfigfile;
  long long offset = -1;  // accepted; both reads start at the newest message
  long long numpartition = 0;
  std::string flags;
  std::string inputstream;
  std::string consumeridinputstream;
  long long peergrouppartition = 0;
  long long inputstreampartition = 0;
  long long topicid = kNoTopicid;
  std::string fullpathtopeergroupdata;
  std::string fullpathtotestdata;
};

std::vector<Field> AnomalyTrainingRequestFields(AnomalyTrainingRequest& t);
std::vector<Field> AnomalyScoringRequestFields(AnomalyScoringRequest& t);

// ---- observations -------------------------------------------------------------

struct Observations {
  platform::Error err;  // the text holds no JSON object
  TextColumns columns;  // Independentvariable name -> values as texts
  int names = 0;        // names met, repeats included
  std::string key;      // the observation key text (see below)
};

// Reads the observation JSON (leniently: the first object of the text).
// Key text: the compact JSON array of the elements' Kafkakey values, without
// its first two and last two characters when it begins with ["  (one key
// gives the key itself). Columns: per element, the first variable object with
// an Independentvariable of a name gives that name's values; a later element
// replaces the column. Variable objects that are not JSON are skipped.
Observations parseanomalyjson(std::string_view json, const std::string& consumerid);

// Whether any column holds at least one value.
bool HasValues(const TextColumns& columns);

// ---- numbers in messages --------------------------------------------------------

// A flags text as a JSON number: read as a finite decimal (".5" -> 0.5), 0 when
// it is not one, written by the shared formatter.
std::string FlagNumber(std::string_view text);
// A JSON number; a non-finite value (which JSON cannot carry) is written as 0.
std::string JsonNumber(double v);
// A JSON array of numbers; non-finite values are left out.
std::string JsonNumbers(const std::vector<double>& v);
std::string JsonTexts(const std::vector<std::string>& v);

// ---- peer-group message -------------------------------------------------------

// `numericstreams`: the per-field settings of every numeric field of the
// training flags (_threshnumber, _lag, _zthresh, _influence), then one array
// per peer group; "{}" when there are no numeric peer groups.
std::string NumericStreamsObject(const FlagsMap& flags, const NumberColumns& peers);
// `stringstreams`: _threshnumber of every text field, then the word peer groups.
std::string StringStreamsObject(const FlagsMap& flags, const TextColumns& peers);
// As above, then per robust text field field + "_wordcounts": {word: count, ...}.
std::string StringStreamsObject(const FlagsMap& flags, const TextColumns& peers,
                                const anomaly::peer_groups::WordCounts& counts);

struct PeerGroupHead {
  std::string createdon;
  long long topicid = kNoTopicid;
  long long unixtime = 0;
  std::string produceto;  // topic, or the peer-group file path for a topic id
  std::string producerid;
  std::string consumefrom;
  std::string kafkakey;        // topic id -999 only
  std::string observationkey;  // topic id -999 only: member consumefrom + "_Kafkakey"
};

// "{ " head members, "numericstreams":..., ", " "stringstreams":..., "}".
std::string PeerGroupMessage(const PeerGroupHead& head, const std::string& numericstreams,
                             const std::string& stringstreams);

// folder + "/anomaly_peergroup_topicid" + N + "_.json" with forward slashes.
std::string PeerGroupFilePath(const std::string& folder, long long topicid);

// The message without its final brace, then Partition, Offset and
// TrainingData_Partition.
std::string TrainingReply(const std::string& message, const std::string& partition, const std::string& offset,
                          long long requested);

// ---- scoring side ----------------------------------------------------------------

struct Peers {
  TextColumns words;      // scoring flags key -> peer words
  NumberColumns numbers;  // scoring flags key -> peer numbers
  anomaly::peer_groups::WordCounts counts;  // stringstreams key + "_wordcounts", when published
};
// For every numeric / string field of the scoring flags, the array of
// numericstreams / stringstreams whose member name is the field key (exactly,
// else the first member in message order that equals it ignoring case; never a
// path, so keys with ".", "*" or "?" work); empty when absent. Array items that are not numbers
// (numeric fields) are skipped.
Peers parsejsonpeers(const platform::Json& peergroup, const FlagsMap& flags);

struct RiskHead {
  std::string createdon;
  long long topicid = kNoTopicid;
  long long unixtime = 0;
  std::string kafkakey;
  std::string consumefrom;
  std::string peergroup;  // topic ids only
  std::string inputstream;
  std::string producedto;
  std::string producerid;
};

// Riskdetails: per numeric field of the results "Anomaly_" + key (the numbers,
// or ["NoAnomalyFound"]) and "Peers_" + key, then the same per text field.
std::string RiskDetailsObject(const AnomalyResults& r);
// Explanations: per robust field (key order) the array of its test values'
// explanations, in test order: {"Value","Score","Typical","Normallow","Normalhigh","Reason"} for
// numbers, {"Value","Score","Typical","Share","Reason"} for texts.
std::string ExplanationsObject(const AnomalyResults& r);
// The whole risk result message, without blanks except after "Riskdetails":; when
// some field was scored by the robust scorer, "Explanations" follows "Riskdetails".
std::string RiskResultMessage(const RiskHead& head, const AnomalyResults& r, const FlagsMap& flags);

// ---- flows ------------------------------------------------------------------------

// The stream settings one request works with, and where a sent message landed
// ("-1" texts after an error): the same records as stream training's.
using stream::Produced;
using stream::StreamSettings;

struct ConsumeArgs {
  long long numpartitions = 1;
  long long enabletls = 0;
  long long offset = -1;
  std::string cluster;
  std::string topic;
  std::string consumerid;
  long long partition = 0;
  std::string comingfrom;
  long long topicid = kNoTopicid;
};

struct AnomalyStreamOps {
  // Reads SASLMECHANISM and ONPREM from the settings file and builds the log
  // producer's configuration; with `servers` also refreshes
  // KAFKA_CONNECT_BOOTSTRAP_SERVERS and LOGSTREAMTOPIC. Returns the settings now
  // in effect.
  std::function<StreamSettings(const std::string& tarskconfigfile, long long enabletls, bool servers)> refreshsettings;
  // Loads TARSK's security settings when asked for TLS and not loaded yet;
  // false (its ERROR line printed) when a certificate path is missing.
  std::function<bool(const std::string& handler, const std::string& tarskconfigfile, long long enabletls)> loadsecurity;
  // One bounded check that the cluster answers (prints its own failure line).
  std::function<platform::Error(const std::string& cluster, long long enabletls)> checkcluster;
  // The newest message of the listed partitions (ReadPartitions).
  std::function<std::string(const ConsumeArgs& args)> consume;
  // Sends one keyed message with the configuration for `enabletls`.
  std::function<Produced(const std::string& cluster, long long enabletls, const std::string& topic,
                         const std::string& message, const std::string& key)>
      produce;
  // A fresh message key (GenerateRandomStringConsumer(30)).
  std::function<std::string()> newkey;
};

// The operations on the Kafka cluster (entry/anomalykafka.cpp).
AnomalyStreamOps KafkaAnomalyOps();

void RunTarskanomalytrainzolt(const Request& req, Response& res, const AnomalyStreamOps& ops);
void RunTarskanomalypredictzolt(const Request& req, Response& res, const AnomalyStreamOps& ops);

// The most value-to-peer comparisons one scoring request may make (per field,
// its test values times its peers, summed; setting ZOLT_MAX_SCORING_PAIRS,
// default 1e9, about ten seconds of one core); more are refused with an ERROR
// reply before any is made. Values below 1 leave it unchanged.
void SetMaxScoringPairs(long long pairs);
long long MaxScoringPairs();

}  // namespace zolt::stream::anomalies
