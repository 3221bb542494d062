// Docker tools: one throw-away, locked-down container run, and reports on the local installation,
// always through the `docker` program started with an argument list (never a shell).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "ipc/command_result.h"

namespace vyr::workspace {

inline constexpr const char* kDefaultDockerMemory = "256m";
inline constexpr const char* kDefaultDockerCpus = "0.5";
inline constexpr std::size_t kDockerCapture = 16u << 20;

// True when image matches ^[a-zA-Z0-9][a-zA-Z0-9._/-]+(:[a-zA-Z0-9._-]+)?$ as a whole string.
bool valid_docker_image(const std::string& image);

// The argument list of one run, after "docker".
std::vector<std::string> docker_run_args(const std::string& container_name, const std::string& image,
                                         const std::vector<std::string>& command, const std::string& memory,
                                         const std::string& cpus);

// Runs command in image: the result object (sorted keys: container_name, execution_time_ms,
// exit_code, image, stderr, stdout, success) or "Docker is not installed or not in PATH", "Invalid
// Docker image name", "Docker error: …". A timeout_secs above 0 bounds the run: at the deadline the
// container is killed by name, the client gets a grace period, then its group is killed; stderr then
// ends in a line "Execution timed out". Each stream keeps its first 16 MiB. The client ends with the
// program (ProcessSpec::end_with_program); its container is stopped by stop_running_containers, and
// once that has run no container starts ("Docker error: " and the text of ECANCELED). Blocks;
// thread-safe.
Result<nlohmann::json> run_docker_container(const std::string& image, const std::vector<std::string>& command,
                                            const std::optional<std::string>& memory_limit,
                                            const std::optional<std::string>& cpu_limit,
                                            std::optional<std::uint64_t> timeout_secs);

// For the orderly end, once the remaining runs have been killed: stops each container that
// run_docker_container started and that may still run (its client killed rather than ended) with the
// time-out's own `docker kill`, side by side, each given until deadline at most; from now on no
// container starts. Returns once every kill has ended, with how many containers it stopped. Any
// thread; never throws.
std::size_t stop_running_containers(std::chrono::steady_clock::time_point deadline);

// `docker_execute`: the run of run_docker_container, answered as its object; its error text otherwise.
CommandResult<nlohmann::json> docker_execute(const std::string& image, const std::vector<std::string>& command,
                                             const std::optional<std::string>& memory_limit,
                                             const std::optional<std::string>& cpu_limit,
                                             std::optional<std::uint64_t> timeout_secs);

// DockerStatus: available, version, containers_running, containers_total (always 0).
nlohmann::ordered_json docker_status();

// The ContainerInfo list (id, name, image, status, created), or "Docker not available", or the
// system's text when docker cannot start.
CommandResult<nlohmann::ordered_json> docker_list_containers();

}  // namespace vyr::workspace
