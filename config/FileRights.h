// The file-system rules of the installation checks, judged from the files'
// owners and mode bits for a given user and group id (not from the rights
// of the calling process), so that they can be asked for any account.
#pragma once

#include <sys/types.h>

#include <string>

class FileRights {
 public:
  static constexpr int kDepth = 1024;

  // The rights rule: `path` exists (stat, following links); when its owner
  // is `user` it has owner read and write, else when its group is `group`
  // group read and write, else others read and write. A directory that
  // passes is entered while `depth` is above 0, and every entry must pass
  // with depth - 1. Each directory is entered once (a link back up the
  // tree ends there instead of walking it again and again); an entry that
  // vanishes while the directory is read is skipped.
  static bool readWritable(const std::string& path, uid_t user, gid_t group, int depth = kDepth);
  // `path` and everything below it are owned by `user`, examined without
  // following symbolic links (a link is judged by its own owner), to any
  // depth.
  static bool ownedBy(const std::string& path, uid_t user);
  // `path` without trailing slashes ("/" stays "/").
  static std::string withoutTrailingSlashes(std::string path);
};
