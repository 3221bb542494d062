// Terminal sessions on real pseudo-terminals.
#include "tools/workspace/terminal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tools/workspace/sandbox.h"

namespace vyr {
namespace {

using namespace std::chrono_literals;

// Each test gets a fresh app state on its own temp directory. TERM is set before any session
// starts, so every session inherits it.
class TerminalTest : public ::testing::Test {
 protected:
  TerminalTest() : started_(make_app_state(dir_.path(), AppConfig{}, AiBrainConfig{})) { ::setenv("TERM", "dumb", 1); }
  ~TerminalTest() override {
    // Every session left is killed, so no child outlives the test. The result is ignored because
    // some sessions may already be gone.
    for (const auto& info : list_sessions(state())) (void)kill_session(state(), info["session_id"]);
  }
  AppState& state() { return started_.state; }

  // Returns the session's info, or an empty JSON after recording the start error as a failure.
  nlohmann::ordered_json start(const std::string& type, std::optional<std::string> command = std::nullopt) {
    auto r = start_session(state(), type, command);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? r.value() : nlohmann::ordered_json();
  }
  std::string poll(const std::string& id) {
    auto r = get_session_output(state(), id);
    // An error comes back as "<message>" text, so it shows in the compared output instead of
    // throwing.
    return r.ok() ? r.value()["output"].get<std::string>() : "<" + r.error().message + ">";
  }
  // Polls until the collected output contains want, for at most 10 s.
  std::string collect_until(const std::string& id, const std::string& want) {
    std::string all;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (all.find(want) == std::string::npos && std::chrono::steady_clock::now() < end) {
      all += poll(id);
      std::this_thread::sleep_for(20ms);
    }
    return all;
  }

  test::TempDir dir_;
  // Declared after dir_, so dir_ is built first; the initializer of started_ uses dir_.path().
  StartedState started_;
};

TEST_F(TerminalTest, CatEchoesInputAndOutput) {
  auto info = start("shell", "cat");
  EXPECT_EQ(info["command"], "cat");
  EXPECT_TRUE(info["pid"].is_number());
  EXPECT_EQ(info["is_alive"], true);
  const std::string id = info["session_id"];
  EXPECT_EQ(id.rfind("term_", 0), 0u);
  // The reply counts the 5 bytes given. The output holds the terminal's echo and cat's copy, each
  // ending in \r\n.
  EXPECT_EQ(send_input(state(), id, "hello").value(), "Sent 5 bytes to session " + id);
  EXPECT_EQ(collect_until(id, "hello\r\nhello\r\n"), "hello\r\nhello\r\n");
  // Reading output drains it: a second read gives "" and line_count 0.
  auto again = get_session_output(state(), id).value();
  EXPECT_EQ(again["output"], "");
  EXPECT_EQ(again["line_count"], 0);
}

TEST_F(TerminalTest, InteractivePythonAnswers) {
  auto info = start("python");
  // The "python" type runs "python3 -i" when no command is given.
  EXPECT_EQ(info["command"], "python3 -i");
  const std::string id = info["session_id"];
  ASSERT_TRUE(send_input(state(), id, "print(6*7)").ok());
  EXPECT_NE(collect_until(id, "42\r\n").find("42\r\n"), std::string::npos);
}

TEST_F(TerminalTest, StubSessions) {
  test::LogCapture logs;
  // An unknown program, an empty command and a blank command each give a stub session. It has a
  // null pid, takes input, gives no output and can be killed; after the kill it is not found.
  for (const auto& command : {std::string("no-such-program-xyz"), std::string(""), std::string("   ")}) {
    auto info = start("shell", command);
    EXPECT_TRUE(info["pid"].is_null());
    EXPECT_EQ(info["command"], command);
    const std::string id = info["session_id"];
    EXPECT_EQ(send_input(state(), id, "abc").value(), "Sent 3 bytes to session " + id + " (stub \u2014 no PTY)");
    auto out = get_session_output(state(), id).value();
    EXPECT_EQ(out.dump(), nlohmann::ordered_json({{"session_id", id}, {"output", ""}, {"line_count", 0}}).dump());
    EXPECT_EQ(kill_session(state(), id).value(), "Session " + id + " killed");
    EXPECT_EQ(get_session_output(state(), id).error().message, "Session " + id + " not found");
  }
  const std::string text = logs.take();
  EXPECT_NE(text.find("running in stub mode: Failed to spawn PTY command: No such file or directory (os error 2)"),
            std::string::npos);
  EXPECT_NE(text.find("started (shell)"), std::string::npos);
}

TEST_F(TerminalTest, SessionTypeCannotForgeALogLine) {
  test::LogCapture logs;
  const std::string id = start("x\n2025-01-02T03:04:05.000000Z  INFO forged: \x1b[2J", "cat")["session_id"];
  const std::vector<std::string> lines = logs.messages();
  ASSERT_EQ(lines.size(), 1u) << logs.text();
  EXPECT_EQ(lines[0], "INFO vyr_desktop::terminal: Terminal session " + id +
                          " started (x\\n2025-01-02T03:04:05.000000Z  INFO forged: \\u{1b}[2J)");
}

// The limit is 5 sessions. Placeholders are free, and the stub takes 1, so of ten racing starts
// exactly 4 succeed and 6 are refused. The count and the insert therefore act as one step.
TEST_F(TerminalTest, SessionLimitCountsTheTabsRecordsButNotTheGoalLoops) {
  // Six goal loop placeholders take no room; a stub that start_session made does.
  std::vector<std::string> placeholders;
  for (int i = 0; i < 6; ++i) placeholders.push_back(add_placeholder_session(state(), "python", std::nullopt));
  const std::string stub = start("shell", "no-such-program-xyz")["session_id"];
  std::vector<std::thread> threads;
  std::atomic<int> ok{0}, refused{0};
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&] {
      auto r = start_session(state(), "shell", "cat");
      if (r.ok()) ++ok;
      else if (r.error().message == "Max 5 terminal sessions reached") ++refused;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(refused, 6);

  // The placeholders are listed, answered as stubs and killed like any record.
  const auto listed = list_sessions(state());
  // 6 placeholders, the stub and 4 started sessions make 11.
  EXPECT_EQ(listed.size(), 11u);
  const std::string p = placeholders[0];
  const auto info = std::find_if(listed.begin(), listed.end(), [&](const auto& s) { return s["session_id"] == p; });
  ASSERT_NE(info, listed.end());
  EXPECT_EQ(info->dump(), nlohmann::ordered_json({{"session_id", p}, {"session_type", "python"}, {"command", "python3 -i"},
                                                  {"started_at", (*info)["started_at"]}, {"pid", nullptr},
                                                  {"is_alive", true}})
                              .dump());
  EXPECT_GT((*info)["started_at"], 0u);
  EXPECT_EQ(send_input(state(), p, "x").value(), "Sent 1 bytes to session " + p + " (stub \u2014 no PTY)");
  EXPECT_EQ(get_session_output(state(), p).value()["output"], "");
  EXPECT_EQ(kill_session(state(), p).value(), "Session " + p + " killed");
  // Killing a placeholder frees no room, since the stub and the 4 sessions still fill 5. Killing
  // the stub frees one.
  EXPECT_EQ(start_session(state(), "shell", "cat").error().message, "Max 5 terminal sessions reached");
  EXPECT_TRUE(kill_session(state(), stub).ok());
  EXPECT_TRUE(start_session(state(), "shell", "cat").ok());
}

bool gone(pid_t pid) {
  // No such process (ESRCH) counts as gone. Otherwise the state field of /proc/<pid>/stat decides:
  // zombie (Z) or dead (X) count as gone.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_text, comm, state;
  stat >> pid_text >> comm >> state;
  return state == "Z" || state == "X";
}

TEST_F(TerminalTest, KillEndsTheWholeGroupAndReapsTheLeader) {
  const std::string pid_file = (dir_.path() / "bg.pid").string();
  const std::string script = (dir_.path() / "bg.sh").string();
  test::write_file(script, "sleep 300 &\necho $! > " + pid_file + "\necho ready\nsleep 300\n");
  auto info = start("shell", "bash " + script);
  const std::string id = info["session_id"];
  const pid_t leader = info["pid"].get<pid_t>();
  ASSERT_NE(collect_until(id, "ready").find("ready"), std::string::npos);
  // The buffer is held here so its reader flag can still be checked after the session record is
  // removed.
  std::shared_ptr<TerminalBuffer> buffer = state().sessions->lock()->at(id)->output_buffer;
  pid_t background = 0;
  std::ifstream(pid_file) >> background;
  ASSERT_GT(background, 0);
  EXPECT_EQ(kill_session(state(), id).value(), "Session " + id + " killed");
  errno = 0;
  // ECHILD from a non-blocking wait shows kill_session has already reaped the leader.
  EXPECT_EQ(::waitpid(leader, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);  // already reaped
  // One 3 s deadline covers both the background sleep's end and the reader thread's stop.
  const auto end = std::chrono::steady_clock::now() + 3s;
  while (!gone(background) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(gone(background));
  bool reader_running = true;
  while (reader_running && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
    // reader_running is read under the buffer's mutex; the reader must stop once the session is
    // killed.
    std::lock_guard lock(buffer->mutex);
    reader_running = buffer->reader_running;
  }
  EXPECT_FALSE(reader_running);
  // A second kill finds no session: the record was removed.
  EXPECT_EQ(kill_session(state(), id).error().message, "Session " + id + " not found");
}

// The pid a shell of the session wrote to path, once it is there (at most 10 s); 0 if it never is.
pid_t pid_written_to(const std::filesystem::path& path) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    pid_t pid = 0;
    // An empty or partly written file reads as a failure or 0, so polling continues until a
    // positive pid is there.
    if (std::ifstream(path) >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

// True when pid ends within 10 s.
bool ends(pid_t pid) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!gone(pid) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  return gone(pid);
}

// An interactive shell gives every job a process group of its own: killing the session still
// ends a job that stays in the session, and leaves alone one that has left it.
TEST_F(TerminalTest, KillEndsJobsOfTheSessionButNotThoseThatLeftIt) {
  const auto job_file = dir_.path() / "job.pid";
  const auto left_file = dir_.path() / "left.pid";
  auto info = start("shell", "bash --norc -i");
  const std::string id = info["session_id"];
  // The distinct sleep lengths let the cmdline check below identify each pid.
  ASSERT_TRUE(send_input(state(), id, "sleep 4344 & echo $! > " + job_file.string()).ok());
  // setsid -f puts the process in a new session, outside the terminal's.
  ASSERT_TRUE(send_input(state(), id, "setsid -f sh -c 'echo $$ > " + left_file.string() + "; exec sleep 4345'").ok());
  const pid_t job = pid_written_to(job_file);
  const pid_t left = pid_written_to(left_file);
  ASSERT_GT(job, 0);
  ASSERT_GT(left, 0);
  EXPECT_EQ(kill_session(state(), id).value(), "Session " + id + " killed");
  EXPECT_FALSE(gone(left)) << "a process that left the session was killed";
  EXPECT_TRUE(ends(job)) << "the job in a group of its own outlived its session";
  // Neither may outlive the test; the command line makes sure the pid is still the sleep's.
  for (const auto& [p, command] : {std::pair{job, "sleep 4344 "}, std::pair{left, "sleep 4345 "}}) {
    // NULs in cmdline become spaces, so "sleep\04344\0" reads "sleep 4344 ". Only a matching pid
    // is killed, which spares a reused pid.
    std::string line = test::read_file("/proc/" + std::to_string(p) + "/cmdline");
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (!gone(p) && line == command) ::kill(p, SIGKILL);
    EXPECT_TRUE(ends(p));
  }
}

TEST_F(TerminalTest, SplitCharacterIsKeptWholeAndAnUnfinishedTailIsReplaced) {
  const std::string split = (dir_.path() / "split.py").string();
  // The script writes the first two bytes of "€", waits 1 s, then writes the last byte and "!".
  // Half a second later it writes another two-byte start and exits.
  test::write_file(split,
                   "import os, time\nos.write(1, b'\\xe2\\x82')\ntime.sleep(1)\nos.write(1, b'\\xac!')\n"
                   "time.sleep(0.5)\nos.write(1, b'\\xe2\\x82')\n");
  test::LogCapture logs;
  auto info = start("shell", "python3 " + split);
  const std::string id = info["session_id"];
  std::this_thread::sleep_for(500ms);
  // At 500 ms the two held bytes are not yet shown.
  EXPECT_EQ(poll(id), "");
  EXPECT_EQ(collect_until(id, "\u20ac!"), "\u20ac!");
  std::this_thread::sleep_for(1500ms);
  // After the program ends, the unfinished tail is given as one U+FFFD, and a warning is logged.
  EXPECT_EQ(poll(id), "\uFFFD");
  EXPECT_NE(logs.take().find("Non-UTF8 PTY output in session " + id + ": "), std::string::npos);
}

TEST_F(TerminalTest, WriteToAChildThatNeverReadsIsBounded) {
  auto info = start("shell", "sleep 300");
  const std::string id = info["session_id"];
  std::string lines;
  while (lines.size() < 1'000'000) lines += "0123456789012345678901234567890123456789\n";
  const auto start_time = std::chrono::steady_clock::now();
  // About 1 MB is written to a sleep that never reads. The write fails with EAGAIN after about 5
  // s, checked as at least 4900 ms and under 8 s.
  auto r = send_input(state(), id, lines);
  const auto took = std::chrono::steady_clock::now() - start_time;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Write to PTY failed: Resource temporarily unavailable (os error 11)");
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 8s);
}

// A session starts 100 ms into a code run. If it inherited the run's pipe ends, the run would not
// see end of output until that sleep 300 ended; the run must finish in under 3 s.
TEST_F(TerminalTest, SessionStartedDuringACodeRunDoesNotHoldItsPipes) {
  std::thread starter([&] {
    std::this_thread::sleep_for(100ms);
    start("shell", "sleep 300");
  });
  const auto begin = std::chrono::steady_clock::now();
  auto r = workspace::run_sandboxed_code({"sleep 0.5; echo done", "bash", "w", 20000});
  const auto took = std::chrono::steady_clock::now() - begin;
  starter.join();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().stdout_text, "done\n");
  EXPECT_LT(took, 3s);
}

TEST_F(TerminalTest, UnknownIdsAndEmptyList) {
  EXPECT_EQ(list_sessions(state()).dump(), "[]");
  EXPECT_EQ(send_input(state(), "term_x", "a").error().message, "Session term_x not found");
  EXPECT_EQ(get_session_output(state(), "term_x").error().message, "Session term_x not found");
  EXPECT_EQ(kill_session(state(), "term_x").error().message, "Session term_x not found");
}

TEST(IncompleteUtf8Tail, OnlyValidPrefixesAreHeldBack) {
  // The count is how many trailing bytes begin a valid but unfinished UTF-8 sequence. E0 80 is
  // overlong, ED A0 a surrogate, F0 80 overlong, F4 90 above U+10FFFF, and C0 never valid, so each
  // gives 0. E0 A0 is a valid start, so it gives 2.
  const std::pair<std::string, std::size_t> cases[] = {
      {"a\xe2", 1}, {"a\xe2\x82", 2}, {"\xf0\x9f\x98", 3}, {"\xe2\x82\xac", 0}, {"a", 0},
      {"\xe0\x80", 0}, {"\xed\xa0", 0}, {"\xf0\x80", 0}, {"\xf4\x90", 0}, {"\xe0\xa0", 2}, {"\xc0", 0},
  };
  // The size, not the bytes, identifies a failing case, since the bytes may not print.
  for (const auto& [bytes, tail] : cases) EXPECT_EQ(incomplete_utf8_tail(bytes), tail) << bytes.size();
}

}  // namespace
}  // namespace vyr
