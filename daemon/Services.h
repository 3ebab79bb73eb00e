// The process-wide services that a configuration reload rebuilds: the
// reload checks (drive detection), the writer queues, the spool store and
// the accounts object.
#pragma once

class ServerSocket;

namespace services {

// Installs the checks that Config::reload runs and the action that a
// deferred reload performs (reload, then rebuild).
void installReloadHooks();

// The status tables' view of the connections, the store and the writers,
// and the status port; once at start-up.
void startStatus();

// Builds the accounts object, the spool store and the writer queues from the
// configuration in force. At start-up and after every reload.
void rebuild();

// Serves the connections of `listener` for good: the connection front and
// its threads, bounded by the settings and the descriptors the process may
// open (ConnectionLimits). Returns only when accepting fails (with its
// Exception*), and then the daemon ends while threads still serve.
void serveConnections(ServerSocket& listener);

}  // namespace services
