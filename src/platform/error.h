#pragma once
// Errors are values returned beside results; nothing is thrown across modules.
#include <string>
#include <utility>

namespace platform {

class Error {
 public:
  Error() = default;
  static Error Of(std::string text) {
    Error e;
    e.set_ = true;
    e.text_ = std::move(text);
    return e;
  }
  explicit operator bool() const { return set_; }
  const std::string& text() const { return text_; }

 private:
  bool set_ = false;
  std::string text_;
};

// A value and the error beside it; when `err` is set the value is empty or a sentinel.
template <typename T>
struct Result {
  T value{};
  Error err;
};

}  // namespace platform
