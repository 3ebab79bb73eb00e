#include "daemon/Services.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "burn/ServerPro.h"
#include "burn/WriterQueues.h"
#include "config/Config.h"
#include "config/InstallationChecks.h"
#include "core/Log.h"
#include "daemon/ConnectionFront.h"
#include "daemon/ConnectionLimits.h"
#include "daemon/ConnectionThreads.h"
#include "daemon/REDodorud.h"
#include "job/WriterStatus.h"
#include "os/ServerSocket.h"
#include "protocol/Accounts.h"
#include "protocol/ActivityLog.h"
#include "protocol/Connections.h"
#include "protocol/Store.h"
#include "web/ApiSession.h"
#include "web/ConfigEditor.h"
#include "web/HTTPServer.h"
#include "web/Status.h"
#include "web/StatusServer.h"
#include "web/StatusSources.h"

namespace services {

void installReloadHooks() {
  // The installation checks (drive detection among them) run inside every
  // reload; the first failure is the reload's configuration error, so
  // clients are then refused.
  Config::get().setReloadChecks([](Config& config) { InstallationChecks::runChecks(config); });
  Connections::setReloadAction([] {
    Config::get().reload();
    rebuild();
  });
  // A reload never ends the daemon: a failure to rebuild the services (the
  // store cannot create an image file, say) is the configuration error, as
  // a failed check is. The services in force stay until a reload succeeds.
  Connections::setFailureHandler(
      [](const std::string& failure) { Config::get().recordError(failure, ""); });
}

void startStatus() {
  HTTPServer::setClientProtocolHandler([](Socket& socket) {
    REDodorud::serveClientProtocol(socket, REDodorud::afterRequestLine(socket));
  });
  HTTPServer::setRequestParsedHook([] { REDodorud::decidedHere(); });
  // The browser API's projects are client-protocol connections over a
  // socket pair: the same handler, on a thread of its own.
  ApiSession::setStarter([](int fd, const std::string& peer) {
    std::thread([fd, peer] {
      {
        ServerPro handler(fd);
        handler.setRelayedPeer(peer);
        handler.serve();
      }
      ::close(fd);
    }).detach();
  });
  ConfigEditor::install();
  Config& config = Config::get();
  Status::initialise(config.active(setting::logDir).str());
  // Every medium the activity log records becomes a row of the status page.
  ActivityLog::instance().setSessionSink([](const std::string& date, const std::string& time,
                                            const std::string& user, long long sizeKB,
                                            const std::string& result) {
    Status::instance().addSession(String(date), String(time), String(user), sizeKB, String(result));
  });
  StatusSources sources;
  sources.connectionCount = [] { return Connections::liveCount(); };
  sources.store = []() -> std::optional<StatusSources::StoreCounters> {
    std::shared_ptr<Store> store = Store::current();
    if (!store) return std::nullopt;
    return StatusSources::StoreCounters{store->openSessions(), store->sessionsTotal(),
                                        store->sizeInKBytes(), store->maxSizeInKBytes()};
  };
  sources.writer = [](int index) {
    StatusSources::WriterState state;
    if (index < 0 || index >= kWriterStatusEntries) return state;
    state.state = writerStatus[index].state.load();
    state.percent = writerStatus[index].percent.load();
    state.deadline = writerStatus[index].deadline.load();
    WriterOwner owner = writerOwner(index);
    state.ownerUser = owner.user;
    state.ownerPeer = owner.peer;
    return state;
  };
  StatusSources::install(sources);
  if (int port = config.plain().statusPortNo; port != 0) {
    auto server = std::make_unique<StatusServer>(port);
    if (server->start()) server.release();
  }
}

void rebuild() {
  Config& config = Config::get();
  Accounts::install(std::make_shared<Accounts>(config.accountsFile()));
  Store::rebuildFromConfig();
  // Writer queues only for a configuration without error: queued keys do
  // not survive a rebuild.
  if (!config.inError()) WriterQueues::rebuild();
}

namespace {

// The descriptors the process may have open (the soft limit), read once:
// the limit does not change while the daemon runs.
int descriptorLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
}

}  // namespace

void serveConnections(ServerSocket& listener) {
  Config& config = Config::get();
  const int descriptors = descriptorLimit();
  auto limits = [&config, descriptors] {
    return ConnectionLimits::compute(config.active(setting::maxOpenConnections),
                                     config.active(setting::maxUndecidedPerAddress),
                                     config.active(setting::maxConnectionThreads),
                                     config.active(setting::maxConnectionThreadsPerAddress),
                                     config.active(setting::limitLoopback), descriptors);
  };
  ConnectionLimits first = limits();
  LOG_PRINT(2, STR + "ConnectionFront: " + descriptors + " descriptors, " + first.reserve +
                   " kept in reserve; " + first.front + " places in the front (" +
                   first.frontPerAddress + " per address), " + first.threads +
                   " connection threads (" + first.threadsPerAddress + " per address)");
  // Every thread that may serve may also park; the idle ones end after the
  // park time, down to a few.
  auto keep = [limits] { return limits().threads; };
  // Neither is ever deleted: run() returns only when accepting fails.
  auto* threads = new ConnectionThreads(keep);
  auto* front = new ConnectionFront(listener, *threads, limits, ConnectionFront::defaultLoops());
  front->run();
}

}  // namespace services
