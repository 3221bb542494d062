// The services' commands on a desktop without a window, with the log captured at DEBUG.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipc/command_registry.h"
#include "services/security/command_policy.h"
#include "services/security/security_commands.h"
#include "services/telemetry/telemetry_commands.h"
#include "services/telemetry/telemetry_store.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_desktop.h"

namespace vyr::test {

struct ServicesDesktop : TempDir, TestDesktop {
  ServicesDesktop()
      : TestDesktop(make_app_state(path() / "workspaces", AppConfig{}, AiBrainConfig{}),
                    [](CommandRegistry& r) {
                      register_security_commands(r);
                      register_telemetry_commands(r);
                    },
                    8) {
    log::init(false, log::Level::Debug);
  }

  // The answer of a call that must succeed, keys in the order written.
  nlohmann::ordered_json ok(std::string_view name, nlohmann::json payload = nlohmann::json::object()) {
    const Answer a = call(name, std::move(payload));
    EXPECT_TRUE(a.ok) << name << ": " << a.text;
    return a.ok ? nlohmann::ordered_json::parse(a.text) : nlohmann::ordered_json();
  }

  // The error text of a call that must fail.
  std::string error(std::string_view name, nlohmann::json payload = nlohmann::json::object()) {
    const Answer a = call(name, std::move(payload));
    EXPECT_FALSE(a.ok) << name << ": " << a.text;
    return a.text;
  }

  // The log lines written so far by `target`, as "LEVEL message".
  std::vector<std::string> lines_of(std::string_view target) const {
    std::vector<std::string> out;
    const std::string prefix = std::string(target) + ": ";
    for (const std::string& m : capture.messages()) {
      const std::size_t at = m.find(prefix);
      if (at != std::string::npos) out.push_back(m.substr(0, at) + m.substr(at + prefix.size()));
    }
    return out;
  }

  LogCapture capture;
};

inline std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

}  // namespace vyr::test
