#include "daemon/Daemon.h"

#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include "config/Config.h"
#include "config/InstallationChecks.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/ProductInfo.h"
#include "core/Timeouts.h"
#include "core/Util.h"
#include "daemon/PidFile.h"
#include "daemon/Services.h"
#include "daemon/Signals.h"
#include "os/File.h"
#include "os/Io.h"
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

// A port that is still taken is retried this often, a second apart
// (Timeouts::bindPause): long enough for an old instance that is going
// down, short enough that a second server started beside a running one
// soon says why it cannot run.
constexpr int kBindAttempts = 5;

// The write end of the readiness pipe in the forked daemon (-1 in the
// foreground): one byte once the daemon is listening and serving.
int readyPipe = -1;

// The starting process of a background start: it returns only when the
// daemon it forked is ready (status 0), or when that daemon ended before
// (its status; the reason is on standard error, which both share).
int waitUntilListening(int ready, pid_t child) {
  char byte = 0;
  if (os::readSome(ready, &byte, 1) == 1) return 0;
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return WEXITSTATUS(status);
  fprintf(stderr, "REDodorud: the server ended before it was listening\n");
  return 1;
}

void announceReady() {
  if (readyPipe < 0) return;
  char byte = 1;
  os::writeAll(readyPipe, &byte, 1);
  close(readyPipe);
  readyPipe = -1;
}

// The listening socket; a taken port is retried kBindAttempts times, said
// once on standard error. A SIGTERM meanwhile ends the process at once (the
// signal thread runs already).
std::unique_ptr<ServerSocket> bindPort(int port) {
  for (int attempt = 1;; ++attempt) {
    try {
      return std::make_unique<ServerSocket>(port, 1, std::chrono::milliseconds(0));
    } catch (Exception* e) {
      if (attempt >= kBindAttempts) throw;
      std::unique_ptr<Exception> owned(e);
      const std::chrono::milliseconds pause = Timeouts::get().bindPause;
      if (attempt == 1) {
        fprintf(stderr, "REDodorud: %s; trying again for %lld seconds\n", e->what(),
                static_cast<long long>((kBindAttempts - 1) * pause.count() / 1000));
        fflush(stderr);
      }
      std::this_thread::sleep_for(pause);
    }
  }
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

// Everything after the bind: the privilege drop, the log, the services,
// then the accept loop until accepting fails.
int serve(Config& config, ServerSocket& listener, bool toStdout) {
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
  announceReady();

  // The front accepts, decides and answers short HTTP requests itself; the
  // connections that talk for long get a thread of the pool.
  services::serveConnections(listener);
  return 0;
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
    // The starting process stays until the daemon listens, so whoever
    // started it learns whether it runs (a taken port, a configuration
    // that ends the start-up: exit status and reason on standard error).
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) == 0) {
      pid_t child = fork();
      if (child > 0) {
        close(ready[1]);
        _exit(waitUntilListening(ready[0], child));
      }
      close(ready[0]);
      if (child == 0) readyPipe = ready[1];
      if (child < 0) close(ready[1]);
    } else if (fork() > 0) {
      _exit(0);
    }
  }
  mainProcessId = getpid();
  // SIGTERM must end the daemon from here on, also while it waits for its
  // port.
  signals::handleTermination();

  Config& config = Config::create();
  std::unique_ptr<ServerSocket> bound = bindPort(config.active(setting::portNo) & 0xFFFF);
  ServerSocket& listener = *bound;
  // Only now: a server that could not take its port leaves the pid file of
  // the one that holds it alone.
  PidFile::write();
  try {
    return serve(config, listener, toStdout);
  } catch (Exception*) {
    // A start that failed (or a server whose accepting failed) leaves no
    // pid file behind that names it.
    PidFile::remove();
    throw;
  }
}

}  // namespace daemon_main
