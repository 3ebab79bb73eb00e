// The process entry of the daemon: options, the fork (the starting process
// waits on a pipe until the daemon is ready, and returns its failure), the
// signal handling, the configuration, the listening socket (bound while
// still root), the pid file, the drop to the configured user and group, the
// log, the shared services, and then the accept loop on the main thread
// forever.
#pragma once

namespace daemon_main {
int run(int argc, char** argv);
}
