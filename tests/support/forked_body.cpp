/*
 * Forks a copy of the test process, runs a prepare step and then a body there, and carries the
 * body's text back through a close-on-exec pipe. The parent reads until end of file or the
 * deadline, always reaps the copy, and turns its wait status into the answer. Exit code 0 means
 * success and 1 means a thrown exception. drop_to_nobody is one such prepare step, and
 * run_unprivileged pairs the two.
 */
#include "tests/support/forked_body.h"

#include <cerrno>
#include <csignal>
#include <exception>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include "base/io.h"
#include "base/text.h"

namespace vyr::test {

std::string run_forked(const std::function<void()>& prepare, const std::function<std::string()>& body,
                       std::chrono::seconds limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "forked body: no pipe";
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return "forked body: fork failed";
  if (pid == 0) {
    // The copy keeps only the write end. The text it writes is the whole answer on success, or the
    // exception's message.
    read_end.reset();
    int code = 0;
    try {
      prepare();
      write_all(write_end.get(), body());
    } catch (const std::exception& e) {
      write_all(write_end.get(), e.what());
      code = 1;
    } catch (...) {
      // An exception that is not a std::exception gives exit code 1 with no text, so the answer is
      // plain "forked body threw".
      code = 1;
    }
    ::_exit(code);  // no exit handlers and no test framework teardown in the copy
  }
  // The parent must drop its own write end, or read never returns 0 and the loop would run on
  // until the deadline.
  write_end.reset();

  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool late = false;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      late = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p{read_end.get(), POLLIN, 0};
    // duration_cast truncates, so poll waits one millisecond past what is left. A poll that times
    // out then ends past the deadline, and the next pass marks the run late.
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  if (late) return "forked body still running after " + std::to_string(limit.count()) + " s";
  // Exit code 1 is the code the copy uses for a thrown prepare or body.
  if (WIFEXITED(raw) && WEXITSTATUS(raw) == 1) return "forked body threw" + (text.empty() ? "" : ": " + text);
  if (!WIFEXITED(raw) || WEXITSTATUS(raw) != 0) return "forked body ended abnormally (wait status " + std::to_string(raw) + ")";
  return text;
}

void drop_to_nobody() {
  if (::geteuid() != 0) return;
  constexpr id_t kNobody = 65534;
  if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
    throw std::runtime_error("cannot become nobody: " + system_error_text(errno));
  }
}

std::string run_unprivileged(const std::function<std::string()>& body, std::chrono::seconds limit) {
  return run_forked(drop_to_nobody, body, limit);
}

}  // namespace vyr::test
