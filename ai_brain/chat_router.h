// The one way to a language model: one configured provider, the AI configuration and a list of chat
// messages in; one HTTP request out; the reply text back.
//
// Provider "google" (exactly) speaks Gemini's generateContent; every other value speaks OpenAI-style
// chat completions. One attempt, no retry, no fallback provider, no streaming, no pooling.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ai_brain/chat_message.h"
#include "ai_config/ai_brain_config.h"
#include "base/app_error.h"
#include "net/http_client.h"

namespace vyr {

// The log target of the router and the AI commands.
inline constexpr std::string_view kAiBrainTarget = "vyr_desktop::ai_brain";
// Eight asterisks: what stands in an error text or log line wherever the API key would, and what
// the configuration commands answer in place of every non-empty API key (a key sent back as exactly
// this keeps the key held in memory).
inline constexpr std::string_view API_KEY_MASK = "********";

// Sends messages to the provider with its time-out and returns the reply text unchanged, or an
// AppError of kind Network whose message is one of the adapter's texts ("Request timed out after
// {n}s", "Network error: {e}", "Chat completion failed (HTTP {s}): {body}", "Failed to parse
// response: {e}", "Response missing choices[0].message.content", "Failed to build HTTP client: {e}",
// and the Gemini adapter's own). At most 64 MiB of a reply is read: a longer one fails with the
// adapter's parse or status text and "reply larger than 64 MiB". The API key is replaced by
// API_KEY_MASK in every error text and log line; an error body is masked whole, then quoted at most
// 2,000 bytes long (cut on a character boundary, "…" after a cut). A successful reply is returned
// as the provider sent it. Reads only its arguments and takes no lock: callers copy the provider
// and the configuration and release the ai_config lock first. Blocks the calling thread for the
// request; safe to call from any number of threads at once.
AppResult<std::string> chat_with_provider(const AiProviderConfig& provider, const AiBrainConfig& config,
                                          const std::vector<ChatMessage>& messages);

// api_base without any trailing "/" (as many as there are; nothing else changes).
std::string_view trim_api_base(std::string_view api_base);

// Puts provider's API key on request, whose url has no query yet: for provider "google" (Gemini) as
// the query "?key={key, percent-escaped}", for every other provider as the header
// "Authorization: Bearer {key}" ahead of the headers already there.
void put_api_key(http::Request& request, const AiProviderConfig& provider);

// text with every occurrence of key, and of its percent-escaped form, replaced by API_KEY_MASK, in
// every spelling a JSON string may give either: each character as its own bytes, its short escape
// (\" \\ \/ \b \f \n \r \t) or \uXXXX with hex digits in either case (a surrogate pair beyond
// U+FFFF), in any mix. Leftmost first; where spellings of different lengths start at one place,
// the longest. An empty key changes nothing.
std::string mask_key_in_text(std::string text, std::string_view key);

}  // namespace vyr
