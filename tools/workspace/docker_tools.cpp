/*
 * Runs commands in Docker containers with no network, no capabilities and capped memory and CPU,
 * and answers status and listing queries, all by starting the docker client as a child process.
 * run_docker_container validates the image, builds the run arguments, registers a random container
 * name in RunningContainers, runs the client and drops the name once the container is known to
 * have ended. stop_running_containers takes that registry at shutdown, which stops new starts, and
 * kills what is left in parallel threads. docker_status and docker_list_containers use short
 * time-limited queries, and a query that times out gives default values rather than an error.
 */
#include "tools/workspace/docker_tools.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/random_id.h"
#include "base/text.h"
#include "base/unicode.h"
#include "platform/path_lookup.h"
#include "platform/process.h"
#include "tools/workspace/tool_text.h"

namespace vyr::workspace {
namespace {

constexpr std::chrono::seconds kQueryTimeout{10};
constexpr std::chrono::seconds kKillTimeout{10};
constexpr std::chrono::seconds kKillGrace{5};
// A Go template for docker ps with five tab-separated fields per container, split apart again in
// docker_list_containers.
constexpr const char* kListFormat = "{{.ID}}\t{{.Names}}\t{{.Image}}\t{{.Status}}\t{{.CreatedAt}}";

// allow_slash is true for the name part, where '/' is allowed, and false for the tag.
bool image_char(char c, bool allow_slash) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-' || (allow_slash && c == '/');
}

// Lines at LF, a CR before the LF dropped.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string::npos;
    if (last) end = text.size();
    std::string line = text.substr(start, end - start);
    // A CR is dropped only before an LF, so a last unterminated line keeps its CR. Text ending in
    // LF gives no empty last line: for "a\n", start becomes 2 and the loop ends.
    if (!last && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// Queries are capped in both time and captured bytes.
ProcessResult run_query(std::vector<std::string> args) {
  ProcessSpec spec;
  spec.program = "docker";
  spec.args = std::move(args);
  spec.timeout = kQueryTimeout;
  spec.max_capture = kDockerCapture;
  spec.end_with_program = true;
  return run_process(spec);
}

// Stops the container by name with `docker kill`, waiting at most `limit` for it. Not started to end
// with the program: the orderly end runs it after every such run has been killed.
void kill_container(const std::string& name, std::chrono::milliseconds limit) {
  ProcessSpec kill;
  kill.program = "docker";
  kill.args = {"kill", name};
  kill.timeout = limit;
  // The kill's result is ignored.
  kill.max_capture = 1u << 16;
  run_process(kill);
}

// The containers that docker_execute started and that may still run: each is listed before its
// client starts and dropped once the client has ended by itself (with --rm, the container has then
// ended) or after the time-out's kill. A client killed from outside (by the orderly end, say) leaves
// its container listed. Once the end has taken the list, no container starts. Made once, never
// destroyed: a worker may still run while the program exits.
class RunningContainers {
 public:
  static RunningContainers& get() {
    static auto* containers = new RunningContainers;
    return *containers;
  }

  // False once the end has taken the list: the container must not start.
  bool add(const std::string& name) {
    std::lock_guard lock(mutex_);
    if (ending_) return false;
    names_.push_back(name);
    return true;
  }

  void remove(const std::string& name) {
    std::lock_guard lock(mutex_);
    if (const auto at = std::find(names_.begin(), names_.end(), name); at != names_.end()) names_.erase(at);
  }

  std::vector<std::string> take_for_end() {
    std::lock_guard lock(mutex_);
    ending_ = true;
    // The move leaves names_ empty, and ending_ makes every later add fail, so no container can be
    // added after the list is taken.
    return std::move(names_);
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> names_;
  bool ending_ = false;
};

}  // namespace

// For example, "ubuntu:22.04" passes; "a" fails because the name needs two characters; "repo:"
// fails on its empty tag; "x/y:t:u" fails because its tag "t:u" contains ':'.
bool valid_docker_image(const std::string& image) {
  // ^[a-zA-Z0-9][a-zA-Z0-9._/-]+(:[a-zA-Z0-9._-]+)?$ with $ at the very end only.
  if (image.empty()) return false;
  const char c0 = image[0];
  if (!((c0 >= 'a' && c0 <= 'z') || (c0 >= 'A' && c0 <= 'Z') || (c0 >= '0' && c0 <= '9'))) return false;
  const auto colon = image.find(':');
  const std::string name = image.substr(0, colon);
  // The "+" of the pattern needs at least one character after the first.
  if (name.size() < 2) return false;
  for (std::size_t i = 1; i < name.size(); ++i) {
    if (!image_char(name[i], true)) return false;
  }
  if (colon == std::string::npos) return true;
  const std::string tag = image.substr(colon + 1);
  if (tag.empty()) return false;
  for (const char c : tag) {
    if (!image_char(c, false)) return false;
  }
  return true;
}

std::vector<std::string> docker_run_args(const std::string& container_name, const std::string& image,
                                         const std::vector<std::string>& command, const std::string& memory,
                                         const std::string& cpus) {
  // Everything after "--" and the image is the container's command, passed as given.
  std::vector<std::string> args = {"run",       "--rm",           "--name", container_name, "--memory", memory,
                                   "--cpus",    cpus,             "--network", "none",      "--security-opt",
                                   "no-new-privileges:true",      "--cap-drop", "ALL",      "--",     image};
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

Result<nlohmann::json> run_docker_container(const std::string& image, const std::vector<std::string>& command,
                                            const std::optional<std::string>& memory_limit,
                                            const std::optional<std::string>& cpu_limit,
                                            std::optional<std::uint64_t> timeout_secs) {
  // This looks on this process's own PATH.
  if (!find_program("docker")) return Failure{"Docker is not installed or not in PATH"};
  const std::string memory = memory_limit.value_or(kDefaultDockerMemory);
  const std::string cpus = cpu_limit.value_or(kDefaultDockerCpus);
  // The name is made before validation, but nothing starts with it when the image is refused.
  const std::string name = random_id("vyr-sandbox-");
  if (!valid_docker_image(image)) return Failure{"Invalid Docker image name"};

  ProcessSpec spec;
  spec.program = "docker";
  spec.args = docker_run_args(name, image, command, memory, cpus);
  spec.max_capture = kDockerCapture;
  spec.end_with_program = true;
  // Seconds are clamped at 2^30 so the conversion to milliseconds cannot overflow; a timeout of 0,
  // or none, means no limit.
  if (timeout_secs && *timeout_secs > 0) {
    spec.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::seconds(std::min<std::uint64_t>(*timeout_secs, 1ull << 30)));
    // The container outlives the docker client: stop it by name, then give the client time to end.
    spec.on_timeout = [name](pid_t) { kill_container(name, kKillTimeout); };
    spec.timeout_grace = kKillGrace;
  }
  // The program is ending: nothing would stop this container.
  if (!RunningContainers::get().add(name)) return Failure{"Docker error: " + os_error_text(ECANCELED)};
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult run = run_process(spec);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // term_signal 0 means the client exited by itself; after a time-out the container was killed by
  // name. In both cases no container is left running.
  if (run.term_signal == 0 || run.timed_out) RunningContainers::get().remove(name);
  if (!run.ran()) return Failure{"Docker error: " + os_error_text(run.error())};

  std::string err = lossy_utf8(run.err);
  // The time-out note goes on its own line after whatever stderr the client wrote.
  if (run.timed_out) {
    if (!err.empty() && err.back() != '\n') err += '\n';
    err += "Execution timed out";
  }
  const int code = run.status;
  nlohmann::json j;
  j["container_name"] = name;
  j["execution_time_ms"] = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  j["exit_code"] = code;
  j["image"] = image;
  j["stderr"] = err;
  j["stdout"] = lossy_utf8(run.out);
  // A timed-out run is never a success, whatever exit status the killed client left.
  j["success"] = code == 0 && !run.timed_out;
  return j;
}

// Later calls find an empty list, since the first call takes the names and marks the registry
// ending.
std::size_t stop_running_containers(std::chrono::steady_clock::time_point deadline) {
  const std::vector<std::string> names = RunningContainers::get().take_for_end();
  const auto kill_by_deadline = [deadline](const std::string& name) {
    // Each kill gets the time left until the deadline, at most kKillTimeout; a kill that starts
    // after the deadline does nothing.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left > std::chrono::milliseconds::zero()) kill_container(name, std::min<std::chrono::milliseconds>(left, kKillTimeout));
  };
  std::vector<std::thread> kills;
  for (const std::string& name : names) {
    try {
      // cref passes a reference into names, which lives until every thread is joined below.
      kills.emplace_back(kill_by_deadline, std::cref(name));
    } catch (const std::system_error&) {
      kill_by_deadline(name);  // no thread to spare: this one waits its turn
    }
  }
  for (std::thread& kill : kills) kill.join();
  // The count is of the names taken, whether or not each kill ended in time.
  return names.size();
}

CommandResult<nlohmann::json> docker_execute(const std::string& image, const std::vector<std::string>& command,
                                             const std::optional<std::string>& memory_limit,
                                             const std::optional<std::string>& cpu_limit,
                                             std::optional<std::uint64_t> timeout_secs) {
  auto run = run_docker_container(image, command, memory_limit, cpu_limit, timeout_secs);
  if (!run) return CommandError{run.error()};
  return std::move(run).value();
}

nlohmann::ordered_json docker_status() {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  const bool available = find_program("docker").has_value();
  j["available"] = available;
  // Defaults are set first, so an unavailable docker still gives all four keys.
  j["version"] = nullptr;
  j["containers_running"] = 0;
  j["containers_total"] = 0;
  if (!available) return j;
  const ProcessResult version = run_query({"--version"});
  if (version.ran() && !version.timed_out) j["version"] = std::string(trim_white_space(lossy_utf8(version.out)));
  const ProcessResult ps = run_query({"ps", "-q"});
  std::uint64_t running = 0;
  if (ps.ran() && !ps.timed_out) {
    // ps -q prints one ID per line; blank lines are not counted.
    for (const auto& line : lines_of(lossy_utf8(ps.out))) running += !line.empty();
  }
  j["containers_running"] = running;
  return j;
}

CommandResult<nlohmann::ordered_json> docker_list_containers() {
  if (!find_program("docker")) return CommandError{"Docker not available"};
  const ProcessResult ps = run_query({"ps", "-a", "--format", kListFormat});
  if (!ps.ran()) return CommandError{os_error_text(ps.error())};
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // A listing that times out gives an empty array rather than an error.
  if (ps.timed_out) return list;
  for (const auto& line : lines_of(lossy_utf8(ps.out))) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
      const auto tab = line.find('\t', start);
      parts.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    // Lines with fewer than four fields are skipped, and a missing fifth field gives an empty
    // "created".
    if (parts.size() < 4) continue;
    nlohmann::ordered_json c = nlohmann::ordered_json::object();
    c["id"] = parts[0];
    c["name"] = parts[1];
    c["image"] = parts[2];
    c["status"] = parts[3];
    c["created"] = parts.size() > 4 ? parts[4] : "";
    list.push_back(std::move(c));
  }
  return list;
}

}  // namespace vyr::workspace
