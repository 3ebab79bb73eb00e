// Ctrl-C as an event rather than a sudden end. The SIGINT handler only
// counts and writes one byte into a self-pipe, so the line reader can wait
// for the server and for the user at once (poll on both descriptors) and the
// job can cancel its wait on the server in an orderly way.
#pragma once

class Interrupt {
 public:
  // Installs the handler (once); SIGPIPE is ignored as well, so a lost
  // connection shows as a write error and not as a silent death.
  static void install();
  // The read end of the self-pipe: readable after each Ctrl-C; -1 before install.
  static int fd();
  // Number of Ctrl-C presses so far.
  static int count();
  // Empties the pipe (the count stays).
  static void drain();
};
