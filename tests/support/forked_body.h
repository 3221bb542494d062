// Runs a piece of a test in a forked copy of the test process, changed there (not here) before the
// piece runs: a signal disposition, the user it runs as.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace vyr::test {

// Runs prepare, then body, in a forked copy of the test process and answers the text body returned.
// Failures inside the copy are not seen by the test framework: report through the text. A prepare
// or body that throws ("forked body threw", with the exception's text), crashes or is still running
// after `limit` (then killed) gives a text starting with "forked body"; the copy is always reaped
// before the return.
std::string run_forked(const std::function<void()>& prepare, const std::function<std::string()>& body,
                       std::chrono::seconds limit = std::chrono::seconds(60));

// Makes this process one whom file permissions bind: when it runs as root, which they do not bind,
// it becomes "nobody" (uid and gid 65534, no supplementary groups); else it stays as it is. Throws
// std::runtime_error when the change fails. For a forked copy only.
void drop_to_nobody();

// run_forked with drop_to_nobody as its prepare. Whatever body reaches must be open to that user.
std::string run_unprivileged(const std::function<std::string()>& body,
                             std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace vyr::test
