// The pid file: the process id of the running server, for logrotate's
// SIGHUP and for the scripts that stop it (`pidFile`, by default
// /var/run/REDodorud.pid; the package names /run/REDodorud/REDodorud.pid).
//
// It is written only once the server holds its port, so a second server
// started beside a running one, whose bind fails, never replaces the
// running server's id; and a start that fails after the write, or a clean
// stop (SIGTERM), removes it again, but only while it still holds this
// process's id. Removing needs write access to its directory: a server
// that runs as its own user keeps its pid file in a directory of that user
// (the package's /run/REDodorud/).
#pragma once

#include <string>

class PidFile {
 public:
  // `pidFile` from the environment, else the default path.
  static std::string path();
  // Writes "<pid>\n" (a file that cannot be written is skipped) and
  // remembers the path for remove().
  static void write();
  // Removes the file written by write() when it still holds this process's
  // id; nothing otherwise. Called on the signal thread at SIGTERM, and by a
  // start-up that fails after the write.
  static void remove();
};
