// Reading and writing the JSON text of a network dump.
//
// The reader is a small hand-written one: a dump is almost entirely numbers,
// and a prediction loads its model file every time, so decoding straight into
// the dump's vectors (no intermediate document) keeps a load to a few
// microseconds. Member names match case-insensitively, unknown members are
// skipped, and null leaves a member at its zero value.
#include <fast_float/fast_float.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>

#include "engine/neural/neural.h"
#include "platform/numfmt.h"

namespace zolt::engine::neural {
namespace {

using platform::Error;
using platform::Result;

// Nesting limit shared by Object, Array and Skip. The dump's own levels use depths 0 to 3, and
// each level of an unknown value adds one, so only very deep nesting is refused, which bounds
// Skip's recursion.
constexpr int kMaxDepth = 100;

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Recursive-descent decoder over one text. Each method starts at the cursor, consumes exactly one
// token or value and leaves the cursor just past it, returning an empty Error on success. On
// failure the cursor stays at the problem so Unexpected can quote the offending character.
class Reader {
 public:
  // `weightTexts`, when given, receives the text of every weight as written,
  // in document order ("0" for null).
  Reader(std::string_view text, std::vector<std::string_view>* weightTexts)
      : p_(text.data()), end_(text.data() + text.size()), texts_(weightTexts) {}

  // Decodes the whole text into `out` and fills only the members present; a top-level null
  // succeeds and leaves `out` as it was. Any other non-object value is still skipped and the tail
  // checked first, so a syntax error in it is reported before the type mismatch.
  Error Dump(engine::neural::Dump& out) {
    Ws();
    if (p_ == end_) return Error::Of("unexpected end of JSON input");
    if (Literal("null")) return Trailing();
    if (*p_ != '{') {
      const char* kind = Kind();
      if (Error e = Skip(0)) return e;
      if (Error e = Trailing()) return e;
      return Error::Of(std::string("json: cannot unmarshal ") + kind + " into a network dump");
    }
    // Keys such as "Config", "config" and "CONFIG" all reach ReadConfig; a repeated key is decoded
    // again over the earlier result.
    Error e = Object(0, [&](std::string_view key) -> Error {
      if (Is(key, "config")) return ReadConfig(out.config);
      if (Is(key, "weights")) return Weights(out.Weights);
      return Skip(1);
    });
    if (e) return e;
    return Trailing();
  }

 private:
  // Current read position in the text; end_ is one past its last character.
  const char* p_;
  const char* end_;
  // Null unless weight texts are wanted; the views point into the decoded text, so they stay valid
  // only as long as that text does.
  std::vector<std::string_view>* texts_;

  // Only `key` is folded to lower case, so `lower` must already be lower-case ASCII; e.g. "Inputs"
  // matches "inputs", but nothing matches a second argument that has capitals.
  static bool Is(std::string_view key, std::string_view lower) {
    if (key.size() != lower.size()) return false;
    for (size_t i = 0; i < key.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(key[i])) != lower[i]) return false;
    }
    return true;
  }

  void Ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // Describes the character at the cursor, so callers step back onto the offending byte first. A
  // quote is shown as \' and an unprintable byte as \x plus two hex digits (a tab becomes \x09),
  // which fits the eight-byte buffer.
  Error Unexpected(const char* context) {
    if (p_ == end_) return Error::Of("unexpected end of JSON input");
    char buf[8];
    const unsigned char ch = static_cast<unsigned char>(*p_);
    if (ch == '\'') {
      std::snprintf(buf, sizeof buf, "\\'");
    } else if (!std::isprint(ch)) {
      std::snprintf(buf, sizeof buf, "\\x%02x", ch);
    } else {
      std::snprintf(buf, sizeof buf, "%c", ch);
    }
    return Error::Of(std::string("invalid character '") + buf + "' " + context);
  }

  // Only whitespace may follow the top-level value; e.g. "{} x" fails here on the x.
  Error Trailing() {
    Ws();
    if (p_ != end_) return Unexpected("after top-level value");
    return {};
  }

  // Consumes `word` only on a complete match, so at the end of the text or on "nul" it returns
  // false and leaves the cursor where it was.
  bool Literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) >= word.size() && std::string_view(p_, word.size()) == word) {
      p_ += word.size();
      return true;
    }
    return false;
  }

  // Names the JSON kind of the value at the cursor for type errors. The cursor must not be at the
  // end. Anything unrecognised is called a number, because the Skip that follows reports the real
  // syntax error.
  const char* Kind() const {
    switch (*p_) {
      case '{': return "object";
      case '[': return "array";
      case '"': return "string";
      case 't':
      case 'f': return "bool";
      default: return "number";
    }
  }

  // A string token; `out` receives its text with simple escapes resolved.
  Error String(std::string* out) {
    ++p_;  // opening quote
    while (p_ != end_) {
      char c = *p_++;
      if (c == '"') return {};
      // Raw control characters are not allowed in a string; stepping back puts the cursor on that
      // byte for the message.
      if (static_cast<unsigned char>(c) < 0x20) {
        --p_;
        return Unexpected("in string literal");
      }
      if (c != '\\') {
        if (out) out->push_back(c);
        continue;
      }
      // A backslash as the last byte leaves the loop and reports the end of input.
      if (p_ == end_) break;
      char esc = *p_++;
      switch (esc) {
        case '"':
        case '\\':
        case '/':
          if (out) out->push_back(esc);
          break;
        case 'b':
          if (out) out->push_back('\b');
          break;
        case 'f':
          if (out) out->push_back('\f');
          break;
        case 'n':
          if (out) out->push_back('\n');
          break;
        case 'r':
          if (out) out->push_back('\r');
          break;
        case 't':
          if (out) out->push_back('\t');
          break;
        case 'u':
          // Only the four hex digits are checked; the code point itself is never decoded.
          for (int i = 0; i < 4; ++i) {
            if (p_ == end_) return Error::Of("unexpected end of JSON input");
            if (!std::isxdigit(static_cast<unsigned char>(*p_))) {
              return Unexpected("in \\u hexadecimal character escape");
            }
            ++p_;
          }
          if (out) out->push_back('?');  // member names of a dump are plain ASCII
          break;
        // Any other escape letter is refused; the step back lets the message name it.
        default: --p_; return Unexpected("in string escape code");
      }
    }
    return Error::Of("unexpected end of JSON input");
  }

  // A number token by the JSON grammar; `text` receives its span.
  Error NumberToken(std::string_view& text) {
    // Scans without converting. It reads an optional minus, then either a single 0 or a run of
    // digits starting with 1 to 9, then an optional fraction and an optional exponent. The
    // fraction and exponent each need at least one digit.
    const char* start = p_;
    if (p_ != end_ && *p_ == '-') ++p_;
    if (p_ == end_) return Error::Of("unexpected end of JSON input");
    // A leading zero ends the integer part. In "012" the token is "0", and the enclosing object or
    // array then fails on the 1.
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && IsDigit(*p_)) ++p_;
    } else {
      return Unexpected("in numeric literal");
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_) return Error::Of("unexpected end of JSON input");
      if (!IsDigit(*p_)) return Unexpected("after decimal point in numeric literal");
      while (p_ != end_ && IsDigit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return Error::Of("unexpected end of JSON input");
      if (!IsDigit(*p_)) return Unexpected("in exponent of numeric literal");
      while (p_ != end_ && IsDigit(*p_)) ++p_;
    }
    text = std::string_view(start, static_cast<size_t>(p_ - start));
    return {};
  }

  Error Number(double& out, const char* field) {
    std::string_view text;
    if (Error e = NumberToken(text)) return e;
    double v = 0;
    // Converts the scanned span. A value too large for a double, such as 1e400, is refused whether
    // the parser flags it or returns infinity, and the message quotes the number's own text.
    auto res = fast_float::from_chars(text.data(), text.data() + text.size(), v);
    if (res.ec != std::errc() || !std::isfinite(v)) {
      return Error::Of("json: cannot unmarshal number " + std::string(text) + " into " + field + " of type float64");
    }
    out = v;
    return {};
  }

  // Accepts any JSON number with an integral value inside int's range: "3", "3.0" and "3e0" all
  // give 3, while "2.5" or "3e10" fail. Null leaves `out` unchanged, and a non-number is skipped
  // and reported as a type error.
  Error Int(int& out, const char* field) {
    Ws();
    if (p_ == end_) return Error::Of("unexpected end of JSON input");
    if (Literal("null")) return {};
    if (*p_ != '-' && !IsDigit(*p_)) return TypeError(field, "int");
    const char* start = p_;
    double v = 0;
    if (Error e = Number(v, field)) return e;
    if (v != std::floor(v) || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
      return Error::Of("json: cannot unmarshal number " + std::string(start, p_) + " into " + field + " of type int");
    }
    out = static_cast<int>(v);
    return {};
  }

  // Null leaves `out` unchanged. Anything else that is not true or false, including a prefix such
  // as "tru", goes to TypeError, whose Skip then reports the syntax error.
  Error Bool(bool& out, const char* field) {
    Ws();
    if (Literal("null")) return {};
    if (Literal("true")) {
      out = true;
      return {};
    }
    if (Literal("false")) {
      out = false;
      return {};
    }
    if (p_ == end_) return Error::Of("unexpected end of JSON input");
    return TypeError(field, "bool");
  }

  // Skips the value at the cursor (checking its syntax) and reports its kind
  // as the wrong type for `field`.
  Error TypeError(const char* field, const char* type) {
    // Skipping first means a malformed value produces its syntax error rather than the type
    // message.
    const char* kind = Kind();
    if (Error e = Skip(1)) return e;
    return Error::Of(std::string("json: cannot unmarshal ") + kind + " into " + field + " of type " + type);
  }

  template <typename F>
  Error Object(int depth, F&& member) {
    // The caller must have checked that the cursor is on '{'. `member` runs once per key with the
    // cursor on that key's value and must consume exactly that value, because the loop then
    // expects a comma or a closing brace. `key` is reused, so the view passed to `member` is valid
    // only during the call.
    if (depth > kMaxDepth) return Error::Of("exceeded max depth");
    ++p_;  // '{'
    Ws();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return {};
    }
    std::string key;
    for (;;) {
      Ws();
      if (p_ == end_) return Error::Of("unexpected end of JSON input");
      if (*p_ != '"') return Unexpected("looking for beginning of object key string");
      key.clear();
      if (Error e = String(&key)) return e;
      Ws();
      if (p_ == end_) return Error::Of("unexpected end of JSON input");
      if (*p_ != ':') return Unexpected("after object key");
      ++p_;
      Ws();
      if (Error e = member(std::string_view(key))) return e;
      Ws();
      if (p_ == end_) return Error::Of("unexpected end of JSON input");
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        return {};
      }
      return Unexpected("after object key:value pair");
    }
  }

  template <typename F>
  Error Array(int depth, F&& element) {
    // Same protocol for arrays: `element` runs with the cursor on each element, never at the end
    // of the text, and must consume exactly one value; an empty array calls it zero times.
    if (depth > kMaxDepth) return Error::Of("exceeded max depth");
    ++p_;  // '['
    Ws();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return {};
    }
    for (;;) {
      Ws();
      if (p_ == end_) return Error::Of("unexpected end of JSON input");
      if (Error e = element()) return e;
      Ws();
      if (p_ == end_) return Error::Of("unexpected end of JSON input");
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        return {};
      }
      return Unexpected("after array element");
    }
  }

  // Walks any value, checking its syntax but storing nothing. Nested objects and arrays recurse
  // with depth + 1, so deep nesting hits kMaxDepth instead of exhausting the stack.
  Error Skip(int depth) {
    Ws();
    if (p_ == end_) return Error::Of("unexpected end of JSON input");
    switch (*p_) {
      case '{': return Object(depth + 1, [&](std::string_view) { return Skip(depth + 1); });
      case '[': return Array(depth + 1, [&] { return Skip(depth + 1); });
      case '"': return String(nullptr);
      case 't':
        if (Literal("true")) return {};
        break;
      case 'f':
        if (Literal("false")) return {};
        break;
      case 'n':
        if (Literal("null")) return {};
        break;
      default:
        if (*p_ == '-' || IsDigit(*p_)) {
          std::string_view text;
          return NumberToken(text);
        }
    }
    return Unexpected("looking for beginning of value");
  }

  // Fills only the members present and leaves the rest of `c` as it was. Inputs, Activation, Mode
  // and Loss go through Int, Bias through Bool, and unknown keys are skipped.
  Error ReadConfig(Config& c) {
    if (Literal("null")) return {};
    if (p_ == end_) return Error::Of("unexpected end of JSON input");
    if (*p_ != '{') return TypeError("Dump.Config", "Config");
    return Object(1, [&](std::string_view key) -> Error {
      if (Is(key, "inputs")) return Int(c.Inputs, "Config.Inputs");
      if (Is(key, "activation")) return Int(c.Activation, "Config.Activation");
      if (Is(key, "mode")) return Int(c.Mode, "Config.Mode");
      if (Is(key, "loss")) return Int(c.Loss, "Config.Loss");
      if (Is(key, "bias")) return Bool(c.Bias, "Config.Bias");
      if (Is(key, "layout")) {
        // Cleared first, so a repeated "layout" key replaces the earlier list instead of appending
        // to it, and a null layout ends empty.
        c.Layout.clear();
        if (Literal("null")) return {};
        if (p_ == end_) return Error::Of("unexpected end of JSON input");
        if (*p_ != '[') return TypeError("Config.Layout", "[]int");
        return Array(2, [&]() -> Error {
          int v = 0;
          if (Error e = Int(v, "Config.Layout")) return e;
          c.Layout.push_back(v);
          return {};
        });
      }
      return Skip(2);
    });
  }

  // Weights: array of layers, each an array of neurons, each an array of numbers.
  Error Weights(std::vector<std::vector<std::vector<double>>>& w) {
    // Clearing first makes a repeated "weights" key replace the earlier value, and null leaves no
    // layers.
    w.clear();
    if (Literal("null")) return {};
    if (p_ == end_) return Error::Of("unexpected end of JSON input");
    if (*p_ != '[') return TypeError("Dump.Weights", "[][][]float64");
    return Array(1, [&]() -> Error {
      // The layer is appended before its value is read. A null layer therefore still takes its
      // slot as an empty layer and later layers keep their indices; the same holds for a null
      // neuron below.
      auto& layer = w.emplace_back();
      if (Literal("null")) return {};
      if (*p_ != '[') return TypeError("Dump.Weights", "[][]float64");
      return Array(2, [&]() -> Error {
        // Neurons of one layer have the same number of weights.
        const size_t hint = layer.empty() ? 0 : layer.back().size();
        auto& neuron = layer.emplace_back();
        neuron.reserve(hint);
        if (Literal("null")) return {};
        if (*p_ != '[') return TypeError("Dump.Weights", "[]float64");
        return Array(3, [&]() -> Error {
          double v = 0;
          // A null weight counts as 0 and is recorded as the text "0". This keeps `texts_`
          // one-for-one with the weights in document order.
          if (Literal("null")) {
            neuron.push_back(0);
            if (texts_) texts_->push_back("0");
            return {};
          }
          if (*p_ != '-' && !IsDigit(*p_)) {
            return TypeError("Dump.Weights", "float64");
          }
          const char* start = p_;
          if (Error e = Number(v, "Dump.Weights")) return e;
          neuron.push_back(v);
          // The recorded text is the number exactly as written, e.g. "1.50", not the value printed
          // again.
          if (texts_) texts_->emplace_back(start, static_cast<size_t>(p_ - start));
          return {};
        });
      });
    });
  }
};

void AppendNumber(std::string& s, double v) { s += platform::Shortest(v, platform::FloatStyle::Json); }

}  // namespace

Result<engine::neural::Dump> ParseDump(std::string_view text) {
  Result<engine::neural::Dump> r;
  Reader reader(text, nullptr);
  r.err = reader.Dump(r.value);
  // On error the partly decoded dump is discarded, so callers get either the whole dump or an
  // empty one with the error.
  if (r.err) r.value = engine::neural::Dump{};
  return r;
}

// Decodes the text and builds the network with FromDump. Only when that succeeds and `textForm` is
// given does it rebuild the String layout from the recorded texts; on any error `textForm` is left
// untouched.
Result<Neural> Unmarshal(std::string_view text, std::string* textForm) {
  Result<Neural> r;
  engine::neural::Dump d;
  std::vector<std::string_view> texts;
  if (textForm) texts.reserve(text.size() / 8);  // a weight takes several characters
  Reader reader(text, textForm ? &texts : nullptr);
  if (Error e = reader.Dump(d)) {
    r.err = e;
    return r;
  }
  r = FromDump(d);
  if (r.err || !textForm) return r;
  // The layout of Neural::String, with each weight as the dump wrote it:
  // copying the texts costs far less than printing the numbers again.
  std::string& s = *textForm;
  s.clear();
  s.reserve(text.size());  // the weights' texts and a few brackets: grown once, not by doubling
  size_t base = 0;  // index in `texts` of the first weight of the current neuron
  for (size_t l = 0; l < d.Weights.size(); ++l) {
    // Dump layers beyond the network's layers are not printed, but their weights still advance
    // `base`.
    const bool used = l < r.value.Layers.size();
    if (used) s += l ? "\n[" : "[";
    for (size_t j = 0; j < d.Weights[l].size(); ++j) {
      if (used && j < r.value.Layers[l].Neurons.size()) {
        if (j) s += " ";
        s += "[";
        // Only the first `fan` weights of a neuron are printed, the same ones FromDump loaded.
        // FromDump has already checked that each neuron has at least that many, so texts[base + k]
        // stays in range.
        const size_t fan = r.value.Layers[l].Neurons[j]->In.size();
        for (size_t k = 0; k < fan; ++k) {
          if (k) s += " ";
          s += texts[base + k];
        }
        s += "]";
      }
      // `base` advances by the neuron's full count in the dump, printed or not, because `texts`
      // holds every weight. E.g. a neuron dumped with 5 weights and fan 3 prints texts[base] to
      // texts[base + 2], and the next neuron starts at base + 5.
      base += d.Weights[l][j].size();
    }
    if (used) s += "]";
  }
  return r;
}

// Writes the members in a fixed order with capitalised names, which Reader matches
// case-insensitively; the weight initializer is not written.
std::string Marshal(const engine::neural::Dump& d) {
  const Config& c = d.config;
  std::string s = "{\"Config\":{\"Inputs\":" + std::to_string(c.Inputs) + ",\"Layout\":[";
  for (size_t i = 0; i < c.Layout.size(); ++i) {
    if (i) s += ",";
    s += std::to_string(c.Layout[i]);
  }
  s += "],\"Activation\":" + std::to_string(c.Activation) + ",\"Mode\":" + std::to_string(c.Mode) +
       ",\"Loss\":" + std::to_string(c.Loss) + ",\"Bias\":" + (c.Bias ? "true" : "false") + "},\"Weights\":[";
  for (size_t l = 0; l < d.Weights.size(); ++l) {
    if (l) s += ",";
    s += "[";
    for (size_t j = 0; j < d.Weights[l].size(); ++j) {
      if (j) s += ",";
      s += "[";
      for (size_t k = 0; k < d.Weights[l][j].size(); ++k) {
        if (k) s += ",";
        AppendNumber(s, d.Weights[l][j][k]);
      }
      s += "]";
    }
    s += "]";
  }
  s += "]}";
  return s;
}

}  // namespace zolt::engine::neural
