// The rule for every program the server runs (the tool paths, the simulated
// tools, the helpers) and for every file it loads into one (a preloaded
// library): only a trusted owner can have put it there, and only a trusted
// owner can change it or put something else in its place.
//
// Trusted owners are root and the owner of the server's own executable (the
// installation's owner: root for a package, the developer for a local build
// run as that developer; whoever owns the server's program can replace the
// server itself, so trusting that account gives nothing away). The server's
// user is not trusted as such: the server writes files with users' bytes as
// that user (uploads, saved projects), and a path item pointing at one of
// them would run what a client sent.
//
// `path` passes when, resolved as the kernel resolves it (relative to the
// working directory, every symbolic link followed, at most kMaxLinks):
//  - the file is a regular file owned by a trusted owner and writable by
//    neither its group nor others;
//  - every directory on the way, from "/" to the file's own directory, is
//    owned by a trusted owner and writable by neither its group nor
//    others. The one exception is a directory above the file's own that
//    has the sticky bit and belongs to root (/tmp): it is passed through
//    only to an entry of a trusted owner, which the sticky bit keeps
//    everyone else from renaming or removing. The directory that holds the
//    file (or a link on the way) never qualifies by its sticky bit: anyone
//    could add names beside it;
//  - every symbolic link on the way belongs to a trusted owner.
// Group write bits count whatever the group (also root's): they are also
// how a POSIX ACL that grants write to another account shows in the mode.
//
// Pure file-system reads (lstat, readlink, getcwd); no state.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class TrustedProgram {
 public:
  static constexpr int kMaxLinks = 40;

  struct Verdict {
    bool trusted = false;
    // When not trusted: what is wrong, a sentence without its final stop
    // ("/opt/x is writable by others"), and the file or directory it is
    // about (the one to chown or chmod).
    std::string problem;
    std::string culprit;
    explicit operator bool() const { return trusted; }
  };

  // Under the owners root and installationOwner().
  static Verdict examine(const std::string& path);
  static Verdict examine(const std::string& path, const std::vector<uid_t>& owners);

  // The owner of this process's executable (/proc/self/exe); root when it
  // cannot be read.
  static uid_t installationOwner();
  // Root and installationOwner().
  static std::vector<uid_t> trustedOwners();
};
