// What the tools of a burn job read: a private tree that the server makes
// in the session's directory (mode 0700, nobody else can change it), in
// which every file the session holds is pinned to the very object that was
// checked when the job began.
//
// A session links files it does not hold: linkFile and linkTrack into the
// export directory, and local files that LocalLink linked. mkisofs
// (-follow-links), cdrecord and growisofs would open those paths again
// later, when whoever may write there could have put a link to a file they
// may not read in their place, and the tool, running with the server's
// rights or root's, would read it onto the disc. So the job opens each
// linked file once, component by component on descriptors under its rule
// (TrustedLinks for the export directory, LocalLink::openLinkable for local
// files), judges the opened object, and hands the tools only a path in this
// tree that leads to that object whatever happens to the original path:
//
//   - a hard link (made through /proc/self/fd/N) for a file the server's
//     own user owns: free, and the spool directory keeps holding only the
//     server user's files. Foreign files are not hard-linked: the kernel
//     (protected_hardlinks) refuses most of them anyway, and the spool
//     check would refuse a spool holding them;
//   - else, while the descriptor budget lasts, the open descriptor itself:
//     the tree holds a link to /proc/self/fd/N and every tool of the job
//     inherits descriptor N (Process::keepDescriptors), so the link leads to
//     the open file in the tool as in the server. The budget is shared by
//     all jobs: a quarter of the server's descriptor limit;
//   - else a copy (copy_file_range; contents, mode and times): a project
//     with more foreign linked files than the budget (100,000 files under a
//     limit of 1,024) is still written, at the cost of reading those files
//     once more.
//
// The session's own directories are made anew in the tree (times kept),
// its uploaded files hard-linked. Entries that cannot be reached under
// their rule, and anything that is no regular file or directory, are left
// out of the tree (logged), as the image left them out before.
//
// One object per burn job, on the connection's thread; the destructor
// removes the tree and closes the descriptors.
#pragma once

#include <sys/stat.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "os/FileDescriptor.h"
#include "os/TrustedLinks.h"

class LinkTree {
 public:
  static constexpr const char* kDirectoryName = "REDodorud.pinned";

  // `sessionDir`: where the tree is made (a stale one is removed first).
  // `exportDirs`: the directories a session link may point into.
  LinkTree(const std::string& sessionDir, const std::vector<std::string>& exportDirs);
  ~LinkTree();
  LinkTree(const LinkTree&) = delete;
  LinkTree& operator=(const LinkTree&) = delete;

  // The tree's copy of the data track `trackDir`; Exception* "can't make
  // CD-image" when the tree cannot be made (no room for a copy, ...).
  std::string pinDirectory(const std::string& trackDir);
  // The path a tool reads for the track file `track`: the track itself when
  // the session stored it, the pinned file when linkTrack linked it.
  // Exception* "Track <name> does not exist on the server" when the linked
  // file can no longer be reached under the export directory's rule or is
  // no regular file.
  std::string pinTrack(const std::string& track);

  // The descriptors every tool of the job must keep.
  const std::vector<int>& descriptors() const { return held_; }
  std::string root() const { return root_; }

  struct Counts {
    long linked = 0;   // hard links
    long held = 0;     // open descriptors
    long copied = 0;   // copies
    long leftOut = 0;  // not reachable under the rule, or no file
  };
  const Counts& counts() const { return counts_; }

  // The descriptors the budget allows all jobs together: a quarter of the
  // soft RLIMIT_NOFILE. Tests set their own (-1: back to the limit).
  static int descriptorBudget();
  static void setDescriptorBudgetForTests(int budget);

 private:
  // Mirrors the open directory `source` into `target`. `rule` governs the
  // links below `source`; null inside the session's own tree, whose links
  // the server made (linkFile, LocalLink).
  void mirror(int source, int target, const TrustedLinks* rule, const std::string& shown);
  // The object a link of the session leads to, opened for reading, and the
  // rule that governs what lies below it (null: a local file).
  FileDescriptor openSessionLink(int dir, const std::string& name, const TrustedLinks** rule);
  // Puts the open regular file under `name` into `target`.
  void pin(FileDescriptor file, const struct stat& st, int target, const std::string& name);
  void copy(int file, const struct stat& st, int target, const std::string& name);
  bool takeDescriptor();

  std::string root_;
  FileDescriptor rootFd_;
  std::vector<TrustedLinks> rules_;
  std::vector<int> held_;  // owned: closed by the destructor
  std::set<std::pair<dev_t, ino_t>> onPath_;
  std::string localDirPath_;  // the directory of the last local file
  FileDescriptor localDir_;   // O_PATH, judged by LocalLink's rule
  Counts counts_;
};
