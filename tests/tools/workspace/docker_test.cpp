// Docker tools against a fake `docker` (tests/support/fake-docker) on a per-test PATH that records
// its arguments, and the real client (when installed) with no engine behind it.
#include "tools/workspace/docker_tools.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/path_lookup.h"
#include "platform/process.h"
#include "tests/support/forked_body.h"
#include "tests/support/sigchld_ignored.h"
#include "tests/support/temp_dir.h"

namespace vyr::workspace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FakeDockerTest : public ::testing::Test {
 protected:
  // Copies the fake docker from the source tree into bin and puts bin first on PATH. /usr/bin and
  // /bin follow so the script and the tools it calls still resolve.
  void SetUp() override {
    saved_path_ = std::getenv("PATH");
    test::write_file(dir_.path() / "bin" / "docker",
                     test::read_file(fs::path(VYR_SOURCE_DIR) / "tests/support/fake-docker"), true);
    const std::string path = (dir_.path() / "bin").string() + ":/usr/bin:/bin";
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("FAKE_DOCKER_LOG", (dir_.path() / "calls").c_str(), 1);
    ::setenv("FAKE_DOCKER_DIR", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    for (const char* v : {"FAKE_DOCKER_LOG", "FAKE_DOCKER_DIR", "FAKE_DOCKER_RUN", "FAKE_DOCKER_PS", "FAKE_DOCKER_KILL"})
      ::unsetenv(v);
  }
  // Reads the fake's log: one line per call, with each argument ended by the byte 0x1f, so
  // arguments holding spaces stay whole. Text after the last separator on a line is dropped.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(dir_.path() / "calls");
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> args;
      std::string cur;
      for (const char c : line) {
        if (c == '\x1f') args.push_back(std::exchange(cur, {}));
        else cur.push_back(c);
      }
      out.push_back(args);
    }
    return out;
  }
  // Records a failure and returns an empty JSON value when the run returns an error; on success it
  // returns the run's JSON.
  nlohmann::json run_ok(const std::string& image, std::vector<std::string> cmd, std::optional<std::string> mem = {},
                        std::optional<std::string> cpus = {}, std::optional<std::uint64_t> timeout = {}) {
    auto r = run_docker_container(image, cmd, mem, cpus, timeout);
    if (!r) {
      ADD_FAILURE() << r.error();
      return {};
    }
    return r.value();
  }

  test::TempDir dir_;
  std::string saved_path_;
};

TEST_F(FakeDockerTest, RunArgumentsAreExactAndPassedUnchanged) {
  auto r = run_ok("alpine", {"-x", "a b", "$(id)"});
  const std::string name = r["container_name"];
  // The name is "vyr-sandbox-" (12 characters) plus 8 more, 20 in all.
  ASSERT_EQ(name.size(), 20u);
  EXPECT_EQ(name.rfind("vyr-sandbox-", 0), 0u);
  // Without limits, the run gets 256m of memory and 0.5 CPUs. The network, privilege and
  // capability options are fixed, and "--" ends docker's options. The image and command follow
  // unchanged, including "$(id)", which no shell expands.
  const std::vector<std::string> defaults = {"run", "--rm", "--name", name, "--memory", "256m", "--cpus", "0.5",
                                             "--network", "none", "--security-opt", "no-new-privileges:true",
                                             "--cap-drop", "ALL", "--", "alpine", "-x", "a b", "$(id)"};
  auto limited = run_ok("library/ubuntu:22.04", {}, "1g", "2");
  const std::string name2 = limited["container_name"];
  const std::vector<std::string> given = {"run", "--rm", "--name", name2, "--memory", "1g", "--cpus", "2",
                                          "--network", "none", "--security-opt", "no-new-privileges:true",
                                          "--cap-drop", "ALL", "--", "library/ubuntu:22.04"};
  // Exactly two calls, one per run, in order.
  const auto seen = calls();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], defaults);
  EXPECT_EQ(seen[1], given);
  EXPECT_EQ(r["stdout"], "ok\n");
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["exit_code"], 0);
  EXPECT_EQ(r["image"], "alpine");
}

TEST_F(FakeDockerTest, ExitCodesAreResults) {
  ::setenv("FAKE_DOCKER_RUN", "exit3", 1);
  // In "exit3" mode, exit code 3 and both streams come back as a result with success false, not as
  // an error.
  auto r = run_ok("alpine", {"sh"});
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["exit_code"], 3);
  EXPECT_EQ(r["stdout"], "out\n");
  EXPECT_EQ(r["stderr"], "err\n");
}

TEST_F(FakeDockerTest, CaptureKeepsTheFirst16MiBOfEachStream) {
  ::setenv("FAKE_DOCKER_RUN", "flood", 1);
  auto r = run_ok("alpine", {});
  // 16u << 20 is 16 MiB, 16777216 bytes. Each stream is cut there, and the exit code 4 is still
  // reported.
  EXPECT_EQ(r["stdout"].get<std::string>().size(), 16u << 20);
  EXPECT_EQ(r["stderr"].get<std::string>().size(), 16u << 20);
  EXPECT_EQ(r["exit_code"], 4);
}

TEST_F(FakeDockerTest, TimeoutKillsTheContainerByName) {
  ::setenv("FAKE_DOCKER_RUN", "hang", 1);
  // Each mode runs with a one-second time-out; either way, the last docker call is the kill by
  // container name.
  for (const char* kill_mode : {"works", "fail"}) {
    ::setenv("FAKE_DOCKER_KILL", kill_mode, 1);
    const auto start = std::chrono::steady_clock::now();
    auto r = run_ok("alpine", {"sleep", "300"}, {}, {}, 1);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r["success"], false);
    // 137 is reported after a time-out. The stderr note follows any captured text after a newline,
    // or stands alone when nothing was captured.
    EXPECT_EQ(r["exit_code"], 137) << kill_mode;
    const std::string err = r["stderr"];
    EXPECT_TRUE(err.ends_with("\nExecution timed out") || err == "Execution timed out") << err;
    // Even when the kill fails, the run ends within nine seconds; a working kill must end it
    // within three.
    EXPECT_LT(took, 9s) << kill_mode;
    const auto seen = calls();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), (std::vector<std::string>{"kill", r["container_name"].get<std::string>()}));
    if (std::string(kill_mode) == "works") {
      EXPECT_LT(took, 3s);
    }
  }
}

// The orderly end (in a forked copy: it ends for good): once the runs are killed, each container
// whose client was still running, with or without a time-out in its call, is stopped by name; one
// whose client ended by itself is not, and no container starts afterwards.
TEST_F(FakeDockerTest, TheEndStopsEveryContainerStillRunning) {
  // Runs in a forked child because kill_remaining_runs and stop_running_containers end docker runs
  // for the rest of the process, as the late run shows.
  const std::string report = test::run_forked([] {}, [this] {
    std::string out;
    // This container ends by itself before the hanging mode is set, so its name must not appear
    // among the kills.
    if (!run_docker_container("alpine", {"true"}, {}, {}, {}).ok()) out += "the first run failed; ";
    ::setenv("FAKE_DOCKER_RUN", "hang", 1);
    std::vector<std::future<Result<nlohmann::json>>> runs;
    // Starts one hanging run without a time-out and one with 300 seconds, each on its own thread.
    for (const std::optional<std::uint64_t> timeout : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(300)}) {
      runs.push_back(std::async(std::launch::async, [timeout] {
        return run_docker_container("alpine", {"sleep"}, {}, {}, timeout);
      }));
    }
    // Counts the container-*.pid files in the fixture folder. The wait below goes on until both
    // hanging containers have one, or until 60 seconds pass.
    const auto containers = [this] {
      std::size_t n = 0;
      for (const auto& entry : fs::directory_iterator(dir_.path()))
        n += entry.path().filename().string().starts_with("container-") && entry.path().extension() == ".pid";
      return n;
    };
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (containers() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // The runs are killed first; then stop_running_containers gets ten seconds and returns how
    // many containers it stopped.
    kill_remaining_runs();
    out += "stopped " + std::to_string(stop_running_containers(std::chrono::steady_clock::now() + 10s));
    std::vector<std::vector<std::string>> expected;
    for (auto& run : runs) {
      const Result<nlohmann::json> r = run.get();
      if (!r.ok()) return out + "; a run failed: " + r.error();
      expected.push_back({"kill", r.value()["container_name"]});
      out += "; exit " + std::to_string(r.value()["exit_code"].get<int>());
    }
    std::vector<std::vector<std::string>> kills;
    for (const auto& call : calls())
      if (!call.empty() && call[0] == "kill") kills.push_back(call);
    // Both lists are sorted because the kills may come in either order.
    std::sort(kills.begin(), kills.end());
    std::sort(expected.begin(), expected.end());
    out += kills == expected ? "; killed by name" : "; other kills";
    const std::size_t before = calls().size();
    // After the end, a new run is refused with ECANCELED, code 125, and docker is not started at
    // all.
    const Result<nlohmann::json> late = run_docker_container("alpine", {"true"}, {}, {}, {});
    out += "; then: " + (late.ok() ? late.value().dump() : late.error());
    if (calls().size() != before) out += "; docker started";
    return out;
  });
  EXPECT_EQ(report,
            "stopped 2; exit 137; exit 137; killed by name; then: Docker error: Operation canceled (os error 125)");
}

TEST_F(FakeDockerTest, StatusAndListing) {
  auto status = docker_status();
  EXPECT_EQ(status.dump(),
            R"({"available":true,"version":"Docker version 24.0.7, build afdd53b","containers_running":2,"containers_total":0})");
  ::setenv("FAKE_DOCKER_PS", "a\\tb\\tc\\r\\nid\\tn\\ti\\ts\\r\\n\\nid\\tn\\ti\\ts\\tc5\\nid\\tn\\ti\\ts\\tc5\\tx\\n", 1);
  // Rows with fewer than four fields and empty rows are dropped, and a trailing CR is removed. A
  // missing fifth field becomes an empty "created", and fields past the fifth are ignored.
  auto list = docker_list_containers();
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list.value().dump(),
            R"([{"id":"id","name":"n","image":"i","status":"s","created":""},)"
            R"({"id":"id","name":"n","image":"i","status":"s","created":"c5"},)"
            R"({"id":"id","name":"n","image":"i","status":"s","created":"c5"}])");
  const auto seen = calls();
  EXPECT_EQ(seen.back(), (std::vector<std::string>{"ps", "-a", "--format",
                                                   "{{.ID}}\t{{.Names}}\t{{.Image}}\t{{.Status}}\t{{.CreatedAt}}"}));
  // 56 is the length with real tab bytes: 7+1, 10+1, 10+1, 11+1 and 14 make 56. A backslash-t in
  // each of the four gaps would give 60.
  EXPECT_EQ(seen.back()[3].size(), 56u);
}

TEST_F(FakeDockerTest, MissingDockerTexts) {
  ::setenv("PATH", dir_.path().c_str(), 1);
  // With no docker on PATH, a run gives a plain string error and listing gives an error with a
  // message. Status gives an unavailable value with zero counts rather than an error.
  EXPECT_EQ(run_docker_container("alpine", {}, {}, {}, {}).error(), "Docker is not installed or not in PATH");
  EXPECT_EQ(docker_list_containers().error().message, "Docker not available");
  EXPECT_EQ(docker_status().dump(), R"({"available":false,"version":null,"containers_running":0,"containers_total":0})");
}

// A docker run whose end cannot be learnt (SIGCHLD ignored: the system reaps it) is answered as a
// docker that could not start.
TEST_F(FakeDockerTest, DockerThatCannotBeWaitedForIsAFailure) {
  struct Case {
    const char* what;
    std::function<std::string()> call;
    std::string answer;
  };
  const Case cases[] = {
      {"run",
       [] {
         auto r = run_docker_container("alpine", {"true"}, {}, {}, {});
         if (!r.ok()) return r.error();
         return r.value().dump();
       },
       "Docker error: No child processes (os error 10)"},
      {"status", [] { return docker_status().dump(); },
       R"({"available":true,"version":null,"containers_running":0,"containers_total":0})"},
      {"list",
       [] {
         auto r = docker_list_containers();
         return r.ok() ? r.value().dump() : r.error().message;
       },
       "No child processes (os error 10)"},
  };
  // With SIGCHLD ignored, the lost wait becomes ECHILD, code 10. Run and list return it as errors,
  // while status still says docker is available, but with no version.
  for (const Case& c : cases) EXPECT_EQ(test::run_with_sigchld_ignored(c.call), c.answer) << c.what;
}

TEST_F(FakeDockerTest, ImageNamesAreCheckedBeforeDockerStarts) {
  // The accepted names reach docker. The rejected ones have a trailing newline, a single
  // character, a leading '-' or '.', a one-letter name with a tag, an empty tag, a registry port,
  // a digest, an empty name or a space.
  const std::pair<std::string, bool> cases[] = {
      {"a1", true}, {"alpine", true}, {"library/ubuntu:22.04", true}, {"my-img_1.2", true},
      {"alpine\n", false}, {"a", false}, {"-x", false}, {".x", false}, {"a:b", false}, {"alpine:", false},
      {"localhost:5000/img", false}, {"img@sha256:abcd", false}, {"", false}, {"al pine", false},
  };
  for (const auto& [image, ok] : cases) {
    auto r = run_docker_container(image, {}, {}, {}, {});
    if (ok) {
      EXPECT_TRUE(r.ok()) << image;
    } else {
      EXPECT_EQ(r.ok() ? "accepted" : r.error(), "Invalid Docker image name") << image;
    }
  }
  // Only the four accepted names started docker.
  EXPECT_EQ(calls().size(), 4u);
}

TEST(RealDockerClient, WithoutAnEngineRunsAnswer125) {
  const auto docker = find_program("docker");
  // Skips when no docker client is on PATH.
  if (!docker) GTEST_SKIP() << "no docker client installed";
  std::ifstream in(*docker);
  std::string head(2, '\0');
  in.read(head.data(), 2);
  // A file starting with "#!" is a script, such as the fake, and not the docker client.
  if (head == "#!") GTEST_SKIP() << "docker here is a script, not the client";
  test::TempDir dir;
  // DOCKER_HOST points the client at a socket path in an empty temporary folder, so no engine
  // answers.
  const std::string host = "unix://" + (dir.path() / "none.sock").string();
  ::setenv("DOCKER_HOST", host.c_str(), 1);
  auto r = run_docker_container("alpine", {"true"}, {}, {}, 30);
  ::unsetenv("DOCKER_HOST");
  // The client's exit code 125 comes back as a result with success false, not as an error. The
  // 30-second time-out only bounds the run.
  ASSERT_TRUE(r.ok()) << r.error();
  const auto j = r.value();
  EXPECT_EQ(j["exit_code"], 125);
  EXPECT_EQ(j["success"], false);
}

}  // namespace
}  // namespace vyr::workspace
