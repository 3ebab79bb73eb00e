#include "daemon/Signals.h"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "core/Log.h"
#include "daemon/PidFile.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace signals {
namespace {

sigset_t asyncSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGPIPE);
  return set;
}

// A crash ends the process by the signal that caused it, after the log
// line: whoever waits for the server (systemd's Restart=, a shell, a test)
// must see a failure, not the status 0 of a clean stop. The default action
// is put back and the signal raised again; it is blocked while its handler
// runs, so it strikes as the handler returns (a fault's instruction, run
// again, strikes anew).
void fatal(int signal, const char* line) {
  theLog.emergency(1, line);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  raise(signal);
}

void sigAbrtHandler(int) { fatal(SIGABRT, "sigAbrtHandler: preparing for termination"); }
void sigBusHandler(int) { fatal(SIGBUS, "sigBusHandler: preparing for termination"); }
void sigSegvHandler(int) { fatal(SIGSEGV, "sigSegvHandler: preparing for termination"); }

void* signalThread(void* which) {
  sigset_t set = *static_cast<sigset_t*>(which);
  delete static_cast<sigset_t*>(which);
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    switch (signal) {
      case SIGHUP:
        theLog.print(1, "sigHupHandler: reopening the log file");
        theLog.reopen();
        break;
      case SIGPIPE:
        theLog.print(4, "sigPipeHandler: broken pipe");
        break;
      case SIGTERM:
        // Delivered process-wide and taken here only, so termination always
        // takes one path: the log line and the exit status 0. The process
        // ends without running static destructors: connection threads still
        // use the configuration, the store and the log while it ends, and
        // destroying those under them could crash or hang the exit. Every
        // log line is already written (the log does not buffer).
        // The sanitizer build runs the leak check that exit() would have
        // run: it ends the process with a report when memory leaked.
        theLog.print(1, "sigTermHandler: preparing for termination");
        PidFile::remove();
#if defined(__SANITIZE_ADDRESS__)
        __lsan_do_leak_check();
#endif
        _exit(0);
    }
  }
  return nullptr;
}

}  // namespace

void blockAsyncSignals() {
  sigset_t set = asyncSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

namespace {
void startThread(const sigset_t& set) {
  pthread_t thread;
  auto* which = new sigset_t(set);
  if (pthread_create(&thread, nullptr, signalThread, which) == 0)
    pthread_detach(thread);
  else
    delete which;
}
}  // namespace

void handleTermination() {
  signal(SIGABRT, sigAbrtHandler);
  signal(SIGBUS, sigBusHandler);
  signal(SIGSEGV, sigSegvHandler);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  startThread(set);
}

void install() { startThread(asyncSet()); }

}  // namespace signals
