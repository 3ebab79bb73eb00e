#include "daemon/Daemon.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/ProductInfo.h"
#include "daemon/REDodorud.h"
#include "daemon/Services.h"
#include "daemon/Signals.h"
#include "os/File.h"
#include "os/ServerSocket.h"

namespace daemon_main {
namespace {

pid_t mainProcessId = -1;

void usage(const char* invocation) {
  printf("%s %s\n", product::kName, product::kVersion);
  printf("%s %s\n", product::kDescription, product::kCopyright);
  printf("Usage: %s [options]\n", invocation);
  printf("\t--fg\t\tdo not go to the background\n");
  printf("\t--stdout\twrite the log to stdout\n");
  printf("\n");
  fflush(stdout);
}

void writePidFile() {
  const char* path = getenv("pidFile");
  if (!path) path = "/var/run/REDodorud.pid";
  if (File file(path, "we"); file) fprintf(file.get(), "%d\n", static_cast<int>(getpid()));
}

void dropPrivileges(const Config::Plain& plain) {
  // Supplementary groups first: root's would otherwise stay with the process.
  if (plain.groupId != static_cast<gid_t>(-1)) {
    if (geteuid() == 0) setgroups(1, &plain.groupId);
    if (setgid(plain.groupId) != 0) { /* ignored: the reload check reports it */
    }
  }
  if (plain.userId != static_cast<uid_t>(-1)) {
    if (setuid(plain.userId) != 0) { /* ignored: the reload check reports it */
    }
  }
}

}  // namespace

int run(int argc, char** argv) {
  bool foreground = false, toStdout = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--fg") == 0) {
      foreground = true;
    } else if (strcmp(argv[i], "--stdout") == 0) {
      toStdout = true;
    } else {
      usage(argv[0]);
      return 0;
    }
  }
  signals::blockAsyncSignals();
  if (!foreground) {
    pid_t child = fork();
    if (child > 0) _exit(0);
  }
  mainProcessId = getpid();
  writePidFile();

  Config& config = Config::create();
  ServerSocket listener(config.getActiveInt("portNo") & 0xFFFF);
  dropPrivileges(config.plain());
  umask(077);
  unsetenv("HOME");

  theLog.open(toStdout);
  time_t now = time(nullptr);
  char when[64];
  ctime_r(&now, when);
  theLog.print(1, STR + "*** " + product::kName + " " + product::kVersion + ", " + when);
  theLog.print(
      1, STR + "uid = " + static_cast<int>(getuid()) + ", euid = " + static_cast<int>(geteuid()) +
             ", gid = " + static_cast<int>(getgid()) + ", egid = " + static_cast<int>(getegid()));

  services::installReloadHooks();
  config.reload();
  services::rebuild();
  services::startStatus();
  signals::install();

  for (int accepted = 1;; ++accepted) {
    theLog.print(4, "waiting for request...");
    std::unique_ptr<Socket> socket = listener.accept();
    theLog.printf4("Connection %d accepted", accepted);
    auto connection = std::make_unique<REDodorud>(std::move(socket));
    // A connection whose thread cannot start is closed here, not leaked.
    if (connection->start()) connection.release();
  }
}

}  // namespace daemon_main
