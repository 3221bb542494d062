/*
 * Reads an AiBrainConfig from JSON events into typed fields. ConfigReader keeps a stack of frames:
 * Config, Providers, Provider, TextList, and Skip for the value of an unknown key. key() records
 * which field the next value fills, value() sends each scalar or container opening to the top
 * frame, and end() pops a frame, checking the required-field bitmask when the frame is an object.
 * read_ai_config_text drives the reader from a SAX parse of text. read_ai_config_value replays an
 * already parsed value through walk, which sends the same events.
 */
#include "ai_config/ai_config_reader.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <vector>

#include "base/json_read.h"
#include "base/text.h"

namespace vyr {
namespace {

using nlohmann::json;
namespace jr = json_read;

constexpr std::string_view kConfigStruct = "struct AiBrainConfig";
constexpr std::string_view kProviderStruct = "struct AiProviderConfig";

// The value a field takes.
enum class Kind { Text, U32, U64, F64, Bool, Providers, TextList };

struct FieldRule {
  std::string_view name;
  Kind kind;
};

// The order is load-bearing. Each index is a bit in Frame::seen, missing fields are reported in
// this order, and field_value uses index 1 for active and 3 for system_prompt.
constexpr std::array<FieldRule, 6> kConfigFields{{{"providers", Kind::Providers},
                                                   {"active", Kind::Text},
                                                   {"fallback_chain", Kind::TextList},
                                                   {"system_prompt", Kind::Text},
                                                   {"max_iterations", Kind::U64},
                                                   {"auto_approve", Kind::Bool}}};

// Indices 0 to 4 are the text fields, in the order of field_value's target array; 5 is max_tokens
// and 7 is timeout_secs.
constexpr std::array<FieldRule, 8> kProviderFields{{{"name", Kind::Text},
                                                     {"provider", Kind::Text},
                                                     {"api_base", Kind::Text},
                                                     {"api_key", Kind::Text},
                                                     {"model", Kind::Text},
                                                     {"max_tokens", Kind::U32},
                                                     {"temperature", Kind::F64},
                                                     {"timeout_secs", Kind::U32}}};

// kUnknownField marks a key absent from the table, whose value is skipped. kNoField means no key
// is waiting for a value.
constexpr int kUnknownField = -1;
constexpr int kNoField = -2;

// A linear search; the tables hold six and eight entries.
template <std::size_t N>
int field_index(const std::array<FieldRule, N>& fields, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i)
    if (fields[i].name == key) return static_cast<int>(i);
  return kUnknownField;
}

std::string_view expected_text(Kind kind) {
  switch (kind) {
    case Kind::Text: return "a string";
    case Kind::U32: return "u32";
    case Kind::U64: return "u64";
    case Kind::F64: return "f64";
    case Kind::Bool: return "a boolean";
    case Kind::Providers:
    case Kind::TextList: return "a sequence";
  }
  // Every Kind returns inside the switch; this return only satisfies the compiler.
  return "";
}

// A key name as it may stand in one log line: control characters escaped, nothing else changed.
std::string printable_key(const std::string& key) {
  // A key holding no control byte (below 0x20, or DEL) comes back unchanged. Otherwise it goes
  // through debug_quote, and the first and last characters of that result are dropped.
  for (unsigned char c : key)
    if (c < 0x20 || c == 0x7f) {
      const std::string quoted = debug_quote(key);
      return quoted.substr(1, quoted.size() - 2);
    }
  return key;
}

// One value event, as the SAX parser or the value walker delivers it.
struct Event {
  enum class Type { Null, Bool, Int, Uint, Float, String, Object, Array, Other };
  Type type;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  std::string* s = nullptr;

  // Describes the value found for error texts. A string is reported through StringContent::Hidden,
  // so its content, which may be an API key, never appears.
  std::string found() const {
    switch (type) {
      case Type::Null: return std::string(jr::kFoundNull);
      case Type::Bool: return jr::found_bool(b);
      case Type::Int: return jr::found_integer(i);
      case Type::Uint: return jr::found_unsigned(u);
      case Type::Float: return jr::found_float(d);
      case Type::String: return jr::found_string({}, jr::StringContent::Hidden);
      case Type::Object: return std::string(jr::kFoundMap);
      case Type::Array: return std::string(jr::kFoundSequence);
      case Type::Other: break;
    }
    return "byte array";
  }
};

// The typed reader, driven by SAX events. Any event may answer false: the read stops there and
// `error` says why.
class ConfigReader final : public jr::JsonSax {
 public:
  AiBrainConfig config;
  bool done = false;
  std::string error;

  bool null() override { return value(Event{Event::Type::Null}); }
  bool boolean(bool v) override { return value(Event{Event::Type::Bool, v}); }
  bool number_integer(json::number_integer_t v) override {
    // A non-negative integer is sent as Uint, so 5 reads the same whichever number callback
    // delivers it. Only negative values arrive as Int, and field_value reports those as an invalid
    // value, not a wrong type.
    if (v >= 0) return value(Event{Event::Type::Uint, false, 0, static_cast<std::uint64_t>(v)});
    return value(Event{Event::Type::Int, false, v});
  }
  bool number_unsigned(json::number_unsigned_t v) override { return value(Event{Event::Type::Uint, false, 0, v}); }
  bool number_float(json::number_float_t v, const json::string_t&) override {
    return value(Event{Event::Type::Float, false, 0, 0, v});
  }
  // The reader keeps a pointer to the parser's string, so text values are moved out, not copied.
  bool string(json::string_t& v) override { return value(Event{Event::Type::String, false, 0, 0, 0, &v}); }
  bool binary(json::binary_t&) override { return value(Event{Event::Type::Other}); }
  bool start_object(std::size_t) override { return value(Event{Event::Type::Object}); }
  bool start_array(std::size_t) override { return value(Event{Event::Type::Array}); }
  bool key(json::string_t& k) override;
  bool end_object() override { return end(); }
  bool end_array() override { return end(); }
  // Never called: sax_parse_text words syntax faults itself.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  // For the value walker: the value after the last key belongs to an unknown field.
  bool skipping_value() const {
    // Only an object frame can have kUnknownField pending, since key() is the only place that sets
    // it.
    return !frames_.empty() && frames_.back().pending == kUnknownField;
  }
  void skip_value() { frames_.back().pending = kNoField; }

 private:
  enum class FrameType { Config, Providers, Provider, TextList, Skip };
  struct Frame {
    FrameType type;
    int pending = kNoField;       // field index of the value to come (objects)
    std::uint32_t seen = 0;       // fields read (objects)
    std::set<std::string> keys;   // every key met (objects), for duplicates
    std::size_t depth = 0;        // nesting (Skip)
  };

  bool fail(std::string text) {
    error = std::move(text);
    return false;
  }
  bool value(const Event& e);
  bool field_value(Frame& frame, const FieldRule& rule, int index, const Event& e);
  bool end();

  std::vector<Frame> frames_;
  AiProviderConfig provider_;  // the entry being read
};

bool ConfigReader::key(json::string_t& k) {
  Frame& top = frames_.back();
  if (top.type == FrameType::Skip) return true;
  // Duplicates are checked before the field lookup, so a repeated unknown key is refused too. Keys
  // inside a skipped value are never recorded.
  if (!top.keys.insert(k).second) return fail(jr::duplicate_field(printable_key(k)));
  // Only Config and Provider frames receive keys: the two array frames get no keys, and Skip
  // returned above.
  top.pending = top.type == FrameType::Config ? field_index(kConfigFields, k) : field_index(kProviderFields, k);
  return true;
}

bool ConfigReader::value(const Event& e) {
  const bool opens = e.type == Event::Type::Object || e.type == Event::Type::Array;
  // With no frame open, the only value taken is the top-level object. Once that object has closed
  // (done), any further value is reported as trailing characters.
  if (frames_.empty()) {
    if (done) return fail("trailing characters");
    if (e.type != Event::Type::Object) return fail(jr::invalid_type(e.found(), kConfigStruct));
    frames_.push_back(Frame{FrameType::Config});
    return true;
  }
  Frame& top = frames_.back();
  switch (top.type) {
    case FrameType::Skip:
      // Inside a skipped value, only openings matter: each one deepens the count, and end() undoes
      // it. Scalars are dropped.
      if (opens) ++top.depth;
      return true;
    case FrameType::Providers:
      if (e.type != Event::Type::Object) return fail(jr::invalid_type(e.found(), kProviderStruct));
      // provider_ is reset for each entry; end() moves the finished entry into config.providers.
      provider_ = AiProviderConfig{};
      frames_.push_back(Frame{FrameType::Provider});
      return true;
    case FrameType::TextList:
      if (e.type != Event::Type::String) return fail(jr::invalid_type(e.found(), "a string"));
      config.fallback_chain.push_back(std::move(*e.s));
      return true;
    case FrameType::Config:
    case FrameType::Provider: {
      const int index = top.pending;
      // The pending key is used up by this value, so the next value needs its own key.
      top.pending = kNoField;
      if (index == kUnknownField) {
        // An unknown scalar is simply dropped. An unknown object or array opens a Skip frame at
        // depth 1, and its matching end closes that frame.
        if (opens) frames_.push_back(Frame{FrameType::Skip, kNoField, 0, {}, 1});
        return true;
      }
      const FieldRule& rule =
          top.type == FrameType::Config ? kConfigFields[static_cast<std::size_t>(index)]
                                        : kProviderFields[static_cast<std::size_t>(index)];
      return field_value(top, rule, index, e);
    }
  }
  return true;
}

bool ConfigReader::field_value(Frame& frame, const FieldRule& rule, int index, const Event& e) {
  const bool in_config = frame.type == FrameType::Config;
  // The field counts as present even if its type is wrong; the type error then stops the read.
  frame.seen |= 1u << index;
  switch (rule.kind) {
    case Kind::Text: {
      if (e.type != Event::Type::String) return fail(jr::invalid_type(e.found(), "a string"));
      std::string text = std::move(*e.s);
      if (in_config) {
        (index == 1 ? config.active : config.system_prompt) = std::move(text);
      } else {
        // This array follows kProviderFields indices 0 to 4, so index selects the member directly.
        std::string* target[] = {&provider_.name, &provider_.provider, &provider_.api_base, &provider_.api_key,
                                 &provider_.model};
        *target[index] = std::move(text);
      }
      return true;
    }
    case Kind::U32:
    case Kind::U64: {
      const std::uint64_t max =
          rule.kind == Kind::U32 ? std::numeric_limits<std::uint32_t>::max() : std::numeric_limits<std::uint64_t>::max();
      const std::string_view expected = expected_text(rule.kind);
      // Negative integers give "invalid value" and non-integers "invalid type". Values past the
      // limit also give "invalid value": for example, max_tokens 4294967296 is above the u32
      // maximum.
      if (e.type == Event::Type::Int) return fail(jr::invalid_value(e.found(), expected));
      if (e.type != Event::Type::Uint) return fail(jr::invalid_type(e.found(), expected));
      if (e.u > max) return fail(jr::invalid_value(e.found(), expected));
      // max_iterations is the only U64 field.
      if (in_config) config.max_iterations = e.u;
      else (index == 5 ? provider_.max_tokens : provider_.timeout_secs) = static_cast<std::uint32_t>(e.u);
      return true;
    }
    case Kind::F64:
      // Integers are taken as well, converted to the nearest double.
      if (e.type == Event::Type::Float) provider_.temperature = e.d;
      else if (e.type == Event::Type::Uint) provider_.temperature = static_cast<double>(e.u);
      else if (e.type == Event::Type::Int) provider_.temperature = static_cast<double>(e.i);
      else return fail(jr::invalid_type(e.found(), "f64"));
      return true;
    case Kind::Bool:
      if (e.type != Event::Type::Bool) return fail(jr::invalid_type(e.found(), "a boolean"));
      config.auto_approve = e.b;
      return true;
    case Kind::Providers:
    case Kind::TextList:
      if (e.type != Event::Type::Array) return fail(jr::invalid_type(e.found(), "a sequence"));
      // The array's elements reach value() through the new frame: objects for Providers, strings
      // for TextList.
      frames_.push_back(Frame{rule.kind == Kind::Providers ? FrameType::Providers : FrameType::TextList});
      return true;
  }
  return true;
}

bool ConfigReader::end() {
  Frame& top = frames_.back();
  switch (top.type) {
    case FrameType::Skip:
      // The count reaches zero at the end of the skipped value itself, so only that value's frame
      // is popped.
      if (--top.depth == 0) frames_.pop_back();
      return true;
    case FrameType::Providers:
    case FrameType::TextList:
      frames_.pop_back();
      return true;
    case FrameType::Provider:
      // The first unset bit names the missing field. Example: an entry lacking model (bit 4) and
      // timeout_secs (bit 7) is reported as missing model.
      for (std::size_t i = 0; i < kProviderFields.size(); ++i)
        if (!(top.seen & (1u << i))) return fail(jr::missing_field(kProviderFields[i].name));
      config.providers.push_back(std::move(provider_));
      frames_.pop_back();
      return true;
    case FrameType::Config:
      for (std::size_t i = 0; i < kConfigFields.size(); ++i)
        if (!(top.seen & (1u << i))) return fail(jr::missing_field(kConfigFields[i].name));
      frames_.pop_back();
      // The stack is empty again; done makes any later value an error.
      done = true;
      return true;
  }
  return true;
}

// Replays a parsed value as the same events the SAX parser sends. Strings are copied, since
// string() moves from what it is given.
bool walk(const json& v, ConfigReader& r) {
  switch (v.type()) {
    case json::value_t::null: return r.null();
    case json::value_t::boolean: return r.boolean(v.get<bool>());
    case json::value_t::number_integer: return r.number_integer(v.get<std::int64_t>());
    case json::value_t::number_unsigned: return r.number_unsigned(v.get<std::uint64_t>());
    case json::value_t::number_float: return r.number_float(v.get<double>(), {});
    case json::value_t::string: {
      std::string copy = v.get<std::string>();
      return r.string(copy);
    }
    case json::value_t::object: {
      if (!r.start_object(v.size())) return false;
      for (const auto& [k, x] : v.items()) {
        std::string key = k;
        if (!r.key(key)) return false;
        if (r.skipping_value()) {
          // value() never sees this skipped value, so the pending key is cleared here instead.
          r.skip_value();  // unknown field: never looked into
          continue;
        }
        if (!walk(x, r)) return false;
      }
      return r.end_object();
    }
    case json::value_t::array: {
      if (!r.start_array(v.size())) return false;
      for (const json& x : v)
        if (!walk(x, r)) return false;
      return r.end_array();
    }
    // Binary and any other type are reported as a byte array.
    default: {
      json::binary_t none;
      return r.binary(none);
    }
  }
}

}  // namespace

AiConfigRead read_ai_config_text(std::string_view text) {
  ConfigReader reader;
  // The reader keeps no nesting of its own (an unknown key's value is skipped by counting), so the
  // text's size bounds it.
  const std::optional<jr::TextStop> stop = jr::sax_parse_text(
      text, reader, {.max_depth = jr::kNoDepthLimit, .refuse_byte_order_mark = true});
  // Success needs both a parse that did not stop and a configuration object that has closed.
  if (!stop && reader.done) return {std::move(reader.config), {}};
  // The parser's fault text wins over the reader's; when neither holds a text, "syntax error" is
  // used.
  std::string error = stop && !stop->fault.empty() ? stop->fault : std::move(reader.error);
  if (error.empty()) error = "syntax error";
  // The position is the offset where the parse stopped, or the end of the text when it did not
  // stop.
  return {std::nullopt, jr::positioned(error, text, stop ? stop->offset : text.size())};
}

AiConfigRead read_ai_config_value(const json& value) {
  ConfigReader reader;
  // The walker ends in an incomplete config only through a reader error, so "syntax error" stays
  // as a fallback.
  if (walk(value, reader) && reader.done) return {std::move(reader.config), {}};
  if (reader.error.empty()) reader.error = "syntax error";
  return {std::nullopt, std::move(reader.error)};
}

}  // namespace vyr
