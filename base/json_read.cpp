/*
 * Parses outside JSON text and reads parsed values, wording every fault itself. run_parse checks
 * the byte and byte-order-mark limits, then drives the library's SAX parser over TrackingIterators
 * whose advances update one shared read count. A Guard sits between parser and handler, bounding
 * nesting with that count and turning a syntax complaint into a TextStop. The handler is either
 * the caller's JsonSax or a DomBuilder that assembles a value by moving strings. positioned then
 * turns an offset into a line and column, and the read_* functions name found values with found()
 * for their ReadError texts.
 */
#include "base/json_read.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

#include "base/text.h"

namespace vyr::json_read {
namespace {

using nlohmann::json;

// Unsigned storage is checked first because the library also counts it as integer. A parsed
// non-negative number is stored unsigned, so the signed branch sees negatives and values built in
// code: -1 read as u64 throws "invalid value: integer `-1`, expected u64".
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

// Our own words for the parser's complaint. Its message quotes the token last read (the input)
// as "; last read: '{token}'"; that part is cut out before the message is looked at.
std::string syntax_text(const nlohmann::detail::exception& ex, const std::string& last_token) {
  // Known by its exception type, before any wording is looked at.
  if (dynamic_cast<const json::out_of_range*>(&ex)) return "number out of range";
  std::string what = ex.what();
  // Cutting the quoted token keeps input text out of the matching, and so out of every answer.
  const std::string quoted = "; last read: '" + last_token + "'";
  if (const std::size_t at = what.find(quoted); at != std::string::npos) what.erase(at, quoted.size());
  auto has = [&](std::string_view s) { return what.find(s) != std::string_view::npos; };
  // Must come before "expected end of input", which it contains; otherwise a premature end would
  // read as trailing characters.
  if (has("unexpected end of input")) return "EOF while parsing a value";
  if (has("expected end of input")) return "trailing characters";
  if (has("control character")) return "control character (\\u0000-\\u001F) found while parsing a string";
  if (has("invalid string")) return "invalid string";
  if (has("invalid number")) return "invalid number";
  if (has("invalid literal")) return "expected value";
  return "syntax error";
}

// A char iterator that records how far the parser has read.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // Every copy shares the reached counter, so after the parser stops, the counter holds how many
  // characters it took, whichever copy it advanced.
  TrackingIterator(const char* at, const char* base, std::size_t* reached) : at_(at), base_(base), reached_(reached) {}
  reference operator*() const { return *at_; }
  TrackingIterator& operator++() {
    ++at_;
    *reached_ = static_cast<std::size_t>(at_ - base_);
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  // Equality looks at position only, which is all the parser needs to find the end.
  bool operator==(const TrackingIterator& other) const { return at_ == other.at_; }
  bool operator!=(const TrackingIterator& other) const { return at_ != other.at_; }

 private:
  const char* at_;
  const char* base_;
  std::size_t* reached_;
};

// Stands between the parser and a handler: bounds the nesting and turns a syntax fault into ours.
template <class Handler>
class Guard {
 public:
  // reached is held by reference, so deeper() sees the iterator's latest count.
  Guard(Handler& inner, std::size_t max_depth, const std::size_t& reached)
      : inner_(inner), max_depth_(max_depth), reached_(reached) {}

  std::optional<TextStop> stop;

  bool null() { return inner_.null(); }
  bool boolean(bool v) { return inner_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return inner_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return inner_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) { return inner_.number_float(v, s); }
  bool string(json::string_t& v) { return inner_.string(v); }
  bool binary(json::binary_t& v) { return inner_.binary(v); }
  // The level is counted before the inner handler hears of it, so a refused level never reaches
  // that handler.
  bool start_object(std::size_t n) { return deeper() && inner_.start_object(n); }
  bool key(json::string_t& k) { return inner_.key(k); }
  bool end_object() {
    --depth_;
    return inner_.end_object();
  }
  bool start_array(std::size_t n) { return deeper() && inner_.start_array(n); }
  bool end_array() {
    --depth_;
    return inner_.end_array();
  }
  // Records our own text with the parser's position; answering false ends the parse, so the inner
  // handler's parse_error is never called.
  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& ex) {
    stop = TextStop{syntax_text(ex, last_token), position};
    return false;
  }

 private:
  bool deeper() {
    if (++depth_ <= max_depth_) return true;
    // With max_depth 2, the third '[' of "[[[" raises depth to 3 and stops the parse at offset 3,
    // marked too_deep.
    stop = TextStop{"nesting deeper than " + std::to_string(max_depth_) + " levels", reached_, true};
    return false;
  }

  Handler& inner_;
  const std::size_t max_depth_;
  const std::size_t& reached_;
  std::size_t depth_ = 0;
};

// Builds the value as the library's DOM parser does, but takes each string (the lexer's buffer) by
// move instead of copying it.
class DomBuilder {
 public:
  // Values are written straight into root, which the caller owns.
  explicit DomBuilder(json& root) : root_(root) {}

  bool null() { return place(nullptr); }
  bool boolean(bool v) { return place(v); }
  bool number_integer(json::number_integer_t v) { return place(v); }
  bool number_unsigned(json::number_unsigned_t v) { return place(v); }
  bool number_float(json::number_float_t v, const json::string_t&) { return place(v); }
  bool string(json::string_t& v) { return place(std::move(v)); }
  bool binary(json::binary_t& v) { return place(json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool key(json::string_t& k) {
    // operator[] finds an existing key or inserts null; put() then overwrites the slot, so a
    // repeated key keeps its last value.
    slot_ = &open_.back()->get_ref<json::object_t&>()[std::move(k)];  // a repeated key: the last value stays
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_array() { return close(); }

 private:
  // Puts v where the text has it: the root, the next element of the open array, or the slot of the
  // key just read.
  json* put(json&& v) {
    // No container is open yet, so v is the whole value.
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    // An open object takes v in the slot set by the last key().
    json& parent = *open_.back();
    if (parent.is_array()) {
      auto& array = parent.get_ref<json::array_t&>();
      array.push_back(std::move(v));
      // This pointer stays valid while kept in open_, because the parent array gains no element
      // until the child closes.
      return &array.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  bool place(json&& v) {
    put(std::move(v));
    return true;
  }
  bool open(json::value_t kind) {
    // A new container is placed like any value, then pushed so that later values go inside it
    // until its end event pops it.
    open_.push_back(put(json(kind)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  json& root_;
  std::vector<json*> open_;  // the arrays and objects still open, outermost first
  json* slot_ = nullptr;
};

template <class Handler>
std::optional<TextStop> run_parse(std::string_view text, Handler& handler, const TextLimits& limits) {
  // The offset points just past the allowed length.
  if (text.size() > limits.max_bytes)
    return TextStop{"text longer than " + std::to_string(limits.max_bytes) + " bytes", limits.max_bytes + 1};
  // A leading byte-order mark is refused as if the first character held no value.
  if (limits.refuse_byte_order_mark && text.substr(0, 3) == "\xEF\xBB\xBF") return TextStop{"expected value", 1};
  std::size_t reached = 0;
  Guard<Handler> guard(handler, limits.max_depth, reached);
  // Both ends share reached, so the count follows whichever copy the parser advances.
  const TrackingIterator first(text.data(), text.data(), &reached);
  const TrackingIterator last(text.data() + text.size(), text.data(), &reached);
  bool ok = false;
  try {
    // Strict mode makes any non-whitespace after the value a fault; comments are not skipped.
    ok = json::sax_parse(first, last, &guard, nlohmann::detail::input_format_t::json, true, false);
  } catch (const json::exception&) {  // reported through parse_error() in practice; never let one escape
    return TextStop{"syntax error", reached};
  }
  if (ok) return std::nullopt;
  // A syntax or limit fault recorded by the Guard.
  if (guard.stop) return std::move(guard.stop);
  // No Guard fault, so the handler itself refused; its reason stays with it.
  return TextStop{{}, reached};
}

}  // namespace

std::optional<TextStop> sax_parse_text(std::string_view text, JsonSax& handler, const TextLimits& limits) {
  return run_parse(text, handler, limits);
}

std::string positioned(std::string_view fault, std::string_view text, std::size_t offset) {
  const std::size_t end = std::min(offset == 0 ? 0 : offset - 1, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return with_position(fault, line, end - line_start + 1);
}

std::optional<TextStop> parse_json_value(std::string_view text, json& value, const TextLimits& limits) {
  DomBuilder builder(value);
  return run_parse(text, builder, limits);
}

Result<json> parse_json_text(std::string_view text, const TextLimits& limits) {
  json value;
  std::optional<TextStop> stop = parse_json_value(text, value, limits);
  if (!stop) return value;
  // An empty fault from a handler refusal is worded "syntax error".
  return Failure{positioned(stop->fault.empty() ? "syntax error" : stop->fault, text, stop->offset)};
}

bool nests_deeper_than(const json& value, std::size_t max_depth) {
  // A scalar has no levels at all.
  if (!value.is_structured()) return false;
  // Any array or object is one level, already more than zero.
  if (max_depth == 0) return true;
  std::vector<std::pair<json::const_iterator, json::const_iterator>> open;  // one per open level
  open.emplace_back(value.cbegin(), value.cend());
  while (!open.empty()) {
    auto& [next, end] = open.back();
    if (next == end) {
      open.pop_back();
      continue;
    }
    const json& child = *next++;
    if (!child.is_structured()) continue;
    // open.size() is the level of the container being walked, so a structured child would sit one
    // deeper: with max_depth 1, [[1]] answers true at its inner array, while [1] finishes and
    // answers false.
    if (open.size() == max_depth) return true;
    open.emplace_back(child.cbegin(), child.cend());
  }
  return false;
}

std::string double_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest round-trip digits come in scientific form ("-1.25e+02"); lay them out positionally.
  char buf[64];
  // -125.0 gives "-1.25e+02": the sign is split off, digits become "125", and the exponent 2 puts
  // 3 digits before the point.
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
  // stoi reads the signed exponent text, "+02" or "-07".
  const int exponent = std::stoi(std::string(sci.substr(e + 1)));
  const long point = static_cast<long>(exponent) + 1;  // digits before the decimal point
  const long count = static_cast<long>(digits.size());
  // 1e-7 gives digits "1" and point -6, so six zeros follow "0." to give "0.0000001".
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
    // Left to fall through to the final answer.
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
  // On a wrong kind, a string found is named or hidden as the caller asks.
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
// The range check up front means the narrowing cast keeps the value unchanged; 70000 read as u16
// throws invalid value.
std::uint32_t read_u32(const json& value) {
  return static_cast<std::uint32_t>(read_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32"));
}
std::uint16_t read_u16(const json& value) {
  return static_cast<std::uint16_t>(read_unsigned(value, std::numeric_limits<std::uint16_t>::max(), "u16"));
}

double read_f64(const json& value) {
  // Unsigned is tested before integer because the library counts unsigned as integer too; reading
  // it as int64 would change values above the int64 range.
  if (value.is_number_float()) return value.get<double>();
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  throw ReadError(invalid_type(found(value, StringContent::Shown), "f64"));
}

std::vector<std::string> read_string_list(const json& value, StringContent strings) {
  if (!value.is_array()) throw ReadError(invalid_type(found(value, strings), "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.size());
  // The first non-string element throws, and nothing is returned.
  for (const json& element : value) out.push_back(read_string(element, strings));
  return out;
}

const json* find_member(const json& value, std::string_view key) {
  // A non-object answers absent rather than throwing, as lenient look-ups require.
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::vector<std::string> lenient_string_list(const json& value, std::string_view key) {
  std::vector<std::string> out;
  const json* member = find_member(value, key);
  // A missing member or one that is not an array yields the empty list.
  if (!member || !member->is_array()) return out;
  for (const json& element : *member) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

// The returned reference points into value and lives only as long as value does.
const json::object_t& read_object(const json& value, std::string_view expected, StringContent strings) {
  if (!value.is_object()) throw ReadError(invalid_type(found(value, strings), expected));
  return value.get_ref<const json::object_t&>();
}

}  // namespace vyr::json_read
