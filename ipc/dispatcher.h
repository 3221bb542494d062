// The IPC dispatcher: matches a call's name against the command table, moves the call into one task
// on the worker pool and returns at once. The task takes the arguments, runs the body and settles
// the page's call exactly once; whatever the body throws is answered as
// "Command {name} failed: internal error".
#pragma once

#include <string_view>

#include "ipc/command_registry.h"
#include "ipc/invoke.h"
#include "ipc/worker_pool.h"

namespace vyr {

struct AppState;

class Dispatcher {
 public:
  // Borrows all three; they must outlive the dispatcher and every task it starts (the program's are
  // never destroyed). The registry must be sealed: throws std::logic_error otherwise.
  Dispatcher(const CommandRegistry& registry, AppState& state, WorkerPool& pool);

  // The shell's invoke handler. Returns false, releasing the request unanswered, when no registered
  // body has this name (the shell then answers its not-found error); otherwise moves the request
  // into a new task on the pool and returns true at once, never waiting for the command. For the
  // commands that take nothing from the call, the payload and handles are released here. Meant for
  // the shell's event-loop thread; safe from any thread.
  bool dispatch_command(InvokeRequest request) const;

  // Calls a command as the page would and waits for the answer: the body runs on the pool exactly
  // as through dispatch_command. An unknown or unregistered name answers
  // Answer::rejected("Command {name} not found"), as the shell would. Any thread but a pool worker
  // may call it (a worker waiting on the pool could wait for itself when the pool is full).
  Answer dispatch(std::string_view name, Payload payload) const;

 private:
  const CommandRegistry& registry_;
  AppState& state_;
  WorkerPool& pool_;
};

// The plain entry for tests and tools: dispatcher.dispatch(name, payload).
inline Answer dispatch(const Dispatcher& dispatcher, std::string_view name, Payload payload) {
  return dispatcher.dispatch(name, std::move(payload));
}

}  // namespace vyr
