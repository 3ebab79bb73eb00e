// The writing tools the server runs with root's rights, cdrecord and cdrdao.
//
// The server looks for them at fixed paths under /home/REDodorud/bin and
// wants each to be set-user-id root and executable by its group. Debian's
// wodim and cdrdao are neither, and making them so would hand root's tools
// to every user of the machine. The package therefore installs this program
// twice, once per tool, set-user-id root, group cdwriter, mode 4750 (only
// root and the server's group may run it), and links the fixed paths to it.
//
// A member of that group may run it by hand, with any arguments: so it
// runs the Debian tool named at build time (REDODORUD_TOOL) only with an
// argument list of the forms the server itself passes (HelperArguments.h),
// and refuses anything else, with a message and exit status 2, before the
// tool gets root's rights. The files it accepts lie in the spool directory
// that root's configuration names (RootSettings.h), and are looked at with
// the caller's own rights. The tool gets a fixed environment (PATH alone):
// wodim reads settings from its environment (CDR_DEVICE, RSH for remote
// drives, ...), and the caller's must not reach a program running as root.
// The exec is marked secure by the kernel (effective and real ids differ),
// so the dynamic loader ignores LD_PRELOAD and the like. No path search, no
// name from argv[0].
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/HelperArguments.h"
#include "tools/RootSettings.h"

#ifndef REDODORUD_TOOL
#error "REDODORUD_TOOL names the program to run"
#endif

#ifdef REDODORUD_HELPER_CDRDAO
constexpr HelperArguments::Tool kTool = HelperArguments::Tool::kCdrdao;
constexpr const char* kName = "cdrdao";
#else
constexpr HelperArguments::Tool kTool = HelperArguments::Tool::kCdrecord;
constexpr const char* kName = "cdrecord";
#endif

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  RootSettings root = RootSettings::read();

  // The files are looked at with the caller's rights: what it cannot
  // reach, it learns nothing about.
  uid_t effectiveUser = geteuid();
  gid_t effectiveGroup = getegid();
  if (setegid(getgid()) != 0 || seteuid(getuid()) != 0) {
    fprintf(stderr, "%s (REDodorud helper): cannot take the caller's rights: %s\n", kName,
            strerror(errno));
    return 2;
  }
  std::string refused = HelperArguments::refusal(kTool, args, root.trusted ? root.spoolDir : "");
  if (seteuid(effectiveUser) != 0 || setegid(effectiveGroup) != 0) abort();
  if (!refused.empty()) {
    if (!root.trusted && refused.find("spool directory") != std::string::npos)
      refused += " (no spool directory is known: " + root.problem + ")";
    fprintf(stderr, "%s (REDodorud helper): refused: %s\n", kName, refused.c_str());
    return 2;
  }

  char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char* environment[] = {path, nullptr};
  char fallback[] = "toolAsRoot";
  char* noArguments[] = {fallback, nullptr};
  execve(REDODORUD_TOOL, argc > 0 ? argv : noArguments, environment);
  fprintf(stderr, "%s (REDodorud helper): cannot run %s: %s\n", kName, REDODORUD_TOOL,
          strerror(errno));
  return 127;
}
