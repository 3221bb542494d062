// Terminal sessions: interactive commands on pseudo-terminals, kept in the state's sessions map.
// Each running session has one reader thread that copies the terminal's output into its buffer; a
// session whose terminal cannot start is kept as a stub with no terminal behind it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/io.h"
#include "ipc/command_result.h"

namespace vyr {

struct AppState;

// The bytes read from a terminal and not yet taken by a poll. The reader waits while the buffer
// holds kCap bytes or more, so the child is held back by the terminal's flow control.
struct TerminalBuffer {
  static constexpr std::size_t kCap = 1u << 20;
  std::mutex mutex;
  std::condition_variable drained;
  std::string bytes;
  bool reader_running = false;
  bool stop = false;  // set by kill_session: the reader ends at once
  UniqueFd wake_fd;   // eventfd that wakes the reader's poll; closed with the buffer
};

// A pseudo-terminal descriptor behind its own lock, closed when the last holder lets go.
struct PtyHandle {
  std::mutex mutex;
  UniqueFd fd;
  explicit PtyHandle(UniqueFd f) : fd(std::move(f)) {}
};

// One record of the sessions map. Every record start_session makes holds an output buffer, a stub's
// too; the goal loop's placeholders (add_placeholder_session) leave pid and the three handles empty.
struct TerminalSession {
  std::string session_id;
  std::string session_type;
  std::string command;
  std::uint64_t started_at = 0;
  std::optional<std::uint32_t> pid;
  bool is_alive = true;
  std::shared_ptr<TerminalBuffer> output_buffer;
  std::shared_ptr<PtyHandle> master;
  std::shared_ptr<PtyHandle> writer;
};

// SessionInfo: the six public fields in declaration order.
nlohmann::ordered_json session_info(const TerminalSession& s);

inline constexpr std::size_t kMaxTerminalSessions = 5;

// The command a session of session_type runs: command when given; else "python3 -i" for exactly
// "python", "node -i" for exactly "node", and session_type itself for any other type. Pure.
std::string terminal_command(const std::string& session_type, const std::optional<std::string>& command);

// Stores a placeholder record for the goal loop's terminal_start and answers its id: a new id, the
// command as terminal_command chooses it, started now, alive, no pid, no buffer, no terminal. It is
// listed, answered and killed like a stub, and does not count toward the limit. Holds the sessions
// lock for the insertion only.
std::string add_placeholder_session(AppState& state, const std::string& session_type,
                                    const std::optional<std::string>& command);

// The commands. Each holds the sessions lock for its whole body; see terminal.cpp for the texts.
// start_session refuses "Max 5 terminal sessions reached" while 5 records that it made (stubs
// included) are held; placeholders do not count.
CommandResult<nlohmann::ordered_json> start_session(AppState& state, const std::string& session_type,
                                                    const std::optional<std::string>& command);
CommandResult<std::string> send_input(AppState& state, const std::string& session_id, const std::string& input);
CommandResult<nlohmann::ordered_json> get_session_output(AppState& state, const std::string& session_id);
// Removes the record, kills the leader's process group, closes the terminal, and after the
// sessions lock is released kills every other process still in the session (jobs in groups of
// their own included, processes that left the session excepted) and reaps the leader.
CommandResult<std::string> kill_session(AppState& state, const std::string& session_id);
nlohmann::ordered_json list_sessions(AppState& state);
// For the orderly end: kills the process group of every session's leader at once (the terminal's
// hang-up then reaches the session's other jobs), without waiting; the records stay. Any thread.
void kill_all_sessions(AppState& state);

// The length of an incomplete but so far valid UTF-8 sequence at the end of bytes (0 to 3).
std::size_t incomplete_utf8_tail(const std::string& bytes);

}  // namespace vyr
