// The IPC dispatcher: matches a call's name against the command table, moves the call into one task
// on the worker pool and returns at once. The task takes the arguments, runs the body and settles
// the page's call exactly once; whatever the body throws is answered as
// "Command {name} failed: internal error".
#pragma once

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "ipc/command_registry.h"
#include "ipc/invoke.h"
#include "ipc/worker_pool.h"

namespace vyr {

struct AppState;

// Over a table type, as its registry is (see BasicCommandRegistry); the program's is Dispatcher.
template <class Table>
class BasicDispatcher {
 public:
  // Borrows all three; they must outlive the dispatcher and every task it starts (the program's are
  // never destroyed). The registry must be sealed: throws std::logic_error otherwise.
  BasicDispatcher(const BasicCommandRegistry<Table>& registry, AppState& state, WorkerPool& pool)
      : registry_(registry), state_(state), pool_(pool) {
    if (!registry.sealed()) throw std::logic_error("the dispatcher needs a sealed command registry");
  }

  // The shell's invoke handler. Returns false, releasing the request unanswered, when no registered
  // body has this name (the shell then answers its not-found error); otherwise moves the request
  // into a new task on the pool and returns true at once, never waiting for the command. For the
  // commands that take nothing from the call, the payload and handles are released here. Meant for
  // the shell's event-loop thread; safe from any thread.
  bool dispatch_command(InvokeRequest request) const;

  // Calls a command as the page would and waits for the answer: the body runs on the pool exactly
  // as through dispatch_command. An unknown or unregistered name answers
  // Answer::rejected("Command {name} not found"), as the shell would; a body that answers nothing
  // gives Answer::none() once its task has ended. Any thread but a pool worker
  // may call it (a worker waiting on the pool could wait for itself when the pool is full).
  Answer dispatch(std::string_view name, Payload payload) const;

 private:
  const BasicCommandRegistry<Table>& registry_;
  AppState& state_;
  WorkerPool& pool_;
};

template <class Table>
bool BasicDispatcher<Table>::dispatch_command(InvokeRequest request) const {
  const std::size_t row_index = Table::find(request.command);
  const typename BasicCommandRegistry<Table>::Invoker* body = registry_.body(row_index);
  if (!body) return false;  // an unknown name has no body either
  const CommandRow& row = Table::rows[row_index];

  Resolver resolver(row.name, std::move(request.settle));
  CallInputs inputs{.state = row.state ? &state_ : nullptr};
  if (row.handle == HandleArg::App) inputs.app = std::move(request.app);
  if (row.handle == HandleArg::Window) inputs.window = std::move(request.window);
  // A command without arguments keeps nothing of the payload.
  Payload payload = row.arg_count > 0 ? std::move(request.payload) : Payload{};
  request = {};  // releases whatever the command does not use, here and now

  pool_.post([body, resolver = std::move(resolver), inputs = std::move(inputs),
              payload = std::move(payload)]() mutable {
    try {
      prepare_payload(payload);
      inputs.payload = &payload;  // the payload now lives in this task; the body's arguments move out of it
      resolver.settle((*body)(inputs));
    } catch (...) {
      // The resolver, destroyed unsettled, answers the internal-error text and logs the name.
    }
  });
  return true;
}

template <class Table>
Answer BasicDispatcher<Table>::dispatch(std::string_view name, Payload payload) const {
  auto promise = std::make_shared<std::promise<Answer>>();
  std::future<Answer> answer = promise->get_future();
  InvokeRequest request{.command = std::string(name), .payload = std::move(payload)};
  // The call's only hold on the promise: released uncalled, it leaves the future broken.
  request.settle = [promise = std::move(promise)](Answer a) { promise->set_value(std::move(a)); };
  if (!dispatch_command(std::move(request))) return Answer::rejected(not_found_text(name));
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return Answer::none();  // the settle function was released uncalled
  }
}

// Built once, in dispatcher.cpp.
extern template class BasicDispatcher<CommandTable>;

// The program's dispatcher, over kCommands.
using Dispatcher = BasicDispatcher<CommandTable>;

// The plain entry for tests and tools: dispatcher.dispatch(name, payload).
template <class Table>
Answer dispatch(const BasicDispatcher<Table>& dispatcher, std::string_view name, Payload payload) {
  return dispatcher.dispatch(name, std::move(payload));
}

}  // namespace vyr
