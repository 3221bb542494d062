// The one runner for every child process the programs start.
#pragma once

#include <chrono>
#include <csignal>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "base/io.h"
#include "platform/path_lookup.h"

namespace vyr {

struct ProcessSpec {
  std::string program;  // a path containing '/', or a name looked up on the PATH that env sets
                        // (this process's PATH when env is none or sets no PATH)
  std::vector<std::string> args;   // arguments after argv[0] (argv[0] is program)
  std::optional<std::string> input;                 // written to stdin, then closed; none: /dev/null
  // What a failed write of input does. Off: the pipe is closed and the run goes on to the child's
  // end (the child chose not to read). On: the run ends at once with input_error set, our ends
  // closed; the child is neither killed nor waited for but handed to reap_in_background.
  bool end_on_input_error = false;
  std::optional<std::vector<std::string>> env;      // whole environment as NAME=value; none: inherit
  std::optional<std::string> cwd;                   // working directory; none: inherit
  std::optional<std::chrono::milliseconds> timeout; // none: wait as long as it takes
  std::size_t max_capture = std::numeric_limits<std::size_t>::max();  // bytes kept per stream
  bool own_group = true;  // child leads a new process group (a time-out kills the whole group)
  // The child never outlives the program: it is started with SIGKILL as its parent-death signal
  // (see spawn_child's dies_with_caller), so it is killed when the calling thread ends, and so when
  // the program ends however it ends; and until it is reaped, kill_remaining_runs kills its group.
  // With end_on_input_error, a child handed to the reaper is killed should the calling thread end.
  bool end_with_program = false;
  // Run once in the calling thread as soon as the child has started (not when it could not), with
  // its pid, before its output is read. The pid names this child until run_process reaps it, just
  // before returning; what may act on the child later than that (a signal handler) holds a pidfd
  // (platform/pidfd.h) instead of the pid. Must not throw.
  std::function<void(pid_t)> on_start;
  // Run once when the time-out passes while the child still runs, before anything is killed (to stop
  // what the child started elsewhere, a container say). It gets the child's pid, not yet reaped, so
  // the pid and its group still name this child. The child then has timeout_grace to end by itself
  // before its group is killed.
  std::function<void(pid_t)> on_timeout;
  std::chrono::milliseconds timeout_grace{0};
};

struct ProcessResult {
  int spawn_error = 0;      // errno when the child could not be started (then nothing else is set)
  // errno when the started child could not be watched to its end: poll or a read of its output
  // failed, or it could not be reaped (ECHILD when the system reaped it, SIGCHLD being ignored).
  // The output may then be cut short and status is -1 unless the child was still reaped.
  int wait_error = 0;
  // errno of the failed write of input that ended the run (only with spec.end_on_input_error):
  // status is then -1 and the output is what had come until then.
  int input_error = 0;
  int status = -1;          // exit status, or 128 + N when killed by signal N
  int term_signal = 0;      // N when killed by a signal, else 0
  bool timed_out = false;   // the time-out passed (and the group was killed, unless the child ended
                            // by itself within the grace after on_timeout)
  std::string out;          // raw bytes of stdout (at most max_capture)
  std::string err;          // raw bytes of stderr (at most max_capture)
  bool out_truncated = false;
  bool err_truncated = false;

  // The child started, was fed and was watched to its end: status and output are what it left. A
  // caller answers !ran() as it answers a child that could not start, with error() for the reason.
  bool ran() const { return spawn_error == 0 && wait_error == 0 && input_error == 0; }
  // The errno of the failed start, wait or input write; 0 when ran().
  int error() const { return spawn_error != 0 ? spawn_error : wait_error != 0 ? wait_error : input_error; }
};

// Runs spec.program with spec.args as a child (spawn_child, no shell), in its own process group
// unless own_group is false, with every descriptor but 0-2 closed, SIGPIPE and the stop signals
// at their defaults and an empty signal mask. stdout and stderr are drained together until both
// end; past max_capture bytes a stream is still read but the rest dropped. The child's end is
// watched through a pidfd (or, where there is none, looked for every few milliseconds once its
// pipes have closed) and it is reaped only after every kill, so a kill never reaches a recycled
// pid. Returns once the child has ended and both pipes have closed, or, after spec.timeout (and
// on_timeout with its grace), once the group has been killed with SIGKILL and reaped (timed_out
// set; output that a surviving descendant still holds open is abandoned after a short grace). Output is returned as raw bytes: decode with lossy_utf8 once, over the whole capture.
// Safe to call from any thread. A child that cannot start is reported in spawn_error, never thrown;
// a NUL byte in the program, an argument, the environment or the folder is refused with EINVAL.
// A child that cannot be watched is reported in wait_error: after a failed poll it is killed; in
// every case it is reaped before the return unless the system already has. With
// spec.end_on_input_error, a failed write of input returns at once (see there).
ProcessResult run_process(const ProcessSpec& spec);

// For an orderly exit: kills with SIGKILL the process group (the child alone without own_group) of
// every run_process run with end_with_program that is still going, and kills at once each such
// run started from now on. The runs then end as killed ones do. Any thread; never throws.
void kill_remaining_runs();

// What start_piped_child runs: as in ProcessSpec.
struct PipedChildSpec {
  std::string program;
  std::vector<std::string> args;
  Environment env;                  // none: inherit
  std::optional<std::string> cwd;   // none: inherit
};

// A child kept running by start_piped_child: its pid and our ends of its stdin and stdout.
struct PipedChild {
  pid_t pid = -1;
  UniqueFd input;   // write end of the child's stdin (closing it gives the child EOF)
  UniqueFd output;  // read end of the child's stdout
};

// Starts spec.program as run_process does (no shell, its own process group, every descriptor but
// 0-2 closed, default signals, an empty mask) with stdin and stdout piped to us and stderr left as
// this process's fd 2, and leaves it running. Answers 0 with child filled, or the errno of a start
// that failed (then nothing runs), with run_process's refusals (ENOENT, EINVAL for a NUL). Both our
// ends are close-on-exec (a copy leaked into another child would keep this one from ever seeing
// EOF) and blocking. The caller owns the pid and must reap it exactly once, by waitpid on that pid or
// through reap_in_background; until then the pid and its group name this child only. Writing to a
// child that has gone raises SIGPIPE: hold a SigpipeGuard around the writes. Any thread.
int start_piped_child(const PipedChildSpec& spec, PipedChild& child);

// Blocks SIGPIPE in the calling thread for its lifetime, so a write to a pipe whose reader has
// gone fails with EPIPE instead of ending the program (whether or not the program ignores SIGPIPE,
// test programs included). A SIGPIPE raised meanwhile is consumed before the mask is restored.
// Lives on one thread's stack; nests.
class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t set_{}, old_{};
};

// One step of ending a child handed to the reaper: once `after` has passed since the previous step
// (or since the hand-over), `signal` goes to the child, or to its whole process group, if the child
// has not yet been reaped by then.
struct EndingStep {
  std::chrono::milliseconds after;
  int signal;
  bool to_group = false;  // only for a child that leads its own group
};

// Hands pid, a child of this process that nothing else waits for or signals from now on, to the one
// background reaper thread of the program, and returns at once. The reaper runs `steps` in order
// while the child lives, and reaps it (waitpid on this pid, never on any child) as soon as it has
// ended, whatever step it is at; so a signal never reaches a pid given to another process. Children
// are handled side by side: one that takes long delays no other. A child the system has already
// reaped (SIGCHLD ignored) is dropped without signals. Any thread; never throws (should no thread
// start, the calling thread does the work itself).
void reap_in_background(pid_t pid, std::vector<EndingStep> steps = {});

}  // namespace vyr
