// The one result template: a value of T, or the failure that says why there is none. Failures are
// returned, never thrown. Result (here) fails with a text; AppResult (app_error.h) with an AppError
// and its kind; the page's answers' CommandResult (ipc/command_result.h) with a CommandError.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vyr {

// Success with nothing to carry.
struct Done {};

// The failure side of a Result: `return Failure{"text"};`.
struct Failure {
  std::string message;
};

// A value of T or an E. E is the failure as the failing step returned it; error() gives it back,
// but for a Failure, which reads as its message.
template <class T, class E>
class [[nodiscard]] BasicResult {
 public:
  BasicResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  BasicResult(E failure) : v_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // Only when ok().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  // Only when !ok().
  const auto& error() const {
    if constexpr (std::is_same_v<E, Failure>) {
      return std::get<1>(v_).message;
    } else {
      return std::get<1>(v_);
    }
  }

 private:
  std::variant<T, E> v_;
};

// A value of T or the message, as the failing step wrote it: `return Failure{"text"};`.
template <class T>
using Result = BasicResult<T, Failure>;

// A step with no value: Result<Done>; `return Done{};` on success.
using Status = Result<Done>;

}  // namespace vyr
