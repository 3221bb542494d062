// Tasks, failures and concurrency of the dispatcher and its pool.
#include <gtest/gtest.h>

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
#include "app/app_commands.h"
#include "ipc/dispatcher.h"
#include "base/log.h"
#include "ipc/worker_pool.h"
#include "tests/support/log_capture.h"

namespace vyr {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct Fixture {
  explicit Fixture(CommandRegistry& registry)
      : started(make_app_state("/nonexistent", AppConfig{}, AiBrainConfig{})),
        dispatcher((registry.seal(), registry), started.state, pool) {}
  StartedState started;
  WorkerPool pool;
  Dispatcher dispatcher;
};

TEST(Dispatcher, ThrowingBodyAnswersInternalErrorAndLogsOnlyTheName) {
  CommandRegistry registry;
  registry.add<"record_event">([](std::string, std::optional<json>) -> std::string {
    throw std::runtime_error("secret detail sk-LEAK");
  });
  registry.add<"check_runtimes">([]() -> json { return json::parse("{\"a\":"); });  // a JSON exception
  Fixture f(registry);
  test::LogCapture capture;
  EXPECT_EQ(dispatch(f.dispatcher, "record_event", json{{"eventType", "payload-sk-LEAK"}}),
            Answer::rejected("Command record_event failed: internal error"));
  EXPECT_EQ(dispatch(f.dispatcher, "check_runtimes", json::object()),
            Answer::rejected("Command check_runtimes failed: internal error"));
  const std::string logged = capture.take();
  EXPECT_NE(logged.find("ERROR vyr_desktop::dispatcher: Command ended without an answer command=\"record_event\"\n"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("command=\"check_runtimes\""), std::string::npos) << logged;
  EXPECT_EQ(logged.find("LEAK"), std::string::npos) << logged;  // neither payload nor what()
  EXPECT_EQ(logged.find("parse"), std::string::npos) << logged;
}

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

TEST(Dispatcher, HandlesReachOnlyTheCommandsThatTakeThem) {
  // Opaque handles: an aliasing pointer stands in for the shell's objects.
  const auto owner = std::make_shared<int>(0);
  const std::shared_ptr<AppHandle> app(owner, reinterpret_cast<AppHandle*>(owner.get()));
  const auto other = std::make_shared<int>(1);
  const std::shared_ptr<WindowHandle> window(other, reinterpret_cast<WindowHandle*>(other.get()));
  CommandRegistry registry;
  registry.add<"check_for_updates">([&](std::shared_ptr<AppHandle> got) { return got == app; });
  registry.add<"execute_code_stream">([&](std::shared_ptr<WindowHandle> got, std::string code,
                                          std::optional<std::string>, std::string) {
    return json{{"window", got == window}, {"code", code}};
  });
  Fixture f(registry);
  const auto call = [&](const char* name, json payload) {
    std::promise<Answer> answer;
    InvokeRequest request{.command = name, .payload = std::move(payload), .app = app, .window = window};
    request.settle = [&](Answer a) { answer.set_value(std::move(a)); };
    EXPECT_TRUE(f.dispatcher.dispatch_command(std::move(request)));
    return answer.get_future().get();
  };
  EXPECT_EQ(call("check_for_updates", json::object()), Answer::resolved("true"));
  EXPECT_EQ(call("execute_code_stream", json{{"code", "1"}, {"workspaceId", "w"}}),
            Answer::resolved(R"({"code":"1","window":true})"));
}

TEST(Dispatcher, UnknownAndUnregisteredNamesAreNotTaken) {
  CommandRegistry registry;
  Fixture f(registry);
  bool settled = false;
  InvokeRequest request{.command = "get_config", .payload = json::object()};
  request.settle = [&](Answer) { settled = true; };
  EXPECT_FALSE(f.dispatcher.dispatch_command(std::move(request)));
  request = InvokeRequest{.command = "nope", .payload = json::object()};
  EXPECT_FALSE(f.dispatcher.dispatch_command(std::move(request)));
  EXPECT_FALSE(settled);  // the shell answers these, not the dispatcher
}

TEST(Dispatcher, RegistrationMistakesFailStartUp) {
  CommandRegistry registry;
  registry.add<"check_runtimes">([] { return 1; });
  EXPECT_THROW(registry.add<"check_runtimes">([] { return 2; }), std::logic_error);
  registry.seal();
  EXPECT_THROW(registry.add<"check_manager">([] { return 3; }), std::logic_error);
  CommandRegistry unsealed;
  StartedState started = make_app_state("/nonexistent", AppConfig{}, AiBrainConfig{});
  WorkerPool pool(1);
  EXPECT_THROW(Dispatcher(unsealed, started.state, pool), std::logic_error);
}

TEST(Dispatcher, DispatchCommandReturnsWhileItsBodyBlocks) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  CommandRegistry registry;
  registry.add<"check_runtimes">([released] {
    released.wait();
    return std::string("done");
  });
  Fixture f(registry);
  std::promise<Answer> answer;
  InvokeRequest request{.command = "check_runtimes", .payload = json::object()};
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
  CommandRegistry registry;
  registry.add<"check_runtimes">([&meeting] {
    meeting.arrive_and_wait();
    return true;
  });
  Fixture f(registry);
  std::vector<std::future<Answer>> answers;
  for (std::size_t i = 0; i < n; ++i) {
    answers.push_back(std::async(std::launch::async, [&] { return dispatch(f.dispatcher, "check_runtimes", json::object()); }));
  }
  for (auto& a : answers) {
    if (a.wait_for(60s) != std::future_status::ready) {
      // The bodies wait at the barrier for ever: nothing can be cleaned up, so end here.
      std::fprintf(stderr, "FAILED: %zu bodies never all ran together\n", n);
      std::_Exit(1);
    }
    EXPECT_EQ(a.get(), Answer::resolved("true"));
  }
}

TEST(Dispatcher, AThrowingConfigHolderLeavesGetConfigAnswering) {
  CommandRegistry registry;
  register_app_commands(registry, "");
  Fixture f(registry);
  EXPECT_THROW(f.started.state.config->with([](AppConfig& c) -> int {
    c.environment = "changed";
    throw std::runtime_error("holder failed");
  }),
               std::runtime_error);
  auto answer = std::async(std::launch::async, [&] { return dispatch(f.dispatcher, "get_config", json::object()); });
  if (answer.wait_for(30s) != std::future_status::ready) {
    std::fprintf(stderr, "FAILED: the config lock was left held\n");
    std::_Exit(1);  // the waiting call can never end
  }
  const Answer got = answer.get();
  ASSERT_TRUE(got.ok) << got.text;
  EXPECT_NE(got.text.find("\"environment\":\"changed\""), std::string::npos);
}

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
  EXPECT_EQ(pool.thread_count(), 1u);
  gate.set_value();
  std::promise<void> done;
  pool.post([&] { done.set_value(); });
  done.get_future().wait();
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

TEST(WorkerPool, IdleThreadsRetireAndTasksStillRun) {
  WorkerPool pool(64, 20ms);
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
  for (int i = 0; i < 500 && pool.thread_count() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.thread_count(), 0u);
  std::promise<int> later;
  pool.post([&] { later.set_value(7); });  // a retired pool grows again
  EXPECT_EQ(later.get_future().get(), 7);
}

}  // namespace
}  // namespace vyr
