#pragma once
// The inference protocol of the model-serving tools (REST, version 2) over the
// stored models: server and model metadata, readiness, and batch inference.
//
// A model is named by its algorithm key and read from one models folder. Its
// info file gives the model file, the feature names (`Fieldnames`), the
// training ranges (`Minmax`), the creation stamp (`Created`) and, for
// classifiers, an optional `DecisionBoundary`. Rows arrive on the original
// scale; they are scaled with the stored ranges and predicted by the family's
// own row predictor, and the values are finished exactly as the one-row
// prediction endpoint finishes them: regression values rounded to three
// decimals and passed through the plausibility check against the stored y mean
// and y standard deviation, probabilities rounded to three decimals (0.5 when
// not a probability). Classifiers answer `probability` and `class` (1 when the
// probability reaches the decision boundary, 0.5 when none is stored).
//
// Requests take either one FP64 tensor "input" of shape [rows, features], or
// one tensor per feature (named as the feature, shape [rows] or [rows, 1]).
// Integer and the other floating-point datatypes are taken as the numbers they
// carry (an integer datatype holding a fraction is refused); BOOL and BYTES are
// refused. A version in the path is accepted when it is "1" or the model's
// `Created` stamp; replies name version "1".
//
// This layer only computes; the HTTP handlers turn a Status into the reply.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "learners/families.h"

namespace zolt::serving::inference {

// A failed call: the HTTP status and the text of {"error": ...}.
struct Status {
  int code = 200;
  std::string message;
  bool ok() const { return code == 200; }
};

// ---- the request body ---------------------------------------------------------

struct Tensor {
  std::string name;
  std::string datatype;
  std::vector<int64_t> shape;
  std::vector<double> data;  // elements in row-major order, nesting removed
  bool has_name = false;
  bool has_shape = false;
  bool has_datatype = false;
  bool has_data = false;
  int data_depth = 1;                  // 1: flat data; more: nested that deep
  std::vector<size_t> data_lengths;    // nested data: the array length at each depth
  // The first element that is not a finite number (kept as 0 in `data`).
  enum class Bad { kNone, kNotNumber, kNotFinite };
  Bad bad = Bad::kNone;
  size_t bad_at = 0;
};

struct InferRequest {
  std::optional<std::string> id;
  std::string transformtype;  // parameters.transformtype, as /plexapredict's form key
  bool has_inputs = false;
  std::vector<Tensor> inputs;
  std::vector<std::string> outputs;  // names asked for; empty: every output
};

// Reads the body in one pass (numbers straight into the tensors' vectors). A
// body that is not JSON, or whose members have the wrong JSON types, gives 400.
Status ParseInferRequest(std::string_view body, InferRequest& out);

// ---- models --------------------------------------------------------------------

// What the protocol needs to know about a stored model.
struct ModelView {
  std::string key;        // algorithm key = the protocol's model name
  std::string modelfile;  // Algo
  learners::families::Family family = learners::families::Family::None;
  bool classifier = false;
  std::vector<std::string> features;  // Fieldnames split at commas (empty when none stored)
  std::string minmax;
  std::string created;
  double decision_boundary = 0.5;
  double ymean = -999;  // regression models
  double ystd = -999;
};

// The model `key` in `folder`: 404 when the key is no plain file name or has no
// info file; 503 when the info file cannot be used (unreadable, no model file
// name, no known family, y mean or y std missing or unusable).
Status Describe(const std::string& folder, const std::string& key, ModelView& out);

// Whether `version` names the model: "1" or its Created stamp.
bool AcceptsVersion(const ModelView& model, std::string_view version);

// The model's learner loaded (cached); 503 with the learner's error otherwise.
Status Ready(const std::string& folder, const ModelView& model);

// ---- inference ---------------------------------------------------------------------

struct Outputs {
  size_t rows = 0;
  std::vector<double> prediction;   // regression
  std::vector<double> probability;  // classifiers
  std::vector<int64_t> cls;         // classifiers
};

// Checks the request against the model (400 for every refusal, with the
// expected and received counts where counts differ), predicts every row and
// finishes the values as described above. A row that cannot be predicted
// fails the batch: 400 naming the row when its own values are the cause (the
// log transform of a value at or below the training minimum, a prediction that
// is not finite), 500 when the model failed.
Status Infer(const std::string& folder, const ModelView& model, const InferRequest& request, Outputs& out);

// ---- replies ------------------------------------------------------------------------

std::string ServerMetadataJson(std::string_view version);
std::string ModelMetadataJson(const ModelView& model);
// The inference reply with the outputs asked for (all when none were named).
void AppendInferReply(std::string& out, const ModelView& model, const InferRequest& request, const Outputs& outputs);
// {"error": message}
std::string ErrorJson(std::string_view message);

}  // namespace zolt::serving::inference
