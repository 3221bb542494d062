// The browser bridge replaced by a fake (tests/support/fake_bridge.js, steered by the goto URL and
// FAKE_BRIDGE_MODE) in a folder of the test's own: hand path() to the browser commands as the
// executable's folder. Only the bridge process is faked; the desktop's own pipes, deadlines and
// reaping run as in the program.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vyr::test {

// Sets one environment variable for a scope (before any child that should see it starts), then
// puts back what was there.
struct ScopedEnv {
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  const char* name_;
  std::optional<std::string> old_;
};

// The fake at path()/playwright-sidecar/playwright-bridge.js, started in `mode`. Every bridge it
// logged that is still this process's unreaped child is waited for (and killed after 10 s) when
// the fixture dies, before its folder goes: let the desktop that used it die first.
struct FakeBridge : TempDir {
  explicit FakeBridge(const std::string& mode = "") : mode_env("FAKE_BRIDGE_MODE", mode) { place(); }
  ~FakeBridge() {
    for (const pid_t pid : pids()) {
      int raw = 0;
      if (::waitpid(pid, &raw, WNOHANG) != 0) continue;  // reaped now, or not ours to wait for
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::chrono::steady_clock::now() < until && ::waitpid(pid, &raw, WNOHANG) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (::waitpid(pid, &raw, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &raw, 0);
      }
    }
  }

  // Copies the fake into place (again).
  void place() const { write_file(sidecar() / "playwright-bridge.js", read_file(script())); }
  static std::filesystem::path script() { return std::filesystem::path(VYR_SOURCE_DIR) / "tests/support/fake_bridge.js"; }
  std::filesystem::path sidecar() const { return path() / "playwright-sidecar"; }
  // Every request line the fakes received, each ended by LF.
  std::string requests() const { return read_file(sidecar() / "requests.log"); }
  // The pids of the fakes started so far, in order.
  std::vector<pid_t> pids() const {
    std::istringstream in(read_file(sidecar() / "pids.log"));
    std::vector<pid_t> all;
    for (pid_t p; in >> p;) all.push_back(p);
    return all;
  }

  ScopedEnv mode_env;
};

}  // namespace vyr::test
