#include "ipc/dispatcher.h"

#include <future>
#include <stdexcept>

namespace vyr {

Dispatcher::Dispatcher(const CommandRegistry& registry, AppState& state, WorkerPool& pool)
    : registry_(registry), state_(state), pool_(pool) {
  if (!registry.sealed()) throw std::logic_error("the dispatcher needs a sealed command registry");
}

bool Dispatcher::dispatch_command(InvokeRequest request) const {
  const std::size_t row_index = find_command(request.command);
  if (row_index == kNoCommand) return false;
  const CommandRegistry::Invoker* body = registry_.body(row_index);
  if (!body) return false;
  const CommandRow& row = kCommands[row_index];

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
      parse_payload_text(payload);
      inputs.payload = &payload;  // the payload now lives in this task
      resolver.settle((*body)(inputs));
    } catch (...) {
      // The resolver, destroyed unsettled, answers the internal-error text and logs the name.
    }
  });
  return true;
}

Answer Dispatcher::dispatch(std::string_view name, Payload payload) const {
  auto promise = std::make_shared<std::promise<Answer>>();
  std::future<Answer> answer = promise->get_future();
  InvokeRequest request{.command = std::string(name), .payload = std::move(payload)};
  request.settle = [promise](Answer a) { promise->set_value(std::move(a)); };
  if (!dispatch_command(std::move(request))) return Answer::rejected(not_found_text(name));
  return answer.get();
}

}  // namespace vyr
