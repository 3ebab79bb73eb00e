#include "daemon/Daemon.h"

#include <grp.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "config/Config.h"
#include "config/InstallationChecks.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/ProductInfo.h"
#include "core/Util.h"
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

// The configured user and group, from the -root file. Root starts the
// daemon to bind its port; serving on with root's rights because a name was
// misspelt would be worse than not serving, so every failure here ends the
// start-up with a message that names the setting and the file.
void dropPrivileges(const Config& config) {
  const Config::Plain plain = config.plain();
  const std::string root = config.rootConfigFile();
  auto fail = [&](const std::string& what, const char* key) {
    throw new Exception(STR + what.c_str() + " (setting " + key + " in " + root.c_str() + ")");
  };
  // A name the accounts files do not know leaves the id unresolved (and its
  // line, the configuration error, says which name the file gave).
  auto unresolved = [&](const char* what, const std::string& name) {
    std::string error = config.reloadState().status;
    std::string unknown = std::string("Unknown ") + what + ": ";
    return error.find(unknown) != std::string::npos ? error : unknown + name;
  };
  if (plain.groupId == static_cast<gid_t>(-1)) fail(unresolved("group", plain.group), "group");
  if (plain.userId == static_cast<uid_t>(-1)) fail(unresolved("user", plain.user), "user");
  // Supplementary groups first: root's would otherwise stay with the process.
  if (geteuid() == 0 && setgroups(1, &plain.groupId) != 0)
    fail("setgroups failed for group " + plain.group + ": " + util::errorText(errno), "group");
  if (setgid(plain.groupId) != 0)
    fail("setgid failed for group " + plain.group + ": " + util::errorText(errno), "group");
  if (setuid(plain.userId) != 0)
    fail("setuid failed for user " + plain.user + ": " + util::errorText(errno), "user");
  // Every id of the process, real, effective and saved, must now be the
  // configured one.
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0 ||
      ruid != plain.userId || euid != plain.userId || suid != plain.userId ||
      rgid != plain.groupId || egid != plain.groupId || sgid != plain.groupId)
    fail("the process did not take the ids of user " + plain.user + " and group " + plain.group,
         "user");
}

// Writes the port the listener got to the file named by REDodorudPortFile,
// for whoever started the daemon with portNo 0 (the black-box tests). The
// file appears complete: written beside, then renamed.
void reportPort(int port) {
  const char* path = getenv("REDodorudPortFile");
  if (!path || !*path) return;
  std::string temporary = std::string(path) + ".new";
  if (File file(temporary, "we"); file) {
    fprintf(file.get(), "%d\n", port);
    file.close();
    rename(temporary.c_str(), path);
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
  // Memory freed by the threads goes back to the system only past 32 MiB
  // at the top of a heap: every give-back is an madvise that interrupts
  // every other core to flush its memory map, and short HTTP requests
  // allocate and free a little all the time.
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
  signals::blockAsyncSignals();
  if (!foreground) {
    pid_t child = fork();
    if (child > 0) _exit(0);
  }
  mainProcessId = getpid();
  writePidFile();

  Config& config = Config::create();
  ServerSocket listener(config.active(setting::portNo) & 0xFFFF);
  if ((config.active(setting::portNo) & 0xFFFF) == 0) {
    // Any free port: the one the kernel chose is the port in force.
    config.pinActiveInt(setting::portNo.name, listener.localPort());
  }
  reportPort(listener.localPort());
  InstallationChecks::setLogOwnership(config);
  dropPrivileges(config);
  umask(077);
  unsetenv("HOME");

  theLog.open(toStdout);
  time_t now = time(nullptr);
  char when[64];
  ctime_r(&now, when);
  LOG_PRINT(1, STR + "*** " + product::kName + " " + product::kVersion + ", " + when);
  LOG_PRINT(
      1, STR + "uid = " + static_cast<int>(getuid()) + ", euid = " + static_cast<int>(geteuid()) +
             ", gid = " + static_cast<int>(getgid()) + ", egid = " + static_cast<int>(getegid()));

  services::installReloadHooks();
  config.reload();
  services::rebuild();
  services::startStatus();
  signals::install();

  // The front accepts, decides and answers short HTTP requests itself; the
  // connections that talk for long get a thread of the pool.
  services::serveConnections(listener);
  return 0;
}

}  // namespace daemon_main
