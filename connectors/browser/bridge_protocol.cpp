#include "connectors/browser/bridge_protocol.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "base/text.h"
#include "base/unicode.h"

namespace vyr::browser {

std::string request_line(const BridgeRequest& request) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["command"] = request.command;
  if (request.url) j["url"] = *request.url;
  if (request.selector) j["selector"] = *request.selector;
  if (request.text) j["text"] = *request.text;
  if (request.full_page) j["fullPage"] = *request.full_page;
  std::string line = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  line += '\n';
  return line;
}

// --- Reading ------------------------------------------------------------------------------------

namespace {

constexpr std::size_t kReadChunk = 8192;

Failure read_error(std::string_view what) { return Failure{"Read error: " + std::string(what)}; }

// Milliseconds left until deadline for poll, rounded up; 0 once it has passed.
int poll_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

}  // namespace

Result<std::string> ReplyReader::read_line(std::chrono::steady_clock::time_point deadline) {
  auto take = [&](std::size_t end) -> Result<std::string> {
    if (end > max_line_) return read_error("reply line too long");
    std::string line = pending_.substr(0, end);
    pending_.erase(0, end);
    scanned_ = 0;
    // Checked once over the whole line: a character may be split across reads.
    if (!is_valid_utf8(line)) return read_error("stream did not contain valid UTF-8");
    return line;
  };
  for (;;) {
    // Only bytes not looked at before are searched, so a long line costs one pass.
    if (const void* lf = std::memchr(pending_.data() + scanned_, '\n', pending_.size() - scanned_)) {
      return take(static_cast<std::size_t>(static_cast<const char*>(lf) - pending_.data()) + 1);
    }
    scanned_ = pending_.size();
    if (pending_.size() >= max_line_) return read_error("reply line too long");

    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, poll_ms(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return read_error(system_error_text(errno));
    }
    if (ready == 0) return read_error("timed out");

    const std::size_t old = pending_.size();
    pending_.resize(old + kReadChunk);
    const ssize_t n = ::read(fd_, pending_.data() + old, kReadChunk);
    const int err = errno;
    pending_.resize(old + static_cast<std::size_t>(n > 0 ? n : 0));
    if (n < 0) {
      if (err == EINTR || err == EAGAIN) continue;
      return read_error(system_error_text(err));
    }
    if (n == 0) return take(pending_.size());  // the end: what was gathered, possibly nothing
  }
}

// --- Parsing ------------------------------------------------------------------------------------

namespace {

// A cursor over the line that checks the JSON grammar without decoding anything, so that values we
// skip are judged by the grammar alone (nlohmann refuses 1e400 and "\ud800" while decoding them).
// Bytes of 0x80 and above are taken as they stand: the reader has checked the line's UTF-8.
struct Scanner {
  std::string_view s;
  std::size_t i = 0;

  bool at_end() const { return i >= s.size(); }
  char peek() const { return at_end() ? '\0' : s[i]; }
  void space() {
    while (!at_end() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  }
  bool eat(char c) {
    if (at_end() || s[i] != c) return false;
    ++i;
    return true;
  }
  static bool digit(char c) { return c >= '0' && c <= '9'; }
  static bool hex(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

  bool string() {
    if (!eat('"')) return false;
    while (!at_end()) {
      const auto c = static_cast<unsigned char>(s[i++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (at_end()) return false;
      const char e = s[i++];
      if (e == 'u') {
        for (int k = 0; k < 4; ++k) {
          if (at_end() || !hex(s[i++])) return false;
        }
      } else if (e == '\0' || !std::strchr("\"\\/bfnrt", e)) {
        return false;
      }
    }
    return false;
  }
  bool digits() {
    if (!digit(peek())) return false;
    while (digit(peek())) ++i;
    return true;
  }
  bool number() {
    eat('-');
    if (eat('0')) {
      if (digit(peek())) return false;
    } else if (!digits()) {
      return false;
    }
    if (eat('.') && !digits()) return false;
    if (peek() == 'e' || peek() == 'E') {
      ++i;
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    return true;
  }
  bool word(std::string_view w) {
    if (s.substr(i, w.size()) != w) return false;
    i += w.size();
    return true;
  }
  // An object's "key" : with the space around the colon.
  bool member_key() {
    space();
    if (!string()) return false;
    space();
    return eat(':');
  }
  // One whole value, nested ones included, without recursion: a deep reply cannot exhaust the stack.
  bool value() {
    std::vector<char> closers;
    for (;;) {
      space();
      const char c = peek();
      bool opened = false;
      if (c == '{' || c == '[') {
        ++i;
        space();
        const char closer = c == '{' ? '}' : ']';
        if (!eat(closer)) {
          closers.push_back(closer);
          if (closer == '}' && !member_key()) return false;
          opened = true;
        }
      } else if (c == '"') {
        if (!string()) return false;
      } else if (c == '-' || digit(c)) {
        if (!number()) return false;
      } else if (!word("true") && !word("false") && !word("null")) {
        return false;
      }
      if (opened) continue;
      // After a value: close what ends here, then go on after a comma.
      for (;;) {
        if (closers.empty()) return true;
        space();
        if (eat(',')) {
          if (closers.back() == '}' && !member_key()) return false;
          break;
        }
        if (!eat(closers.back())) return false;
        closers.pop_back();
      }
    }
  }
};

// The text of a JSON string token (quotes included). Without escapes its bytes are the text, which
// spares a copy of a long screenshot through the JSON library.
std::optional<std::string> string_text(std::string_view token) {
  const std::string_view inner = token.substr(1, token.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  json_read::TextLimits limits;
  limits.max_bytes = token.size();
  auto parsed = json_read::parse_json_text(token, limits);
  if (!parsed || !parsed.value().is_string()) return std::nullopt;
  return parsed.value().get<std::string>();
}

enum class Key { Success, Title, Url, BodyPreview, Screenshot, Error, Other };

Key key_of(std::string_view token) {
  static constexpr std::pair<std::string_view, Key> kKeys[] = {
      {"success", Key::Success},        {"title", Key::Title},
      {"url", Key::Url},                {"bodyPreview", Key::BodyPreview},
      {"screenshotBase64", Key::Screenshot}, {"error", Key::Error}};
  const std::optional<std::string> name = string_text(token);  // a lone surrogate names no known key
  if (!name) return Key::Other;
  for (const auto& [text, key] : kKeys) {
    if (*name == text) return key;
  }
  return Key::Other;
}

// The reply's values from a line whose grammar is unknown yet; nothing when it is no valid reply.
std::optional<BrowserResult> read_reply(std::string_view line) {
  Scanner sc{line};
  sc.space();
  if (!sc.eat('{')) return std::nullopt;
  BrowserResult result;
  bool seen[6] = {};
  sc.space();
  if (!sc.eat('}')) {
    for (;;) {
      sc.space();
      const std::size_t key_start = sc.i;
      if (!sc.string()) return std::nullopt;
      const Key key = key_of(line.substr(key_start, sc.i - key_start));
      sc.space();
      if (!sc.eat(':')) return std::nullopt;
      sc.space();
      const std::size_t value_start = sc.i;
      if (!sc.value()) return std::nullopt;
      const std::string_view token = line.substr(value_start, sc.i - value_start);
      if (key != Key::Other) {
        bool& was_seen = seen[static_cast<int>(key)];
        if (was_seen) return std::nullopt;
        was_seen = true;
        if (key == Key::Success) {
          if (token != "true" && token != "false") return std::nullopt;
          result.success = token == "true";
        } else if (token != "null") {
          if (token.front() != '"') return std::nullopt;
          std::optional<std::string> text = string_text(token);
          if (!text) return std::nullopt;
          switch (key) {
            case Key::Title: result.title = std::move(text); break;
            case Key::Url: result.url = std::move(text); break;
            case Key::BodyPreview: result.body_preview = std::move(text); break;
            case Key::Screenshot: result.screenshot_base64 = std::move(text); break;
            default: result.error = std::move(text); break;
          }
        }
      }
      sc.space();
      if (sc.eat(',')) continue;
      if (sc.eat('}')) break;
      return std::nullopt;
    }
  }
  sc.space();
  if (!sc.at_end() || !seen[static_cast<int>(Key::Success)]) return std::nullopt;
  return result;
}

}  // namespace

Result<BrowserResult> parse_reply(std::string_view line) {
  if (std::optional<BrowserResult> reply = read_reply(line)) return std::move(*reply);
  return Failure{"Parse error: " + std::string(trim_white_space(line))};
}

// --- Page scripts -------------------------------------------------------------------------------

std::string escape_js_single_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\'') {
      out += "\\'";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string build_extract_script(const std::optional<std::vector<std::string>>& selectors) {
  if (!selectors || selectors->empty()) return "document.body?.innerText?.slice(0, 5000) ?? ''";
  return "Array.from(document.querySelectorAll('" + escape_js_single_quoted(selectors->front()) +
         R"(')).map(el => el.innerText).join('\n'))";
}

}  // namespace vyr::browser
