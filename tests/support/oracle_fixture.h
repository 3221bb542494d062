// The Oracle and ERP commands behind a real dispatcher, their sidecar replaced by the fake
// (tests/support/fake_oracle_sidecar.h).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "connectors/erp/erp_commands.h"
#include "connectors/oracle/oracle_commands.h"
#include "tests/support/fake_oracle_sidecar.h"
#include "tests/support/test_desktop.h"

namespace vyr::test {

// The Oracle and ERP commands over that fake, with `ai` as the AI configuration.
struct OracleDesktop : FakeSidecar {
  explicit OracleDesktop(bool with_script = true, AiBrainConfig ai = {})
      : FakeSidecar(with_script),
        app(make_app_state(path() / "workspaces", AppConfig{}, std::move(ai)),
            [this](CommandRegistry& r) {
              register_oracle_commands(r, launch);
              register_erp_commands(r, launch);
            },
            8) {}

  Answer call(std::string_view name, nlohmann::json payload) { return app.call(name, std::move(payload)); }

  TestDesktop app;
};

}  // namespace vyr::test
