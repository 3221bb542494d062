// A state and a dispatcher holding the commands one module registers, so tests call commands the
// way the page does, without a window, and every call ends in bounded time. Link the module's
// libraries and vyr_ipc.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "ipc/command_registry.h"
#include "ipc/dispatcher.h"
#include "ipc/worker_pool.h"
#include "tests/support/answer_printer.h"

namespace vyr::test {

class TestDesktop {
 public:
  // Takes the state, lets add() register the bodies, seals the registry. max_threads bounds the pool.
  template <class Add>
  TestDesktop(StartedState started, Add&& add, std::size_t max_threads)
      : started(std::move(started)), pool(max_threads) {
    std::forward<Add>(add)(registry);
    registry.seal();
    dispatcher = std::make_unique<Dispatcher>(registry, this->started.state, pool);
  }

  // What the page would receive for this call, waited for at most `limit`; Answer::none() when the
  // body chose to answer nothing. A call still unsettled then ends the test program at once (abort,
  // naming the command): its task still uses the state, so neither returning nor waiting on would
  // end the test.
  Answer call(std::string_view name, nlohmann::json payload = nlohmann::json::object(),
              std::chrono::seconds limit = kCallLimit) {
    auto promise = std::make_shared<std::promise<Answer>>();
    std::future<Answer> answer = promise->get_future();
    InvokeRequest request{.command = std::string(name), .payload = std::move(payload)};
    // The call's only hold on the promise: released uncalled, it leaves the future broken.
    request.settle = [promise = std::move(promise)](Answer a) { promise->set_value(std::move(a)); };
    if (!dispatcher->dispatch_command(std::move(request))) return Answer::rejected(not_found_text(name));
    if (answer.wait_for(limit) != std::future_status::ready) {
      std::fprintf(stderr, "%.*s gave no answer within %lld s\n", static_cast<int>(name.size()), name.data(),
                   static_cast<long long>(limit.count()));
      std::abort();
    }
    try {
      return answer.get();
    } catch (const std::future_error&) {
      return Answer::none();  // the settle function was released uncalled
    }
  }

  static constexpr std::chrono::seconds kCallLimit{120};

  StartedState started;
  CommandRegistry registry;
  WorkerPool pool;
  std::unique_ptr<Dispatcher> dispatcher;
};

}  // namespace vyr::test
