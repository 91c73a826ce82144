#pragma once
// Errors are values returned beside results; nothing is thrown across modules.
// Both types are [[nodiscard]]: a call whose error is dropped on purpose says
// so with a (void) cast.
#include <concepts>
#include <string>
#include <type_traits>
#include <utility>

namespace zolt::platform {

class [[nodiscard]] Error {
 public:
  // What kind of failure, for callers that decide by it; the text is for people.
  // Keep the set small: a code earns its place when some caller tests it.
  enum class Code : unsigned char {
    kNone,          // no error
    kOther,         // a failure no caller tells apart
    kNotFound,      // the file (or entry) does not exist
    kCorrupt,       // it exists but cannot be decoded or parsed
    kIo,            // reading or writing failed
    kInvalidInput,  // a value from outside is not acceptable
  };

  Error() = default;
  static Error Of(std::string text) { return Of(Code::kOther, std::move(text)); }
  static Error Of(Code code, std::string text) {
    Error e;
    e.code_ = code == Code::kNone ? Code::kOther : code;
    e.text_ = std::move(text);
    return e;
  }
  static Error NotFound(std::string text) { return Of(Code::kNotFound, std::move(text)); }
  static Error Corrupt(std::string text) { return Of(Code::kCorrupt, std::move(text)); }
  static Error Io(std::string text) { return Of(Code::kIo, std::move(text)); }
  static Error InvalidInput(std::string text) { return Of(Code::kInvalidInput, std::move(text)); }

  explicit operator bool() const { return code_ != Code::kNone; }
  Code code() const { return code_; }
  bool IsNotFound() const { return code_ == Code::kNotFound; }
  bool IsCorrupt() const { return code_ == Code::kCorrupt; }
  const std::string& text() const { return text_; }

 private:
  Code code_ = Code::kNone;
  std::string text_;
};

// A value, or the error that kept it from being made: `return value;` and
// `return err;` both work. `value` and `err` stay public members. Where a
// function's contract gives a sentinel beside the error (e.g. -1 for a failed
// prediction) it returns both: `return {-1, err};`. Without one, the value of a
// failed result is value-initialised.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result() = default;
  template <typename U = T>
  requires(std::constructible_from<T, U&&> && !std::same_as<std::remove_cvref_t<U>, Result> &&
           !std::same_as<std::remove_cvref_t<U>, Error>) Result(U&& v)
      : value(std::forward<U>(v)) {}      // NOLINT: implicit by design
  Result(Error e) : err(std::move(e)) {}  // NOLINT: implicit by design
  Result(T v, Error e) : value(std::move(v)), err(std::move(e)) {}

  T value{};
  Error err;
};

}  // namespace zolt::platform
