// The rule for symbolic links below a directory that others can write to
// (the export directory): a link there is followed only when it is owned by
// the directory's owner or by root, the rule web servers call "symlinks if
// owner match". Anyone who may write into the export directory could
// otherwise make `ln -s /etc export/etc-link` and have the server read
// /etc/shadow onto a disc with its own rights.
//
// The rule holds for every link met on the way to an entry: in the name
// the client gave, in the targets of the links that were followed, and in
// those targets' own links (at most 40 links in all, as the kernel allows).
// The directory itself, being configured by the administrator, is taken as
// it is. A name that cannot be reached under the rule counts as absent.
//
// `reaches` judges paths by their text (lstat, readlink): good for answers
// to a client, never for handing a path to a tool, because whoever may
// write below the root can change the path a moment later. `open` walks the
// same rule on descriptors (every component opened with O_NOFOLLOW, every
// link read through a descriptor of the link itself) and returns the
// object that was judged: what is read through it is what was checked.
//
// No state besides the owner, so one object may be used by several threads.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

class TrustedLinks {
 public:
  static constexpr int kMaxLinks = 40;

  // `root`: the guarded directory. Its owner is read now; when it cannot be
  // examined, only links owned by root are trusted and nothing is below it.
  explicit TrustedLinks(const std::string& root);

  const std::string& root() const { return root_; }
  bool valid() const { return !realRoot_.empty(); }

  // True when a link with these attributes (from lstat) may be followed.
  bool trusts(const struct stat& link) const { return link.st_uid == owner_ || link.st_uid == 0; }

  // True when `path` is the root or lies below it (by its text) and can be
  // reached under the rule; `real` then receives its path without links.
  bool reaches(const std::string& path, std::string* real = nullptr) const;
  // The same for `relative`, resolved from `directory`: a path without links
  // (a result of `reaches` or a directory found below one).
  bool reachesFrom(const std::string& directory, const std::string& relative,
                   std::string* real = nullptr) const;

  // The entry `path` (the root or below it by its text) reached under the
  // rule, as an O_PATH descriptor of the entry itself (close-on-exec); -1
  // when it cannot be reached. Reopen it with `reopen` to read it.
  int open(const std::string& path) const;
  // The same for `relative` resolved from the directory descriptor `dirFd`.
  int openFrom(int dirFd, const std::string& relative) const;
  // A regular file or directory behind an O_PATH descriptor, opened for
  // reading (close-on-exec); the same object, whatever its path is now. -1
  // for anything else.
  static int reopen(int pathFd);

 private:
  std::string root_;      // as given, trailing slashes removed
  std::string realRoot_;  // without links; "" when the root cannot be examined
  uid_t owner_ = 0;
};
