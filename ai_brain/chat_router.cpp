#include "ai_brain/chat_router.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "base/log.h"
#include "base/text.h"

namespace vyr {

namespace {

using nlohmann::json;

// Provider "google" (exactly) speaks Gemini; every other value speaks OpenAI-style.
bool speaks_gemini(const AiProviderConfig& provider) { return provider.provider == "google"; }

// The texts that differ between the two adapters.
struct AdapterTexts {
  std::string_view timed_out;    // + "{n}s"
  std::string_view network;      // + "{error}"
  std::string_view status_error; // + "{s}): {body}"
  std::string_view status_warn;  // + "{s}): {body}"
  std::string_view parse;        // + "{error}"
  std::string_view missing;
  std::string_view succeeded;    // + "{n} chars returned"
};

constexpr AdapterTexts kOpenAiTexts{
    "Request timed out after ",
    "Network error: ",
    "Chat completion failed (HTTP ",
    "OpenAI-compatible chat failed (HTTP ",
    "Failed to parse response: ",
    "Response missing choices[0].message.content",
    "Chat completion succeeded: ",
};

constexpr AdapterTexts kGeminiTexts{
    "Gemini request timed out after ",
    "Gemini network error: ",
    "Gemini chat failed (HTTP ",
    "Gemini chat failed (HTTP ",
    "Failed to parse Gemini response: ",
    "Gemini response missing candidates[0].content.parts[0].text",
    "Gemini chat succeeded: ",
};

bool adds_system_prompt(const AiBrainConfig& config, const std::vector<ChatMessage>& messages) {
  if (config.system_prompt.empty()) return false;
  return messages.empty() || messages.front().role != "system";
}

json temperature_value(double t) { return std::isfinite(t) ? json(t) : json(nullptr); }

json text_parts(const std::string& text) {
  json part = json::object();
  part["text"] = text;
  json parts = json::array();
  parts.push_back(std::move(part));
  return parts;
}

std::string dump(const json& body) { return body.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string openai_body(const AiProviderConfig& p, const AiBrainConfig& config, const std::vector<ChatMessage>& messages) {
  json list = json::array();
  auto add = [&list](const std::string& role, const std::string& content) {
    json m = json::object();
    m["content"] = content;
    m["role"] = role;
    list.push_back(std::move(m));
  };
  if (adds_system_prompt(config, messages)) add("system", config.system_prompt);
  for (const ChatMessage& m : messages) add(m.role, m.content);
  json body = json::object();
  body["max_tokens"] = p.max_tokens;
  body["messages"] = std::move(list);
  body["model"] = p.model;
  body["stream"] = false;
  body["temperature"] = temperature_value(p.temperature);
  return dump(body);
}

std::string gemini_body(const AiProviderConfig& p, const AiBrainConfig& config, const std::vector<ChatMessage>& messages) {
  json contents = json::array();
  for (const ChatMessage& m : messages) {
    json turn = json::object();
    turn["parts"] = text_parts(m.content);
    turn["role"] = m.role == "assistant" ? "model" : "user";
    contents.push_back(std::move(turn));
  }
  json generation = json::object();
  generation["maxOutputTokens"] = p.max_tokens;
  generation["temperature"] = temperature_value(p.temperature);
  json body = json::object();
  body["contents"] = std::move(contents);
  body["generationConfig"] = std::move(generation);
  if (adds_system_prompt(config, messages)) {
    json instruction = json::object();
    instruction["parts"] = text_parts(config.system_prompt);
    body["systemInstruction"] = std::move(instruction);
  }
  return dump(body);
}

// The reply text at the path, or nothing when any step is missing or of another kind.
std::optional<std::string> openai_text(const json& root) {
  if (!root.is_object()) return std::nullopt;
  const auto choices = root.find("choices");
  if (choices == root.end() || !choices->is_array() || choices->empty()) return std::nullopt;
  const json& first = (*choices)[0];
  if (!first.is_object()) return std::nullopt;
  const auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return std::nullopt;
  const auto content = message->find("content");
  if (content == message->end() || !content->is_string()) return std::nullopt;
  return content->get<std::string>();
}

std::optional<std::string> gemini_text(const json& root) {
  if (!root.is_object()) return std::nullopt;
  const auto candidates = root.find("candidates");
  if (candidates == root.end() || !candidates->is_array() || candidates->empty()) return std::nullopt;
  const json& first = (*candidates)[0];
  if (!first.is_object()) return std::nullopt;
  const auto content = first.find("content");
  if (content == first.end() || !content->is_object()) return std::nullopt;
  const auto parts = content->find("parts");
  if (parts == content->end() || !parts->is_array() || parts->empty()) return std::nullopt;
  const json& part = (*parts)[0];
  if (!part.is_object()) return std::nullopt;
  const auto text = part.find("text");
  if (text == part.end() || !text->is_string()) return std::nullopt;
  return text->get<std::string>();
}

// The most of a reply that is read: the JSON parse's own bound. A longer reply is refused whole.
constexpr std::size_t kMaxReplyBytes = json_read::kTextMaxBytes;
constexpr std::string_view kReplyTooLarge = "reply larger than 64 MiB";
static_assert(kMaxReplyBytes == std::size_t{64} << 20, "kReplyTooLarge names the bound");

// The most of an error body that an answer or a log line quotes.
constexpr std::size_t kQuotedBodyBytes = 2000;

// The first kQuotedBodyBytes bytes of text, cut on a character boundary, with "…" after a cut;
// shorter text whole. Callers mask the key in the whole body first, so no cut leaves part of it.
std::string quote_reply_body(std::string_view text) {
  if (text.size() <= kQuotedBodyBytes) return std::string(text);
  return std::string(cut_utf8(text, kQuotedBodyBytes)) + "\u2026";
}

// One character of a secret: its bytes, and its code point when they are well-formed UTF-8 (an
// ill-formed byte stands for itself alone).
struct SecretChar {
  std::string_view raw;
  std::optional<char32_t> code;
};

std::vector<SecretChar> secret_chars(std::string_view secret) {
  std::vector<SecretChar> out;
  for (std::size_t at = 0; at < secret.size();) {
    const auto lead = static_cast<unsigned char>(secret[at]);
    const std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    const std::string_view c = secret.substr(at, len);
    if (c.size() == len && is_valid_utf8(c)) {
      char32_t code = len == 1 ? lead : lead & (0xFF >> (len + 1));
      for (std::size_t i = 1; i < len; ++i) code = (code << 6) | (static_cast<unsigned char>(c[i]) & 0x3F);
      out.push_back({c, code});
      at += len;
    } else {
      out.push_back({secret.substr(at, 1), std::nullopt});
      ++at;
    }
  }
  return out;
}

// The letter of JSON's two-character escape of c ("\n" for a line feed), or 0 when it has none.
char short_escape(char32_t c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    default: return 0;
  }
}

// The UTF-16 unit of the JSON escape "\uXXXX" (hex digits in either case) at text[at], or -1.
long unit_escape(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const char h = text[i];
    if (h >= '0' && h <= '9') {
      unit = unit * 16 + (h - '0');
    } else if ((h | 0x20) >= 'a' && (h | 0x20) <= 'f') {
      unit = unit * 16 + ((h | 0x20) - 'a' + 10);
    } else {
      return -1;
    }
  }
  return unit;
}

// Finds a secret however a JSON string spells it: each character as its own bytes, its short
// escape ("\"", "\\", "\/", "\b", "\f", "\n", "\r", "\t") or "\uXXXX" (a surrogate pair beyond U+FFFF),
// in any mix. One object serves one text at a time.
class SecretSpellings {
 public:
  explicit SecretSpellings(std::string_view secret) : chars_(secret_chars(secret)) {}

  // The end of the longest spelling of the whole secret that starts at text[at], or npos.
  std::size_t match_at(std::string_view text, std::size_t at) {
    now_.assign(1, at);
    for (const SecretChar& c : chars_) {
      next_.clear();
      for (const std::size_t from : now_) add_ends(text, from, c);
      if (next_.empty()) return std::string_view::npos;
      std::sort(next_.begin(), next_.end());
      next_.erase(std::unique(next_.begin(), next_.end()), next_.end());
      now_.swap(next_);
    }
    return now_.back();
  }

 private:
  // Adds to next_ the end of every spelling of c that starts at text[at].
  void add_ends(std::string_view text, std::size_t at, const SecretChar& c) {
    if (text.substr(at).starts_with(c.raw)) next_.push_back(at + c.raw.size());
    if (!c.code || at >= text.size() || text[at] != '\\') return;
    const char32_t code = *c.code;
    if (const char letter = short_escape(code); letter && at + 1 < text.size() && text[at + 1] == letter) {
      next_.push_back(at + 2);
    }
    if (code <= 0xFFFF) {
      if (unit_escape(text, at) == static_cast<long>(code)) next_.push_back(at + 6);
      return;
    }
    const char32_t v = code - 0x10000;
    if (unit_escape(text, at) == static_cast<long>(0xD800 + (v >> 10)) &&
        unit_escape(text, at + 6) == static_cast<long>(0xDC00 + (v & 0x3FF))) {
      next_.push_back(at + 12);
    }
  }

  std::vector<SecretChar> chars_;
  std::vector<std::size_t> now_, next_;  // the ends reached so far, reused between matches
};

// text with every spelling of secret (SecretSpellings, leftmost first, each the longest) replaced
// by API_KEY_MASK. secret is not empty.
std::string mask_spellings(std::string text, std::string_view secret) {
  SecretSpellings spellings(secret);
  // A spelling starts with the secret's first byte or with an escape's backslash.
  std::size_t first_at = text.find(secret.front()), escape_at = text.find('\\');
  const auto next_start = [&](std::size_t from) {
    if (first_at < from) first_at = text.find(secret.front(), from);
    if (escape_at < from) escape_at = text.find('\\', from);
    return std::min(first_at, escape_at);
  };
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = next_start(0); at != std::string::npos; at = next_start(at)) {
    const std::size_t end = spellings.match_at(text, at);
    if (end == std::string_view::npos) {
      ++at;
      continue;
    }
    out.append(text, copied, at - copied);
    out += API_KEY_MASK;
    copied = at = end;
  }
  if (copied == 0) return text;
  out.append(text, copied);
  return out;
}

// Sends the request and turns its outcome into the reply text or the adapter's error.
AppResult<std::string> exchange(const http::Request& request, const AiProviderConfig& p, const AdapterTexts& texts,
                                std::optional<std::string> (*reply_text)(const json&)) {
  auto fail = [&p](std::string message) { return AppError::network(mask_key_in_text(std::move(message), p.api_key)); };
  const http::Response response = http::perform(request);
  switch (response.outcome) {
    case http::Outcome::BuildFailure:
      return fail("Failed to build HTTP client: " + response.error);
    case http::Outcome::TimedOut:
      return fail(std::string(texts.timed_out) + std::to_string(p.timeout_secs) + "s");
    case http::Outcome::NetworkFailure:
      return fail(std::string(texts.network) + response.error);
    case http::Outcome::BodyFailure:
    case http::Outcome::Reply:
      break;
  }
  const bool success = response.status >= 200 && response.status <= 299;
  if (!success) {
    std::string body;
    if (response.outcome == http::Outcome::Reply) {
      body = quote_reply_body(mask_key_in_text(lossy_utf8(mask_key_in_text(response.body, p.api_key)), p.api_key));
    } else {
      body = response.body_too_long ? std::string(kReplyTooLarge) : std::string("Unknown error");
    }
    const std::string tail = std::to_string(response.status) + "): " + body;
    log::warn(kAiBrainTarget, std::string(texts.status_warn) + tail);
    return fail(std::string(texts.status_error) + tail);
  }
  if (response.outcome == http::Outcome::BodyFailure) {
    return fail(std::string(texts.parse) + (response.body_too_long ? std::string(kReplyTooLarge) : response.error));
  }
  // Our fault text only: the library's own would quote the body.
  Result<json> root = json_read::parse_json_text(response.body);
  if (!root) return fail(std::string(texts.parse) + root.error());
  std::optional<std::string> text = reply_text(root.value());
  if (!text) return fail(std::string(texts.missing));
  log::info(kAiBrainTarget, std::string(texts.succeeded) + std::to_string(text->size()) + " chars returned");
  return std::move(*text);
}

}  // namespace

std::string_view trim_api_base(std::string_view api_base) {
  while (!api_base.empty() && api_base.back() == '/') api_base.remove_suffix(1);
  return api_base;
}

void put_api_key(http::Request& request, const AiProviderConfig& provider) {
  if (speaks_gemini(provider)) {
    request.url += "?key=" + http::escape(provider.api_key);
  } else {
    request.headers.insert(request.headers.begin(), {"Authorization", "Bearer " + provider.api_key});
  }
}

std::string mask_key_in_text(std::string text, std::string_view key) {
  if (key.empty()) return text;
  text = mask_spellings(std::move(text), key);
  const std::string escaped = http::escape(key);
  if (!escaped.empty() && escaped != key) text = mask_spellings(std::move(text), escaped);
  return text;
}

AppResult<std::string> chat_with_provider(const AiProviderConfig& provider, const AiBrainConfig& config,
                                          const std::vector<ChatMessage>& messages) {
  const bool gemini = speaks_gemini(provider);
  log::debug(kAiBrainTarget, std::string(gemini ? "Routing chat to Gemini adapter: " : "Routing chat to OpenAI-compatible adapter: ") +
                                 provider.name);
  const std::string base(trim_api_base(provider.api_base));
  http::Request request;
  request.method = http::Method::Post;
  request.timeout_secs = provider.timeout_secs;
  request.max_body_bytes = kMaxReplyBytes;
  if (gemini) {
    request.url = base + "/models/" + http::escape(provider.model) + ":generateContent";
    request.headers = {{"Content-Type", "application/json"}};
    put_api_key(request, provider);
    request.body = gemini_body(provider, config, messages);
    return exchange(request, provider, kGeminiTexts, &gemini_text);
  }
  request.url = base + "/chat/completions";
  request.headers = {{"Content-Type", "application/json"}};
  put_api_key(request, provider);
  request.body = openai_body(provider, config, messages);
  return exchange(request, provider, kOpenAiTexts, &openai_text);
}

}  // namespace vyr
