#include "platform/pty.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "base/io.h"
#include "platform/child_spawn.h"

extern char** environ;

namespace vyr {

int open_pty(unsigned short rows, unsigned short cols, PtyMaster& master) {
  UniqueFd fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!fd) return errno;
  char name[128];
  if (::grantpt(fd.get()) != 0 || ::unlockpt(fd.get()) != 0) return errno;
  if (const int err = ::ptsname_r(fd.get(), name, sizeof name)) return err;
  winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(fd.get(), TIOCSWINSZ, &ws) != 0) return errno;
  master.fd = std::move(fd);
  master.slave_path = name;
  return 0;
}

int spawn_on_pty(const std::vector<std::string>& argv, const std::string& slave_path, pid_t* pid) {
  if (argv.empty() || argv[0].empty()) return ENOENT;
  for (const auto& a : argv) {
    if (a.find('\0') != std::string::npos) return EINVAL;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, slave_path.c_str(), O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&fa, STDIN_FILENO, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, STDIN_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  ChildSpawnAttr attr(POSIX_SPAWN_SETSID);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int rc = ::posix_spawnp(pid, args[0], &fa, attr.get(), args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc;
}

}  // namespace vyr
