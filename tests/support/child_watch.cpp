#include "tests/support/child_watch.h"

#include <cerrno>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>

namespace vyr::test {
namespace {

// Looks every few milliseconds until done() holds or limit has passed.
template <class Done>
bool within(std::chrono::milliseconds limit, Done done) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  const char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

bool ended(pid_t pid, std::chrono::milliseconds limit) {
  return within(limit, [&] { return !running(pid); });
}

bool reaped(pid_t pid, std::chrono::milliseconds limit) {
  return within(limit, [&] {
    siginfo_t info{};
    // WNOWAIT leaves a zombie for its reaper; a running child answers 0 as well, only ECHILD means gone.
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
  });
}

}  // namespace vyr::test
