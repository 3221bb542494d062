// The Oracle sidecar replaced by a fake (tests/support/fake-oracle-connector.js, steered by the
// connection value) in an executable folder of the test's own: hand `launch` to the Oracle commands.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "connectors/oracle/query_runner.h"
#include "tests/support/temp_dir.h"

namespace vyr::test {

inline constexpr std::size_t kTestCapture = std::size_t{1} << 20;

// A folder standing for the executable's: exe/oracle-sidecar/oracle-connector.js is the fake (or
// missing), and its runs are logged beside it.
struct FakeSidecar : TempDir {
  explicit FakeSidecar(bool with_script = true) {
    std::filesystem::create_directories(exe);
    if (with_script) install(exe);
    launch.executable_dir = exe;
    launch.max_capture = kTestCapture;
  }

  // Puts the fake at folder/oracle-sidecar/oracle-connector.js.
  static void install(const std::filesystem::path& folder) {
    write_file(folder / "oracle-sidecar" / "oracle-connector.js",
               read_file(std::filesystem::path(VYR_SOURCE_DIR) / "tests/support/fake-oracle-connector.js"));
  }

  std::filesystem::path sidecar() const { return exe / "oracle-sidecar"; }

  // The requests the fake received, in the order the runs ended.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    const std::string all = read_file(sidecar() / "runs.jsonl");
    std::size_t at = 0;
    while (at < all.size()) {
      const std::size_t lf = all.find('\n', at);
      out.push_back(nlohmann::json::parse(all.substr(at, lf - at)).at("stdin").get<std::string>());
      at = lf == std::string::npos ? all.size() : lf + 1;
    }
    return out;
  }

  // A connection value that steers the fake.
  static nlohmann::json steer(nlohmann::json steering) { return {{"fake", std::move(steering)}}; }

  const std::filesystem::path exe = path() / "exe";
  OracleLaunch launch;
};

}  // namespace vyr::test
