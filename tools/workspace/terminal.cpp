/*
 * Manages interactive terminal sessions kept in the shared AppState session map. start_session
 * opens a pseudo-terminal, spawns the command on it and starts a detached reader thread that fills
 * the session's TerminalBuffer; when a step fails, the record is still stored as a stub without a
 * PTY. send_input writes through a separate duplicated descriptor under its own mutex.
 * get_session_output drains the buffer and wakes a reader waiting for room. kill_session removes
 * the record, kills the process group and session, stops the reader through the buffer's stop flag
 * and eventfd, and reaps the leader.
 */
#include "tools/workspace/terminal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "app/app_state.h"
#include "base/json_write.h"
#include "base/log.h"
#include "base/random_id.h"
#include "base/text.h"
#include "base/time.h"
#include "base/unicode.h"
#include "platform/pty.h"
#include "tools/workspace/tool_text.h"

namespace vyr {
namespace {

constexpr std::string_view kTarget = "vyr_desktop::terminal";
// One bound shared by the input write and the newline write of a single send_input, not 5 s each.
constexpr std::chrono::seconds kWriteBound{5};
constexpr std::size_t kReadChunk = 4096;

// The reader thread: copies the terminal's output into the buffer until EOF, EIO or stop.
void read_pty_output(int fd, std::shared_ptr<TerminalBuffer> buffer) {
  char chunk[kReadChunk];
  while (true) {
    // Waits on the terminal and on the wake eventfd with no time limit; kill_session writes the
    // eventfd, so a reader blocked here with no output coming still ends.
    pollfd fds[2] = {{fd, POLLIN, 0}, {buffer->wake_fd.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // An event on the wake fd ends the loop before any read, even when terminal output is also
    // ready.
    if (fds[1].revents) break;
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // The master is non-blocking, so a wake-up with nothing to read gives EAGAIN and the loop
    // polls again.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // EIO: every slave side has closed
    std::unique_lock lock(buffer->mutex);
    // Back-pressure: while kCap or more bytes are buffered, the reader blocks here until
    // get_session_output drains the buffer or kill_session sets stop.
    buffer->drained.wait(lock, [&] { return buffer->stop || buffer->bytes.size() < TerminalBuffer::kCap; });
    if (buffer->stop) break;
    // The room check comes only before appending, so one chunk can carry the buffer up to
    // kReadChunk - 1 = 4095 bytes past kCap.
    buffer->bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // reader_running goes false only after the fd is closed, so get_session_output then knows no
  // more bytes can complete a held-back character.
  std::lock_guard lock(buffer->mutex);
  buffer->reader_running = false;
}

// Writes all of data to the non-blocking terminal, waiting for room at most until the deadline; a
// terminal still full then is reported as EAGAIN, as a write to a full terminal would.
int write_all(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline) {
  const int e = write_all_until(fd, data, deadline);
  return e == ETIMEDOUT ? EAGAIN : e;
}

// Describes the first ill-formed sequence: "invalid utf-8 sequence of N bytes from index I", or
// "incomplete utf-8 byte sequence from index I" for a cut-off tail.
std::string describe_invalid(const std::string& bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    // Lead-byte classes: ASCII takes 1 byte, C2–DF take 2, E0–EF take 3 and F0–F4 take 4; C0, C1,
    // F5–FF and stray continuation bytes are invalid on their own.
    std::size_t need = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    if (need == 0) return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
    std::size_t k = 1;
    for (; k < need; ++k) {
      if (i + k >= bytes.size()) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      const auto c = static_cast<unsigned char>(bytes[i + k]);
      // The second byte's range is narrowed after E0, ED, F0 and F4 to exclude overlong forms,
      // surrogates and code points above U+10FFFF; e.g. ED A0 80 fails at k = 1 and is reported as
      // a sequence of 1 bytes.
      unsigned lo = 0x80, hi = 0xBF;
      if (k == 1) {
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
      }
      if (c < lo || c > hi) break;
    }
    if (k < need) return "invalid utf-8 sequence of " + std::to_string(k) + " bytes from index " + std::to_string(i);
    i += need;
  }
  // Reached only when the scan finds no ill-formed sequence; get_session_output calls this only
  // after is_valid_utf8 has failed.
  return "invalid utf-8";
}

// Every record start_session makes holds an output buffer, a stub's too; a placeholder has none and
// leaves the Terminal tab its room.
bool counts_toward_session_limit(const TerminalSession& s) { return s.output_buffer != nullptr; }

// The raw pointer points at the map's shared record and stays usable only while the caller holds
// the map lock.
const TerminalSession* find(const SessionMap& map, const std::string& id) {
  const auto it = map.find(id);
  return it == map.end() ? nullptr : it->second.get();
}

}  // namespace

// Counts trailing bytes that begin a multibyte character still waiting for its remaining bytes,
// scanning back at most three bytes for a lead. E.g. "ab" E2 82: the lead E2 (needing 3) is found
// at back 2, 82 is in range, so 2 is returned. A whole E2 82 AC finds its lead at back 3, where
// need 3 ≤ 3, so it returns 0.
std::size_t incomplete_utf8_tail(const std::string& bytes) {
  const std::size_t size = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
    const auto b = static_cast<unsigned char>(bytes[size - back]);
    if ((b & 0xC0) == 0x80) continue;  // continuation: look further back for the lead
    const std::size_t need = (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    // A lead whose sequence is already complete, or a byte that is no lead at all (ASCII or
    // invalid), means there is no partial tail.
    if (need <= back) return 0;
    // Only the byte right after the lead is range-checked; a tail already invalid as it stands
    // gives 0 and is left to lossy decoding.
    if (back >= 2) {
      const auto c = static_cast<unsigned char>(bytes[size - back + 1]);
      unsigned lo = 0x80, hi = 0xBF;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
      if (c < lo || c > hi) return 0;
    }
    return back;
  }
  // Three continuation bytes with no lead within reach also give 0.
  return 0;
}

nlohmann::ordered_json session_info(const TerminalSession& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["session_id"] = s.session_id;
  j["session_type"] = s.session_type;
  j["command"] = s.command;
  j["started_at"] = s.started_at;
  j["pid"] = or_null<nlohmann::ordered_json>(s.pid);
  j["is_alive"] = s.is_alive;
  return j;
}

// An explicit command wins; python and node get their interactive flags; any other type, e.g.
// "bash", is itself used as the command.
std::string terminal_command(const std::string& session_type, const std::optional<std::string>& command) {
  if (command) return *command;
  if (session_type == "python") return "python3 -i";
  if (session_type == "node") return "node -i";
  return session_type;
}

// A record with no output buffer, pid or PTY, marked alive: it does not count toward
// kMaxTerminalSessions, send_input answers it as a stub, and get_session_output gives it empty
// output.
std::string add_placeholder_session(AppState& state, const std::string& session_type,
                                    const std::optional<std::string>& command) {
  auto record = std::make_shared<TerminalSession>();
  record->session_id = random_id("term_");
  record->session_type = session_type;
  record->command = terminal_command(session_type, command);
  record->started_at = now_unix_ms();
  record->is_alive = true;
  std::string id = record->session_id;
  state.sessions->with([&](SessionMap& sessions) { sessions[id] = std::move(record); });
  return id;
}

CommandResult<nlohmann::ordered_json> start_session(AppState& state, const std::string& session_type,
                                                    const std::optional<std::string>& command) {
  // The map stays locked for the whole start, so the limit check and the insertion cannot
  // interleave with another start.
  auto sessions = state.sessions->lock();
  const auto counted = std::count_if(sessions->begin(), sessions->end(),
                                     [](const auto& entry) { return counts_toward_session_limit(*entry.second); });
  // Stubs count toward the limit and placeholders do not, so a full set of stub sessions still
  // refuses a further start.
  if (static_cast<std::size_t>(counted) >= kMaxTerminalSessions) {
    return CommandError{"Max " + std::to_string(kMaxTerminalSessions) + " terminal sessions reached"};
  }
  auto record = std::make_shared<TerminalSession>();
  record->session_id = random_id("term_");
  record->session_type = session_type;
  record->command = terminal_command(session_type, command);
  record->started_at = now_unix_ms();
  // The buffer is made before the PTY is tried, so even a stub holds one and counts toward the
  // limit.
  record->output_buffer = std::make_shared<TerminalBuffer>();

  std::string reason;
  PtyMaster pty;
  // The terminal opens at 24 rows by 80 columns.
  if (const int e = open_pty(24, 80, pty)) {
    reason = "Failed to open PTY: " + workspace::os_error_text(e);
  } else {
    auto master = std::make_shared<PtyHandle>(std::move(pty.fd));
    pid_t pid = -1;
    if (const int e = spawn_on_pty(split_white_space(record->command), pty.slave_path, &pid)) {
      reason = "Failed to spawn PTY command: " + workspace::os_error_text(e);
    } else {
      record->pid = static_cast<std::uint32_t>(pid);
      // O_NONBLOCK is set on the master's file description, which the two duplicates below share,
      // so the reader's reads and the writer's writes are both non-blocking. Each later step runs
      // only if the one before it succeeded, and errno from the first failure is kept.
      const int master_fd = master->fd.get();
      ::fcntl(master_fd, F_SETFL, ::fcntl(master_fd, F_GETFL) | O_NONBLOCK);
      const int reader = ::fcntl(master_fd, F_DUPFD_CLOEXEC, 0);
      const int writer = reader < 0 ? -1 : ::fcntl(master_fd, F_DUPFD_CLOEXEC, 0);
      const int wake = writer < 0 ? -1 : ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      int failure = reader < 0 || writer < 0 || wake < 0 ? errno : 0;
      if (!failure) {
        record->output_buffer->wake_fd.reset(wake);
        record->output_buffer->reader_running = true;
        // std::thread throws std::system_error when it cannot start a thread; its error code
        // becomes the failure.
        try {
          std::thread(read_pty_output, reader, record->output_buffer).detach();
        } catch (const std::system_error& e) {
          failure = e.code().value();
          record->output_buffer->reader_running = false;
        }
      }
      // On failure the duplicates are closed; record->pid is already set, so kill_session can
      // still kill and reap the spawned child.
      if (failure) {
        if (reader >= 0) ::close(reader);
        if (writer >= 0) ::close(writer);
        reason = "Failed to clone PTY reader: " + workspace::os_error_text(failure);
      } else {
        record->master = std::move(master);
        record->writer = std::make_shared<PtyHandle>(UniqueFd(writer));
      }
    }
  }
  // Every failure path falls through to store the record as a stub, so once the limit check
  // passes, a start answers with session info rather than an error.
  if (!reason.empty()) {
    log::warn(kTarget, "PTY spawn failed for session " + record->session_id + " (" + session_type +
                           "), running in stub mode: " + reason);
  }
  (*sessions)[record->session_id] = record;
  log::info(kTarget, "Terminal session " + record->session_id + " started (" + session_type + ")");
  return session_info(*record);
}

CommandResult<std::string> send_input(AppState& state, const std::string& session_id, const std::string& input) {
  auto sessions = state.sessions->lock();
  const TerminalSession* s = find(*sessions, session_id);
  if (!s) return CommandError{"Session " + session_id + " not found"};
  const std::string count = std::to_string(input.size());
  // A stub reports the byte count as if the bytes were sent, though nothing is written.
  if (!s->writer) return "Sent " + count + " bytes to session " + session_id + " (stub \u2014 no PTY)";
  // The writer mutex keeps two concurrent inputs from interleaving their bytes and newlines; it is
  // taken while the map lock is already held.
  std::lock_guard writer(s->writer->mutex);
  const auto deadline = std::chrono::steady_clock::now() + kWriteBound;
  if (const int e = write_all(s->writer->fd.get(), input, deadline)) {
    return CommandError{"Write to PTY failed: " + workspace::os_error_text(e)};
  }
  // A newline follows every input, so "ls" writes 3 bytes while the reply reports 2.
  if (const int e = write_all(s->writer->fd.get(), "\n", deadline)) {
    return CommandError{"Write newline to PTY failed: " + workspace::os_error_text(e)};
  }
  return "Sent " + count + " bytes to session " + session_id;
}

CommandResult<nlohmann::ordered_json> get_session_output(AppState& state, const std::string& session_id) {
  auto sessions = state.sessions->lock();
  const TerminalSession* s = find(*sessions, session_id);
  if (!s) return CommandError{"Session " + session_id + " not found"};
  std::string taken;
  if (s->output_buffer) {
    std::lock_guard lock(s->output_buffer->mutex);
    // The swap takes every buffered byte and leaves the buffer empty for the reader.
    taken.swap(s->output_buffer->bytes);
    // Once the reader has ended, no more bytes can complete a cut character, so the whole
    // remainder is handed out and decoded lossily.
    if (s->output_buffer->reader_running) {
      // Keep a character cut between two reads whole for the next poll.
      const std::size_t tail = incomplete_utf8_tail(taken);
      if (tail) {
        s->output_buffer->bytes.assign(taken, taken.size() - tail, tail);
        taken.resize(taken.size() - tail);
      }
    }
    // Wakes a reader waiting for room in a full buffer.
    s->output_buffer->drained.notify_all();
  }
  // Invalid bytes are only logged; lossy_utf8 still turns them into text for the reply.
  if (!is_valid_utf8(taken)) {
    log::warn(kTarget, "Non-UTF8 PTY output in session " + session_id + ": " + describe_invalid(taken));
  }
  std::string text = lossy_utf8(taken);
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["session_id"] = session_id;
  j["output"] = text;
  j["line_count"] = count_lines(text);
  return j;
}

CommandResult<std::string> kill_session(AppState& state, const std::string& session_id) {
  // The leader's pid is carried out of the locked block, so the blocking session kill and reap run
  // without holding the session map.
  std::optional<pid_t> leader;
  {
    auto sessions = state.sessions->lock();
    const auto it = sessions->find(session_id);
    if (it == sessions->end()) return CommandError{"Session " + session_id + " not found"};
    const std::shared_ptr<TerminalSession> record = it->second;
    // Erased before anything is killed, so other calls see the session as gone at once; the local
    // shared_ptr keeps the record alive meanwhile.
    sessions->erase(it);
    if (record->pid) {
      // The leader has not been reaped, so its id and group id cannot have been given to another.
      ::kill(-static_cast<pid_t>(*record->pid), SIGKILL);
      leader = static_cast<pid_t>(*record->pid);
    }
    if (record->master) {
      std::lock_guard lock(record->master->mutex);
      // The reader holds its own duplicate of the master, so closing the master alone would not
      // end it; stop and the eventfd write below do that.
      record->master->fd.reset();
    }
    if (record->output_buffer) {
      std::lock_guard lock(record->output_buffer->mutex);
      // stop releases a reader waiting for room, and the eventfd write wakes one blocked in poll.
      record->output_buffer->stop = true;
      record->output_buffer->drained.notify_all();
      if (record->output_buffer->wake_fd.valid()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto w = ::write(record->output_buffer->wake_fd.get(), &one, sizeof one);
      }
    }
    log::info(kTarget, "Terminal session " + session_id + " killed");
  }
  if (leader) {
    // An interactive shell runs each job in a process group of its own, which the group kill
    // above misses; the whole session goes before the leader is reaped (its pid is the session id).
    kill_session_processes(*leader);
    // The reap is retried on EINTR only; any other error ends the wait.
    while (::waitpid(*leader, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  return "Session " + session_id + " killed";
}

void kill_all_sessions(AppState& state) {
  // Only signals the groups: records stay in the map, readers are not stopped and leaders are not
  // reaped here.
  auto sessions = state.sessions->lock();
  // A leader not yet reaped: its id and group id are still its own.
  for (const auto& [id, record] : *sessions)
    if (record->pid) ::kill(-static_cast<pid_t>(*record->pid), SIGKILL);
}

nlohmann::ordered_json list_sessions(AppState& state) {
  // The shared pointers are copied under the lock and the JSON is built after the lock is
  // released.
  std::vector<std::shared_ptr<TerminalSession>> copies;
  {
    auto sessions = state.sessions->lock();
    for (const auto& [id, record] : *sessions) copies.push_back(record);
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& r : copies) list.push_back(session_info(*r));
  return list;
}

}  // namespace vyr
