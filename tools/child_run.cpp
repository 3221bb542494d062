/*
 * Spawns a program directly through posix_spawnp, with stdin from /dev/null and stdout and stderr
 * on pipes. It then loops on poll over a pidfd and the two read ends, draining both into capped
 * buffers until the child has exited and both pipes have ended, or until the deadline passes. The
 * exit is noticed with waitid and WNOWAIT, so the zombie keeps the pid and the group id reserved
 * until reap() collects it, and every kill of the group is sent before that. The text helpers
 * below share decode_at and is_white_space, which walk UTF-8 one code point at a time.
 */
#include "tools/child_run.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/text.h"

extern char** environ;

namespace vyr::tools {
namespace {

using Clock = std::chrono::steady_clock;

// Owns one descriptor and closes it on reset or destruction; copying is deleted so no descriptor
// is closed twice.
struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Reads what is ready; false at end of stream or on a hard error.
bool drain(int fd, std::string& sink, std::size_t limit, bool& dropped) {
  char buf[65536];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  // EINTR and EAGAIN leave the pipe open; the read end is nonblocking, so EAGAIN only means
  // nothing was ready.
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  // Bytes past limit are still read and thrown away, so the child never blocks on a full pipe;
  // with limit 10, 8 bytes kept and 5 read, keep is 2 and dropped is set.
  const std::size_t room = sink.size() < limit ? limit - sink.size() : 0;
  const std::size_t keep = std::min(room, static_cast<std::size_t>(n));
  sink.append(buf, keep);
  if (keep < static_cast<std::size_t>(n)) dropped = true;
  return true;
}

// Only WEXITED is asked for, so a code other than CLD_EXITED means a signal ended the child and
// si_status holds its number.
void note_status(const siginfo_t& info, ChildOutcome& r) {
  if (info.si_code == CLD_EXITED) {
    r.exited = true;
    r.exit_code = info.si_status;
  } else {
    r.exited = false;
    r.signal = info.si_status;
  }
}

void reap(pid_t pid, ChildOutcome& r) {
  int raw = 0;
  // Blocks until the child is collected, retrying on EINTR; on any other error r keeps what
  // note_status already set.
  while (::waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) return;
  }
  if (WIFEXITED(raw)) {
    r.exited = true;
    r.exit_code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    r.exited = false;
    r.signal = WTERMSIG(raw);
  }
}

int poll_timeout(const std::optional<Clock::time_point>& deadline, bool have_pidfd) {
  int limit = have_pidfd ? -1 : 10;  // without a pidfd the exit is looked for every 10 ms
  if (deadline) {
    // The +1 rounds the truncated milliseconds up so poll does not wake just before the deadline
    // and spin: 3.4 ms left gives 3 + 1 = 4. The result is clamped to 2^30 to fit an int.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count() + 1;
    const int l = left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
    limit = limit < 0 ? l : std::min(limit, l);
  }
  return limit;
}

}  // namespace

ChildOutcome run_child(const ChildSpec& spec) {
  ChildOutcome r;
  // Checked before any pipe exists, since c_str() would cut a string at its first NUL.
  bool bad = spec.program.empty() || has_nul(spec.program);
  for (const auto& a : spec.args) bad = bad || has_nul(a);
  if (spec.env) {
    for (const auto& e : *spec.env) bad = bad || has_nul(e);
  }
  if (bad) {
    r.spawn_error = spec.program.empty() ? ENOENT : EINVAL;
    return r;
  }

  Fd out_r, out_w, err_r, err_w;
  {
    int p[2];
    // The comma expression stores errno and returns r; descriptors already opened close in their
    // Fd destructors. O_CLOEXEC keeps them out of other spawned programs, while dup2 in the child
    // gives fds 1 and 2 without the flag.
    if (::pipe2(p, O_CLOEXEC) != 0) return r.spawn_error = errno, r;
    out_r.fd = p[0];
    out_w.fd = p[1];
    if (::pipe2(p, O_CLOEXEC) != 0) return r.spawn_error = errno, r;
    err_r.fd = p[0];
    err_w.fd = p[1];
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, err_w.fd, STDERR_FILENO);
  // Closes every descriptor from 3 up in the child, leaving only the three standard streams.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A process group of 0 makes the child the leader of a new group whose id equals its pid, which
  // kill(-pid) relies on.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  sigemptyset(&defaults);
  // Ignored dispositions survive exec, so these are put back to their defaults in the child.
  for (const int s : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGHUP}) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (spec.env) {
    for (const auto& e : *spec.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  std::optional<Clock::time_point> deadline;
  // Set before the spawn, so the timeout includes the spawn's own time.
  if (spec.timeout) deadline = Clock::now() + *spec.timeout;
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, spec.program.c_str(), &fa, &attr, argv.data(),
                              spec.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent drops its write ends so the read ends reach end of stream once the child and its
  // descendants close theirs; otherwise drain would never return false.
  out_w.reset();
  err_w.reset();
  if (rc != 0) {
    r.spawn_error = rc;
    return r;
  }
  for (const int fd : {out_r.fd, err_r.fd}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  Fd pidfd;
  // pidfd_open can fail and return -1; the loop then checks for the exit with waitid at most every
  // 10 ms.
  pidfd.fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool has_exited = false;
  bool hook_ran = false;

  while (true) {
    if (deadline && Clock::now() >= *deadline) {
      r.timed_out = true;
      std::optional<std::chrono::milliseconds> grace;
      // The hook runs at most once and only while the child still runs; a grace period re-arms the
      // deadline, and the pass after it kills.
      if (!hook_ran && spec.on_deadline && !has_exited) grace = spec.on_deadline();
      hook_ran = true;
      if (grace && !has_exited) {
        deadline = Clock::now() + *grace;
        continue;
      }
      if (!has_exited) {
        ::kill(-pid, SIGKILL);  // the leader is unreaped, so pid and group id are still ours
        r.killed = true;
      } else {
        ::kill(-pid, SIGKILL);  // descendants that still hold a pipe
      }
      // Output still in the pipes is discarded.
      out_r.reset();
      err_r.reset();
      reap(pid, r);
      return r;
    }
    // The normal end: the exit was seen and both pipes are at end of stream.
    if (has_exited && out_r.fd < 0 && err_r.fd < 0) {
      reap(pid, r);
      return r;
    }
    pollfd fds[3];
    int n = 0;
    const bool watch_exit = !has_exited && pidfd.fd >= 0;
    // The pidfd must come first, since the exit check below reads fds[0].
    if (watch_exit) fds[n++] = {pidfd.fd, POLLIN, 0};
    if (out_r.fd >= 0) fds[n++] = {out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0) fds[n++] = {err_r.fd, POLLIN, 0};
    // Once the exit is seen there is nothing more to look for, so only the deadline bounds poll.
    const int ready = ::poll(fds, static_cast<nfds_t>(n), poll_timeout(deadline, has_exited || pidfd.fd >= 0));
    if (ready < 0 && errno != EINTR) break;
    if (!has_exited && (pidfd.fd < 0 || (ready > 0 && fds[0].revents))) {
      siginfo_t info{};
      // WNOWAIT leaves the child a zombie so the pid and group id stay ours; WNOHANG returns at
      // once in the fallback, where si_pid stays 0 from info{} if nothing changed.
      const int w = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
      if (w == 0 && info.si_pid == pid) {
        has_exited = true;
        note_status(info, r);
      }
    }
    // A timeout or EINTR goes back to the deadline check.
    if (ready <= 0) continue;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      // Descriptors are matched by value because array positions shift as pipes close; POLLHUP
      // makes read return 0, which closes that end.
      if (fds[i].fd == out_r.fd) {
        if (!drain(out_r.fd, r.out, spec.max_capture, r.out_dropped)) out_r.reset();
      } else if (fds[i].fd == err_r.fd) {
        if (!drain(err_r.fd, r.err, spec.max_capture, r.err_dropped)) err_r.reset();
      }
    }
  }
  // poll itself failed: the child cannot be watched any longer, so it is not left running.
  ::kill(-pid, SIGKILL);
  r.killed = true;
  out_r.reset();
  err_r.reset();
  reap(pid, r);
  return r;
}

std::string os_error_text(int errnum) {
  return system_error_text(errnum) + " (os error " + std::to_string(errnum) + ")";
}

std::string random_id(const char* prefix) {
  unsigned char b[4] = {};
  std::size_t got = 0;
  while (got < sizeof b) {
    const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
    else if (errno != EINTR) break;
  }
  char hex[9];
  // Nine bytes: eight hex digits and the terminating NUL.
  std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
  return std::string(prefix) + hex;
}

namespace {

// Matches code points of the Unicode White_Space property, tested on decoded values rather than
// raw bytes.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the character at i of valid UTF-8; sets len.
char32_t decode_at(const std::string& s, std::size_t i, std::size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return len = 1, b;
  const std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  // A sequence cut off at the end yields U+FFFD with length 1, which is not white space and so is
  // kept.
  if (i + n > s.size()) return len = 1, 0xFFFD;
  // The lead byte keeps its low 7 - n bits; for the euro sign E2 82 AC, c goes 0x2, then 0x82,
  // then 0x20AC.
  char32_t c = b & (0x3F >> (n - 1));
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  len = n;
  return c;
}

}  // namespace

std::string trim_unicode(const std::string& text) {
  std::size_t begin = 0, end = 0, i = 0;
  bool seen = false;
  while (i < text.size()) {
    std::size_t len = 1;
    const char32_t c = decode_at(text, i, len);
    if (!is_white_space(c)) {
      if (!seen) begin = i;
      seen = true;
      end = i + len;
    }
    i += len;
  }
  return seen ? text.substr(begin, end - begin) : std::string();
}

std::size_t count_lines(const std::string& text) {
  std::size_t lines = 0;
  // "a\nb" counts one LF plus the unterminated tail, 2; "a\n" gives 1.
  for (const char c : text) lines += c == '\n';
  if (!text.empty() && text.back() != '\n') ++lines;
  return lines;
}

}  // namespace vyr::tools

namespace vyr::tools {

std::vector<std::string> split_unicode_words(const std::string& text) {
  std::vector<std::string> words;
  std::string cur;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = 1;
    const char32_t c = decode_at(text, i, len);
    if (is_white_space(c)) {
      if (!cur.empty()) words.push_back(std::move(cur));
      // Clears the moved-from string so the next word starts empty.
      cur.clear();
    } else {
      // Appends the whole encoded character, so multi-byte characters stay intact within a word.
      cur.append(text, i, len);
    }
    i += len;
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

}  // namespace vyr::tools
