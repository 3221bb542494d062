// Writing JSON: the one "optional value or null" conversion (header-only, on nlohmann-json), and the
// compact re-writer of checked JSON text (link vyr_json).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vyr {

// The JSON form of *value, or null when value is empty. Json is nlohmann::json (the default) or
// nlohmann::ordered_json: `j["pid"] = or_null<nlohmann::ordered_json>(s.pid);`. T is anything Json
// can be built from. Pure; any thread.
template <class Json = nlohmann::json, class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Appends the JSON text of one value, fed as the parser's events (json_read::sax_parse_text, or
// forwarded one by one), to out: exactly what dump(-1, ' ', false, replace) gives for an
// ordered_json parsed from the same text, but without building that value. So there is no white
// space; keys keep the order the text had them, and a key given twice in one object keeps the
// place of its first and the value of its last; a string escapes only '"', '\\' and the control
// characters; numbers are written as the library writes them. The writer checks nothing: strings
// must be valid UTF-8 (as the parser hands them) and the events those of one well-formed value.
// Its own bookkeeping costs one small record per open array or object and per key of the objects
// still open. Every event answers true. One thread at a time.
class CompactJsonWriter final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit CompactJsonWriter(std::string& out) : out_(out) {}

  bool null() override;
  bool boolean(bool value) override;
  bool number_integer(number_integer_t value) override;
  bool number_unsigned(number_unsigned_t value) override;
  bool number_float(number_float_t value, const string_t& text) override;
  bool string(string_t& value) override;
  bool binary(binary_t& value) override;  // never sent by the JSON parser; written as the library would
  bool start_object(std::size_t elements) override;
  bool key(string_t& value) override;
  bool end_object() override;
  bool start_array(std::size_t elements) override;
  bool end_array() override;
  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& ex) override;

 private:
  // One array or object still open: where its text starts, whether it holds anything yet, and, for
  // an object, where each of its members starts (at the key's quote) and where its value starts.
  struct Member {
    std::size_t start;
    std::size_t value;
  };
  struct Open {
    bool object = false;
    bool empty = true;
    std::size_t start = 0;
    std::vector<Member> members;
  };

  void before_value();
  void open(bool object);
  // Re-writes the object at open_[depth_ - 1] when one of its keys came twice.
  void fold_repeated_keys();

  std::string& out_;
  std::vector<Open> open_;  // the first depth_ are open; the rest keep their buffers for reuse
  std::size_t depth_ = 0;
  std::vector<std::string_view> keys_;  // scratch for fold_repeated_keys
};

// Appends text as a JSON string the way the library's dump writes one (valid UTF-8 assumed): in
// quotes, with '"', '\\' and the control characters escaped, the rest as it is.
void append_json_string(std::string& out, std::string_view text);

}  // namespace vyr
