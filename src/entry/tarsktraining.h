#pragma once
// Stream training: the request record of /tarsktraining, the training CSV
// written from the consumed training JSON, and the texts it publishes (the
// model description, its reply form with partition and offset, and the
// coefficient messages). The handler itself is entry/handler_tarsktraining.cpp.
#include <string>
#include <string_view>
#include <vector>

#include "entry/request.h"
#include "platform/error.h"
#include "platform/jsonw.h"

namespace entry {

// The topic id that means "read from Kafka" rather than from a topic-id file.
inline constexpr long long kNoTopicid = -999;
// Fewest data rows a training CSV may have.
inline constexpr long long kMinTrainingRows = 20;

// The request record of /tarsktraining (form keys equal the field names).
struct TarskTraining {
  std::string consumefrom;
  std::string produceto;
  std::string consumerid;
  std::string producerid;
  std::string brokerhost;
  long long brokerport = 0;
  std::string companyname;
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
std::vector<Field> TarskTrainingFields(TarskTraining& t);

// Whether produceto, tarskconfigfile, companyname, consumerid and producerid are all given.
bool HasRequiredFields(const TarskTraining& t);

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
  int rows = 0;               // training rows the driver reports
};

// The record JSON without its closing brace, then Topicid ... Coefsubtopicnames,
// BytesWritten (bytes up to and including Coefsubtopicnames), kafkakey and
// Numberofmessages, without blanks between the added members, and "}".
std::string DescriptionMessage(const std::string& recordjson, const TarskTraining& t, const DescriptionFields& f);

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

}  // namespace entry
