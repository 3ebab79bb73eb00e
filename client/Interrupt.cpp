/*
 * Turns SIGINT into a counter and a wake-up byte that ordinary code can pick up later. install()
 * must come first, since fd() gives -1 until then.
 */
#include "client/Interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace {
int pipeFds[2] = {-1, -1};
std::atomic<int> presses{0};

void onInterrupt(int) {
  presses.fetch_add(1);
  char byte = 1;
  // Async-signal-safe; a full pipe just means a wake-up is already pending.
  ssize_t ignored = write(pipeFds[1], &byte, 1);
  (void)ignored;
}
}  // namespace

void Interrupt::install() {
  if (pipeFds[0] >= 0) return;
  // O_NONBLOCK keeps the handler from hanging on a full pipe and lets drain() stop once it is
  // empty. If the pipe can't be made, SIGINT keeps its earlier action.
  if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction action = {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

int Interrupt::fd() { return pipeFds[0]; }

int Interrupt::count() { return presses.load(); }

void Interrupt::drain() {
  if (pipeFds[0] < 0) return;
  char buffer[64];
  while (read(pipeFds[0], buffer, sizeof buffer) > 0) {
  }
}
