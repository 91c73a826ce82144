/*
 * Turns consumed training JSON into a CSV file and builds the JSON texts that are published after
 * training. The variable objects of every RowsAlignedData element feed two readers: ReadHeader
 * collects the names, the dependent variable and the row count, and FirstLists collects each
 * name's value list. BuildTrainingCsv checks every name against those lists before CsvText writes
 * the header and the rows. parsejson wraps that work: it checks the consumerid, parses the text
 * and writes the CSV under the folder. DescriptionMessage, PlacedReply and CoefficientMessage drop
 * the final character of a JSON object text (its closing brace) or start a new one, then append
 * members by hand; SelectCoefficients picks the estimates the coefficient messages carry.
 */
#include "stream/training_flow.h"

#include <sys/stat.h>

#include <climits>
#include <cmath>
#include <filesystem>
#include <map>

#include "stream/stream_json.h"
#include "data/dataset.h"
#include "store/modelfiles.h"
#include "platform/consolelog.h"
#include "platform/fileio.h"
#include "platform/numfmt.h"
#include "platform/timefmt.h"

namespace zolt::stream {

using platform::Field;
using platform::ParseDecimal;
namespace {

using platform::Json;
using platform::Level;
using platform::Stamp;

// Wraps a reason into an error Result with an empty TrainingCsv, so each check in BuildTrainingCsv
// can fail in one line.
platform::Result<TrainingCsv> Fail(const std::string& why) { return {{}, platform::Error::Of(why)}; }

// Every variable object of the data's RowsAlignedData elements, in order.
platform::Result<std::vector<Json>> AllVariableObjects(const Json& data) {
  // A missing or non-array RowsAlignedData gives an empty list with no error. ReadHeader then
  // leaves rows at 0, and BuildTrainingCsv fails on the row minimum.
  platform::Result<std::vector<Json>> all;
  auto it = data.find("RowsAlignedData");
  if (it == data.end() || !it->is_array()) return all;
  for (const Json& element : *it) {
    // Each element's training text is split into its variable objects. The first element that
    // fails stops the whole read, and its error is passed up unchanged.
    auto vars = VariableObjects(TrainingDataText(element));
    if (vars.err) return {{}, vars.err};
    for (Json& v : vars.value) all.value.push_back(std::move(v));
  }
  return all;
}

// A `rows` member: an integral number, or decimal text.
platform::Result<long long> RowCount(const Json& v) {
  using T = Json::value_t;
  // Every refused form of `rows` reports this one message, whatever the cause.
  const auto bad = platform::Error::Of("rows is not an integer");
  switch (v.type()) {
    // Signed integers pass through as they are, negative ones included. A negative count then
    // falls under kMinTrainingRows.
    case T::number_integer: return {v.get<long long>(), {}};
    case T::number_unsigned:
      // Unsigned values above LLONG_MAX would wrap when cast, so they are refused.
      if (v.get<unsigned long long>() > static_cast<unsigned long long>(LLONG_MAX)) return {0, bad};
      return {static_cast<long long>(v.get<unsigned long long>()), {}};
    case T::number_float: {
      const double d = v.get<double>();
      // A float is accepted only when it is finite and whole: 25.0 gives 25, while 25.5 fails. The
      // 9e18 bound keeps the cast inside the long long range, since LLONG_MAX is about 9.22e18.
      if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9e18) return {0, bad};
      return {static_cast<long long>(d), {}};
    }
    case T::string: {
      // Text such as "30" is parsed as decimal within the long long range. Any parse error becomes
      // the common "rows is not an integer" error.
      auto n = ParseDecimal(v.get<std::string>(), LLONG_MIN, LLONG_MAX);
      if (n.err) return {0, bad};
      return n;
    }
    default: return {0, bad};
  }
}

// The Values list of a variable object; null when absent or not a list.
const Json* ValuesOf(const Json& obj) {
  auto it = obj.find("Values");
  // The pointer points into `obj`, so it is valid only while that object lives; in
  // BuildTrainingCsv that object is held by `objects.value`.
  return it != obj.end() && it->is_array() ? &*it : nullptr;
}

constexpr const char* kDependent = "Dependentvariable";
constexpr const char* kIndependent = "Independentvariable";

// The names keep the order of the objects. The dependent variable sits where its object appears,
// not necessarily first.
struct Header {
  std::vector<std::string> names;
  std::string depvar;
  long long rows = 0;
};

platform::Result<Header> ReadHeader(const std::vector<Json>& objects) {
  platform::Result<Header> h;
  // Every object is checked for all three keys. A later dependent variable or `rows` member
  // overwrites the earlier one, while names keep accumulating, so a repeated name appears twice in
  // the header.
  for (const Json& obj : objects) {
    if (auto it = obj.find(kDependent); it != obj.end()) {
      h.value.depvar = ValueText(*it);
      h.value.names.push_back(h.value.depvar);
    }
    // When one object holds both keys, the dependent name is listed before the independent one.
    if (auto it = obj.find(kIndependent); it != obj.end()) h.value.names.push_back(ValueText(*it));
    if (auto it = obj.find("rows"); it != obj.end()) {
      auto n = RowCount(*it);
      if (n.err) return {{}, n.err};
      h.value.rows = n.value;
    }
  }
  return h;
}

// Each name's value list: that of the first object naming it (as dependent or
// independent variable); later objects with the same name are not used.
std::map<std::string, const Json*> FirstLists(const std::vector<Json>& objects) {
  std::map<std::string, const Json*> lists;
  for (const Json& obj : objects) {
    for (const char* key : {kDependent, kIndependent}) {
      // emplace keeps the first entry for each name, which gives the first-object-wins rule. A
      // null from ValuesOf is stored as well and later reported as a missing value list.
      if (auto it = obj.find(key); it != obj.end()) lists.emplace(ValueText(*it), ValuesOf(obj));
    }
  }
  return lists;
}

bool HasControlCharacter(std::string_view text) {
  // Bytes below 0x20 (tab, CR and LF among them) and DEL count as control characters. Bytes from
  // 0x80 up, such as UTF-8 sequences, pass.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// Expects `columns` to run parallel to `h.names`, with each list holding at least `h.rows`
// elements; BuildTrainingCsv checks this before calling. Example: rows 2 and names y,x give
// "Date,y,x\n", then "d,y0,x0\n" and "d,y1,x1\n".
std::string CsvText(const Header& h, const std::vector<const Json*>& columns, const std::string& date) {
  std::string out = "Date";
  for (const std::string& name : h.names) {
    out.push_back(',');
    data::csv::AppendField(out, name);
  }
  out.push_back('\n');
  for (long long row = 0; row < h.rows; ++row) {
    data::csv::AppendField(out, date);
    for (const Json* column : columns) {
      out.push_back(',');
      // Each cell is the row-th element of its column, rendered by ValueText. Elements past `rows`
      // in a longer list are not written.
      data::csv::AppendField(out, ValueText((*column)[static_cast<size_t>(row)]));
    }
    out.push_back('\n');
  }
  return out;
}

// Error lines from parsejson go through here with a long timestamp.
void Line(Level level, const std::string& message) { platform::Log(level, Stamp::Long, message); }

// The pieces of `text` between the separators; an empty text is one empty piece.
std::vector<std::string> SplitText(std::string_view text, char sep) {
  std::vector<std::string> pieces;
  size_t start = 0;
  // "a,,b" gives "a", "", "b". A trailing separator adds a final empty piece.
  for (size_t pos = text.find(sep); pos != std::string_view::npos; pos = text.find(sep, start)) {
    pieces.emplace_back(text.substr(start, pos - start));
    start = pos + 1;
  }
  pieces.emplace_back(text.substr(start));
  return pieces;
}

}  // namespace

// The table holds pointers into `t`, so it is usable only while `t` lives.
std::vector<Field> StreamTrainingRequestFields(StreamTrainingRequest& t) {
  return StreamLinkFields(t, {{"islogistic", &t.islogistic},
                              {"delay", &t.delay},
                              {"deploy", &t.deploy},
                              {"modelruns", &t.modelruns},
                              {"enabletls", &t.enabletls},
                              {"tarskconfigfile", &t.tarskconfigfile},
                              {"offset", &t.offset},
                              {"partition", &t.partition},
                              {"numpartition", &t.numpartition},
                              {"modelsearchtuner", &t.modelsearchtuner},
                              {"topicid", &t.topicid},
                              {"trainingdatafilepath", &t.trainingdatafilepath},
                              {"trainingdatafilepathonly", &t.trainingdatafilepathonly},
                              {"identifier", &t.identifier},
                              {"minforecast", &t.minforecast},
                              {"transformtype", &t.transformtype},
                              {"sendcoefto", &t.sendcoefto},
                              {"coeftoprocess", &t.coeftoprocess},
                              {"coefsubtopicnames", &t.coefsubtopicnames}});
}

bool HasRequiredFields(const StreamTrainingRequest& t) {
  // All five fields must be non-empty; text made only of blanks counts as given.
  return !t.produceto.empty() && !t.tarskconfigfile.empty() && !t.companyname.empty() && !t.consumerid.empty() &&
         !t.producerid.empty();
}

// For example, 150 or -1 becomes 80, while 0 and 100 are kept.
long long SearchTunerInRange(long long percent) { return percent < 0 || percent > 100 ? 80 : percent; }

std::vector<long long> PartitionList(long long partition, long long numpartition) {
  // Any value other than -1 is used alone, even a negative one. With -1 and numpartition 3 the
  // list is {0,1,2}; a numpartition of 0 or less gives an empty list, which ReadTrainingData
  // treats as an error.
  if (partition != -1) return {partition};
  std::vector<long long> list;
  for (long long p = 0; p < numpartition; ++p) list.push_back(p);
  return list;
}

bool IsPlainConsumerid(const std::string& consumerid) {
  // The ".." check rejects two dots anywhere in the name, "a..b" included, not only a bare "..".
  return store::modelfiles::IsPlainKey(consumerid) && consumerid.find("..") == std::string::npos;
}

std::string TrainingCsvPath(const std::string& folder, const std::string& consumerid, long long topicid) {
  // Folder "./models", consumerid "c1" and topicid 7 give "./models/c1_topicid7.csv"; with
  // kNoTopicid the result is "./models/c1.csv".
  if (topicid == kNoTopicid) return folder + "/" + consumerid + ".csv";
  return folder + "/" + consumerid + "_topicid" + platform::Int(topicid) + ".csv";
}

platform::Result<TrainingCsv> BuildTrainingCsv(const Json& data, const std::string& date) {
  auto objects = AllVariableObjects(data);
  if (objects.err) return Fail(objects.err.text());
  auto header = ReadHeader(objects.value);
  if (header.err) return Fail(header.err.text());
  const Header& h = header.value;
  // The row minimum is checked before any list is looked at, so 19 rows fail even when every list
  // is long enough.
  if (h.rows < kMinTrainingRows)
    return Fail("rows is " + platform::Int(h.rows) + ", at least " + platform::Int(kMinTrainingRows) + " are needed");

  const auto lists = FirstLists(objects.value);
  std::vector<const Json*> columns;
  for (const std::string& name : h.names) {
    // A line break in a name would put a line of the message's choosing into
    // the file (one a settings reader takes for a setting); quoting alone
    // keeps columns, not lines.
    if (HasControlCharacter(name))
      return Fail("variable name " + platform::JsonQuote(name) + " holds a control character");
    // at() finds every name here, because FirstLists inserted each name that ReadHeader pushed,
    // taken from the same objects through the same ValueText.
    const Json* list = lists.at(name);
    if (list == nullptr) return Fail("variable " + name + " has no value list");
    // This size check is what keeps every index in CsvText in range. rows is at least 20 at this
    // point, so the unsigned cast cannot wrap.
    if (list->size() < static_cast<unsigned long long>(h.rows))
      return Fail("variable " + name + " has " + platform::Int(static_cast<long long>(list->size())) + " values for " +
                  platform::Int(h.rows) + " rows");
    columns.push_back(list);
  }
  // depvar is the last dependent variable named in the objects.
  return {{CsvText(h, columns, date), h.depvar}, {}};
}

ParsejsonResult parsejson(std::string_view trainingjson, const std::string& consumerid, long long topicid,
                          const std::string& folder) {
  // r starts with no error and an empty path. The fail lambda logs the reason and returns a copy
  // of r with err set.
  ParsejsonResult r;
  ::mkdir("zoltdata", 0755);  // kept for the stream platform's tools; nothing here writes into it
  platform::LogDebug(Level::Info, Stamp::Long, "parsejson");
  auto fail = [&r](const std::string& why) {
    Line(Level::Error, "parsejson - " + why);
    r.err = platform::Error::Of(why);
    return r;
  };
  // The consumerid is checked before anything is parsed or written, so the CSV path stays a single
  // file name inside `folder`.
  if (!IsPlainConsumerid(consumerid)) return fail("consumerid is not a plain file name: " + consumerid);

  Json data;
  // Only an object at the top level is accepted; an array or a scalar is refused even when it
  // parses.
  if (!platform::JsonParse(trainingjson, data) || !data.is_object()) return fail("training data is not a JSON object");
  // The date column holds today's date from MonthDayYear, the same value on every row.
  auto csv = BuildTrainingCsv(data, platform::MonthDayYear());
  if (csv.err) return fail(csv.err.text());

  // The driver creates the same folder later; the CSV has to go there first.
  std::error_code ec;
  // Errors are only collected in `ec`. When the folder cannot be made, ReplaceFile fails and its
  // error is the one reported.
  std::filesystem::create_directories(folder, ec);
  const std::string path = TrainingCsvPath(folder, consumerid, topicid);
  // A CSV already at this path is replaced.
  if (platform::Error e = platform::ReplaceFile(path, csv.value.text, 0666)) return fail(e.text());
  r.path = path;
  r.depvar = csv.value.depvar;
  return r;
}

std::string DescriptionMessage(const std::string& recordjson, const StreamTrainingRequest& t, const DescriptionFields& f) {
  using platform::Int;
  using platform::JsonQuote;
  // Drops the last character, taken as the record's closing brace, so members can be appended. An
  // empty record adds nothing before the first member.
  std::string m = recordjson.substr(0, recordjson.empty() ? 0 : recordjson.size() - 1);
  m += ",\"Topicid\":" + Int(t.topicid);
  m += ",\"ConsumeridFrom\":" + JsonQuote(t.consumerid);
  m += ",\"Producerid\":" + JsonQuote(t.producerid);
  m += ",\"ConsumingFrom\":" + JsonQuote(f.consumingfrom);
  m += ",\"ProduceTo\":" + JsonQuote(t.produceto);
  m += ",\"Companyname\":" + JsonQuote(t.companyname);
  m += ",\"BrokerhostPort\":" + JsonQuote(f.cluster);
  m += ",\"Islogistic\":" + Int(t.islogistic);
  m += ",\"ZOLTHOST\":" + JsonQuote(f.zolthost);
  m += ",\"ZOLTMACHINENAME\":" + JsonQuote(f.machinename);
  m += ",\"Modelruns\":" + Int(t.modelruns);
  m += ",\"ModelSearchTuner\":" + Int(t.modelsearchtuner);
  m += ",\"TrainingData_Partition\":" + Int(t.partition);
  m += ",\"Transformtype\":" + JsonQuote(t.transformtype);
  m += ",\"Sendcoefto\":" + JsonQuote(t.sendcoefto);
  m += ",\"Coeftoprocess\":" + JsonQuote(t.coeftoprocess);
  m += ",\"Coefsubtopicnames\":" + JsonQuote(t.coefsubtopicnames);
  // BytesWritten counts only the text built so far, the record plus members up to
  // Coefsubtopicnames, not the final message length.
  const long long written = static_cast<long long>(m.size());
  m += ",\"BytesWritten\":" + Int(written);
  m += ",\"kafkakey\":" + JsonQuote(f.kafkakey);
  // Numberofmessages carries the driver's row count from `f.rows`.
  m += ",\"Numberofmessages\":" + Int(f.rows) + "}";
  return m;
}

std::string PlacedReply(const std::string& message, const std::string& partition, const std::string& offset) {
  // Message {"a":1} with partition "0" and offset "42" gives {"a":1,"Partition":0,"Offset":42}.
  // Both texts are inserted unquoted, so they have to be numeric text for the result to stay valid
  // JSON.
  return message.substr(0, message.empty() ? 0 : message.size() - 1) + ",\"Partition\":" + partition +
         ",\"Offset\":" + offset + "}";
}

std::vector<Coefficient> SelectCoefficients(const std::string& mainparams, const std::string& coeftoprocess,
                                            const std::string& coefsubtopicnames) {
  std::vector<Coefficient> chosen;
  // If any of the three texts is empty, no coefficient is chosen.
  if (mainparams.empty() || coeftoprocess.empty() || coefsubtopicnames.empty()) return chosen;
  const auto estimates = SplitText(mainparams, ',');
  const auto positions = SplitText(coeftoprocess, ',');
  const auto names = SplitText(coefsubtopicnames, ',');
  for (size_t a = 0; a < positions.size(); ++a) {
    auto index = ParseDecimal(positions[a], LLONG_MIN, LLONG_MAX);
    // A position that fails to parse reads as 0 and so picks the first estimate.
    const long long i = index.err ? 0 : index.value;
    // Example: mainparams "1.5,2.5,3.5", coeftoprocess "2,x,9" and names "c,i" choose {3.5,c},
    // then {1.5,i} ("x" reads as 0). Position 9 is skipped, since it is out of range and has no
    // third name.
    if (i < 0 || i >= static_cast<long long>(estimates.size()) || a >= names.size()) continue;
    chosen.push_back({estimates[static_cast<size_t>(i)], names[a]});
  }
  return chosen;
}

std::string CoefficientMessage(const Coefficient& c, const CoefficientFields& f) {
  using platform::JsonQuote;
  // With a topic id, each coefficient goes to its own topic and Maintopic records sendcoefto.
  // Topic id 3 and name "slope" give "topicid3_slope_preprocessed_AlgorithmParameter". Without a
  // topic id, Topic is sendcoefto itself.
  const bool numbered = f.topicid != kNoTopicid;
  const std::string topic =
      numbered ? "topicid" + platform::Int(f.topicid) + "_" + c.name + "_preprocessed_AlgorithmParameter"
               : f.sendcoefto;
  // The estimate is written as a JSON string, not as a number.
  std::string m = "{\"plexaprediction\":" + JsonQuote(c.estimate);
  if (numbered) m += ",\"Maintopic\":" + JsonQuote(f.sendcoefto);
  m += ",\"Topic\":" + JsonQuote(topic);
  m += ",\"Type\":\"External\"";
  m += ",\"TimeStamp\":" + JsonQuote(f.timestamp);
  m += ",\"Unixtime\":" + platform::Int(f.unixnanos);
  m += ",\"kafkakey\":" + JsonQuote(f.kafkakey);
  m += ",\"Preprocesstype\":" + JsonQuote(c.name);
  m += ", \"WindowStartTime\":\"na\",\"WindowEndTime\":\"na\", \"WindowStartUnixTime\":\"na\"";
  m += ",\"WindowEndUnixTime\":\"na\",\"Conditions\":\"AlgorithmEstimation\"";
  m += ",\"Identifier\":" + JsonQuote(f.identifier);
  m += ",\"PreprocessIdentifier\":\"Coefficient\"";
  // numrecords is appended unquoted, so it has to be decimal text for the message to be valid
  // JSON.
  m += ",\"Numberofmessages\":" + f.numrecords + "}";
  return m;
}

}  // namespace zolt::stream
