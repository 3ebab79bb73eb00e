// The process-wide connection bookkeeping behind the connection mutex: the
// live count of client-protocol handlers, the next client number, and the
// deferred configuration reload.
//
// A configuration reload changes settings that connected clients rely on, so
// it runs only while no client-protocol connection is open: `reloadIfIdle`
// runs it at once when idle, else marks it pending, and the last handler to
// end runs it then. Lock order: this mutex before Config's.
#pragma once

#include <functional>
#include <mutex>

class Connections {
 public:
  // Counts a new handler; returns its client number (1, 2, ...).
  static int enter();
  // Uncounts a handler; runs a pending reload when it was the last.
  static void leave();
  static int liveCount();
  static bool reloadPending();

  // Reloads the configuration and rebuilds the shared services when no
  // client connection is open; otherwise defers that to the last leave().
  static void reloadIfIdle();

  // What a reload does: Config::reload and the rebuild of the writer queues,
  // spool store and accounts. Installed by the daemon at start-up.
  static void setReloadAction(std::function<void()> action);

  // Runs `work` under the connection mutex, so that no reload starts or runs
  // meanwhile: the configuration editor applies and saves a submission this
  // way, since a reload in the middle would put the old file's values back
  // into the editor and file values it is saving. `work` must not call
  // Connections itself.
  static void runWithoutReload(const std::function<void()>& work);

 private:
  static void runReloadLocked();
};
