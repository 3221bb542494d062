#include "base/json_read.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/text.h"

namespace vyr::json_read {
namespace {

using nlohmann::json;

std::uint64_t read_unsigned(const json& value, std::uint64_t max, std::string_view expected) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > max) throw ReadError(invalid_value(found_unsigned(v), expected));
    return v;
  }
  if (value.is_number_integer()) {  // signed storage: a value built in code, or a negative one
    const auto v = value.get<std::int64_t>();
    if (v < 0 || static_cast<std::uint64_t>(v) > max) throw ReadError(invalid_value(found_integer(v), expected));
    return static_cast<std::uint64_t>(v);
  }
  throw ReadError(invalid_type(found(value, StringContent::Shown), expected));
}

}  // namespace

std::string double_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest round-trip digits come in scientific form ("-1.25e+02"); lay them out positionally.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  std::string text;
  if (!mantissa.empty() && mantissa.front() == '-') {
    text += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits += c;
  }
  const int exponent = std::stoi(std::string(sci.substr(e + 1)));
  const long point = static_cast<long>(exponent) + 1;  // digits before the decimal point
  const long count = static_cast<long>(digits.size());
  if (point <= 0) {
    text += "0.";
    text.append(static_cast<std::size_t>(-point), '0');
    text += digits;
  } else if (point >= count) {
    text += digits;
    text.append(static_cast<std::size_t>(point - count), '0');
    text += ".0";
  } else {
    text += digits.substr(0, static_cast<std::size_t>(point));
    text += '.';
    text += digits.substr(static_cast<std::size_t>(point));
  }
  return text;
}

std::string found_bool(bool value) { return value ? "boolean `true`" : "boolean `false`"; }
std::string found_integer(std::int64_t value) { return "integer `" + std::to_string(value) + "`"; }
std::string found_unsigned(std::uint64_t value) { return "integer `" + std::to_string(value) + "`"; }
std::string found_float(double value) { return "floating point `" + double_text(value) + "`"; }

std::string found_string(std::string_view value, StringContent strings) {
  if (strings == StringContent::Hidden) return "string";
  return "string " + debug_quote(lossy_utf8(value));
}

std::string found(const json& value, StringContent strings) {
  switch (value.type()) {
    case json::value_t::null: return std::string(kFoundNull);
    case json::value_t::boolean: return found_bool(value.get<bool>());
    case json::value_t::number_integer: return found_integer(value.get<std::int64_t>());
    case json::value_t::number_unsigned: return found_unsigned(value.get<std::uint64_t>());
    case json::value_t::number_float: return found_float(value.get<double>());
    case json::value_t::string: return found_string(value.get_ref<const std::string&>(), strings);
    case json::value_t::array: return std::string(kFoundSequence);
    case json::value_t::object: return std::string(kFoundMap);
    case json::value_t::binary: return "byte array";
    case json::value_t::discarded: break;
  }
  return "discarded value";
}

std::string invalid_type(std::string_view found_text, std::string_view expected) {
  std::string out = "invalid type: ";
  out += found_text;
  out += ", expected ";
  out += expected;
  return out;
}

std::string invalid_value(std::string_view found_text, std::string_view expected) {
  std::string out = "invalid value: ";
  out += found_text;
  out += ", expected ";
  out += expected;
  return out;
}

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }
std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }

std::string with_position(std::string_view text, std::size_t line, std::size_t column) {
  return std::string(text) + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string read_string(const json& value, StringContent strings) {
  if (!value.is_string()) throw ReadError(invalid_type(found(value, strings), "a string"));
  return value.get<std::string>();
}

bool read_bool(const json& value) {
  if (!value.is_boolean()) throw ReadError(invalid_type(found(value, StringContent::Shown), "a boolean"));
  return value.get<bool>();
}

std::uint64_t read_u64(const json& value) {
  return read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64");
}
std::uint32_t read_u32(const json& value) {
  return static_cast<std::uint32_t>(read_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32"));
}
std::uint16_t read_u16(const json& value) {
  return static_cast<std::uint16_t>(read_unsigned(value, std::numeric_limits<std::uint16_t>::max(), "u16"));
}

double read_f64(const json& value) {
  if (value.is_number_float()) return value.get<double>();
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  throw ReadError(invalid_type(found(value, StringContent::Shown), "f64"));
}

std::vector<std::string> read_string_list(const json& value, StringContent strings) {
  if (!value.is_array()) throw ReadError(invalid_type(found(value, strings), "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const json& element : value) out.push_back(read_string(element, strings));
  return out;
}

const json::object_t& read_object(const json& value, std::string_view expected, StringContent strings) {
  if (!value.is_object()) throw ReadError(invalid_type(found(value, strings), expected));
  return value.get_ref<const json::object_t&>();
}

}  // namespace vyr::json_read
