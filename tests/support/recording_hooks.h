// The application handle's hooks (ipc/app_hooks.h) as tests see them: every event sent and every
// restart asked for, recorded in order. Give a module emitter() and restarter() at registration;
// the recorder must outlive the commands' tasks.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/app_hooks.h"

namespace vyr::test {

class RecordingEmitter {
 public:
  struct Event {
    std::string name;
    nlohmann::ordered_json payload;  // keys in the order sent
  };
  EventEmitter emitter() {
    return [this](const std::shared_ptr<AppHandle>&, std::string_view name, const nlohmann::ordered_json& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(name), payload});
      return true;
    };
  }
  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

class RecordingRestarter {
 public:
  Restarter restarter() {
    return [this](const std::shared_ptr<AppHandle>&) {
      std::lock_guard lock(mutex_);
      ++restarts_;
    };
  }
  std::size_t restarts() {
    std::lock_guard lock(mutex_);
    return restarts_;
  }

 private:
  std::mutex mutex_;
  std::size_t restarts_ = 0;
};

}  // namespace vyr::test
