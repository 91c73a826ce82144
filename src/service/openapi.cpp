// The OpenAPI 3.1 description of every endpoint, served at /openapi.json.
// Built once from tables: the form endpoints with their parameters (every
// method is handled alike, so each has a GET with query parameters and a POST
// with a URL-encoded body), and the JSON endpoints with their schemas.
#include "service/openapi.h"

#include <string>
#include <vector>

#include "platform/jsonw.h"

#ifndef ZOLT_VERSION
#define ZOLT_VERSION "1.0.0"
#endif

namespace zolt::service {
namespace {

using platform::Json;

// One form parameter as the document shows it: integer selects the schema type integer, anything
// else string; every form parameter is documented as optional.
struct Param {
  const char* name;
  bool integer;
  const char* description;
};

// One row of the form table; FormPath turns each into a GET and a POST sharing the same responses.
struct FormEndpoint {
  const char* path;
  // FormPath appends Get or Post, so training yields trainingGet and trainingPost.
  const char* id;  // operationId stem
  const char* summary;
  std::vector<Param> params;
  // The 200 response's description, shown as plain text.
  const char* reply;         // what a successful reply holds
  const char* reply_schema;  // components/schemas name of the JSON text, or nullptr
};

// The seven parameters naming a stream endpoint's topics, client ids and broker, built once on
// first call and shared by the three stream endpoints through WithLink.
const std::vector<Param>& StreamLinkParams() {
  static const std::vector<Param> p = {
      {"consumefrom", false, "topic to read"},
      {"produceto", false, "topic to write"},
      {"consumerid", false, "client id of the reader"},
      {"producerid", false, "client id of the writer"},
      {"brokerhost", false, "Kafka broker host"},
      {"brokerport", true, "Kafka broker port"},
      {"companyname", false, "company name of the stream platform"},
  };
  return p;
}

// The link parameters come first and the endpoint's own follow, and the document lists them in
// that order.
std::vector<Param> WithLink(std::vector<Param> own) {
  std::vector<Param> all = StreamLinkParams();
  all.insert(all.end(), own.begin(), own.end());
  return all;
}

// Built once on first call. Order only matters for the first entry: Paths takes /training through
// front() to derive the job-start operation, so new rows belong after it.
const std::vector<FormEndpoint>& FormEndpoints() {
  static const std::vector<FormEndpoint> table = {
      {"/training", "training", "Train the learner families on a CSV file of the service's machine",
       {{"csvfile", false, "path of the CSV training file"},
        {"depvar", false, "name of the dependent variable's column"},
        {"modelruns", true, "model runs per learner family (default 25)"},
        {"classify", true, "non-zero: classification (logistic regression)"},
        {"deploy", true, "0 keep, 1 local deploy folder, 2 remote deploy folder, 3 remote models folder"},
        {"zoltremoterootpath", false, "root folder of the service on the remote machine"},
        {"credsfile", false, "SFTP credentials file"},
        {"modelsearchtuner", true, "model search tuner, 0 to 100 (default 80)"}},
       "the echoed request as one JSON line, then the stored model's record (JSON) or {Error: text}",
       nullptr},
      {"/plexapredict", "plexapredict", "Predict one row with a stored model",
       {{"algokey", false, "algorithm key of the model"},
        {"inputdata", false, "raw input values joined by commas, in the model's field order"},
        {"usedeploy", true, "non-zero: read the model file from the deploy subfolder"},
        {"fieldnames", false, "field names (echoed)"},
        {"topicid", true, "topic id (echoed)"},
        {"islogistic", false, "\"0\" for regression models (reads the y mean and spread)"},
        {"fullpathtomodels", false, "models folder"},
        {"identifier", false, "echoed"},
        {"produceto", false, "echoed"},
        {"kafkacluster", false, "echoed"},
        {"minmax", false, "min/max string the inputs are scaled with"},
        {"mlname", false, "family name (echoed)"},
        {"pest", false, "parameter estimates (echoed by classifiers)"},
        {"hasconst", false, "constant-term flag (echoed by classifiers)"},
        {"transformtype", false, "\"minmax-log\" applies the logarithm after scaling"}},
       "the prediction record; empty when the model cannot be read; the learner's error text on its failure",
       "Prediction"},
      {"/algoinfo", "algoinfo", "A model's registry record",
       {{"algokey", false, "algorithm key"}, {"usedeploy", true, "accepted"}},
       "the model's record (JSON) or an error text", nullptr},
      {"/movetodeploy", "movetodeploy", "Copy a model to the local deploy folder or send it by SFTP",
       {{"algokey", false, "algorithm key"},
        {"mode", true, "1 local deploy folder, 2 remote deploy folder, 3 remote models folder"},
        {"credsfile", false, "SFTP credentials file"},
        {"zoltremoterootfolder", false, "root folder of the service on the remote machine"}},
       "{Deploy:<mode>} or an error text", nullptr},
      {"/getalgokeys", "getalgokeys", "Every algorithm key of the registry", {}, "the keys as a JSON array",
       nullptr},
      {"/zoltoptimize", "zoltoptimize", "Search the inputs that minimise or maximise a model's prediction",
       {{"algokey", false, "algorithm key"},
        {"constraints", false, "per-variable bounds"},
        {"ismin", true, "non-zero: minimise"},
        {"stretchbounds", true, "widen the bounds"},
        {"timeout", true, "accepted"},
        {"usedeploy", true, "non-zero: the deployed model"},
        {"epsilon", true, "accepted"},
        {"topicid", true, "topic id"},
        {"fullpathtomodels", false, "models folder"},
        {"identifier", false, "echoed"}},
       "the optimisation result (JSON) or an error text", nullptr},
      {"/tarsktraining", "tarsktraining", "Train from rows read on a Kafka topic and publish the model",
       WithLink({{"islogistic", true, "non-zero: classification"},
                 {"delay", true, "accepted"},
                 {"deploy", true, "deploy mode"},
                 {"modelruns", true, "model runs per family"},
                 {"enabletls", true, "non-zero: TLS to the brokers"},
                 {"tarskconfigfile", false, "stream platform settings file"},
                 {"offset", true, "first offset to read"},
                 {"partition", true, "partition to read, -1 all"},
                 {"numpartition", true, "number of partitions"},
                 {"modelsearchtuner", true, "model search tuner, 0 to 100"},
                 {"topicid", true, "topic id"},
                 {"trainingdatafilepath", false, "topic-id file to read instead of the topic"},
                 {"trainingdatafilepathonly", false, "folder of the training CSV"},
                 {"identifier", false, "caller's identifier"},
                 {"minforecast", false, "minimum accuracy in percent"},
                 {"transformtype", false, "transform"},
                 {"sendcoefto", false, "topic of the coefficient messages"},
                 {"coeftoprocess", false, "coefficients to send"},
                 {"coefsubtopicnames", false, "sub-topic names of the coefficients"}}),
       "the training reply (JSON) or an error text", nullptr},
      {"/tarskanomalytrainzolt", "tarskanomalytrainzolt", "Build peer groups from a topic and publish them",
       WithLink({{"delay", true, "accepted"},
                 {"enabletls", true, "non-zero: TLS to the brokers"},
                 {"tarskconfigfile", false, "stream platform settings file"},
                 {"offset", true, "first offset to read"},
                 {"threshstring", true, "accepted"},
                 {"threshnumber", true, "accepted"},
                 {"lag", true, "accepted"},
                 {"zthresh", false, "accepted"},
                 {"influence", false, "accepted"},
                 {"partition", true, "partition to read, -1 all"},
                 {"numpartition", true, "number of partitions"},
                 {"flags", false, "training flags"},
                 {"topicid", true, "topic id"},
                 {"maintrainingfile", false, "training file"},
                 {"fullpathtotrainingdata", false, "training data folder"}}),
       "the peer-group reply (JSON) or an error text", nullptr},
      {"/tarskanomalypredictzolt", "tarskanomalypredictzolt", "Score new observations against peer groups",
       WithLink({{"delay", true, "accepted"},
                 {"enabletls", true, "non-zero: TLS to the brokers"},
                 {"tarskconfigfile", false, "stream platform settings file"},
                 {"offset", true, "accepted"},
                 {"numpartition", true, "number of partitions"},
                 {"flags", false, "scoring flags"},
                 {"inputstream", false, "topic of the observations"},
                 {"consumeridinputstream", false, "client id reading the observations"},
                 {"peergrouppartition", true, "partition of the peer-group message"},
                 {"inputstreampartition", true, "partition of the observations"},
                 {"topicid", true, "topic id"},
                 {"fullpathtopeergroupdata", false, "peer-group data folder"},
                 {"fullpathtotestdata", false, "test data folder"}}),
       "the risk result (JSON) or an error text", nullptr},
  };
  return table;
}

// A text/plain reply whose schema is a string; with a schema name the string is also marked as
// JSON content referring to that schema, e.g. Prediction gives a contentSchema $ref of
// #/components/schemas/Prediction. Without one, as for /training, it is a bare string.
Json Text(const char* description, const char* schema = nullptr) {
  Json s = {{"type", "string"}};
  if (schema) {
    s["contentMediaType"] = "application/json";
    s["contentSchema"] = {{"$ref", std::string("#/components/schemas/") + schema}};
  }
  return {{"description", description}, {"content", {{"text/plain", {{"schema", s}}}}}};
}

// An application/json reply whose schema is a reference to the named component, which Schemas must
// define.
Json JsonReply(const char* description, const char* schema) {
  return {{"description", description},
          {"content", {{"application/json", {{"schema", {{"$ref", std::string("#/components/schemas/") + schema}}}}}}}};
}

// Error replies all share the Error schema, an object with one required error string.
Json ErrorReply(const char* description) { return JsonReply(description, "Error"); }

// No default or range is written; the description carries those where they exist.
Json ParamSchema(const Param& p) { return {{"type", p.integer ? "integer" : "string"}, {"description", p.description}}; }

// Both operations list every parameter as an optional query parameter; POST also takes them as a
// urlencoded form body whose properties mirror the query list. Endpoints without parameters, like
// /getalgokeys, get neither parameters nor a body. The 400 response is the same for every form
// endpoint.
Json FormPath(const FormEndpoint& e) {
  Json responses = {{"200", Text(e.reply, e.reply_schema)},
                    {"400", Text("the form cannot be parsed, or an integer parameter is not an integer")}};
  Json query = Json::array();
  Json props = Json::object();
  for (const Param& p : e.params) {
    query.push_back({{"name", p.name}, {"in", "query"}, {"required", false}, {"schema", ParamSchema(p)}});
    // Properties are keyed by name, so the body schema holds each parameter once.
    props[p.name] = ParamSchema(p);
  }
  // responses is copied into both operations, so later edits to one leave the other as it was.
  Json get = {{"operationId", std::string(e.id) + "Get"}, {"summary", e.summary}, {"responses", responses}};
  Json post = {{"operationId", std::string(e.id) + "Post"}, {"summary", e.summary}, {"responses", responses}};
  if (!e.params.empty()) {
    get["parameters"] = query;
    post["parameters"] = query;
    post["requestBody"] = {
        {"description", "the same parameters as a form; a value in the body wins over the query's"},
        {"required", false},
        {"content", {{"application/x-www-form-urlencoded", {{"schema", {{"type", "object"}, {"properties", props}}}}}}}};
  }
  return {{"get", get}, {"post", post}};
}

// The path parameter of every /v2/models path.
Json ModelName() {
  return {{"name", "model"}, {"in", "path"}, {"required", true}, {"description", "the model's algorithm key"},
          {"schema", {{"type", "string"}}}};
}

// The extra path parameter of the versioned model paths.
Json Version() {
  return {{"name", "version"},
          {"in", "path"},
          {"required", true},
          {"description", "\"1\", or the model's Created stamp"},
          {"schema", {{"type", "string"}}}};
}

// Wraps one operation as a path item holding only get; with the default empty array no parameters
// key is written. Assigning its result to a path replaces whatever was stored there, so Paths adds
// other methods afterwards.
Json Get(const char* id, const char* summary, Json responses, Json params = Json::array()) {
  Json op = {{"operationId", id}, {"summary", summary}, {"responses", std::move(responses)}};
  if (!params.empty()) op["parameters"] = std::move(params);
  return {{"get", op}};
}

// Every component schema the $ref values point at; each name used by Text, JsonReply or Paths must
// be defined here.
Json Schemas() {
  Json tensor_meta = {{"type", "object"},
                      {"required", {"name", "datatype", "shape"}},
                      {"properties",
                       {{"name", {{"type", "string"}}},
                        {"datatype", {{"type", "string"}}},
                        {"shape", {{"type", "array"}, {"items", {{"type", "integer"}}}}},
                        {"parameters", {{"type", "object"}}}}}};
  // Data refers to itself: an array whose items are numbers or further Data arrays, so nested
  // batches of any depth fit, e.g. [[1,2],[3,4]].
  Json nested = {{"type", "array"},
                 {"items", {{"anyOf", Json::array({{{"type", "number"}}, {{"$ref", "#/components/schemas/Data"}}})}}}};
  // An inference input requires name, shape, datatype and data; shape entries are at least 0 and
  // datatype is one of the listed tensor type names.
  Json input = {{"type", "object"},
                {"required", {"name", "shape", "datatype", "data"}},
                {"properties",
                 {{"name", {{"type", "string"}}},
                  {"shape", {{"type", "array"}, {"items", {{"type", "integer"}, {"minimum", 0}}}}},
                  {"datatype",
                   {{"type", "string"},
                    {"enum", {"BOOL", "UINT8", "UINT16", "UINT32", "UINT64", "INT8", "INT16", "INT32", "INT64", "FP16",
                              "FP32", "FP64", "BYTES"}}}},
                  {"data", {{"$ref", "#/components/schemas/Data"}}},
                  {"parameters", {{"type", "object"}}}}}};
  // Outputs are flat arrays of numbers, unlike the nested Data an input may use.
  Json output = {{"type", "object"},
                 {"required", {"name", "shape", "datatype", "data"}},
                 {"properties",
                  {{"name", {{"type", "string"}}},
                   {"shape", {{"type", "array"}, {"items", {{"type", "integer"}}}}},
                   {"datatype", {{"type", "string"}}},
                   {"data", {{"type", "array"}, {"items", {{"type", "number"}}}}}}}};
  // StreamError uses an upper-case ERROR key, unlike Error's lower-case error; the subscription
  // paths refer to StreamError and the other failure replies to Error.
  return {
      {"Error", {{"type", "object"}, {"required", {"error"}}, {"properties", {{"error", {{"type", "string"}}}}}}},
      {"StreamError", {{"type", "object"}, {"required", {"ERROR"}}, {"properties", {{"ERROR", {{"type", "string"}}}}}}},
      {"Subscription",
       {{"type", "object"},
        {"required", {"id"}},
        {"properties",
         {{"id", {{"type", "string"}}},
          {"consumefrom", {{"type", "string"}}},
          {"produceto", {{"type", "string"}}},
          {"groupid", {{"type", "string"}}},
          {"state", {{"type", "string"}, {"description", "starting, running, retrying or stopped"}}},
          {"partitions", {{"type", "array"}, {"items", {{"type", "integer"}}}}},
          {"lag", {{"type", "integer"}, {"description", "messages of the held partitions not read yet; -1 unknown"}}},
          {"scored", {{"type", "integer"}}},
          {"anomalies", {{"type", "integer"}}},
          {"keys", {{"type", "integer"}}},
          {"unreferenced", {{"type", "integer"}}},
          {"error", {{"type", "string"}}}}}}},
      {"ServerMetadata",
       {{"type", "object"},
        {"required", {"name", "version", "extensions"}},
        {"properties",
         {{"name", {{"type", "string"}}},
          {"version", {{"type", "string"}}},
          {"extensions", {{"type", "array"}, {"items", {{"type", "string"}}}}}}}}},
      {"TensorMetadata", tensor_meta},
      {"ModelMetadata",
       {{"type", "object"},
        {"required", {"name", "platform", "inputs", "outputs"}},
        {"properties",
         {{"name", {{"type", "string"}}},
          {"versions", {{"type", "array"}, {"items", {{"type", "string"}}}}},
          {"platform", {{"type", "string"}}},
          {"inputs", {{"type", "array"}, {"items", {{"$ref", "#/components/schemas/TensorMetadata"}}}}},
          {"outputs", {{"type", "array"}, {"items", {{"$ref", "#/components/schemas/TensorMetadata"}}}}}}}}},
      {"Data", nested},
      {"InferInput", input},
      {"InferRequest",
       {{"type", "object"},
        {"required", {"inputs"}},
        {"properties",
         {{"id", {{"type", "string"}}},
          {"parameters",
           {{"type", "object"},
            {"properties", {{"transformtype", {{"type", "string"}, {"description", "\"minmax-log\": logarithm after scaling"}}}}}}},
          {"inputs", {{"type", "array"}, {"items", {{"$ref", "#/components/schemas/InferInput"}}}}},
          {"outputs",
           {{"type", "array"},
            {"items", {{"type", "object"}, {"required", {"name"}}, {"properties", {{"name", {{"type", "string"}}}}}}}}}}}}},
      {"InferOutput", output},
      {"InferResponse",
       {{"type", "object"},
        {"required", {"model_name", "outputs"}},
        {"properties",
         {{"model_name", {{"type", "string"}}},
          {"model_version", {{"type", "string"}}},
          {"id", {{"type", "string"}}},
          {"parameters", {{"type", "object"}}},
          {"outputs", {{"type", "array"}, {"items", {{"$ref", "#/components/schemas/InferOutput"}}}}}}}}},
      {"Prediction",
       {{"type", "object"},
        {"description", "Regression: Plexaprediction, Algokey, Algo, ..., YMean, YStd; classifiers also "
                        "Probability1 and Probability0"},
        {"properties",
         {{"Plexaprediction", {{"type", "number"}}},
          {"Probability1", {{"type", "number"}}},
          {"Probability0", {{"type", "number"}}},
          {"Algokey", {{"type", "string"}}},
          {"Algo", {{"type", "string"}}},
          {"YMean", {{"type", "number"}}},
          {"YStd", {{"type", "number"}}}}}}},
  };
}

// Builds the paths object in sections: the busy probe and the form endpoints, the v2 inference
// protocol, training jobs, anomaly subscriptions, explanations, the web page, metrics and this
// document. Each key is assigned once, except where a second method is added to a path item after
// its get.
Json Paths() {
  Json paths = Json::object();
  paths["/areyoubusy"] = Get("areyoubusy", "Whether the service has started work",
                             {{"200", Text("zolt,yes|no,host,port,os,working directory/program")}});
  // Each table row becomes one path holding a get and a post.
  for (const FormEndpoint& e : FormEndpoints()) paths[e.path] = FormPath(e);

  // The server-level v2 probes; only readiness documents a failure reply, a 503 with the Error
  // schema.
  paths["/v2"] = Get("serverMetadata", "Server metadata", {{"200", JsonReply("name, version, extensions", "ServerMetadata")}});
  paths["/v2/health/live"] = Get("serverLive", "Liveness", {{"200", {{"description", "live"}}}});
  paths["/v2/health/ready"] =
      Get("serverReady", "Readiness: start-up finished and the models folder readable",
          {{"200", {{"description", "ready"}}}, {"503", ErrorReply("not ready")}});
  // The 404 and 503 replies every model path shares.
  const Json model_errors = {{"404", ErrorReply("unknown model or version")},
                             {"503", ErrorReply("the model cannot be used")}};
  // Merges more into a copy of base key by key; a key present in both keeps more's value, so a
  // path's own response would yield to the shared one.
  auto with = [](Json base, Json more) {
    for (auto it = more.begin(); it != more.end(); ++it) base[it.key()] = it.value();
    return base;
  };
  // Runs twice to give the same three operations with and without a version; e.g. versioned true
  // gives /v2/models/{model}/versions/{version} with operationIds modelMetadataVersion,
  // modelReadyVersion and modelInferVersion and both path parameters.
  for (bool versioned : {false, true}) {
    const std::string base = versioned ? "/v2/models/{model}/versions/{version}" : "/v2/models/{model}";
    const std::string v = versioned ? "Version" : "";
    Json params = Json::array({ModelName()});
    if (versioned) params.push_back(Version());
    paths[base] = Get(("modelMetadata" + v).c_str(), "Model metadata",
                      with({{"200", JsonReply("inputs and outputs", "ModelMetadata")}}, model_errors), params);
    paths[base + "/ready"] = Get(("modelReady" + v).c_str(), "Model readiness",
                                 with({{"200", {{"description", "ready"}}}}, model_errors), params);
    // Inference is the only POST among the model paths; its body is required and it adds 400 and
    // 413 to the shared errors.
    Json infer = {
        {"operationId", "modelInfer" + v},
        {"summary", "Predict a batch of rows"},
        {"parameters", params},
        {"requestBody",
         {{"required", true},
          {"content", {{"application/json", {{"schema", {{"$ref", "#/components/schemas/InferRequest"}}}}}}}}},
        {"responses",
         with({{"200", JsonReply("one output per row", "InferResponse")},
               {"400", ErrorReply("malformed request, wrong shape, datatype or feature count, non-finite value")},
               {"413", Text("the body is larger than the server's limit")}},
              model_errors)}};
    paths[base + "/infer"] = {{"post", infer}};
  }
  // Training jobs.
  Json jobId = {{"name", "job"}, {"in", "path"}, {"required", true}, {"description", "the job's id"},
                {"schema", {{"type", "string"}}}};
  // A job reply is described only as an object; its fields are not listed.
  Json jobReply = {{"description", "the job"},
                   {"content", {{"application/json", {{"schema", {{"type", "object"}}}}}}}};
  // The job start reuses the POST that FormPath builds for /training, so its parameters and form
  // body follow the table's first row; only the id, summary and responses change.
  Json training = FormPath(FormEndpoints().front());
  Json start = training["post"];
  start["operationId"] = "trainingJob";
  start["summary"] = "Start a training as a job (the form of /training)";
  // 202 takes the place of the 200 of /training, since the reply describes the job rather than a
  // result.
  start["responses"] = {{"202", jobReply},
                        {"400", Text("the form cannot be parsed, or an integer parameter is not an integer")},
                        {"503", ErrorReply("the queue of waiting jobs is full")}};
  paths["/jobs/training"] = {{"post", start}};
  // Default and maximum of limit are stated only in the description, not in the schema.
  paths["/jobs"] = Get("jobs", "The newest jobs first", {{"200", jobReply}},
                       Json::array({{{"name", "limit"}, {"in", "query"}, {"required", false},
                                     {"description", "how many (default 50, at most 200)"},
                                     {"schema", {{"type", "integer"}}}}}));
  // Both 200 and 409 carry the job, with 404 for an unknown id; the same object serves the POST
  // below and, renamed, the DELETE.
  Json cancel = {{"operationId", "cancelJob"},
                 {"summary", "Cancel a job"},
                 {"parameters", Json::array({jobId})},
                 {"responses", {{"200", jobReply}, {"404", ErrorReply("unknown job")}, {"409", jobReply}}}};
  // One job by id, with 404 for an unknown one; DELETE is added to this path item below.
  paths["/jobs/{job}"] = Get("job", "One job", {{"200", jobReply}, {"404", ErrorReply("unknown job")}},
                             Json::array({jobId}));
  // DELETE documents the cancel operation under its own operationId, with the same parameters and
  // replies.
  Json del = cancel;
  del["operationId"] = "deleteJob";
  // Added after the assignment above, since that assignment replaces the whole path item.
  paths["/jobs/{job}"]["delete"] = del;
  paths["/jobs/{job}/cancel"] = {{"post", cancel}};
  // Continuous anomaly scoring on consumer groups.
  const FormEndpoint subscribe = {
      "/anomaly/subscriptions", "createSubscription",
      "Score every observation of a topic as it arrives, as a member of a consumer group",
      WithLink({{"groupid", false, "consumer group to join (instances with the same group split the partitions)"},
                {"trainingflags", false, "training flags: the fields that keep a rolling reference"},
                {"flags", false, "scoring flags"},
                {"tarskconfigfile", false, "stream platform settings file"},
                {"enabletls", true, "1: TLS to the brokers"}}),
      "", nullptr};
  // Used for 400, while 502 builds the same kind of reply with its own text.
  const Json streamError = JsonReply("the refusal", "StreamError");
  // FormPath runs on a local row only to borrow its POST, whose parameters and form body come from
  // the row; the empty reply text goes unused because the responses are replaced just below.
  Json create = FormPath(subscribe)["post"];
  create["operationId"] = "createSubscription";
  create["responses"] = {{"200", JsonReply("the new subscription's id", "Subscription")},
                         {"400", streamError},
                         {"502", JsonReply("the cluster does not answer", "StreamError")}};
  Json subscriptionId = {{"name", "id"}, {"in", "path"}, {"required", true}, {"description", "the subscription's id"},
                         {"schema", {{"type", "string"}}}};
  // The GET is assigned first and the POST added after, since Get replaces the whole path item.
  paths["/anomaly/subscriptions"] =
      Get("subscriptions", "This instance's subscriptions with lag, messages scored and anomalies found",
          {{"200", {{"description", "{\"subscriptions\":[...]}"},
                    {"content", {{"application/json", {{"schema", {{"type", "object"}}}}}}}}}});
  paths["/anomaly/subscriptions"]["post"] = create;
  // Kept as an object so both subscription operations take the same 404 entry from it.
  const Json unknown = {{"404", JsonReply("unknown subscription", "StreamError")}};
  paths["/anomaly/subscriptions/{id}"] =
      Get("subscription", "One subscription", {{"200", JsonReply("the subscription", "Subscription")}, {"404", unknown["404"]}},
          Json::array({subscriptionId}));
  // DELETE sits beside the GET on one path item and repeats the id parameter, since parameters are
  // given per operation here.
  paths["/anomaly/subscriptions/{id}"]["delete"] = {
      {"operationId", "deleteSubscription"},
      {"summary", "Stop a subscription: its batch is finished and committed, it leaves the group"},
      {"parameters", Json::array({subscriptionId})},
      {"responses", {{"200", {{"description", "stopped and removed"},
                              {"content", {{"application/json", {{"schema", {{"type", "object"}}}}}}}}},
                     {"404", unknown["404"]}}}};
  // Explanations and the web page.
  paths["/explain"] =
      Get("explain", "A model's formula, test scores, plot points and feature importance",
          {{"200", {{"description", "the explanation"},
                    {"content", {{"application/json", {{"schema", {{"type", "object"}}}}}}}}},
           {"404", ErrorReply("unknown algorithm key")}},
          Json::array({{{"name", "algokey"}, {"in", "query"}, {"required", true},
                        {"description", "the model's algorithm key"}, {"schema", {{"type", "string"}}}}}));
  // Shared by /ui and /ui/{file}: the page or asset as text/html, or a plain-text 404.
  const Json page = {{"200", {{"description", "the page or asset"},
                              {"content", {{"text/html", {{"schema", {{"type", "string"}}}}}}}}},
                     {"404", Text("no such asset")}};
  // /ui takes no parameters; /ui/{file} takes the asset name as a required path parameter.
  paths["/ui"] = Get("ui", "The web page", page);
  paths["/ui/{file}"] = Get("uiAsset", "The web page and its assets, embedded in the binary", page,
                            Json::array({{{"name", "file"}, {"in", "path"}, {"required", true},
                                          {"description", "an asset of the page"}, {"schema", {{"type", "string"}}}}}));
  // Described as plain text; the format version sits only in the summary.
  paths["/metrics"] = Get("metrics", "Prometheus metrics (text exposition format 0.0.4)",
                          {{"200", {{"description", "the metrics"},
                                    {"content", {{"text/plain", {{"schema", {{"type", "string"}}}}}}}}}});
  // Describes itself as a bare object, without a schema of its own.
  paths["/openapi.json"] = Get("openapi", "This description",
                               {{"200", {{"description", "OpenAPI 3.1 document"},
                                         {"content", {{"application/json", {{"schema", {{"type", "object"}}}}}}}}}});
  return paths;
}

}  // namespace

// The document is built by the lambda on the first call and kept as compact text for the rest of
// the process; concurrent first calls wait for that one initialisation, as the language requires
// for function-local statics.
const std::string& OpenApiJson() {
  static const std::string text = [] {
    Json doc;
    // 3.1.0 allows the contentMediaType and contentSchema keywords that Text uses for JSON carried
    // in a string.
    doc["openapi"] = "3.1.0";
    // info.version comes from ZOLT_VERSION, which falls back to 1.0.0 when the build leaves it
    // undefined.
    doc["info"] = {{"title", "ZOLT"},
                   {"version", ZOLT_VERSION},
                   {"description",
                    "Automated machine learning on the edge: training, prediction, model management, optimisation, "
                    "stream training and anomaly detection, plus the REST inference protocol (v2), metrics and "
                    "health probes. Every reply carries X-Request-Id."}};
    doc["paths"] = Paths();
    // Schemas go under components so that every #/components/schemas/ reference resolves inside
    // this one document.
    doc["components"] = {{"schemas", Schemas()}};
    return platform::JsonCompact(doc);
  }();
  return text;
}

}  // namespace zolt::service
