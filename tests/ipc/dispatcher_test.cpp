// Tasks, failures and concurrency of the dispatcher and its pool, over rows of the tests' own.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include "app/app_state.h"
#include "ipc/command_registry.h"
#include "ipc/command_table.h"
#include "ipc/dispatcher.h"
#include "base/log.h"
#include "ipc/worker_pool.h"
#include "tests/support/answer_printer.h"
#include "tests/support/log_capture.h"

namespace vyr {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The dispatcher's own rows: what these tests need, apart from the program's commands.
constexpr auto kRows = std::to_array<CommandRow>({
    {"throws", false, HandleArg::None, {{"eventType", ArgKind::String}, {"data", ArgKind::Json, true}}},
    {"bad_json", false, HandleArg::None, {}},
    {"takes_app", false, HandleArg::App, {}},
    {"takes_window", false, HandleArg::Window, {{"code", ArgKind::String}}},
    {"takes_state", true, HandleArg::None, {{"code", ArgKind::String}}},
    {"waits", false, HandleArg::None, {}},
    {"no_body", false, HandleArg::None, {}},
    {"quiet", false, HandleArg::None, {{"restart", ArgKind::Bool}}},
});
using Rows = RowTable<kRows>;
using Registry = BasicCommandRegistry<Rows>;

// Builds a started app state from a nonexistent path and default configs, then seals the registry
// inside the initializer (the comma expression) before the dispatcher is built, because building a
// dispatcher over an unsealed registry throws. The members are declared state, pool, dispatcher,
// so the dispatcher, which is handed the state and pool, is constructed after them and destroyed
// before them.
struct Fixture {
  explicit Fixture(Registry& registry)
      : started(make_app_state("/nonexistent", AppConfig{}, AiBrainConfig{})),
        dispatcher((registry.seal(), registry), started.state, pool) {}
  StartedState started;
  WorkerPool pool;
  BasicDispatcher<Rows> dispatcher;
};

// Both a std::runtime_error and a JSON parse exception must become the same fixed rejection, and
// the log must carry only the command's name: neither the payload nor the exception's message may
// reach it.
TEST(Dispatcher, ThrowingBodyAnswersInternalErrorAndLogsOnlyTheName) {
  Registry registry;
  registry.add<"throws">([](std::string, std::optional<json>) -> std::string {
    throw std::runtime_error("secret detail sk-LEAK");
  });
  registry.add<"bad_json">([]() -> json { return json::parse("{\"a\":"); });  // a JSON exception
  Fixture f(registry);
  test::LogCapture capture;
  // The payload carries the "LEAK" marker too, so the later log check catches a payload that was
  // logged as well as a logged what().
  EXPECT_EQ(dispatch(f.dispatcher, "throws", json{{"eventType", "payload-sk-LEAK"}}),
            Answer::rejected("Command throws failed: internal error"));
  EXPECT_EQ(dispatch(f.dispatcher, "bad_json", json::object()),
            Answer::rejected("Command bad_json failed: internal error"));
  const std::string logged = capture.take();
  EXPECT_NE(logged.find("ERROR vyr_desktop::dispatcher: Command ended without an answer command=\"throws\"\n"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("command=\"bad_json\""), std::string::npos) << logged;
  EXPECT_EQ(logged.find("LEAK"), std::string::npos) << logged;  // neither payload nor what()
  // "parse" would come from the JSON exception's message; its absence shows that message was not
  // logged either.
  EXPECT_EQ(logged.find("parse"), std::string::npos) << logged;
}

// A resolver answers at most once. A second settle is ignored, and one destroyed unsettled rejects
// with the internal-error text. Moving it hands that duty to the new resolver, so the pair below
// gives exactly one rejection, not two.
TEST(Resolver, SettlesOnceAndAnswersInternalErrorWhenDropped) {
  std::vector<Answer> got;
  const auto record = [&](Answer a) { got.push_back(std::move(a)); };
  {
    Resolver r("get_config", record);
    r.resolve("1");
    r.reject("late");  // ignored
  }
  {
    Resolver dropped("get_config", record);
    Resolver moved = std::move(dropped);  // the moved-from one answers nothing
  }
  EXPECT_EQ(got, (std::vector<Answer>{Answer::resolved("1"),
                                      Answer::rejected("Command get_config failed: internal error")}));
}

// A failed comparison of answers prints each one's kind and text (tests/support/answer_printer.h).
TEST(AnswerPrinter, PrintsTheKindAndText) {
  // The newline is printed escaped, and a text longer than 1000 bytes is cut: 1000 'x' plus 'y' is
  // 1001 bytes, printed as the first 1000 followed by "... (1001 bytes)".
  const std::pair<Answer, std::string> cases[] = {
      {Answer::resolved(R"({"a":[1]})"), R"(resolved "{\"a\":[1]}")"},
      {Answer::rejected("Command x not found"), R"(rejected "Command x not found")"},
      {Answer::rejected("line\n"), R"(rejected "line\n")"},
      {Answer::none(), "unanswered"},
      {Answer::resolved(std::string(1000, 'x') + "y"), "resolved \"" + std::string(1000, 'x') + "\"... (1001 bytes)"},
  };
  for (const auto& [answer, printed] : cases) EXPECT_EQ(testing::PrintToString(answer), printed);
}

// Destroying it fulfils a promise: a settle function that holds one shows when it was released.
struct ReleaseSignal {
  std::promise<void> released;
  // The promise is fulfilled when the last shared_ptr to the signal goes, which shows the moment
  // its holder was destroyed.
  ~ReleaseSignal() { released.set_value(); }
};

// A body that returns NoAnswer leaves the request settled without calling the page's settle
// function and without logging; the function is only released.
TEST(Dispatcher, NoAnswerSettlesWithoutCallingThePageOrLogging) {
  Registry registry;
  registry.add<"quiet">([](bool restart) -> CommandResult<MaybeAnswer<std::string>> {
    if (restart) return MaybeAnswer<std::string>(NoAnswer{});
    return MaybeAnswer<std::string>(std::string("stayed"));
  });
  Fixture f(registry);
  test::LogCapture capture;
  auto signal = std::make_shared<ReleaseSignal>();
  std::future<void> released = signal->released.get_future();
  bool called = false;
  InvokeRequest request{.command = "quiet", .payload = json{{"restart", true}}};
  // The settle function holds the only remaining shared_ptr to the signal, so the future becomes
  // ready exactly when the dispatcher drops the function.
  request.settle = [&called, signal = std::move(signal)](Answer) { called = true; };
  ASSERT_TRUE(f.dispatcher.dispatch_command(std::move(request)));
  // The test waits for the release rather than a call, since the call never comes; the 60 s bound
  // keeps a hang from blocking the suite.
  ASSERT_EQ(released.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(called);
  EXPECT_EQ(dispatch(f.dispatcher, "quiet", json{{"restart", true}}), Answer::none());
  EXPECT_EQ(dispatch(f.dispatcher, "quiet", json{{"restart", false}}), Answer::resolved("\"stayed\""));
  EXPECT_EQ(capture.take(), "");

  std::vector<Answer> got;
  {
    Resolver r("quiet", [&](Answer a) { got.push_back(std::move(a)); });
    // Settling with Answer::none counts as settled: settled() turns true, the later resolve is
    // ignored, and destruction sends nothing, so got stays empty.
    r.settle(Answer::none());
    EXPECT_TRUE(r.settled());
    r.resolve("1");  // already settled: ignored
  }
  EXPECT_TRUE(got.empty());
}

TEST(Dispatcher, HandlesAndStateReachOnlyTheCommandsThatTakeThem) {
  // Opaque handles: an aliasing pointer stands in for the shell's objects.
  const auto owner = std::make_shared<int>(0);
  // The aliasing constructor shares ownership of the int while pointing at it as an AppHandle; the
  // pointer is only compared, never dereferenced.
  const std::shared_ptr<AppHandle> app(owner, reinterpret_cast<AppHandle*>(owner.get()));
  const auto other = std::make_shared<int>(1);
  const std::shared_ptr<WindowHandle> window(other, reinterpret_cast<WindowHandle*>(other.get()));
  Registry registry;
  AppState* state_seen = nullptr;
  registry.add<"takes_app">([&](std::shared_ptr<AppHandle> got) { return got == app; });
  registry.add<"takes_window">([&](std::shared_ptr<WindowHandle> got, std::string code) {
    return json{{"window", got == window}, {"code", code}};
  });
  registry.add<"takes_state">([&](AppState& state, std::string code) {
    state_seen = &state;
    // The request's handles were released when the task was made: only this test holds them now.
    return json{{"code", code}, {"handles_released", owner.use_count() == 2 && other.use_count() == 2}};
  });
  Fixture f(registry);
  // Each call blocks on its promise, so one body finishes before the next request is made.
  const auto call = [&](const char* name, json payload) {
    std::promise<Answer> answer;
    InvokeRequest request{.command = name, .payload = std::move(payload), .app = app, .window = window};
    request.settle = [&](Answer a) { answer.set_value(std::move(a)); };
    EXPECT_TRUE(f.dispatcher.dispatch_command(std::move(request)));
    return answer.get_future().get();
  };
  EXPECT_EQ(call("takes_app", json::object()), Answer::resolved("true"));
  EXPECT_EQ(call("takes_window", json{{"code", "1"}}), Answer::resolved(R"({"code":"1","window":true})"));
  EXPECT_EQ(call("takes_state", json{{"code", "2"}}), Answer::resolved(R"({"code":"2","handles_released":true})"));
  // The state reference a body receives is the very AppState the fixture started.
  EXPECT_EQ(state_seen, &f.started.state);
}

// For a name not in the table, or a row with no registered body, dispatch_command returns false
// and leaves settle uncalled.
TEST(Dispatcher, UnknownAndUnregisteredNamesAreNotTaken) {
  Registry registry;
  Fixture f(registry);
  bool settled = false;
  InvokeRequest request{.command = "no_body", .payload = json::object()};
  request.settle = [&](Answer) { settled = true; };
  EXPECT_FALSE(f.dispatcher.dispatch_command(std::move(request)));
  // Assigning a fresh request to the moved-from one makes it usable again.
  request = InvokeRequest{.command = "nope", .payload = json::object()};
  EXPECT_FALSE(f.dispatcher.dispatch_command(std::move(request)));
  EXPECT_FALSE(settled);  // the shell answers these, not the dispatcher
  EXPECT_EQ(dispatch(f.dispatcher, "no_body", json::object()), Answer::rejected("Command no_body not found"));
}

// Adding a body for the same row twice throws, adding after seal throws, and building a dispatcher
// over an unsealed registry throws.
TEST(Dispatcher, RegistrationMistakesFailStartUp) {
  Registry registry;
  registry.add<"waits">([] { return 1; });
  EXPECT_THROW(registry.add<"waits">([] { return 2; }), std::logic_error);
  registry.seal();
  EXPECT_THROW(registry.add<"bad_json">([] { return 3; }), std::logic_error);
  Registry unsealed;
  StartedState started = make_app_state("/nonexistent", AppConfig{}, AiBrainConfig{});
  WorkerPool pool(1);
  EXPECT_THROW(BasicDispatcher<Rows>(unsealed, started.state, pool), std::logic_error);
}

// dispatch_command hands the body to the pool and returns; the 50 ms timeout shows the answer is
// still missing while the body waits on the future.
TEST(Dispatcher, DispatchCommandReturnsWhileItsBodyBlocks) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Registry registry;
  registry.add<"waits">([released] {
    released.wait();
    return std::string("done");
  });
  Fixture f(registry);
  std::promise<Answer> answer;
  InvokeRequest request{.command = "waits", .payload = json::object()};
  request.settle = [&](Answer a) { answer.set_value(std::move(a)); };
  EXPECT_TRUE(f.dispatcher.dispatch_command(std::move(request)));  // returns with the body still blocked
  auto future = answer.get_future();
  EXPECT_EQ(future.wait_for(50ms), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(future.get(), Answer::resolved(R"("done")"));
}

TEST(Dispatcher, ManyMoreBodiesThanProcessorsRunAtOnce) {
  // Every body waits at one barrier: it opens only when all of them run at the same time.
  const std::size_t n = 4 * std::max(1u, std::thread::hardware_concurrency());
  std::barrier meeting(static_cast<std::ptrdiff_t>(n));
  Registry registry;
  registry.add<"waits">([&meeting] {
    meeting.arrive_and_wait();
    return true;
  });
  Fixture f(registry);
  std::vector<std::future<Answer>> answers;
  for (std::size_t i = 0; i < n; ++i) {
    // launch::async gives each dispatch its own thread, so the n requests arrive concurrently.
    answers.push_back(std::async(std::launch::async, [&] { return dispatch(f.dispatcher, "waits", json::object()); }));
  }
  for (auto& a : answers) {
    if (a.wait_for(60s) != std::future_status::ready) {
      // The bodies wait at the barrier for ever: nothing can be cleaned up, so end here.
      std::fprintf(stderr, "FAILED: %zu bodies never all ran together\n", n);
      // std::_Exit skips destructors and atexit handlers, which would wait on threads that never
      // return.
      std::_Exit(1);
    }
    EXPECT_EQ(a.get(), Answer::resolved("true"));
  }
}

// With a limit of one thread, the gate task holds it while the twenty posted tasks queue; after
// the gate opens they must run in posting order.
TEST(WorkerPool, BeyondItsLimitTasksWaitInOrder) {
  WorkerPool pool(1);
  std::mutex m;
  std::vector<int> order;
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  pool.post([open] { open.wait(); });  // occupies the only thread
  for (int i = 0; i < 20; ++i) {
    pool.post([&, i] {
      std::lock_guard lock(m);
      order.push_back(i);
    });
  }
  // The pool has not grown past its limit despite 21 pending tasks.
  EXPECT_EQ(pool.thread_count(), 1u);
  gate.set_value();
  std::promise<void> done;
  // Posted last on the single thread, this task runs after the twenty, so once it has run the
  // order vector is complete.
  pool.post([&] { done.set_value(); });
  done.get_future().wait();
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

TEST(WorkerPool, IdleThreadsRetireAndTasksStillRun) {
  // A limit of 64 threads and a 20 ms second argument, under which the threads used below go to
  // zero and the pool still takes new work.
  WorkerPool pool(64, 20ms);
  // Eight bodies meet at the barrier, so eight must run at once before any finishes.
  std::barrier meeting(8);
  std::vector<std::promise<void>> done(8);
  for (auto& d : done) {
    pool.post([&meeting, &d] {
      meeting.arrive_and_wait();
      d.set_value();
    });
  }
  for (auto& d : done) d.get_future().wait();
  EXPECT_GE(pool.thread_count(), 1u);
  // Polls for up to 500 × 10 ms, five seconds, for every idle thread to retire.
  for (int i = 0; i < 500 && pool.thread_count() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.thread_count(), 0u);
  std::promise<int> later;
  pool.post([&] { later.set_value(7); });  // a retired pool grows again
  EXPECT_EQ(later.get_future().get(), 7);
}

// A thread's exit work (here a slow thread_local destructor; in the program, OpenSSL's per-thread
// state) is over when the pool's destructor returns, for busy threads and retired ones alike.
TEST(WorkerPool, DestructionWaitsForEveryThreadsExitWork) {
  // Static, so the local struct's destructor can reach it without a capture.
  static std::atomic<int> exits{0};
  struct SlowExit {
    ~SlowExit() {
      std::this_thread::sleep_for(100ms);  // widens the window a pool that does not join leaves open
      exits.fetch_add(1);
    }
  };
  // Runs once with a thread still alive at destruction and once with a 1 ms second argument, where
  // the thread has already left the pool.
  for (const bool retire_first : {false, true}) {
    SCOPED_TRACE(retire_first ? "retired" : "busy");
    exits = 0;
    {
      WorkerPool pool(4, retire_first ? 1ms : 60s);
      std::promise<void> done;
      pool.post([&] {
        // Constructed on the worker thread by the first task, so its slow destructor runs as that
        // thread exits.
        thread_local SlowExit slow;
        done.set_value();
      });
      done.get_future().wait();
      if (retire_first) {
        // Polls for up to 3000 × 10 ms, thirty seconds, for the thread to retire.
        for (int i = 0; i < 3000 && pool.thread_count() > 0; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(pool.thread_count(), 0u);
      }
    }
    // Exactly one exit is counted right after the pool's scope ends, so the destructor waited for
    // the thread's exit work in both runs.
    EXPECT_EQ(exits.load(), 1);
  }
}

// A record holding JSON text of its own, with a to_json the answer must not use.
struct Prewritten {
  std::string text;
};
// Appends the stored text as it is, so its spacing and key order survive into the answer.
void write_json_text(std::string& out, const Prewritten& p) { out += p.text; }
// If answer_from used this overload the answer would be the string "to_json", so the expectations
// below tell the two paths apart; maybe_unused because nothing calls it directly.
[[maybe_unused]] void to_json(nlohmann::ordered_json& j, const Prewritten&) { j = "to_json"; }

// The text writer is used for a plain record, for a CommandResult holding one or an error, and for
// a MaybeAnswer holding one.
TEST(Answers, ARecordThatWritesItsOwnTextAnswersThatText) {
  EXPECT_EQ(answer_from(Prewritten{R"({"b": 1, "a":[2]})"}), Answer::resolved(R"({"b": 1, "a":[2]})"));
  EXPECT_EQ(answer_from(CommandResult<Prewritten>(Prewritten{"[]"})), Answer::resolved("[]"));
  EXPECT_EQ(answer_from(CommandResult<Prewritten>(CommandError{"no"})), Answer::rejected("no"));
  EXPECT_EQ(answer_from(MaybeAnswer<Prewritten>(Prewritten{"null"})), Answer::resolved("null"));
}

}  // namespace
}  // namespace vyr
