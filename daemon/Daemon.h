// The process entry of the daemon: options, the fork, the pid file, the
// configuration, the listening socket (bound while still root), the drop to
// the configured user and group, the log, the shared services, the signal
// handling, and then the accept loop on the main thread forever.
#pragma once

namespace daemon_main {
int run(int argc, char** argv);
}
