/*
 * Hands body to run_forked with a setup step that sets SIGCHLD to SIG_IGN only in the forked copy.
 */
#include "tests/support/sigchld_ignored.h"

#include <csignal>

#include "tests/support/forked_body.h"

namespace vyr::test {

std::string run_with_sigchld_ignored(const std::function<std::string()>& body, std::chrono::seconds limit) {
  return run_forked([] { std::signal(SIGCHLD, SIG_IGN); }, body, limit);
}

}  // namespace vyr::test
