// Runs a piece of a test where SIGCHLD is ignored, as a parent process may leave it: the system then
// reaps every child as it ends, so nothing can learn how a child ended.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace vyr::test {

// Runs body in a forked copy of the test process with SIGCHLD ignored there (not here) and answers
// the text body returned. Failures inside the copy are not seen by the test framework: report
// through the text. A body that throws, crashes or is still running after `limit` (then killed)
// gives a text starting with "forked body"; the copy is always reaped before the return.
std::string run_with_sigchld_ignored(const std::function<std::string()>& body,
                                     std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace vyr::test
