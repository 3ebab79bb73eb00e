// The writing tools the server runs with root's rights, cdrecord and cdrdao.
//
// The server looks for them at fixed paths under /home/REDodorud/bin and
// wants each to be set-user-id root and executable by its group. Debian's
// wodim and cdrdao are neither, and making them so would hand root's tools
// to every user of the machine. The package therefore installs this program
// twice, once per tool, set-user-id root, group cdwriter, mode 4750 (only
// root and the server's group may run it), and links the fixed paths to it.
//
// It does one thing: it runs the Debian tool named at build time
// (REDODORUD_TOOL) with the caller's arguments, keeping the effective root
// id it got from its mode. The tools know how to run set-user-id: the
// kernel marks the exec as secure (effective and real ids differ), so the
// dynamic loader ignores LD_PRELOAD and the like. No other input is taken:
// no path search, no name from argv[0].
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifndef REDODORUD_TOOL
#error "REDODORUD_TOOL names the program to run"
#endif

int main(int argc, char** argv) {
  (void)argc;
  execv(REDODORUD_TOOL, argv);
  fprintf(stderr, "%s: cannot run %s: %s\n", argv[0] ? argv[0] : "toolAsRoot", REDODORUD_TOOL,
          strerror(errno));
  return 127;
}
