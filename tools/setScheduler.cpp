// setScheduler PID RR PRIORITY
//
// Gives the process PID the real-time scheduling policy SCHED_RR at
// PRIORITY. The server runs it for the image tool it streams into the writer
// when it cannot raise the priority itself.
//
// The program is installed set-user-id root, so it is a door for every
// member of the server's group: only the server's own user (the "user" of
// root's configuration, RootSettings.h) and root may use it, and a busy
// loop of any other member cannot take a processor this way. It acts only
// on a process whose real,
// effective and saved user ids are all its caller's real user id (a
// set-user-id program the caller started keeps another effective or saved
// id and is refused), never gives a priority above kMaxPriority, the one
// the server itself asks for, refuses anything else with a message and a
// non-zero exit, and takes no other input (no environment, no file but
// root's configuration).
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/RootSettings.h"

namespace {

int usage(const char* program) {
  fprintf(stderr, "usage: %s PID RR PRIORITY\n", program);
  return 2;
}

bool parseNumber(const char* text, long low, long high, long& value) {
  if (!*text) return false;
  char* end = nullptr;
  errno = 0;
  value = strtol(text, &end, 10);
  return errno == 0 && *end == '\0' && value >= low && value <= high;
}

// The priority the server gives its image tool: nothing above it.
constexpr long kMaxPriority = 97;

// The real, effective and saved user ids of `pid`, read from
// /proc/PID/status ("Uid: real effective saved filesystem").
bool idsOf(long pid, unsigned long ids[3]) {
  std::string path = "/proc/" + std::to_string(pid) + "/status";
  FILE* status = fopen(path.c_str(), "re");
  if (!status) return false;
  char line[256];
  bool found = false;
  while (fgets(line, sizeof line, status)) {
    if (sscanf(line, "Uid: %lu %lu %lu", &ids[0], &ids[1], &ids[2]) == 3) {
      found = true;
      break;
    }
  }
  fclose(status);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return usage(argv[0]);
  long pid = 0, priority = 0;
  int low = sched_get_priority_min(SCHED_RR), high = sched_get_priority_max(SCHED_RR);
  if (!parseNumber(argv[1], 1, 4194304, pid) || strcmp(argv[2], "RR") != 0 ||
      !parseNumber(argv[3], low, high, priority))
    return usage(argv[0]);
  if (priority > kMaxPriority) {
    fprintf(stderr, "setScheduler: priority %ld is above %ld: refused\n", priority, kMaxPriority);
    return 1;
  }

  uid_t caller = getuid();
  RootSettings root = RootSettings::read();
  if (!root.isServerUser(caller)) {
    fprintf(stderr, "setScheduler: only the server's user (user= in %s) may use it: refused%s%s\n",
            RootSettings::kPath, root.trusted ? "" : "; ",
            root.trusted ? "" : root.problem.c_str());
    return 1;
  }
  unsigned long ids[3] = {0, 0, 0};
  if (!idsOf(pid, ids)) {
    fprintf(stderr, "setScheduler: no process %ld\n", pid);
    return 1;
  }
  if (ids[0] != caller || ids[1] != caller || ids[2] != caller) {
    fprintf(stderr, "setScheduler: process %ld does not belong to user %u: refused\n", pid,
            static_cast<unsigned>(caller));
    return 1;
  }
  struct sched_param param;
  memset(&param, 0, sizeof param);
  param.sched_priority = static_cast<int>(priority);
  if (sched_setscheduler(static_cast<pid_t>(pid), SCHED_RR, &param) != 0) {
    fprintf(stderr, "setScheduler: %s\n", strerror(errno));
    return 1;
  }
  return 0;
}
