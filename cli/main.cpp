// vyr_cli: the Halden command-line tool.
#include <csignal>

#include "cli/cli.h"

int main(int argc, char** argv) {
  // A reader that goes away (vyr_cli capabilities | head -1) must not kill the tool mid-line.
  std::signal(SIGPIPE, SIG_IGN);
  return vyr::cli::cli_main(argc, argv);
}
