// A state and a dispatcher holding the commands one module registers, so tests call commands the
// way the page does, without a window. Link the module's libraries and vyr_ipc.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "ipc/command_registry.h"
#include "ipc/dispatcher.h"
#include "ipc/worker_pool.h"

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

  // What the page would receive for this call.
  Answer call(std::string_view name, nlohmann::json payload = nlohmann::json::object()) {
    return dispatch(*dispatcher, name, std::move(payload));
  }

  StartedState started;
  CommandRegistry registry;
  WorkerPool pool;
  std::unique_ptr<Dispatcher> dispatcher;
};

}  // namespace vyr::test
