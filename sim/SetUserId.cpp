/*
 * Gives up set-user-id and set-group-id rights for good, ending the process if that fails.
 */
#include "sim/SetUserId.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace sim {

void dropSetUserId() {
  const gid_t gid = getgid();
  const uid_t uid = getuid();
  // The group goes first, because changing it may need the rights dropped next.
  if (getegid() != gid && setresgid(gid, gid, gid) != 0) {
    perror("setresgid");
    _exit(127);
  }
  if (geteuid() != uid && setresuid(uid, uid, uid) != 0) {
    perror("setresuid");
    _exit(127);
  }
  uid_t r, e, s;
  if (getresuid(&r, &e, &s) != 0 || e != uid || s != uid) _exit(127);
}

}  // namespace sim
