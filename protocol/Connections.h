// The process-wide connection bookkeeping behind the connection mutex: the
// live count of client-protocol handlers, the next client number, and the
// deferred configuration reload.
//
// A configuration reload changes settings that connected clients rely on, so
// it runs only while no client-protocol connection is open: `reloadIfIdle`
// runs it at once when idle, else marks it pending. When the last handler
// ends it does not run the reload itself (that would be inside a destructor,
// where a failure could only end the process): it wakes the reload thread,
// which runs the reload under the connection mutex, so that no client is
// admitted meanwhile. Whatever a reload throws is caught there and becomes
// the configuration error, which makes the server refuse clients and the
// pages explain it. Lock order: this mutex before Config's.
//
// Handlers are also counted per peer address, so that one host (ten idle
// connections, say) cannot take every connection place: the greeting
// refuses a connection past maxConnectionsPerAddress from its address.
// Loopback counts like any other address. A handler without an IP peer
// (the browser API's socket pairs) is counted in the total only: the API
// caps its projects per browser address itself.
#pragma once

#include <functional>
#include <mutex>
#include <string>

class Connections {
 public:
  // Counts a new handler; returns its client number (1, 2, ...).
  static int enter();
  // Uncounts a handler; when it was the last and a reload is pending, hands
  // the reload to the reload thread. Never throws.
  static void leave();
  static int liveCount();
  static bool reloadPending();

  // Counts a handler for its peer `address` ("" counts nothing) and
  // uncounts it; fromAddress is the count now, this handler included.
  static void enterFrom(const std::string& address);
  static void leaveFrom(const std::string& address);
  static int liveCountFrom(const std::string& address);

  // The cap per address for a `configured` value and its `total`: the
  // value when above 0, else ("auto") a quarter of the total, rounded up,
  // but at least 2 (two people behind one NAT address, or one with two
  // windows) and always below the total when the total is above 1, so that
  // one host can never take every place.
  static int perAddressCap(int configured, int total);

  // Writes the log line of a connection refused for its address: the
  // first refusal of a minute at once, then one line a minute with the
  // count, so a client reconnecting in a loop cannot fill the log.
  static void logRefusal(const std::string& address, int cap);

  // Reloads the configuration and rebuilds the shared services when no
  // client connection is open; otherwise defers that to the reload thread,
  // which runs it once the last connection has ended. Never throws.
  static void reloadIfIdle();

  // What a reload does: Config::reload and the rebuild of the writer queues,
  // spool store and accounts. Installed by the daemon at start-up.
  static void setReloadAction(std::function<void()> action);
  // Where a failure of the reload action goes (the daemon records it as the
  // configuration error); the log gets it in any case.
  static void setFailureHandler(std::function<void(const std::string&)> handler);

  // Runs `work` under the connection mutex, so that no reload starts or runs
  // meanwhile: the configuration editor applies and saves a submission this
  // way, since a reload in the middle would put the old file's values back
  // into the editor and file values it is saving. `work` must not call
  // Connections itself.
  static void runWithoutReload(const std::function<void()>& work);

 private:
  static void runReloadLocked();
  static void startReloadThreadLocked();
};
