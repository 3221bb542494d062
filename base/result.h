// The one small result type for a step that can fail with a text: a value of T, or the message that
// says why there is none. Failures are returned, never thrown. (AppResult, in app_error.h, carries an
// AppError with its kind instead; the page's answers have their own CommandResult.)
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace vyr {

// Success with nothing to carry.
struct Done {};

// The failure side of a Result: `return Failure{"text"};`.
struct Failure {
  std::string message;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure failure) : v_(std::in_place_index<1>, std::move(failure.message)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // Only when ok().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  // Only when !ok(): the message, as the failing step wrote it.
  const std::string& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, std::string> v_;
};

// A step with no value: Result<Done>; `return Done{};` on success.
using Status = Result<Done>;

}  // namespace vyr
