#include "ai_brain/chat_router.h"

#include <cmath>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/text.h"

namespace vyr {

namespace {

using nlohmann::json;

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

// Sends the request and turns its outcome into the reply text or the adapter's error.
AppResult<std::string> exchange(const http::Request& request, const AiProviderConfig& p, const AdapterTexts& texts,
                                std::optional<std::string> (*reply_text)(const json&)) {
  auto fail = [&p](std::string message) { return AppError::network(mask_api_key(std::move(message), p.api_key)); };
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
      body = quote_reply_body(mask_api_key(lossy_utf8(mask_api_key(response.body, p.api_key)), p.api_key));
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

std::string mask_api_key(std::string text, std::string_view key) {
  if (key.empty()) return text;
  auto replace_all = [&text](std::string_view needle) {
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + kMaskedKey.size())) {
      text.replace(at, needle.size(), kMaskedKey);
    }
  };
  replace_all(key);
  const std::string escaped = http::escape(key);
  if (!escaped.empty() && escaped != key) replace_all(escaped);
  return text;
}

AppResult<std::string> chat_with_provider(const AiProviderConfig& provider, const AiBrainConfig& config,
                                          const std::vector<ChatMessage>& messages) {
  const bool gemini = provider.provider == "google";
  log::debug(kAiBrainTarget, std::string(gemini ? "Routing chat to Gemini adapter: " : "Routing chat to OpenAI-compatible adapter: ") +
                                 provider.name);
  const std::string base(trim_api_base(provider.api_base));
  http::Request request;
  request.method = http::Method::Post;
  request.timeout_secs = provider.timeout_secs;
  request.max_body_bytes = kMaxReplyBytes;
  if (gemini) {
    request.url = base + "/models/" + http::escape(provider.model) + ":generateContent?key=" + http::escape(provider.api_key);
    request.headers = {{"Content-Type", "application/json"}};
    request.body = gemini_body(provider, config, messages);
    return exchange(request, provider, kGeminiTexts, &gemini_text);
  }
  request.url = base + "/chat/completions";
  request.headers = {{"Authorization", "Bearer " + provider.api_key}, {"Content-Type", "application/json"}};
  request.body = openai_body(provider, config, messages);
  return exchange(request, provider, kOpenAiTexts, &openai_text);
}

}  // namespace vyr
