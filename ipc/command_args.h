// Taking a command's JSON arguments from the payload, one key at a time, with the page's error texts:
//
//   invalid args `{key}` for command `{name}`: command {name} missing required key {key}
//   invalid args `{key}` for command `{name}`: invalid type: integer `5`, expected a string
//   invalid args `{key}` for command `{name}`: command {name} expected a value for key {key} but the
//     IPC call used a bytes payload
//   invalid args `{key}` for command `{name}`: the IPC payload is not valid JSON
//   invalid args `{key}` for command `{name}`: the IPC payload nests deeper than 512 levels
//
// Rules: a payload that is not a JSON object has no keys (required ones are missing, optional ones
// absent); an optional argument reads a missing key and null alike as absent; a required `json`
// argument keeps null as a value; keys the command does not know are ignored. A bytes payload, a
// text that is not JSON and a payload nesting deeper than kPayloadMaxDepth fail the first argument
// taken, optional ones included, before any is read. Nothing on the way from the text to the
// arguments recurses per level of nesting.
//
// Each kind has an ArgReader<Kind> with `type` and `static type read(const nlohmann::json&)`, which
// throws json_read::ReadError. A reader may also have `static type take(nlohmann::json&&)`, the same
// read moving the value out of the payload instead of copying it (String, List and Json have it).
// The core kinds are defined here; Messages, Edits and Config are specialised by the modules that own
// those records, next to their types.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/command_table.h"
#include "ipc/invoke.h"
#include "base/json_read.h"

namespace vyr {

// An argument that cannot be taken; what() is the complete text the page receives.
class ArgError : public std::runtime_error {
 public:
  explicit ArgError(const std::string& text) : std::runtime_error(text) {}
};

// "invalid args `{key}` for command `{name}`: "
std::string arg_error_prefix(std::string_view key, std::string_view command);

// The bounds of a payload. The depth counts arrays and objects, the payload itself being the first
// level; the size leaves room for write_file of the largest file read_file answers.
inline constexpr std::size_t kPayloadMaxDepth = 512;
inline constexpr std::size_t kPayloadMaxBytes = std::size_t{512} << 20;

// Readies a payload for its arguments, in place, on the command's task. A PayloadText is parsed
// into JSON (json_read::parse_json_value, within the bounds above, the text and its strings counted
// together; strings are moved out of the parser, never copied) and its strings are moved into the
// places their marks hold. A text beyond the bounds or not valid JSON stays PayloadText, emptied,
// too_deep set when it nests deeper than kPayloadMaxDepth: every argument taken from it then fails
// with "... the IPC payload is not valid JSON" or "... the IPC payload nests deeper than 512 levels"
// (the text itself is never quoted). A JSON payload nesting deeper than kPayloadMaxDepth becomes
// such a PayloadText too. Bytes are left as they are. Never throws but for memory.
void prepare_payload(Payload& payload);

// The JSON value of one argument: nullptr when an optional argument is absent or null. Throws
// ArgError for a bytes payload, a text payload (unparsed, or left so by prepare_payload), and a
// missing required key. Points into payload.
const nlohmann::json* locate_argument(std::string_view command, const ArgDecl& arg, const Payload& payload);
inline nlohmann::json* locate_argument(std::string_view command, const ArgDecl& arg, Payload& payload) {
  return const_cast<nlohmann::json*>(locate_argument(command, arg, std::as_const(payload)));
}

template <ArgKind K>
struct ArgReader;  // specialised per kind

template <>
struct ArgReader<ArgKind::String> {
  using type = std::string;
  static type read(const nlohmann::json& v) { return json_read::read_string(v, json_read::StringContent::Shown); }
  static type take(nlohmann::json&& v) {
    if (!v.is_string()) return read(v);  // throws the reader's text
    return std::move(v.get_ref<std::string&>());
  }
};
template <>
struct ArgReader<ArgKind::Bool> {
  using type = bool;
  static type read(const nlohmann::json& v) { return json_read::read_bool(v); }
};
template <>
struct ArgReader<ArgKind::Uint> {
  using type = std::uint64_t;
  static type read(const nlohmann::json& v) { return json_read::read_u64(v); }
};
template <>
struct ArgReader<ArgKind::Port> {
  using type = std::uint16_t;
  static type read(const nlohmann::json& v) { return json_read::read_u16(v); }
};
template <>
struct ArgReader<ArgKind::List> {
  using type = std::vector<std::string>;
  static type read(const nlohmann::json& v) {
    return json_read::read_string_list(v, json_read::StringContent::Shown);
  }
  static type take(nlohmann::json&& v) {
    const auto is_string = [](const nlohmann::json& e) { return e.is_string(); };
    if (!v.is_array() || !std::all_of(v.begin(), v.end(), is_string)) return read(v);  // throws its text
    type out;
    out.reserve(v.size());
    for (nlohmann::json& e : v) out.push_back(std::move(e.get_ref<std::string&>()));
    return out;
  }
};
template <>
struct ArgReader<ArgKind::Json> {
  using type = nlohmann::json;
  static type read(const nlohmann::json& v) { return v; }
  static type take(nlohmann::json&& v) { return std::move(v); }  // the value itself, never a deep copy
};

// True when the reader of kind K can move its value out of the payload.
template <ArgKind K>
concept TakesByMove = requires(nlohmann::json&& v) { ArgReader<K>::take(std::move(v)); };

// The C++ type a body receives for an argument: the reader's type, in std::optional when optional.
template <ArgKind K, bool Optional>
using ArgType = std::conditional_t<Optional, std::optional<typename ArgReader<K>::type>, typename ArgReader<K>::type>;

// Takes one argument of command from payload, moving its value out where the reader can (the
// payload's value is then left empty or null). Throws ArgError with the full text; anything else a
// reader throws passes through (an internal failure).
template <ArgKind K, bool Optional>
ArgType<K, Optional> take_argument(std::string_view command, const ArgDecl& arg, Payload& payload) {
  nlohmann::json* value = locate_argument(command, arg, payload);
  try {
    if constexpr (Optional) {
      if (!value) return std::nullopt;
    }
    if constexpr (TakesByMove<K>) {
      return ArgReader<K>::take(std::move(*value));
    } else {
      return ArgReader<K>::read(*value);
    }
  } catch (const json_read::ReadError& e) {
    throw ArgError(arg_error_prefix(arg.key, command) + e.what());
  }
}

// Reads one argument as take_argument would, changing nothing and keeping nothing (a `json`
// argument, which any value fits, is only located). Throws as take_argument does.
template <ArgKind K, bool Optional>
void check_argument(std::string_view command, const ArgDecl& arg, const Payload& payload) {
  const nlohmann::json* value = locate_argument(command, arg, payload);
  if constexpr (K != ArgKind::Json) {
    if (!value) return;  // an absent optional argument
    try {
      [[maybe_unused]] const auto taken = ArgReader<K>::read(*value);
    } catch (const json_read::ReadError& e) {
      throw ArgError(arg_error_prefix(arg.key, command) + e.what());
    }
  }
}

}  // namespace vyr
