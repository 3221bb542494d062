// The desktop's orderly end (desktop/orderly_end.h), in a forked copy of the test: the end is for
// good. The container tool is the stand-in of tests/support/fake-docker on the copy's PATH.
#include "desktop/orderly_end.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "app/app_state.h"
#include "platform/process.h"
#include "tests/support/child_watch.h"
#include "tests/support/forked_body.h"
#include "tests/support/temp_dir.h"
#include "tools/workspace/docker_tools.h"
#include "tools/workspace/terminal.h"

namespace vyr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The pid a stand-in wrote to path, once the file is there; 0 after a minute without it.
pid_t pid_in(const fs::path& path) {
  for (const auto deadline = Clock::now() + 60s; Clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
    if (const std::string text = test::read_file(path); !text.empty()) return std::stoi(text);
  }
  return 0;
}

// True when pid has ended, is ending (PF_EXITING in its flags) or has SIGKILL pending.
bool killed(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string status = test::read_file(proc + "/status");
  for (const char* field : {"\nSigPnd:\t", "\nShdPnd:\t"}) {
    const std::size_t at = status.find(field);
    if (at != std::string::npos && (std::stoull(status.substr(at + 9, 16), nullptr, 16) & (1ull << (SIGKILL - 1))))
      return true;
  }
  const std::string stat_text = test::read_file(proc + "/stat");
  const std::size_t close = stat_text.rfind(')');
  if (close == std::string::npos) return true;  // gone
  std::istringstream stat(stat_text.substr(close + 1));
  std::string field;
  unsigned long flags = 0;
  for (int i = 3; i <= 9 && stat >> field; ++i)
    if (i == 9) flags = std::stoul(field);
  constexpr unsigned long kExiting = 0x4;  // PF_EXITING
  return (flags & kExiting) || test::ended(pid, 0ms);
}

// A run started to end with the program and a terminal session are killed at once; the container
// is stopped after its client was killed, by its `docker kill`; a kill that hangs holds the end for
// the bound, no longer.
TEST(OrderlyEnd, KillsTheRunsAtOnceThenStopsTheContainersWithinTheBound) {
  test::TempDir dir;
  test::write_file(dir.path() / "bin" / "docker", test::read_file(fs::path(VYR_SOURCE_DIR) / "tests/support/fake-docker"), true);
  const auto prepare = [&dir] {
    ::setenv("PATH", ((dir.path() / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("FAKE_DOCKER_LOG", (dir.path() / "calls").c_str(), 1);
    ::setenv("FAKE_DOCKER_DIR", dir.path().c_str(), 1);
    ::setenv("FAKE_DOCKER_RUN", "hang", 1);
    ::setenv("FAKE_DOCKER_KILL", "hold", 1);  // never released: the end's bound ends it
  };
  const std::string report = test::run_forked(prepare, [&dir] {
    StartedState started = make_app_state(dir.path() / "workspaces", AppConfig{}, AiBrainConfig{});
    const auto session = start_session(started.state, "bash", "sleep 300");
    if (!session.ok() || session.value()["pid"].is_null()) return std::string("no terminal session");
    const pid_t terminal = session.value()["pid"].get<pid_t>();
    std::atomic<pid_t> sleeper_pid{0};
    auto sleeper = std::async(std::launch::async, [&sleeper_pid] {
      const ProcessResult r = run_process({.program = "sleep", .args = {"300"}, .end_with_program = true,
                                           .on_start = [&sleeper_pid](pid_t pid) { sleeper_pid = pid; }});
      return std::make_pair(r.term_signal, Clock::now());
    });
    auto container = std::async(std::launch::async, [] { return workspace::run_docker_container("alpine", {"sleep"}, {}, {}, {}); });
    while (sleeper_pid == 0) std::this_thread::sleep_for(10ms);
    pid_t client = 0;
    for (const auto deadline = Clock::now() + 60s; client == 0 && Clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
      for (const auto& entry : fs::directory_iterator(dir.path()))
        if (entry.path().filename().string().starts_with("client-") && entry.path().extension() == ".pid") client = pid_in(entry.path());
    }
    if (client == 0) return std::string("no container started");

    auto kill_seen = std::async(std::launch::async, [&dir, client] {
      while (!fs::exists(dir.path() / "kill-held")) std::this_thread::sleep_for(5ms);
      return killed(client);
    });
    const auto start = Clock::now();
    end_in_order(started.state);
    const auto took = Clock::now() - start;
    const auto [signal, sleeper_end] = sleeper.get();
    std::string out = "sleep ended by signal " + std::to_string(signal);
    out += sleeper_end - start < 5s ? " at once" : " late";
    out += test::ended(terminal, 5s) ? "; the terminal's leader too" : "; the terminal's leader still runs";
    out += kill_seen.get() ? "; the client was killed before its container" : "; the client still ran";
    out += took >= 9s && took < 20s ? "; the end held for its bound" : "; the end took " + std::to_string(took / 1ms) + " ms";
    const auto run = container.get();
    out += run.ok() ? "; the run answered" : "; the run failed";
    return out;
  }, 120s);
  EXPECT_EQ(report,
            "sleep ended by signal 9 at once; the terminal's leader too; the client was killed before its "
            "container; the end held for its bound; the run answered");
}

}  // namespace
}  // namespace vyr
