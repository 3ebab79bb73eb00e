/*
 * Meets another process through two files alone: one announces the wait, the other ends it, and
 * both are gone afterwards.
 */
#include "sim/WriteHold.h"

#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace sim {

void holdBeforeWriting() {
  const char* hold = getenv("REDodorudSimHold");
  if (!hold || !*hold) return;
  std::string release = hold;
  std::string waiting = release + ".waiting";
  int fd = open(waiting.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
  struct timespec step = {0, 10 * 1000 * 1000};
  // 30000 naps of 10 ms give the 300 s limit.
  for (int i = 0; i < 30000 && access(release.c_str(), F_OK) != 0; ++i) nanosleep(&step, nullptr);
  unlink(release.c_str());
  unlink(waiting.c_str());
}

}  // namespace sim
