#pragma once
// Stream training: the request record of /tarsktraining, the training CSV
// written from the consumed training JSON, and the texts it publishes (the
// model description, its reply form with partition and offset, and the
// coefficient messages). The handler itself is entry/handler_tarsktraining.cpp.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/form.h"
#include "stream/stream_link.h"
#include "training/keyed_run.h"
#include "store/logtopic.h"
#include "platform/error.h"
#include "platform/jsonw.h"

namespace zolt::stream {

using training::RunRegressionTraining;
using training::RunClassificationTraining;

using platform::Field;
using platform::http::Request;
using platform::http::Response;
using training::TrainingOutcome;

// The topic id that means "read from Kafka" rather than from a topic-id file.
inline constexpr long long kNoTopicid = -999;
// Fewest data rows a training CSV may have.
inline constexpr long long kMinTrainingRows = 20;

// The request record of /tarsktraining (form keys equal the field names).
struct StreamTrainingRequest : StreamLink {
  long long islogistic = 0;
  long long delay = 100;  // accepted, no effect
  long long deploy = 0;
  long long modelruns = 0;
  long long enabletls = 0;
  std::string tarskconfigfile;
  long long offset = -1;
  long long partition = -1;
  long long numpartition = 3;
  long long modelsearchtuner = 80;
  long long topicid = kNoTopicid;
  std::string trainingdatafilepath;
  std::string trainingdatafilepathonly = "./models";
  std::string identifier;
  std::string minforecast = "0";
  std::string transformtype;
  std::string sendcoefto;
  std::string coeftoprocess;
  std::string coefsubtopicnames;
};

// The form table of the record, in field order.
std::vector<Field> StreamTrainingRequestFields(StreamTrainingRequest& t);

// Whether produceto, tarskconfigfile, companyname, consumerid and producerid are all given.
bool HasRequiredFields(const StreamTrainingRequest& t);

// A search tuner outside 0 ... 100 becomes 80.
long long SearchTunerInRange(long long percent);

// The partitions to read: [partition], or 0 ... numpartition - 1 for -1.
std::vector<long long> PartitionList(long long partition, long long numpartition);

// Whether `consumerid` can name the training CSV inside its folder: no "/",
// "\", NUL or "..".
bool IsPlainConsumerid(const std::string& consumerid);

// folder/consumerid.csv, or folder/consumerid_topicidN.csv for a topic id.
std::string TrainingCsvPath(const std::string& folder, const std::string& consumerid, long long topicid);

// The CSV text built from training JSON, and the dependent variable's name.
struct TrainingCsv {
  std::string text;
  std::string depvar;
};

// Builds the training CSV from the training JSON object: header "Date" and the
// variable names in object order, then `rows` lines of `date` and each
// variable's value of that row. Errors: a variable object that is not JSON, a
// `rows` that is not an integer, fewer than 20 rows, a name whose value list is
// missing or shorter than `rows`. Nothing is sized from `rows` before the
// lists have been checked against it.
platform::Result<TrainingCsv> BuildTrainingCsv(const platform::Json& data, const std::string& date);

struct ParsejsonResult {
  platform::Error err;
  std::string path;
  std::string depvar;
};

// Writes the training CSV of `trainingjson` under `folder` (created when
// missing; the file is written to a temporary name, mode 0666 before umask,
// and renamed into place) and returns its path and the dependent variable.
// Also creates "zoltdata" in the working directory. Refuses a consumerid that
// is not a plain file name. Failures are printed as "parsejson - " + reason.
ParsejsonResult parsejson(std::string_view trainingjson, const std::string& consumerid, long long topicid,
                          const std::string& folder);

// What the model description adds to the driver's record JSON.
struct DescriptionFields {
  std::string consumingfrom;  // topic, or the topic-id file's path with forward slashes
  std::string cluster;        // the broker list used for the read
  std::string zolthost;       // Host header of the request
  std::string machinename;    // this machine's host name
  std::string kafkakey;
  int rows = 0;  // training rows the driver reports
};

// The record JSON without its closing brace, then Topicid ... Coefsubtopicnames,
// BytesWritten (bytes up to and including Coefsubtopicnames), kafkakey and
// Numberofmessages, without blanks between the added members, and "}".
std::string DescriptionMessage(const std::string& recordjson, const StreamTrainingRequest& t, const DescriptionFields& f);

// `message` without its final character, then ,"Partition":p,"Offset":o}.
std::string PlacedReply(const std::string& message, const std::string& partition, const std::string& offset);

// One coefficient chosen for publishing.
struct Coefficient {
  std::string estimate;  // the estimate's text
  std::string name;      // its name from coefsubtopicnames
};

// The coefficients named by `coeftoprocess` (comma-separated positions into
// the comma-separated `mainparams`; a position that is not an integer reads as
// 0), in its order, each with the name at the same place of
// `coefsubtopicnames`. Positions out of range or without a name are skipped;
// nothing is chosen unless all three texts are non-empty.
std::vector<Coefficient> SelectCoefficients(const std::string& mainparams, const std::string& coeftoprocess,
                                            const std::string& coefsubtopicnames);

struct CoefficientFields {
  std::string sendcoefto;
  long long topicid = kNoTopicid;
  std::string identifier;
  std::string numrecords;  // the driver's row count as decimal text
  std::string timestamp;   // YYYY-MM-DD hh:mm:ss
  long long unixnanos = 0;
  std::string kafkakey;
};

// The coefficient message: plexaprediction, Maintopic (topic ids only), Topic,
// Type, TimeStamp, Unixtime, kafkakey, Preprocesstype, the four window members
// ("na"), Conditions, Identifier, PreprocessIdentifier, Numberofmessages;
// without blanks except one after the commas following Preprocesstype and
// WindowEndTime.
std::string CoefficientMessage(const Coefficient& c, const CoefficientFields& f);

// ---------------------------------------------------------------------------
// The request flow. The stream platform is reached through StreamTrainingOps,
// so the flow's replies and lines can be checked with stand-ins; the service
// uses the Kafka implementation (KafkaStreamTrainingOps).

// The stream settings one request works with (refreshed at its start).
struct StreamSettings {
  std::string servers;                               // KAFKA_CONNECT_BOOTSTRAP_SERVERS
  std::string logtopic;                              // LOGSTREAMTOPIC
  store::logtopic::ProducerConfig producerconfig;  // Mainproducerconfig
};

// What a topic read hands back: the partition texts and their total length.
struct Consumed {
  std::string text;
  long long bytes = 0;
};

// Where a produced message landed; "-1" texts after an error.
struct Produced {
  platform::Error err;
  std::string partition = "-1";
  std::string offset = "-1";
};

// The arguments of one topic read.
struct ConsumeArgs {
  long long numpartitions = 0;
  long long enabletls = 0;
  long long offset = -1;
  std::string cluster;
  std::string topic;
  std::string consumerid;
  long long partition = -1;
  long long topicid = kNoTopicid;
};

struct StreamTrainingOps {
  // Reads SASLMECHANISM and ONPREM from TARSK's settings file, builds the log
  // producer's configuration, then reads LOGSTREAMTOPIC and
  // KAFKA_CONNECT_BOOTSTRAP_SERVERS; returns the refreshed settings.
  std::function<StreamSettings(const std::string& tarskconfigfile, long long enabletls)> refreshsettings;
  // The client configuration for `enabletls` (getkafkasaslconfig).
  std::function<store::logtopic::ProducerConfig(long long enabletls)> kafkaconfig;
  // Loads TARSK's security settings; false (its line already printed) when the
  // certificate paths are missing.
  std::function<bool(const std::string& tarskconfigfile, long long enabletls)> loadsecurity;
  // Reads the newest message of the listed partitions (ReadPartitions).
  std::function<Consumed(const ConsumeArgs& args)> consume;
  // Sends one keyed message (Startproducer with getkafkasaslconfig(enabletls)).
  std::function<Produced(const std::string& cluster, long long enabletls, const std::string& topic,
                         const std::string& message, const std::string& key)>
      produce;
  // A fresh message key (GenerateRandomStringConsumer(30)).
  std::function<std::string()> newkey;
  // The training drivers (regression / classification).
  std::function<TrainingOutcome(const training::regression::RegressionTrainingArgs&)> regression = RunRegressionTraining;
  std::function<TrainingOutcome(const training::classification::ClassificationTrainingArgs&)> classification = RunClassificationTraining;
};

// The stream platform on Kafka (librdkafka), as the service uses it.
StreamTrainingOps KafkaStreamTrainingOps();

// The whole /tarsktraining request: parse, read, CSV, train, publish, reply.
void RunTarskTraining(const Request& req, Response& res, const StreamTrainingOps& ops);

// The driver call of a stream training.
struct StartTrainingArgs {
  std::string depvar;
  std::string trainingfile;
  long long islogistic = 0;
  long long numrun = 0;
  long long deploy = 0;
  double searchtuner = 0.8;
  long long topicid = kNoTopicid;
  std::string kafkacluster;  // KAFKA_CONNECT_BOOTSTRAP_SERVERS
  std::string logtopic;
  // (The driver's log lines use a configuration made afresh for `enabletls`.)
  std::string zolthost;
  int zoltport = -1;
  std::string trainingdatafilepath;  // the models folder
  long long enabletls = 0;
  std::string identifier;
  std::string minaccuracy;
  std::string formattype;
  // Whether the caller has hung up (null: not known). With the setting
  // CancelOnDisconnect a hang-up cancels the training.
  std::function<bool()> clientGone;
};

// Writes "TARSK initiated training" to the log file, makes the deploy folder
// when asked, and runs the classification or the regression driver.
TrainingOutcome tarskstarttraining(const StartTrainingArgs& a, const StreamTrainingOps& ops);

// Sends the model description to `topic`; returns it as the reply text (with
// Partition and Offset), or the send error. `delay` has no effect.
platform::Result<std::string> tarskproducealgo(const std::string& topic, const std::string& algofile,
                                               const std::string& kafkahostport, long long enabletls, long long delay,
                                               const std::string& key, const StreamTrainingOps& ops);

// Sends one message per chosen coefficient to `sendcoefto`; stops at the first
// send error.
void tarskproducecoef(const std::string& mainparams, const std::string& sendcoefto, const std::string& coeftoprocess,
                      const std::string& coefsubtopicnames, long long topicid, long long enabletls,
                      const std::string& mainidentifier, const std::string& maintopic, const std::string& numrecordsbuf,
                      const std::string& kafkahostport, const StreamTrainingOps& ops);

}  // namespace zolt::stream
