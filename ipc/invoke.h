// One IPC call as the shell hands it over: the command name, the argument payload, the caller's
// handles and the one-shot channel that answers the page.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace vyr {

// Handles owned by the shell; commands that declare them receive them and only pass them on.
class AppHandle;
class WindowHandle;

// A raw byte payload, which the shell can carry in place of JSON. Commands read only JSON.
struct RawBytes {
  std::vector<std::uint8_t> data;
};

// A JSON payload still in text form, as the page sent it; the command's task parses it, so that the
// shell's thread never does. A text left after that parse could not be taken (see command_args.h).
struct PayloadText {
  std::string text;
  // Long strings carried beside the text, unescaped: each string value of the text that reads mark
  // followed by an index into strings (in decimal, without leading zeros) stands for that string,
  // and the parse puts it in its place. mark is not empty when strings are given.
  std::vector<std::string> strings;
  std::string mark;
  // Set by the task's parse when the payload nests deeper than the argument reader takes.
  bool too_deep = false;
};

// The argument payload: normally a JSON object.
using Payload = std::variant<nlohmann::json, RawBytes, PayloadText>;

// How a call was settled: ok with the answer's JSON text, or not ok with the bare error string
// that the page receives as the rejection value; or, for a command that ends the process (a
// restart), unanswered: settled without calling the page back, so the page's call stays pending.
struct Answer {
  bool ok = false;
  std::string text;
  bool unanswered = false;

  static Answer resolved(std::string json_text) { return {true, std::move(json_text)}; }
  static Answer rejected(std::string message) { return {false, std::move(message)}; }
  static Answer none() { return {false, {}, true}; }
  bool operator==(const Answer&) const = default;
};

// The one guard of a taken call: settles it exactly once. The first resolve or reject wins and later
// ones are ignored. Destroyed unsettled (a body threw, or a task was dropped), it rejects with
// "Command {name} failed: internal error" and logs one ERROR line, target vyr_desktop::dispatcher,
// "Command ended without an answer" naming the command only, never the payload or an exception's
// text. Settled with Answer::none(), it releases the settle function without calling it and logs
// nothing: whoever made the function sees it dropped uncalled (the shell then leaves the page's
// call pending). Move-only; one thread at a time. The settle function only carries the answer (the
// shell's hops to its main thread); it runs on the thread that settles (a pool worker) and is
// called at most once.
class Resolver {
 public:
  using Settle = std::function<void(Answer)>;

  // command must outlive the resolver (the table's names are static).
  Resolver(std::string_view command, Settle settle) : command_(command), settle_(std::move(settle)) {}
  Resolver(Resolver&& other) noexcept;
  Resolver& operator=(Resolver&& other) noexcept;
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;
  ~Resolver();

  void settle(Answer answer);
  void resolve(std::string json_text) { settle(Answer::resolved(std::move(json_text))); }
  void reject(std::string message) { settle(Answer::rejected(std::move(message))); }
  bool settled() const { return !settle_; }
  std::string_view command() const { return command_; }

 private:
  void fail_unsettled() noexcept;
  std::string_view command_;
  Settle settle_;  // empty once settled
};

// The text of an unsettled call: "Command {name} failed: internal error".
std::string internal_error_text(std::string_view command);

// The text answered for a name that no registered body has: "Command {name} not found".
std::string not_found_text(std::string_view command);

// What dispatch_command takes over for one call.
struct InvokeRequest {
  std::string command;
  Payload payload;
  std::shared_ptr<AppHandle> app;        // for the commands that take the application handle
  std::shared_ptr<WindowHandle> window;  // for the commands that take the calling window
  Resolver::Settle settle;               // carries the answer to the page; see Resolver
};

}  // namespace vyr
