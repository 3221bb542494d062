// The line protocol spoken with the browser bridge: the request lines we write, the reply lines we
// read and how a reply line becomes a BrowserResult. Pure functions and one reader; no process here.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/browser/browser_result.h"
#include "base/result.h"

namespace vyr::browser {

// One request. Keys are written in this order; an absent value is left out (never written as null).
struct BridgeRequest {
  std::string command;                  // launch, goto, click, fill, evaluate, screenshot
  std::optional<std::string> url;       // goto
  std::optional<std::string> selector;  // click, fill
  std::optional<std::string> text;      // fill (the text to type), evaluate (the page script)
  std::optional<bool> full_page;        // screenshot, written as "fullPage"
};

// The request as one line: compact JSON, raw UTF-8 (an ill-formed byte becomes U+FFFD), one LF.
std::string request_line(const BridgeRequest& request);

// A reply line is refused past this many bytes: a runaway bridge must not exhaust our memory.
inline constexpr std::size_t kMaxReplyLine = std::size_t{256} << 20;

// Reads a bridge's replies from a pipe, one line at a time, 8 KiB per read. Bytes read beyond the
// last line returned stay here, so one reader serves one series of exchanges and is then dropped.
// Does not own fd. Not thread-safe.
class ReplyReader {
 public:
  explicit ReplyReader(int fd, std::size_t max_line = kMaxReplyLine) : fd_(fd), max_line_(max_line) {}

  // The next line with its LF; at the end of the stream, what was gathered without one (possibly
  // nothing). Fails with "Read error: " and "timed out" once deadline passes, "reply line too long"
  // past max_line bytes, "stream did not contain valid UTF-8" for an ill-formed line, else the
  // system's error text. EINTR is retried.
  Result<std::string> read_line(std::chrono::steady_clock::time_point deadline);

 private:
  int fd_;
  std::size_t max_line_;
  std::string pending_;      // bytes read and not yet returned
  std::size_t scanned_ = 0;  // how much of pending_ holds no LF
};

// Parses one reply line. The line must be exactly one JSON object with only space, TAB, CR or LF
// around it; "success" must be a boolean; "title", "url", "bodyPreview", "screenshotBase64" and
// "error" must be strings or null (null meaning absent), each given at most once; other keys are
// skipped whatever they hold (a repeated one too, a number out of double range, a lone surrogate).
// A refused line gives "Parse error: " and the line trimmed of white space (never the parser's
// words); an empty line gives "Parse error: ".
Result<BrowserResult> parse_reply(std::string_view line);

// The page script of an extraction: the default script (document.body's text, first 5000 units)
// without a list or with an empty one; else the querySelectorAll script for the first selector,
// escaped into its single-quoted literal (further selectors are ignored).
std::string build_extract_script(const std::optional<std::vector<std::string>>& selectors);

// The text for a single-quoted JavaScript literal: backslash, single quote, LF, CR, U+2028 and
// U+2029 escaped in one pass; every other byte (TAB and NUL included) copied.
std::string escape_js_single_quoted(std::string_view text);

}  // namespace vyr::browser
