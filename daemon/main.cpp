// vyr_daemon: the background daemon. Takes no arguments; see daemon/daemon.h.
#include "daemon/daemon.h"

int main() { return vyr::daemon::daemon_entry(); }
