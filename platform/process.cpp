#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <algorithm>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <shared_mutex>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/io.h"
#include "platform/child_spawn.h"
#include "platform/pidfd.h"

namespace vyr {
namespace {

using Clock = std::chrono::steady_clock;

// How long output is still drained after a time-out kill before descendants that escaped the
// group and still hold a pipe are abandoned.
constexpr std::chrono::milliseconds kDrainGrace{1000};

// Reads what is available on fd into sink (up to limit bytes kept). Returns false at end of
// stream, or on a read error, whose errno then goes to error.
bool drain_once(int fd, std::string& sink, std::size_t limit, bool& truncated, int& error) {
  char buf[65536];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return true;
    error = errno;
    return false;
  }
  if (n == 0) return false;
  const std::size_t room = sink.size() < limit ? limit - sink.size() : 0;
  const std::size_t keep = std::min(room, static_cast<std::size_t>(n));
  sink.append(buf, keep);
  if (keep < static_cast<std::size_t>(n)) truncated = true;
  return true;
}

int remaining_ms(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 1 << 30));
}

// How often the end of a child is looked for when there is no pidfd and nothing else to wait on.
constexpr int kExitCheckMs = 5;

int decode_status(int raw, ProcessResult& r) {
  if (WIFSIGNALED(raw)) {
    r.term_signal = WTERMSIG(raw);
    return 128 + r.term_signal;
  }
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// The runs with end_with_program still going, each until just before its child is reaped (so that
// its pid, and its group's id, still name it when it is killed). A child runs its own code as soon
// as it has started, so a start holds off kill_all until its child is in the list. Made once, never
// destroyed: a worker may still run while the program exits.
class RemainingRuns {
 public:
  static RemainingRuns& get() {
    static auto* runs = new RemainingRuns;
    return *runs;
  }

  // Held from before a start to the add of its child; starts share it, kill_all waits for them.
  std::shared_lock<std::shared_mutex> hold_starts() { return std::shared_lock(starting_); }

  void add(pid_t pid, bool group) {
    std::lock_guard lock(mutex_);
    if (ending_) {
      ::kill(group ? -pid : pid, SIGKILL);
    } else {
      runs_.push_back({pid, group});
    }
  }

  void remove(pid_t pid) {
    std::lock_guard lock(mutex_);
    std::erase_if(runs_, [pid](const Run& r) { return r.pid == pid; });
  }

  void kill_all() {
    std::unique_lock no_start_under_way(starting_);
    std::lock_guard lock(mutex_);
    ending_ = true;
    for (const Run& r : runs_) ::kill(r.group ? -r.pid : r.pid, SIGKILL);
  }

 private:
  struct Run {
    pid_t pid;
    bool group;
  };
  std::shared_mutex starting_;
  std::mutex mutex_;
  std::vector<Run> runs_;
  bool ending_ = false;
};

}  // namespace

void kill_remaining_runs() { RemainingRuns::get().kill_all(); }

SigpipeGuard::SigpipeGuard() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set_, &old_);
}

SigpipeGuard::~SigpipeGuard() {
  // An outer guard still blocking it keeps the pending signal for its own end.
  if (sigismember(&old_, SIGPIPE) != 1) {
    const timespec zero{};
    while (sigtimedwait(&set_, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

ProcessResult run_process(const ProcessSpec& spec) {
  ProcessResult r;
  std::optional<SigpipeGuard> sigpipe_guard;
  if (spec.input) sigpipe_guard.emplace();

  ChildPipe out, err, in;
  int e = out.open();
  if (e == 0) e = err.open();
  if (e == 0 && spec.input) e = in.open();
  pid_t pid = -1;
  if (e == 0) {
    std::shared_lock<std::shared_mutex> starting;
    if (spec.end_with_program) starting = RemainingRuns::get().hold_starts();
    e = spawn_child(spec.program, spec.args, spec.env, spec.cwd, spec.own_group,
                    {.in = in.read.get(), .out = out.write.get(), .err = err.write.get()}, pid,
                    spec.end_with_program);
    if (e == 0 && spec.end_with_program) RemainingRuns::get().add(pid, spec.own_group);
  }
  out.write.reset();
  err.write.reset();
  in.read.reset();
  if (e != 0) {
    r.spawn_error = e;
    return r;
  }
  // Forgotten before the child is reaped or handed over, never after.
  const auto forget_run = [&spec, pid] {
    if (spec.end_with_program) RemainingRuns::get().remove(pid);
  };
  if (spec.on_start) spec.on_start(pid);

  std::optional<Clock::time_point> deadline;
  if (spec.timeout) deadline = Clock::now() + *spec.timeout;

  // The first failure to watch the child; the run goes on to reap it (or to kill and reap it).
  const auto fail_wait = [&r](int error) {
    if (r.wait_error == 0) r.wait_error = error;
  };
  // The child is not reaped until the very end: its zombie keeps the pid and the group id ours, so
  // every kill below reaches this child's group and nothing else. The pidfd becomes readable when
  // the child ends; without one (-1) the end is looked for.
  UniqueFd pidfd(open_pidfd(pid));
  bool exited = false;
  bool reaped_elsewhere = false;  // SIGCHLD ignored: the system reaped it, its status is lost
  const auto check_exit = [&] {
    if (exited) return;
    siginfo_t info{};
    const int w = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (w == 0 && info.si_pid == pid) exited = true;
    if (w < 0 && errno != EINTR) {
      // Nothing left to wait for (ECHILD: reaped behind our back).
      exited = true;
      reaped_elsewhere = errno == ECHILD;
      fail_wait(errno);
    }
  };
  enum class Phase { running, grace, killed } phase = Phase::running;
  const auto kill_child = [&] {
    // Once reaped elsewhere the pid may be another process's; the group id stays ours while a
    // member of the group lives.
    if (!reaped_elsewhere || spec.own_group) ::kill(spec.own_group ? -pid : pid, SIGKILL);
    phase = Phase::killed;
    deadline = Clock::now() + kDrainGrace;
  };

  std::string_view pending_input = spec.input ? std::string_view(*spec.input) : std::string_view();
  if (in.write.valid()) {
    ::fcntl(in.write.get(), F_SETFL, ::fcntl(in.write.get(), F_GETFL) | O_NONBLOCK);
    if (pending_input.empty()) in.write.reset();
  }

  while (true) {
    const bool pipes_open = out.read.valid() || err.read.valid() || in.write.valid();
    if (exited && !pipes_open) break;
    if (deadline && Clock::now() >= *deadline) {
      if (phase == Phase::killed) break;  // grace over: abandon pipes held open by escaped descendants
      r.timed_out = true;
      check_exit();
      if (phase == Phase::running && spec.on_timeout && !exited) {
        spec.on_timeout(pid);
        phase = Phase::grace;
        deadline = Clock::now() + spec.timeout_grace;
        continue;
      }
      kill_child();  // after the leader's exit too: descendants may still hold the pipes
      continue;
    }
    pollfd fds[4];
    int n = 0;
    const bool watch_pidfd = !exited && pidfd.valid();
    if (watch_pidfd) fds[n++] = {pidfd.get(), POLLIN, 0};
    if (out.read.valid()) fds[n++] = {out.read.get(), POLLIN, 0};
    if (err.read.valid()) fds[n++] = {err.read.get(), POLLIN, 0};
    if (in.write.valid()) fds[n++] = {in.write.get(), POLLOUT, 0};
    // Without a pidfd, an open pipe is what is waited on; once they have closed, the end is looked for.
    const bool look_for_exit = !exited && !pidfd.valid() && !pipes_open;
    int wait_ms = remaining_ms(deadline);
    if (look_for_exit) wait_ms = wait_ms < 0 ? kExitCheckMs : std::min(wait_ms, kExitCheckMs);
    const int ready = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      // The child can no longer be watched: it is not left running.
      fail_wait(errno);
      if (!exited) ::kill(spec.own_group ? -pid : pid, SIGKILL);
      break;
    }
    if (look_for_exit || (watch_pidfd && ready > 0 && fds[0].revents)) check_exit();
    if (ready <= 0) continue;
    for (int i = watch_pidfd ? 1 : 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      int read_error = 0;
      if (fds[i].fd == out.read.get()) {
        if (!drain_once(out.read.get(), r.out, spec.max_capture, r.out_truncated, read_error)) out.read.reset();
      } else if (fds[i].fd == err.read.get()) {
        if (!drain_once(err.read.get(), r.err, spec.max_capture, r.err_truncated, read_error)) err.read.reset();
      } else if (fds[i].fd == in.write.get()) {
        const ssize_t w = ::write(in.write.get(), pending_input.data(), pending_input.size());
        if (w > 0) pending_input.remove_prefix(static_cast<std::size_t>(w));
        const bool failed = w < 0 && errno != EINTR && errno != EAGAIN;
        if (failed && spec.end_on_input_error) {
          // The caller gives up on this child: it is left to end by itself and reaped elsewhere.
          r.input_error = errno;
          out.read.reset();
          err.read.reset();
          in.write.reset();
          forget_run();
          if (!reaped_elsewhere) reap_in_background(pid);
          return r;
        }
        if (failed || pending_input.empty()) in.write.reset();
      }
      // Output cut short: the run is reported failed, but the child is still waited for.
      if (read_error) fail_wait(read_error);
    }
  }
  out.read.reset();
  err.read.reset();
  in.write.reset();
  forget_run();

  // Not when reaped elsewhere: the pid may since name another child of this process.
  if (reaped_elsewhere) return r;
  int raw = 0;
  int w;
  while ((w = ::waitpid(pid, &raw, 0)) < 0 && errno == EINTR) {
  }
  if (w < 0) {
    fail_wait(errno);
    return r;
  }
  r.status = decode_status(raw, r);
  return r;
}

int start_piped_child(const PipedChildSpec& spec, PipedChild& child) {
  ChildPipe in, out;
  int e = in.open();
  if (e == 0) e = out.open();
  pid_t pid = -1;
  if (e == 0) e = spawn_child(spec.program, spec.args, spec.env, spec.cwd, true, {.in = in.read.get(), .out = out.write.get()}, pid);
  if (e != 0) return e;
  child.pid = pid;
  child.input = std::move(in.write);
  child.output = std::move(out.read);
  return 0;
}

}  // namespace vyr
