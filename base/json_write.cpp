/*
 * Re-writes a stream of parser events as compact JSON text appended to a caller's string. Each
 * value event first calls before_value to place the separating comma. open_ keeps one record per
 * open array or object, reused across depths, holding where its text began and, for objects, where
 * each key and value start. When an object closes with more than one member, fold_repeated_keys
 * compares the recorded key texts and re-writes that object's text from its opening brace only if
 * some key repeats. Strings go through append_json_string, floats and binary through the library's
 * own dump.
 */
#include "base/json_write.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>

namespace vyr {
namespace {

template <class Integer>
void append_integer(std::string& out, Integer value) {
  // Room for any 64-bit integer, which takes at most 20 characters with its sign; the ptr that
  // to_chars returns marks the end of the digits.
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t plain = 0;  // start of the run of bytes copied as they are
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes from 0x20 up, UTF-8 and DEL included, stay in the plain run and are copied later in
    // one append.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flush the plain run before this byte, then restart the run just after it.
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escaped, sizeof escaped);
      }
    }
  }
  // The run after the last escaped byte, or the whole text when nothing needed escaping.
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}

void CompactJsonWriter::before_value() {
  // A value at depth zero is the top-level one and needs no separator.
  if (depth_ == 0) return;
  Open& parent = open_[depth_ - 1];
  if (parent.object) return;  // the key wrote what goes before the value
  // Array elements after the first are preceded by a comma.
  if (!parent.empty) out_ += ',';
  parent.empty = false;
}

void CompactJsonWriter::open(bool object) {
  before_value();
  // Records beyond depth_ are kept, so their members vectors keep their capacity for the next
  // object at that depth.
  if (open_.size() == depth_) open_.emplace_back();
  Open& o = open_[depth_++];
  o.object = object;
  o.empty = true;
  // The offset of the opening bracket, where fold_repeated_keys restarts the object's text.
  o.start = out_.size();
  o.members.clear();
  out_ += object ? '{' : '[';
}

bool CompactJsonWriter::null() {
  before_value();
  out_ += "null";
  return true;
}

bool CompactJsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return true;
}

bool CompactJsonWriter::number_integer(number_integer_t value) {
  before_value();
  append_integer(out_, value);
  return true;
}

bool CompactJsonWriter::number_unsigned(number_unsigned_t value) {
  before_value();
  append_integer(out_, value);
  return true;
}

bool CompactJsonWriter::number_float(number_float_t value, const string_t&) {
  before_value();
  out_ += nlohmann::json(value).dump();  // the library's own digits ("2.0", "1e+21", "null" for non-finite)
  return true;
}

bool CompactJsonWriter::string(string_t& value) {
  before_value();
  append_json_string(out_, value);
  return true;
}

bool CompactJsonWriter::binary(binary_t& value) {
  before_value();
  out_ += nlohmann::json::binary(value).dump();
  return true;
}

bool CompactJsonWriter::start_object(std::size_t) {
  open(true);
  return true;
}

bool CompactJsonWriter::key(string_t& value) {
  // Keys come only inside an object, so open_[depth_ - 1] is that object; the key, not
  // before_value, writes the comma between members.
  Open& o = open_[depth_ - 1];
  if (!o.empty) out_ += ',';
  o.empty = false;
  const std::size_t start = out_.size();
  append_json_string(out_, value);
  out_ += ':';
  // start is the key's opening quote and value the byte after the colon, so the recorded key text
  // includes quotes and colon.
  o.members.push_back({start, out_.size()});
  return true;
}

bool CompactJsonWriter::end_object() {
  // Nested objects were folded when they closed, so their text is final here; a single member
  // cannot repeat.
  if (open_[depth_ - 1].members.size() > 1) fold_repeated_keys();
  out_ += '}';
  --depth_;
  return true;
}

bool CompactJsonWriter::start_array(std::size_t) {
  open(false);
  return true;
}

bool CompactJsonWriter::end_array() {
  out_ += ']';
  --depth_;
  return true;
}

// Answering false makes the library's parser stop at the error.
bool CompactJsonWriter::parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

void CompactJsonWriter::fold_repeated_keys() {
  Open& o = open_[depth_ - 1];
  const std::vector<Member>& members = o.members;
  // A key's text, quotes and colon included: equal texts are equal keys.
  const auto key_of = [&](const Member& m) { return std::string_view(out_).substr(m.start, m.value - m.start); };
  keys_.clear();
  for (const Member& m : members) keys_.push_back(key_of(m));
  // Sorting the key views puts equal keys side by side, so one adjacent_find pass detects any
  // repeat before a map is built.
  std::sort(keys_.begin(), keys_.end());
  if (std::adjacent_find(keys_.begin(), keys_.end()) == keys_.end()) return;

  // The members' texts end one byte (the comma) before the next member; the last ends here.
  const auto text_of = [&](std::size_t i) {
    // Example: for {"a":1,"b":2}, the first member's text runs from its quote up to the comma
    // before "b", giving "a":1.
    const std::size_t end = i + 1 < members.size() ? members[i + 1].start - 1 : out_.size();
    return std::string_view(out_).substr(members[i].start, end - members[i].start);
  };
  std::unordered_map<std::string_view, std::size_t> last;  // key → its last member
  // Later members overwrite earlier entries, so each key maps to the index of its last member.
  for (std::size_t i = 0; i < members.size(); ++i) last[key_of(members[i])] = i;
  std::string folded = "{";
  for (const Member& m : members) {
    // The first member with a key takes the text of that key's last member, and erasing the entry
    // makes later members with that key skip: {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
    const auto it = last.find(key_of(m));
    if (it == last.end()) continue;  // written at its first place already
    if (folded.size() > 1) folded += ',';
    folded += text_of(it->second);
    last.erase(it);
  }
  // folded is built in its own string because the views it copies point into out_; truncating out_
  // only afterwards keeps them valid while they are read.
  out_.resize(o.start);
  out_ += folded;
  o.members.clear();  // the object is closed next; its members are no longer looked at
}

}  // namespace vyr
