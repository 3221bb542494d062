// What a command body may return, and how it becomes the page's answer.
//
// A body returns one of:
//   - a value: resolved as its JSON form (records through their ordered to_json, so fields keep
//     declaration order; nlohmann::json objects with sorted keys; a text as a JSON string;
//     nullptr as null);
//   - JsonText: JSON already written by the body, resolved as it stands;
//   - a record that writes its own JSON text: one with a function
//       void write_json_text(std::string& out, const T& value);  // appends value's JSON text
//     declared beside it (found by argument-dependent lookup), resolved with what that appends in
//     place of its to_json (for a record holding JSON text it has already checked, which must not
//     be parsed again on its way to the page);
//   - CommandResult<T>: a value as above, or CommandError, rejected with its bare message;
//   - AppResult<T>: a value as above, or AppError, rejected with its prefixed text;
//   - NoAnswer, or a MaybeAnswer<T> holding it (alone or inside the two above): the call is settled
//     without an answer (Answer::none()); the page's call stays pending until the process ends.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/app_error.h"
#include "ipc/invoke.h"

namespace vyr {

// An answer already serialised as JSON text (for example write_app_config_json()).
struct JsonText {
  std::string text;
};

// A command's own failure: the page receives message unchanged, with nothing added.
struct CommandError {
  std::string message;
};

// A body's choice to answer nothing: for a command whose success ends the process (a restart).
struct NoAnswer {};

// A value to answer, or no answer at all.
template <class T>
using MaybeAnswer = std::variant<T, NoAnswer>;

// A value of T, or the command's own failure.
template <class T>
using CommandResult = BasicResult<T, CommandError>;

namespace command_result_detail {

template <class T>
inline constexpr bool is_json_v = std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>;

template <class J>
std::string dump(const J& j) {
  // Invalid UTF-8 in a text becomes U+FFFD instead of failing the answer.
  return j.dump(-1, ' ', false, J::error_handler_t::replace);
}

template <class T>
concept writes_json_text = requires(std::string& out, const T& value) { write_json_text(out, value); };

template <class T>
std::string to_json_text(const T& value) {
  if constexpr (std::is_same_v<T, JsonText>) {
    return value.text;
  } else if constexpr (writes_json_text<T>) {
    std::string out;
    write_json_text(out, value);
    return out;
  } else if constexpr (is_json_v<T>) {
    return dump(value);
  } else if constexpr (std::is_null_pointer_v<T>) {
    return "null";
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return dump(nlohmann::ordered_json(std::string(std::string_view(value))));
  } else {
    nlohmann::ordered_json j = value;
    return dump(j);
  }
}

template <class T>
struct is_maybe_answer : std::false_type {};
template <class T>
struct is_maybe_answer<std::variant<T, NoAnswer>> : std::true_type {};

// The answer for a value: resolved with its JSON form, or none for NoAnswer.
template <class T>
Answer answer_of_value(const T& value) {
  if constexpr (std::is_same_v<T, NoAnswer>) {
    return Answer::none();
  } else if constexpr (is_maybe_answer<T>::value) {
    if (std::holds_alternative<NoAnswer>(value)) return Answer::none();
    return Answer::resolved(to_json_text(std::get<0>(value)));
  } else {
    return Answer::resolved(to_json_text(value));
  }
}

template <class T>
struct is_command_result : std::false_type {};
template <class T>
struct is_command_result<CommandResult<T>> : std::true_type {};
template <class T>
struct is_app_result : std::false_type {};
template <class T>
struct is_app_result<AppResult<T>> : std::true_type {};

}  // namespace command_result_detail

// The answer for whatever a body returned. Serialising may throw (a record's to_json); the caller
// treats that as an internal failure.
template <class R>
Answer answer_from(R&& result) {
  using T = std::decay_t<R>;
  using namespace command_result_detail;
  if constexpr (is_command_result<T>::value) {
    if (!result.ok()) return Answer::rejected(result.error().message);
    return answer_of_value(result.value());
  } else if constexpr (is_app_result<T>::value) {
    if (!result.ok()) return Answer::rejected(result.error().text());
    return answer_of_value(result.value());
  } else {
    return answer_of_value(result);
  }
}

}  // namespace vyr
