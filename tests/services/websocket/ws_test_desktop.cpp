// A desktop without a window for the WebSocket server's Node tests: reads one JSON request per line
// on stdin, {"id": n, "command": "...", "args": {...}}, dispatches it at once (several may run
// together), and writes one answer line per request on stdout, {"id": n, "ok": bool, "text": "..."},
// text being the answer's JSON or the error. The log goes to stderr at DEBUG, without colour. Ends
// at the end of stdin, without waiting for the server's tasks. An argument, when given, is the
// servers' handshake time limit in milliseconds (else the program's own). One request is answered
// by the program itself: "usable_processors", the count its servers' io pool is sized by.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "base/io.h"
#include "base/log.h"
#include "platform/processors.h"
#include "services/websocket/ws_commands.h"
#include "tests/support/test_desktop.h"

int main(int argc, char** argv) {
  using namespace vyr;
  log::init(false, log::Level::Debug);
  log::set_log_fd(STDERR_FILENO);
  const std::chrono::nanoseconds handshake_time_limit =
      argc > 1 ? std::chrono::milliseconds(std::atoll(argv[1])) : std::chrono::nanoseconds(ws::kHandshakeTimeLimit);
  // Kept for the life of the process, as the desktop keeps AppState.
  auto* desktop = new test::TestDesktop(
      make_app_state("/nonexistent/workspaces", AppConfig{}, AiBrainConfig{}),
      [handshake_time_limit](CommandRegistry& r) { register_websocket_commands(r, handshake_time_limit); }, 64);
  static std::mutex out;
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto request = nlohmann::json::parse(line, nullptr, false);
    if (request.is_discarded()) continue;
    const auto id = request.value("id", 0);
    InvokeRequest call{.command = request.value("command", ""), .payload = request.value("args", nlohmann::json::object())};
    call.settle = [id](Answer a) {
      const std::string reply = nlohmann::json{{"id", id}, {"ok", a.ok}, {"text", a.text}}.dump() + "\n";
      std::lock_guard lock(out);
      write_all(STDOUT_FILENO, reply);
    };
    if (call.command == "usable_processors") {
      call.settle(Answer::resolved(std::to_string(usable_processor_count())));
      continue;
    }
    if (!desktop->dispatcher->dispatch_command(std::move(call))) {
      const std::string reply = nlohmann::json{{"id", id}, {"ok", false}, {"text", "not found"}}.dump() + "\n";
      std::lock_guard lock(out);
      write_all(STDOUT_FILENO, reply);
    }
  }
  std::fflush(stdout);
  std::_Exit(0);
}
