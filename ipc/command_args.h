// Taking a command's JSON arguments from the payload, one key at a time, with the page's error texts:
//
//   invalid args `{key}` for command `{name}`: command {name} missing required key {key}
//   invalid args `{key}` for command `{name}`: invalid type: integer `5`, expected a string
//   invalid args `{key}` for command `{name}`: command {name} expected a value for key {key} but the
//     IPC call used a bytes payload
//
// Rules: a payload that is not a JSON object has no keys (required ones are missing, optional ones
// absent); an optional argument reads a missing key and null alike as absent; a required `json`
// argument keeps null as a value; keys the command does not know are ignored. A bytes payload fails
// the first argument taken, optional ones included.
//
// Each kind has an ArgReader<Kind> with `type` and `static type read(const nlohmann::json&)`, which
// throws json_read::ReadError. The core kinds are defined here; Messages, Edits and Config are
// specialised by the modules that own those records, next to their types.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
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

// Parses a PayloadText in place into JSON (json_read::parse_json_text, with its default size and
// depth limits). Text that is not valid JSON, or beyond those limits, stays PayloadText: every
// argument taken from it then fails with "... the IPC payload is not valid JSON" (the text itself is
// never quoted). Other payloads are left as they are. Never throws but for memory.
void parse_payload_text(Payload& payload);

// The JSON value of one argument: nullptr when an optional argument is absent or null. Throws
// ArgError for a bytes payload, an unparsed or invalid text payload, and a missing required key.
// Points into payload.
const nlohmann::json* locate_argument(std::string_view command, const ArgDecl& arg, const Payload& payload);

template <ArgKind K>
struct ArgReader;  // specialised per kind

template <>
struct ArgReader<ArgKind::String> {
  using type = std::string;
  static type read(const nlohmann::json& v) { return json_read::read_string(v, json_read::StringContent::Shown); }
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
};
template <>
struct ArgReader<ArgKind::Json> {
  using type = nlohmann::json;
  static type read(const nlohmann::json& v) { return v; }
};

// The C++ type a body receives for an argument: the reader's type, in std::optional when optional.
template <ArgKind K, bool Optional>
using ArgType = std::conditional_t<Optional, std::optional<typename ArgReader<K>::type>, typename ArgReader<K>::type>;

// Takes one argument of command from payload. Throws ArgError with the full text; anything else a
// reader throws passes through (an internal failure).
template <ArgKind K, bool Optional>
ArgType<K, Optional> take_argument(std::string_view command, const ArgDecl& arg, const Payload& payload) {
  const nlohmann::json* value = locate_argument(command, arg, payload);
  try {
    if constexpr (Optional) {
      if (!value) return std::nullopt;
    }
    return ArgReader<K>::read(*value);
  } catch (const json_read::ReadError& e) {
    throw ArgError(arg_error_prefix(arg.key, command) + e.what());
  }
}

}  // namespace vyr
