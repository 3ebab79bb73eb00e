// What the set-user-id helpers (the cdrecord and cdrdao helper,
// setScheduler) learn from the server's root configuration, the "-root"
// file beside the main configuration: the server's user and its spool
// directory. That file is root's: the server's user, who may run the
// helpers, can change neither it nor the main configuration's copy of
// these settings that matters (the server reads the root file last, so its
// settings win), so a helper that believes it keeps to what root decided.
//
// The helpers read the installed file at a path fixed when they are built
// (kPath), never one named by the environment or the arguments of their
// caller.
//
// The file counts only when it is a regular file, opened without following
// a link, owned by root, writable by neither its group nor others, in a
// directory of root's that others cannot write to, or can only as a
// sticky directory (the package's /etc/REDodorud is root:cdwriter 1775:
// the sticky bit keeps the group from renaming or removing root's files).
// Lines are "key=value" or "key value", "#" starts a comment; the last
// line of a key wins, as in the server's reader.
#pragma once

#include <sys/types.h>

#include <string>

#ifndef REDODORUD_ROOT_CONFIG
#define REDODORUD_ROOT_CONFIG "/etc/REDodorud/config-root"
#endif

struct RootSettings {
  static constexpr const char* kPath = REDODORUD_ROOT_CONFIG;
  static constexpr const char* kDefaultSpoolDir = "/var/spool/REDodorud";

  // False when the file is missing or does not count (see above); the
  // other fields then hold no user and no spool directory.
  bool trusted = false;
  std::string problem;   // why not, for the helpers' refusal messages
  std::string user;      // "user"; empty when the file names none
  std::string spoolDir;  // "spoolDir", else kDefaultSpoolDir; trailing slashes removed

  static RootSettings read(const std::string& path = kPath);

  // True for root and for the account named by `user` (looked up by name).
  bool isServerUser(uid_t uid) const;
};
