/*
 * Reads an inference request body, checks its tensors against a stored model's description and
 * writes the JSON reply of predictions or metadata. ParseInferRequest scans the body once with
 * BodyReader, filling an InferRequest, then CheckTensor validates each input on its own. Describe
 * fills a ModelView from the model's info file, and Infer, Ready and the metadata writers all work
 * from that view. Infer gathers the request's rows in row-major order, predicts them with the
 * opened model and rounds or bounds the results, which AppendInferReply then writes out. Request
 * faults return 400, unknown models 404, models that cannot serve 503, and failures inside
 * prediction 500.
 */
#include "serving/inference.h"

#include <fast_float/fast_float.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "learners/numerics.h"
#include "platform/jsonw.h"
#include "platform/numfmt.h"
#include "platform/parse.h"
#include "platform/utf8.h"
#include "serving/prediction.h"
#include "store/modelfiles.h"

namespace zolt::serving::inference {
namespace {

using learners::families::Family;

// Bounds the recursion of Skip and DataArray, so a deeply nested body is refused instead of
// exhausting the stack.
constexpr int kMaxDepth = 64;
// Marks a nesting depth of "data" whose first array length has not yet been recorded.
constexpr size_t kUnset = static_cast<size_t>(-1);

// Every fault of the request text maps to HTTP 400.
Status Refuse(std::string message) { return Status{400, std::move(message)}; }

std::string Quoted(std::string_view text) { return platform::JsonQuote(text); }

// ---- reading the body ----------------------------------------------------------------

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A one-pass reader of the request body. Unknown members are skipped; numbers
// of "data" are converted where they stand (fast_float on the token the JSON
// grammar allows), so a batch of many rows costs one scan of its text.
class BodyReader {
 public:
  // p_ is the read position, begin_ is kept only so Malformed can report byte offsets, and end_
  // bounds every read.
  explicit BodyReader(std::string_view text) : p_(text.data()), begin_(text.data()), end_(text.data() + text.size()) {}

  // A repeated "inputs" or "outputs" member clears the earlier one, so the last occurrence wins; a
  // repeated "id" is reset by emplace the same way.
  Status Read(InferRequest& out) {
    Ws();
    if (p_ == end_) return Refuse("the request body is empty");
    if (*p_ != '{') return Refuse("the request body is not a JSON object");
    Status s = Object([&](std::string_view key) -> Status {
      if (key == "id") return Id(out);
      if (key == "parameters") return Parameters(out);
      // has_inputs is kept apart from inputs.empty() so "inputs": [] and a missing "inputs" get
      // different messages in ParseInferRequest.
      if (key == "inputs") {
        out.has_inputs = true;
        out.inputs.clear();
        return Array("inputs", [&] {
          out.inputs.emplace_back();
          return TensorObject(out.inputs.back(), out.inputs.size() - 1);
        });
      }
      if (key == "outputs") {
        out.outputs.clear();
        return Array("outputs", [&] { return OutputObject(out); });
      }
      // Unknown top-level members are parsed for validity and dropped; depth 1 is the depth the
      // kMaxDepth limit counts from.
      return Skip(1);
    });
    if (!s.ok()) return s;
    Ws();
    // Anything but whitespace after the closing brace is refused, e.g. "{}x" or two concatenated
    // objects.
    if (p_ != end_) return Malformed("after the top-level object");
    return {};
  }

 private:
  const char* p_;
  const char* begin_;
  const char* end_;
  // Per nesting depth of the data being read: the length of the first array
  // met there, and whether every array there had that length.
  std::vector<size_t> lengths_;
  std::vector<bool> uniform_;
  // The depth at which the first array of plain values (or an empty array) was found; every other
  // leaf array must sit at this same depth.
  int leaf_depth_ = 0;

  void Ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // The offset is p_ - begin_, so each caller leaves p_ on the offending byte before calling; at
  // the end of input the message says "end" instead.
  Status Malformed(const char* where) {
    return Refuse(std::string("the request body is not valid JSON: unexpected ") +
                  (p_ == end_ ? std::string("end") : "character at byte " + std::to_string(p_ - begin_)) + " " +
                  where);
  }

  // Entered with p_ on '{'. on_member is called with p_ on the first character of the value, never
  // at the end, so member handlers may read *p_ without a bounds check.
  template <class OnMember>
  Status Object(OnMember on_member) {
    ++p_;  // '{'
    Ws();
    // An empty object returns at once; a trailing comma such as {"a":1,} fails later because '}'
    // is not '"' where a member name must begin.
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return {};
    }
    // One buffer is reused for every member name, so it holds only the current key while on_member
    // runs.
    std::string name;
    for (;;) {
      Ws();
      if (p_ == end_ || *p_ != '"') return Malformed("where a member name should begin");
      name.clear();
      if (Status s = String(&name); !s.ok()) return s;
      Ws();
      if (p_ == end_ || *p_ != ':') return Malformed("after a member name");
      ++p_;
      Ws();
      if (p_ == end_) return Malformed("where a value should begin");
      // The handler must consume exactly one value, leaving p_ just after it for the ',' or '}'
      // check below.
      if (Status s = on_member(name); !s.ok()) return s;
      Ws();
      if (p_ != end_ && *p_ == ',') {
        ++p_;
        continue;
      }
      if (p_ != end_ && *p_ == '}') {
        ++p_;
        return {};
      }
      return Malformed("after a member");
    }
  }

  // Entered with p_ on the first character of a value (the caller checked for the end). A value
  // that is not an array is refused by name, e.g. "\"inputs\" must be an array".
  template <class OnElement>
  Status Array(const char* what, OnElement on_element) {
    // For Skip the name is empty, but Skip calls Array only when *p_ is '[', so this message never
    // carries an empty name.
    if (*p_ != '[') return Refuse(std::string("\"") + what + "\" must be an array");
    ++p_;
    Ws();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return {};
    }
    for (;;) {
      Ws();
      if (p_ == end_) return Malformed("where a value should begin");
      if (Status s = on_element(); !s.ok()) return s;
      Ws();
      if (p_ != end_ && *p_ == ',') {
        ++p_;
        continue;
      }
      if (p_ != end_ && *p_ == ']') {
        ++p_;
        return {};
      }
      return Malformed("after an array element");
    }
  }

  // Reads exactly four hex digits and advances p_ past them; it returns false when fewer than four
  // bytes remain or a digit is not hex.
  bool Hex4(uint32_t& v) {
    if (end_ - p_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = platform::HexValue(*p_++);
      if (h < 0) return false;
      v = (v << 4) | static_cast<uint32_t>(h);
    }
    return true;
  }

  // A string token with its escapes resolved into `out` (when given).
  Status String(std::string* out) {
    // The opening quote is consumed here, and the loop ends just after the closing quote. With out
    // null, the string is only validated, as Skip needs.
    ++p_;  // '"'
    for (;;) {
      // Plain bytes are appended in runs up to the next quote, backslash or control character,
      // rather than one byte at a time.
      const char* run = p_;
      while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
      if (out) out->append(run, static_cast<size_t>(p_ - run));
      if (p_ == end_) return Malformed("inside a string");
      // A raw byte below 0x20 is refused; p_ is stepped back so the reported offset points at it.
      const char c = *p_++;
      if (c == '"') return {};
      if (c != '\\') {
        --p_;
        return Malformed("(a control character) inside a string");
      }
      if (p_ == end_) return Malformed("inside a string");
      const char e = *p_++;
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          uint32_t cp = 0;
          if (!Hex4(cp)) return Malformed("in a \\u escape");
          if (cp >= 0xD800 && cp < 0xDC00) {
            uint32_t low = 0;
            if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return Malformed("(a lone surrogate)");
            p_ += 2;
            if (!Hex4(low) || low < 0xDC00 || low > 0xDFFF) return Malformed("(a lone surrogate)");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            return Malformed("(a lone surrogate)");
          }
          if (out) platform::utf8::AppendCodePoint(*out, cp);
          continue;
        }
        default: --p_; return Malformed("in a string escape");
      }
      if (out) out->push_back(plain);
    }
  }

  // A number token by the JSON grammar; false when the text is not one.
  bool NumberToken(const char*& start) {
    // start marks the token's first byte so callers can read the text [start, p_). On false, p_
    // stays where the grammar failed.
    start = p_;
    if (p_ != end_ && *p_ == '-') ++p_;
    if (p_ == end_) return false;
    // A leading 0 ends the integer part, so "01" returns true after "0" and leaves p_ on '1',
    // which the caller's ',' or ']' check then refuses.
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && IsDigit(*p_)) ++p_;
    } else {
      return false;
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !IsDigit(*p_)) return false;
      while (p_ != end_ && IsDigit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !IsDigit(*p_)) return false;
      while (p_ != end_ && IsDigit(*p_)) ++p_;
    }
    return true;
  }

  // Only a prefix match: "nullx" consumes "null", and the stray 'x' is refused by the next
  // separator check.
  bool Literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) >= word.size() && std::memcmp(p_, word.data(), word.size()) == 0) {
      p_ += word.size();
      return true;
    }
    return false;
  }

  // Validates and discards one value of any kind. depth counts enclosing levels for the kMaxDepth
  // limit, and each nested object or array adds one.
  Status Skip(int depth) {
    if (depth > kMaxDepth) return Refuse("the request body nests deeper than " + std::to_string(kMaxDepth) + " levels");
    switch (*p_) {
      case '{': return Object([&](std::string_view) { return Skip(depth + 1); });
      case '[': return Array("", [&] { return Skip(depth + 1); });
      case '"': return String(nullptr);
      case 't': return Literal("true") ? Status{} : Malformed("in a literal");
      case 'f': return Literal("false") ? Status{} : Malformed("in a literal");
      case 'n': return Literal("null") ? Status{} : Malformed("in a literal");
      default: {
        const char* start = nullptr;
        return NumberToken(start) ? Status{} : Malformed("where a value should begin");
      }
    }
  }

  // emplace gives id a value before the string is read, so a later member can detect a present id
  // even when its text is empty.
  Status Id(InferRequest& out) {
    if (*p_ != '"') return Refuse("\"id\" must be a string");
    out.id.emplace();
    return String(&*out.id);
  }

  // Only "transformtype" is read; other parameters are skipped at depth 2.
  Status Parameters(InferRequest& out) {
    if (*p_ != '{') return Refuse("\"parameters\" must be an object");
    return Object([&](std::string_view key) -> Status {
      if (key != "transformtype") return Skip(2);
      if (*p_ != '"') return Refuse("the parameter \"transformtype\" must be a string");
      out.transformtype.clear();
      return String(&out.transformtype);
    });
  }

  // Each element adds one entry to out.outputs. Other members are ignored, but an object with no
  // "name" is refused.
  Status OutputObject(InferRequest& out) {
    if (*p_ != '{') return Refuse("each element of \"outputs\" must be an object");
    bool named = false;
    Status s = Object([&](std::string_view key) -> Status {
      if (key != "name") return Skip(2);
      if (*p_ != '"') return Refuse("\"name\" of a requested output must be a string");
      named = true;
      out.outputs.emplace_back();
      return String(&out.outputs.back());
    });
    if (!s.ok()) return s;
    if (!named) return Refuse("a requested output has no \"name\"");
    return {};
  }

  // index numbers the input in the request, used in messages until a name is known; Data uses the
  // name, which can still be empty if "name" comes after "data".
  Status TensorObject(Tensor& t, size_t index) {
    if (*p_ != '{') return Refuse("each element of \"inputs\" must be an object");
    return Object([&](std::string_view key) -> Status {
      if (key == "name") {
        if (*p_ != '"') return Refuse("\"name\" of input " + std::to_string(index) + " must be a string");
        t.has_name = true;
        t.name.clear();
        return String(&t.name);
      }
      if (key == "datatype") {
        if (*p_ != '"') return Refuse("\"datatype\" of input " + std::to_string(index) + " must be a string");
        t.has_datatype = true;
        t.datatype.clear();
        return String(&t.datatype);
      }
      if (key == "shape") {
        t.has_shape = true;
        t.shape.clear();
        return Array("shape", [&] { return ShapeElement(t); });
      }
      if (key == "data") {
        if (*p_ != '[') return Refuse("\"data\" of input " + std::to_string(index) + " must be an array");
        t.has_data = true;
        return Data(t);
      }
      return Skip(2);
    });
  }

  // Only plain digit runs pass: "-1", "2.0" and "1e3" are valid JSON numbers but are refused
  // because the token holds a byte that is not a digit.
  Status ShapeElement(Tensor& t) {
    const char* start = nullptr;
    if (!NumberToken(start)) return Refuse("\"shape\" must hold whole numbers");
    // -1 is the "any size" of model metadata; a request names actual sizes.
    int64_t v = 0;
    // The guard refuses v before v * 10 + 9 could pass INT64_MAX, so large sizes never wrap.
    for (const char* c = start; c != p_; ++c) {
      if (!IsDigit(*c)) return Refuse("\"shape\" must hold whole numbers of 0 or more");
      if (v > (std::numeric_limits<int64_t>::max() - 9) / 10) return Refuse("\"shape\" holds a size too large");
      v = v * 10 + (*c - '0');
    }
    t.shape.push_back(v);
    return {};
  }

  // The per-depth bookkeeping is reset for each "data" member, since a request may hold several
  // tensors.
  Status Data(Tensor& t) {
    t.data.clear();
    lengths_.clear();
    uniform_.clear();
    leaf_depth_ = 0;
    t.bad = Tensor::Bad::kNone;
    // Depth 1 is the outer "data" array itself, so lengths_[0] becomes the outer element count.
    if (Status s = DataArray(t, 1); !s.ok()) return s;
    // A "data" of only [] leaves leaf_depth_ at 0 only if no leaf was reached; depth 1 is then
    // used.
    t.data_depth = leaf_depth_ == 0 ? 1 : leaf_depth_;
    for (bool u : uniform_) {
      if (!u) return Refuse("\"data\" of input " + Quoted(t.name) + " is nested unevenly");
    }
    // data_lengths[d] is the length shared by every array at depth d + 1. For [[1,2,3],[4,5,6]] it
    // is [2,3]; CheckTensor compares it with the shape.
    t.data_lengths.assign(lengths_.begin(), lengths_.end());
    return {};
  }

  // The first element that is no finite number is reported once the datatype
  // is known (a BOOL or BYTES tensor is refused for its datatype instead).
  static void NoteBad(Tensor& t, size_t index, Tensor::Bad kind) {
    if (t.bad == Tensor::Bad::kNone) {
      t.bad = kind;
      t.bad_at = index;
    }
  }

  // A recursive reader of one "data" array. It appends leaf values to t.data in document order
  // (row-major) and records the length of each array at its depth.
  Status DataArray(Tensor& t, int depth) {
    if (depth > kMaxDepth) return Refuse("\"data\" nests deeper than " + std::to_string(kMaxDepth) + " levels");
    ++p_;  // '['
    size_t count = 0;
    // Each array must hold only values or only arrays, e.g. [[1],2] is refused. An empty array
    // keeps kind 0 and counts as a leaf.
    int kind = 0;  // 1: values, 2: arrays
    Ws();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
    } else {
      for (;;) {
        Ws();
        if (p_ == end_) return Malformed("where a value should begin");
        if (*p_ == '[') {
          if (kind == 1) return Refuse("\"data\" of input " + Quoted(t.name) + " mixes values and arrays");
          kind = 2;
          if (Status s = DataArray(t, depth + 1); !s.ok()) return s;
        } else {
          if (kind == 2) return Refuse("\"data\" of input " + Quoted(t.name) + " mixes values and arrays");
          kind = 1;
          if (Status s = DataValue(t); !s.ok()) return s;
        }
        ++count;
        Ws();
        if (p_ != end_ && *p_ == ',') {
          ++p_;
          continue;
        }
        if (p_ != end_ && *p_ == ']') {
          ++p_;
          break;
        }
        return Malformed("after an array element");
      }
    }
    // Leaf arrays must all end at the same depth: [[[1]],[2]] is refused because its leaves sit at
    // depths 3 and 2.
    if (kind != 2) {
      if (leaf_depth_ == 0) leaf_depth_ = depth;
      if (leaf_depth_ != depth) return Refuse("\"data\" of input " + Quoted(t.name) + " is nested unevenly");
    }
    // Inner arrays finish before their outer array, so a deeper slot can be created first; resize
    // fills the skipped outer slots with kUnset and true.
    const size_t at = static_cast<size_t>(depth - 1);
    if (lengths_.size() <= at) {
      lengths_.resize(at + 1, kUnset);
      uniform_.resize(at + 1, true);
    }
    if (lengths_[at] == kUnset) {
      lengths_[at] = count;
    } else if (lengths_[at] != count) {
      uniform_[at] = false;
    }
    return {};
  }

  // Always appends exactly one element, even a placeholder 0 for a bad value, so bad_at and later
  // indices match positions in data.
  Status DataValue(Tensor& t) {
    const size_t index = t.data.size();
    const char c = *p_;
    // A '-' is treated as a non-finite literal only when 'I' follows; otherwise it starts a
    // number, as in -1.5.
    if (c == '-' ? (p_ + 1 != end_ && p_[1] == 'I') : (c == 'N' || c == 'I')) {
      // Not JSON, but what some writers emit for non-finite floats.
      if (Literal("NaN") || Literal("Infinity") || Literal("-Infinity")) {
        NoteBad(t, index, Tensor::Bad::kNotFinite);
        t.data.push_back(0);
        return {};
      }
      return Malformed("where a value should begin");
    }
    // Strings, booleans, null and objects are skipped as values (depth 3 for the limit) and noted
    // as not a number. '[' never reaches here because DataArray handles it.
    if (c == '"' || c == 't' || c == 'f' || c == 'n' || c == '{') {
      if (Status s = Skip(3); !s.ok()) return s;
      NoteBad(t, index, Tensor::Bad::kNotNumber);
      t.data.push_back(0);
      return {};
    }
    const char* start = nullptr;
    if (!NumberToken(start)) return Malformed("where a value should begin");
    double v = 0;
    // fast_float reads only the token just checked by NumberToken. A value out of double range,
    // e.g. 1e400, is noted as not finite through the error code or the isfinite test.
    const auto r = fast_float::from_chars(start, p_, v);
    if (r.ec != std::errc() || r.ptr != p_ || !std::isfinite(v)) NoteBad(t, index, Tensor::Bad::kNotFinite);
    t.data.push_back(v);
    return {};
  }
};

// ---- checking tensors ------------------------------------------------------------------

struct IntRange {
  // The datatype name as it appears in a request.
  const char* name;
  double lo;
  double hi;  // exclusive
};

// Each range is [lo, hi) in doubles, e.g. INT8 accepts -128 through 127 and refuses 128. The INT64
// and UINT64 bounds are powers of two, which doubles hold exactly.
constexpr IntRange kIntTypes[] = {
    {"INT8", -128.0, 128.0},
    {"INT16", -32768.0, 32768.0},
    {"INT32", -2147483648.0, 2147483648.0},
    {"INT64", -9223372036854775808.0, 9223372036854775808.0},
    {"UINT8", 0, 256.0},
    {"UINT16", 0, 65536.0},
    {"UINT32", 0, 4294967296.0},
    {"UINT64", 0, 18446744073709551616.0},
};

// A linear search of the eight entries; nullptr means the datatype is not an integer type.
const IntRange* IntType(std::string_view dt) {
  for (const IntRange& r : kIntTypes)
    if (dt == r.name) return &r;
  return nullptr;
}

bool FloatType(std::string_view dt) { return dt == "FP64" || dt == "FP32" || dt == "FP16"; }

// Formats a shape for messages, e.g. {2,3} gives "[2,3]".
std::string ShapeText(const std::vector<int64_t>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ",";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

// Datatype, element values, element count and nesting of one tensor.
Status CheckTensor(const Tensor& t, size_t index) {
  // Required members are checked first, in the order name, datatype, shape, data, so a message
  // names the first one missing.
  const std::string label = t.has_name ? "input " + Quoted(t.name) : "input " + std::to_string(index);
  if (!t.has_name) return Refuse(label + " has no \"name\"");
  if (!t.has_datatype) return Refuse(label + " has no \"datatype\"");
  if (!t.has_shape) return Refuse(label + " has no \"shape\"");
  if (!t.has_data) return Refuse(label + " has no \"data\"");
  const IntRange* integer = IntType(t.datatype);
  if (!integer && !FloatType(t.datatype)) {
    if (t.datatype == "BOOL" || t.datatype == "BYTES")
      return Refuse("datatype " + t.datatype + " of " + label + " is not accepted: the model takes numbers (FP64)");
    return Refuse("unknown datatype " + Quoted(t.datatype) + " of " + label);
  }
  // Element count = product of the shape, without overflow.
  uint64_t product = 1;
  // The product saturates at UINT64_MAX instead of wrapping, so an oversized shape cannot wrap
  // around to match a small data count.
  for (int64_t d : t.shape) {
    const auto u = static_cast<uint64_t>(d);
    if (u != 0 && product > std::numeric_limits<uint64_t>::max() / u) {
      product = std::numeric_limits<uint64_t>::max();
      break;
    }
    product *= u;
  }
  // Example: shape [2,3] needs exactly 6 elements. Flat data of 6 values passes here whatever the
  // nesting.
  if (product != t.data.size())
    return Refuse(label + " has " + std::to_string(t.data.size()) + " elements, its shape " + ShapeText(t.shape) +
                  " needs " + std::to_string(product));
  // Nested data must follow the shape level by level, so [[1,2],[3,4],[5,6]] with shape [2,3] is
  // refused though it has 6 elements. Flat data (depth 1) skips this check.
  if (t.data_depth > 1) {
    bool fits = t.data_lengths.size() == t.shape.size();
    for (size_t i = 0; fits && i < t.shape.size(); ++i) fits = t.data_lengths[i] == static_cast<size_t>(t.shape[i]);
    if (!fits) return Refuse("\"data\" of " + label + " is nested other than its shape " + ShapeText(t.shape));
  }
  if (t.bad != Tensor::Bad::kNone)
    return Refuse("element " + std::to_string(t.bad_at) + " of " + label +
                  (t.bad == Tensor::Bad::kNotNumber ? " is not a number" : " is not a finite number"));
  // Values are kept as doubles; the integer check only requires whole numbers in range, e.g. 3.0
  // passes for INT32 and 3.5 does not.
  if (integer) {
    for (size_t i = 0; i < t.data.size(); ++i) {
      const double v = t.data[i];
      if (v != std::floor(v) || v < integer->lo || v >= integer->hi)
        return Refuse("element " + std::to_string(i) + " of " + label + " does not fit datatype " + t.datatype);
    }
  }
  return {};
}

// ---- models ---------------------------------------------------------------------------------

std::vector<std::string> SplitNames(std::string_view text) {
  // Splits on every comma and keeps empty items, so "a,,b" gives three names and an empty text
  // gives none.
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    out.emplace_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Counts comma-separated items: "0,1,2" gives 3, and an empty text gives 0.
size_t MinmaxItems(std::string_view minmax) {
  if (minmax.empty()) return 0;
  size_t n = 1;
  for (char c : minmax) n += c == ',';
  return n;
}

// The number of features a row must have: the stored ranges decide (they are
// what scaling reads); without them the feature names; 0 when neither is stored.
size_t Width(const ModelView& m) {
  if (!m.minmax.empty()) return MinmaxItems(m.minmax);
  return m.features.size();
}

// 503 tells the caller the model exists but cannot serve as stored.
Status NotReady(const ModelView& m, const std::string& why) {
  return Status{503, "model " + Quoted(m.key) + " is not ready: " + why};
}

// The rows of the request in row-major order, from either form of input: the
// matrix form's data as it was read, the per-feature form gathered into `storage`.
Status Rows(const ModelView& model, const InferRequest& req, std::vector<double>& storage,
            std::span<const double>& rows, size_t& count, size_t& width) {
  // An expected width of 0 means the model stores neither ranges nor names, so the matrix form's
  // width is not checked.
  const size_t expected = Width(model);
  // Exactly one input named "input" selects the matrix form; its data is used in place, so rows
  // points into the request and must not outlive it.
  if (req.inputs.size() == 1 && req.inputs[0].name == "input") {
    const Tensor& t = req.inputs[0];
    if (t.shape.size() != 2)
      return Refuse("input \"input\" must have the shape [rows, features], not " + ShapeText(t.shape));
    width = static_cast<size_t>(t.shape[1]);
    count = static_cast<size_t>(t.shape[0]);
    if (expected != 0 && width != expected)
      return Refuse("wrong number of features: the model expects " + std::to_string(expected) + ", the request has " +
                    std::to_string(width));
    rows = t.data;
    return {};
  }
  // One tensor per feature, named as the feature.
  if (model.features.empty())
    return Refuse("the model stores no feature names: send one input \"input\" of shape [rows, features]");
  const size_t n = model.features.size();
  // by_feature[f] is the tensor for feature f, used to catch duplicates and to place columns in
  // the model's feature order, whatever order the request sends them in.
  std::vector<const Tensor*> by_feature(n, nullptr);
  for (const Tensor& t : req.inputs) {
    size_t f = 0;
    while (f < n && model.features[f] != t.name) ++f;
    if (f == n) {
      std::string names;
      for (size_t i = 0; i < n; ++i) names += (i ? ", " : "") + Quoted(model.features[i]);
      return Refuse("unknown input " + Quoted(t.name) + ": the model takes one input \"input\" or one input per feature (" +
                    names + ")");
    }
    if (by_feature[f]) return Refuse("input " + Quoted(t.name) + " is given twice");
    // Both shapes hold one value per row, since CheckTensor already made the element count equal
    // to shape[0] (times 1).
    if (!(t.shape.size() == 1 || (t.shape.size() == 2 && t.shape[1] == 1)))
      return Refuse("input " + Quoted(t.name) + " must have the shape [rows] or [rows, 1], not " + ShapeText(t.shape));
    by_feature[f] = &t;
  }
  // Every input matched a distinct feature, so a count below n means features are missing; those
  // are listed by name.
  if (req.inputs.size() != n) {
    std::string missing;
    for (size_t f = 0; f < n; ++f)
      if (!by_feature[f]) missing += (missing.empty() ? "" : ", ") + Quoted(model.features[f]);
    return Refuse("wrong number of features: the model expects " + std::to_string(n) + ", the request has " +
                  std::to_string(req.inputs.size()) + " (missing " + missing + ")");
  }
  // The ranges and the names disagree about the width, which is a fault of the stored model, not
  // of the request.
  if (expected != 0 && expected != n)
    return NotReady(model, "its info file names " + std::to_string(n) + " features but stores ranges for " +
                               std::to_string(expected));
  // n is at least 1 here, and all n slots are filled, so by_feature[0] is set.
  count = static_cast<size_t>(by_feature[0]->shape[0]);
  for (const Tensor* t : by_feature) {
    if (static_cast<size_t>(t->shape[0]) != count)
      return Refuse("the inputs have different numbers of rows: " + Quoted(by_feature[0]->name) + " has " +
                    std::to_string(count) + ", " + Quoted(t->name) + " has " + std::to_string(t->shape[0]));
  }
  width = n;
  // Transposes columns into rows: with features a=[1,2] and b=[3,4], storage becomes [1,3,2,4],
  // i.e. row 0 is (1,3).
  storage.resize(count * n);
  for (size_t f = 0; f < n; ++f) {
    const std::vector<double>& col = by_feature[f]->data;
    for (size_t r = 0; r < count; ++r) storage[r * n + f] = col[r];
  }
  rows = storage;
  return {};
}

// Output names a request may ask for, by model kind; Infer refuses any other.
const char* const kRegressionOutputs[] = {"prediction"};
const char* const kClassifierOutputs[] = {"probability", "class"};

std::span<const char* const> OutputNames(const ModelView& m) {
  if (m.classifier) return kClassifierOutputs;
  return kRegressionOutputs;
}

// No requested outputs means all of the model's outputs. A name listed twice still yields that
// output once.
bool Wanted(const InferRequest& req, std::string_view name) {
  if (req.outputs.empty()) return true;
  for (const std::string& o : req.outputs)
    if (o == name) return true;
  return false;
}

// Yields nullopt both for text that does not parse and for inf or NaN, so the caller treats both
// as unusable.
std::optional<double> Finite(const std::string& text) {
  auto v = platform::ParseCReal(text);
  if (v && !std::isfinite(*v)) return std::nullopt;
  return v;
}

// Each value is written in its shortest JSON form.
void AppendNumbers(std::string& out, std::span<const double> values) {
  out.push_back('[');
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out.push_back(',');
    platform::AppendShortest(out, values[i], platform::FloatStyle::Json);
  }
  out.push_back(']');
}

// Values are written as 1 for nonzero and 0 for zero, which fits the 0/1 classes Infer stores.
void AppendIntegers(std::string& out, std::span<const int64_t> values) {
  out.push_back('[');
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back(values[i] ? '1' : '0');
  }
  out.push_back(']');
}

// Writes the tensor up to "data": with a one-dimensional shape of the row count; the caller
// appends the data and the closing brace.
void AppendTensorHead(std::string& out, std::string_view name, const char* datatype, size_t rows) {
  out.append("{\"name\":");
  platform::AppendJsonQuoted(out, name);
  out.append(",\"datatype\":\"").append(datatype).append("\",\"shape\":[").append(std::to_string(rows));
  out.append("],\"data\":");
}

}  // namespace

// ---- public --------------------------------------------------------------------------------

Status ParseInferRequest(std::string_view body, InferRequest& out) {
  // out is reset first, so a failed parse never leaves members from an earlier request behind.
  out = InferRequest();
  BodyReader reader(body);
  Status s = reader.Read(out);
  if (!s.ok()) return s;
  // Tensors are checked only after the whole body has been read, because their members may come in
  // any order.
  if (!out.has_inputs) return Refuse("the request has no \"inputs\"");
  if (out.inputs.empty()) return Refuse("\"inputs\" is empty");
  for (size_t i = 0; i < out.inputs.size(); ++i) {
    if (Status c = CheckTensor(out.inputs[i], i); !c.ok()) return c;
  }
  return {};
}

// Fills out from the info file with the "1" read; for a regression model it reads a second time
// with "0" for the y mean and standard deviation. Any failure after the key check is a 503, except
// an unknown key, which is a 404.
Status Describe(const std::string& folder, const std::string& key, ModelView& out) {
  out = ModelView();
  out.key = key;
  // The key is checked before any file access; an empty or non-plain key is reported the same as
  // one not found.
  if (key.empty() || !store::modelfiles::IsPlainKey(key)) return Status{404, "unknown model " + Quoted(key)};
  auto info = prediction::ReadInfo(key, 0, 0, folder, "1");
  if (info.err) {
    if (info.err.IsNotFound()) return Status{404, "unknown model " + Quoted(key)};
    return NotReady(out, info.err.text());
  }
  out.modelfile = info.modelfile;
  out.family = learners::families::SelectFamily(info.modelfile);
  out.features = SplitNames(info.fieldnames);
  out.minmax = info.minmax;
  // A trained model's Fieldnames start with the CSV's column 0, the row
  // identifier, which is no feature: the ranges tell.
  if (!out.minmax.empty() && out.features.size() == MinmaxItems(out.minmax) + 1) out.features.erase(out.features.begin());
  // Example of the rule above: ranges of 3 items with 4 names drop the first name, leaving 3
  // features.
  out.created = info.created;
  if (out.family == Family::None) return NotReady(out, "no learner for the model file " + Quoted(info.modelfile));
  const auto* entry = learners::families::ByFamily(out.family);
  out.classifier = entry && entry->kind == learners::families::Kind::Classification;
  // For a family that trains both kinds, the kind table cannot decide, so the model is opened and
  // asked.
  if (learners::families::TrainsBothKinds(out.family)) {
    auto handle = prediction::OpenModel(folder, 0, info.modelfile);
    if (handle.err) return NotReady(out, handle.err.text());
    out.classifier = handle.value.model->Classifier();
  }
  // A classifier keeps the default boundary unless the info file stores one, and needs no y
  // statistics.
  if (out.classifier) {
    if (info.decision_boundary) out.decision_boundary = *info.decision_boundary;
    return {};
  }
  auto withy = prediction::ReadInfo(key, 0, 0, folder, "0");
  if (withy.err) return NotReady(out, withy.err.text());
  auto m = Finite(withy.ymean);
  auto s = Finite(withy.ystd);
  if (!m || !s) return NotReady(out, "its y mean or y standard deviation cannot be read as a number");
  // -999 is the value the info file holds when the statistic was not stored, as the message says.
  if (*m == -999 || *s == -999) return NotReady(out, "its y mean or y standard deviation was not stored");
  out.ymean = *m;
  out.ystd = *s;
  return {};
}

// "1" is always accepted; the model's created stamp is also accepted when one is stored.
bool AcceptsVersion(const ModelView& model, std::string_view version) {
  return version == "1" || (!model.created.empty() && version == model.created);
}

// Opens the model only to report whether it can be loaded; the handle is discarded.
Status Ready(const std::string& folder, const ModelView& model) {
  auto handle = prediction::OpenModel(folder, 0, model.modelfile);
  if (handle.err) return NotReady(model, handle.err.text());
  return {};
}

// Checks the requested output names before any rows are gathered or the model is opened, so an
// unknown name fails fast.
Status Infer(const std::string& folder, const ModelView& model, const InferRequest& request, Outputs& out) {
  out = Outputs();
  const auto names = OutputNames(model);
  for (const std::string& o : request.outputs) {
    bool known = false;
    for (const char* n : names) known = known || o == n;
    if (!known) return Refuse("unknown output " + Quoted(o) + " of model " + Quoted(model.key));
  }
  // thread_local keeps the buffer's capacity per thread between calls; only the per-feature form
  // writes into it.
  thread_local std::vector<double> storage;  // a batch's storage serves the next one
  std::span<const double> rows;
  size_t count = 0;
  size_t width = 0;
  if (Status s = Rows(model, request, storage, rows, count, width); !s.ok()) return s;

  auto handle = prediction::OpenModel(folder, 0, model.modelfile);
  if (handle.err) return NotReady(model, handle.err.text());
  // With zero rows, nothing is predicted and the reply carries empty outputs with shape [0].
  std::vector<double> values(count);
  if (count > 0) {
    platform::Error err =
        handle.value.model->PredictRows(rows.first(count * width), width, model.minmax, request.transformtype, values);
    // The code tells whose the failure is: the row's values, or the model's.
    if (err) return Status{err.code() == platform::Error::Code::kInvalidInput ? 400 : 500, err.text()};
  }
  out.rows = count;
  // Each probability passes through ToFixed(…, 3). Example: p = 0.72 with boundary 0.5 gives class
  // 1, while p = 1.4 or NaN becomes 0.5 and so class 1 at the default boundary.
  if (model.classifier) {
    out.cls.resize(count);
    for (size_t i = 0; i < count; ++i) {
      double p = learners::numerics::ToFixed(values[i], 3);
      // As the one-row endpoint: anything that is not a probability is the undecided 0.5.
      if (!(p >= 0 && p <= 1)) p = 0.5;
      values[i] = p;
      out.cls[i] = p >= model.decision_boundary ? 1 : 0;
    }
    out.probability = std::move(values);
    return {};
  }
  // Each regression value passes through ToFixed(…, 3) and then Checkprediction with the model's y
  // mean and standard deviation.
  for (double& v : values) v = prediction::Checkprediction(learners::numerics::ToFixed(v, 3), model.ymean, model.ystd);
  out.prediction = std::move(values);
  return {};
}

// The version string is quoted as JSON, and no extensions are listed.
std::string ServerMetadataJson(std::string_view version) {
  std::string out = "{\"name\":\"zolt\",\"version\":";
  platform::AppendJsonQuoted(out, version);
  out.append(",\"extensions\":[]}");
  return out;
}

// Describes one input "input" of shape [-1, width] with the feature names after Describe's
// row-identifier removal, plus the outputs of the model's kind. A model with neither ranges nor
// names shows a width of 0.
std::string ModelMetadataJson(const ModelView& m) {
  std::string out = "{\"name\":";
  platform::AppendJsonQuoted(out, m.key);
  out.append(",\"versions\":[\"1\"],\"platform\":\"zolt\",\"inputs\":[{\"name\":\"input\",\"datatype\":\"FP64\",");
  out.append("\"shape\":[-1,").append(std::to_string(Width(m))).append("],\"parameters\":{\"feature_names\":[");
  for (size_t i = 0; i < m.features.size(); ++i) {
    if (i) out.push_back(',');
    platform::AppendJsonQuoted(out, m.features[i]);
  }
  out.append("]}}],\"outputs\":[");
  // The class output carries the boundary Infer compares probabilities against.
  if (m.classifier) {
    out.append("{\"name\":\"probability\",\"datatype\":\"FP64\",\"shape\":[-1]},");
    out.append("{\"name\":\"class\",\"datatype\":\"INT64\",\"shape\":[-1],\"parameters\":{\"decision_boundary\":");
    platform::AppendShortest(out, m.decision_boundary, platform::FloatStyle::Json);
    out.append("}}");
  } else {
    out.append("{\"name\":\"prediction\",\"datatype\":\"FP64\",\"shape\":[-1]}");
  }
  out.append("]}");
  return out;
}

// Appends to out rather than replacing it. Outputs appear in the model's fixed order (probability
// before class), not in the request's order, and "id" is echoed only when the request had one.
void AppendInferReply(std::string& out, const ModelView& m, const InferRequest& req, const Outputs& o) {
  // A capacity estimate of about 24 bytes per row per value, so large batches seldom reallocate.
  out.reserve(out.size() + 128 + o.rows * 24);
  out.append("{\"model_name\":");
  platform::AppendJsonQuoted(out, m.key);
  out.append(",\"model_version\":\"1\"");
  if (req.id) {
    out.append(",\"id\":");
    platform::AppendJsonQuoted(out, *req.id);
  }
  out.append(",\"outputs\":[");
  bool first = true;
  // Writes the comma between outputs, so a reply with only one wanted output has no stray
  // separator.
  auto next = [&] {
    if (!first) out.push_back(',');
    first = false;
  };
  if (m.classifier) {
    if (Wanted(req, "probability")) {
      next();
      AppendTensorHead(out, "probability", "FP64", o.rows);
      AppendNumbers(out, o.probability);
      out.push_back('}');
    }
    if (Wanted(req, "class")) {
      next();
      AppendTensorHead(out, "class", "INT64", o.rows);
      AppendIntegers(out, o.cls);
      out.push_back('}');
    }
  } else if (Wanted(req, "prediction")) {
    next();
    AppendTensorHead(out, "prediction", "FP64", o.rows);
    AppendNumbers(out, o.prediction);
    out.push_back('}');
  }
  out.append("]}");
}

// Builds the {"error": "..."} body that goes with a failing Status.
std::string ErrorJson(std::string_view message) {
  std::string out = "{\"error\":";
  platform::AppendJsonQuoted(out, message);
  out.push_back('}');
  return out;
}

}  // namespace zolt::serving::inference
